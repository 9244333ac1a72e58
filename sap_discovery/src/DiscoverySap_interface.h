// C interface of the discovery plug-in. Only QXEN_Disco_Get_By_Id leaves the
// library; it hands out the other entries by number:
//   0 Initialize, 1 Uninitialize, 2 Config, 3 Create, 4 Delete,
//   5 RegisterCallback, 6 UnRegisterCallback, 7 ReleaseJsonString, 9 Version.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*EngineCallback)(void* context, const char* json);

typedef int (*QXEN_Sap_Initialize_t)(void);
typedef int (*QXEN_Sap_Uninitialize_t)(void);
typedef int (*QXEN_Sap_Config_t)(void* handle, const char* json);
typedef int (*QXEN_Sap_Create_t)(void** out, const char* json);
typedef int (*QXEN_Sap_Delete_t)(void* handle);
typedef int (*QXEN_Sap_RegisterCallback_t)(void* handle, EngineCallback fn, void* context);
typedef int (*QXEN_Sap_UnRegisterCallback_t)(void* handle);
typedef int (*QXEN_Sap_ReleaseJsonString_t)(char* text);
typedef int (*QXEN_Sap_Version_t)(int* major, int* minor);

enum QXEN_Sap_Entry {
  QXEN_SAP_INITIALIZE = 0,
  QXEN_SAP_UNINITIALIZE = 1,
  QXEN_SAP_CONFIG = 2,
  QXEN_SAP_CREATE = 3,
  QXEN_SAP_DELETE = 4,
  QXEN_SAP_REGISTER_CALLBACK = 5,
  QXEN_SAP_UNREGISTER_CALLBACK = 6,
  QXEN_SAP_RELEASE_JSON_STRING = 7,
  QXEN_SAP_VERSION = 9
};

// The one export: the entry with that number, or null.
typedef void* (*QXEN_Disco_Get_By_Id_t)(int id);
__attribute__((visibility("default"))) void* QXEN_Disco_Get_By_Id(int id);

#ifdef __cplusplus
}
#endif
