#include "protocol/qpack.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavrik_wsbridge::protocol {
namespace {

// QPACK's static table, in index order: the entries every HTTP/3 decoder knows without being
// told. Only the entries whose name and value both match are used.
constexpr std::array<QpackField, 99> QPACK_STATIC_TABLE = {{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

// The field lines' first bits: an indexed line (1) into the static table (T = 1); a literal
// line with a literal name (001), N and H clear.
constexpr std::uint8_t QPACK_INDEXED_STATIC = 0xC0;
constexpr std::uint8_t QPACK_LITERAL_NAME = 0x20;

std::optional<std::size_t> static_index_of(const QpackField& field) {
  for (std::size_t i = 0; i < QPACK_STATIC_TABLE.size(); ++i) {
    if (QPACK_STATIC_TABLE[i] == field) return i;
  }
  return std::nullopt;
}

// An integer in the low `prefix_bits` of a first byte whose high bits are `first_bits`, and
// the bytes after it when it does not fit there: seven bits each, lowest first.
void append_prefixed_integer(Bytes& out, std::uint8_t first_bits, unsigned prefix_bits,
                             std::uint64_t value) {
  const std::uint64_t prefix_max = (std::uint64_t{1} << prefix_bits) - 1;
  if (value < prefix_max) {
    out.push_back(static_cast<std::uint8_t>(first_bits | value));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(first_bits | prefix_max));
  value -= prefix_max;
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

Bytes encode_qpack_field_section(std::span<const QpackField> fields) {
  // Required insert count 0, then base 0 (sign bit clear).
  Bytes out{0x00, 0x00};
  for (const auto& field : fields) {
    if (const auto index = static_index_of(field)) {
      append_prefixed_integer(out, QPACK_INDEXED_STATIC, 6, *index);
      continue;
    }
    const auto& [name, value] = field;
    append_prefixed_integer(out, QPACK_LITERAL_NAME, 3, name.size());
    out.insert(out.end(), name.begin(), name.end());
    append_prefixed_integer(out, 0x00, 7, value.size());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

}  // namespace tavrik_wsbridge::protocol
