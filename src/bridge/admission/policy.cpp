#include "bridge/admission/policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "ascii.hpp"
#include "bridge/admission/destination.hpp"
#include "net/address.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

using ascii::is_digit;
using ascii::is_hex_digit;

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

using net::IpFamily;
using net::Network;
using net::network_of;
using net::parse_ip;
using net::parse_network;
using net::unmapped;

// The prefix of the most specific always-refused range holding the IPv4 address `value`, if
// one does. 0.0.0.0 and 255.255.255.255 are ranges of their own inside wider ones, so a rule
// opening 0.0.0.0/8 or 240.0.0.0/4 still leaves them shut.
std::optional<unsigned> refused_v4_prefix(std::uint32_t value) {
  if (value == 0) return 32;               // 0.0.0.0
  if (value == 0xFFFFFFFF) return 32;      // 255.255.255.255
  if ((value >> 24) == 0) return 8;        // 0.0.0.0/8
  if ((value >> 28) == 0xE) return 4;      // 224.0.0.0/4
  if ((value >> 28) == 0xF) return 4;      // 240.0.0.0/4
  if ((value >> 16) == 0xA9FE) return 16;  // 169.254.0.0/16
  return std::nullopt;
}

// An IPv6 form that carries an IPv4 address, which a translator or a tunnel on the way
// reaches: the form's leading bits and the bit where the IPv4 address starts. The forms of
// RFC 6052 leave bits 64-71 out, so an address that would cross them goes on at bit 72.
struct Embedding {
  ip::address_v6::bytes_type form;  // the leading `form_bits`, the rest 0
  unsigned form_bits;
  unsigned first_bit;
};

constexpr ip::address_v6::bytes_type NAT64{0x00, 0x64, 0xFF, 0x9B};
constexpr ip::address_v6::bytes_type LOCAL_NAT64{0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01};
constexpr std::array EMBEDDINGS{
    Embedding{NAT64, 96, 96},                                       // 64:ff9b::/96
    Embedding{LOCAL_NAT64, 48, 48},                                 // 64:ff9b:1::/48, its
    Embedding{LOCAL_NAT64, 48, 56},                                 // translators' prefixes
    Embedding{LOCAL_NAT64, 48, 72},                                 // being /48, /56, /64
    Embedding{LOCAL_NAT64, 48, 96},                                 // or /96
    Embedding{{0x20, 0x02}, 16, 16},                                // 2002::/16, 6to4
    Embedding{{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 96, 96},  // ::ffff:0:0/96, SIIT
    Embedding{{}, 96, 96},  // ::/96, IPv4-compatible (but :: and ::1, taken as themselves)
};

bool bit_at(const ip::address_v6::bytes_type& bytes, unsigned bit) {
  return ((bytes[bit / 8] >> (7 - bit % 8)) & 1U) != 0;
}

// Where the `i`th bit of an IPv4 address carried from `first_bit` on lies.
unsigned embedded_bit(unsigned first_bit, unsigned i) {
  constexpr unsigned SKIPPED_FIRST = 64;
  constexpr unsigned SKIPPED_BITS = 8;
  const unsigned bit = first_bit + i;
  return first_bit < SKIPPED_FIRST && bit >= SKIPPED_FIRST ? bit + SKIPPED_BITS : bit;
}

// The IPv4 address `embedding` carries in `bytes`, if `bytes` is of its form.
std::optional<std::uint32_t> embedded_v4(const ip::address_v6::bytes_type& bytes,
                                         const Embedding& embedding) {
  for (unsigned bit = 0; bit < embedding.form_bits; ++bit) {
    if (bit_at(bytes, bit) != bit_at(embedding.form, bit)) return std::nullopt;
  }
  std::uint32_t value = 0;
  for (unsigned i = 0; i < 32; ++i) {
    value = (value << 1) | (bit_at(bytes, embedded_bit(embedding.first_bit, i)) ? 1U : 0U);
  }
  return value;
}

// The prefix of the most specific always-refused range holding `address` (already unmapped),
// if one does. An IPv6 form carrying a refused IPv4 address is refused with the block of that
// form holding the IPv4 range (64:ff9b::a9fe:0/112 for 169.254.0.0/16), and with the most
// specific such block when it reads as several forms.
std::optional<unsigned> refused_range_prefix(const ip::address& address) {
  if (address.is_v4()) return refused_v4_prefix(address.to_v4().to_uint());
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  if (v6.is_unspecified()) return 128;                           // ::
  if (v6.is_loopback()) return std::nullopt;                     // ::1
  if (bytes[0] == 0xFF) return 8;                                // ff00::/8
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return 10;  // fe80::/10
  std::optional<unsigned> refused;
  for (const Embedding& form : EMBEDDINGS) {
    const auto carried = embedded_v4(bytes, form);
    if (!carried) continue;
    if (const auto v4_prefix = refused_v4_prefix(*carried)) {
      // The IPv6 block holding the IPv4 range ends after the range's last prefix bit.
      const unsigned prefix = embedded_bit(form.first_bit, *v4_prefix - 1) + 1;
      refused = std::max(refused.value_or(0), prefix);
    }
  }
  return refused;
}

// A port, 1-65535, in decimal digits only (no sign, no spaces, no base prefix).
Result<std::uint16_t> parse_port(std::string_view text) {
  std::uint32_t value = 0;
  const bool digits = !text.empty() && std::ranges::all_of(text, [&](char c) {
    if (!is_digit(c)) return false;
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
    return true;
  });
  if (!digits || value < 1 || value > 65535) {
    return error::fail("bad port {:?} (expected a number from 1 to 65535)", text);
  }
  return static_cast<std::uint16_t>(value);
}

// "9000" or "9000-9010".
Result<PortRange> parse_ports(std::string_view text) {
  if (text.empty()) return error::fail("missing port");
  const auto dash = text.find('-');
  auto first = parse_port(text.substr(0, dash));
  if (!first) return std::unexpected(std::move(first.error()));
  if (dash == std::string_view::npos) return PortRange{*first, *first};
  auto last = parse_port(text.substr(dash + 1));
  if (!last) return std::unexpected(std::move(last.error()));
  if (*last < *first) return error::fail("port range {}-{} is reversed", *first, *last);
  return PortRange{*first, *last};
}

}  // namespace

