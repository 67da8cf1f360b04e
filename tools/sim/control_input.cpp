#include "control_input.h"

#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>

#include "line_input.h"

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

ControlInput::ControlInput(std::shared_ptr<Pan> pan, Reply reply)
    : reader_([pan, reply, stop = stop_] {
        tools::LineInput input([stop] { return stop->load(); });
        while (const auto line = input.next()) serve(pan, reply, *line);
      }) {
#ifdef _WIN32
  // A console or pipe read cannot be woken here: the thread is left to end
  // with the process, and owns what it uses.
  reader_.detach();
#endif
}

ControlInput::~ControlInput() {
  *stop_ = true;
  if (reader_.joinable()) reader_.join();
}

}  // namespace fieldlink::sim
