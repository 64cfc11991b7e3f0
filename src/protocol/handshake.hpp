// The handshake: one ClientHello from the client, one ServerHello back, each a compact JSON
// object in a text WebSocket message.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tavrik_wsbridge::protocol {

// The only protocol version; carried in the key "v" of both messages.
inline constexpr std::uint32_t HANDSHAKE_VERSION = 1;

struct ClientHello {
  std::uint32_t v = HANDSHAKE_VERSION;
  std::string host;
  std::uint16_t login_port = 0;
  // When absent the bridge derives it from login_port and its default offset.
  std::optional<std::uint16_t> world_port;

  // Compact JSON, keys in declaration order, absent optionals left out.
  [[nodiscard]] Result<std::string> to_json() const;
  // The reader's rules: surrounding whitespace, unknown keys skipped, duplicate fields
  // refused, null optionals absent, required fields checked in declaration order, the
  // positional array form, nothing after the value.
  static Result<ClientHello> from_json(std::string_view text);

  bool operator==(const ClientHello&) const = default;
};

struct ServerHello {
  std::uint32_t v = HANDSHAKE_VERSION;
  bool ok = false;
  std::optional<std::string> ip;
  std::optional<std::uint16_t> login_port;
  std::optional<std::uint16_t> world_port;
  std::optional<std::string> error;

  // Accepting reply; IPv6 addresses are written in the compressed form of RFC 5952.
  static ServerHello success(const boost::asio::ip::address& ip, std::uint16_t login_port,
                             std::uint16_t world_port);
  // Refusing reply carrying the reason.
  static ServerHello failure(std::string error);

  [[nodiscard]] Result<std::string> to_json() const;
  static Result<ServerHello> from_json(std::string_view text);

  bool operator==(const ServerHello&) const = default;
};

}  // namespace tavrik_wsbridge::protocol
