/*
 * Provides the observers and the label text used to report a connection's life. no_events gives
 * one shared observer that ignores what it hears, and both joins two observers into one that
 * passes each report on in order. The name_of overloads turn enum values into fixed strings for
 * display. Nothing here locks or queues: a report runs on the caller's thread and returns once
 * both observers have handled it.
 */
#include "bridge/events.hpp"

namespace tavrik_wsbridge::bridge {

// The function-local static is built on the first call, and C++ makes that safe across threads.
// Later calls hand out the same object, which has no state to share.
std::shared_ptr<Events> no_events() {
  static const auto none = std::make_shared<Events>();
  return none;
}

namespace {

// Each virtual of Events has to be overridden here. One left out would fall back to the empty base
// body, and its reports would silently stop at this wrapper.
class BothEvents final : public Events {
 public:
  BothEvents(std::shared_ptr<Events> first, std::shared_ptr<Events> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  void accept_failed(const boost::system::error_code& ec) override {
    first_->accept_failed(ec);
    second_->accept_failed(ec);
  }
  void accepted(const boost::asio::ip::tcp::endpoint& peer) override {
    first_->accepted(peer);
    second_->accepted(peer);
  }
  void upgraded(const boost::asio::ip::tcp::endpoint& peer) override {
    first_->upgraded(peer);
    second_->upgraded(peer);
  }
  void refused(const boost::asio::ip::tcp::endpoint& peer, Refusal reason,
               const Error& error) override {
    first_->refused(peer, reason, error);
    second_->refused(peer, reason, error);
  }
  void routed(const boost::asio::ip::tcp::endpoint& peer, const Route& route,
              std::uint16_t relay_port) override {
    first_->routed(peer, route, relay_port);
    second_->routed(peer, route, relay_port);
  }
  // Runs per datagram: the cost added here is two virtual calls, with no lock or allocation.
  // Nested pairs multiply it.
  void relayed(const boost::asio::ip::tcp::endpoint& peer, Direction direction,
               std::size_t bytes) override {
    first_->relayed(peer, direction, bytes);
    second_->relayed(peer, direction, bytes);
  }
  void dropped(const boost::asio::ip::tcp::endpoint& peer, Drop reason,
               std::size_t bytes) override {
    first_->dropped(peer, reason, bytes);
    second_->dropped(peer, reason, bytes);
  }
  void took(Step step, net::Clock::duration duration) override {
    first_->took(step, duration);
    second_->took(step, duration);
  }
  void ended(const boost::asio::ip::tcp::endpoint& peer, End how,
             const Result<void>& outcome) override {
    first_->ended(peer, how, outcome);
    second_->ended(peer, how, outcome);
  }
  void reloaded(bool applied) override {
    first_->reloaded(applied);
    second_->reloaded(applied);
  }

 private:
  // Neither pointer is checked before use, so both must be non-null; no_events() can fill an
  // unused place.
  std::shared_ptr<Events> first_;
  std::shared_ptr<Events> second_;
};

}  // namespace

// Pairs nest to join more observers: both(a, both(b, c)) reports to a, then b, then c.
std::shared_ptr<Events> both(std::shared_ptr<Events> first, std::shared_ptr<Events> second) {
  return std::make_shared<BothEvents>(std::move(first), std::move(second));
}

// The returned views point at string literals, so they stay valid for the whole run.
std::string_view name_of(Refusal reason) {
  switch (reason) {
    case Refusal::not_text:
      return "not_text";
    case Refusal::control_frame:
      return "control_frame";
    case Refusal::closed_early:
      return "closed_early";
    case Refusal::read_failed:
      return "read_failed";
    case Refusal::bad_json:
      return "bad_json";
    case Refusal::version:
      return "version";
    case Refusal::host:
      return "host";
    case Refusal::ports:
      return "ports";
    case Refusal::lookup:
      return "lookup";
    case Refusal::policy:
      return "policy";
    case Refusal::token:
      return "token";
    case Refusal::capacity:
      return "capacity";
    case Refusal::timeout:
      return "timeout";
    case Refusal::origin:
      return "origin";
    case Refusal::draining:
      return "draining";
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer of 15 or more;
  // REFUSAL_COUNT is 15, so 0 to 14 all have names.
  return "unknown";
}

std::string_view name_of(Drop reason) {
  switch (reason) {
    case Drop::source_address:
      return "source_address";
    case Drop::source_port:
      return "source_port";
    case Drop::rate:
      return "rate";
  }
  return "unknown";
}

std::string_view name_of(End how) {
  switch (how) {
    case End::closed:
      return "closed";
    case End::upgrade_failed:
      return "upgrade_failed";
    case End::refused:
      return "refused";
    case End::failed:
      return "failed";
    case End::timed_out:
      return "timed_out";
    case End::idle:
      return "idle";
    case End::going_away:
      return "going_away";
  }
  return "unknown";
}

// With no "unknown" case, whatever is not to_server reads as "to_client"; a third direction would
// need its own branch.
std::string_view name_of(Direction direction) {
  return direction == Direction::to_server ? "to_server" : "to_client";
}

}  // namespace tavrik_wsbridge::bridge
