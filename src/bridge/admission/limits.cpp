/*
 * Counts open connections, in total and per client group, and lookups in flight per group, and
 * refuses what goes over a limit. The counts follow the lifetime of the objects handed out: open
 * returns a Slot and take a Ticket, and their destructors give the count back through close and
 * give_back. ConnectionLimits and LookupShares each guard their counts with a mutex and must
 * outlive the slots and tickets that point back to them.
 */
#include "bridge/admission/limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "log.hpp"
#include "net/address.hpp"

namespace tavrik_wsbridge::bridge {

namespace {

std::size_t hash_address(const boost::asio::ip::address& address) noexcept {
  if (address.is_v4()) return std::hash<std::uint32_t>{}(address.to_v4().to_uint());
  const auto bytes = address.to_v6().to_bytes();
  // A scope id is left out of the hash, which can only cause a collision, as equal addresses still
  // hash alike.
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

ConnectionLimits::ConnectionLimits(std::uint32_t max_total, std::uint32_t max_per_address,
                                   unsigned v6_prefix)
    : max_total_(max_total), max_per_address_(max_per_address), v6_prefix_(v6_prefix) {}

std::size_t ConnectionLimits::AddressHash::operator()(
    const boost::asio::ip::address& address) const noexcept {
  return hash_address(address);
}

std::optional<std::string> ConnectionLimits::count_address(const boost::asio::ip::address& client) {
  // Needs mutex_ held by the caller. The count rises even when it passes the limit, and close
  // takes it back; a limit of 0 means none and leaves the map untouched.
  if (max_per_address_ == 0 || ++per_address_[client] <= max_per_address_) return std::nullopt;
  return fmt::format("too many connections from {}", net::client_group_text(client, v6_prefix_));
}

ConnectionLimits::Slot ConnectionLimits::open(
    const std::optional<boost::asio::ip::address>& address) {
  // A client reached through a dual-stack listener shows as ::ffff:a.b.c.d: the same client.
  std::optional<boost::asio::ip::address> client;
  if (address) client = net::client_group(*address, v6_prefix_);
  std::optional<std::string> over;
  {
    const std::lock_guard lock(mutex_);
    ++total_;
    std::optional<std::string> over_address;
    if (client) over_address = count_address(*client);
    // With a limit of 2, a third connection makes total_ 3 and is over. Its address was counted
    // all the same, because its Slot gives both counts back; the capacity message wins over the
    // address one.
    if (max_total_ != 0 && total_ > max_total_) {
      over = fmt::format("bridge at capacity ({} connections)", max_total_);
    } else {
      over = std::move(over_address);
    }
  }
  return Slot(this, client, std::move(over));
}

void ConnectionLimits::Slot::attach(const boost::asio::ip::address& address) {
  // A slot counts one address at most: a second one, or a call on a moved-from slot, has no
  // effect.
  if (owner_ == nullptr || address_) return;
  address_ = net::client_group(address, owner_->v6_prefix_);
  const std::lock_guard lock(owner_->mutex_);
  auto over_address = owner_->count_address(*address_);
  if (!over_) over_ = std::move(over_address);
}

void ConnectionLimits::close(const std::optional<boost::asio::ip::address>& client) {
  const std::lock_guard lock(mutex_);
  --total_;
  if (max_per_address_ == 0 || !client) return;
  const auto found = per_address_.find(*client);
  if (found != per_address_.end() && --found->second == 0) per_address_.erase(found);
}

std::size_t ConnectionLimits::open_connections() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

// A share of 0 is raised to 1; otherwise take would refuse everyone and leave behind the zero
// entry that operator[] creates.
LookupShares::LookupShares(std::uint32_t per_address, unsigned v6_prefix)
    : per_address_(std::max<std::uint32_t>(per_address, 1)), v6_prefix_(v6_prefix) {}

std::size_t LookupShares::AddressHash::operator()(
    const boost::asio::ip::address& address) const noexcept {
  return hash_address(address);
}

std::expected<LookupShares::Ticket, std::string> LookupShares::take(
    const boost::asio::ip::address& client) {
  const auto group = net::client_group(client, v6_prefix_);
  const std::lock_guard lock(mutex_);
  auto& count = in_flight_[group];
  if (count >= per_address_) {
    return std::unexpected(fmt::format("too many lookups in flight from {}",
                                       net::client_group_text(group, v6_prefix_)));
  }
  ++count;
  return Ticket(this, group);
}

void LookupShares::give_back(const boost::asio::ip::address& group) {
  const std::lock_guard lock(mutex_);
  const auto found = in_flight_.find(group);
  // Erasing at zero keeps the map down to groups that have lookups in flight.
  if (found != in_flight_.end() && --found->second == 0) in_flight_.erase(found);
}

// The moved-from ticket loses its owner, so only one of the two gives the share back.
LookupShares::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), group_(other.group_) {}

LookupShares::Ticket::~Ticket() {
  if (owner_ != nullptr) owner_->give_back(group_);
}

std::uint32_t lookup_share(std::size_t max_lookups) {
  // One client group gets a sixteenth of the lookups: 64 gives 4, 100 gives 6, and 10 gives 0,
  // raised to 1.
  return static_cast<std::uint32_t>(std::max<std::size_t>(max_lookups / 16, 1));
}

// address_ is merely copied; clearing owner_ is what keeps the old slot from closing the
// connection a second time.
ConnectionLimits::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      address_(other.address_),
      over_(std::move(other.over_)) {}

ConnectionLimits::Slot::~Slot() {
  if (owner_ != nullptr) owner_->close(address_);
}

}  // namespace tavrik_wsbridge::bridge
