/*
 * Parses address blocks from text and tests addresses against them by masking away the bits past
 * the prefix. parse_network() uses network_of() to refuse a block whose address is not its first,
 * and contains() compares a candidate with the block that passed. Both reduce IPv4-mapped
 * addresses to IPv4, so the two forms of one address match the same blocks.
 */
#include "net/network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "ascii.hpp"
#include "net/address.hpp"

namespace tavrik_wsbridge::net {

namespace ip = boost::asio::ip;
using ascii::is_digit;

ip::address network_of(const ip::address& address, unsigned prefix) {
  if (address.is_v4()) {
    // Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined; for the same
    // reason an IPv4 prefix above 32 must not get here. For /8 the shift is 24 and the mask
    // 0xFF000000.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return ip::address_v4(address.to_v4().to_uint() & mask);
  }
  auto bytes = address.to_v6().to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned first_bit = static_cast<unsigned>(i) * 8;
    if (first_bit >= prefix) {
      bytes[i] = 0;
    } else if (prefix - first_bit < 8) {
      // The byte the prefix ends in: for /20, byte 2 starts at bit 16, 4 bits are kept and the
      // mask is 0xF0.
      bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - (prefix - first_bit)));
    }
  }
  return ip::address_v6(bytes);
}

Result<Network> parse_network(std::string_view text, bool v6) {
  std::string_view address_text = text;
  const unsigned max_prefix = v6 ? 128 : 32;
  unsigned prefix = max_prefix;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    address_text = text.substr(0, slash);
    const std::string_view prefix_text = text.substr(slash + 1);
    // Three digits at most, so the number built below cannot overflow. A second slash lands in
    // this text and fails the digit test.
    if (prefix_text.empty() || prefix_text.size() > 3 ||
        !std::ranges::all_of(prefix_text, is_digit)) {
      return error::fail("bad prefix {:?}", fmt::format("/{}", prefix_text));
    }
    prefix = 0;
    for (const char c : prefix_text) prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    if (prefix > max_prefix) {
      return error::fail("prefix /{} is out of range for IPv{} (at most {})", prefix, v6 ? 6 : 4,
                         max_prefix);
    }
  }

  const auto parsed = parse_ip(address_text, v6 ? IpFamily::v6 : IpFamily::v4);
  if (!parsed) return error::fail("bad IPv{} address {:?}", v6 ? 6 : 4, address_text);
  const ip::address address = *parsed;

  if (network_of(address, prefix) != address) {
    return error::fail("address {} has bits set beyond the /{} prefix", address.to_string(),
                       prefix);
  }
  // The checks above guarantee a mapped block spans no more than the mapped range.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return Network{unmapped(address), prefix - 96};
  }
  return Network{address, prefix};
}

bool Network::contains(const ip::address& candidate) const {
  const auto normal = unmapped(candidate);
  if (normal.is_v4() != address.is_v4()) return false;
  if (normal.is_v4()) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (normal.to_v4().to_uint() & mask) == (address.to_v4().to_uint() & mask);
  }
  const auto ours = address.to_v6().to_bytes();
  const auto theirs = normal.to_v6().to_bytes();
  const std::size_t whole = prefix / 8;
  if (!std::equal(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(whole),
                  theirs.begin())) {
    return false;
  }
  const unsigned rest = prefix % 8;
  // A prefix of whole bytes is settled here; at /128 `whole` is 16, and reading that byte would
  // run past the array.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (ours[whole] & mask) == (theirs[whole] & mask);
}

}  // namespace tavrik_wsbridge::net
