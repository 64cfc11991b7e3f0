// The property both handshake targets check, for ClientHello and ServerHello alike.
//
// from_json on arbitrary text never crashes or hangs; it either refuses with a reason or gives a
// record. A record it gives always writes: the parser refuses raw text that is not UTF-8 and
// \u escapes that leave a surrogate unpaired, so every string the reader hands over is valid
// UTF-8, which is the one thing to_json refuses. The written text reads back to an equal record
// and is canonical: writing that record again gives the very same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tavrik_wsbridge::fuzz {

[[noreturn]] inline void broken(std::string_view target, std::string_view what,
                                std::string_view detail) {
  std::fprintf(stderr, "%.*s: property broken: %.*s\n  %.*s\n", static_cast<int>(target.size()),
               target.data(), static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class Record>
void check_hello(std::string_view target, const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<Record> read = Record::from_json(text);
  if (!read) {
    if (read.error().message().empty()) broken(target, "a refusal says why", "");
    return;
  }
  const Result<std::string> written = read->to_json();
  if (!written) {
    broken(target, "a record the reader gave writes", fmt::format("{:#}", written.error()));
  }
  const Result<Record> back = Record::from_json(*written);
  if (!back) {
    broken(target, "the written text reads back",
           fmt::format("{}\n  {:#}", *written, back.error()));
  }
  if (!(*back == *read)) broken(target, "the written text reads back to an equal record", *written);
  const Result<std::string> rewritten = back->to_json();
  if (!rewritten || *rewritten != *written) {
    broken(target, "writing the record read back gives the same text", *written);
  }
}

}  // namespace tavrik_wsbridge::fuzz
