// Entry table of the stream-discovery plug-in.
extern "C" __attribute__((visibility("default"))) void* QXEN_Disco_Get_By_Id(int) { return nullptr; }
