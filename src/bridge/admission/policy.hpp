// Destination policy: which addresses and ports a route may lead to, from the operator's
// --allow rules. Pure apart from resolving the host-name rules once, when the policy is built,
// so every rule can be checked without a socket.
//
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are taken as the IPv4 address they carry, in
// rules and in routes alike: a dual-stack socket sends to them over IPv4. IPv6 rules therefore
// only ever match IPv6 destinations; IPv4 destinations need IPv4 rules. The other IPv6 forms
// that carry an IPv4 address (NAT64, 6to4, IPv4-compatible, IPv4-translated) are sent over
// IPv6 and stay IPv6 destinations, but a translator or tunnel on the way takes them to the
// IPv4 address they carry: they are refused as that address is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "net/network.hpp"
#include "net/resolver.hpp"

namespace tavrik_wsbridge::bridge {

// Inclusive; 1-65535.
struct PortRange {
  std::uint16_t first = 1;
  std::uint16_t last = 65535;

  [[nodiscard]] bool contains(std::uint16_t port) const { return port >= first && port <= last; }
};

// One --allow value.
struct AllowRule {
  // A block of addresses, or a host name resolved when the policy is built.
  std::variant<net::Network, std::string> target;
  PortRange ports;
  // As the operator wrote it, for messages.
  std::string text;
};

// An --allow value: "203.0.113.7:9000-9001", "198.51.100.0/24:9000", "ace.example.org:9000",
// "[2001:db8::/32]:9000", "[2001:db8::7]:9000". The error names what is wrong ("missing
// port", "port range 9001-9000 is reversed", ...); the caller adds the value as context.
Result<AllowRule> parse_allow_rule(std::string_view text);

// True for the ranges a route never reaches unless a rule names them: unspecified (0.0.0.0,
// ::) and the rest of "this network" (0.0.0.0/8), multicast (224.0.0.0/4, ff00::/8), reserved
// (240.0.0.0/4) with the limited broadcast (255.255.255.255) in it, and link-local
// (169.254.0.0/16, fe80::/10). An IPv4-mapped address is judged as its IPv4 address; so is
// the IPv4 address carried by NAT64 (64:ff9b::/96; 64:ff9b:1::/48 read at each of its
// translators' prefix lengths, /48, /56, /64 and /96), 6to4 (2002::/16), IPv4-compatible
// (::/96, but :: and ::1, which are themselves) and IPv4-translated (::ffff:0:0/96) addresses.
bool is_always_refused(const boost::asio::ip::address& address);

// The rules in force, host names resolved; immutable once built, so one instance can be shared
// by every connection's thread.
class DestinationPolicy {
 public:
  // No rules: every destination but the always-refused ones.
  DestinationPolicy() = default;

  // Resolves the host-name rules through `resolver`, keeping every address a name has. A name
  // that does not resolve fails the build: "resolve --allow host <name>: <reason>".
  static boost::asio::awaitable<Result<DestinationPolicy>> build(std::vector<AllowRule> rules,
                                                                 net::Resolver& resolver);

  // Whether a route may lead to `ip` with these ports: one rule must match the address and both
  // ports. An always-refused address passes only through a rule that lies entirely inside its
  // range (or a host-name rule that resolved to it), so a broad rule never opens those ranges.
  // The range of an IPv6 form carrying a refused IPv4 address is that form's block for the
  // IPv4 range ([64:ff9b::a9fe:0/112] for 169.254.0.0/16); an IPv4 rule never matches it.
  // 0.0.0.0 and 255.255.255.255 are ranges of their own: 0.0.0.0/8 or 240.0.0.0/4 leave them.
  // The refusal reads "destination 10.0.0.5 ports 9000/9001 not allowed" whatever the reason,
  // and never names a rule. Allocates nothing on success.
  [[nodiscard]] Result<void> check(const boost::asio::ip::address& ip, std::uint16_t login_port,
                                   std::uint16_t world_port) const;

  [[nodiscard]] bool has_rules() const { return !rules_.empty(); }
  // The rules as given, host names unresolved.
  [[nodiscard]] const std::vector<AllowRule>& rules() const { return rules_; }

 private:
  // A rule reduced to what a check compares: host-name rules give one entry per address.
  struct Entry {
    net::Network network;
    PortRange ports;
  };

  std::vector<AllowRule> rules_;
  std::vector<Entry> entries_;
};

}  // namespace tavrik_wsbridge::bridge
