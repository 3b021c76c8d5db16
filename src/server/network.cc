// Addresses: the local-network filter's ranges and the PC's own LAN
// addresses.
#include "server/network.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "sys/sys.h"

namespace quillora::server {
namespace {

using Bytes16 = std::array<uint8_t, 16>;

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t part = 0, pos = 0;
  while (part < 4) {
    size_t end = pos;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') end++;
    if (end == pos || end - pos > 3 || (end - pos > 1 && s[pos] == '0')) return std::nullopt;
    int v = 0;
    std::from_chars(s.data() + pos, s.data() + end, v);
    if (v > 255) return std::nullopt;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (end >= s.size() || s[end] != '.') return std::nullopt;
      pos = end + 1;
    } else if (end != s.size()) {
      return std::nullopt;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text with "::" and a dotted IPv4 tail; a zone ("%eth0") is ignored.
std::optional<Bytes16> ParseIPv6(std::string_view s) {
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
  std::vector<uint16_t> head, tail;
  std::vector<uint16_t>* cur = &head;
  bool gap = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = true;
    cur = &tail;
    i = 2;
  }
  while (i < s.size()) {
    size_t end = i;
    while (end < s.size() && s[end] != ':') end++;
    std::string_view group = s.substr(i, end - i);
    if (group.find('.') != std::string_view::npos) {
      if (end != s.size()) return std::nullopt;
      auto v4 = ParseIPv4(group);
      if (!v4) return std::nullopt;
      cur->push_back(static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      cur->push_back(static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      i = end;
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    uint16_t v = 0;
    for (char c : group) {
      const int h = HexValue(c);
      if (h < 0) return std::nullopt;
      v = static_cast<uint16_t>(v << 4 | h);
    }
    cur->push_back(v);
    if (end == s.size()) {
      i = end;
      break;
    }
    if (end + 1 < s.size() && s[end + 1] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      i = end + 2;
    } else {
      i = end + 1;
      if (i == s.size()) return std::nullopt;  // a trailing single colon
    }
  }
  const size_t n = head.size() + tail.size();
  if ((gap && n > 7) || (!gap && n != 8)) return std::nullopt;
  Bytes16 out{};
  size_t k = 0;
  for (uint16_t g : head) out[k++] = g >> 8, out[k++] = g & 0xFF;
  k = 16 - tail.size() * 2;
  for (uint16_t g : tail) out[k++] = g >> 8, out[k++] = g & 0xFF;
  return out;
}

bool InPrefix(const Bytes16& a, const Bytes16& net, int bits) {
  for (int i = 0; i < bits; i++) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((net[byte] >> bit) & 1)) return false;
  }
  return true;
}

Bytes16 Mapped(const std::array<uint8_t, 4>& v4) {
  Bytes16 out{};
  out[10] = out[11] = 0xFF;
  for (int i = 0; i < 4; i++) out[12 + i] = v4[i];
  return out;
}

struct Net {
  Bytes16 addr;
  int bits;
};

Net V4Net(uint8_t a, uint8_t b, int bits) { return Net{Mapped({a, b, 0, 0}), 96 + bits}; }

Net V6Net(uint8_t first, uint8_t second, int bits) {
  Bytes16 a{};
  a[0] = first;
  a[1] = second;
  return Net{a, bits};
}

std::optional<Bytes16> ParseIP(std::string_view s) {
  if (auto v4 = ParseIPv4(s)) return Mapped(*v4);
  return ParseIPv6(s);
}

bool InAny(const Bytes16& a, std::initializer_list<Net> nets) {
  for (const Net& n : nets) {
    if (InPrefix(a, n.addr, n.bits)) return true;
  }
  return false;
}

}  // namespace

bool IsIPv4(std::string_view ip) {
  auto a = ParseIP(ip);
  return a && InPrefix(*a, Mapped({0, 0, 0, 0}), 96);
}

bool IsPrivateIPv4(std::string_view ip) {
  auto v4 = ParseIPv4(ip);
  return v4 && InAny(Mapped(*v4), {V4Net(10, 0, 8), V4Net(172, 16, 12), V4Net(192, 168, 16)});
}

bool IsLocalNetwork(std::string_view ip) {
  auto a = ParseIP(ip);
  if (!a) return false;
  Bytes16 loop6{};
  loop6[15] = 1;
  if (*a == loop6) return true;
  return InAny(*a, {V4Net(10, 0, 8), V4Net(172, 16, 12), V4Net(192, 168, 16), V6Net(0xfc, 0, 7),
                    V4Net(127, 0, 8), V4Net(169, 254, 16), V6Net(0xfe, 0x80, 10), V4Net(100, 64, 10)});
}

std::vector<std::string> AllIPs() {
  std::vector<std::string> out;
  Result<std::vector<sys::InterfaceAddress>> list = sys::IPv4Interfaces();
  if (!list.ok()) return out;
  for (const sys::InterfaceAddress& a : *list) {
    if (a.up && !a.loopback && IsPrivateIPv4(a.ip)) out.push_back(a.ip);
  }
  return out;
}

std::string PrimaryIP() {
  // A documentation address: connecting only picks the outgoing interface.
  Result<std::string> chosen = sys::OutgoingIPv4("192.0.2.1", 9);
  if (chosen.ok() && IsPrivateIPv4(*chosen)) return *chosen;
  std::vector<std::string> all = AllIPs();
  return all.empty() ? "" : all.front();
}

}  // namespace quillora::server
