/*
 * Gives each check a private directory made by mkdtemp, writes files with a chosen mode into it,
 * and removes the whole tree on destruction.
 */
#include "temp_dir.hpp"

#include <stdlib.h>  // mkdtemp
#include <sys/stat.h>

#include <catch2/catch.hpp>
#include <fstream>
#include <system_error>

namespace tavrik_wsbridge::checks {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrik-check-XXXXXX").string();
  REQUIRE(::mkdtemp(pattern.data()) != nullptr);
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::file(const std::string& name, std::string_view bytes,
                                    mode_t mode) const {
  const auto path = path_ / name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    REQUIRE(out.good());
  }
  // chmod sets the mode exactly, whatever the umask.
  REQUIRE(::chmod(path.c_str(), mode) == 0);
  return path;
}

}  // namespace tavrik_wsbridge::checks
