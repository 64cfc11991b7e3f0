/*
 * Reads trusted proxy ranges and works out which address a request came from by going through
 * forwarded entries from right to left. An entry is trimmed, sorted by its brackets and colons,
 * parsed by net::parse_ip and unmapped, so that it can be compared with the trusted networks. No
 * state is kept between calls.
 */
#include "bridge/admission/client_address.hpp"

#include <algorithm>
#include <array>

#include "ascii.hpp"
#include "net/address.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace ip = boost::asio::ip;

// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"

using ascii::is_digit;
using ascii::is_hex_digit;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Blank text must stop here, as substr from npos would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool is_port(std::string_view text) {
  // At most five digits keep the sum at 99999 or less, so it cannot overflow before the range
  // check: 65535 passes and 99999 does not.
  if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, is_digit)) return false;
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

std::optional<ip::address> address_of(std::string_view text, bool v6) {
  const auto address = net::parse_ip(text, v6 ? net::IpFamily::v6 : net::IpFamily::v4);
  if (!address) return std::nullopt;
  return net::unmapped(*address);
}

// One X-Forwarded-For entry: IPv4, IPv4:port, IPv6, [IPv6] or [IPv6]:port.
std::optional<ip::address> entry_address(std::string_view entry) {
  // front() needs a non-empty entry, which forwarded_client ensures by skipping empty ones.
  if (entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = entry.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !is_port(after.substr(1)))) return std::nullopt;
    return address_of(entry.substr(1, close - 1), true);
  }
  switch (std::ranges::count(entry, ':')) {
    case 0:
      return address_of(entry, false);
    case 1: {
      const auto colon = entry.find(':');
      if (!is_port(entry.substr(colon + 1))) return std::nullopt;
      return address_of(entry.substr(0, colon), false);
    }
    default:
      return address_of(entry, true);
  }
}

}  // namespace

Result<net::Network> parse_trusted_proxy(std::string_view text) {
  if (text.empty()) return error::fail("missing address");
  return net::parse_network(text, text.find(':') != std::string_view::npos);
}

bool TrustedProxies::contains(const ip::address& address) const {
  return std::ranges::any_of(
      networks_, [&](const net::Network& network) { return network.contains(address); });
}

std::optional<ip::address> forwarded_client(std::span<const std::string_view> values,
                                            const TrustedProxies& trusted) {
  std::optional<ip::address> passed;
  for (auto value = values.rbegin(); value != values.rend(); ++value) {
    std::string_view rest = *value;
    while (true) {
      const auto comma = rest.rfind(',');
      const std::string_view entry =
          trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!entry.empty()) {
        const auto address = entry_address(entry);
        if (!address) return passed;
        if (!trusted.contains(*address)) return address;
        passed = address;
      }
      // The left-most entry has no comma before it, so the value ends only after that entry was
      // handled; the outer loop then goes on to the header received before it.
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return passed;
}

}  // namespace tavrik_wsbridge::bridge
