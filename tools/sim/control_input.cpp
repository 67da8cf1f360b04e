#include "control_input.h"

#include <fmt/format.h>

#include <cmath>
#include <locale>
#include <sstream>

#include "line_input.h"

namespace fieldlink::sim {
namespace {

constexpr double kMaxLoad = 100000.0;  // grams; far beyond what the cell's word can show

void serve(const Pans& pans, const ControlInput::Reply& reply, const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  reply(obey(line, pans, Pan::Clock::now()));
}

std::string usage(const Pans& pans) {
  return pans.size() == 1 ? "load GRAMS"
                          : fmt::format("device K load GRAMS, K 1 to {}", pans.size());
}

}  // namespace

std::string obey(const std::string& line, const Pans& pans, Pan::Clock::time_point now) {
  std::istringstream in(line);
  in.imbue(std::locale::classic());
  std::string word;
  std::size_t device = 0;  // 0: not named
  if (!(in >> word)) return fmt::format("control: not understood (try: {})", usage(pans));
  if (word == "device") {
    std::string number;
    in >> number;
    std::size_t used = 0;
    try {
      device = std::stoul(number, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != number.size() || device < 1 || device > pans.size())
      return pans.size() == 1
                 ? fmt::format("control: no device {} (one device here; try: {})", number,
                               usage(pans))
                 : fmt::format("control: no device {} (devices 1 to {})", number, pans.size());
    if (!(in >> word)) word.clear();
  }
  if (word != "load") return fmt::format("control: not understood (try: {})", usage(pans));
  if (device == 0 && pans.size() > 1)
    return fmt::format("control: which device? (try: {})", usage(pans));
  double grams = 0;
  std::string rest;
  if (!(in >> grams) || (in >> rest) || !std::isfinite(grams) || grams < 0 || grams > kMaxLoad)
    return "control: load takes one number of grams, 0 to 100000";
  pans[device == 0 ? 0 : device - 1]->place(grams, now);
  return device == 0 ? fmt::format("pan load {:g} g", grams)
                     : fmt::format("device {}: pan load {:g} g", device, grams);
}

// The thread holds copies of the pans, the reply and the shared flag, never `this`, so it may
// outlive the object.
ControlInput::ControlInput(Pans pans, Reply reply)
    : reader_([pans = std::move(pans), reply, stop = stop_] {
        tools::LineInput input([stop] { return stop->load(); });
        while (const auto line = input.next()) serve(pans, reply, *line);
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
