// parse_proxy_header on arbitrary bytes, read as a connection would deliver them: the input's
// prefixes, shortest first. It never crashes; the answers run "more bytes needed" for a while, then
// settle for good on a header or a refusal; "more bytes needed" never once a header of that
// version could be complete; a header lies within the bytes and the limit of its version, its
// own bytes alone give it, and what it says matches those bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/proxy_header.hpp"

namespace {

using namespace tavrik_wsbridge::protocol;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "proxy_header_fuzz: property broken: %s\n", what);
  std::abort();
}

// What the source of a TCP4 line must read as: "PROXY TCP4 <address> <destination> <port> ".
void check_v1_source(std::string_view line, const ProxyHeader& header) {
  const bool tcp4 = line.starts_with("PROXY TCP4 ");
  const bool tcp6 = line.starts_with("PROXY TCP6 ");
  require(header.source.has_value() == (tcp4 || tcp6), "v1 names a source exactly for TCP4/6");
  if (!header.source) return;
  require(header.source->address().is_v4() == tcp4, "v1 source of the family named");
  if (!tcp4) return;
  // The accepted dotted quad has a single spelling, the one the address prints.
  const std::string address = header.source->address().to_string();
  require(line.substr(11).starts_with(address + " "), "v1 TCP4 source is the first field");
  std::string_view fields = line.substr(11 + address.size() + 1);
  fields.remove_prefix(fields.find(' ') + 1);
  const std::string port = std::to_string(header.source->port());
  require(fields.starts_with(port + " "), "v1 TCP4 source port is the third field");
}

// A TCP over IPv4 or IPv6 source is copied from the address block.
void check_v2_source(std::span<const std::uint8_t> bytes, const ProxyHeader& header) {
  require(header.length >= 16, "v2 holds its fixed part");
  const unsigned command = bytes[12] & 0x0F;
  const unsigned family = bytes[13];
  const bool named = command == 1 && (family == 0x11 || family == 0x21);
  require(header.source.has_value() == named, "v2 names a source exactly for TCP over IP");
  if (!header.source) return;
  const auto block = bytes.subspan(16);
  const auto port_at = [&](std::size_t at) { return (block[at] << 8) | block[at + 1]; };
  if (family == 0x11) {
    const auto address = header.source->address().to_v4().to_bytes();
    require(std::ranges::equal(address, block.first(4)), "v2 IPv4 source address copied");
    require(header.source->port() == port_at(8), "v2 IPv4 source port copied");
  } else {
    const auto address = header.source->address().to_v6().to_bytes();
    require(std::ranges::equal(address, block.first(16)), "v2 IPv6 source address copied");
    require(header.source->port() == port_at(32), "v2 IPv6 source port copied");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::optional<ProxyHeader> settled_header;
  bool refused = false;
  // Every length until the answer settles; after that the next one, one halfway to the end and
  // the whole input (refusals format a message: checking every length after one is slow).
  std::optional<std::size_t> settled_at;
  for (std::size_t n = 0; n <= size;) {
    const auto prefix = input.first(n);
    const auto parsed = parse_proxy_header(prefix);
    if (!parsed) {
      require(!parsed.error().message().empty(), "a refusal says why");
      require(!settled_header, "a complete header stays complete");
      refused = true;
    } else if (!*parsed) {
      require(!refused && !settled_header, "more bytes never undo an answer");
      const std::size_t cap =
          !prefix.empty() && prefix[0] == 'P' ? MAX_PROXY_V1_BYTES : MAX_PROXY_V2_BYTES;
      require(prefix.size() < cap, "more bytes needed only below the limit");
    } else {
      require(!refused, "more bytes never turn a refusal into a header");
      const ProxyHeader& header = **parsed;
      if (settled_header) {
        require(header == *settled_header, "bytes after the header change nothing");
      } else {
        settled_header = header;
        require(header.version == 1 || header.version == 2, "version 1 or 2");
        require(header.length == prefix.size(), "complete as soon as its last byte is in");
        require(header.length <= (header.version == 1 ? MAX_PROXY_V1_BYTES : MAX_PROXY_V2_BYTES),
                "header within its version's limit");
        if (header.version == 1) {
          const std::string_view line(reinterpret_cast<const char*>(data), header.length);
          require(line.starts_with("PROXY ") && line.ends_with("\r\n"), "v1 is a PROXY line");
          require(line.find('\r') == line.size() - 2, "v1 ends at its first CR");
          check_v1_source(line, header);
        } else {
          check_v2_source(prefix, header);
        }
      }
    }
    if (!settled_at && (refused || settled_header)) settled_at = n;
    if (!settled_at || n == *settled_at) {
      ++n;
    } else if (const std::size_t halfway = *settled_at + (size - *settled_at) / 2; n < halfway) {
      n = halfway;
    } else {
      n = n < size ? size : size + 1;
    }
  }
  return 0;
}
