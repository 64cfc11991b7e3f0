#include "bridge/connection/events.hpp"

namespace tavrik_wsbridge::bridge {

std::shared_ptr<Events> no_events() {
  static const auto none = std::make_shared<Events>();
  return none;
}

namespace {

class BothEvents final : public Events {
 public:
  BothEvents(std::shared_ptr<Events> first, std::shared_ptr<Events> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  void accept_failed(const boost::system::error_code& ec) override {
    first_->accept_failed(ec);
    second_->accept_failed(ec);
  }
  void accepted(const Peer& peer) override {
    first_->accepted(peer);
    second_->accepted(peer);
  }
  void upgraded(const Peer& peer) override {
    first_->upgraded(peer);
    second_->upgraded(peer);
  }
  void refused(const Peer& peer, Refusal reason, const Error& error) override {
    first_->refused(peer, reason, error);
    second_->refused(peer, reason, error);
  }
  void routed(const Peer& peer, const Route& route, std::uint16_t relay_port) override {
    first_->routed(peer, route, relay_port);
    second_->routed(peer, route, relay_port);
  }
  void relayed(const Peer& peer, Direction direction, std::size_t bytes) override {
    first_->relayed(peer, direction, bytes);
    second_->relayed(peer, direction, bytes);
  }
  void dropped(const Peer& peer, Drop reason, std::size_t bytes) override {
    first_->dropped(peer, reason, bytes);
    second_->dropped(peer, reason, bytes);
  }
  void took(Step step, net::Clock::duration duration) override {
    first_->took(step, duration);
    second_->took(step, duration);
  }
  void ended(const Peer& peer, End how, const Result<void>& outcome) override {
    first_->ended(peer, how, outcome);
    second_->ended(peer, how, outcome);
  }
  void reloaded(bool applied) override {
    first_->reloaded(applied);
    second_->reloaded(applied);
  }

 private:
  std::shared_ptr<Events> first_;
  std::shared_ptr<Events> second_;
};

}  // namespace

std::shared_ptr<Events> both(std::shared_ptr<Events> first, std::shared_ptr<Events> second) {
  return std::make_shared<BothEvents>(std::move(first), std::move(second));
}

}  // namespace tavrik_wsbridge::bridge
