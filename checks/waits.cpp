/*
 * Lets a check sleep until a condition holds. Signal::wait_until tests its predicate, sleeps until
 * a notify or the deadline, and tests again; the log waits and RecordingEvents are built on it,
 * the first notifying from the log capture's write hook, the second after each record added.
 * FixedResolver answers lookups from its table and keeps the names asked for. A notify with nobody
 * waiting leaves no trace, so the state must change before it.
 */
#include "waits.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "log.hpp"

namespace tavrik_wsbridge::checks {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> wait_for_notify(std::shared_ptr<net::Timer> timer) {
  // The outcome is dropped because being cancelled is how this wait normally ends.
  co_await timer->async_wait(net::as_result);
}

}  // namespace

Signal::Signal(asio::any_io_executor executor)
    : timer_(std::make_shared<net::Timer>(executor, net::Timer::time_point::max())) {}

// Cancelling ends every pending wait but leaves the expiry at its maximum, so the next wait blocks
// again without a reset.
void Signal::notify() {
  timer_->cancel();
}

asio::awaitable<bool> Signal::wait_until(std::function<bool()> holds, net::Clock::duration limit) {
  const auto timer = timer_;  // outlives the Signal while waiting
  const auto deadline = net::Clock::now() + limit;
  // The predicate comes before the clock, so a condition that already holds gives true even with a
  // zero limit.
  while (!holds()) {
    const auto now = net::Clock::now();
    if (now >= deadline) co_return false;
    // Ends at the next notify (the timer never expires by itself) or at the deadline.
    co_await net::within(deadline - now, wait_for_notify(timer));
  }
  co_return true;
}

asio::awaitable<bool> logged(std::string text, net::Clock::duration limit) {
  co_return co_await logged_times(std::move(text), 1, limit);
}

asio::awaitable<bool> logged_times(std::string text, std::size_t times,
                                   net::Clock::duration limit) {
  Signal signal(co_await asio::this_coro::executor);
  // The hook refers to the local `signal`, so it is cleared below before this coroutine's frame
  // goes.
  log::capture::on_write([&signal] { signal.notify(); });
  const std::function<bool()> holds_text = [&text, times] {
    std::string_view rest = log::capture::peek();
    std::size_t found = 0;
    // Occurrences are counted without overlap: "aba" is found once in "ababa". Counting stops at
    // `times`, so the rest of a long capture is not searched.
    for (auto at = rest.find(text); at != std::string_view::npos && found < times;
         at = rest.find(text)) {
      ++found;
      rest.remove_prefix(at + text.size());
    }
    return found >= times;
  };
  const bool seen = co_await signal.wait_until(holds_text, limit);
  log::capture::on_write({});
  co_return seen;
}

namespace {

tcp::endpoint endpoint_of(const bridge::Peer& peer) {
  return {peer.address, peer.port};
}

}  // namespace

// Stores before notifying, since a woken waiter looks at the records again.
void RecordingEvents::add(Record record) {
  records_.push_back(std::move(record));
  signal_.notify();
}

void RecordingEvents::accept_failed(const boost::system::error_code& /*ec*/) {
  // There is no peer here, so the record keeps the default endpoint and a count for a real peer
  // does not include it.
  add({.kind = Kind::accept_failed});
}
void RecordingEvents::accepted(const bridge::Peer& peer) {
  add({.kind = Kind::accepted, .peer = endpoint_of(peer)});
}
void RecordingEvents::upgraded(const bridge::Peer& peer) {
  add({.kind = Kind::upgraded, .peer = endpoint_of(peer)});
}
void RecordingEvents::refused(const bridge::Peer& peer, bridge::Refusal reason,
                              const Error& /*error*/) {
  add({.kind = Kind::refused, .peer = endpoint_of(peer), .refusal = reason});
}
void RecordingEvents::routed(const bridge::Peer& peer, const bridge::Route& /*route*/,
                             std::uint16_t relay_port) {
  add({.kind = Kind::routed, .peer = endpoint_of(peer), .relay_port = relay_port});
}
void RecordingEvents::relayed(const bridge::Peer& peer, bridge::Direction direction,
                              std::size_t bytes) {
  add({.kind = Kind::relayed, .peer = endpoint_of(peer), .direction = direction, .bytes = bytes});
}
void RecordingEvents::dropped(const bridge::Peer& peer, bridge::Drop reason, std::size_t bytes) {
  add({.kind = Kind::dropped, .peer = endpoint_of(peer), .drop = reason, .bytes = bytes});
}
void RecordingEvents::ended(const bridge::Peer& peer, bridge::End how,
                            const Result<void>& /*outcome*/) {
  add({.kind = Kind::ended, .peer = endpoint_of(peer), .end = how});
}

std::size_t RecordingEvents::count(Kind kind, std::optional<tcp::endpoint> peer) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      records_, [&](const Record& r) { return r.kind == kind && (!peer || r.peer == *peer); }));
}

asio::awaitable<bool> RecordingEvents::wait_for(Kind kind, std::size_t n,
                                                std::optional<tcp::endpoint> peer,
                                                net::Clock::duration limit) {
  const std::function<bool()> enough = [this, kind, n, peer] { return count(kind, peer) >= n; };
  co_return co_await signal_.wait_until(enough, limit);
}

// `enough` is held by reference until this coroutine runs, so the caller must keep it alive while
// awaiting.
asio::awaitable<bool> RecordingEvents::wait_until(const std::function<bool()>& enough,
                                                  net::Clock::duration limit) {
  co_return co_await signal_.wait_until(enough, limit);
}

FixedResolver::FixedResolver()
    : FixedResolver(
          {{"localhost", {asio::ip::make_address("::1"), asio::ip::make_address("127.0.0.1")}},
           {"v6only.test", {asio::ip::make_address("::1")}}},
          {"stall.test"}) {}

FixedResolver::FixedResolver(Table table, std::set<std::string, std::less<>> silent)
    : table_(std::move(table)), silent_(std::move(silent)) {}

asio::awaitable<Result<std::vector<asio::ip::address>>> FixedResolver::lookup(
    std::string host, std::uint16_t /*port*/) {
  // Recorded before the answer is known, so silent and unknown names are listed too.
  looked_up_.push_back(host);
  // The table wins over `silent` for a name in both, and names match exactly, case included.
  if (const auto found = table_.find(host); found != table_.end()) co_return found->second;
  if (silent_.contains(host)) {
    // A lookup that never answers: it ends only when its caller gives up on it.
    net::Timer never(co_await asio::this_coro::executor, net::Clock::time_point::max());
    co_await never.async_wait(net::as_result);
    co_return std::unexpected(net::error_of(asio::error::operation_aborted));
  }
  co_return std::unexpected(net::error_of(asio::error::host_not_found));
}

}  // namespace tavrik_wsbridge::checks
