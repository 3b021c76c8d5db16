// Network interfaces and the outgoing address on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <mutex>
#include <vector>

#include "sys/sys.h"
#include "sys/windows/win_error.h"

namespace quillora::sys {
namespace {

void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string Dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

}  // namespace

Result<std::vector<InterfaceAddress>> IPv4Interfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
  if (rc != NO_ERROR) return Status::Wrap("GetAdaptersAddresses: ", WindowsError(rc));
  std::vector<InterfaceAddress> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      InterfaceAddress ia;
      ia.ip = Dotted(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr);
      ia.up = a->OperStatus == IfOperStatusUp;
      ia.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      out.push_back(std::move(ia));
    }
  }
  return out;
}

Result<std::string> OutgoingIPv4(const std::string& ip, int port) {
  StartWinsock();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return Status::Error("bad IPv4 address " + ip);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Status::Wrap("socket: ", WindowsError(static_cast<DWORD>(WSAGetLastError())));
  std::string result;
  Status err;
  sockaddr_in local{};
  int len = sizeof local;
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    err = Status::Wrap("connect: ", WindowsError(static_cast<DWORD>(WSAGetLastError())));
  } else if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    err = Status::Wrap("getsockname: ", WindowsError(static_cast<DWORD>(WSAGetLastError())));
  } else {
    result = Dotted(local.sin_addr);
  }
  closesocket(s);
  if (!err.ok()) return err;
  return result;
}

}  // namespace quillora::sys
