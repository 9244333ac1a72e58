// dns_sd over avahi-daemon.
//
// All references share one connection to the daemon (an AvahiClient on an
// AvahiThreadedPoll), made when the first reference is created and closed
// with the last one. Avahi's callbacks run on Avahi's own thread with its
// lock held; they only turn events into queued replies. Each reference owns
// an eventfd that is readable while its queue is not empty, and
// DNSServiceProcessResult pops one reply and calls the user's callback on
// the caller's thread, so user code never runs on Avahi's thread.
//
// The first connection waits a bounded time for the daemon's answer
// (kFirstAnswer): avahi_client_new asks the daemon for its version and
// state with D-Bus's own 25 s timeout, so a daemon that is alive but stopped
// or stuck would hold the caller that long, and then only fail with a D-Bus
// error that says nothing of why. The connection is therefore made on a
// thread of its own; a caller that has waited kFirstAnswer gets
// kDNSServiceErr_Timeout. That thread goes on asking while the daemon stays
// silent, and until it answers (or goes away) new operations get
// kDNSServiceErr_Timeout at once rather than another wait; the first
// operation after that connects at once, so a caller that tries again is
// served as soon as the daemon answers.
//
// Releasing a reference asks the daemon too (a registration is withdrawn),
// again with D-Bus's 25 s: it is done on a thread of its own as well, and
// the caller waits at most kRelease for it.
//
// When avahi-daemon goes away (an upgrade, a resume from sleep) the
// connection is made again the way Avahi's own clients do it
// (AVAHI_CLIENT_NO_FAIL, waiting for the daemon), and every live operation
// is started again on it once the daemon is back. Meanwhile an operation
// has reported what it had found as removed, so its caller never keeps
// something it can no longer see.
//
// Lock order: Avahi's poll lock, then a reference's queue mutex. Nothing
// takes Avahi's lock while holding a queue mutex.
#include "dns_sd.h"

#include "dns_sd_text.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

using dnssd::strip_dot;
using dnssd::with_dot;

namespace {

enum class Kind { browse, resolve, query, reg, addr_info };

struct Session;

// One queued reply; which fields mean what depends on the operation's kind.
struct Reply {
  DNSServiceFlags flags = 0;
  uint32_t interface_index = 0;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  std::string name;  // instance, full name or host name
  std::string regtype;
  std::string domain;
  std::string host;   // resolve: host target
  uint16_t port = 0;  // network byte order
  uint16_t rrtype = 0;
  uint16_t rrclass = 0;
  std::vector<unsigned char> data;  // TXT or record data
  bool has_address = false;
  sockaddr_storage address{};
};

// One record a record browser reported and has not taken back.
struct Record {
  AvahiIfIndex interface;
  AvahiProtocol protocol;
  std::string name;
  uint16_t rrclass;
  uint16_t rrtype;
  std::vector<unsigned char> data;
  bool operator<(const Record& o) const {
    return std::tie(interface, protocol, name, rrclass, rrtype, data) <
           std::tie(o.interface, o.protocol, o.name, o.rrclass, o.rrtype, o.data);
  }
};

}  // namespace

struct _DNSServiceRef_t {
  Kind kind;
  std::shared_ptr<Session> session;
  int fd = -1;
  void* context = nullptr;
  DNSServiceBrowseReply browse_cb = nullptr;
  DNSServiceResolveReply resolve_cb = nullptr;
  DNSServiceQueryRecordReply query_cb = nullptr;
  DNSServiceRegisterReply register_cb = nullptr;
  DNSServiceGetAddrInfoReply addr_cb = nullptr;

  // Queue of replies; guarded by queue_mutex.
  std::mutex queue_mutex;
  std::deque<Reply> queue;
  bool disconnected = false;

  // What was asked for (error replies, renames and starting again after a
  // daemon restart need it).
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  DNSServiceFlags request_flags = 0;
  std::string name;
  std::string type;    // base type, no trailing dot
  std::string domain;  // empty: the daemon's default
  std::vector<std::string> subtypes;
  std::string host;
  uint16_t port = 0;  // host order
  std::vector<unsigned char> txt;
  uint16_t rrtype = 0;
  uint16_t rrclass = 0;
  std::vector<uint16_t> address_types;  // GetAddrInfo: A and/or AAAA

  // Avahi objects and per-operation state below: touched only under Avahi's
  // poll lock (or on Avahi's thread).
  bool active = false;  // its Avahi objects run on the current connection
  AvahiServiceBrowser* browser = nullptr;
  std::vector<AvahiServiceResolver*> resolvers;
  size_t resolvers_failed = 0;
  std::vector<AvahiRecordBrowser*> record_browsers;
  AvahiEntryGroup* group = nullptr;
  // Browse: an instance seen over IPv4 and IPv6 is reported once; the
  // protocols that currently announce it.
  std::map<std::tuple<AvahiIfIndex, std::string, std::string, std::string>, std::set<AvahiProtocol>>
      instances;
  // Query and address lookup: the records reported as added.
  std::set<Record> records;
};

