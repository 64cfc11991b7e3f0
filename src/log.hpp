// Logging: one named spdlog logger per target, levels from SPDLOG_LEVEL, and a per-thread
// capture that the self-check harness uses to show a check's records only when it fails.
#pragma once

#include <fmt/ostream.h>
#include <spdlog/logger.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik_wsbridge::log {

inline constexpr std::string_view BRIDGE_TARGET = "tavrik_wsbridge::bridge";
inline constexpr std::string_view SHIM_TARGET = "tavrik_wsbridge::shim";

spdlog::logger& bridge();
spdlog::logger& shim();

// A level filter in the syntax of SPDLOG_LEVEL: "info", "tavrik_wsbridge::bridge=trace",
// "warn,tavrik_wsbridge::shim=debug". A target key also matches targets below it
// ("tavrik_wsbridge=debug" covers both loggers); the longest key wins. An item that names
// no level is left out (and kept in `ignored`), as a program should never refuse to start
// over its log filter.
struct Filter {
  std::optional<spdlog::level::level_enum> default_level;
  std::map<std::string, spdlog::level::level_enum, std::less<>> targets;
  std::vector<std::string> ignored;

  static Filter parse(std::string_view setting);
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target,
                                                    spdlog::level::level_enum fallback) const;
};

// Programs: records go to standard error; SPDLOG_LEVEL decides, Info when it is silent. What
// SPDLOG_LEVEL holds that is not understood is named in one warning on `program`'s logger.
void init_for_program(spdlog::logger& program);

// Around the run() of the thread that runs `context`: while it lives, the records this thread
// writes to standard error are gathered and written together (one write(2)) once the handlers
// ready on `context` when the first was logged have run, instead of one system call each. A
// Warn or worse is written at once, with what was gathered before it; what is still gathered
// when it goes is written then.
class Gathering {
 public:
  explicit Gathering(boost::asio::io_context& context);
  ~Gathering();
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;

 private:
  boost::asio::io_context* outer_;
};

// Writes what this thread has gathered: before a program writes to standard error itself.
void flush();

// Checks: default level Debug for every target (replacing a bare level from SPDLOG_LEVEL),
// per-target settings from SPDLOG_LEVEL kept. Safe to call from every check.
void init_for_checks();

// A client-chosen text made safe for a log line: control characters (C0, DEL, C1) and the
// backslash are escaped ("\\0", "\\n", "\\x1b", "\\u{85}", "\\\\"), so a client can neither
// cut a record short nor forge one.
std::string printable(std::string_view text);

// A URL as it may be logged: the value of every `token` query parameter (a connect token) is
// replaced by "REDACTED"; the rest is kept as given.
std::string redacted_url(std::string_view url);

// Per-thread capture of everything the loggers write (and of what the check runner adds to
// it). While a capture is active on a thread, records written on that thread go into it
// instead of standard error.
namespace capture {
void begin();
void write(std::string_view text);
[[nodiscard]] const std::string& peek();
// Called on this thread after each write into its capture (replacing any earlier listener;
// an empty function removes it). The checks wait on log records with it.
void on_write(std::function<void()> listener);
// Ends the capture and hands back what it holds.
std::string end();
}  // namespace capture

}  // namespace tavrik_wsbridge::log

// Network values render in their usual text form ("1.2.3.4", "[::1]:9000").
template <>
struct fmt::formatter<boost::asio::ip::address> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<boost::asio::ip::tcp::endpoint> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<boost::asio::ip::udp::endpoint> : fmt::ostream_formatter {};
