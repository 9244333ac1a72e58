// The plug-in's only export: the engine fetches every other entry through it.
#include "KeystrandPlugin.h"

extern "C" __attribute__((visibility("default"))) QXEN_Function QXEN_Get_By_Id(unsigned int id) {
  return KeystrandEntryById(id);
}
