#include "bridge/webtransport/wt_session.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "bridge/admission/admit.hpp"
#include "bridge/admission/token.hpp"
#include "bridge/connection/connection_table.hpp"
#include "bridge/connection/events.hpp"
#include "bridge/connection/peer.hpp"
#include "bridge/connection/route_guard.hpp"
#include "bridge/connection/udp_side.hpp"
#include "log.hpp"
#include "net/address.hpp"
#include "net/datagram_batch.hpp"
#include "protocol/frame.hpp"
#include "protocol/h3_frame.hpp"
#include "protocol/handshake.hpp"
#include "texts.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;
using net::quic::Sent;
using net::quic::SessionEnd;
using net::quic::SessionRequest;
using net::quic::WebTransportServer;

// The path a session's request names, without its query.
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

class WtSession : public net::quic::SessionHandler, public std::enable_shared_from_this<WtSession> {
 public:
  WtSession(std::shared_ptr<WebTransportServer> server, std::shared_ptr<const Config> config,
            Services services)
      : server_(std::move(server)),
        config_(std::move(config)),
        services_(std::move(services)),
        peer_(webtransport_peer(server_->peer())),
        slot_(count_connection(*services_.access, peer_, false)),
        entry_(services_.connections->open(peer_)),
        accepted_at_(net::Clock::now()),
        going_away_(std::make_shared<GoingAway>(server_->executor())) {
    entry_.can_go_away(going_away_);
    services_.events->accepted(peer_);
    log::bridge().info("[{}] accepted; upgrading to webtransport", peer_.text);
  }

  // Starts the watchdog: the handshake's time limit, then the idle limit, and the drain.
  void start() { watch(); }

  void requested(const SessionRequest& request) override {
    if (relaying_ || ending_) return;
    if (path_of(request.path) != config_->listener.webtransport_path) {
      server_->reject(404);
      return close_with(WT_CLOSE_NORMAL, "", End::upgrade_failed,
                        Error(fmt::format("[{}] webtransport request for {}: not found", peer_.text,
                                          log::printable(path_of(request.path)))));
    }
    const Access& access = *services_.access;
    if (auto admitted = admit_request(access, request.origin); !admitted) {
      server_->reject(403);
      return refuse(std::move(admitted.error()), false);
    }
    key_ = access.token_key();
    if (key_) token_ = token_in_request(request.path, "");
    server_->accept();
    upgraded_ = true;
    services_.events->upgraded(peer_);
    if (auto admitted = admit_capacity(slot_); !admitted) {
      // Told once the client's hello stream is there to carry it.
      pending_refusal_ = std::move(admitted.error());
    }
  }

  void hello(Result<std::string_view> text) override {
    if (!upgraded_ || relaying_ || ending_ || admitting_) return;
    if (pending_refusal_) {
      auto refused = std::move(*pending_refusal_);
      pending_refusal_.reset();
      return refuse(std::move(refused), true);
    }
    if (!text) {
      return refuse(Refused{Refusal::closed_early,
                            Error(text.error().message()).context("webtransport hello stream")},
                    false);
    }
    admitting_ = true;
    asio::co_spawn(server_->executor(), admit_hello(std::string(*text)), asio::detached);
  }

  void message(std::span<const std::uint8_t> bytes) override {
    if (!relaying_ || ending_) return;
    auto decoded = protocol::decode_frame(bytes);
    if (!decoded) {
      return close_with(WT_CLOSE_PROTOCOL_ERROR, "malformed frame", End::failed,
                        std::move(decoded.error())
                            .context(fmt::format("[{}] decode webtransport datagram", peer_.text)));
    }
    auto pass = guard_->from_client(decoded->port, decoded->payload.size());
    if (!pass) {
      return close_with(WT_CLOSE_POLICY, "port not allowed", End::failed, std::move(pass.error()));
    }
    if (!*pass) return;
    // The socket's room is the client's problem only as datagrams are: past a full batch, the
    // datagram is lost, as on any path.
    if (batch_->must_wait() && !batch_->flush()) return;
    auto& buffer = batch_->buffer();
    const std::size_t start = buffer.size();
    auto room = buffer.prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    buffer.commit(bytes.size());
    batch_->add(start + protocol::PORT_BYTES, decoded->payload.size(), decoded->port);
  }

