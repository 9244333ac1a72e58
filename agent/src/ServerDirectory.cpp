#include "ServerDirectory.h"

#include "rvlog/rvlog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace orv {
namespace {

const char kInstancePrefix[] = "_orvane";
const char kMasterTxtPrefix[] = "master:";

bool startsWith(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

ServerDirectory::ServerDirectory(Host& host, std::string localAddress)
    : host_(host), localAddress_(std::move(localAddress)) {}

std::map<std::string, ServerInfo> ServerDirectory::servers() {
  std::lock_guard<std::mutex> lock(host_.agentMutex());
  return servers_;
}

void ServerDirectory::attach(const ServerInfo& record) {
  host_.attachedServer() = record;
  RV_LOG(RV_LOG_INFO, "Attached to %s\n", record.address.c_str());
  host_.announceAttached(record.address);
}

void ServerDirectory::resolved(const char* name, const char* hostName, const char* ipv4,
                               unsigned short port, const std::vector<std::string>& txt) {
  if (!startsWith(name, kInstancePrefix)) return;
  const std::string ip = ipv4 != nullptr ? ipv4 : "";
  const std::string address = ip + ":" + std::to_string(port);

  std::lock_guard<std::mutex> lock(host_.agentMutex());
  int kind = 4;
  for (const auto& entry : txt) {
    if (entry.compare(0, std::strlen(kMasterTxtPrefix), kMasterTxtPrefix) == 0) {
      kind = 1;
      break;
    }
  }
  const ServerInfo record{name, address, hostName != nullptr ? hostName : "", kind};
  // A re-announcement of a known name keeps the first record.
  const ServerInfo& stored = servers_.emplace(record.name, record).first->second;

  const ServerInfo& attached = host_.attachedServer();
  if (attached.address.empty()) {
    if (host_.agentMode() == 1 && localAddress_ != ip) {
      RV_LOG(RV_LOG_INFO, "Ignored ORVANE at %s because we are the master\n", address.c_str());
      return;
    }
    attach(record);
    return;
  }
  if (kind == 4) {
    RV_LOG(RV_LOG_INFO,
           "Ignored ORVANE at %s because it is not the master and we are already attached\n",
           address.c_str());
    return;
  }
  // A master takes the place of an attached server that is not one, as on
  // removal: so a Master agent that fell back to another server while its
  // own engine restarted returns to it. A master never replaces a master.
  if (stored.kind == 1 && attached.kind != 1 && stored.name != attached.name) attach(stored);
}

void ServerDirectory::removed(const char* name) {
  if (!startsWith(name, kInstancePrefix)) return;
  std::lock_guard<std::mutex> lock(host_.agentMutex());
  servers_.erase(name);
  ServerInfo& server = host_.attachedServer();
  if (server.name != name) return;

  const std::string oldAddress = server.address;
  server = ServerInfo{};
  bool attached = false;
  for (const auto& entry : servers_) {
    const ServerInfo& record = entry.second;
    if (host_.attachedServer().address.empty() || record.kind == 1) {
      attach(record);
      attached = true;
    }
  }
  if (!attached) {
    RV_LOG(RV_LOG_INFO, "Detached from %s\n", oldAddress.c_str());
    host_.announceDetached(oldAddress);
  }
}

namespace {

std::string addressThroughConnection(const char* server, unsigned short port,
                                     std::chrono::milliseconds timeout) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (::inet_pton(AF_INET, server, &remote.sin_addr) != 1) return {};

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string result;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    int error = 0;
    socklen_t length = sizeof error;
    rc = (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
             ? 0
             : -1;
  }
  if (rc == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
      result = text;
    }
  }
  ::close(fd);
  return result;
}

// Every address the host name resolves to, as text, in resolver order.
std::vector<std::string> addressesOfHostName() {
  std::vector<std::string> result;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return result;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name, nullptr, nullptr, &list) != 0) return result;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text,
                  sizeof text);
    } else if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                  sizeof text);
    }
    if (text[0] != '\0') result.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return result;
}

std::vector<InterfaceAddress> interfaceAddresses() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                    sizeof text) == nullptr)
      continue;
    result.push_back({text, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return result;
}

}  // namespace

bool isLoopbackAddress(const std::string& ipv4) {
  in_addr address{};
  return ::inet_pton(AF_INET, ipv4.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

std::string fallbackLocalAddress(const std::vector<std::string>& hostNameAddresses,
                                 const std::vector<InterfaceAddress>& interfaces) {
  for (const auto& address : hostNameAddresses) {
    if (address.find(':') == std::string::npos && !isLoopbackAddress(address)) return address;
  }
  for (const auto& i : interfaces) {
    if (i.up && !i.loopback && !isLoopbackAddress(i.ipv4)) return i.ipv4;
  }
  return "0.0.0.0";
}

std::string findLocalAddress(const std::string& configured, const char* probeServer,
                             unsigned short probePort, std::chrono::milliseconds timeout) {
  if (!configured.empty()) return configured;
  const std::string address = addressThroughConnection(probeServer, probePort, timeout);
  if (!address.empty()) return address;
  return fallbackLocalAddress(addressesOfHostName(), interfaceAddresses());
}

}  // namespace orv
