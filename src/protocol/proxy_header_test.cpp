#include "protocol/proxy_header.hpp"

#include <fmt/format.h>

#include <catch2/catch.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrik_wsbridge::protocol {
namespace {

using namespace std::string_literals;

std::span<const std::uint8_t> header_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string be16(std::size_t value) {
  return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// A version 2 header: signature, command byte, family byte, the length of `block` (or
// `declared` when the header lies about it), then the block.
std::string v2(std::uint8_t command, std::uint8_t family, const std::string& block,
               std::optional<std::size_t> declared = {}) {
  std::string out = "\r\n\r\n\0\r\nQUIT\n"s;
  out += static_cast<char>(command);
  out += static_cast<char>(family);
  out += be16(declared.value_or(block.size()));
  return out + block;
}

// 2001:db8::<last>, in network order.
std::string documentation_v6(char last) {
  return "\x20\x01\x0d\xb8"s + std::string(11, '\0') + last;
}

// Source 192.0.2.1:56324, destination 198.51.100.2:443.
const std::string V4_BLOCK = "\xC0\x00\x02\x01\xC6\x33\x64\x02"s + be16(56324) + be16(443);
// Source [2001:db8::1]:1, destination [2001:db8::2]:65535.
const std::string V6_BLOCK = documentation_v6(1) + documentation_v6(2) + be16(1) + be16(65535);
// A NOOP TLV and an authority TLV, which the parser steps over.
const std::string TLVS = "\x04"s + be16(3) + "abc" + "\x02"s + be16(11) + "example.org";

// "v1 192.0.2.1:56324 45": version, source (or "-") and length; "incomplete"; or the error.
std::string outcome(std::string_view input) {
  const auto parsed = parse_proxy_header(header_bytes(input));
  if (!parsed) return fmt::format("{:#}", parsed.error());
  if (!*parsed) return "incomplete";
  const ProxyHeader& header = **parsed;
  std::string source = "-";
  if (header.source) {
    const auto& address = header.source->address();
    const auto port = header.source->port();
    source = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), port)
                             : fmt::format("{}:{}", address.to_string(), port);
  }
  return fmt::format("v{} {} {}", header.version, source, header.length);
}

