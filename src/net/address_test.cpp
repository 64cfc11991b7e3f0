#include "net/address.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <catch2/catch.hpp>
#include <sstream>
#include <string>

namespace tavrik_wsbridge::net {
namespace {

TEST_CASE("net::tests::address_text_is_the_to_string_text") {
  // Every record that names a client or a route shows this text: it must stay what
  // to_string() gives, byte for byte.
  const char* const addresses[] = {
      "0.0.0.0", "1.2.3.4", "10.0.0.1",    "127.0.0.1",      "192.168.100.200", "255.255.255.255",
      "::",      "::1",     "2001:db8::7", "::ffff:1.2.3.4", "fe80::1%1",
  };
  for (const char* text : addresses) {
    CAPTURE(text);
    const auto address = boost::asio::ip::make_address(text);
    CHECK(address_text(address) == address.to_string());
  }
  CHECK(address_text(boost::asio::ip::make_address("10.20.30.40")) == "10.20.30.40");
}

TEST_CASE("net::tests::endpoint_text_is_the_stream_text") {
  // The same for endpoints, TCP and UDP alike; port 0 (a client whose port a proxy did not
  // name) shows the address alone.
  const char* const addresses[] = {"1.2.3.4", "127.0.0.1", "::1", "2001:db8::7", "fe80::1%1"};
  for (const char* text : addresses) {
    CAPTURE(text);
    const auto address = boost::asio::ip::make_address(text);
    const boost::asio::ip::tcp::endpoint tcp(address, 8080);
    const boost::asio::ip::udp::endpoint udp(address, 5);
    std::ostringstream tcp_text, udp_text;
    tcp_text << tcp;
    udp_text << udp;
    CHECK(endpoint_text(tcp) == tcp_text.str());
    CHECK(endpoint_text(udp) == udp_text.str());
    CHECK(endpoint_text(boost::asio::ip::tcp::endpoint(address, 0)) == address.to_string());
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::net
