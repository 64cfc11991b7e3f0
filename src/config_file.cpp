#include "config_file.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

namespace tavrik_wsbridge::cli {
namespace {

// "line N", the place every refusal of the file's text starts with.
std::unexpected<Error> refused_on_line(std::size_t line, std::string message) {
  return std::unexpected(Error(std::move(message)).context(fmt::format("line {}", line)));
}

// The whole text as TOML. toml++ throws on text that does not read; this is the one place
// its exception becomes an Error.
Result<toml::table> parse_toml_text(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return refused_on_line(e.source().begin.line, std::string(e.description()));
  }
}

// Line `number` (counted from 1) of `text`, empty past its end.
std::string_view line_of_text(std::string_view text, std::size_t number) {
  for (; number > 1; --number) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  return text.substr(0, text.find('\n'));
}

// Why a table given as a key's value (or as an array's item) is refused: the file has one
// table, the top level. A `[name]` header, a dotted key and an inline table all read as a
// nested table; a header is told apart by the line the table starts on.
std::string nested_table_refusal(const toml::table& table, std::string_view text) {
  if (table.is_inline()) return "inline tables ({...}) are not used";
  const auto line = line_of_text(text, table.source().begin.line);
  if (const auto first = line.find_first_not_of(" \t");
      first != std::string_view::npos && line[first] == '[') {
    return "tables ([name]) are not used: every key goes at the top level";
  }
  return "dotted keys (a.b = ...) are not used";
}

// A scalar as its option takes it: a string as it reads, an integer in decimal whatever base
// the file wrote it in, a boolean as true or false. Floats, dates and times name no value of
// any option.
std::expected<ConfigValue, std::string> scalar_value(const toml::node& node) {
  if (const auto* text = node.as_string()) {
    return ConfigValue{ConfigValue::Type::string, text->get()};
  }
  if (const auto* integer = node.as_integer()) {
    return ConfigValue{ConfigValue::Type::integer, fmt::format("{}", integer->get())};
  }
  if (const auto* boolean = node.as_boolean()) {
    return ConfigValue{ConfigValue::Type::boolean, boolean->get() ? "true" : "false"};
  }
  std::ostringstream written;
  node.visit([&](const auto& value) { written << value; });
  return std::unexpected(fmt::format(
      "{} is not a value here: write a string in quotes (\"...\"), an integer, or true or false",
      written.str()));
}

// The entry a top-level key makes, or why its value fits no option.
std::expected<ConfigEntry, std::string> entry_of(const toml::key& key, const toml::node& node,
                                                 std::string_view text) {
  if (const auto* table = node.as_table()) {
    return std::unexpected(nested_table_refusal(*table, text));
  }
  ConfigEntry entry;
  entry.key = std::string(key.str());
  entry.line = key.source().begin.line;
  const auto* array = node.as_array();
  if (array == nullptr) {
    auto value = scalar_value(node);
    if (!value) return std::unexpected(std::move(value.error()));
    entry.values.push_back(std::move(*value));
    return entry;
  }
  entry.array = true;
  for (const toml::node& item : *array) {
    if (const auto* table = item.as_table()) {
      return std::unexpected(nested_table_refusal(*table, text));
    }
    if (item.is_array()) return std::unexpected("arrays inside arrays are not used");
    auto value = scalar_value(item);
    if (!value) return std::unexpected(std::move(value.error()));
    entry.values.push_back(std::move(*value));
  }
  return entry;
}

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
  auto table = parse_toml_text(text);
  if (!table) return std::unexpected(std::move(table.error()));
  // toml++ keeps a table's keys in name order; the file's order is the one to report in.
  std::vector<std::pair<const toml::key*, const toml::node*>> keys;
  for (const auto& [key, node] : *table) keys.emplace_back(&key, &node);
  std::ranges::sort(keys, {}, [](const auto& pair) {
    const auto& begin = pair.first->source().begin;
    return std::pair(begin.line, begin.column);
  });
  std::vector<ConfigEntry> entries;
  for (const auto& [key, node] : keys) {
    auto entry = entry_of(*key, *node, text);
    if (!entry) return refused_on_line(key->source().begin.line, std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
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
