// Lines of standard input, read so that a request to stop (Ctrl-C,
// SIGTERM, or the reader's owner going away) is noticed while a tool waits
// for one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace fieldlink::tools {

class LineInput {
 public:
  // `stopped` tells whether the tool has been asked to stop.
  explicit LineInput(std::function<bool()> stopped) : stopped_(std::move(stopped)) {}

  // The next line without its line end; nothing at the end of the input or
  // once `stopped` says so.
  std::optional<std::string> next();

  // Drops what was typed and not yet read (at a terminal), so that the next
  // line is typed after this call.
  void discard_typed_ahead();

  static bool terminal();  // standard input is a terminal

 private:
  std::function<bool()> stopped_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace fieldlink::tools
