// Where an admitted connection's datagrams go: the destination its hello asked for, resolved
// and allowed.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>

namespace tavrik_wsbridge::bridge {

// What a successful handshake yields; read-only afterwards.
struct Route {
  // The ClientHello's host, unchanged.
  std::string host;
  std::uint16_t login_port = 0;
  // Explicit, or login_port + the configured default offset.
  std::uint16_t world_port = 0;
  boost::asio::ip::address ip;
};

}  // namespace tavrik_wsbridge::bridge
