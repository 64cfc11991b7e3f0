#include "protocol/proxy_header.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "ascii.hpp"

namespace tavrik_wsbridge::protocol {
namespace {

namespace ip = boost::asio::ip;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view V1_PREFIX = "PROXY ";
constexpr std::array<std::uint8_t, 12> V2_SIGNATURE = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"
constexpr std::size_t MAX_IPV6_TEXT = 45;

// Version 2, byte 12: the command; byte 13: the family (high nibble) and transport (low).
constexpr unsigned V2_LOCAL = 0x0;
constexpr unsigned V2_PROXY = 0x1;
constexpr unsigned V2_UNSPEC = 0x0;
constexpr unsigned V2_INET = 0x1;
constexpr unsigned V2_INET6 = 0x2;
constexpr unsigned V2_UNIX = 0x3;
constexpr unsigned V2_STREAM = 0x1;
constexpr unsigned V2_DGRAM = 0x2;

using ascii::is_digit;
using ascii::is_hex_digit;

// The decimal number of 1-5 digits in `text`, leading zeros refused (no sender writes them,
// and refusing them keeps one spelling per port); or, with `partial`, whether more digits could
// still make one. -1 when it is none.
long read_port(std::string_view text, bool partial) {
  if (text.size() > 5 || (text.size() > 1 && text.front() == '0')) return -1;
  if (text.empty()) return partial ? 0 : -1;
  long value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : -1;
}

// A dotted quad of decimal parts 0-255 without leading zeros (some parsers read a leading zero
// as octal, so two readers could disagree on the address); or, with `partial`, whether more
// characters could still make one (any address standing for yes).
std::optional<ip::address_v4> read_ipv4(std::string_view text, bool partial) {
  ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  unsigned value = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == '.') {
      if (digits == 0 || part == 3) return std::nullopt;
      bytes[part++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else if (is_digit(c)) {
      if (digits == 1 && value == 0) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++digits;
      if (value > 255) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (partial) return ip::address_v4();
  if (digits == 0 || part != 3) return std::nullopt;
  bytes[3] = static_cast<std::uint8_t>(value);
  return ip::address_v4(bytes);
}

// IPv6 text as the platform's parser reads it, without a scope id; with `partial`, whether more
// characters could still make one (judged by its characters and length; any address standing
// for yes).
std::optional<ip::address_v6> read_ipv6(std::string_view text, bool partial) {
  if (text.size() > MAX_IPV6_TEXT) return std::nullopt;
  if (!std::ranges::all_of(text, [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; })) {
    return std::nullopt;
  }
  if (partial) return ip::address_v6();
  // The platform's parser reads a C string.
  std::array<char, MAX_IPV6_TEXT + 1> c_string{};
  std::ranges::copy(text, c_string.begin());
  boost::system::error_code ec;
  const auto address = ip::make_address_v6(c_string.data(), ec);
  if (ec) return std::nullopt;
  return address;
}

// What follows "PROXY " on the line, up to its CR or, when `whole` is false, up to the last
// byte that has arrived. The source for TCP4 and TCP6, nothing for UNKNOWN (or while the line
// is not whole), or why the line can never be valid.
Result<std::optional<tcp::endpoint>> read_v1_fields(std::string_view rest, bool whole) {
  constexpr std::array<std::string_view, 3> PROTOCOLS = {"TCP4", "TCP6", "UNKNOWN"};
  std::size_t space = rest.find(' ');
  const std::string_view protocol = rest.substr(0, space);
  if (space == std::string_view::npos && !whole) {
    if (std::ranges::any_of(PROTOCOLS, [&](auto p) { return p.starts_with(protocol); })) {
      return std::nullopt;
    }
  }
  // Whatever follows UNKNOWN is there for the sender's own use and is ignored.
  if (protocol == "UNKNOWN") return std::nullopt;
  if (protocol != "TCP4" && protocol != "TCP6") {
    return error::fail("PROXY v1 protocol {:?} is not TCP4, TCP6 or UNKNOWN", protocol);
  }
  const bool v6 = protocol == "TCP6";

  constexpr std::array<std::string_view, 4> NAMES = {"source address", "destination address",
                                                     "source port", "destination port"};
  std::optional<ip::address> source_address;
  long source_port = 0;
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    if (space == std::string_view::npos) {
      if (whole) return error::fail("PROXY v1 header ends before its {}", NAMES[i]);
      return std::nullopt;
    }
    rest.remove_prefix(space + 1);
    space = rest.find(' ');
    const std::string_view field = rest.substr(0, space);
    const bool partial = space == std::string_view::npos && !whole;
    if (i + 1 == NAMES.size() && space != std::string_view::npos) {
      return error::fail("PROXY v1 header has more after the destination port");
    }
    if (field.empty() && !partial) {
      return error::fail("PROXY v1 header fields must be separated by single spaces");
    }
    if (i < 2) {
      std::optional<ip::address> address;
      if (v6) {
        if (const auto a = read_ipv6(field, partial)) address = *a;
      } else if (const auto a = read_ipv4(field, partial)) {
        address = *a;
      }
      if (!address) {
        return error::fail("PROXY v1 {} {:?} is not an IPv{} address", NAMES[i], field, v6 ? 6 : 4);
      }
      if (i == 0) source_address = address;
    } else {
      const long port = read_port(field, partial);
      if (port < 0) {
        return error::fail("PROXY v1 {} {:?} is not a number from 0 to 65535", NAMES[i], field);
      }
      if (i == 2) source_port = port;
    }
    if (partial) return std::nullopt;
  }
  return tcp::endpoint(*source_address, static_cast<std::uint16_t>(source_port));
}

// `text` starts with "PROXY ".
Result<std::optional<ProxyHeader>> parse_v1(std::string_view text) {
  const std::string_view window = text.substr(0, MAX_PROXY_V1_BYTES);
  const std::size_t cr = window.find('\r');
  const bool whole = cr != std::string_view::npos;
  const std::string_view line = window.substr(0, cr);
  if (line.find('\n') != std::string_view::npos) {
    return error::fail("PROXY v1 header does not end in CRLF");
  }
  auto source = read_v1_fields(line.substr(V1_PREFIX.size()), whole);
  if (!source) return std::unexpected(std::move(source.error()));
  // Without a CR yet, the shortest the line can still become: these bytes, a CR and an LF.
  const std::size_t length = whole ? cr + 2 : window.size() + 2;
  if (length > MAX_PROXY_V1_BYTES) {
    return error::fail("PROXY v1 header longer than {} bytes", MAX_PROXY_V1_BYTES);
  }
  if (!whole || cr + 1 == text.size()) return std::nullopt;
  if (text[cr + 1] != '\n') return error::fail("PROXY v1 header does not end in CRLF");
  return ProxyHeader{1, length, *source};
}

// The size of the address block a PROXY command needs for its family.
std::size_t v2_address_bytes(unsigned family) {
  switch (family) {
    case V2_INET:
      return 4 + 4 + 2 + 2;
    case V2_INET6:
      return 16 + 16 + 2 + 2;
    case V2_UNIX:
      return 108 + 108;
    case V2_UNSPEC:
    default:
      return 0;
  }
}

// `bytes` starts with as much of the signature as it holds.
Result<std::optional<ProxyHeader>> parse_v2(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= V2_SIGNATURE.size()) return std::nullopt;
  const unsigned version = bytes[12] >> 4;
  const unsigned command = bytes[12] & 0x0F;
  if (version != 2) return error::fail("PROXY v2 header has version {}", version);
  if (command != V2_LOCAL && command != V2_PROXY) {
    return error::fail("PROXY v2 command {} is neither LOCAL nor PROXY", command);
  }
  if (bytes.size() < 14) return std::nullopt;
  const unsigned family = bytes[13] >> 4;
  const unsigned transport = bytes[13] & 0x0F;
  // LOCAL (the proxy's own health check) carries no client: its family is ignored.
  if (command == V2_PROXY) {
    if (family > V2_UNIX) return error::fail("PROXY v2 address family {} is unknown", family);
    if (transport > V2_DGRAM) return error::fail("PROXY v2 transport {} is unknown", transport);
  }
  if (bytes.size() < PROXY_V2_FIXED_BYTES) return std::nullopt;
  const std::size_t rest = (std::size_t{bytes[14]} << 8) | bytes[15];
  const std::size_t length = PROXY_V2_FIXED_BYTES + rest;
  if (length > MAX_PROXY_V2_BYTES) {
    return error::fail("PROXY v2 header of {} bytes exceeds the {}-byte limit", length,
                       MAX_PROXY_V2_BYTES);
  }
  if (command == V2_PROXY && rest < v2_address_bytes(family)) {
    return error::fail("PROXY v2 address block too short for its family");
  }
  if (bytes.size() < length) return std::nullopt;

  ProxyHeader header{2, length, std::nullopt};
  if (command != V2_PROXY || transport != V2_STREAM) return header;
  const auto block = bytes.subspan(PROXY_V2_FIXED_BYTES);
  const auto port_at = [&](std::size_t at) {
    return static_cast<std::uint16_t>((block[at] << 8) | block[at + 1]);
  };
  if (family == V2_INET) {
    ip::address_v4::bytes_type address{};
    std::ranges::copy(block.first(4), address.begin());
    header.source = tcp::endpoint(ip::address_v4(address), port_at(8));
  } else if (family == V2_INET6) {
    ip::address_v6::bytes_type address{};
    std::ranges::copy(block.first(16), address.begin());
    header.source = tcp::endpoint(ip::address_v6(address), port_at(32));
  }
  return header;
}

}  // namespace

Result<std::optional<ProxyHeader>> parse_proxy_header(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.empty()) return std::nullopt;
  const auto starts = [&](std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix.substr(0, text.size());
  };
  const std::string_view signature(reinterpret_cast<const char*>(V2_SIGNATURE.data()),
                                   V2_SIGNATURE.size());
  if (starts(V1_PREFIX)) {
    if (text.size() < V1_PREFIX.size()) return std::nullopt;
    return parse_v1(text);
  }
  if (starts(signature)) return parse_v2(bytes);
  return error::fail("not a PROXY protocol header");
}

}  // namespace tavrik_wsbridge::protocol
