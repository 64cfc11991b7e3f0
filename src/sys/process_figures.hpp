// What a process costs, read from /proc: the figures every Prometheus client library exports
// about its process (the bridge's /metrics), and what the benchmarks and the stress tool read
// of the bridge they measure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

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

// The figures of the process, or thread, whose /proc directory is `dir` ("/proc/self",
// "/proc/1234", "/proc/self/task/1235"); nothing where it cannot be read. `max_fds` is known
// for this process only (its own limit), 0 for others.
std::optional<ProcessFigures> read_process_figures(const std::filesystem::path& dir = "/proc/self");

// The fields of a /proc stat line the figures take, counted after the command name (which may
// hold spaces and parentheses); nothing when the line is cut short.
struct StatFields {
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  unsigned long long start_ticks = 0;
  unsigned long long vsize = 0;
  long long rss_pages = 0;
};
std::optional<StatFields> parse_stat(std::string_view line);

}  // namespace tavrik_wsbridge::sys