namespace {

struct Session {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  // Armed when the daemon went away: replaces the connection on Avahi's
  // thread, outside the lost client's own callback.
  AvahiTimeout* reconnect = nullptr;
  // Guarded by Avahi's poll lock:
  std::set<DNSServiceRef> refs;  // live references
  bool started = false;          // the first connection is made
  bool up = false;               // the daemon answers: operations can start
  bool failed = false;           // no way back to the daemon

  ~Session() {
    // Never runs on Avahi's thread: references are released by callers.
    if (poll) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);
    if (reconnect) avahi_threaded_poll_get(poll)->timeout_free(reconnect);
    if (poll) avahi_threaded_poll_free(poll);
  }
};

// How long an operation waits for the daemon's first answer on a new
// connection. A daemon that answers at all does so in milliseconds.
constexpr std::chrono::seconds kFirstAnswer{10};
// How long DNSServiceRefDeallocate waits for the daemon to take the
// operation back. Nothing is lost when it does not: the release goes on
// meanwhile, and a process that ends drops its operations with its D-Bus
// connection anyway.
constexpr std::chrono::seconds kRelease{2};

// A first connection, made by a thread of its own. Shared by that thread
// and the caller waiting for it; the fields are guarded by mutex.
struct Connecting {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;   // the thread is done asking
  bool abandoned = false;  // the caller stopped waiting: the thread frees what it made
  AvahiClient* client = nullptr;
  int error = AVAHI_OK;
  // The session the client is made for (its poll, its callbacks' data);
  // the thread keeps it alive until avahi_client_new has returned.
  std::shared_ptr<Session> session;
};

std::mutex g_session_mutex;
std::weak_ptr<Session> g_session;
// A first connection the daemon has not answered within kFirstAnswer, while
// its thread still asks; guarded by g_session_mutex.
std::shared_ptr<Connecting> g_unanswered;

DNSServiceErrorType from_avahi(int error) {
  switch (error) {
    case AVAHI_OK: return kDNSServiceErr_NoError;
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_DBUS_ERROR: return kDNSServiceErr_ServiceNotRunning;
    case AVAHI_ERR_NO_MEMORY: return kDNSServiceErr_NoMemory;
    case AVAHI_ERR_COLLISION: return kDNSServiceErr_NameConflict;
    case AVAHI_ERR_TIMEOUT: return kDNSServiceErr_Timeout;
    case AVAHI_ERR_NOT_FOUND: return kDNSServiceErr_NoSuchRecord;
    case AVAHI_ERR_NOT_SUPPORTED: return kDNSServiceErr_Unsupported;
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED: return kDNSServiceErr_Refused;
    case AVAHI_ERR_INVALID_INTERFACE: return kDNSServiceErr_BadInterfaceIndex;
    case AVAHI_ERR_INVALID_FLAGS: return kDNSServiceErr_BadFlags;
    case AVAHI_ERR_BAD_STATE: return kDNSServiceErr_BadState;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_TTL:
    case AVAHI_ERR_IS_PATTERN:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_ADDRESS:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
    case AVAHI_ERR_INVALID_RDATA:
    case AVAHI_ERR_INVALID_DNS_CLASS:
    case AVAHI_ERR_INVALID_DNS_TYPE:
    case AVAHI_ERR_INVALID_ARGUMENT: return kDNSServiceErr_BadParam;
    default: return kDNSServiceErr_Unknown;
  }
}

bool to_avahi_interface(uint32_t index, AvahiIfIndex& out) {
  if (index == kDNSServiceInterfaceIndexAny) {
    out = AVAHI_IF_UNSPEC;
    return true;
  }
  if (index > static_cast<uint32_t>(INT_MAX)) return false;
  out = static_cast<AvahiIfIndex>(index);
  return true;
}

uint32_t from_avahi_interface(AvahiIfIndex index) {
  return index < 0 ? 0u : static_cast<uint32_t>(index);
}

// The strings of a TXT list as a resolver reports it. That list comes over
// D-Bus already in record order (unlike lists built for publishing, which
// Avahi keeps newest first).
std::vector<std::string> strings_of(AvahiStringList* list) {
  std::vector<std::string> out;
  for (AvahiStringList* p = list; p; p = p->next)
    out.emplace_back(reinterpret_cast<const char*>(p->text), p->size);
  return out;
}

