/*
 * Screens text by length and character set, tells the address family from the presence of a colon,
 * and leaves the final decision to Boost.Asio's parser for that family. A refusal at any stage
 * comes back as nullopt.
 */
#include "protocol/ip_text.hpp"

#include <algorithm>
#include <array>
#include <boost/system/error_code.hpp>

#include "ascii.hpp"

namespace tavrik_wsbridge::protocol {

namespace ip = boost::asio::ip;

std::optional<ip::address> parse_ip(std::string_view text, IpFamily family) {
  // The longest forms: "255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
  constexpr std::size_t MAX_IPV4_TEXT = 15;
  constexpr std::size_t MAX_IPV6_TEXT = 45;
  const bool v6_only = family == IpFamily::v6;
  const bool v4_only = family == IpFamily::v4;
  const std::size_t longest = v4_only ? MAX_IPV4_TEXT : MAX_IPV6_TEXT;
  const bool plausible =
      !text.empty() && text.size() <= longest && std::ranges::all_of(text, [v4_only](char c) {
        return ascii::is_digit(c) || c == '.' || (!v4_only && (ascii::is_hex_digit(c) || c == ':'));
      });
  if (!plausible) return std::nullopt;
  // One byte longer than the longest accepted text and zero-filled, so the copy is terminated at
  // any length. The length check must stay ahead of the copy, which has no bound of its own.
  std::array<char, MAX_IPV6_TEXT + 1> c_string{};
  std::ranges::copy(text, c_string.begin());
  // Hex without a colon, such as "abcd", passes the filter under IpFamily::any, then goes to the
  // IPv4 parser, which refuses it.
  const bool v6 = text.find(':') != std::string_view::npos;
  if ((v6 && v4_only) || (!v6 && v6_only)) return std::nullopt;
  boost::system::error_code ec;
  const ip::address address = v6 ? ip::address(ip::make_address_v6(c_string.data(), ec))
                                 : ip::address(ip::make_address_v4(c_string.data(), ec));
  if (ec) return std::nullopt;
  return address;
}

}  // namespace tavrik_wsbridge::protocol
