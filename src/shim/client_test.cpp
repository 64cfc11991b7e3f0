#include "shim/client.hpp"

#include <catch2/catch.hpp>
#include <string>
#include <vector>

namespace tavrik_wsbridge::shim {
namespace {

TEST_CASE("shim::tests::bridge_url_and_host_header") {
  struct Case {
    std::string url;
    bool secure;
    std::string host;
    std::uint16_t port;
    std::string target;
    std::string host_header;
  };
  for (const auto& c : std::vector<Case>{
           {"ws://1.2.3.4:8080/", false, "1.2.3.4", 8080, "/", "1.2.3.4:8080"},
           {"ws://bridge.example", false, "bridge.example", 80, "/", "bridge.example"},
           {"ws://bridge.example:80/relay?x=1", false, "bridge.example", 80, "/relay?x=1",
            "bridge.example"},
           // An IPv6 address keeps its brackets in the header (RFC 7230, 5.4).
           {"ws://[::1]:9000/", false, "::1", 9000, "/", "[::1]:9000"},
           {"ws://[2001:db8::7]/", false, "2001:db8::7", 80, "/", "[2001:db8::7]"},
           // Each scheme leaves out its own default port, and only its own.
           {"ws://bridge.example:443/", false, "bridge.example", 443, "/", "bridge.example:443"},
           {"wss://bridge.example", true, "bridge.example", 443, "/", "bridge.example"},
           {"wss://bridge.example:443/relay", true, "bridge.example", 443, "/relay",
            "bridge.example"},
           {"wss://bridge.example:80/", true, "bridge.example", 80, "/", "bridge.example:80"},
           {"wss://1.2.3.4:8443/", true, "1.2.3.4", 8443, "/", "1.2.3.4:8443"},
           {"wss://[::1]/", true, "::1", 443, "/", "[::1]"},
           {"wss://[2001:db8::7]:8443/x", true, "2001:db8::7", 8443, "/x", "[2001:db8::7]:8443"},
       }) {
    INFO(c.url);
    const auto url = parse_bridge_url(c.url);
    REQUIRE(url);
    CHECK(url->secure == c.secure);
    CHECK(url->host == c.host);
    CHECK(url->port == c.port);
    CHECK(url->target == c.target);
    CHECK(host_header(*url) == c.host_header);
  }
  struct Bad {
    std::string url;
    std::string error;
  };
  for (const auto& c : std::vector<Bad>{
           {"http://x/",
            R"(unsupported bridge URL "http://x/": only ws:// and wss:// URLs are supported)"},
           {"https://x/",
            R"(unsupported bridge URL "https://x/": only ws:// and wss:// URLs are supported)"},
           {"ws:/x/",
            R"(unsupported bridge URL "ws:/x/": only ws:// and wss:// URLs are supported)"},
           {"ws://", R"(invalid bridge URL "ws://": no host)"},
           {"wss://", R"(invalid bridge URL "wss://": no host)"},
           {"wss://:443/", R"(invalid bridge URL "wss://:443/": no host)"},
           {"ws://[::1", R"(invalid bridge URL "ws://[::1")"},
           {"ws://x:99999/", R"(invalid bridge URL "ws://x:99999/": bad port)"},
           {"wss://x:99999/", R"(invalid bridge URL "wss://x:99999/": bad port)"},
           {"ws://x:/", R"(invalid bridge URL "ws://x:/": bad port)"},
           {"ws://[::1]x/", R"(invalid bridge URL "ws://[::1]x/")"},
       }) {
    INFO(c.url);
    const auto url = parse_bridge_url(c.url);
    REQUIRE_FALSE(url);
    CHECK(fmt::format("{:#}", url.error()) == c.error);
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::shim
