// The PROXY protocol header a load balancer puts in front of a connection's own bytes to name
// the client it accepted: version 1 (one text line) or version 2 (binary), as HAProxy, nginx's
// stream module and cloud load balancers send it. Pure: the caller brings the bytes.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error.hpp"

namespace tavrik_wsbridge::protocol {

// The longest version 1 line, CRLF included.
inline constexpr std::size_t MAX_PROXY_V1_BYTES = 107;
// The 16 bytes every version 2 header starts with: signature, version and command, family and
// transport, length of the rest.
inline constexpr std::size_t PROXY_V2_FIXED_BYTES = 16;
// The longest version 2 header accepted, fixed part, addresses and TLVs together. Its length
// field allows 64 KiB; what the system reads (the addresses) fits in a tenth of this, and the
// limit bounds what a connection may make the bridge buffer before it is identified.
inline constexpr std::size_t MAX_PROXY_V2_BYTES = 4096;
// The most bytes a header of either version takes.
inline constexpr std::size_t MAX_PROXY_HEADER_BYTES = MAX_PROXY_V2_BYTES;

struct ProxyHeader {
  int version = 0;  // 1 or 2
  // Bytes the header takes at the start of the stream.
  std::size_t length = 0;
  // The client as the proxy saw it. Empty when the proxy names none the system can use (v2
  // LOCAL, v1 UNKNOWN, v2 families and transports other than TCP over IPv4 or IPv6): the
  // connection's own peer then stands for the client.
  std::optional<boost::asio::ip::tcp::endpoint> source;

  friend bool operator==(const ProxyHeader&, const ProxyHeader&) = default;
};

// Reads the header from the bytes a connection started with: a complete header, nullopt while
// `bytes` is a proper prefix of what could still become a valid header (more bytes are
// needed; never once `bytes` holds as many bytes as the longest header of its version), or
// why it is none. Each field is judged as far as it has arrived (an unfinished IPv6 address
// only by its characters and length), so most malformed headers are refused before their end.
// Looks at no byte past the header's end.
Result<std::optional<ProxyHeader>> parse_proxy_header(std::span<const std::uint8_t> bytes);

}  // namespace tavrik_wsbridge::protocol
