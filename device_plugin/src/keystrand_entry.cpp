// Entry table of the device plug-in.
extern "C" __attribute__((visibility("default"))) void* QXEN_Get_By_Id(int) { return nullptr; }
