// The device plug-in's C interface: thirteen entries handed out by number
// through the one export QXEN_Get_By_Id.
#pragma once

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#endif

typedef void (*EngineCallback)(void* context, const char* json);
typedef void (*QXEN_Function)(void);

// Entry numbers and their signatures.
enum {
  KEYSTRAND_ENTRY_FACTORY_INFO = 0,          // int (char** out)
  KEYSTRAND_ENTRY_FACTORY_INITIALIZE = 1,    // int (void)
  KEYSTRAND_ENTRY_FACTORY_UNINITIALIZE = 2,  // int (void)
  KEYSTRAND_ENTRY_FACTORY_ACCEPT = 3,        // int (const char* initJson)
  KEYSTRAND_ENTRY_FACTORY_CREATE = 4,  // int (unsigned int id, const char* initJson, void** out)
  KEYSTRAND_ENTRY_FACTORY_DELETE = 5,  // int (void* proxy)
  KEYSTRAND_ENTRY_PROXY_ACTION = 6,    // int (void* proxy, const char* actionList)
  KEYSTRAND_ENTRY_PROXY_GET = 7,  // int (void* proxy, const char* path, char** out, int* length)
  KEYSTRAND_ENTRY_PROXY_RELEASE_STRING = 8,  // int (char* text)
  KEYSTRAND_ENTRY_PROXY_REGISTER =
      9,  // unsigned long long (void* proxy, EngineCallback fn, void* context)
  KEYSTRAND_ENTRY_PROXY_UNREGISTER = 10,  // int (unsigned long long token)
  KEYSTRAND_ENTRY_PROXY_PRIORITY = 11,    // int (void* proxy)
  KEYSTRAND_ENTRY_PROXY_VERSION = 12,     // int (int* major, int* minor, char** name)
  KEYSTRAND_ENTRY_COUNT = 13
};

typedef int (*KeystrandFactoryInfoFn)(char** out);
typedef int (*KeystrandFactoryInitializeFn)(void);
typedef int (*KeystrandFactoryUninitializeFn)(void);
typedef int (*KeystrandFactoryAcceptFn)(const char* initJson);
typedef int (*KeystrandFactoryCreateFn)(unsigned int id, const char* initJson, void** out);
typedef int (*KeystrandFactoryDeleteFn)(void* proxy);
typedef int (*KeystrandProxyActionFn)(void* proxy, const char* actionList);
typedef int (*KeystrandProxyGetFn)(void* proxy, const char* path, char** out, int* length);
typedef int (*KeystrandProxyReleaseStringFn)(char* text);
typedef unsigned long long (*KeystrandProxyRegisterCallbackFn)(void* proxy, EngineCallback fn,
                                                               void* context);
typedef int (*KeystrandProxyUnRegisterCallbackFn)(unsigned long long token);
typedef int (*KeystrandProxyPriorityFn)(void* proxy);
typedef int (*KeystrandProxyVersionFn)(int* major, int* minor, char** name);

// The entry table behind QXEN_Get_By_Id; null for a number it does not use.
QXEN_Function KeystrandEntryById(unsigned int id);

#ifdef __cplusplus
}
#endif
