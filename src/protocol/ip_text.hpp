// IP addresses as untrusted text gives them, read strictly, and the one form they are compared
// in.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace tavrik_wsbridge::protocol {

enum class IpFamily { any, v4, v6 };

// An IP address written as text and nothing else: "192.0.2.1" or "2001:db8::1" (an IPv4-mapped
// one as written), of `family` when given. No brackets, port, scope id ("%eth0"), white space
// or NUL: only the characters of an address reach the platform's parser, which reads a C
// string and would take a scope id.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text,
                                                 IpFamily family = IpFamily::any);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it carries; anything else
// unchanged. A dual-stack socket reaches the one as the other, so rules, counts and claims
// must not tell them apart.
inline boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace tavrik_wsbridge::protocol
