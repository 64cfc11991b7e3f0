// What name lookups go through: the bridge's c-ares resolver (dns_resolver.hpp), the
// platform's, or a check's fixed table, so every rule that needs an address can be checked
// without the network.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"

namespace tavrik_wsbridge::net {

// Looks host names up. The bridge program uses c-ares (net/dns_resolver.hpp); the checks use a
// fixed table or a DNS server of their own on loopback.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of `host`, in the resolver's order; `port` only guides the lookup.
  virtual boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> lookup(
      std::string host, std::uint16_t port) = 0;
};

// The platform's resolver (getaddrinfo on Asio's one resolver thread: a slow name delays every
// other lookup). The default of code that names no resolver; the program does not use it.
std::shared_ptr<Resolver> system_resolver();

}  // namespace tavrik_wsbridge::net
