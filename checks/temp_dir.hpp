// A directory of the check's own under the system's temporary directory, for files a check
// hands to the code under test (key files, say).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrik_wsbridge::checks {

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Writes `bytes` to `name` (replacing what it held) with `mode`; returns the file's path.
  std::filesystem::path file(const std::string& name, std::string_view bytes,
                             mode_t mode = 0600) const;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrik_wsbridge::checks
