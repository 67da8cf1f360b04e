// The terminal's face of a session at the device: prompts on standard
// output (standard error when standard output carries JSON), answers from
// standard input.
//
// At each point the tool asks for the reference (at a terminal: "Place
// 500 g on the pan, then press Enter"; with --no-prompt it prints the point
// and takes the next line of standard input as the go-ahead). The line
// answered decides:
//   (empty)   take the reading
//   s         skip this point
//   r         repeat the point before (its reading is taken again)
// After the last point one more line ends the session (an empty one), or
// repeats the last point (r). At a terminal, what was typed before a prompt
// appears is dropped: each answer is to the prompt shown. Ctrl-C, or the end
// of standard input, ends the session with nothing taken.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "line_input.h"
#include "live_session.h"

namespace fieldlink::cli {

// Where the session's progress goes: standard output, or standard error
// when standard output carries JSON.
class Progress {
 public:
  explicit Progress(bool json);
  void line(const std::string& text) const;     // a line of its own
  void prompt(const std::string& text) const;   // at a terminal: no line end, the answer follows
  void passing(const std::string& text) const;  // at a terminal: overwritten by the next one
  void end_passing() const;

 private:
  std::FILE* stream_;
  bool terminal_;
  mutable bool passing_ = false;
};

// Walks the session through to its end; returns its captures. `ask`: at a
// terminal, with prompts for people (else --no-prompt's lines). Throws
// Failure when the session is interrupted or cannot go on.
std::vector<Capture> run_at_terminal(LiveSession& session, bool ask, tools::LineInput& input,
                                     const Progress& progress,
                                     const std::function<bool()>& stopped);

}  // namespace fieldlink::cli
