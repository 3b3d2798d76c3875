#include "client/sysnet/dnsguard.h"

#include <fmt/format.h>

namespace tervik::sysnet {

namespace {

// An interface name as the kernel takes it, limited to characters that need no quoting in nft.
bool interfaceName(std::string_view n) {
  if (n.empty() || n.size() > 15 || n == "." || n == "..") return false;
  for (char c : n) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

net::Result<std::string> GuardRules(const GuardSpec& spec) {
  if (!interfaceName(spec.Tunnel)) {
    return net::Error::New(fmt::format("недопустимое имя адаптера туннеля «{}»", spec.Tunnel));
  }
  // Group 0 is every root program's: exempting it would exempt most of the system.
  if (spec.Group == 0) return net::Error::New("группа процесса ядра не может быть 0");

  // Without IPv6 in the tunnel, IPv6 DNS through the adapter is dropped too: it cannot be answered
  // there and must not fall back to the real connection.
  const std::string tunnel = spec.IPv6 ? fmt::format("oifname \"{}\" accept", spec.Tunnel)
                                       : fmt::format("oifname \"{}\" meta nfproto ipv4 accept", spec.Tunnel);
  const char* const dns = "meta l4proto { tcp, udp } th dport { 53, 853 } drop";
  // Declaring the table and flushing it makes the script work whether or not a guard is there, and
  // flushing, unlike deleting, spares the kernel a wait for readers of the old rules on a connect.
  std::string out = fmt::format("table {0} {1}\nflush table {0} {1}\ntable {0} {1} {{\n", kGuardFamily, kGuardTable);
  // Queries of this machine's programs. The engine's sockets (found by their owner's group, which
  // every one of them carries, unlike a mark) reach its direct resolver outside the tunnel.
  out += "\tchain output {\n";
  out += "\t\ttype filter hook output priority filter; policy accept;\n";
  out += "\t\toifname \"lo\" accept\n";
  // A redirect to loopback keeps the interface chosen before it: the address tells.
  out += "\t\tip daddr 127.0.0.0/8 accept\n";
  out += "\t\tip6 daddr ::1 accept\n";
  out += fmt::format("\t\tmeta skgid {} accept\n", spec.Group);
  out += fmt::format("\t\t{}\n\t\t{}\n\t}}\n", tunnel, dns);
  // Queries of containers and virtual machines routed through this machine.
  out += "\tchain forward {\n";
  out += "\t\ttype filter hook forward priority filter; policy accept;\n";
  out += fmt::format("\t\t{}\n\t\t{}\n\t}}\n", tunnel, dns);
  out += "}\n";
  return out;
}

std::string RemoveRules() { return fmt::format("delete table {} {}\n", kGuardFamily, kGuardTable); }

}  // namespace tervik::sysnet
