#include "config.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tavrik_wsbridge::config {
namespace {

constexpr const char* PROGRAM = "tavrik-wsbridge";
constexpr const char* ABOUT =
    "WebSocket→UDP bridge in front of one or more ACE servers. Each WS connection announces its "
    "destination via a JSON handshake; binary frames after that carry only [port:u16][payload].";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// An unsigned decimal number that fits T, digits only (leading zeros allowed).
template <class T>
std::optional<T> parse_digits(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, is_digit)) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "a.b.c.d:port" or "[v6]:port", where the v6 part may carry a numeric scope ("fe80::1%2").
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_digits<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  boost::system::error_code ec;

  if (!host.starts_with('[')) {
    const auto v4 = ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return ip::tcp::endpoint(v4, *port);
  }

  if (host.size() < 2 || !host.ends_with(']')) return std::nullopt;
  host = host.substr(1, host.size() - 2);
  std::optional<std::uint32_t> scope = 0;
  if (const auto percent = host.find('%'); percent != std::string_view::npos) {
    scope = parse_digits<std::uint32_t>(host.substr(percent + 1));
    host = host.substr(0, percent);
  }
  if (!scope) return std::nullopt;
  auto v6 = ip::make_address_v6(std::string(host), ec);
  if (ec) return std::nullopt;
  v6.scope_id(*scope);
  return ip::tcp::endpoint(v6, *port);
}

// "+007" → "7", "-010" → "-10", "-0" → "0"; the text must already be a plain decimal number.
std::string normalize_decimal(std::string_view text) {
  const bool negative = text.front() == '-';
  if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
  const auto first = text.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? "0" : text.substr(first);
  return (negative && digits != "0") ? fmt::format("-{}", digits) : std::string(digits);
}

// Runs before the parser's own integer conversion, which would take "0x10" or " 80" and read
// "010" as octal: only a plain decimal number passes, with its leading zeros dropped. The
// range is left to the conversion, but for the refusal of 0 where at least 1 is wanted.
CLI::Validator plain_decimal(bool allow_negative, bool at_least_one = false) {
  return CLI::Validator(
      [allow_negative, at_least_one](std::string& value) -> std::string {
        if (!is_plain_decimal(value, allow_negative)) {
          return fmt::format("expected a decimal integer, got {:?}", value);
        }
        value = normalize_decimal(value);
        if (at_least_one && value == "0") return "expected at least 1, got 0";
        return {};
      },
      "", "DECIMAL");
}

// What a command line that ends the program leaves behind, printed by the parser's own
// formatting; any usage error exits with 2 whatever code the parser assigns it.
Exit exit_for(const CLI::App& app, const CLI::Error& error) {
  try {
    std::ostringstream out;
    std::ostringstream err;
    if (app.exit(error, out, err) == 0) return Exit{0, out.str(), ""};
    return Exit{2, "", err.str()};
  } catch (const std::exception& e) {
    return Exit{2, "", fmt::format("{}\n", e.what())};
  }
}

}  // namespace

bool is_plain_decimal(std::string_view text, bool allow_negative) {
  if (!text.empty() && (text.front() == '+' || (allow_negative && text.front() == '-'))) {
    text.remove_prefix(1);
  }
  return !text.empty() && std::ranges::all_of(text, is_digit);
}

Result<Config> Config::from_cli(Cli cli) {
  const auto listen = parse_socket_address(cli.listen);
  if (!listen) {
    return std::unexpected(Error("invalid socket address syntax")
                               .context(fmt::format("invalid --listen value: {}", cli.listen)));
  }
  return Config{*listen, cli.default_world_port_offset, cli.threads};
}

std::uint32_t Cli::default_threads() {
  return std::max(1u, std::thread::hardware_concurrency());
}

std::unique_ptr<CLI::App> make_app(Cli& cli) {
  auto app = std::make_unique<CLI::App>(ABOUT, PROGRAM);
  app->set_version_flag("--version", fmt::format("{} {}", PROGRAM, VERSION));
  app->add_option("--listen", cli.listen, "WS listen address (host:port)")
      ->type_name("LISTEN")
      ->capture_default_str();
  app->add_option("--default-world-port-offset", cli.default_world_port_offset,
                  "Default world-port offset relative to the announced login port. Used when a "
                  "handshake omits `world_port`. ACE convention is +1")
      ->type_name("DEFAULT_WORLD_PORT_OFFSET")
      ->capture_default_str()
      ->transform(plain_decimal(true));
  app->add_option("--threads", cli.threads,
                  "Worker threads running connections (default: number of cores)")
      ->type_name("THREADS")
      ->transform(plain_decimal(false, true));
  return app;
}

std::expected<void, Exit> run_parser(CLI::App& app, std::span<const char* const> args) {
  try {
    if (args.empty()) {
      std::vector<std::string> none;
      app.parse(none);
    } else {
      app.parse(static_cast<int>(args.size()), args.data());
    }
    return {};
  } catch (const CLI::Error& e) {
    return std::unexpected(exit_for(app, e));
  } catch (const std::exception& e) {
    return std::unexpected(Exit{2, "", fmt::format("{}\n", e.what())});
  }
}

std::expected<Cli, Exit> parse_command_line(std::span<const char* const> args) {
  try {
    Cli cli;
    const auto app = make_app(cli);
    if (auto parsed = run_parser(*app, args); !parsed) return std::unexpected(parsed.error());
    return cli;
  } catch (const std::exception& e) {
    // Only a fault in the option definitions themselves gets here.
    return std::unexpected(Exit{2, "", fmt::format("{}\n", e.what())});
  }
}

}  // namespace tavrik_wsbridge::config