// Avahi's list for publishing. Avahi keeps it newest first and writes the
// record from the other end, so strings are added in record order.
AvahiStringList* publish_list(const std::vector<unsigned char>& txt) {
  AvahiStringList* list = nullptr;
  for (const std::string& s : dnssd::txt_strings(txt))
    list =
        avahi_string_list_add_arbitrary(list, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return list;
}

// ---- queue ---------------------------------------------------------------

void push_reply(DNSServiceRef ref, Reply reply) {
  std::lock_guard<std::mutex> lock(ref->queue_mutex);
  const bool was_empty = ref->queue.empty();
  ref->queue.push_back(std::move(reply));
  if (was_empty) {
    uint64_t one = 1;
    ssize_t r;
    do r = ::write(ref->fd, &one, sizeof one);
    while (r < 0 && errno == EINTR);
  }
}

// An error reply carrying the request's names, so that callers that parse
// them find them well formed.
Reply error_reply(DNSServiceRef ref, DNSServiceErrorType error) {
  Reply r;
  r.error = error;
  r.interface_index = from_avahi_interface(ref->interface);
  std::string domain = ref->domain.empty() ? "local" : ref->domain;
  switch (ref->kind) {
    case Kind::browse:
      r.regtype = with_dot(ref->type);
      r.domain = with_dot(domain);
      break;
    case Kind::resolve: r.name = dnssd::full_name(ref->name, ref->type, domain); break;
    case Kind::query:
      r.name = with_dot(ref->name);
      r.rrtype = ref->rrtype;
      r.rrclass = ref->rrclass;
      break;
    case Kind::reg:
      r.name = ref->name;
      r.regtype = with_dot(ref->type);
      r.domain = with_dot(domain);
      break;
    case Kind::addr_info: r.name = with_dot(ref->name); break;
  }
  return r;
}

Reply browse_reply(bool add, AvahiIfIndex interface, const std::string& name,
                   const std::string& type, const std::string& domain) {
  Reply r;
  r.flags = add ? kDNSServiceFlagsAdd : 0;
  r.interface_index = from_avahi_interface(interface);
  r.name = name;
  r.regtype = with_dot(type);
  r.domain = with_dot(domain);
  return r;
}

// A record as a query reply, or for an address lookup as a socket address;
// false for a record an address lookup does not hand over.
bool record_reply(DNSServiceRef ref, bool add, const Record& record, Reply& r) {
  r.flags = add ? kDNSServiceFlagsAdd : 0;
  r.interface_index = from_avahi_interface(record.interface);
  r.name = with_dot(record.name);
  if (ref->kind == Kind::query) {
    r.rrtype = record.rrtype;
    r.rrclass = record.rrclass;
    r.data = record.data;
    return true;
  }
  if (record.rrtype == kDNSServiceType_A && record.data.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.address);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, record.data.data(), 4);
  } else if (record.rrtype == kDNSServiceType_AAAA && record.data.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&r.address);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, record.data.data(), 16);
    if (record.interface > 0) sin6->sin6_scope_id = static_cast<uint32_t>(record.interface);
  } else {
    return false;
  }
  r.has_address = true;
  return true;
}

// ---- Avahi callbacks (Avahi's thread, its lock held) -----------------------

void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* userdata) {
  auto ref = static_cast<DNSServiceRef>(userdata);
  if (!ref->session->up) return;
  if (event == AVAHI_BROWSER_FAILURE) {
    push_reply(ref,
               error_reply(
                   ref, from_avahi(avahi_client_errno(avahi_service_browser_get_client(browser)))));
    return;
  }
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  if (!name || !type || !domain) return;
  auto key = std::make_tuple(interface, std::string(name), std::string(type), std::string(domain));
  auto& protocols = ref->instances[key];
  const bool known = !protocols.empty();
  if (event == AVAHI_BROWSER_NEW) {
    protocols.insert(protocol);
    if (known) return;
  } else {
    protocols.erase(protocol);
    if (!protocols.empty()) return;
    ref->instances.erase(key);
    if (!known) return;
  }
  push_reply(ref, browse_reply(event == AVAHI_BROWSER_NEW, interface, name, type, domain));
}

void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                const char* host_name, const AvahiAddress*, uint16_t port, AvahiStringList* txt,
                AvahiLookupResultFlags, void* userdata) {
  auto ref = static_cast<DNSServiceRef>(userdata);
  if (!ref->session->up) return;
  if (event == AVAHI_RESOLVER_FAILURE) {
    // Resolution runs over IPv4 and IPv6 at once; only when both give up
    // does the caller hear of it.
    const int error = avahi_client_errno(avahi_service_resolver_get_client(resolver));
    if (++ref->resolvers_failed == ref->resolvers.size())
      push_reply(ref, error_reply(ref, from_avahi(error)));
    return;
  }
  if (!name || !type || !domain || !host_name) return;
  Reply r;
  r.interface_index = from_avahi_interface(interface);
  r.name = dnssd::full_name(name, type, domain);
  r.host = with_dot(host_name);
  r.port = htons(port);
  r.data = dnssd::txt_wire(strings_of(txt));
  push_reply(ref, std::move(r));
}

void on_record(AvahiRecordBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, uint16_t clazz, uint16_t type,
               const void* rdata, size_t size, AvahiLookupResultFlags, void* userdata) {
  auto ref = static_cast<DNSServiceRef>(userdata);
  if (!ref->session->up) return;
  if (event == AVAHI_BROWSER_FAILURE) {
    push_reply(
        ref,
        error_reply(ref, from_avahi(avahi_client_errno(avahi_record_browser_get_client(browser)))));
    return;
  }
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  if (!name || (size > 0 && !rdata) || size > 0xffff) return;
  const auto* bytes = static_cast<const unsigned char*>(rdata);
  Record record{interface, protocol, name, clazz, type, {bytes, bytes + size}};
  Reply r;
  if (!record_reply(ref, event == AVAHI_BROWSER_NEW, record, r)) return;
  if (event == AVAHI_BROWSER_NEW)
    ref->records.insert(std::move(record));
  else
    ref->records.erase(record);
  push_reply(ref, std::move(r));
}

