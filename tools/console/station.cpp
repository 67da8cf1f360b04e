#include "station.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "calibration.h"
#include "json_text.h"

namespace fieldlink::console {
namespace {

using Json = nlohmann::json;

double wall_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Station::Station(const cli::Session& session, StationSettings settings, LiveFeed& feed)
    : session_(session), settings_(std::move(settings)), feed_(feed), recent_(settings_.settling) {
  thread_ = std::thread([this] { loop(); });
}

Station::~Station() { stop(); }

void Station::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Station::submit(Job job) {
  submit_unless_waiting(std::move(job), std::numeric_limits<std::size_t>::max());
}

bool Station::submit_unless_waiting(Job job, std::size_t most) {
  {
    std::lock_guard lock(mutex_);
    if (jobs_.size() >= most) return false;
    if (stopping_) return true;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
  return true;
}

void Station::set_coeffs(std::vector<double> coeffs, std::string unit) {
  std::lock_guard lock(mutex_);
  settings_.coeffs = std::move(coeffs);
  settings_.unit = std::move(unit);
}

std::vector<double> Station::coeffs() const {
  std::lock_guard lock(mutex_);
  return settings_.coeffs;
}

// A sample when one is due, else the next job, else a wait for either: so
// that jobs sent back to back take turns with the samples, which keep their
// rate whatever the load of commands (a job holds polling up only while it
// runs).
void Station::loop() {
  auto next = std::chrono::steady_clock::now();
  bool polled = false;  // the last thing done was a sample
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, next, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      // When a sample is due too, a job runs only right after a sample:
      // a device slower than the interval still gets its jobs.
      if (!jobs_.empty() && (polled || std::chrono::steady_clock::now() < next)) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (job) {
      const auto began = std::chrono::steady_clock::now();
      job(session_, [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
      });
      // A job that held the samples up past their time (a session at the
      // pan, a long command): the pan may have changed meanwhile.
      if (std::chrono::steady_clock::now() - began >
          std::chrono::milliseconds(settings_.interval_ms))
        recent_.clear();
      polled = false;
      continue;
    }
    next += std::chrono::milliseconds(settings_.interval_ms);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a slow device: no burst of samples to catch up
    poll();
    polled = true;
  }
}

// A page that joins later is given the sample while it is news: no longer
// than the two sample periods after which the page shows it as old.
void Station::publish(const nlohmann::json& sample) {
  feed_.publish("sample", json_text(sample), 2 * std::chrono::milliseconds(settings_.interval_ms));
}

void Station::poll() {
  unsigned short value = 0, state = 0, weight = 0, vcc = 0;
  const cli::Settling& settling = settings_.settling;
  // What the page needs to tell a live number from an old one, and what
  // "stable" means.
  Json sample{{"sample", ++samples_},
              {"interval_ms", settings_.interval_ms},
              {"stable_rule", fmt::format("the last {} readings within {} counts",
                                          settling.readings, settling.within)}};
  // A device that does not answer the first read is not asked the others
  // (the weight alone would wait 10 s).
  bool ok = ReadState(session_.handle(), &value, &state) == 3;
  double replied = wall_ms();
  if (ok) ok = ReadWeight(session_.handle(), &weight) == 1;
  if (ok) {
    replied = wall_ms();
    ok = ReadVcc(session_.handle(), &vcc) == 1;
  }
  const std::string cause = session_.failure_cause();
  sample["ok"] = ok;
  sample["link"] = ok ? "up" : "down";
  sample["replied_ms"] = replied;  // when the weight's reply arrived
  if (!ok) {
    sample["cause"] =
        cause.empty() ? "no reply in time, an exception reply or a broken link" : cause;
    recent_.clear();
    publish(sample);
    return;
  }
  sample["state"] = state;
  sample["state_name"] = state_name(state);
  sample["value"] = value;
  sample["weight"] = weight;
  sample["vcc"] = vcc;
  std::vector<double> c;
  {
    std::lock_guard lock(mutex_);
    c = settings_.coeffs;
    sample["unit"] = settings_.unit;
  }
  sample["calibrated"] = c.empty() ? Json(nullptr) : Json(cli::evaluate(c, weight));
  sample["resolution"] = c.empty() ? Json(nullptr) : Json(cli::resolution(c, weight));
  // An overload by the rule by which a session refuses a reading: within
  // the stable spread of an end of the word.
  const cli::RangeEnd end = cli::range_end(weight, weight, settling.within);
  sample["overload"] = end == cli::RangeEnd::Top      ? Json("top")
                       : end == cli::RangeEnd::Bottom ? Json("bottom")
                                                      : Json(nullptr);
  // The session's rule of a stable reading; a load beyond the load cell's
  // range is never marked stable.
  recent_.add(weight);
  sample["stable"] = recent_.stable() && !recent_.at_range_end() && end == cli::RangeEnd::None;
  publish(sample);
}

}  // namespace fieldlink::console
