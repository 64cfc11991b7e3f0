#include "cli.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "ascii.hpp"

namespace tavrik_wsbridge::cli {
namespace {

using ascii::is_digit;

// "+007" → "7", "-010" → "-10", "-0" → "0"; the text must already be a plain decimal number.
std::string normalize_decimal(std::string_view text) {
  const bool negative = text.front() == '-';
  if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
  const auto first = text.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? "0" : text.substr(first);
  return (negative && digits != "0") ? fmt::format("-{}", digits) : std::string(digits);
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

// Why a configuration file cannot be read: CLI11 names the file but only guesses the reason
// ("missing?").
std::string unreadable_file(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return fmt::format("cannot read {}: {}", path, ec.message());
  if (std::filesystem::is_directory(status)) {
    return fmt::format("cannot read {}: a directory", path);
  }
  std::ifstream file(path);
  if (!file) {
    return fmt::format("cannot read {}: {}", path, std::generic_category().message(errno));
  }
  return fmt::format("cannot read {}", path);
}

// The required options a parse left without a value, in the order of the help.
std::vector<std::string> missing_required(const CLI::App& app) {
  std::vector<std::string> missing;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_required() && option->count() == 0) missing.push_back(option->get_name());
  }
  return missing;
}

// Why a text is not a plain decimal number, in the words a newcomer needs.
std::string not_decimal(const std::string& value, bool allow_negative, const char* what) {
  if (!allow_negative && value.starts_with('-') && is_plain_decimal(value.substr(1), false)) {
    return fmt::format("expected 0 or more, got {}", value);
  }
  return fmt::format("expected {}, got {:?}", what, value);
}

}  // namespace

std::expected<void, Exit> run_parser(CLI::App& app, std::span<const char* const> args) {
  try {
    if (args.empty()) {
      std::vector<std::string> none;
      app.parse(none);
    } else {
      app.parse(static_cast<int>(args.size()), args.data());
    }
    return {};
  } catch (const CLI::FileError& e) {
    const CLI::Option* file = app.get_config_ptr();
    if (file == nullptr || file->results().empty()) return std::unexpected(exit_for(app, e));
    return std::unexpected(exit_for(app, CLI::FileError(unreadable_file(file->results().back()))));
  } catch (const CLI::RequiredError& e) {
    // CLI11 names the first required option missing; all of them are named here.
    const auto missing = missing_required(app);
    if (missing.size() < 2) return std::unexpected(exit_for(app, e));
    const std::string last = missing.back();
    const std::string rest = fmt::format("{}", fmt::join(missing.begin(), missing.end() - 1, ", "));
    return std::unexpected(
        exit_for(app, CLI::RequiredError(fmt::format("{} and {} are required", rest, last),
                                         CLI::ExitCodes::RequiredError)));
  } catch (const CLI::Error& e) {
    return std::unexpected(exit_for(app, e));
  } catch (const std::exception& e) {
    return std::unexpected(Exit{2, "", fmt::format("{}\n", e.what())});
  }
}

Exit usage_error(const Error& error) {
  return Exit{2, "", fmt::format("{:#}\nRun with --help for more information.\n", error)};
}

int report(const Exit& exit) {
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  return exit.code;
}

bool is_plain_decimal(std::string_view text, bool allow_negative) {
  if (!text.empty() && (text.front() == '+' || (allow_negative && text.front() == '-'))) {
    text.remove_prefix(1);
  }
  return !text.empty() && std::ranges::all_of(text, is_digit);
}

CLI::Validator plain_decimal(bool allow_negative, bool at_least_one) {
  return CLI::Validator(
      [allow_negative, at_least_one](std::string& value) -> std::string {
        if (!is_plain_decimal(value, allow_negative)) {
          return not_decimal(value, allow_negative, "a decimal integer");
        }
        value = normalize_decimal(value);
        if (at_least_one && value == "0") return "expected at least 1, got 0";
        return {};
      },
      "", "DECIMAL");
}

CLI::Validator port_number() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (!is_plain_decimal(value, false)) {
          return fmt::format("expected a decimal port number, got {:?}", value);
        }
        value = normalize_decimal(value);
        return {};
      },
      "", "PORT");
}

}  // namespace tavrik_wsbridge::cli
