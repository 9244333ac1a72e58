// The agent's DNS-SD browse listener: records the announced engine servers
// and attaches the agent to one of them (rules in ServerDirectory).
#pragma once

#include "Agent.h"
#include "ServerDirectory.h"

#include <map>
#include <string>
#include <vector>

#include "zeroconf/browser.h"

namespace orv {

class Agent::BrowserListener final : public zeroconf::browser_listener {
 public:
  // Learns the local address at once (findLocalAddress).
  explicit BrowserListener(Agent* agent);

  // Called on the DNS-SD poll thread; the interface index and the
  // registration type are not used.
  void resolved(int interfaceIndex, const char* name, const char* regtype, const char* host,
                const char* ipv4, unsigned short port,
                const std::vector<std::string>& txt) override;
  void removed(int interfaceIndex, const char* name, const char* regtype) override;

  // The configured "server"/"ip", else the address that routes outwards.
  static std::string findLocalAddress();
  const std::string& localAddress() const { return directory_.localAddress(); }
  std::map<std::string, ServerInfo> servers() { return directory_.servers(); }

 private:
  // The agent's side of the attachment: its mode, mutex, server and listeners.
  class AgentSide : public ServerDirectory::Host {
   public:
    explicit AgentSide(Agent* agent) : agent_(agent) {}
    int agentMode() const override { return agent_->mode_; }
    std::mutex& agentMutex() override { return agent_->mutex_; }
    ServerInfo& attachedServer() override { return agent_->server_; }
    void announceAttached(const std::string& address) override {
      agent_->notifyListeners([&](Listener* listener) { listener->attached(address); });
    }
    void announceDetached(const std::string& address) override {
      agent_->notifyListeners([&](Listener* listener) { listener->detached(address); });
    }

   private:
    Agent* agent_;
  };

  AgentSide side_;
  ServerDirectory directory_;
};

}  // namespace orv
