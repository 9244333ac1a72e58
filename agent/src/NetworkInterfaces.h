// The host's network interfaces as the settings dialog lists them. The list
// comes from QNetworkInterface unless a test puts its own in place.
#pragma once

#include <QHostAddress>
#include <QString>

#include <functional>
#include <vector>

namespace orv {

struct NetworkAddress {
  QHostAddress ip;
  QHostAddress netmask;
};

struct NetworkInterfaceInfo {
  QString name;             // human-readable name
  QString hardwareAddress;  // as the platform writes it; may be empty
  bool up = false;
  bool loopback = false;
  std::vector<NetworkAddress> addresses;  // every entry, IPv6 included
};

using NetworkInterfaceLister = std::function<std::vector<NetworkInterfaceInfo>()>;

// The interfaces in the platform's order.
std::vector<NetworkInterfaceInfo> networkInterfaces();

// Replaces where networkInterfaces() reads from; an empty function restores
// the platform's list.
void setNetworkInterfaceLister(NetworkInterfaceLister lister);

}  // namespace orv
