// A program that a benchmark starts beside itself (a peer to talk to, or the
// simulator under load): its standard output comes through a pipe, and it is
// ended (SIGTERM) and waited for when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace fieldlink::bench {

class ChildProcess {
 public:
  ChildProcess(const std::string& program, std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + program);
    }
    output_ = out[0];
  }
  ~ChildProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(output_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads its output until `marker` has appeared and returns what was read,
  // which may run past the marker; throws if the output ends first. What it
  // prints later stays in the pipe.
  std::string read_until(std::string_view marker) {
    std::string text;
    char buffer[256];
    while (text.find(marker) == std::string::npos) {
      const ssize_t n = read(output_, buffer, sizeof buffer);
      if (n <= 0)
        throw std::runtime_error("the program ended before printing \"" + std::string(marker) +
                                 "\": " + text);
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

}  // namespace fieldlink::bench
