// Name lookups with c-ares on the bridge's own io_context: each lookup is a few datagrams and a
// timer, so a name whose DNS server keeps silent delays nobody but the connection that asked
// for it (the platform's getaddrinfo runs one lookup after another on a single thread).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "error.hpp"
#include "net/resolver.hpp"

namespace tavrik_wsbridge::net {

struct DnsOptions {
  // A lookup that has not completed by then fails with "timed out".
  std::chrono::milliseconds timeout{5000};
  // Lookups in flight at most; one more fails at once with "too many lookups in flight".
  std::size_t max_in_flight = 256;
  // Name servers to ask; empty means the system's (/etc/resolv.conf).
  std::vector<boost::asio::ip::udp::endpoint> servers{};
};

// A Resolver that looks names up with c-ares on `executor`'s io_context: /etc/hosts first as
// the system resolver does, then DNS, IPv4 and IPv6, each lookup independent of every other,
// with its own time limit.
//
// Lookups may come from any thread; each resumes its caller on the caller's executor and
// honours the caller's cancellation at once. Failures: "Host not found (authoritative)" (no
// such name, or no address for it), "timed out", "too many lookups in flight", or c-ares' own
// text. A query its caller stopped waiting for keeps its place among those in flight until
// c-ares gives up on it, since c-ares cannot drop a single query.
//
// Destroying the resolver ends the lookups still pending with c-ares' "Channel is being
// destroyed"; it must not outlive its io_context.
Result<std::shared_ptr<Resolver>> make_dns_resolver(boost::asio::any_io_executor executor,
                                                    DnsOptions options);

}  // namespace tavrik_wsbridge::net
