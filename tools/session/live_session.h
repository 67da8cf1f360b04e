// A technician's session at the device, whatever face it is shown through
// (the terminal's prompts, the web console's wizard): reference weights are
// placed on the pan one after another, and for each the session waits for
// the reading to settle and takes it.
//
// The face shows prompt() and passes the technician's answer to answer():
//   GoAhead  at a point: the weight is on the pan, take the reading;
//            after the last point: finish the session
//   Skip     leave this point out
//   Repeat   go back to the point before (after the last point: the last)
// Every answer names the prompt it answers; an answer to a prompt that is no
// longer shown (a second press of Enter, a click on a page shown before) is
// refused and changes nothing.
//
// The session guards the points: a reading is not recorded, and the same
// point is asked for again with the reason, when
//   - it lies at the top or bottom of the weight word's range (the load is
//     beyond what the load cell measures),
//   - it has not moved from the previous point's reading though the
//     reference changed (the weight is not on the pan yet),
//   - it does not rise (or fall) with the references as the other points do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session.h"
#include "stable_reading.h"

namespace fieldlink::cli {

enum class Answer { GoAhead, Skip, Repeat };

// What the technician is asked now.
struct Prompt {
  std::size_t id = 0;        // what answer() must name; new with every prompt
  std::size_t point = 0;     // the reference asked for (index); count when done
  std::size_t count = 0;     // references in all
  double reference = 0;      // of `point` (0 when done)
  bool done = false;         // every point is through: GoAhead finishes
  std::string not_recorded;  // why the last reading at this point was refused; empty if none
};

// What an answer did.
struct Event {
  enum class Kind {
    Taken,          // the reading is recorded for the point
    NotRecorded,    // a reading was taken but refused: `text` says why
    Skipped,        // the point is left out
    Repeating,      // back to the point before
    NoPointBefore,  // Repeat at the first point: nothing happens
    Finished,       // the session is over; captures() holds the points
    Refused,        // the answer named a prompt no longer shown: nothing happens
  };
  Kind kind = Kind::Refused;
  std::size_t point = 0;  // the point it concerns
  double reference = 0;
  std::optional<StableReading> reading;  // Taken, NotRecorded
  std::string text;                      // for people: "500 g: raw 21003 (mean 21002.8 ...)"
};

struct Capture {
  double reference = 0;
  StableReading reading;
};

// How the references are written for people: "500 g", or "500" without a
// unit.
std::string amount(double reference, const std::string& unit);

class LiveSession {
 public:
  // `references` in the order they are placed on the pan (at least one).
  LiveSession(const Session& device, std::vector<double> references, std::string unit,
              Settling settling);

  const Prompt& prompt() const { return prompt_; }
  bool finished() const { return finished_; }

  // A GoAhead at a point reads the weight until it settles, on the
  // caller's thread: `show` gets a line of progress after each reading that
  // does not settle it, `stopped` ends the wait. Throws Failure when a read
  // fails, the reading does not settle in time or `stopped` says so (the
  // message then names the point: "at 500 g: ...").
  Event answer(std::size_t prompt_id, Answer answer, const std::function<bool()>& stopped,
               const std::function<void(const std::string&)>& show);

  // The points recorded, in the order of the references, without the
  // skipped ones.
  std::vector<Capture> captures() const;

  const std::string& unit() const { return unit_; }
  const Settling& settling() const { return settling_; }

 private:
  Event take(const std::function<bool()>& stopped,
             const std::function<void(const std::string&)>& show);
  std::string refusal(std::size_t point, const StableReading& reading) const;
  void ask(std::size_t point, std::string not_recorded = {});

  const Session& device_;
  std::vector<double> references_;
  std::string unit_;
  Settling settling_;
  std::vector<std::optional<StableReading>> taken_;
  Prompt prompt_;
  bool finished_ = false;
};

}  // namespace fieldlink::cli
