#include "wizard.h"

#include <fmt/core.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "calibration.h"
#include "calibration_plan.h"
#include "json_text.h"
#include "output.h"
#include "pan_check.h"
#include "record.h"
#include "session_outcome.h"

namespace fieldlink::console {
namespace {

using Json = nlohmann::json;
using Kind = cli::Event::Kind;

// Answers that wait while a reading is taken (clicks in a row); beyond
// them an answer is refused, not kept.
constexpr std::size_t kMostAnswersWaiting = 16;

double finite_number(const Json& value, const std::string& name) {
  if (!value.is_number() || !std::isfinite(value.get<double>()))
    throw std::invalid_argument(name + ": a finite number");
  return value.get<double>();
}

std::vector<double> numbers_of(const Json& body, const std::string& name, std::size_t most) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_array() || it->empty() || it->size() > most)
    throw std::invalid_argument(fmt::format("{}: a list of 1 to {} numbers", name, most));
  std::vector<double> out;
  for (const auto& v : *it) out.push_back(finite_number(v, name));
  return out;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Taken:
      return "taken";
    case Kind::NotRecorded:
      return "not recorded";
    case Kind::Skipped:
      return "skipped";
    case Kind::Repeating:
      return "repeating";
    case Kind::NoPointBefore:
      return "no point before";
    case Kind::Finished:
      return "finished";
    case Kind::Refused:
      return "refused";
  }
  return "";
}

Json prompt_json(const cli::Prompt& p) {
  return Json{{"id", p.id},       {"point", p.point},
              {"count", p.count}, {"reference", p.reference},
              {"done", p.done},   {"not_recorded", p.not_recorded}};
}

}  // namespace

WizardPlan plan_of(const Json& body) {
  if (!body.is_object()) throw std::invalid_argument("the body is not a JSON object");
  WizardPlan plan;
  const std::string mode = body.value("mode", "");
  if (mode != "calibrate" && mode != "verify")
    throw std::invalid_argument("mode: calibrate or verify");
  plan.verify = mode == "verify";
  plan.references = numbers_of(body, "references", cli::kMaxPoints);
  if (const auto it = body.find("unit"); it != body.end()) {
    if (!it->is_string()) throw std::invalid_argument("unit: a text");
    if (const std::string problem = cli::unit_problem(it->get<std::string>()); !problem.empty())
      throw std::invalid_argument("unit: " + problem);
    plan.unit = it->get<std::string>();
  }
  if (const auto it = body.find("tolerance"); it != body.end() && !it->is_null()) {
    plan.tolerance = finite_number(*it, "tolerance");
    if (*plan.tolerance < 0) throw std::invalid_argument("tolerance: a number of at least 0");
  }
  if (plan.verify) {
    plan.coeffs = numbers_of(body, "coeffs", 5);
    if (!plan.tolerance) throw std::invalid_argument("tolerance: a verification needs one");
    return plan;
  }
  const Json degree = body.value("degree", Json("auto"));
  if (degree.is_number_integer() && degree >= 0 && degree <= cli::kHighestDegree) {
    plan.degree.fixed = degree.get<int>();
  } else if (degree != "auto") {
    throw std::invalid_argument("degree: 0 to 4, or auto");
  }
  if (const auto problem = cli::plan_problem(plan.degree, plan.tolerance, plan.references.size()))
    throw std::invalid_argument(
        (problem->field == cli::PlanProblem::Field::tolerance ? "tolerance: " : "references: ") +
        problem->text);
  return plan;
}

Wizard::Wizard(LiveFeed& feed, std::string records, cli::Settling settling)
    : feed_(feed), records_(std::move(records)), settling_(settling) {}

bool Wizard::begin(const WizardPlan& plan) {
  std::lock_guard lock(mutex_);
  if (active_) return false;
  active_ = true;
  cancelled_ = false;
  pan_confirmed_ = false;
  replies_.clear();
  plan_ = plan;
  state_ = Json{{"active", true},       {"mode", plan.verify ? "verify" : "calibrate"},
                {"unit", plan.unit},    {"references", plan.references},
                {"prompt", nullptr},    {"progress", "waiting for the device"},
                {"log", Json::array()}, {"taken", Json::array()},
                {"result", nullptr},    {"error", nullptr},
                {"pan_check", nullptr}};
  publish();
  return true;
}

