/*
 * Checks a ClientHello against the admission rules and turns a host into one address. validate
 * settles the two ports and leaves the host as text; resolve_host takes such a text, tries it as
 * an IP literal and asks the resolver only when that fails. Refusals come back as error results.
 */
#include "bridge/admission/destination.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "bridge/admission/options.hpp"
#include "net/address.hpp"
#include "net/async.hpp"

namespace tavrik_wsbridge::bridge {
namespace {

namespace asio = boost::asio;

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    // char may be signed: without the cast, bytes from 0x80 up would be negative and count as
    // control characters, so a UTF-8 name would be refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

Result<Destination> validate(protocol::ClientHello hello, const AdmissionOptions& options) {
  if (hello.v != protocol::HANDSHAKE_VERSION) {
    return error::fail("unsupported handshake version {} (server speaks v{})", hello.v,
                       protocol::HANDSHAKE_VERSION);
  }
  if (hello.host.empty()) return error::fail("handshake host is empty");
  if (hello.login_port == 0) return error::fail("handshake login_port must be non-zero");
  // Only an explicit port is compared with the login port; a derived one may equal it, as with
  // offset 0.
  if (hello.world_port) {
    if (*hello.world_port == hello.login_port) {
      return error::fail("handshake login_port and world_port must differ (got {} for both)",
                         hello.login_port);
    }
    return Destination{std::move(hello.host), hello.login_port, *hello.world_port};
  }
  // The 64-bit sum keeps the true value for the range check and the message: 65535 + 1 is refused
  // as 65536, where 16 bits would wrap to 0.
  const std::int64_t derived =
      std::int64_t{hello.login_port} + std::int64_t{options.default_world_port_offset};
  if (derived < 1 || derived > 65535) {
    return error::fail("derived world_port {} from login_port {} + offset {} is out of range",
                       derived, hello.login_port, options.default_world_port_offset);
  }
  return Destination{std::move(hello.host), hello.login_port, static_cast<std::uint16_t>(derived)};
}

std::optional<asio::ip::address> ip_literal(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return net::parse_ip(host.substr(1, host.size() - 2), net::IpFamily::v6);
  }
  return net::parse_ip(host);
}

asio::awaitable<Result<asio::ip::address>> resolve_host(net::Resolver& resolver, std::string host,
                                                        std::uint16_t login_port) {
  if (const auto literal = ip_literal(host)) co_return *literal;
  // An embedded NUL would end the name early in an interface that takes C strings, leaving a
  // different host from the one given.
  if (has_control_character(host)) {
    co_return std::unexpected(
        net::error_of(asio::error::host_not_found).context(fmt::format("resolve host {}", host)));
  }
  auto addresses = co_await resolver.lookup(host, login_port);
  if (!addresses) {
    co_return std::unexpected(
        std::move(addresses.error()).context(fmt::format("resolve host {}", host)));
  }
  // front() below needs a non-empty list.
  if (addresses->empty()) co_return error::fail("DNS returned no addresses for {}", host);
  const auto v4 = std::ranges::find_if(*addresses, [](const auto& a) { return a.is_v4(); });
  co_return v4 != addresses->end() ? *v4 : addresses->front();
}

}  // namespace tavrik_wsbridge::bridge