  void packets_taken() override {
    if (!relaying_ || ending_) return;
    if (!batch_->before_wait()) {
      return close_with(WT_CLOSE_NORMAL, "", End::failed, *batch_->failed());
    }
    batch_->rest();
    batch_->compact();
  }

  void ended(const SessionEnd& how) override {
    if (finished_) return;
    if (!ending_) {
      ending_ = true;
      if (how.closed_by_client || !how.connection.error) {
        how_ = End::closed;
      } else if (!upgraded_) {
        how_ =
            how.connection.timed_out && !going_away_->asked ? End::timed_out : End::upgrade_failed;
        outcome_ =
            std::unexpected(Error(*how.connection.error)
                                .context(fmt::format("[{}] webtransport handshake", peer_.text)));
      } else if (how.connection.local) {
        how_ = End::failed;
        outcome_ = std::unexpected(*how.connection.error);
      } else {
        how_ = End::closed;
      }
    }
    finish();
  }

 private:
  static Peer webtransport_peer(const asio::ip::udp::endpoint& endpoint) {
    return Peer(endpoint.address(), endpoint.port(), Transport::webtransport);
  }

  asio::awaitable<void> admit_hello(std::string text) {
    auto self = shared_from_this();
    const auto started = net::Clock::now();
    auto route =
        co_await admit(services_, config_->admission, Learned{peer_, key_.get(), token_, text});
    admitting_ = false;
    if (ending_) co_return;
    services_.events->took(Step::handshake, net::Clock::now() - accepted_at_);
    (void)started;
    if (!route) co_return refuse(std::move(route.error()), true);
    open_relay(std::move(*route));
  }

  void open_relay(Route route) {
    auto socket = bind_relay_socket(server_->executor(), route);
    if (!socket) {
      return close_with(WT_CLOSE_NORMAL, "", End::failed,
                        std::move(socket.error())
                            .context(fmt::format("[{}] bind ephemeral udp socket", peer_.text)));
    }
    boost::system::error_code local_ec;
    const auto local = (*socket)->local_endpoint(local_ec);
    const auto reply =
        protocol::ServerHello::success(route.ip, route.login_port, route.world_port).to_json();
    if (!reply || !server_->reply_hello(*reply)) {
      return close_with(WT_CLOSE_NORMAL, "", End::failed,
                        Error(fmt::format("[{}] send handshake reply", peer_.text)));
    }
    log::bridge().info("[{}] routing to {} ({}:{} login, :{} world)", peer_.text,
                       log::printable(route.host), net::address_text(route.ip), route.login_port,
                       route.world_port);
    log::bridge().info(
        "[{}] udp socket bound to {}", peer_.text,
        local_ec ? std::string(texts::NONE) : texts::some(net::endpoint_text(local)));
    route_ = std::make_shared<const Route>(std::move(route));
    const std::uint16_t relay_port = local_ec ? 0 : local.port();
    services_.events->routed(peer_, *route_, relay_port);
    entry_.routed(*route_, relay_port);
    guard_.emplace(
        route_, peer_, *services_.events, entry_.traffic(),
        RouteGuard::Limits{.client_rate = config_->limits.max_datagram_rate,
                           .track_activity = idle_limit() > net::Clock::duration::zero()});
    batch_ = std::make_shared<SendBatch>(*socket, *guard_);
    receiver_.emplace(std::move(*socket));
    relaying_ = true;
    receive_next(false);
    watch();
  }

  [[nodiscard]] net::Clock::duration idle_limit() const { return config_->limits.idle_timeout; }

