// Values the agent is built with rather than configured with.
#pragma once

#include <chrono>
#include <cstddef>

namespace orv::settings {

// Public DNS server used to learn our own address when "server"/"ip" is not
// configured: we open a TCP connection to its port 53, send nothing, and read
// the connection's local address (the one that routes outwards).
constexpr char kPublicDnsServer[] = "1.1.1.1";
constexpr unsigned short kPublicDnsPort = 53;
// A closed network must not hold up start-up for the system's TCP timeout.
constexpr std::chrono::milliseconds kLocalAddressConnectTimeout{2000};

// Host of the online user manual opened from the tray menu.
constexpr char kUserManualHost[] = "www.brindle-technologies.example";
constexpr char kUserManualPath[] =
    "/uploads/assets/Installers/ORVANE/2.0/ORVANE_User_Manual_2.0.pdf";

// Engine-server HTTP requests: the credential when "server"/"credential" is
// not configured, and the bounds of one transfer (it runs on the GUI thread).
constexpr char kDefaultServerCredential[] = "kiln:drop";
constexpr long kHttpConnectTimeoutMs = 5000;
constexpr long kHttpTotalTimeoutMs = 15000;
// Largest reply (headers or body) the client keeps.
constexpr std::size_t kMaxResponseBytes = 64u << 20;

// The maker's update server (plug-in catalogue, plug-in files, device
// pictures) when "update_server"/"host" is not configured: a name that
// resolves nowhere, so nothing is fetched until one is configured.
constexpr char kDefaultUpdateServerHost[] = "updates.brindle-technologies.invalid";
// Longest the catalogue fetch, or one press of "GET IT !" (its ".png" and
// ".icns" fetches together), may hold the GUI thread, however steadily the
// update server sends.
constexpr std::chrono::milliseconds kUpdateFetchTotalTimeout{15000};

}  // namespace orv::settings
