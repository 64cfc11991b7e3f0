// The figures every Prometheus client library exports about its process, read from /proc.
#pragma once

#include <cstdint>
#include <optional>

namespace tavrik_wsbridge::sys {

struct ProcessFigures {
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;
  // Seconds since the Unix epoch.
  double start_time = 0;
};

// This process's figures; nothing where /proc cannot be read.
std::optional<ProcessFigures> read_process_figures();

}  // namespace tavrik_wsbridge::sys
