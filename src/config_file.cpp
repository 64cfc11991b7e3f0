#include "config_file.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "ascii.hpp"

namespace tavrik_wsbridge::cli {
namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// What a value without quotes may be made of: enough to take in the whole of a mistaken
// value (0.0.0.0:8080, 0x10, 1.5, 1979-05-27) and name it in the error.
bool is_bare_value_char(char c) {
  return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
}

using ascii::is_digit;

// TOML forbids these in comments and strings; a tab is allowed.
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

// TOML's decimal integer: an optional sign, no leading zero, underscores only between digits.
// Returns the text without its underscores.
std::optional<std::string> decimal_integer(std::string_view token) {
  std::string digits;
  std::string_view rest = token;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    digits.push_back(rest.front());
    rest.remove_prefix(1);
  }
  if (rest.empty() || !is_digit(rest.front())) return std::nullopt;
  if (rest.front() == '0' && rest.size() > 1) return std::nullopt;
  bool after_digit = false;
  for (const char c : rest) {
    if (is_digit(c)) {
      digits.push_back(c);
      after_digit = true;
    } else if (c == '_' && after_digit) {
      after_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!after_digit) return std::nullopt;
  return digits;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence `text` starts with (no overlong forms, no
// surrogates, nothing past U+10FFFF), 0 when it starts with none.
std::size_t utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < smallest[length] || code_point > 0x10FFFF) return 0;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<std::vector<ConfigEntry>> read() {
    if (auto valid = check_utf8(); !valid) return std::unexpected(std::move(valid.error()));
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    std::vector<ConfigEntry> entries;
    std::map<std::string, std::size_t, std::less<>> seen;
    for (;;) {
      skip_blanks();
      if (at_end()) return entries;
      if (peek() == '#') {
        if (auto skipped = skip_comment(); !skipped) return std::unexpected(skipped.error());
      }
      if (at_end()) return entries;
      if (at_newline()) {
        skip_newline();
        continue;
      }
      if (peek() == '[') {
        return problem("tables ([name]) are not used: every key goes at the top level");
      }
      auto entry = read_entry();
      if (!entry) return std::unexpected(std::move(entry.error()));
      if (const auto first = seen.find(entry->key); first != seen.end()) {
        return problem_at(entry->line, fmt::format("{:?} given twice (first on line {})",
                                                   entry->key, first->second));
      }
      seen.emplace(entry->key, entry->line);
      entries.push_back(std::move(*entry));
    }
  }

 private:
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  [[nodiscard]] bool at_newline() const {
    return peek() == '\n' || (peek() == '\r' && peek(1) == '\n');
  }
  void skip_newline() {
    pos_ += peek() == '\r' ? 2 : 1;
    ++line_;
  }
  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }

  [[nodiscard]] std::unexpected<Error> problem(std::string message) const {
    return problem_at(line_, std::move(message));
  }
  static std::unexpected<Error> problem_at(std::size_t line, std::string message) {
    return std::unexpected(Error(std::move(message)).context(fmt::format("line {}", line)));
  }

  Result<void> check_utf8() {
    std::size_t line = 1;
    for (std::size_t i = 0; i < text_.size();) {
      const auto length = utf8_sequence(text_.substr(i));
      if (length == 0) return problem_at(line, "not UTF-8 text");
      if (text_[i] == '\n') ++line;
      i += length;
    }
    return {};
  }

  // From '#' to the end of the line, which is left in place.
  Result<void> skip_comment() {
    while (!at_end() && !at_newline()) {
      if (is_control(peek())) return problem("control character in a comment");
      ++pos_;
    }
    return {};
  }

  // What may follow a value: blanks, a comment, the end of the line or of the text.
  Result<void> end_of_line() {
    skip_blanks();
    if (peek() == '#') return skip_comment();
    if (at_end() || at_newline()) return {};
    return problem("unexpected text after the value");
  }

  Result<ConfigEntry> read_entry() {
    ConfigEntry entry;
    entry.line = line_;
    auto key = read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    entry.key = std::move(*key);
    skip_blanks();
    if (peek() == '.') return problem("dotted keys (a.b = ...) are not used");
    if (peek() != '=') return problem(fmt::format("expected = after the key {:?}", entry.key));
    ++pos_;
    skip_blanks();
    if (peek() == '[') {
      entry.array = true;
      if (auto read = read_array(entry.values); !read) return std::unexpected(read.error());
    } else {
      auto value = read_scalar();
      if (!value) return std::unexpected(std::move(value.error()));
      entry.values.push_back(std::move(*value));
    }
    if (auto ended = end_of_line(); !ended) return std::unexpected(std::move(ended.error()));
    return entry;
  }

