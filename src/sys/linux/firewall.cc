// Linux firewalls keep their rules readable by root alone: the reading says
// what can be seen and the command that lets phones in.
#include "sys/firewall.h"

namespace quillora::sys {

FirewallReading ReadFirewall(int port) { return LinuxFirewallReading("/", port); }

Status FixFirewall(int) { return Status::Error("on Linux the firewall is changed with the command shown"); }

}  // namespace quillora::sys
