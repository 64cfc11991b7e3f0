// The sample lines of a Prometheus text exposition, for the checks that read /metrics.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrik_wsbridge::checks {

// Each sample line, "name{labels}" and its value, in the order written.
inline std::vector<std::pair<std::string, std::string>> exposed_samples(
    std::string_view exposition) {
  std::vector<std::pair<std::string, std::string>> samples;
  while (!exposition.empty()) {
    const auto end = exposition.find('\n');
    const auto line = exposition.substr(0, end);
    exposition.remove_prefix(end == std::string_view::npos ? exposition.size() : end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    const auto space = line.rfind(' ');
    samples.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
  }
  return samples;
}

}  // namespace tavrik_wsbridge::checks