int add_entries(DNSServiceRef ref);

void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  auto ref = static_cast<DNSServiceRef>(userdata);
  if (!ref->session->up) return;
  if (ref->group && group != ref->group) return;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED: {
      Reply r = error_reply(ref, kDNSServiceErr_NoError);
      r.flags = kDNSServiceFlagsAdd;
      push_reply(ref, std::move(r));
      break;
    }
    case AVAHI_ENTRY_GROUP_COLLISION:
      if (!(ref->request_flags & kDNSServiceFlagsNoAutoRename)) {
        char* other = avahi_alternative_service_name(ref->name.c_str());
        if (other) {
          ref->name = other;
          avahi_free(other);
          avahi_entry_group_reset(group);
          int error = add_entries(ref);
          if (error == AVAHI_OK) return;
          push_reply(ref, error_reply(ref, from_avahi(error)));
          return;
        }
      }
      push_reply(ref, error_reply(ref, kDNSServiceErr_NameConflict));
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      push_reply(
          ref,
          error_reply(ref, from_avahi(avahi_client_errno(avahi_entry_group_get_client(group)))));
      break;
    default: break;
  }
}

// Adds the service and its subtypes to the (empty) group and commits it.
// A name taken on this host already is a collision: renamed here, or left
// to the caller. Runs under Avahi's lock.
int add_entries(DNSServiceRef ref) {
  const char* domain = ref->domain.empty() ? nullptr : ref->domain.c_str();
  const char* host = ref->host.empty() ? nullptr : ref->host.c_str();
  for (int attempt = 0;; ++attempt) {
    AvahiStringList* txt = publish_list(ref->txt);
    int error = avahi_entry_group_add_service_strlst(
        ref->group, ref->interface, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        ref->name.c_str(), ref->type.c_str(), domain, host, ref->port, txt);
    avahi_string_list_free(txt);
    if (error == AVAHI_ERR_COLLISION && !(ref->request_flags & kDNSServiceFlagsNoAutoRename) &&
        attempt < 100) {
      char* other = avahi_alternative_service_name(ref->name.c_str());
      if (!other) return AVAHI_ERR_NO_MEMORY;
      ref->name = other;
      avahi_free(other);
      continue;
    }
    if (error != AVAHI_OK) return error;
    break;
  }
  for (const auto& sub : ref->subtypes) {
    std::string subtype = dnssd::avahi_subtype(sub, ref->type);
    int error = avahi_entry_group_add_service_subtype(
        ref->group, ref->interface, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        ref->name.c_str(), ref->type.c_str(), domain, subtype.c_str());
    if (error != AVAHI_OK) return error;
  }
  return avahi_entry_group_commit(ref->group);
}

// ---- operations on a connection (Avahi's lock held) -------------------------

int client_error(AvahiClient* client) {
  int error = avahi_client_errno(client);
  return error == AVAHI_OK ? AVAHI_ERR_FAILURE : error;
}

// Frees the Avahi side.
void release_avahi_objects(DNSServiceRef ref) {
  if (ref->browser) avahi_service_browser_free(ref->browser);
  ref->browser = nullptr;
  for (AvahiServiceResolver* r : ref->resolvers) avahi_service_resolver_free(r);
  ref->resolvers.clear();
  for (AvahiRecordBrowser* b : ref->record_browsers) avahi_record_browser_free(b);
  ref->record_browsers.clear();
  if (ref->group) avahi_entry_group_free(ref->group);
  ref->group = nullptr;
  ref->active = false;
}

