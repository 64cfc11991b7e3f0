// parse_ws_frame_header on arbitrary bytes, read as a connection would deliver them: the
// input's prefixes, shortest first. It never crashes; the answers run "more bytes needed" (by
// the exact count once the second byte is in) for at most 13 bytes, then settle for good on a
// header or a refusal; a header is complete as soon as its last byte is in, and what it says
// matches its bytes and the rules a header obeys. The server's header written for the length
// read (or for the input's first eight bytes as a length) reads back as that length, and
// unmasking in two pieces gives back what masking in one piece hid. The input as a stream of
// frames passed to a reader gives the same message boundaries whole and byte by byte.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "protocol/ws_frame.hpp"

namespace {

using namespace tavrik_wsbridge::protocol;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "ws_frame_fuzz: property broken: %s\n", what);
  std::abort();
}

// A header's fields against the bytes it was read from.
void check_header(std::span<const std::uint8_t> bytes, const WsFrameHeader& header) {
  require(header.header_length == bytes.size(), "complete as soon as its last byte is in");
  require(
      header.header_length >= WS_MIN_HEADER_BYTES && header.header_length <= WS_MAX_HEADER_BYTES,
      "header of 2 to 14 bytes");
  require(header.fin == ((bytes[0] & 0x80) != 0), "fin is the first bit");
  require(header.rsv == ((bytes[0] >> 4) & 0x7), "rsv are the next three bits");
  require(static_cast<unsigned>(header.opcode) == (bytes[0] & 0x0Fu), "opcode is the low nibble");
  require(header.masked == ((bytes[1] & 0x80) != 0), "masked is the second byte's top bit");
  const unsigned opcode = bytes[0] & 0x0Fu;
  require(opcode <= 2 || (opcode >= 8 && opcode <= 10), "reserved opcodes refused");
  if (is_ws_control(header.opcode)) {
    require(header.fin, "control frames are final");
    require(header.payload_length <= WS_MAX_CONTROL_PAYLOAD, "control payload within 125");
  }
  require(header.payload_length <= WS_MAX_PAYLOAD_BYTES, "length's top bit clear");
  // The shortest form, and the header's length follows from it.
  const std::size_t length_bytes = header.payload_length < 126       ? 0
                                   : header.payload_length <= 0xFFFF ? 2
                                                                     : 8;
  require(header.header_length == 2 + length_bytes + (header.masked ? 4 : 0),
          "length in its shortest form");
  std::uint64_t length = bytes[1] & 0x7Fu;
  if (length_bytes != 0) {
    length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | bytes[2 + i];
  }
  require(header.payload_length == length, "length read big-endian");
  WsMaskKey mask{};
  if (header.masked) std::copy_n(bytes.begin() + 2 + length_bytes, 4, mask.begin());
  require(header.mask == mask, "mask key copied, zero when unmasked");
}

// The server's header for `length` reads back as a final unmasked binary frame of that length.
void check_server_header(std::uint64_t length) {
  std::array<std::uint8_t, WS_MAX_SERVER_HEADER_BYTES + 3> room{};
  room.fill(0xA5);
  const auto written = write_ws_binary_header(length, room);
  if (length > WS_MAX_PAYLOAD_BYTES) {
    require(!written, "lengths with the top bit set refused");
    require(std::ranges::all_of(room, [](auto b) { return b == 0xA5; }), "refusal writes nothing");
    return;
  }
  require(written.has_value(), "a length within the limit is written");
  require(written->size() == ws_server_header_length(length), "size as announced");
  require(written->data() + written->size() == room.data() + room.size(), "at the room's end");
  const auto read = parse_ws_frame_header(*written);
  require(read.has_value(), "a server header reads back");
  const auto* header = std::get_if<WsFrameHeader>(&*read);
  require(header != nullptr, "a server header is complete");
  require(header->fin && header->opcode == WsOpcode::binary && !header->masked && header->rsv == 0,
          "final unmasked binary");
  require(header->payload_length == length, "length survives the round trip");
  require(header->header_length == written->size(), "the whole header read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  std::optional<WsFrameHeader> settled;
  bool refused = false;
  for (std::size_t n = 0; n <= size && n <= WS_MAX_HEADER_BYTES; ++n) {
    const auto prefix = input.first(n);
    const auto parsed = parse_ws_frame_header(prefix);
    if (!parsed) {
      require(!parsed.error().message().empty(), "a refusal says why");
      require(!settled, "a complete header stays complete");
      refused = true;
      continue;
    }
    if (const auto* incomplete = std::get_if<WsFrameIncomplete>(&*parsed)) {
      require(!refused && !settled, "more bytes never undo an answer");
      require(incomplete->missing > 0, "more bytes means at least one");
      require(n + incomplete->missing <= WS_MAX_HEADER_BYTES, "never more than a header's worth");
      if (n < 2) require(incomplete->missing == 2 - n, "two bytes before anything else");
      if (n + incomplete->missing <= size) {
        // Once the second byte is in, exactly the missing bytes complete the header.
        const auto later = parse_ws_frame_header(input.first(n + incomplete->missing));
        if (n >= 2 && later) {
          require(std::holds_alternative<WsFrameHeader>(*later), "the missing count is exact");
        }
      }
      continue;
    }
    require(!refused, "more bytes never turn a refusal into a header");
    const auto& header = std::get<WsFrameHeader>(*parsed);
    if (settled) {
      require(header == *settled, "bytes after the header change nothing");
    } else {
      settled = header;
      check_header(prefix, header);
    }
  }
  if (settled || refused) {
    const auto whole = parse_ws_frame_header(input);
    require(whole.has_value() == !refused, "the whole input answers as its prefix did");
    if (settled) require(std::get<WsFrameHeader>(*whole) == *settled, "and with the same header");
  }

  if (settled) check_server_header(settled->payload_length);
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) length = (length << 8) | data[i];
  check_server_header(length);
  check_server_header(size);

  // Masking and unmasking: a key from the input, the rest as the payload, cut in two.
  if (size >= 5) {
    const WsMaskKey mask{data[0], data[1], data[2], data[3]};
    const std::size_t cut = data[4] % (size - 4);
    std::vector<std::uint8_t> payload(input.begin() + 5, input.end());
    const std::vector<std::uint8_t> original = payload;
    unmask_ws_payload(payload, mask);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      require(payload[i] == (original[i] ^ mask[i % 4]), "masking is a repeated XOR");
    }
    const auto pieces = std::span(payload);
    unmask_ws_payload(pieces.first(std::min(cut, payload.size())), mask);
    unmask_ws_payload(pieces.subspan(std::min(cut, payload.size())), mask,
                      std::min(cut, payload.size()));
    require(payload == original, "unmasking in pieces undoes masking");
  }

  WsMessageBoundaries whole_stream;
  WsMessageBoundaries byte_by_byte;
  whole_stream.passed(input);
  for (std::size_t i = 0; i < size; ++i) byte_by_byte.passed(input.subspan(i, 1));
  require(whole_stream.messages_passed() == byte_by_byte.messages_passed(),
          "message boundaries do not depend on how the bytes arrive");
  require(whole_stream.messages_passed() <= size / 2, "a message takes two bytes at least");
  for (std::uint64_t i = 0; i < whole_stream.messages_passed(); ++i) {
    whole_stream.message_taken();
    byte_by_byte.message_taken();
  }
  require(whole_stream.reader_holds_nothing() == byte_by_byte.reader_holds_nothing(),
          "and neither does what the reader holds");
  return 0;
}
