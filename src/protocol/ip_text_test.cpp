/*
 * Runs parse_ip over a table of texts and families and compares the printed result with the
 * expected text. Printing normalizes an address, so upper-case hex is expected back in lower case.
 */
#include "protocol/ip_text.hpp"

#include <catch2/catch.hpp>
#include <string>

namespace tavrik_wsbridge::protocol {
namespace {

TEST_CASE("net::tests::parse_ip_takes_an_address_and_nothing_else") {
  using namespace std::string_literals;
  struct Case {
    // A std::string, so that the case with an embedded NUL keeps the characters after it.
    std::string text;
    IpFamily family;
    const char* address;  // null: refused
  };
  // The last two cases sit on either side of the length limit: 45 characters are accepted, and the
  // same address with a leading zero, 46, is refused.
  const Case cases[] = {
      {"192.0.2.1", IpFamily::any, "192.0.2.1"},
      {"2001:DB8::7", IpFamily::any, "2001:db8::7"},
      {"::ffff:1.2.3.4", IpFamily::v6, "::ffff:1.2.3.4"},
      {"192.0.2.1", IpFamily::v6, nullptr},
      {"::1", IpFamily::v4, nullptr},
      {"fe80::1%1", IpFamily::any, nullptr},
      {"fe80::1%eth0", IpFamily::v6, nullptr},
      {"[::1]", IpFamily::any, nullptr},
      {"192.0.2.1:80", IpFamily::any, nullptr},
      {" 192.0.2.1", IpFamily::any, nullptr},
      {"192.0.2.1\0.example"s, IpFamily::any, nullptr},
      {"1.2.3", IpFamily::any, nullptr},
      {"", IpFamily::any, nullptr},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", IpFamily::any,
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"0ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", IpFamily::any, nullptr},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    const auto address = parse_ip(c.text, c.family);
    CHECK((address ? address->to_string() : "(refused)") ==
          std::string(c.address ? c.address : "(refused)"));
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::protocol
