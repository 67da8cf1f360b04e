// fieldlink watch: state, weight and supply voltage, again and again.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "calibration.h"
#include "commands.h"
#include "numbers.h"

namespace fieldlink::cli {
namespace {

struct WatchOptions {
  unsigned count = 0;  // 0: until Ctrl-C
  unsigned interval_ms = 500;
  std::vector<double> coeffs;
  std::string unit;  // the calibration's
};

// Waits `ms` milliseconds, or less when a stop is requested; false then.
bool pause(unsigned ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!CommandLine::stopped() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !CommandLine::stopped();
}

// A read that fails is shown as such and the watch goes on; it fails at
// the end when any read failed.
void watch(const Session& s, const Output& out, const WatchOptions& o) {
  const bool live = !out.json() && is_terminal(stdout);
  unsigned failed = 0;
  unsigned n = 0;
  std::string cause;  // of the last failed read
  for (; (o.count == 0 || n < o.count) && !CommandLine::stopped(); ++n) {
    if (n > 0 && !pause(o.interval_ms)) break;
    unsigned short value = 0, state = 0, weight = 0, vcc = 0;
    const bool state_ok = ReadState(s.handle(), &value, &state) == 3;
    const bool weight_ok = ReadWeight(s.handle(), &weight) == 1;
    const bool vcc_ok = ReadVcc(s.handle(), &vcc) == 1;
    const bool ok = state_ok && weight_ok && vcc_ok;
    if (const std::string why = s.failure_cause(); !why.empty()) cause = why;
    if (!ok) ++failed;
    const auto value_of = calibrated(o.coeffs, weight);
    if (out.json()) {
      const auto j = [](bool read, unsigned v) { return read ? Json(v) : Json(); };
      Json m{{"sample", n + 1},
             {"ok", ok},
             {"state", j(state_ok, state)},
             {"value", j(state_ok, value)},
             {"weight", j(weight_ok, weight)},
             {"vcc", j(vcc_ok, vcc)}};
      if (value_of) m["calibrated"] = weight_ok ? Json(*value_of) : Json();
      out.result({}, m);
      continue;
    }
    const auto num = [](bool read, unsigned v) { return read ? std::to_string(v) : "-"; };
    std::string line = fmt::format("#{:<4} state {:<3} value {:<6} weight {:<6} vcc {:<6}", n + 1,
                                   num(state_ok, state), num(state_ok, value),
                                   num(weight_ok, weight), num(vcc_ok, vcc));
    line.erase(line.find_last_not_of(' ') + 1);
    if (value_of)
      line +=
          weight_ok ? " calibrated " + calibrated_text(o.coeffs, weight, o.unit) : " calibrated -";
    if (!ok) line += " (read failed)";
    if (live) {
#ifdef _WIN32
      fmt::print("\r{:<79}", line);  // covers the longer line before
#else
      fmt::print("\r{}\033[K", line);  // and clears what is left of the line
#endif
      std::fflush(stdout);
    } else {
      out.result(line, Json());
    }
  }
  if (live) fmt::print("\n");
  if (failed > 0) {
    throw Failure(
        fmt::format("watch: {} of {} samples had a failed read from {}", failed, n, s.name()) +
        (cause.empty() ? "" : " (last: " + cause + ")"));
  }
}

}  // namespace

void add_watch(CommandLine& line) {
  auto o = std::make_shared<WatchOptions>();
  auto* command = line.add_device("watch", "read state, weight and supply voltage again and again",
                                  [o](const Session& s, const Output& out) { watch(s, out, *o); });
  command->add_option("--count", o->count, "stop after N samples (0: at Ctrl-C)")
      ->check(tools::whole_number(0, 4294967295))
      ->capture_default_str();
  command->add_option("--interval", o->interval_ms, "milliseconds between samples")
      ->check(tools::whole_number(0, 3600000))
      ->capture_default_str();
  add_coeffs(command, o->coeffs, "also show the calibrated weight: C0,C1,...");
  command->add_option("--unit", o->unit, "the calibration's unit, shown after the weight");
}

}  // namespace fieldlink::cli