// Creates the operation's Avahi objects on client from what was asked for;
// the same on the first start and after a daemon restart. Returns an Avahi
// error code.
int start_operation(DNSServiceRef ref, AvahiClient* client) {
  const char* domain = ref->domain.empty() ? nullptr : ref->domain.c_str();
  switch (ref->kind) {
    case Kind::browse: {
      const std::string browsed =
          ref->subtypes.empty() ? ref->type : dnssd::avahi_subtype(ref->subtypes[0], ref->type);
      ref->browser =
          avahi_service_browser_new(client, ref->interface, AVAHI_PROTO_UNSPEC, browsed.c_str(),
                                    domain, static_cast<AvahiLookupFlags>(0), &on_browse, ref);
      return ref->browser ? AVAHI_OK : client_error(client);
    }
    case Kind::resolve: {
      // Avahi asks over one protocol per resolver: ask over both and take
      // whichever answers.
      ref->resolvers_failed = 0;
      int last = AVAHI_OK;
      for (AvahiProtocol protocol : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
        AvahiServiceResolver* r = avahi_service_resolver_new(
            client, ref->interface, protocol, ref->name.c_str(), ref->type.c_str(), domain,
            AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS, &on_resolve, ref);
        if (r)
          ref->resolvers.push_back(r);
        else
          last = client_error(client);
      }
      return ref->resolvers.empty() ? last : AVAHI_OK;
    }
    case Kind::query: {
      AvahiRecordBrowser* b = avahi_record_browser_new(
          client, ref->interface, AVAHI_PROTO_UNSPEC, ref->name.c_str(), ref->rrclass, ref->rrtype,
          static_cast<AvahiLookupFlags>(0), &on_record, ref);
      if (!b) return client_error(client);
      ref->record_browsers.push_back(b);
      return AVAHI_OK;
    }
    case Kind::addr_info:
      for (uint16_t type : ref->address_types) {
        AvahiRecordBrowser* b = avahi_record_browser_new(
            client, ref->interface, AVAHI_PROTO_UNSPEC, ref->name.c_str(), kDNSServiceClass_IN,
            type, static_cast<AvahiLookupFlags>(0), &on_record, ref);
        if (!b) return client_error(client);
        ref->record_browsers.push_back(b);
      }
      return AVAHI_OK;
    case Kind::reg: {
      // No name: the host's own, as the service's default.
      if (ref->name.empty()) {
        const char* own = avahi_client_get_host_name(client);
        if (!own) return client_error(client);
        ref->name = own;
      }
      ref->group = avahi_entry_group_new(client, &on_group, ref);
      if (!ref->group) return client_error(client);
      int result = add_entries(ref);
      if (result == AVAHI_ERR_COLLISION) {
        // Taken on this host already: the conflict arrives as a reply, as it
        // would from the network.
        push_reply(ref, error_reply(ref, kDNSServiceErr_NameConflict));
        return AVAHI_OK;
      }
      return result;
    }
  }
  return AVAHI_ERR_FAILURE;
}

// The daemon went away: what the operation had reported is gone from its
// view (Remove replies), then one error reply says why.
void report_loss(DNSServiceRef ref) {
  for (const auto& instance : ref->instances)
    push_reply(ref, browse_reply(false, std::get<0>(instance.first), std::get<1>(instance.first),
                                 std::get<2>(instance.first), std::get<3>(instance.first)));
  ref->instances.clear();
  for (const Record& record : ref->records) {
    Reply r;
    if (record_reply(ref, false, record, r)) push_reply(ref, std::move(r));
  }
  ref->records.clear();
  push_reply(ref, error_reply(ref, kDNSServiceErr_ServiceNotRunning));
}

// Starts again every operation that does not run on the current
// connection. Registrations wait until the daemon runs (not while it
// registers its host name), as Avahi's publishing clients do.
void resume_operations(Session& session, AvahiClient* client, AvahiClientState state) {
  for (DNSServiceRef ref : session.refs) {
    if (ref->active || (ref->kind == Kind::reg && state != AVAHI_CLIENT_S_RUNNING)) continue;
    const int error = start_operation(ref, client);
    if (error == AVAHI_OK) {
      ref->active = true;
    } else {
      release_avahi_objects(ref);
      push_reply(ref, error_reply(ref, from_avahi(error)));
    }
  }
}

// No connection can be made: operations end as if the daemon had gone for
// good (their error reply is delivered, then DNSServiceProcessResult says so).
void fail_session(Session& session) {
  session.failed = true;
  for (DNSServiceRef ref : session.refs) {
    std::lock_guard<std::mutex> lock(ref->queue_mutex);
    ref->disconnected = true;
  }
}

void on_client_state(AvahiClient* client, AvahiClientState state, void* userdata) {
  auto* session = static_cast<Session*>(userdata);
  if (session->failed) return;
  switch (state) {
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_RUNNING:
    case AVAHI_CLIENT_S_COLLISION:
      session->up = true;
      resume_operations(*session, client, state);
      break;
    case AVAHI_CLIENT_CONNECTING: session->up = false; break;
    case AVAHI_CLIENT_FAILURE: {
      // The first connection reports its own failure to its creator.
      if (!session->started) return;
      session->up = false;
      for (DNSServiceRef ref : session->refs) {
        if (ref->active) report_loss(ref);
        ref->active = false;
      }
      if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
        struct timeval now;
        avahi_threaded_poll_get(session->poll)
            ->timeout_update(session->reconnect, avahi_elapse_time(&now, 0, 0));
      } else {
        fail_session(*session);
      }
      break;
    }
  }
}

// Replaces the lost connection with one that waits for the daemon and
// resumes the operations when it is back (on_client_state).
void on_reconnect(AvahiTimeout*, void* userdata) {
  auto* session = static_cast<Session*>(userdata);
  if (session->failed) return;
  for (DNSServiceRef ref : session->refs) release_avahi_objects(ref);
  if (session->client) avahi_client_free(session->client);
  session->client = nullptr;
  int error = 0;
  session->client = avahi_client_new(avahi_threaded_poll_get(session->poll), AVAHI_CLIENT_NO_FAIL,
                                     &on_client_state, session, &error);
  if (!session->client) fail_session(*session);
}

// ---- reference lifetime ----------------------------------------------------

