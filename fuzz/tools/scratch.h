// What the fuzz targets of the tools' input faces share: scratch files for
// what they hand to the tools' readers, and the way a broken promise ends
// the run.
#pragma once

#include <fcntl.h>
#include <spawn.h>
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

// A folder of this process's own in the shared scratch folder for the
// process's whole life, removed however the process ends. libFuzzer leaves
// on a signal, a crash, a time-out or its memory limit by _Exit, past every
// destructor, and a worker of -jobs may be killed: so a watcher, a shell
// in a process group of its own that ignores signals, reads a pipe whose
// only writer is this process (the end is closed in every program the
// process starts) and removes the folder once the pipe closes, that is
// once the process is gone. A clean end removes it at once.
class ProcessFolder {
 public:
  explicit ProcessFolder(const char* name) : scratch_(name) {
    std::filesystem::create_directories(scratch_.path());
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;  // then only a clean end removes it
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string shell = "/bin/sh", option = "-c",
                script = "trap '' HUP INT QUIT TERM; cat >/dev/null; exec rm -rf -- \"$0\"",
                path = scratch_.string();
    char* argv[] = {shell.data(), option.data(), script.data(), path.data(), nullptr};
    pid_t watcher = 0;
    if (posix_spawn(&watcher, shell.c_str(), &actions, &attributes, argv, environ) == 0) {
      writer_ = ends[1];  // closed by the process's end (or the destructor)
    } else {
      ::close(ends[1]);
    }
    ::close(ends[0]);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProcessFolder() {
    if (writer_ >= 0) ::close(writer_);
  }
  ProcessFolder(const ProcessFolder&) = delete;
  ProcessFolder& operator=(const ProcessFolder&) = delete;

  const std::filesystem::path& path() const { return scratch_.path(); }

 private:
  Scratch scratch_;
  int writer_ = -1;
};

}  // namespace fieldlink::fuzz
