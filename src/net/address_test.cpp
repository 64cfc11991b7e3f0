#include "net/address.hpp"

#include <boost/asio/ip/address.hpp>
#include <catch2/catch.hpp>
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

}  // namespace
}  // namespace tavrik_wsbridge::net
