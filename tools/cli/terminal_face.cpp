#include "terminal_face.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "output.h"
#include "text.h"

namespace fieldlink::cli {
namespace {

std::string prompt_text(const Prompt& p, const std::string& unit, bool ask) {
  if (p.done) {
    return ask ? "All points done: press Enter to finish (r: repeat the last point)"
               : fmt::format("all {} points done", p.count);
  }
  const std::string what = amount(p.reference, unit);
  if (ask) {
    return "Place " + what +
           " on the pan, then press Enter (s: skip this point, r: repeat the one before)";
  }
  return fmt::format("point {} of {}: place {} on the pan", p.point + 1, p.count, what);
}

std::optional<Answer> parse_answer(const std::string& text) {
  if (text.empty()) return Answer::GoAhead;
  if (text == "s") return Answer::Skip;
  if (text == "r") return Answer::Repeat;
  return std::nullopt;
}

}  // namespace

Progress::Progress(bool json) : stream_(json ? stderr : stdout), terminal_(is_terminal(stream_)) {}

void Progress::line(const std::string& text) const {
  end_passing();
  fmt::print(stream_, "{}\n", text);
  std::fflush(stream_);
}

void Progress::prompt(const std::string& text) const {
  end_passing();
  fmt::print(stream_, "{}{}", text, terminal_ ? " " : "\n");
  std::fflush(stream_);
}

void Progress::passing(const std::string& text) const {
  if (!terminal_) return;
#ifdef _WIN32
  fmt::print(stream_, "\r{:<79}", text);
#else
  fmt::print(stream_, "\r{}\033[K", text);
#endif
  std::fflush(stream_);
  passing_ = true;
}

void Progress::end_passing() const {
  if (!passing_) return;
#ifdef _WIN32
  fmt::print(stream_, "\r{:79}\r", "");
#else
  fmt::print(stream_, "\r\033[K");
#endif
  passing_ = false;
}

std::vector<Capture> run_at_terminal(LiveSession& session, bool ask, tools::LineInput& input,
                                     const Progress& progress,
                                     const std::function<bool()>& stopped) {
  while (!session.finished()) {
    const Prompt prompt = session.prompt();
    // A key pressed twice, or while the reading settled, is no answer to
    // the prompt about to be shown.
    if (ask) input.discard_typed_ahead();
    progress.prompt(prompt_text(prompt, session.unit(), ask));
    const auto line = input.next();
    if (!line) {
      throw Failure(stopped() ? "the session was interrupted"
                              : "standard input ended before the session did");
    }
    const std::string text = tools::trim(*line);
    const auto answer = parse_answer(text);
    if (!answer) {
      progress.line("  not understood: '" + text + "' (" +
                    (prompt.done ? "an empty line to finish, r" : "an empty line, s or r") + ")");
      continue;
    }
    Event event;
    try {
      event = session.answer(prompt.id, *answer, stopped, [&](const std::string& reading) {
        progress.passing("  " + amount(prompt.reference, session.unit()) + ": " + reading);
      });
    } catch (...) {
      progress.end_passing();
      throw;
    }
    if (event.kind != Event::Kind::Finished) progress.line("  " + event.text);
  }
  return session.captures();
}

}  // namespace fieldlink::cli
