#include "bridge/connection/connection_table.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace tavrik_wsbridge::bridge {

struct ConnectionTable::Record {
  std::uint64_t id = 0;
  Transport transport = Transport::ws;
  std::chrono::system_clock::time_point started;
  Traffic traffic;
  // Written through the entry, read by snapshots: under the table's lock.
  std::string client;
  std::optional<Route> route;
  std::uint16_t relay_port = 0;
  std::shared_ptr<GoingAway> going_away;
};

ConnectionTable::Entry::Entry(Entry&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), record_(std::move(other.record_)) {}

ConnectionTable::Entry& ConnectionTable::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    leave();
    table_ = std::exchange(other.table_, nullptr);
    record_ = std::move(other.record_);
  }
  return *this;
}

ConnectionTable::Entry::~Entry() {
  leave();
}

Traffic& ConnectionTable::Entry::traffic() const {
  return record_->traffic;
}

void ConnectionTable::Entry::client(std::string text) const {
  const std::lock_guard lock(table_->mutex_);
  record_->client = std::move(text);
}

void ConnectionTable::Entry::can_go_away(std::shared_ptr<GoingAway> going_away) const {
  const std::lock_guard lock(table_->mutex_);
  record_->going_away = std::move(going_away);
}

void ConnectionTable::Entry::routed(const Route& route, std::uint16_t relay_port) const {
  const std::lock_guard lock(table_->mutex_);
  record_->route = route;
  record_->relay_port = relay_port;
}

void ConnectionTable::Entry::leave() {
  if (table_ == nullptr) return;
  std::function<void()> then;
  {
    const std::lock_guard lock(table_->mutex_);
    table_->ended_[index_of(record_->transport)] += record_->traffic.figures();
    table_->open_.erase(record_->id);
    if (table_->open_.empty()) then = std::exchange(table_->when_empty_, nullptr);
  }
  table_ = nullptr;
  record_.reset();
  if (then) then();
}

ConnectionTable::Entry ConnectionTable::open(const Peer& client) {
  auto record = std::make_shared<Record>();
  record->transport = client.transport;
  record->started = std::chrono::system_clock::now();
  record->client = client.text;
  const std::lock_guard lock(mutex_);
  record->id = next_id_++;
  open_.emplace(record->id, record);
  return Entry(this, std::move(record));
}

std::size_t ConnectionTable::size() const {
  const std::lock_guard lock(mutex_);
  return open_.size();
}

std::vector<ConnectionTable::Snapshot> ConnectionTable::snapshot() const {
  const std::lock_guard lock(mutex_);
  std::vector<Snapshot> all;
  all.reserve(open_.size());
  for (const auto& [id, record] : open_) {
    all.push_back(Snapshot{id, record->client, record->transport, record->started, record->route,
                           record->relay_port, record->traffic.figures()});
  }
  return all;
}

TrafficFigures ConnectionTable::totals() const {
  TrafficFigures sum;
  for (const auto& transport : totals_by_transport()) sum += transport.traffic;
  return sum;
}

ConnectionTable::ByTransport ConnectionTable::totals_by_transport() const {
  ByTransport all{};
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < all.size(); ++i) all[i].traffic = ended_[i];
  for (const auto& [id, record] : open_) {
    auto& transport = all[index_of(record->transport)];
    ++transport.open;
    transport.traffic += record->traffic.figures();
  }
  return all;
}

std::size_t ConnectionTable::ask_to_go_away() const {
  const std::lock_guard lock(mutex_);
  std::size_t asked = 0;
  for (const auto& [id, record] : open_) {
    if (!record->going_away) continue;
    // On the connection's executor: the flag and the timer belong to its task.
    boost::asio::post(record->going_away->timer.get_executor(), [going_away = record->going_away] {
      going_away->asked = true;
      going_away->timer.cancel();
    });
    ++asked;
  }
  return asked;
}

void ConnectionTable::when_empty(std::function<void()> then) {
  if (!then) {
    const std::lock_guard lock(mutex_);
    when_empty_ = nullptr;
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    if (!open_.empty()) {
      when_empty_ = std::move(then);
      return;
    }
  }
  then();
}

}  // namespace tavrik_wsbridge::bridge
