// What the fuzz targets of the tools' input faces share: scratch files for
// what they hand to the tools' readers, and the way a broken promise ends
// the run.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fieldlink::fuzz {

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}
inline void require(bool condition, const char* what) {
  if (!condition) broken(what);
}

// A path of this process's own in the shared scratch folder (under the
// temporary folder), removed with everything below it when the Scratch
// goes: one execution's files leave nothing behind, however the fuzzer
// ends the process.
class Scratch {
 public:
  explicit Scratch(const char* name) {
    const auto folder = std::filesystem::temp_directory_path() / "fieldlink-fuzz";
    std::filesystem::create_directories(folder);
    path_ = folder / (std::string(name) + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }

  // Writes `size` bytes at `data` to the path.
  const Scratch& write(const void* data, std::size_t size) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return *this;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace fieldlink::fuzz
