#include "control_input.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <locale>
#include <sstream>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

namespace fieldlink::sim {
namespace {

constexpr double kMaxLoad = 100000.0;  // grams; far beyond what the cell's word can show

void serve(const std::shared_ptr<Pan>& pan, const ControlInput::Reply& reply,
           const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  reply(obey(line, *pan, Pan::Clock::now()));
}

}  // namespace

std::string obey(const std::string& line, Pan& pan, Pan::Clock::time_point now) {
  std::istringstream in(line);
  in.imbue(std::locale::classic());
  std::string word;
  double grams = 0;
  std::string rest;
  if (in >> word && word == "load") {
    if (in >> grams && !(in >> rest) && std::isfinite(grams) && grams >= 0 && grams <= kMaxLoad) {
      pan.place(grams, now);
      char text[64];
      std::snprintf(text, sizeof text, "pan load %g g", grams);
      return text;
    }
    return "control: load takes one number of grams, 0 to 100000";
  }
  return "control: not understood (try: load GRAMS)";
}

#ifdef _WIN32

// A console or pipe read cannot be woken here: the thread is left to end
// with the process, and owns what it uses.
ControlInput::ControlInput(std::shared_ptr<Pan> pan, Reply reply) {
  std::thread([pan, reply, stop = stop_] {
    std::string line;
    while (!*stop && std::getline(std::cin, line)) {
      if (!*stop) serve(pan, reply, line);
    }
  }).detach();
}

ControlInput::~ControlInput() { *stop_ = true; }

#else

ControlInput::ControlInput(std::shared_ptr<Pan> pan, Reply reply) {
  reader_ = std::thread([pan, reply, stop = stop_] {
    std::string pending;
    char buffer[256];
    while (!*stop) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (poll(&input, 1, 50) <= 0) continue;
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;  // the input ended (or cannot be read): no more control lines
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        serve(pan, reply, pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  });
}

ControlInput::~ControlInput() {
  *stop_ = true;
  reader_.join();
}

#endif

}  // namespace fieldlink::sim
