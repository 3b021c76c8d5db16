// Network interfaces and the outgoing address on Linux.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "sys/sys.h"

namespace quillora::sys {
namespace {

std::string Dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

}  // namespace

Result<std::vector<InterfaceAddress>> IPv4Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Status::Error(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress a;
    a.ip = Dotted(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

Result<std::string> OutgoingIPv4(const std::string& ip, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return Status::Error("bad IPv4 address " + ip);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Error(std::string("socket: ") + std::strerror(errno));
  std::string result;
  Status err;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    err = Status::Error(std::string("connect: ") + std::strerror(errno));
  } else if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    err = Status::Error(std::string("getsockname: ") + std::strerror(errno));
  } else {
    result = Dotted(local.sin_addr);
  }
  close(fd);
  if (!err.ok()) return err;
  return result;
}

}  // namespace quillora::sys
