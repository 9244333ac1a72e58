// C interface of the control engine libQuorvexEngine, as the agent calls it.
#pragma once

#define QXEN_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

#define QXEN_FLAG_RUN 1
#define QXEN_FLAG_MASTER 2

// Restricts the engine to one interface: IPv4 address and netmask as dotted
// text. Called before QXEN_Initialize, once per selected interface.
QXEN_API int QXEN_AddInterfaceFilter(const char* ip, const char* netmask);

// Starts the engine. 0 means it runs.
QXEN_API int QXEN_Initialize(int reserved, void* context, int flags);

QXEN_API int QXEN_Uninitialize(void);

// Answers a request with a JSON text that the caller releases with
// QXEN_ReleaseJsonString. 0 on success.
QXEN_API int QXEN_Get(const char* request, char** json, int* length);

QXEN_API void QXEN_ReleaseJsonString(char* json);

#ifdef __cplusplus
}
#endif
