/*
 * Keeps two lists of admin connections, fully served and health-only, and decides which one a
 * newcomer joins and whom it displaces. admit creates an entry shared by a list and the returned
 * Slot; the Slot marks it idle or busy and removes it when destroyed. Eviction takes the entry off
 * its list first and then runs its callback, so the displaced connection's Slot later finds
 * nothing to undo.
 */
#include "bridge/ops/admin_slots.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "net/address.hpp"

namespace tavrik_wsbridge::bridge {

struct AdminSlots::Entry {
  boost::asio::ip::address group;
  Service service = Service::full;
  std::function<void()> evict;
  // Set while waiting between requests.
  std::optional<net::Clock::time_point> idle_since;
  // False once the entry has left its list (ended or evicted).
  bool listed = true;
};

AdminSlots::Slot::~Slot() {
  // A moved-from Slot holds null pointers and skips this, so a place is given back once.
  if (owner_ != nullptr && entry_) owner_->leave(entry_);
}

AdminSlots::Service AdminSlots::Slot::service() const noexcept {
  return entry_->service;
}

void AdminSlots::Slot::idle(bool waiting, net::Clock::time_point now) {
  if (waiting) {
    entry_->idle_since = now;
  } else {
    entry_->idle_since.reset();
  }
}

std::size_t AdminSlots::count_from(const boost::asio::ip::address& group) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(full_, [&](const auto& entry) { return entry->group == group; }));
}

void AdminSlots::evict(Entries& from, Entries::iterator which) {
  // A copy of the pointer, not a reference: erase drops the list's share, and the entry is still
  // needed below.
  const auto entry = *which;
  from.erase(which);
  entry->listed = false;
  if (auto evict = std::exchange(entry->evict, nullptr)) evict();
}

AdminSlots::Slot AdminSlots::admit(const boost::asio::ip::address& client,
                                   std::function<void()> evict_this) {
  const auto group = net::client_group(client, limits_.ipv6_prefix);
  auto entry = std::make_shared<Entry>(
      Entry{group, Service::full, std::move(evict_this), std::nullopt, true});

  // The connection idle longest among those `which` accepts, if any.
  const auto longest_idle = [this](auto&& which) {
    auto best = full_.end();
    for (auto it = full_.begin(); it != full_.end(); ++it) {
      if (!(*it)->idle_since || !which(**it)) continue;
      // The strict comparison lets the earlier-admitted connection win a tie.
      if (best == full_.end() || *(*it)->idle_since < *(*best)->idle_since) best = it;
    }
    return best;
  };

  // Only full places count towards the address limit. With the defaults, a ninth connection from
  // one address can replace just an idle one of its own eight, even while other places are free.
  const bool address_full = count_from(group) >= limits_.per_address;
  const bool all_full = full_.size() >= limits_.connections;
  if (!address_full && !all_full) {
    full_.push_back(entry);
    return Slot(shared_from_this(), std::move(entry));
  }
  // A full place held by a connection that is only waiting: its own address's when that is
  // what is full, anyone's otherwise.
  const auto idle = address_full ? longest_idle([&](const Entry& e) { return e.group == group; })
                                 : longest_idle([](const Entry&) { return true; });
  if (idle != full_.end()) {
    evict(full_, idle);
    full_.push_back(entry);
    return Slot(shared_from_this(), std::move(entry));
  }
  entry->service = Service::health_only;
  // New entries go to the back, so the front is the oldest; it is evicted even in mid-request. The
  // empty check protects begin() when the limit is 0.
  if (health_only_.size() >= limits_.health_only && !health_only_.empty()) {
    evict(health_only_, health_only_.begin());
  }
  health_only_.push_back(entry);
  return Slot(shared_from_this(), std::move(entry));
}

void AdminSlots::leave(const std::shared_ptr<Entry>& entry) {
  // An evicted entry is already off its list. Its place may belong to a newcomer by now, so there
  // is nothing to remove.
  if (!entry->listed) return;
  entry->listed = false;
  auto& from = entry->service == Service::full ? full_ : health_only_;
  if (const auto found = std::ranges::find(from, entry); found != from.end()) from.erase(found);
}

}  // namespace tavrik_wsbridge::bridge
