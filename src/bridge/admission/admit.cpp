#include "bridge/admission/admit.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "bridge/admission/destination.hpp"
#include "protocol/handshake.hpp"

namespace tavrik_wsbridge::bridge {

namespace asio = boost::asio;

Refused shutting_down() {
  return Refused{Refusal::draining, Error("the bridge is shutting down")};
}

ConnectionLimits::Slot count_connection(Access& access, const Peer& peer, bool from_proxy) {
  return access.limits().open(from_proxy ? std::nullopt
                                         : std::optional<asio::ip::address>(peer.address));
}

Admitted<void> admit_request(const Access& access, std::optional<std::string_view> origin) {
  if (origin && !access.origin_allowed(*origin)) {
    return std::unexpected(
        Refused{Refusal::origin, Error(fmt::format("origin {} not allowed", *origin))});
  }
  return {};
}

Admitted<void> admit_capacity(const ConnectionLimits::Slot& slot) {
  if (slot.over()) return std::unexpected(Refused{Refusal::capacity, Error(*slot.over())});
  return {};
}

namespace {

// The connect token, when the bridge requires one (`key`), against what the hello asks.
Result<void> check_token(const TokenKey* key, const std::optional<std::string>& token,
                         const Destination& destination, const Peer& client) {
  if (key == nullptr) return {};
  if (!token) return error::fail("missing token");
  auto claims = verify_token(*token, *key, std::chrono::system_clock::now());
  if (!claims) return std::unexpected(std::move(claims.error()));
  return match_claims(*claims, destination, client.address);
}

}  // namespace

asio::awaitable<Admitted<Route>> admit(const Services& services, const AdmissionOptions& options,
                                       const Learned& learned) {
  const Access& access = *services.access;
  auto hello = protocol::ClientHello::from_json(learned.hello);
  if (!hello) {
    co_return std::unexpected(
        Refused{Refusal::bad_json, std::move(hello.error()).context("parse handshake JSON")});
  }
  // Which of the hello's fields was refused, for the refusal counts.
  const Refusal invalid = hello->v != protocol::HANDSHAKE_VERSION ? Refusal::version
                          : hello->host.empty()                   ? Refusal::host
                                                                  : Refusal::ports;
  auto destination = validate(std::move(*hello), options);
  if (!destination) co_return std::unexpected(Refused{invalid, destination.error()});
  if (services.drain->draining()) co_return std::unexpected(shutting_down());
  // Before any lookup: a client without a valid token costs the bridge no name lookup.
  if (auto allowed = check_token(learned.key, learned.token, *destination, learned.client);
      !allowed) {
    co_return std::unexpected(Refused{Refusal::token, std::move(allowed.error())});
  }
  // A name takes one of the lookups in flight the bridge allows; no client holds more than
  // its share of them.
  const bool named = !ip_literal(destination->host);
  std::optional<LookupShares::Ticket> lookup_share;
  if (named) {
    auto ticket = access.lookups().take(learned.client.address);
    if (!ticket) {
      co_return std::unexpected(Refused{
          Refusal::lookup, Error(std::move(ticket.error()))
                               .context(fmt::format("resolve host {}", destination->host))});
    }
    lookup_share.emplace(std::move(*ticket));
  }
  const auto lookup_started = net::Clock::now();
  auto ip = co_await resolve_host(*services.resolver, destination->host, destination->login_port);
  lookup_share.reset();
  // An IP literal takes no lookup: only names count towards the lookup durations.
  if (named) services.events->took(Step::lookup, net::Clock::now() - lookup_started);
  if (!ip) co_return std::unexpected(Refused{Refusal::lookup, ip.error()});
  if (auto allowed = access.policy()->check(*ip, destination->login_port, destination->world_port);
      !allowed) {
    co_return std::unexpected(Refused{Refusal::policy, std::move(allowed.error())});
  }
  // SIGTERM may have come during the lookup: no route is admitted after it.
  if (services.drain->draining()) co_return std::unexpected(shutting_down());
  co_return Route{std::move(destination->host), destination->login_port, destination->world_port,
                  *ip};
}

}  // namespace tavrik_wsbridge::bridge
