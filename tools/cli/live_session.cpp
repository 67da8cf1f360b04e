#include "live_session.h"

#include <cmath>
#include <locale>
#include <optional>
#include <sstream>

#include "numbers.h"
#include "output.h"

namespace fieldlink::cli {
namespace {

constexpr std::size_t kMaxPoints = 255;  // Linearize counts its points in 8 bits

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

std::string amount(double reference, const std::string& unit) {
  return unit.empty() ? format("%g", reference) : format("%g %s", reference, unit.c_str());
}

}  // namespace

void add_live_options(CLI::App& command, LiveOptions& o) {
  command.add_option("--points", o.points_text, "the reference values, in order: R1,R2,...");
  command.add_option("--unit", o.unit, "the references' unit")->capture_default_str();
  command.add_flag("--no-prompt", o.no_prompt,
                   "take each go-ahead from the next line of standard input (for scripts)");
  command
      .add_option("--stable-readings", o.settling.readings,
                  "consecutive readings that make a stable one")
      ->check(CLI::Range(1u, 1000u))
      ->capture_default_str();
  command
      .add_option("--stable-within", o.settling.within,
                  "raw counts that those readings may spread over")
      ->check(CLI::Range(0u, 65535u))
      ->capture_default_str();
  command
      .add_option("--settle-timeout", o.settling.timeout_s,
                  "seconds to wait for a stable reading at each point")
      ->check(CLI::Range(0.01, 3600.0))
      ->capture_default_str();
  command.add_option("--interval", o.settling.interval_ms, "milliseconds between readings")
      ->check(CLI::Range(0u, 60000u))
      ->capture_default_str();
}

void check_live_options(LiveOptions& o) {
  if (o.points_text.empty()) throw UsageError("give the reference values: --points R1,R2,...");
  if (auto problem = tools::parse_number_list(o.points_text, kMaxPoints, o.references);
      !problem.empty())
    throw UsageError("--points: " + problem);
  for (double r : o.references)
    if (!std::isfinite(r)) throw UsageError("--points: a reference value must be finite");
  if (!o.no_prompt && !tools::LineInput::terminal()) {
    throw UsageError(
        "standard input is not a terminal: give --no-prompt to take each go-ahead from its next "
        "line");
  }
}

Progress::Progress(bool json) : stream_(json ? stderr : stdout), terminal_(is_terminal(stream_)) {}

void Progress::line(const std::string& text) const {
  end_passing();
  std::fprintf(stream_, "%s\n", text.c_str());
  std::fflush(stream_);
}

void Progress::prompt(const std::string& text) const {
  end_passing();
  std::fprintf(stream_, terminal_ ? "%s " : "%s\n", text.c_str());
  std::fflush(stream_);
}

void Progress::passing(const std::string& text) const {
  if (!terminal_) return;
#ifdef _WIN32
  std::string padded = text;
  padded.resize(std::max<std::size_t>(padded.size(), 79), ' ');
  std::fprintf(stream_, "\r%s", padded.c_str());
#else
  std::fprintf(stream_, "\r%s\033[K", text.c_str());
#endif
  std::fflush(stream_);
  passing_ = true;
}

void Progress::end_passing() const {
  if (!passing_) return;
#ifdef _WIN32
  std::fprintf(stream_, "\r%79s\r", "");
#else
  std::fprintf(stream_, "\r\033[K");
#endif
  passing_ = false;
}

std::vector<Capture> capture(const Session& session, const LiveOptions& o, tools::LineInput& input,
                             const Progress& progress, const std::function<bool()>& stopped) {
  const auto& refs = o.references;
  const std::size_t n = refs.size();
  const bool ask = !o.no_prompt;
  std::vector<std::optional<Capture>> taken(n);
  std::size_t i = 0;
  while (true) {
    const bool done = i == n;
    if (done) {
      progress.prompt(ask ? "All points done: press Enter to finish (r: repeat the last point)"
                          : format("all %zu points done", n));
    } else {
      const std::string what = amount(refs[i], o.unit);
      progress.prompt(
          ask ? "Place " + what +
                    " on the pan, then press Enter (s: skip this point, r: repeat the one before)"
              : format("point %zu of %zu: place %s on the pan", i + 1, n, what.c_str()));
    }
    const auto line = input.next();
    if (!line) {
      throw Failure(stopped() ? "the session was interrupted"
                              : "standard input ended before the session did");
    }
    const std::string answer = trim(*line);
    if (answer == "r") {
      if (i == 0) {
        progress.line("  there is no point before this one");
      } else {
        --i;
        progress.line("  repeating " + amount(refs[i], o.unit));
      }
    } else if (answer == "s" && !done) {
      taken[i].reset();
      progress.line("  " + amount(refs[i], o.unit) + ": skipped");
      ++i;
    } else if (!answer.empty()) {
      progress.line("  not understood: '" + answer + "' (" +
                    (done ? "an empty line to finish, r" : "an empty line, s or r") + ")");
    } else if (done) {
      break;
    } else {
      const std::string what = amount(refs[i], o.unit);
      StableReading r;
      try {
        r = wait_until_stable(session, o.settling, stopped, [&](const std::string& text) {
          progress.passing("  " + what + ": " + text);
        });
      } catch (const Failure& e) {
        progress.end_passing();
        throw Failure("at " + what + ": " + e.what());
      }
      progress.line(
          format("  %s: raw %u (mean %.1f of %u readings from %u to %u, stable after "
                 "%.1f s)",
                 what.c_str(), r.raw, r.mean, o.settling.readings, r.low, r.high, r.seconds));
      taken[i] = Capture{refs[i], r};
      ++i;
    }
  }
  std::vector<Capture> out;
  for (const auto& t : taken) {
    if (t) out.push_back(*t);
  }
  return out;
}

}  // namespace fieldlink::cli