// Makes the first connection on a thread of its own and waits at most
// kFirstAnswer for it. Returns the client, or null with an Avahi error; a
// connection still unanswered is left to its thread (g_unanswered), which
// asks until the daemon answers or goes, and reported as AVAHI_ERR_TIMEOUT.
// Called with g_session_mutex held.
AvahiClient* connect_within_bound(const std::shared_ptr<Session>& session, int& avahi_error) {
  auto connecting = std::make_shared<Connecting>();
  connecting->session = session;
  try {
    std::thread([connecting] {
      for (;;) {
        const auto asked = std::chrono::steady_clock::now();
        int error = AVAHI_OK;
        // Without AVAHI_CLIENT_NO_FAIL a missing daemon fails at once: a new
        // operation is refused rather than left waiting.
        AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(connecting->session->poll),
                                               static_cast<AvahiClientFlags>(0), &on_client_state,
                                               connecting->session.get(), &error);
        std::shared_ptr<Session> late;
        {
          std::lock_guard<std::mutex> lock(connecting->mutex);
          if (!connecting->abandoned) {
            connecting->finished = true;
            connecting->client = client;
            connecting->error = error;
            connecting->session.reset();
            connecting->finished_cv.notify_all();
            return;
          }
          // Nobody waits any more. A daemon still silent (D-Bus gave up on
          // it) is asked again, so callers keep being refused at once
          // until it answers or goes away.
          if (!client && std::chrono::steady_clock::now() - asked >= kFirstAnswer) continue;
          connecting->finished = true;
          late = std::move(connecting->session);
        }
        // It answered (or went): the next operation connects anew at once.
        // This connection goes, its poll never ran.
        if (client) avahi_client_free(client);
        late.reset();
        return;
      }
    }).detach();
  } catch (const std::system_error&) {
    avahi_error = AVAHI_ERR_NO_MEMORY;  // no thread to be had
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(connecting->mutex);
  if (!connecting->finished_cv.wait_for(lock, kFirstAnswer, [&] { return connecting->finished; })) {
    connecting->abandoned = true;
    g_unanswered = connecting;
    avahi_error = AVAHI_ERR_TIMEOUT;
    return nullptr;
  }
  avahi_error = connecting->error;
  return connecting->client;
}

// A first connection made before still waits for the daemon's answer.
bool still_unanswered() {
  if (!g_unanswered) return false;
  std::lock_guard<std::mutex> lock(g_unanswered->mutex);
  if (g_unanswered->finished) g_unanswered.reset();
  return g_unanswered != nullptr;
}

// The shared connection, made on first use; one that is lost for good is
// replaced.
std::shared_ptr<Session> acquire_session(DNSServiceErrorType& error) {
  std::lock_guard<std::mutex> lock(g_session_mutex);
  std::shared_ptr<Session> session = g_session.lock();
  if (session) {
    avahi_threaded_poll_lock(session->poll);
    const bool failed = session->failed;
    avahi_threaded_poll_unlock(session->poll);
    if (!failed) return session;
  }
  // The daemon has not answered the last attempt yet: it would not answer
  // this one either, and the caller learns so without another wait.
  if (still_unanswered()) {
    error = kDNSServiceErr_Timeout;
    return nullptr;
  }
  session = std::make_shared<Session>();
  session->poll = avahi_threaded_poll_new();
  if (!session->poll) {
    error = kDNSServiceErr_NoMemory;
    return nullptr;
  }
  const AvahiPoll* api = avahi_threaded_poll_get(session->poll);
  session->reconnect = api->timeout_new(api, nullptr, &on_reconnect, session.get());
  if (!session->reconnect) {
    error = kDNSServiceErr_NoMemory;
    return nullptr;
  }
  int avahi_error = 0;
  session->client = connect_within_bound(session, avahi_error);
  if (!session->client) {
    error = from_avahi(avahi_error);
    if (error == kDNSServiceErr_Unknown) error = kDNSServiceErr_ServiceNotRunning;
    return nullptr;
  }
  session->started = true;
  if (avahi_threaded_poll_start(session->poll) < 0) {
    error = kDNSServiceErr_Unknown;
    return nullptr;
  }
  g_session = session;
  return session;
}

DNSServiceRef new_ref(Kind kind, void* context, DNSServiceErrorType& error) {
  std::unique_ptr<_DNSServiceRef_t> ref(new (std::nothrow) _DNSServiceRef_t());
  if (!ref) {
    error = kDNSServiceErr_NoMemory;
    return nullptr;
  }
  ref->kind = kind;
  ref->context = context;
  ref->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ref->fd < 0) {
    error = kDNSServiceErr_Unknown;
    return nullptr;
  }
  ref->session = acquire_session(error);
  if (!ref->session) {
    ::close(ref->fd);
    return nullptr;
  }
  return ref.release();
}

void release_ref(DNSServiceRef ref) {
  // Avahi's callbacks read ref->session until the objects are freed.
  if (Session* s = ref->session.get()) {
    avahi_threaded_poll_lock(s->poll);
    release_avahi_objects(ref);
    s->refs.erase(ref);
    avahi_threaded_poll_unlock(s->poll);
  }
  std::shared_ptr<Session> session = std::move(ref->session);
  if (ref->fd >= 0) ::close(ref->fd);
  delete ref;
  // The last reference closes the connection (outside Avahi's lock).
  session.reset();
}

