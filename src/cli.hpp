// What both command lines share: the version, how a command line that ends the program is
// reported, and the integer validators that accept plain decimal numbers only.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "config_file.hpp"
#include "error.hpp"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace tavrik_wsbridge::cli {

inline constexpr const char* VERSION = "0.1.0";

// A command line that ends the program before it runs: help or version (code 0, text for
// standard output) or a usage error (code 2, the parser's message for standard error).
struct Exit {
  int code = 0;
  std::string out;
  std::string err;
};

// Runs a parser over an argument list whose first element is the program name.
std::expected<void, Exit> run_parser(CLI::App& app, std::span<const char* const> args);

// Builds a program's parser with `make_app`, writing into a fresh `Cli`, and runs it.
template <class Cli, class MakeApp>
std::expected<Cli, Exit> parse(std::span<const char* const> args, MakeApp make_app) {
  try {
    Cli cli;
    const auto app = make_app(cli);
    if (auto parsed = run_parser(*app, args); !parsed) return std::unexpected(parsed.error());
    if constexpr (requires { cli.origins; }) cli.origins = origins_of(*app);
    return cli;
  } catch (const std::exception& e) {
    // Only a fault in the option definitions themselves gets here.
    return std::unexpected(Exit{2, "", fmt::format("{}\n", e.what())});
  }
}

// A value the program refuses after parsing, as the parser reports its own usage errors: the
// whole chain, then the hint to run --help; code 2.
Exit usage_error(const Error& error);

// Writes an Exit's texts to standard output and standard error; returns its code.
int report(const Exit& exit);

// Accepts only plain decimal integers ("80", "-2", "+7"), where the parser would also take
// "0x50" or " 80" and read "010" as octal; leading zeros are dropped ("010" is 10).
bool is_plain_decimal(std::string_view text, bool allow_negative);

// A validator that runs before the parser's own integer conversion: only a plain decimal
// number passes, with its leading zeros dropped. The range is left to the conversion, but
// for the refusal of 0 where at least 1 is wanted.
CLI::Validator plain_decimal(bool allow_negative, bool at_least_one = false);

// The same for a port number ("PORT" in the help), unsigned.
CLI::Validator port_number();

}  // namespace tavrik_wsbridge::cli
