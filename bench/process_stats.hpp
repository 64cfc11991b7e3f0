// What a process costs, read from /proc: CPU time, resident memory, open descriptors; and the
// descriptor limit raised for tools that open many connections.
#pragma once

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "sys/process_figures.hpp"

namespace tavrik_bench {

// utime + stime in seconds of the process or thread whose /proc directory is `dir`.
inline double cpu_seconds_of(const std::string& dir) {
  const auto figures = tavrik_wsbridge::sys::read_process_figures(dir);
  return figures ? figures->cpu_seconds : 0;
}

inline double process_cpu_seconds(int pid) {
  return cpu_seconds_of(fmt::format("/proc/{}", pid));
}

// Resident memory in KiB.
inline long rss_kib(int pid) {
  const auto figures = tavrik_wsbridge::sys::read_process_figures(fmt::format("/proc/{}", pid));
  return figures ? static_cast<long>(figures->resident_bytes / 1024) : 0;
}

inline long open_fds(int pid) {
  const auto figures = tavrik_wsbridge::sys::read_process_figures(fmt::format("/proc/{}", pid));
  return figures ? static_cast<long>(figures->open_fds) : 0;
}

// Soft RLIMIT_NOFILE up to the hard limit.
inline void raise_fd_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace tavrik_bench
