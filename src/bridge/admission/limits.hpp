// The bridge's bounds on what clients may use: connections (in all and per client address),
// datagrams per second per connection, and warnings per connection that a client or a third
// party can trigger per datagram.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {

// How IPv6 clients are grouped for per-address counts unless configured otherwise: one
// subscriber's /64, as a single IPv6 client can use every address in it.
inline constexpr unsigned DEFAULT_IPV6_CLIENT_PREFIX = 64;

// Counts open connections, in all and per client address, from accept to close. An IPv6
// client is counted by its first `v6_prefix` bits (net::client_group). Shared by every
// connection on every thread.
class ConnectionLimits {
 public:
  // 0 means no limit.
  ConnectionLimits(std::uint32_t max_total, std::uint32_t max_per_address,
                   unsigned v6_prefix = DEFAULT_IPV6_CLIENT_PREFIX);
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // One open connection, counted until destroyed. A slot past a limit is still counted (the
  // connection is open until its refusal has been sent) and says which limit it is over.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    // Empty within the limits; otherwise the refusal the client is told.
    [[nodiscard]] const std::optional<std::string>& over() const noexcept { return over_; }

    // Counts a slot opened without an address under `client`'s, once the client is known.
    // Does nothing when the slot has an address already.
    void attach(const boost::asio::ip::address& client);

   private:
    friend class ConnectionLimits;
    Slot(ConnectionLimits* owner, std::optional<boost::asio::ip::address> address,
         std::optional<std::string> over)
        : owner_(owner), address_(address), over_(std::move(over)) {}
    ConnectionLimits* owner_;
    std::optional<boost::asio::ip::address> address_;
    std::optional<std::string> over_;
  };

  // Counts a new connection from `client`: "bridge at capacity (N connections)" when the
  // total is over its limit, "too many connections from A" when the address's count is (A an
  // IPv6 group as "2001:db8:1:2::/64").
  // Without an address (a connection from a proxy, whose client is not known yet) only the
  // total counts until Slot::attach.
  [[nodiscard]] Slot open(const std::optional<boost::asio::ip::address>& client);

  [[nodiscard]] std::size_t open_connections() const;

 private:
  // Counts one more connection from `client`; the refusal when that is over the limit.
  // Called with the mutex held.
  std::optional<std::string> count_address(const boost::asio::ip::address& client);
  void close(const std::optional<boost::asio::ip::address>& client);

  struct AddressHash {
    std::size_t operator()(const boost::asio::ip::address& address) const noexcept;
  };

  const std::uint32_t max_total_;
  const std::uint32_t max_per_address_;
  const unsigned v6_prefix_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  // Only kept when there is a per-address limit.
  std::unordered_map<boost::asio::ip::address, std::uint32_t, AddressHash> per_address_;
};

// Shares the bridge's name lookups among clients: at most `per_address` lookups in flight for
// one client address (IPv6 by its group, as ConnectionLimits counts), so that a few clients
// asking for names that never answer cannot take every lookup the resolver allows. Shared by
// every connection on every thread.
class LookupShares {
 public:
  explicit LookupShares(std::uint32_t per_address, unsigned v6_prefix = DEFAULT_IPV6_CLIENT_PREFIX);
  LookupShares(const LookupShares&) = delete;
  LookupShares& operator=(const LookupShares&) = delete;

  // One lookup counted until destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class LookupShares;
    Ticket(LookupShares* owner, boost::asio::ip::address group) : owner_(owner), group_(group) {}
    LookupShares* owner_;
    boost::asio::ip::address group_;
  };

  // A ticket for one more lookup from `client`, or the refusal when its share is taken:
  // "too many lookups in flight from A".
  [[nodiscard]] std::expected<Ticket, std::string> take(const boost::asio::ip::address& client);

  [[nodiscard]] std::uint32_t per_address() const noexcept { return per_address_; }

 private:
  struct AddressHash {
    std::size_t operator()(const boost::asio::ip::address& address) const noexcept;
  };
  void give_back(const boost::asio::ip::address& group);

  const std::uint32_t per_address_;
  const unsigned v6_prefix_;
  std::mutex mutex_;
  std::unordered_map<boost::asio::ip::address, std::uint32_t, AddressHash> in_flight_;
};

// The share of `max_lookups` one client address may hold: a sixteenth, at least one.
std::uint32_t lookup_share(std::size_t max_lookups);

}  // namespace tavrik_wsbridge::bridge
