#include "bridge/connection/peer.hpp"

#include <boost/asio/ip/udp.hpp>
#include <utility>

#include "net/address.hpp"

namespace tavrik_wsbridge::bridge {

Peer::Peer(boost::asio::ip::address address_, std::uint16_t port_, Transport transport_)
    : address(std::move(address_)),
      port(port_),
      transport(transport_),
      text(net::endpoint_text(boost::asio::ip::udp::endpoint(address, port))) {}

}  // namespace tavrik_wsbridge::bridge