  // ACE → client: each datagram from the route's address and ports becomes one message.
  void receive_next(bool ready) {
    for (;;) {
      if (ending_) return;
      if (!ready && receiver_->must_wait()) {
        receiver_->socket()->async_wait(
            asio::ip::udp::socket::wait_read,
            [self = shared_from_this()](boost::system::error_code ec) {
              if (self->ending_) return;
              if (ec) {
                return self->close_with(
                    WT_CLOSE_NORMAL, "", End::failed,
                    net::error_of(ec).context(fmt::format("[{}] udp recv_from", self->peer_.text)));
              }
              self->receive_next(true);
            });
        return;
      }
      ready = false;
      auto received = receiver_->take();
      if (!received) {
        return close_with(
            WT_CLOSE_NORMAL, "", End::failed,
            std::move(received.error()).context(fmt::format("[{}] udp recv_from", peer_.text)));
      }
      net::DatagramBatch& batch = net::thread_datagram_batch();
      for (std::size_t i = 0; i < *received; ++i) {
        const auto source = batch.source(i);
        const std::size_t n = batch.size(i);
        if (!guard_->from_server(source, n)) continue;
        const auto slot = batch.with_headroom(i);
        const std::size_t port_at = net::DatagramBatch::HEADROOM - protocol::PORT_BYTES;
        auto framed = protocol::encode_frame_in_place(source.port(), slot.subspan(port_at), n);
        if (!framed) {
          return close_with(WT_CLOSE_NORMAL, "", End::failed,
                            std::move(framed.error())
                                .context(fmt::format("[{}] encode frame from {}", peer_.text,
                                                     net::endpoint_text(source))));
        }
        if (server_->send(*framed) == Sent::dropped) {
          guard_->dropped_toward_client(n);
          continue;
        }
        guard_->sent_to_client(n);
      }
      server_->flush();
    }
  }

  // The one timer of the session (the drain's `GoingAway`): the handshake's time limit until
  // the route, then the idle limit; and the drain's request to go away at any time.
  void watch() {
    if (ending_) return;
    std::optional<net::Clock::time_point> deadline;
    if (!relaying_) {
      const auto limit = config_->limits.handshake_timeout;
      if (limit > net::Clock::duration::zero()) deadline = accepted_at_ + limit;
    } else if (idle_limit() > net::Clock::duration::zero()) {
      deadline = guard_->last_datagram() + idle_limit();
    }
    going_away_->timer.expires_at(deadline.value_or(net::Clock::time_point::max()));
    const bool was_relaying = relaying_;
    going_away_->timer.async_wait(
        [self = shared_from_this(), was_relaying](boost::system::error_code) {
          if (self->ending_) return;
          if (self->going_away_->asked) return self->go_away();
          // Re-armed by the relay's start: a wait begun before it no longer counts.
          if (self->relaying_ != was_relaying) return;
          const auto now = net::Clock::now();
          if (!self->relaying_) {
            const auto limit = self->config_->limits.handshake_timeout;
            if (limit > net::Clock::duration::zero() && now >= self->accepted_at_ + limit) {
              return self->handshake_timed_out();
            }
          } else if (self->idle_limit() > net::Clock::duration::zero() &&
                     now - self->guard_->last_datagram() >= self->idle_limit()) {
            log::bridge().info("[{}] no datagram for {} s; closing (idle timeout)",
                               self->peer_.text, texts::seconds(self->idle_limit()));
            return self->close_with(WT_CLOSE_NORMAL, "idle timeout", End::idle, std::nullopt);
          }
          self->watch();
        });
  }

  void handshake_timed_out() {
    const auto limit = config_->limits.handshake_timeout;
    Error why(fmt::format("handshake timed out after {} s", texts::seconds(limit)));
    if (!upgraded_) {
      // Ended first: the abort reports the connection's end at once.
      end(End::timed_out,
          std::move(why).context(fmt::format("[{}] webtransport handshake", peer_.text)));
      server_->abort(protocol::H3_REQUEST_CANCELLED, "handshake timed out");
      return;
    }
    refuse(Refused{Refusal::timeout, std::move(why)}, true);
  }

  void go_away() {
    if (relaying_) {
      return close_with(WT_CLOSE_GOING_AWAY, GOING_AWAY, End::going_away, std::nullopt);
    }
    if (!upgraded_) {
      end(End::going_away,
          shutting_down().error.context(fmt::format("[{}] webtransport handshake", peer_.text)));
      server_->abort(protocol::H3_NO_ERROR, GOING_AWAY);
      return;
    }
    refuse(shutting_down(), true);
  }