bool Wizard::answer(std::size_t prompt_id, cli::Answer answer) {
  {
    std::lock_guard lock(mutex_);
    if (!active_ || replies_.size() >= kMostAnswersWaiting) return false;
    replies_.push_back({prompt_id, answer});
  }
  wake_.notify_all();
  return true;
}

bool Wizard::confirm_pan(std::size_t prompt_id) {
  {
    std::lock_guard lock(mutex_);
    if (!active_ || replies_.size() >= kMostAnswersWaiting) return false;
    replies_.push_back({prompt_id, cli::Answer::GoAhead, true});
  }
  wake_.notify_all();
  return true;
}

void Wizard::look_at_pan(const cli::Session& device, const cli::LiveSession& walk,
                         const std::function<bool()>& over) {
  if (walk.prompt().reference != 0) return;
  {
    std::lock_guard lock(mutex_);
    state_["progress"] = "looking at the empty pan";
    publish();
  }
  const PanCheck check =
      check_empty_pan(device, cli::without_article(device.name()), records_, settling_, over);
  std::lock_guard lock(mutex_);
  state_["pan_check"] = Json{{"problems", check.problems}, {"confirmed", false}};
  if (!check.problems.empty()) {
    std::string text = "the empty pan: ";
    for (std::size_t i = 0; i < check.problems.size(); ++i)
      text += (i ? "; " : "") + check.problems[i];
    state_["log"].push_back(Json{{"kind", "pan check"}, {"point", 0}, {"text", text}});
  }
}

bool Wizard::pan_ready(const cli::Session& device, const cli::LiveSession& walk,
                       const std::function<bool()>& over) {
  {
    std::lock_guard lock(mutex_);
    const Json& check = state_["pan_check"];
    if (pan_confirmed_ || check.is_null() || check["problems"].empty() ||
        walk.prompt().point != 0 || walk.prompt().done || !walk.captures().empty())
      return true;
    state_["progress"] = "waiting for the empty pan to rest";
    publish();
  }
  // The technician has acted: the pan as it rests now.
  const cli::StableReading rest =
      cli::wait_until_stable(device, settling_, over, [&](const std::string& text) {
        std::lock_guard lock(mutex_);
        state_["progress"] = text;
        publish();
      });
  const auto loaded =
      loaded_pan(rest.mean, cli::without_article(device.name()), records_, settling_.within);
  std::lock_guard lock(mutex_);
  state_["progress"] = "";
  if (!loaded) {
    state_["pan_check"]["problems"] = Json::array();  // put right
    return true;
  }
  state_["pan_check"]["problems"] = Json::array({*loaded});
  state_["log"].push_back(Json{
      {"kind", "refused"},
      {"point", 0},
      {"text",
       "the empty pan: " + *loaded + " Put it right and capture again, or take the pan as it is"}});
  publish();
  return false;
}

void Wizard::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
}

bool Wizard::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

Json Wizard::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string Wizard::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void Wizard::publish() { feed_.publish("calibration", json_text(state_)); }

void Wizard::end(const std::string& error) {
  std::lock_guard lock(mutex_);
  active_ = false;
  state_["active"] = false;
  state_["prompt"] = nullptr;
  state_["progress"] = "";
  if (!error.empty()) state_["error"] = error;
  publish();
}