namespace {

// Letters, digits, '-' and '.', in labels of 1-63 characters, 253 at most in all.
Result<std::string> parse_host_name(std::string_view text) {
  if (const auto bad = std::ranges::find_if_not(
          text, [](char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '.'; });
      bad != text.end()) {
    return error::fail("bad host name {:?}: character {:?} is not allowed", text, *bad);
  }
  if (text.size() > 253) return error::fail("bad host name: longer than 253 characters");
  std::string_view rest = text;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return error::fail("bad host name {:?}: empty label", text);
    if (label.size() > 63) {
      return error::fail("bad host name {:?}: label longer than 63 characters", text);
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return std::string(text);
}

// What stands before the port: an IPv4 address or block, or a host name. A name of digits and
// dots alone is a mistyped address, which the system's resolver might otherwise read in one
// of its legacy numeric forms ("10.1" as 10.0.0.1).
Result<std::variant<Network, std::string>> parse_unbracketed_target(std::string_view text) {
  if (text.empty()) return error::fail("missing address or host name");
  const bool numeric = std::ranges::all_of(text, [](char c) { return is_digit(c) || c == '.'; });
  if (numeric || text.find('/') != std::string_view::npos) {
    auto network = parse_network(text, false);
    if (!network) return std::unexpected(std::move(network.error()));
    return *network;
  }
  auto name = parse_host_name(text);
  if (!name) return std::unexpected(std::move(name.error()));
  return std::move(*name);
}

}  // namespace

Result<AllowRule> parse_allow_rule(std::string_view text) {
  if (text.empty()) return error::fail("empty rule");
  std::variant<Network, std::string> target;
  std::string_view ports_text;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return error::fail("missing ']' after the IPv6 address");
    auto network = parse_network(text.substr(1, close - 1), true);
    if (!network) return std::unexpected(std::move(network.error()));
    target = *network;
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return error::fail("missing port");
    if (rest.front() != ':') return error::fail("expected ':' and a port after ']'");
    ports_text = rest.substr(1);
  } else {
    const auto colons = std::ranges::count(text, ':');
    if (colons > 1) {
      return error::fail("an IPv6 address must be in brackets, as in [2001:db8::7]:9000");
    }
    if (colons == 0) return error::fail("missing port");
    const auto colon = text.find(':');
    auto parsed = parse_unbracketed_target(text.substr(0, colon));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    target = std::move(*parsed);
    ports_text = text.substr(colon + 1);
  }
  auto ports = parse_ports(ports_text);
  if (!ports) return std::unexpected(std::move(ports.error()));
  return AllowRule{std::move(target), *ports, std::string(text)};
}

bool is_always_refused(const ip::address& address) {
  return refused_range_prefix(unmapped(address)).has_value();
}

asio::awaitable<Result<DestinationPolicy>> DestinationPolicy::build(std::vector<AllowRule> rules,
                                                                    net::Resolver& resolver) {
  DestinationPolicy policy;
  for (const auto& rule : rules) {
    if (const auto* network = std::get_if<Network>(&rule.target)) {
      policy.entries_.push_back(Entry{*network, rule.ports});
      continue;
    }
    const auto& name = std::get<std::string>(rule.target);
    auto lookup = resolver.lookup(name, rule.ports.first);
    auto addresses = co_await std::move(lookup);
    if (!addresses) {
      co_return std::unexpected(
          std::move(addresses.error()).context(fmt::format("resolve --allow host {}", name)));
    }
    if (addresses->empty()) {
      co_return std::unexpected(
          Error("no addresses").context(fmt::format("resolve --allow host {}", name)));
    }
    for (const auto& address : *addresses) {
      const auto normal = unmapped(address);
      const unsigned prefix = normal.is_v4() ? 32 : 128;
      policy.entries_.push_back(Entry{Network{network_of(normal, prefix), prefix}, rule.ports});
    }
  }
  policy.rules_ = std::move(rules);
  co_return policy;
}

Result<void> DestinationPolicy::check(const ip::address& ip, std::uint16_t login_port,
                                      std::uint16_t world_port) const {
  const auto address = unmapped(ip);
  // A rule holding a refused address lies inside its range when its block is no wider.
  const auto refused = refused_range_prefix(address);
  const bool allowed =
      rules_.empty() ? !refused : std::ranges::any_of(entries_, [&](const Entry& entry) {
        return entry.ports.contains(login_port) && entry.ports.contains(world_port) &&
               entry.network.contains(address) && (!refused || entry.network.prefix >= *refused);
      });
  if (allowed) return {};
  return error::fail("destination {} ports {}/{} not allowed", ip.to_string(), login_port,
                     world_port);
}

}  // namespace tavrik_wsbridge::bridge
