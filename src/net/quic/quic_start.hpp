// What the endpoint hands a connection it accepts: the client's first Initial packet's header,
// the addresses, and what address validation established. Private to the QUIC room.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/quic/quic_connection.hpp"

namespace tavrik_wsbridge::net::quic {

// The length of the connection ids the server chooses; short-header packets are read by it.
inline constexpr std::size_t SERVER_CID_BYTES = 18;

struct QuicConnection::Start {
  ngtcp2_pkt_hd header{};
  boost::asio::ip::udp::endpoint local;
  boost::asio::ip::udp::endpoint remote;
  // The connection id of the client's first Initial, when a Retry token proved its address.
  std::optional<ngtcp2_cid> original_dcid;
  // The validated token, handed to ngtcp2 (empty without one).
  std::span<const std::uint8_t> token;
};

}  // namespace tavrik_wsbridge::net::quic