  // A refusal: counted and reported; told as a ServerHello on the hello stream when there is
  // one (`tell`), then the session is closed (1001 when the bridge is going away, as WebSocket
  // closes then).
  void refuse(Refused refused, bool tell) {
    if (ending_) return;
    if (refused.reason) services_.events->refused(peer_, *refused.reason, refused.error);
    const bool draining = refused.reason == Refusal::draining;
    const std::uint32_t code = draining ? WT_CLOSE_GOING_AWAY : WT_CLOSE_NORMAL;
    const std::string_view reason = draining ? GOING_AWAY : "";
    const End how = refused.reason ? End::refused : End::upgrade_failed;
    auto reply = protocol::ServerHello::failure(fmt::format("{:#}", refused.error)).to_json();
    if (!tell || !reply || !server_->reply_hello(*reply)) {
      return close_with(code, reason, how, std::move(refused.error));
    }
    // A browser drops what a session's streams still hold once the session closes: the client
    // is given the time to read the refusal and close the session itself, as a WebSocket
    // client is given the time to answer the close.
    end(how, std::move(refused.error));
    linger_.expires_after(REFUSAL_LINGER);
    linger_.async_wait([self = shared_from_this(), code, reason](boost::system::error_code ec) {
      if (!ec && self->server_) self->server_->close(code, reason);
    });
  }

  // Closes the session with `code` and `reason`; the connection's end follows.
  void close_with(std::uint32_t code, std::string_view reason, End how, std::optional<Error> why) {
    if (ending_) return;
    // Ended first: a close can report the connection's end before it returns.
    end(how, std::move(why));
    server_->close(code, reason);
  }

  void end(End how, std::optional<Error> why) {
    if (ending_) return;
    ending_ = true;
    how_ = how;
    if (why) outcome_ = std::unexpected(std::move(*why));
    // The session waits for the connection's end to finish: its close is still under way.
  }

  void finish() {
    finished_ = true;
    ending_ = true;
    going_away_->timer.cancel();
    linger_.cancel();
    if (batch_) batch_->finish();
    if (receiver_) {
      boost::system::error_code ignored;
      receiver_->socket()->cancel(ignored);
    }
    if (outcome_) {
      log::bridge().info("[{}] connection closed", peer_.text);
    } else {
      log::bridge().info("[{}] connection ended: {}", peer_.text,
                         log::printable(fmt::format("{:#}", outcome_.error())));
    }
    auto& events = *services_.events;
    events.took(Step::connection, net::Clock::now() - accepted_at_);
    events.ended(peer_, how_, outcome_);
    server_.reset();
  }

  static constexpr const char* GOING_AWAY = "the bridge is shutting down";
  // How long a refused client has to read the refusal before the bridge closes the session.
  static constexpr std::chrono::seconds REFUSAL_LINGER{2};

  std::shared_ptr<WebTransportServer> server_;
  std::shared_ptr<const Config> config_;
  Services services_;
  Peer peer_;
  ConnectionLimits::Slot slot_;
  ConnectionTable::Entry entry_;
  net::Clock::time_point accepted_at_;
  std::shared_ptr<GoingAway> going_away_;
  net::Timer linger_{going_away_->timer.get_executor()};
  std::shared_ptr<const TokenKey> key_;
  std::optional<std::string> token_;
  std::optional<Refused> pending_refusal_;
  std::shared_ptr<const Route> route_;
  std::optional<RouteGuard> guard_;
  std::shared_ptr<SendBatch> batch_;
  std::optional<Receiver> receiver_;
  End how_ = End::failed;
  Result<void> outcome_;
  bool upgraded_ = false;
  bool admitting_ = false;
  bool relaying_ = false;
  bool ending_ = false;
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<net::quic::SessionHandler> open_webtransport_session(
    std::shared_ptr<WebTransportServer> server, std::shared_ptr<const Config> config,
    Services services) {
  auto session =
      std::make_shared<WtSession>(std::move(server), std::move(config), std::move(services));
  session->start();
  return session;
}

}  // namespace tavrik_wsbridge::bridge
