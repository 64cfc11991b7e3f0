// Character classes of the ASCII text the system reads (ports, addresses, durations, header
// fields), independent of the C locale.
#pragma once

namespace tavrik_wsbridge::ascii {

constexpr bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

constexpr bool is_hex_digit(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr char to_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace tavrik_wsbridge::ascii
