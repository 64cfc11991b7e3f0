// The client of a connection, whatever carries it: the address and port its transport shows
// (or a trusted proxy named), the transport itself, and the text logs show, rendered once per
// connection.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>

namespace tavrik_wsbridge::bridge {

// Listed with its names in events.hpp (TAVRIK_TRANSPORTS); declared here with its size, so
// that a Peer holds it in a byte.
enum class Transport : std::uint8_t;

// "1.2.3.4:5", "[::1]:5"; a client a proxy named without its port (port 0) as "1.2.3.4",
// "2001:db8::7". An IPv4-mapped IPv6 address stays as the transport gave it.
struct Peer {
  Peer(boost::asio::ip::address address, std::uint16_t port, Transport transport);

  boost::asio::ip::address address;
  std::uint16_t port = 0;
  // Which listener accepted the connection; a proxy naming the client does not change it.
  Transport transport;
  std::string text;
};

}  // namespace tavrik_wsbridge::bridge
