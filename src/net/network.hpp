// Blocks of addresses (CIDR), as the --allow rules and the --trusted-proxy ranges name them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string_view>

#include "error.hpp"

namespace tavrik_wsbridge::net {

// A block of addresses: the block's first address and the length of the prefix shared by all.
struct Network {
  // Never IPv4-mapped: such a block is held as the IPv4 block it stands for.
  boost::asio::ip::address address;
  unsigned prefix = 0;

  // Whether `candidate` lies in the block (an IPv4-mapped candidate as its IPv4 address;
  // scope ids play no part).
  [[nodiscard]] bool contains(const boost::asio::ip::address& candidate) const;
};

// An address ("192.0.2.7", a block of one) or a CIDR block ("10.0.0.0/8") of one family, IPv4
// unless `v6`, without brackets. An IPv4-mapped value stands for its IPv4 block; host bits set
// beyond the prefix are refused. The error names what is wrong ("bad IPv4 address \"x\"",
// "bad prefix \"/x\"", ...).
Result<Network> parse_network(std::string_view text, bool v6);

// The first address of the /prefix block holding `address`, its scope id dropped.
boost::asio::ip::address network_of(const boost::asio::ip::address& address, unsigned prefix);

}  // namespace tavrik_wsbridge::net
