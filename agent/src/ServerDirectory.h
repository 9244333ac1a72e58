// The engine servers announced on the network and the rules by which the
// agent attaches to one of them. The DNS-SD browser listener feeds it from
// the poll thread; everything here runs under the agent's mutex.
#pragma once

#include "Agent.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orv {

class ServerDirectory {
 public:
  // What the directory needs of the agent.
  class Host {
   public:
    virtual int agentMode() const = 0;
    virtual std::mutex& agentMutex() = 0;
    // The attached server (empty record while detached); guarded by the mutex.
    virtual ServerInfo& attachedServer() = 0;
    // Tell every listener; called with the mutex held.
    virtual void announceAttached(const std::string& address) = 0;
    virtual void announceDetached(const std::string& address) = 0;

   protected:
    ~Host() = default;
  };

  ServerDirectory(Host& host, std::string localAddress);

  void resolved(const char* name, const char* hostName, const char* ipv4, unsigned short port,
                const std::vector<std::string>& txt);
  void removed(const char* name);

  const std::string& localAddress() const { return localAddress_; }
  // Copy of the records, taken under the agent's mutex.
  std::map<std::string, ServerInfo> servers();

 private:
  void attach(const ServerInfo& record);

  Host& host_;
  const std::string localAddress_;
  std::map<std::string, ServerInfo> servers_;
};

// The address by which a Master agent recognises its own engine server: the
// configured one, else the local end of a TCP connection towards the public
// DNS server (bounded by the timeout), else fallbackLocalAddress.
std::string findLocalAddress(const std::string& configured, const char* probeServer,
                             unsigned short probePort, std::chrono::milliseconds timeout);

// One IPv4 address of a network interface.
struct InterfaceAddress {
  std::string ipv4;
  bool up = false;
  bool loopback = false;
};

// Without a route outwards (an audio network without Internet): the host
// name's first IPv4 address that is not a loopback address (the host name
// often resolves to 127.0.1.1), else the first IPv4 address of an up,
// non-loopback interface, else "0.0.0.0".
std::string fallbackLocalAddress(const std::vector<std::string>& hostNameAddresses,
                                 const std::vector<InterfaceAddress>& interfaces);
bool isLoopbackAddress(const std::string& ipv4);

}  // namespace orv
