#include "sys/process_figures.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavrik_wsbridge::sys {

namespace {

// The system's boot time in seconds since the epoch ("btime" in /proc/stat).
std::optional<double> boot_time() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      double seconds = 0;
      if (stat >> seconds) return seconds;
      return std::nullopt;
    }
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view line) {
  const auto name_end = line.rfind(')');
  if (name_end == std::string_view::npos || name_end + 2 > line.size()) return std::nullopt;
  std::istringstream fields{std::string(line.substr(name_end + 2))};
  // Fields 3 onwards; utime and stime are 14 and 15, starttime 22, vsize 23, rss 24.
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  StatFields stat;
  fields >> stat.utime >> stat.stime;
  for (int field = 16; field < 22; ++field) fields >> skipped;
  fields >> stat.start_ticks >> stat.vsize >> stat.rss_pages;
  if (!fields) return std::nullopt;
  return stat;
}

std::optional<ProcessFigures> read_process_figures(const std::filesystem::path& dir) {
  std::ifstream stat_file(dir / "stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  const auto stat = parse_stat(line);
  if (!stat) return std::nullopt;
  const auto [utime, stime, start_ticks, vsize, rss_pages] = *stat;

  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  ProcessFigures figures;
  figures.cpu_seconds = static_cast<double>(utime + stime) / ticks;
  figures.resident_bytes = static_cast<std::uint64_t>(rss_pages > 0 ? rss_pages : 0) * page;
  figures.virtual_bytes = vsize;
  if (const auto boot = boot_time()) {
    figures.start_time = *boot + static_cast<double>(start_ticks) / ticks;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir / "fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++figures.open_fds;
  }
  rlimit limit{};
  if (dir == "/proc/self" && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    figures.max_fds = limit.rlim_cur;
  }
  return figures;
}

}  // namespace tavrik_wsbridge::sys
