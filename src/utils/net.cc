// The start-up check of the host's network interfaces. It keeps nothing of
// what it reads: a host whose interface list cannot be read is not fit to
// run a proxy, and the program stops before anything else happens.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/host.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <cerrno>
#endif

namespace tarvex::utils {

namespace {
constexpr const char* kListFail = "GetInterfacesInfos fail get Interfaces: ";
constexpr const char* kByNameFail =
    "GetInterfacesInfos fail get InterfaceByName: ";
}  // namespace

#ifdef _WIN32

Error ProbeInterfaces() {
  ULONG size = 15000;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return {};  // no interfaces at all is fine
  if (rc != NO_ERROR) return Error::New(kListFail + SystemMessage(rc));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
       a != nullptr; a = a->Next) {
    // Looking the adapter up again by its index mirrors the by-name lookup:
    // an adapter that vanished between the two reads stops the check.
    NET_LUID luid;
    if (ConvertInterfaceIndexToLuid(a->IfIndex, &luid) != NO_ERROR &&
        ConvertInterfaceIndexToLuid(a->Ipv6IfIndex, &luid) != NO_ERROR) {
      return Error::New(kByNameFail +
                        SystemMessage(ERROR_NOT_FOUND));
    }
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa != nullptr && sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) break;
      }
    }
  }
  return {};
}

#else

Error ProbeInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Error::New(std::string(kListFail) + std::strerror(errno));
  }
  // Interfaces appear once per address; each name is checked once, in the
  // order of first appearance.
  std::vector<std::string> names;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || n == i->ifa_name;
    if (!seen) names.emplace_back(i->ifa_name);
  }
  Error err;
  for (const auto& name : names) {
    if (if_nametoindex(name.c_str()) == 0) {
      err = Error::New(std::string(kByNameFail) + "route ip+net: " +
                       std::strerror(errno));
      break;
    }
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_name == nullptr || name != i->ifa_name) continue;
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) break;
    }
  }
  freeifaddrs(list);
  return err;
}

#endif

void GetInterfacesInfos() {
  if (Error err = ProbeInterfaces()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::exit(2);
  }
}

}  // namespace tarvex::utils
