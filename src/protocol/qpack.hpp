// The header block of the bridge's HTTP/3 responses, compressed as QPACK wants it but without
// the dynamic table: every field is either an entry of the static table, named by its index,
// or written out in full. A response then never waits on the encoder stream and the bridge
// keeps no table per connection; its responses are a status and a few short fields. Pure.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "protocol/frame.hpp"

namespace tavrik_wsbridge::protocol {

using QpackField = std::pair<std::string_view, std::string_view>;

// The field section (the payload of a HEADERS frame) for `fields` in order: the prefix that
// says no dynamic table entry is referred to, then, for each field, the static table's index
// when an entry has both its name and its value (":status" "200" is index 25), or else the
// name and the value as literals (no Huffman coding, and not marked as one an intermediary
// must keep literal). Names are lower case: the caller's duty, as HTTP/3 refuses any other.
Bytes encode_qpack_field_section(std::span<const QpackField> fields);

}  // namespace tavrik_wsbridge::protocol