TEST_CASE("protocol::tests::proxy_v1_headers") {
  struct Case {
    std::string input;
    std::string outcome;
  };
  const std::string longest_tcp6 =
      "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
      "65535 65535\r\n";
  const std::vector<Case> cases = {
      // Accepted; what follows the CRLF belongs to the connection.
      {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\nGET / HTTP/1.1\r\n",
       "v1 192.0.2.1:56324 45"},
      {"PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", "v1 0.0.0.0:0 44"},
      {"PROXY TCP6 2001:db8::1 2001:db8::2 1 65535\r\n\x16\x03\x01"s, "v1 [2001:db8::1]:1 44"},
      {"PROXY TCP6 ::ffff:192.0.2.1 ::1 8 9\r\n", "v1 [::ffff:192.0.2.1]:8 37"},
      {longest_tcp6, "v1 [ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535 104"},
      {"PROXY UNKNOWN\r\n", "v1 - 15"},
      {"PROXY UNKNOWN\r\nGET / HTTP/1.1\r\n", "v1 - 15"},
      {"PROXY UNKNOWN 192.0.2.1 x y z\r\n", "v1 - 31"},
      {"PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", "v1 - 107"},

      // Not this protocol at all.
      {"GET / HTTP/1.1\r\n", "not a PROXY protocol header"},
      {"\x16\x03\x01\x02\x00"s, "not a PROXY protocol header"},
      {"proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n", "not a PROXY protocol header"},
      {"PROXY\tTCP4", "not a PROXY protocol header"},
      {"PROXYTCP4", "not a PROXY protocol header"},

      // Length: CRLF within 107 bytes, decided as soon as it cannot be.
      {"PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", "PROXY v1 header longer than 107 bytes"},
      {"PROXY UNKNOWN " + std::string(92, 'x'), "PROXY v1 header longer than 107 bytes"},
      {"PROXY UNKNOWN " + std::string(91, 'x'), "incomplete"},
      {"PROXY UNKNOWN " + std::string(91, 'x') + "\r", "incomplete"},
      {"PROXY UNKNOWN\rX", "PROXY v1 header does not end in CRLF"},
      {"PROXY UNKNOWN\n", "PROXY v1 header does not end in CRLF"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1 2\n\r\n", "PROXY v1 header does not end in CRLF"},

      // Protocol and fields.
      {"PROXY TCP5 192.0.2.1 198.51.100.2 1 2\r\n",
       "PROXY v1 protocol \"TCP5\" is not TCP4, TCP6 or UNKNOWN"},
      {"PROXY tcp4 192.0.2.1 198.51.100.2 1 2\r\n",
       "PROXY v1 protocol \"tcp4\" is not TCP4, TCP6 or UNKNOWN"},
      {"PROXY UNKNOWNX\r\n", "PROXY v1 protocol \"UNKNOWNX\" is not TCP4, TCP6 or UNKNOWN"},
      {"PROXY  TCP4 192.0.2.1 198.51.100.2 1 2\r\n",
       "PROXY v1 protocol \"\" is not TCP4, TCP6 or UNKNOWN"},
      {"PROXY \r\n", "PROXY v1 protocol \"\" is not TCP4, TCP6 or UNKNOWN"},
      {"PROXY TCP4\r\n", "PROXY v1 header ends before its source address"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1\r\n",
       "PROXY v1 header ends before its destination port"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1 2 \r\n",
       "PROXY v1 header has more after the destination port"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1 2 3\r\n",
       "PROXY v1 header has more after the destination port"},
      {"PROXY TCP4 192.0.2.1  198.51.100.2 1 2\r\n",
       "PROXY v1 header fields must be separated by single spaces"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1 \r\n",
       "PROXY v1 header fields must be separated by single spaces"},

      // Addresses of the family named.
      {"PROXY TCP4 2001:db8::1 198.51.100.2 1 2\r\n",
       "PROXY v1 source address \"2001:db8::1\" is not an IPv4 address"},
      {"PROXY TCP6 192.0.2.1 2001:db8::2 1 2\r\n",
       "PROXY v1 source address \"192.0.2.1\" is not an IPv6 address"},
      {"PROXY TCP6 2001:db8::1 192.0.2.2 1 2\r\n",
       "PROXY v1 destination address \"192.0.2.2\" is not an IPv6 address"},
      {"PROXY TCP4 192.0.2.01 198.51.100.2 1 2\r\n",
       "PROXY v1 source address \"192.0.2.01\" is not an IPv4 address"},
      {"PROXY TCP4 192.0.2.256 198.51.100.2 1 2\r\n",
       "PROXY v1 source address \"192.0.2.256\" is not an IPv4 address"},
      {"PROXY TCP4 192.0.2 198.51.100.2 1 2\r\n",
       "PROXY v1 source address \"192.0.2\" is not an IPv4 address"},
      {"PROXY TCP4 192.0.2.1. 198.51.100.2 1 2\r\n",
       "PROXY v1 source address \"192.0.2.1.\" is not an IPv4 address"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2.7 1 2\r\n",
       "PROXY v1 destination address \"198.51.100.2.7\" is not an IPv4 address"},
      {"PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n",
       "PROXY v1 source address \"fe80::1%eth0\" is not an IPv6 address"},
      {"PROXY TCP6 2001:db8:::1 ::1 1 2\r\n",
       "PROXY v1 source address \"2001:db8:::1\" is not an IPv6 address"},
      {"PROXY TCP6 12345::1 ::1 1 2\r\n",
       "PROXY v1 source address \"12345::1\" is not an IPv6 address"},

      // Ports: 0-65535 in decimal digits.
      {"PROXY TCP4 192.0.2.1 198.51.100.2 65536 2\r\n",
       "PROXY v1 source port \"65536\" is not a number from 0 to 65535"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1 99999999999\r\n",
       "PROXY v1 destination port \"99999999999\" is not a number from 0 to 65535"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 +80 2\r\n",
       "PROXY v1 source port \"+80\" is not a number from 0 to 65535"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 -1 2\r\n",
       "PROXY v1 source port \"-1\" is not a number from 0 to 65535"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 080 2\r\n",
       "PROXY v1 source port \"080\" is not a number from 0 to 65535"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 0x50 2\r\n",
       "PROXY v1 source port \"0x50\" is not a number from 0 to 65535"},

      // A line that has not ended yet is refused as soon as no ending can make it valid.
      {"PROXY TCP4 192.0.2.1x", "PROXY v1 source address \"192.0.2.1x\" is not an IPv4 address"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 65536",
       "PROXY v1 source port \"65536\" is not a number from 0 to 65535"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1 2 ",
       "PROXY v1 header has more after the destination port"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1 ", "incomplete"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1 2", "incomplete"},
      {"PROXY TCPX", "PROXY v1 protocol \"TCPX\" is not TCP4, TCP6 or UNKNOWN"},
      {"PROXY TCP6 " + std::string(46, 'f'),
       "PROXY v1 source address \"" + std::string(46, 'f') + "\" is not an IPv6 address"},
      {"PROXY", "incomplete"},
      {"PROXY UNKNOWN", "incomplete"},
  };
  for (const auto& c : cases) {
    INFO(c.input);
    CHECK(outcome(c.input) == c.outcome);
  }
}

TEST_CASE("protocol::tests::proxy_v2_headers") {
  struct Case {
    std::string input;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      // Accepted; what follows the header belongs to the connection.
      {v2(0x21, 0x11, V4_BLOCK) + "\x16\x03\x01", "v2 192.0.2.1:56324 28"},
      {v2(0x21, 0x21, V6_BLOCK), "v2 [2001:db8::1]:1 52"},
      {v2(0x21, 0x11, V4_BLOCK + TLVS) + "GET", "v2 192.0.2.1:56324 48"},
      {v2(0x21, 0x11, V4_BLOCK + std::string(4068, 'T')), "v2 192.0.2.1:56324 4096"},
      // LOCAL (the proxy's own health check): the family and any block are ignored.
      {v2(0x20, 0x00, ""), "v2 - 16"},
      {v2(0x20, 0x11, V4_BLOCK), "v2 - 28"},
      {v2(0x20, 0xFF, "xy"), "v2 - 18"},
      // No address the system can use: the connection's peer stands for the client.
      {v2(0x21, 0x00, ""), "v2 - 16"},
      {v2(0x21, 0x00, TLVS), "v2 - 36"},
      {v2(0x21, 0x12, V4_BLOCK), "v2 - 28"},
      {v2(0x21, 0x22, V6_BLOCK), "v2 - 52"},
      {v2(0x21, 0x10, V4_BLOCK), "v2 - 28"},
      {v2(0x21, 0x31, std::string(216, '\0')), "v2 - 232"},
      {v2(0x21, 0x32, std::string(216, '\0')), "v2 - 232"},

      // Signature, version, command, family, transport.
      {"\r\n\r\n\0\r\nQUIX\n\x21\x11\x00\x0C"s + V4_BLOCK, "not a PROXY protocol header"},
      {"\r\n\r\n\x01"s, "not a PROXY protocol header"},
      {v2(0x11, 0x11, V4_BLOCK), "PROXY v2 header has version 1"},
      {v2(0x01, 0x11, V4_BLOCK), "PROXY v2 header has version 0"},
      {v2(0x31, 0x11, V4_BLOCK), "PROXY v2 header has version 3"},
      {v2(0x22, 0x11, V4_BLOCK), "PROXY v2 command 2 is neither LOCAL nor PROXY"},
      {v2(0x2F, 0x11, V4_BLOCK), "PROXY v2 command 15 is neither LOCAL nor PROXY"},
      {v2(0x21, 0x41, V4_BLOCK), "PROXY v2 address family 4 is unknown"},
      {v2(0x21, 0x13, V4_BLOCK), "PROXY v2 transport 3 is unknown"},

      // The address block against its family.
      {v2(0x21, 0x11, V4_BLOCK.substr(0, 11)), "PROXY v2 address block too short for its family"},
      {v2(0x21, 0x21, V4_BLOCK), "PROXY v2 address block too short for its family"},
      {v2(0x21, 0x22, V6_BLOCK.substr(0, 35)), "PROXY v2 address block too short for its family"},
      {v2(0x21, 0x31, V6_BLOCK), "PROXY v2 address block too short for its family"},

      // The size limit, judged from the fixed part alone.
      {v2(0x21, 0x11, "", 4081), "PROXY v2 header of 4097 bytes exceeds the 4096-byte limit"},
      {v2(0x21, 0x11, "", 65535), "PROXY v2 header of 65551 bytes exceeds the 4096-byte limit"},
      {v2(0x20, 0x00, "", 65535), "PROXY v2 header of 65551 bytes exceeds the 4096-byte limit"},
      {v2(0x21, 0x11, "", 4080), "incomplete"},
      {v2(0x21, 0x11, V4_BLOCK, 12 + 100), "incomplete"},
      // Too short for its family is known before the block arrives.
      {v2(0x21, 0x21, "", 35), "PROXY v2 address block too short for its family"},
  };
  for (const auto& c : cases) {
    INFO(fmt::format("{:?}", c.input));
    CHECK(outcome(c.input) == c.outcome);
  }
}

// Every proper prefix of a valid header asks for more bytes, the header's own bytes give the
// whole header, and nothing after them changes it: a reader fed a byte at a time neither fails
// early nor takes a byte of what follows.
TEST_CASE("protocol::tests::proxy_header_prefixes_ask_for_more") {
  const std::vector<std::string> headers = {
      "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n",
      "PROXY TCP6 2001:db8::1 2001:db8::2 1 65535\r\n",
      "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 ::ffff:0.0.0.0 0 0\r\n",
      "PROXY UNKNOWN\r\n",
      "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n",
      v2(0x21, 0x11, V4_BLOCK),
      v2(0x21, 0x21, V6_BLOCK + TLVS),
      v2(0x20, 0x00, ""),
      v2(0x21, 0x31, std::string(216, '\0')),
      v2(0x21, 0x11, V4_BLOCK + std::string(4068, 'T')),
  };
  for (const auto& header : headers) {
    INFO(fmt::format("{:?}", header));
    const std::string whole = outcome(header);
    REQUIRE(whole.starts_with("v"));
    CHECK(whole.ends_with(fmt::format(" {}", header.size())));
    for (std::size_t n = 0; n < header.size(); ++n) {
      INFO(n << " bytes");
      const auto parsed = parse_proxy_header(header_bytes(std::string_view(header).substr(0, n)));
      REQUIRE(parsed.has_value());
      CHECK_FALSE(parsed->has_value());
    }
    for (const std::string& after : {"\r\n"s, "PROXY "s, "\0\xFF"s, std::string(5000, 'z')}) {
      CHECK(outcome(header + after) == whole);
    }
  }
}

}  // namespace
}  // namespace tavrik_wsbridge::protocol
