#include "NetworkInterfaces.h"

#include <QNetworkInterface>

namespace orv {
namespace {

std::vector<NetworkInterfaceInfo> platformInterfaces() {
  std::vector<NetworkInterfaceInfo> out;
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    NetworkInterfaceInfo info;
    info.name = iface.humanReadableName();
    info.hardwareAddress = iface.hardwareAddress();
    info.up = iface.flags().testFlag(QNetworkInterface::IsUp);
    info.loopback = iface.flags().testFlag(QNetworkInterface::IsLoopBack);
    for (const QNetworkAddressEntry& entry : iface.addressEntries())
      info.addresses.push_back({entry.ip(), entry.netmask()});
    out.push_back(std::move(info));
  }
  return out;
}

NetworkInterfaceLister& lister() {
  static NetworkInterfaceLister current;
  return current;
}

}  // namespace

std::vector<NetworkInterfaceInfo> networkInterfaces() {
  return lister() ? lister()() : platformInterfaces();
}

void setNetworkInterfaceLister(NetworkInterfaceLister replacement) {
  lister() = std::move(replacement);
}

}  // namespace orv
