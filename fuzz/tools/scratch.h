// What the fuzz targets of the tools' input faces share: a scratch folder
// of their own for the files they hand to the tools' readers, and the way
// a broken promise ends the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fieldlink::fuzz {

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}
inline void require(bool condition, const char* what) {
  if (!condition) broken(what);
}

// A folder of this process's own under the temporary folder, made at the
// first call and removed at exit.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fieldlink-fuzz-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) broken("no scratch folder");
    std::atexit([] { std::filesystem::remove_all(scratch_folder()); });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// `bytes` written to the scratch file `name`: its path.
inline std::string scratch_file(const char* name, const std::uint8_t* data, std::size_t size) {
  const auto path = scratch_folder() / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path.string();
}

}  // namespace fieldlink::fuzz
