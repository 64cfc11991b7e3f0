/*
 * Counts open connections in total and per client address, limits a datagram rate and thins out
 * repeated log records. A connection is counted when its Slot is opened, even when it is over a
 * limit; the Slot carries the reason, and its destructor takes the count back. The counts are
 * guarded by one mutex, while the rate and log limiters take no lock and get the time from their
 * caller.
 */
#include "bridge/limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "log.hpp"
#include "net/address.hpp"

namespace tavrik_wsbridge::bridge {

ConnectionLimits::ConnectionLimits(std::uint32_t max_total, std::uint32_t max_per_address)
    : max_total_(max_total), max_per_address_(max_per_address) {}

// IPv4 hashes its 32-bit value, IPv6 its 16 bytes. The scope id is left out, which only costs
// collisions: equal addresses still hash alike.
std::size_t ConnectionLimits::AddressHash::operator()(
    const boost::asio::ip::address& address) const noexcept {
  if (address.is_v4()) return std::hash<std::uint32_t>{}(address.to_v4().to_uint());
  const auto bytes = address.to_v6().to_bytes();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The caller must hold mutex_. The count rises even when the answer is a refusal: with a limit of
// 2, a third connection makes it 3, and close brings it back to 2. A limit of 0 leaves the map
// untouched.
std::optional<std::string> ConnectionLimits::count_address(const boost::asio::ip::address& client) {
  if (max_per_address_ == 0 || ++per_address_[client] <= max_per_address_) return std::nullopt;
  return fmt::format("too many connections from {}", client);
}

ConnectionLimits::Slot ConnectionLimits::open(
    const std::optional<boost::asio::ip::address>& address) {
  // A client reached through a dual-stack listener shows as ::ffff:a.b.c.d: the same client.
  std::optional<boost::asio::ip::address> client;
  if (address) client = net::unmapped(*address);
  std::optional<std::string> over;
  {
    const std::lock_guard lock(mutex_);
    ++total_;
    std::optional<std::string> over_address;
    if (client) over_address = count_address(*client);
    // When both limits are exceeded the total's message wins. The address was counted regardless,
    // because close undoes both counts.
    if (max_total_ != 0 && total_ > max_total_) {
      over = fmt::format("bridge at capacity ({} connections)", max_total_);
    } else {
      over = std::move(over_address);
    }
  }
  return Slot(this, client, std::move(over));
}

// Adds the address to a slot opened without one. A second call does nothing, so the address is
// counted once, and an earlier refusal keeps its text.
void ConnectionLimits::Slot::attach(const boost::asio::ip::address& address) {
  if (owner_ == nullptr || address_) return;
  address_ = net::unmapped(address);
  const std::lock_guard lock(owner_->mutex_);
  auto over_address = owner_->count_address(*address_);
  if (!over_) over_ = std::move(over_address);
}

void ConnectionLimits::close(const std::optional<boost::asio::ip::address>& client) {
  const std::lock_guard lock(mutex_);
  --total_;
  if (max_per_address_ == 0 || !client) return;
  const auto found = per_address_.find(*client);
  // Erasing at zero keeps the map down to addresses with open connections.
  if (found != per_address_.end() && --found->second == 0) per_address_.erase(found);
}

std::size_t ConnectionLimits::open_connections() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

// Clearing the source's owner leaves one Slot to call close, so a moved connection is not
// subtracted twice.
ConnectionLimits::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      address_(other.address_),
      over_(std::move(other.over_)) {}

ConnectionLimits::Slot::~Slot() {
  if (owner_ != nullptr) owner_->close(address_);
}

RateLimiter::RateLimiter(std::uint32_t rate, net::Clock::time_point now)
    : rate_(rate), tokens_(rate), last_(now) {}

// A token bucket that starts full and holds at most one second's worth. At a rate of 50, 10 ms add
// half a token, and fractions carry over. A time that is not later than the last adds nothing.
bool RateLimiter::take(net::Clock::time_point now) {
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(rate_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

// The interval runs from the last admitted record, so a steady stream still gets through once per
// interval. If one record is admitted and four are held back, the next admitted one returns 4 and
// the count restarts.
std::optional<std::uint64_t> LogLimiter::admit(net::Clock::time_point now) {
  if (last_ && now - *last_ < INTERVAL) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_back_, 0);
}

std::string held_back_note(std::uint64_t held_back) {
  if (held_back == 0) return {};
  return fmt::format(" ({} more like it dropped since the last record)", held_back);
}

}  // namespace tavrik_wsbridge::bridge