// How many releases have not finished within kRelease; guarded by
// g_release_mutex. While one is stuck later ones do not wait: they would
// wait behind it on Avahi's lock.
std::mutex g_release_mutex;
int g_stuck_releases = 0;

// Frees the reference. Freeing Avahi's objects asks the daemon, so that is
// done on a thread of its own and waited for at most kRelease; the thread
// finishes the release whenever the daemon answers.
void destroy_ref(DNSServiceRef ref) {
  if (!ref->session) return release_ref(ref);
  struct Release {
    std::condition_variable done_cv;
    bool done = false;
    bool stuck = false;  // counted in g_stuck_releases
  };
  auto release = std::make_shared<Release>();
  try {
    std::thread([ref, release] {
      release_ref(ref);
      std::lock_guard<std::mutex> lock(g_release_mutex);
      release->done = true;
      if (release->stuck) --g_stuck_releases;
      release->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return release_ref(ref);  // no thread to be had: done here
  }
  std::unique_lock<std::mutex> lock(g_release_mutex);
  if (g_stuck_releases == 0)
    release->done_cv.wait_for(lock, kRelease, [&] { return release->done; });
  if (!release->done) {
    release->stuck = true;
    ++g_stuck_releases;
  }
}

// Starts the operation under Avahi's lock and hands out the reference when
// that succeeds. While the daemon is away new operations are refused.
DNSServiceErrorType start_ref(DNSServiceRef* out, DNSServiceRef ref) {
  Session& session = *ref->session;
  avahi_threaded_poll_lock(session.poll);
  int error =
      session.failed || !session.up ? AVAHI_ERR_DISCONNECTED : start_operation(ref, session.client);
  if (error == AVAHI_OK) {
    ref->active = true;
    session.refs.insert(ref);
  } else {
    release_avahi_objects(ref);
  }
  avahi_threaded_poll_unlock(session.poll);
  if (error != AVAHI_OK) {
    destroy_ref(ref);
    return from_avahi(error);
  }
  *out = ref;
  return kDNSServiceErr_NoError;
}

}  // namespace

// ---- public interface ------------------------------------------------------

extern "C" DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                uint32_t interfaceIndex, const char* regtype,
                                                const char* domain, DNSServiceBrowseReply callBack,
                                                void* context) {
  (void)flags;
  std::string type;
  std::vector<std::string> subtypes;
  AvahiIfIndex interface;
  if (!sdRef || !callBack || !dnssd::split_regtype(regtype, type, subtypes) ||
      subtypes.size() > 1 || !to_avahi_interface(interfaceIndex, interface))
    return kDNSServiceErr_BadParam;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  DNSServiceRef ref = new_ref(Kind::browse, context, error);
  if (!ref) return error;
  ref->browse_cb = callBack;
  ref->interface = interface;
  ref->type = type;
  ref->subtypes = subtypes;
  ref->domain = domain ? strip_dot(domain) : std::string();
  return start_ref(sdRef, ref);
}

extern "C" DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                 uint32_t interfaceIndex, const char* name,
                                                 const char* regtype, const char* domain,
                                                 DNSServiceResolveReply callBack, void* context) {
  (void)flags;
  std::string type;
  std::vector<std::string> subtypes;
  AvahiIfIndex interface;
  if (!sdRef || !callBack || !name || !dnssd::split_regtype(regtype, type, subtypes) ||
      !to_avahi_interface(interfaceIndex, interface))
    return kDNSServiceErr_BadParam;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  DNSServiceRef ref = new_ref(Kind::resolve, context, error);
  if (!ref) return error;
  ref->resolve_cb = callBack;
  ref->interface = interface;
  ref->name = name;
  ref->type = type;
  ref->domain = domain ? strip_dot(domain) : std::string();
  return start_ref(sdRef, ref);
}

extern "C" DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                     uint32_t interfaceIndex, const char* fullname,
                                                     uint16_t rrtype, uint16_t rrclass,
                                                     DNSServiceQueryRecordReply callBack,
                                                     void* context) {
  (void)flags;
  AvahiIfIndex interface;
  if (!sdRef || !callBack || !fullname || !*fullname ||
      !to_avahi_interface(interfaceIndex, interface))
    return kDNSServiceErr_BadParam;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  DNSServiceRef ref = new_ref(Kind::query, context, error);
  if (!ref) return error;
  ref->query_cb = callBack;
  ref->interface = interface;
  ref->name = strip_dot(fullname);
  ref->rrtype = rrtype;
  ref->rrclass = rrclass;
  return start_ref(sdRef, ref);
}

extern "C" DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags, uint32_t interfaceIndex,
                                                         const char* fullname, uint16_t, uint16_t,
                                                         uint16_t rdlen, const void* rdata) {
  AvahiIfIndex interface;
  if (!fullname || !*fullname || (rdlen > 0 && !rdata) ||
      !to_avahi_interface(interfaceIndex, interface))
    return kDNSServiceErr_BadParam;
  return kDNSServiceErr_Unsupported;
}

