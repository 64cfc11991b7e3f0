// Who the client is when the connection comes through a proxy the operator trusts: the
// --trusted-proxy ranges and the address the proxies name in X-Forwarded-For. Pure.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/admission/policy.hpp"
#include "error.hpp"

namespace tavrik_wsbridge::bridge {

// A --trusted-proxy value: an address ("192.0.2.7", "::1") or a CIDR block ("10.0.0.0/8",
// "2001:db8::/32"); an IPv4-mapped value stands for its IPv4 block. The error names what is
// wrong ("missing address", "bad IPv4 address \"x\"", "prefix /33 is out of range for IPv4
// (at most 32)", ...); the caller adds the value as context.
Result<net::Network> parse_trusted_proxy(std::string_view text);

// The ranges of the proxies whose word on the client's address is believed. Immutable once
// built, so one instance can be shared by every connection's thread.
class TrustedProxies {
 public:
  // None: no peer is a trusted proxy.
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<net::Network> networks) : networks_(std::move(networks)) {}

  // Whether `address` lies in one of the ranges (an IPv4-mapped address as its IPv4 address).
  [[nodiscard]] bool contains(const boost::asio::ip::address& address) const;
  [[nodiscard]] bool empty() const { return networks_.empty(); }
  [[nodiscard]] const std::vector<net::Network>& networks() const { return networks_; }

 private:
  std::vector<net::Network> networks_;
};

// The client's address from the X-Forwarded-For values of one request (each header's value,
// in the order received, read as if joined by commas). Each proxy appends the address it
// received the request from, so only the entries right of the last untrusted one were written
// by proxies the operator trusts: walking from the right, trusted entries are skipped and the
// first untrusted address is the client. An entry that is not an address stops the walk (what
// lies left of it cannot be told apart from what the client wrote): the client is then the
// last address passed, nullopt if none. When every entry is trusted, the left-most. No value
// or no entry: nullopt.
//
// Entries: IPv4, IPv4:port, IPv6, [IPv6], [IPv6]:port, with optional spaces or tabs around the
// commas; empty entries are skipped. The address is returned unmapped (net::unmapped).
std::optional<boost::asio::ip::address> forwarded_client(std::span<const std::string_view> values,
                                                         const TrustedProxies& trusted);

}  // namespace tavrik_wsbridge::bridge
