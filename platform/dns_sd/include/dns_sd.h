/*
 * DNS Service Discovery C interface, the part of it Orvane uses.
 *
 * On macOS the system provides this interface and this header is not used.
 * Elsewhere orv_dns_sd implements it over avahi-daemon (libavahi-client):
 * every operation owns a descriptor that turns readable when a reply is
 * queued for it, and DNSServiceProcessResult delivers one queued reply on
 * the calling thread. Replies follow the macOS conventions: names end in a
 * dot, instance names inside full names are escaped, ports travel in network
 * byte order and TXT records as their wire bytes.
 *
 * Operations outlive a restart of avahi-daemon. When the daemon goes away,
 * each operation first reports what it had found as gone (replies without
 * kDNSServiceFlagsAdd), then gets one kDNSServiceErr_ServiceNotRunning
 * reply; when the daemon is back, browses and queries report what they find
 * again, resolves ask again and registrations are published again (with a
 * reply of their own). Meanwhile new operations are refused with
 * kDNSServiceErr_ServiceNotRunning.
 *
 * A daemon that runs but does not answer (stopped, stuck, still starting)
 * holds a new operation at most 10 s, which then fails with
 * kDNSServiceErr_Timeout; until the daemon answers (or goes away), new
 * operations fail with kDNSServiceErr_Timeout at once, and once it answers
 * they start: a caller that tries again is served then.
 * DNSServiceRefDeallocate waits at most 2 s for the daemon; the release is
 * completed when it answers.
 */
#ifndef ORV_PLATFORM_DNS_SD_H
#define ORV_PLATFORM_DNS_SD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr;

typedef struct _DNSServiceRef_t* DNSServiceRef;
typedef uint32_t DNSServiceFlags;
typedef uint32_t DNSServiceProtocol;
typedef int32_t DNSServiceErrorType;

/* Flags. Requests ignore the ones that mean nothing to Avahi. */
enum {
  kDNSServiceFlagsMoreComing = 0x1, /* another reply is already queued */
  kDNSServiceFlagsAdd = 0x2,        /* reply: the item appeared (else it went away) */
  kDNSServiceFlagsDefault = 0x4,
  kDNSServiceFlagsNoAutoRename = 0x8, /* register: report a conflict, do not rename */
  kDNSServiceFlagsShared = 0x10,
  kDNSServiceFlagsUnique = 0x20,
  kDNSServiceFlagsBrowseDomains = 0x40,
  kDNSServiceFlagsRegistrationDomains = 0x80,
  kDNSServiceFlagsLongLivedQuery = 0x100,
  kDNSServiceFlagsAllowRemoteQuery = 0x200,
  kDNSServiceFlagsForceMulticast = 0x400,
  kDNSServiceFlagsForce = 0x800,
  kDNSServiceFlagsReturnIntermediates = 0x1000,
  kDNSServiceFlagsWakeOnResolve = 0x40000
};

enum { kDNSServiceProtocol_IPv4 = 0x1, kDNSServiceProtocol_IPv6 = 0x2 };

enum { kDNSServiceClass_IN = 1 };

enum {
  kDNSServiceType_A = 1,
  kDNSServiceType_PTR = 12,
  kDNSServiceType_TXT = 16,
  kDNSServiceType_AAAA = 28,
  kDNSServiceType_SRV = 33
};

/* Interface index 0: every interface. */
enum { kDNSServiceInterfaceIndexAny = 0 };