void Wizard::run(const cli::Session& device, const std::function<bool()>& stopped,
                 const std::function<void(const std::vector<double>&)>& adopt) {
  WizardPlan plan;
  {
    std::lock_guard lock(mutex_);
    plan = plan_;
  }
  const auto gone = [&] {
    std::lock_guard lock(mutex_);
    return cancelled_;
  };
  const auto over = [&] { return stopped() || gone(); };
  try {
    cli::LiveSession walk(device, plan.references, plan.unit, settling_);
    look_at_pan(device, walk, over);
    {
      std::lock_guard lock(mutex_);
      state_["prompt"] = prompt_json(walk.prompt());
      state_["progress"] = "";
      publish();
    }
    while (!walk.finished()) {
      Reply reply{};
      {
        std::unique_lock lock(mutex_);
        while (replies_.empty() && !cancelled_ && !stopped())
          wake_.wait_for(lock, std::chrono::milliseconds(100));
        if (cancelled_ || stopped()) break;
        reply = replies_.front();
        replies_.pop_front();
        if (reply.confirm_pan) {
          if (reply.prompt_id == walk.prompt().id && !state_["pan_check"].is_null() &&
              !state_["pan_check"]["problems"].empty() && !pan_confirmed_) {
            pan_confirmed_ = true;
            state_["pan_check"]["confirmed"] = true;
            state_["log"].push_back(Json{{"kind", "pan confirmed"},
                                         {"point", 0},
                                         {"text", "the empty pan taken as it is, as confirmed"}});
          } else {
            state_["log"].push_back(Json{{"kind", "refused"},
                                         {"point", walk.prompt().point},
                                         {"text", "no check of the pan waits for a confirmation"}});
          }
          publish();
          continue;
        }
      }
      if (reply.answer == cli::Answer::GoAhead && reply.prompt_id == walk.prompt().id &&
          !pan_ready(device, walk, over))
        continue;
      if (reply.answer == cli::Answer::GoAhead && reply.prompt_id == walk.prompt().id &&
          !walk.prompt().done) {
        std::lock_guard lock(mutex_);
        state_["progress"] = "waiting for a stable reading";
        publish();
      }
      const cli::Event event =
          walk.answer(reply.prompt_id, reply.answer, over, [&](const std::string& text) {
            std::lock_guard lock(mutex_);
            state_["progress"] = text;
            publish();
          });
      std::lock_guard lock(mutex_);
      Json entry{{"kind", kind_name(event.kind)}, {"point", event.point}, {"text", event.text}};
      if (event.reading) entry["raw"] = event.reading->raw;
      state_["log"].push_back(entry);
      Json taken = Json::array();
      for (const auto& c : walk.captures())
        taken.push_back({{"reference", c.reference}, {"raw", c.reading.raw}});
      state_["taken"] = taken;
      state_["prompt"] = walk.finished() ? Json(nullptr) : prompt_json(walk.prompt());
      state_["progress"] = "";
      publish();
    }
    if (!walk.finished()) {
      end(stopped() ? "the console is stopping" : "the session was cancelled");
      return;
    }
    const std::vector<cli::Capture> captures = walk.captures();
    Json result;
    if (plan.verify) {
      const cli::CheckedCalibration checked =
          cli::check_calibration(plan.coeffs, captures, *plan.tolerance, plan.references.size());
      result = Json::parse(cli::verification_json(checked, *plan.tolerance).dump());
    } else {
      const std::string name = cli::without_article(device.name());
      const std::string date = cli::utc_now();
      const std::string folder =
          (std::filesystem::path(records_) / cli::default_record_folder(date, name)).string();
      cli::check_record_folder(folder);
      const cli::RecordedCalibration recorded = cli::record_calibration(
          captures, plan.degree, plan.tolerance, plan.unit, name, date, folder,
          [&](const std::string& trials) {
            std::lock_guard lock(mutex_);
            state_["trials"] = trials;  // no degree was within the tolerance
          });
      result = Json::parse(recorded.members.dump());
      result["choice_text"] = recorded.choice_lines;
      adopt(recorded.fit.calibration.coefficients);
      std::lock_guard lock(mutex_);
      record_ = folder;
    }
    {
      std::lock_guard lock(mutex_);
      state_["result"] = result;
    }
    end("");
  } catch (const std::exception& e) {
    // A read that failed, a reading that never settled, no degree within
    // the tolerance, a record that could not be written.
    end(e.what());
  }
}

}  // namespace fieldlink::console
