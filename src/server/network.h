// Network addresses as the phone API sees them: which callers count as the
// local network, and which addresses of this PC phones can reach.
//
// Addresses are texts; every function accepts any text and answers false
// (or nothing) for one that is not an address. Thread safety: every
// function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillora::server {

// Whether a caller at `ip` (IPv4 or IPv6 text; an IPv6 zone is ignored) is
// on a local network: private (10/8, 172.16/12, 192.168/16, fc00::/7),
// loopback, link-local (169.254/16, fe80::/10) or 100.64.0.0/10.
bool IsLocalNetwork(std::string_view ip);
// Whether `ip` is an IPv4 address in 10/8, 172.16/12 or 192.168/16.
bool IsPrivateIPv4(std::string_view ip);
// An IPv4 address, in dotted form or IPv4-mapped IPv6 ("::ffff:a.b.c.d").
bool IsIPv4(std::string_view ip);

// The private IPv4 addresses of the PC's interfaces that are up and not
// loopback, in the system's order.
std::vector<std::string> AllIPs();
// The address the PC would use to reach the network, when private; else
// the first of AllIPs(); else empty.
std::string PrimaryIP();

}  // namespace quillora::server
