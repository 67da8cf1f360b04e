// The console's face of a session at the pan (cli::LiveSession, the same
// session that `calibrate --live` and `verify` walk at the terminal): the
// page starts it, shows each prompt and the stability progress, and sends
// the technician's go-ahead, skip and repeat, each naming the prompt it
// answers; the session's guards decide. A calibration ends in its record
// (the same files as --record) and a verification in its verdict.
//
// Its state goes to the pages as "calibration" events:
//   {"active", "mode", "unit", "references", "prompt": {...}, "progress",
//    "log": [...], "taken": [...], "result": {...} | null, "error",
//    "pan_check": {"problems": [...], "confirmed"} | null}
//
// When the first reference is 0 (the empty pan), the pan is looked at as the
// session starts (pan_check.h): a loaded or swinging pan is named, and the
// first capture is taken only when the pan, at rest, is as it should be
// (put right) or the technician confirms the pan as it is.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "degree_choice.h"
#include "live_feed.h"
#include "live_session.h"
#include "session.h"

namespace fieldlink::console {

struct WizardPlan {
  bool verify = false;             // else calibrate
  std::vector<double> references;  // in the order they are placed
  std::string unit = "g";
  cli::DegreeOption degree;         // calibrate
  std::optional<double> tolerance;  // calibrate (auto degree), verify
  std::vector<double> coeffs;       // verify
};

// Reads a plan from the page's JSON; throws std::invalid_argument saying
// what is wrong.
WizardPlan plan_of(const nlohmann::json& body);

class Wizard {
 public:
  // Records go into folders of `records` named by date and device.
  Wizard(LiveFeed& feed, std::string records, cli::Settling settling);

  // From the pages. begin() claims the wizard for `plan` (false when a
  // session runs already); the session itself then runs as run().
  bool begin(const WizardPlan& plan);
  bool answer(std::size_t prompt_id, cli::Answer answer);  // false: not taken
  // The technician takes the empty pan as it is, though the check before
  // the first point named what seems wrong with it (false: not taken).
  bool confirm_pan(std::size_t prompt_id);
  void cancel();
  bool active() const;
  nlohmann::json state() const;
  // The folder of the last record written; empty when none was.
  std::string record() const;

  // On the device's thread: walks the session begun to its end. `adopt`
  // gets the coefficients of a calibration taken.
  void run(const cli::Session& device, const std::function<bool()>& stopped,
           const std::function<void(const std::vector<double>&)>& adopt);

 private:
  struct Reply {
    std::size_t prompt_id;
    cli::Answer answer;
    bool confirm_pan = false;
  };
  // When the first point is the empty pan: a look at it as the session
  // starts; at its go-ahead, true when the pan is as it should be (as it
  // rests now), put right or confirmed. With mutex_ not held.
  void look_at_pan(const cli::Session& device, const cli::LiveSession& walk,
                   const std::function<bool()>& over);
  bool pan_ready(const cli::Session& device, const cli::LiveSession& walk,
                 const std::function<bool()>& over);
  void publish();  // with mutex_ held
  void end(const std::string& error);

  LiveFeed& feed_;
  std::string records_;
  cli::Settling settling_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  WizardPlan plan_;
  bool active_ = false;
  bool cancelled_ = false;
  std::deque<Reply> replies_;
  nlohmann::json state_ = {{"active", false}};
  bool pan_confirmed_ = false;
  std::string record_;
};

}  // namespace fieldlink::console
