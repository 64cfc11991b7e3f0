// The configuration file both programs take with --config FILE: TOML, one key per long option
// (its name without the dashes). CLI11's own reader (2.1) takes nearly any text (a '#' inside
// a string cuts it short, an array left open swallows the lines after it, an unknown key is
// reported without the file), so the file is read here with toml++ and each value handed to
// its option as CLI11 would, through the same validators as the command line's.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace CLI {
class App;
}

namespace tavrik_wsbridge::cli {

// A value as its option takes it: a string (as TOML reads it, escapes resolved), an integer
// (in decimal, whatever base the file wrote it in) or a boolean ("true", "false").
struct ConfigValue {
  enum class Type { string, integer, boolean };
  Type type = Type::string;
  std::string text;

  bool operator==(const ConfigValue&) const = default;
};

// One `key = value` or `key = [value, ...]` of the file, with the line the key stands on.
struct ConfigEntry {
  std::string key;
  std::vector<ConfigValue> values;
  bool array = false;
  std::size_t line = 0;
};

// Reads a configuration file's text as TOML (toml++) and returns its top-level keys in the
// order the file gives them: each a string, an integer, a boolean or an array of them. Text
// that is not TOML is refused with toml++'s description ("line 1: Error while parsing
// key-value pair: expected '=', saw '\"'"), which covers a key given twice and bytes that are
// not UTF-8; so is what no option has a use for, rather than guessed at: tables, dotted keys,
// inline tables, nested arrays, floats, dates and times ("line 3: tables ([name]) are not
// used: every key goes at the top level").
Result<std::vector<ConfigEntry>> read_config_text(std::string_view text);

// Where the options of a parsed command line got their values from the --config file: for
// each such option (its long name without dashes), "FILE: line N". An option the command line
// gave is not in it, nor one left at its default.
class Origins {
 public:
  void record(std::string option, std::string where);
  // "FILE: line N" for an option the file set.
  [[nodiscard]] std::optional<std::string_view> of(std::string_view option) const;
  // `error` under the place of the first of `options` that the file set, if any did: a value
  // that a program refuses after parsing is reported where it was written.
  [[nodiscard]] Error locate(Error error, std::initializer_list<std::string_view> options) const;
  // The same, as the failure a configuration's validation returns.
  [[nodiscard]] std::unexpected<Error> refuse(
      Error error, std::initializer_list<std::string_view> options) const {
    return std::unexpected(locate(std::move(error), options));
  }

 private:
  std::vector<std::pair<std::string, std::string>> places_;
};

// The origins of the values `app` took from its --config file in its last parse.
Origins origins_of(const CLI::App& app);

// Adds `--config FILE` to a program's parser (`help` describes it): every other long option
// may also come from the file, an option given on the command line winning over the file
// (a repeatable one's list from the command line replaces the file's). Usage errors name the
// file and the line: a file that does not read as above, a key that names no option (or
// config, help, version), a switch given anything but true or false, true or false for an
// option that takes a value, an array for an option that takes one value, a value the
// option's validators refuse.
void add_config_file_option(CLI::App& app, const std::string& help);

}  // namespace tavrik_wsbridge::cli