enum {
  kDNSServiceErr_NoError = 0,
  kDNSServiceErr_Unknown = -65537,
  kDNSServiceErr_NoSuchName = -65538,
  kDNSServiceErr_NoMemory = -65539,
  kDNSServiceErr_BadParam = -65540,
  kDNSServiceErr_BadReference = -65541,
  kDNSServiceErr_BadState = -65542,
  kDNSServiceErr_BadFlags = -65543,
  kDNSServiceErr_Unsupported = -65544,
  kDNSServiceErr_NotInitialized = -65545,
  kDNSServiceErr_AlreadyRegistered = -65547,
  kDNSServiceErr_NameConflict = -65548,
  kDNSServiceErr_Invalid = -65549,
  kDNSServiceErr_Firewall = -65550,
  kDNSServiceErr_Incompatible = -65551,
  kDNSServiceErr_BadInterfaceIndex = -65552,
  kDNSServiceErr_Refused = -65553,
  kDNSServiceErr_NoSuchRecord = -65554,
  kDNSServiceErr_NoAuth = -65555,
  kDNSServiceErr_NoSuchKey = -65556,
  kDNSServiceErr_NATTraversal = -65557,
  kDNSServiceErr_DoubleNAT = -65558,
  kDNSServiceErr_BadTime = -65559,
  kDNSServiceErr_BadSig = -65560,
  kDNSServiceErr_BadKey = -65561,
  kDNSServiceErr_Transient = -65562,
  kDNSServiceErr_ServiceNotRunning = -65563, /* no daemon to talk to, or it went away */
  kDNSServiceErr_NATPortMappingUnsupported = -65564,
  kDNSServiceErr_NATPortMappingDisabled = -65565,
  kDNSServiceErr_NoRouter = -65566,
  kDNSServiceErr_PollingMode = -65567,
  kDNSServiceErr_Timeout = -65568 /* the daemon did not answer a new connection in time */
};

/* Reply callbacks. Every pointer argument is valid only during the call. */

typedef void (*DNSServiceBrowseReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                      const char* serviceName, const char* regtype,
                                      const char* replyDomain, void* context);

/* port: network byte order. txtRecord: length-prefixed strings. */
typedef void (*DNSServiceResolveReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                       const char* fullname, const char* hosttarget, uint16_t port,
                                       uint16_t txtLen, const unsigned char* txtRecord,
                                       void* context);

typedef void (*DNSServiceQueryRecordReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                           uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                           const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                           uint16_t rdlen, const void* rdata, uint32_t ttl,
                                           void* context);

typedef void (*DNSServiceRegisterReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                        DNSServiceErrorType errorCode, const char* name,
                                        const char* regtype, const char* domain, void* context);

typedef void (*DNSServiceGetAddrInfoReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                           uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                           const char* hostname, const struct sockaddr* address,
                                           uint32_t ttl, void* context);

/* Operations. Each one that succeeds stores a new reference in *sdRef, which
 * the caller releases with DNSServiceRefDeallocate. regtype may carry
 * subtypes after commas: "_http._tcp,_ravenna". */

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply callBack,
                                     void* context);

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context);

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char* fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack, void* context);

/* Avahi keeps its cache fresh by itself and offers no way to ask for a
 * record to be verified: this checks its arguments and answers
 * kDNSServiceErr_Unsupported. */
DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags flags, uint32_t interfaceIndex,
                                              const char* fullname, uint16_t rrtype,
                                              uint16_t rrclass, uint16_t rdlen, const void* rdata);

/* port: network byte order. A name conflict arrives as a reply with
 * kDNSServiceErr_NameConflict (with kDNSServiceFlagsNoAutoRename) or as a
 * success under another name (without it). */
DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char* name,
                                       const char* regtype, const char* domain, const char* host,
                                       uint16_t port, uint16_t txtLen, const void* txtRecord,
                                       DNSServiceRegisterReply callBack, void* context);

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char* hostname, DNSServiceGetAddrInfoReply callBack,
                                          void* context);

/* The descriptor to wait on for readability; -1 for a null reference. */
int DNSServiceRefSockFD(DNSServiceRef sdRef);

/* Delivers one queued reply through the operation's callback on this
 * thread, waiting for one when none is queued. The callback may deallocate
 * sdRef. Answers kDNSServiceErr_ServiceNotRunning once there is no way back
 * to the daemon (the system bus itself went away) and the operation's error
 * reply has been delivered. */
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef);

/* Ends the operation; no callback runs for it afterwards. Must not race
 * with DNSServiceProcessResult on the same reference from another thread. */
void DNSServiceRefDeallocate(DNSServiceRef sdRef);

#ifdef __cplusplus
}
#endif

#endif
