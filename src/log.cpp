#include "log.hpp"

#include <fmt/ranges.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "ascii.hpp"

namespace tavrik_wsbridge::log {
namespace {

thread_local std::string* active_capture = nullptr;
thread_local std::string capture_buffer;
thread_local std::function<void()> capture_listener;

void notify_capture() {
  if (capture_listener) capture_listener();
}

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere else to report it
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The records an event loop's thread gathers (gather_on): written together once the handlers
// ready when the first of them was logged have run, so that what one burst of events logs
// leaves in one write(2) instead of one each. A Warn or worse leaves at once, with what was
// gathered before it; so does what a thread still holds when it ends.
struct Gathered {
  static constexpr std::size_t MAX_BYTES = 64 * 1024;

  ~Gathered() { write(); }

  void write() {
    flush_posted = false;
    if (records.empty()) return;
    write_all(records);
    records.clear();
  }

  boost::asio::io_context* context = nullptr;
  std::string records;
  bool flush_posted = false;
};

thread_local Gathered gathered;

// Writes each record to the calling thread's capture when one is active, else to stderr,
// gathered on an event loop's thread.
class OutputSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (active_capture != nullptr) {
      active_capture->append(formatted.data(), formatted.size());
      notify_capture();
      return;
    }
    if (gathered.context == nullptr) {
      std::fwrite(formatted.data(), 1, formatted.size(), stderr);
      return;
    }
    gathered.records.append(formatted.data(), formatted.size());
    if (msg.level >= spdlog::level::warn || gathered.records.size() > Gathered::MAX_BYTES) {
      gathered.write();
    } else if (!gathered.flush_posted) {
      gathered.flush_posted = true;
      boost::asio::post(*gathered.context, [] { gathered.write(); });
    }
  }
  void flush_() override {
    gathered.write();
    std::fflush(stderr);
  }
};

std::shared_ptr<OutputSink> shared_sink() {
  static auto sink = std::make_shared<OutputSink>();
  return sink;
}

std::shared_ptr<spdlog::logger> make_logger(std::string_view name) {
  auto logger = std::make_shared<spdlog::logger>(std::string(name), shared_sink());
  logger->set_level(spdlog::level::info);
  return logger;
}

spdlog::logger& bridge_logger() {
  static const auto logger = make_logger(BRIDGE_TARGET);
  return *logger;
}

spdlog::logger& shim_logger() {
  static const auto logger = make_logger(SHIM_TARGET);
  return *logger;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view name) {
  using spdlog::level::level_enum;
  static constexpr std::pair<std::string_view, level_enum> names[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug},       {"info", level_enum::info},
      {"warn", level_enum::warn},   {"warning", level_enum::warn},      {"error", level_enum::err},
      {"err", level_enum::err},     {"critical", level_enum::critical}, {"off", level_enum::off},
  };
  for (const auto& [text, level] : names) {
    if (text == name) return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void apply(spdlog::level::level_enum fallback, const Filter& filter) {
  for (spdlog::logger* logger : {&bridge_logger(), &shim_logger()}) {
    logger->set_level(filter.level_for(logger->name(), fallback));
  }
}

Filter env_filter() {
  const char* setting = std::getenv("SPDLOG_LEVEL");
  return Filter::parse(setting == nullptr ? "" : setting);
}

}  // namespace

spdlog::logger& bridge() {
  return bridge_logger();
}
spdlog::logger& shim() {
  return shim_logger();
}

Filter Filter::parse(std::string_view setting) {
  Filter filter;
  while (!setting.empty()) {
    const auto comma = setting.find(',');
    const std::string_view item = trim(setting.substr(0, comma));
    setting = comma == std::string_view::npos ? std::string_view{} : setting.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter.default_level = *level;
      } else {
        filter.ignored.emplace_back(item);
      }
      continue;
    }
    const std::string_view target = trim(item.substr(0, eq));
    if (auto level = parse_level(trim(item.substr(eq + 1))); level && !target.empty()) {
      filter.targets.insert_or_assign(std::string(target), *level);
    } else {
      filter.ignored.emplace_back(item);
    }
  }
  return filter;
}

spdlog::level::level_enum Filter::level_for(std::string_view target,
                                            spdlog::level::level_enum fallback) const {
  std::size_t best_length = 0;
  std::optional<spdlog::level::level_enum> best;
  for (const auto& [key, level] : targets) {
    const bool covers =
        target == key || (target.starts_with(key) && target.substr(key.size()).starts_with("::"));
    if (covers && key.size() >= best_length) {
      best_length = key.size();
      best = level;
    }
  }
  if (best) return *best;
  return default_level.value_or(fallback);
}

void init_for_program(spdlog::logger& program) {
  const Filter filter = env_filter();
  apply(spdlog::level::info, filter);
  if (!filter.ignored.empty()) {
    program.warn(
        "SPDLOG_LEVEL: ignored {}: a level is trace, debug, info, warn, error, critical or off, "
        "for every logger or as TARGET=LEVEL for one",
        printable(fmt::format("{}", fmt::join(filter.ignored, ", "))));
  }
}

void init_for_checks() {
  Filter filter = env_filter();
  filter.default_level = spdlog::level::debug;
  apply(spdlog::level::debug, filter);
}

Gathering::Gathering(boost::asio::io_context& context) : outer_(gathered.context) {
  gathered.write();
  gathered.context = &context;
}

Gathering::~Gathering() {
  gathered.write();
  gathered.context = outer_;
}

void flush() {
  gathered.write();
}

std::string redacted_url(std::string_view url) {
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  const auto fragment = url.find('#', query);
  const auto end = fragment == std::string_view::npos ? url.size() : fragment;
  std::string out(url.substr(0, query + 1));
  std::string_view rest = url.substr(query + 1, end - query - 1);
  bool first = true;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    // The parameter the bridge takes a token from, however its name is escaped.
    if (eq != std::string_view::npos && ascii::percent_decoded(name) == "token") {
      out += name;
      out += "=REDACTED";
    } else {
      out += item;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  out += url.substr(end);
  return out;
}

std::string printable(std::string_view text) {
  const auto needs_escape = [](unsigned char byte) {
    return byte < 0x20 || byte == 0x7F || byte == '\\' || byte == 0xC2;
  };
  if (std::ranges::none_of(text,
                           [&](char c) { return needs_escape(static_cast<unsigned char>(c)); })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls, in UTF-8.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                     static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

namespace capture {

void begin() {
  capture_buffer.clear();
  capture_listener = nullptr;
  active_capture = &capture_buffer;
}

void write(std::string_view text) {
  if (active_capture != nullptr) {
    active_capture->append(text);
    notify_capture();
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

const std::string& peek() {
  return capture_buffer;
}

void on_write(std::function<void()> listener) {
  capture_listener = std::move(listener);
}

std::string end() {
  capture_listener = nullptr;
  active_capture = nullptr;
  return std::exchange(capture_buffer, {});
}

}  // namespace capture
}  // namespace tavrik_wsbridge::log
