// HTTP/3 on the WebTransport side: the numbers that name frames, streams, settings and errors,
// the frame header, and the few frames the bridge reads or writes whole (SETTINGS, GOAWAY).
// Pure: the caller brings the bytes, and bounds each frame's length before it buffers one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "protocol/frame.hpp"

namespace tavrik_wsbridge::protocol {

// Frame types.
inline constexpr std::uint64_t H3_FRAME_DATA = 0x00;
inline constexpr std::uint64_t H3_FRAME_HEADERS = 0x01;
inline constexpr std::uint64_t H3_FRAME_CANCEL_PUSH = 0x03;
inline constexpr std::uint64_t H3_FRAME_SETTINGS = 0x04;
inline constexpr std::uint64_t H3_FRAME_PUSH_PROMISE = 0x05;
inline constexpr std::uint64_t H3_FRAME_GOAWAY = 0x07;
inline constexpr std::uint64_t H3_FRAME_MAX_PUSH_ID = 0x0d;

// HTTP/2's frame types that HTTP/3 has no use for (PRIORITY, PING, WINDOW_UPDATE,
// CONTINUATION): a peer that sends one is confused, and the connection ends with
// H3_FRAME_UNEXPECTED. Every other unknown type is skipped.
[[nodiscard]] constexpr bool is_http2_frame_type(std::uint64_t type) noexcept {
  return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
}

// The codes a connection or a stream is closed with.
inline constexpr std::uint64_t H3_NO_ERROR = 0x100;
inline constexpr std::uint64_t H3_GENERAL_PROTOCOL_ERROR = 0x101;
inline constexpr std::uint64_t H3_INTERNAL_ERROR = 0x102;
inline constexpr std::uint64_t H3_STREAM_CREATION_ERROR = 0x103;
inline constexpr std::uint64_t H3_CLOSED_CRITICAL_STREAM = 0x104;
inline constexpr std::uint64_t H3_FRAME_UNEXPECTED = 0x105;
inline constexpr std::uint64_t H3_FRAME_ERROR = 0x106;
inline constexpr std::uint64_t H3_EXCESSIVE_LOAD = 0x107;
inline constexpr std::uint64_t H3_ID_ERROR = 0x108;
inline constexpr std::uint64_t H3_SETTINGS_ERROR = 0x109;
inline constexpr std::uint64_t H3_MISSING_SETTINGS = 0x10a;
inline constexpr std::uint64_t H3_REQUEST_REJECTED = 0x10b;
inline constexpr std::uint64_t H3_REQUEST_CANCELLED = 0x10c;
inline constexpr std::uint64_t H3_REQUEST_INCOMPLETE = 0x10d;
inline constexpr std::uint64_t H3_MESSAGE_ERROR = 0x10e;
inline constexpr std::uint64_t H3_CONNECT_ERROR = 0x10f;
inline constexpr std::uint64_t H3_VERSION_FALLBACK = 0x110;

// The type a unidirectional stream starts with.
inline constexpr std::uint64_t H3_STREAM_CONTROL = 0x00;
inline constexpr std::uint64_t H3_STREAM_PUSH = 0x01;
inline constexpr std::uint64_t H3_STREAM_QPACK_ENCODER = 0x02;
inline constexpr std::uint64_t H3_STREAM_QPACK_DECODER = 0x03;
inline constexpr std::uint64_t H3_STREAM_WEBTRANSPORT = 0x54;
// What a bidirectional stream starts with, in place of a request's first frame, when it
// belongs to a WebTransport session.
inline constexpr std::uint64_t H3_WEBTRANSPORT_BIDI_SIGNAL = 0x41;

// The settings the bridge sends or looks for; a peer's others are kept and ignored.
inline constexpr std::uint64_t H3_SETTING_QPACK_MAX_TABLE_CAPACITY = 0x01;
inline constexpr std::uint64_t H3_SETTING_MAX_FIELD_SECTION_SIZE = 0x06;
inline constexpr std::uint64_t H3_SETTING_QPACK_BLOCKED_STREAMS = 0x07;
inline constexpr std::uint64_t H3_SETTING_ENABLE_CONNECT_PROTOCOL = 0x08;
inline constexpr std::uint64_t H3_SETTING_H3_DATAGRAM = 0x33;
// The WebTransport draft browsers speak; both change numbers in later drafts.
inline constexpr std::uint64_t H3_SETTING_ENABLE_WEBTRANSPORT = 0x2b603742;
inline constexpr std::uint64_t H3_SETTING_WEBTRANSPORT_MAX_SESSIONS = 0xc671706a;

// The most entries a peer's SETTINGS frame may hold. Browsers send fewer than ten; the bound
// keeps what one frame makes the bridge hold small whatever length the peer announces.
inline constexpr std::size_t MAX_H3_SETTINGS = 64;

// A frame header is two numbers of at most 8 bytes each.
inline constexpr std::size_t MAX_H3_FRAME_HEADER_BYTES = 16;

struct H3FrameHeader {
  std::uint64_t type = 0;
  // The payload's length, as the peer announced it: not judged here.
  std::uint64_t length = 0;
  // The bytes the type and the length took (2 to 16).
  std::size_t header_length = 0;

  friend bool operator==(const H3FrameHeader&, const H3FrameHeader&) = default;
};

// The header of the frame `bytes` starts with; nullopt while the bytes end inside it. Any two
// numbers make a header, so nothing is refused: the caller judges the type against the
// stream it came on and bounds the length before it waits for the payload. Looks at no byte
// past the header.
[[nodiscard]] std::optional<H3FrameHeader> read_h3_frame_header(
    std::span<const std::uint8_t> bytes) noexcept;

// A frame's header, type and length in their shortest forms (both <= MAX_VARINT).
Bytes encode_h3_frame_header(std::uint64_t type, std::uint64_t length);

struct H3Setting {
  std::uint64_t id = 0;
  std::uint64_t value = 0;

  friend bool operator==(const H3Setting&, const H3Setting&) = default;
};

// A SETTINGS frame's payload, entry by entry in the order sent, unknown identifiers
// included. Refused: an entry cut short; an identifier given twice; one of HTTP/2's
// identifiers that HTTP/3 reserves (0x02 to 0x05); ENABLE_CONNECT_PROTOCOL or H3_DATAGRAM with
// a value other than 0 or 1; more than MAX_H3_SETTINGS entries. Each ends the connection, and
// H3_SETTINGS_ERROR is the code that fits them all.
Result<std::vector<H3Setting>> parse_h3_settings(std::span<const std::uint8_t> payload);

// A whole SETTINGS frame (type, length, payload) with these entries in this order; the caller
// names each identifier once.
Bytes encode_h3_settings_frame(std::span<const H3Setting> settings);

// A whole GOAWAY frame: the server lets requests on streams below `id` (a client-initiated
// bidirectional stream id, <= MAX_VARINT) finish and refuses the others.
Bytes encode_h3_goaway_frame(std::uint64_t id);

}  // namespace tavrik_wsbridge::protocol