  Result<std::string> read_key() {
    if (peek() == '"' || peek() == '\'') {
      auto quoted = read_string();
      if (!quoted) return std::unexpected(std::move(quoted.error()));
      return std::move(quoted->text);
    }
    const auto start = pos_;
    while (is_bare_key_char(peek())) ++pos_;
    if (pos_ == start) {
      return problem(fmt::format("expected a key, got {:?}", std::string(1, peek())));
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  [[nodiscard]] std::unexpected<Error> unclosed(std::size_t opened) const {
    return problem(fmt::format("the array opened on line {} is not closed", opened));
  }

  Result<void> read_array(std::vector<ConfigValue>& values) {
    const auto opened = line_;
    ++pos_;
    // Blanks, line ends and comments may stand between the items.
    const auto skip_space = [&]() -> Result<void> {
      for (;;) {
        skip_blanks();
        if (peek() == '#') {
          if (auto skipped = skip_comment(); !skipped) return skipped;
        }
        if (!at_newline()) return {};
        skip_newline();
      }
    };
    for (;;) {
      if (auto skipped = skip_space(); !skipped) return skipped;
      if (at_end()) return unclosed(opened);
      if (peek() == ']') break;
      if (peek() == '[') return problem("arrays inside arrays are not used");
      auto value = read_scalar();
      if (!value) return std::unexpected(std::move(value.error()));
      values.push_back(std::move(*value));
      if (auto skipped = skip_space(); !skipped) return skipped;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') break;
      if (at_end()) return unclosed(opened);
      return problem("expected , or ] after an array item");
    }
    ++pos_;
    return {};
  }

  Result<ConfigValue> read_scalar() {
    if (peek() == '"' || peek() == '\'') return read_string();
    if (peek() == '{') return problem("inline tables ({...}) are not used");
    const auto start = pos_;
    while (is_bare_value_char(peek())) ++pos_;
    const std::string token(text_.substr(start, pos_ - start));
    if (token.empty()) return problem("expected a value");
    if (token == "true" || token == "false") return ConfigValue{ConfigValue::Type::boolean, token};
    if (auto digits = decimal_integer(token)) {
      return ConfigValue{ConfigValue::Type::integer, std::move(*digits)};
    }
    return problem(fmt::format(
        "{} is not a value here: write a string in quotes (\"...\"), an integer in decimal, or "
        "true or false",
        token));
  }

  Result<ConfigValue> read_string() {
    const char quote = peek();
    if (peek(1) == quote && peek(2) == quote) return problem("multi-line strings are not used");
    ++pos_;
    std::string text;
    for (;;) {
      if (at_end() || at_newline()) return problem("the string has no closing quote");
      const char c = peek();
      ++pos_;
      if (c == quote) return ConfigValue{ConfigValue::Type::string, std::move(text)};
      if (is_control(c)) return problem("control character in a string: write it as an escape");
      if (c == '\\' && quote == '"') {
        if (auto escaped = read_escape(text); !escaped) return std::unexpected(escaped.error());
        continue;
      }
      text.push_back(c);
    }
  }

  // After a backslash in a basic string.
  Result<void> read_escape(std::string& out) {
    const char c = peek();
    ++pos_;
    switch (c) {
      case 'b':
        out.push_back('\b');
        return {};
      case 't':
        out.push_back('\t');
        return {};
      case 'n':
        out.push_back('\n');
        return {};
      case 'f':
        out.push_back('\f');
        return {};
      case 'r':
        out.push_back('\r');
        return {};
      case '"':
        out.push_back('"');
        return {};
      case '\\':
        out.push_back('\\');
        return {};
      case 'u':
      case 'U': {
        const std::size_t length = c == 'u' ? 4 : 8;
        std::uint32_t code_point = 0;
        for (std::size_t i = 0; i < length; ++i) {
          const char h = peek();
          unsigned digit = 0;
          if (is_digit(h)) {
            digit = static_cast<unsigned>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            digit = static_cast<unsigned>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            digit = static_cast<unsigned>(h - 'A' + 10);
          } else {
            return problem(fmt::format("\\{} takes {} hexadecimal digits", c, length));
          }
          code_point = (code_point << 4) | digit;
          ++pos_;
        }
        if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
          return problem(fmt::format("\\{} escapes no Unicode character", c));
        }
        append_utf8(out, code_point);
        return {};
      }
      default:
        return problem(fmt::format("unknown escape \\{} in a string",
                                   is_control(c) ? std::string("(control)") : std::string(1, c)));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

// Reads the file --config names and applies its entries to the options their keys name, each
// through the option's own validators, so that an error in a value also names the file and
// the line. CLI11 is handed nothing further to apply.
class ConfigFileFormat final : public CLI::Config {
 public:
  // Far above any real configuration.
  static constexpr std::size_t MAX_FILE_SIZE = 1 << 20;

  ConfigFileFormat(CLI::App& app, const CLI::Option& file_option)
      : app_(app), file_option_(file_option) {}

  std::string to_config(const CLI::App* app, bool default_also, bool write_description,
                        std::string prefix) const override {
    return CLI::ConfigTOML().to_config(app, default_also, write_description, std::move(prefix));
  }

  [[nodiscard]] const Origins& origins() const { return origins_; }

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    // CLI11 reads the files it is given last first; more than one is refused after.
    const auto& given = file_option_.results();
    const std::string file = given.empty() ? std::string("--config") : given.back();
    // Bounded: the name may lead to a device that never ends (/dev/zero).
    std::string text(MAX_FILE_SIZE + 1, '\0');
    input.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (input.bad()) throw CLI::FileError(fmt::format("{}: the file could not be read", file));
    text.resize(static_cast<std::size_t>(input.gcount()));
    if (text.size() > MAX_FILE_SIZE) {
      throw CLI::ConfigError(fmt::format("{}: larger than {} bytes", file, MAX_FILE_SIZE));
    }
    origins_ = Origins();
    auto entries = read_config_text(text);
    if (!entries) throw CLI::ConfigError(fmt::format("{}: {:#}", file, entries.error()));
    for (auto& entry : *entries) {
      try {
        apply(file, entry);
      } catch (const CLI::ParseError& e) {
        throw CLI::ConfigError(fmt::format("{}: line {}: {}", file, entry.line, e.what()));
      }
    }
    return {};
  }

 private:
  // What CLI11 does with a value from a file, once the entry is known to fit its option. An
  // option the command line gave keeps the command line's value; an empty list leaves the
  // option as if the file did not name it.
  void apply(const std::string& file, ConfigEntry& entry) const {
    CLI::Option* option = option_named(entry.key);
    if (option == nullptr) throw CLI::ConfigError(unknown_key(entry.key));
    if (auto wrong = mismatch(*option, entry)) throw CLI::ConfigError(*wrong);
    if (!option->empty() || entry.values.empty()) return;
    origins_.record(option->get_lnames().front(), fmt::format("{}: line {}", file, entry.line));
    if (option->get_expected_min() == 0) {
      option->add_result(option->get_flag_value(entry.key, entry.values.front().text));
      return;
    }
    std::vector<std::string> values;
    for (auto& value : entry.values) values.push_back(std::move(value.text));
    option->add_result(std::move(values));
    option->run_callback();
  }

  // The option a key names: a long name of an option a file may set.
  [[nodiscard]] CLI::Option* option_named(std::string_view key) const {
    for (CLI::Option* option : app_.get_options()) {
      if (option == app_.get_help_ptr() || option == app_.get_help_all_ptr() ||
          option == app_.get_version_ptr() || option == app_.get_config_ptr() ||
          !option->get_configurable()) {
        continue;
      }
      if (std::ranges::find(option->get_lnames(), key) != option->get_lnames().end()) {
        return option;
      }
    }
    return nullptr;
  }

  [[nodiscard]] std::string unknown_key(const std::string& key) const {
    std::string dashed = key;
    std::ranges::replace(dashed, '_', '-');
    if (dashed != key && option_named(dashed) != nullptr) {
      return fmt::format("unknown key {:?} (did you mean {:?}?)", key, dashed);
    }
    return fmt::format("unknown key {:?}", key);
  }

  // Why the entry's values do not fit the option, if they do not.
  static std::optional<std::string> mismatch(const CLI::Option& option, const ConfigEntry& entry) {
    const auto is_boolean = [](const ConfigValue& value) {
      return value.type == ConfigValue::Type::boolean;
    };
    if (option.get_expected_min() == 0) {
      if (entry.array || !is_boolean(entry.values.front())) {
        return fmt::format("{} takes true or false", entry.key);
      }
      return std::nullopt;
    }
    if (std::ranges::any_of(entry.values, is_boolean)) {
      return fmt::format("{} takes a value, not true or false", entry.key);
    }
    const bool repeatable = option.get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll ||
                            option.get_items_expected_max() > 1;
    if (entry.array && !repeatable) {
      return fmt::format("{} takes one value, not an array", entry.key);
    }
    return std::nullopt;
  }

  CLI::App& app_;
  const CLI::Option& file_option_;
  // Filled as the file is applied: CLI11 reads it through this const interface.
  mutable Origins origins_;
};

}  // namespace

void Origins::record(std::string option, std::string where) {
  places_.emplace_back(std::move(option), std::move(where));
}

std::optional<std::string_view> Origins::of(std::string_view option) const {
  const auto found = std::ranges::find(places_, option, &decltype(places_)::value_type::first);
  if (found == places_.end()) return std::nullopt;
  return found->second;
}

Error Origins::locate(Error error, std::initializer_list<std::string_view> options) const {
  for (const auto option : options) {
    if (const auto where = of(option)) return std::move(error).context(std::string(*where));
  }
  return error;
}

Origins origins_of(const CLI::App& app) {
  const auto format = std::dynamic_pointer_cast<ConfigFileFormat>(app.get_config_formatter());
  return format ? format->origins() : Origins();
}

Result<std::vector<ConfigEntry>> read_config_text(std::string_view text) {
  return Reader(text).read();
}

void add_config_file_option(CLI::App& app, const std::string& help) {
  CLI::Option* option = app.set_config("--config", "", help);
  // Without a name CLI11 would read no file and say nothing.
  option->type_name("FILE")->check(CLI::Validator(
      [](std::string& value) -> std::string {
        return value.empty() ? "expected the name of a file" : std::string();
      },
      "", "FILE"));
  app.config_formatter(std::make_shared<ConfigFileFormat>(app, *option));
}

}  // namespace tavrik_wsbridge::cli
