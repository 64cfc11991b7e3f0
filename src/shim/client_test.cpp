#include "shim/client.hpp"

#include <catch2/catch.hpp>
#include <string>
#include <vector>

namespace tavrik_wsbridge::shim {
namespace {

TEST_CASE("shim::tests::bridge_url_and_host_header") {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string target;
    std::string host_header;
  };
  for (const auto& c : std::vector<Case>{
           {"ws://1.2.3.4:8080/", "1.2.3.4", 8080, "/", "1.2.3.4:8080"},
           {"ws://bridge.example", "bridge.example", 80, "/", "bridge.example"},
           {"ws://bridge.example:80/relay?x=1", "bridge.example", 80, "/relay?x=1",
            "bridge.example"},
           // An IPv6 address keeps its brackets in the header (RFC 7230, 5.4).
           {"ws://[::1]:9000/", "::1", 9000, "/", "[::1]:9000"},
           {"ws://[2001:db8::7]/", "2001:db8::7", 80, "/", "[2001:db8::7]"},
       }) {
    INFO(c.url);
    const auto url = parse_bridge_url(c.url);
    REQUIRE(url);
    CHECK(url->host == c.host);
    CHECK(url->port == c.port);
    CHECK(url->target == c.target);
    CHECK(host_header(*url) == c.host_header);
  }
  for (const std::string bad : {"wss://x/", "http://x/", "ws://", "ws://[::1", "ws://x:99999/",
                                "ws://x:/", "ws://[::1]x/"}) {
    INFO(bad);
    CHECK_FALSE(parse_bridge_url(bad));
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::shim