extern "C" DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                  uint32_t interfaceIndex, const char* name,
                                                  const char* regtype, const char* domain,
                                                  const char* host, uint16_t port, uint16_t txtLen,
                                                  const void* txtRecord,
                                                  DNSServiceRegisterReply callBack, void* context) {
  std::string type;
  std::vector<std::string> subtypes;
  AvahiIfIndex interface;
  const auto* txt = static_cast<const unsigned char*>(txtRecord);
  if (!sdRef || !callBack || !dnssd::split_regtype(regtype, type, subtypes) ||
      !to_avahi_interface(interfaceIndex, interface) || (txtLen > 0 && !txt) ||
      (txtLen > 0 && !dnssd::valid_txt(txt, txtLen)))
    return kDNSServiceErr_BadParam;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  DNSServiceRef ref = new_ref(Kind::reg, context, error);
  if (!ref) return error;
  ref->register_cb = callBack;
  ref->interface = interface;
  ref->request_flags = flags;
  ref->name = name ? name : "";
  ref->type = type;
  ref->subtypes = subtypes;
  ref->domain = domain ? strip_dot(domain) : std::string();
  ref->host = host ? strip_dot(host) : std::string();
  ref->port = ntohs(port);
  if (txtLen > 0) ref->txt.assign(txt, txt + txtLen);
  return start_ref(sdRef, ref);
}

extern "C" DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                     uint32_t interfaceIndex,
                                                     DNSServiceProtocol protocol,
                                                     const char* hostname,
                                                     DNSServiceGetAddrInfoReply callBack,
                                                     void* context) {
  (void)flags;
  AvahiIfIndex interface;
  if (!sdRef || !callBack || !hostname || !*hostname ||
      !to_avahi_interface(interfaceIndex, interface) ||
      (protocol &
       ~static_cast<DNSServiceProtocol>(kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6)))
    return kDNSServiceErr_BadParam;
  if (protocol == 0) protocol = kDNSServiceProtocol_IPv4 | kDNSServiceProtocol_IPv6;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  DNSServiceRef ref = new_ref(Kind::addr_info, context, error);
  if (!ref) return error;
  ref->addr_cb = callBack;
  ref->interface = interface;
  ref->name = strip_dot(hostname);
  if (protocol & kDNSServiceProtocol_IPv4) ref->address_types.push_back(kDNSServiceType_A);
  if (protocol & kDNSServiceProtocol_IPv6) ref->address_types.push_back(kDNSServiceType_AAAA);
  return start_ref(sdRef, ref);
}

extern "C" int DNSServiceRefSockFD(DNSServiceRef sdRef) { return sdRef ? sdRef->fd : -1; }

extern "C" DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
  if (!sdRef) return kDNSServiceErr_BadParam;
  Reply reply;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(sdRef->queue_mutex);
      if (!sdRef->queue.empty()) {
        reply = std::move(sdRef->queue.front());
        sdRef->queue.pop_front();
        if (sdRef->queue.empty()) {
          uint64_t count;
          ssize_t r;
          do r = ::read(sdRef->fd, &count, sizeof count);
          while (r < 0 && errno == EINTR);
        } else {
          reply.flags |= kDNSServiceFlagsMoreComing;
        }
        break;
      }
      if (sdRef->disconnected) return kDNSServiceErr_ServiceNotRunning;
    }
    // Nothing queued yet: wait for the next reply, like a read would.
    pollfd p{sdRef->fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return kDNSServiceErr_Unknown;
  }

  // From here on sdRef is not touched: the callback may deallocate it.
  const char* domain = reply.domain.c_str();
  switch (sdRef->kind) {
    case Kind::browse:
      sdRef->browse_cb(sdRef, reply.flags, reply.interface_index, reply.error, reply.name.c_str(),
                       reply.regtype.c_str(), domain, sdRef->context);
      break;
    case Kind::resolve:
      sdRef->resolve_cb(sdRef, reply.flags, reply.interface_index, reply.error, reply.name.c_str(),
                        reply.host.c_str(), reply.port, static_cast<uint16_t>(reply.data.size()),
                        reply.data.empty() ? nullptr : reply.data.data(), sdRef->context);
      break;
    case Kind::query:
      sdRef->query_cb(sdRef, reply.flags, reply.interface_index, reply.error, reply.name.c_str(),
                      reply.rrtype, reply.rrclass, static_cast<uint16_t>(reply.data.size()),
                      reply.data.empty() ? nullptr : reply.data.data(), 0, sdRef->context);
      break;
    case Kind::reg:
      sdRef->register_cb(sdRef, reply.flags, reply.error, reply.name.c_str(), reply.regtype.c_str(),
                         domain, sdRef->context);
      break;
    case Kind::addr_info:
      sdRef->addr_cb(
          sdRef, reply.flags, reply.interface_index, reply.error, reply.name.c_str(),
          reply.has_address ? reinterpret_cast<const sockaddr*>(&reply.address) : nullptr, 0,
          sdRef->context);
      break;
  }
  return kDNSServiceErr_NoError;
}

extern "C" void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  if (sdRef) destroy_ref(sdRef);
}
