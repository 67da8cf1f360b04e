#include "station.h"

#include <chrono>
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

std::string state_name(unsigned state) {
  switch (state) {
    case 1:
      return "error";
    case 2:
      return "idle";
    case 3:
      return "settled";
    case 4:
      return "measuring";
    default:
      return "code " + std::to_string(state);
  }
}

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
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

void Station::set_coeffs(std::vector<double> coeffs) {
  std::lock_guard lock(mutex_);
  settings_.coeffs = std::move(coeffs);
}

std::vector<double> Station::coeffs() const {
  std::lock_guard lock(mutex_);
  return settings_.coeffs;
}

void Station::loop() {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, next, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (job) {
      job(session_, [this] {
        std::lock_guard lock(mutex_);
        return stopping_;
      });
      recent_.clear();  // the pan may have changed meanwhile
      continue;
    }
    next += std::chrono::milliseconds(settings_.interval_ms);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a slow device: no burst of samples to catch up
    poll();
  }
}

void Station::poll() {
  unsigned short value = 0, state = 0, weight = 0, vcc = 0;
  Json sample{{"sample", ++samples_}};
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
    feed_.publish("sample", json_text(sample));
    return;
  }
  sample["state"] = state;
  sample["state_name"] = state_name(state);
  sample["value"] = value;
  sample["weight"] = weight;
  sample["vcc"] = vcc;
  const std::vector<double> c = coeffs();
  sample["calibrated"] = c.empty() ? Json(nullptr) : Json(cli::evaluate(c, weight));
  // The session's rule of a stable reading; a load beyond the load cell's
  // range is never marked stable.
  recent_.add(weight);
  sample["stable"] = recent_.stable() && !recent_.at_range_end();
  feed_.publish("sample", json_text(sample));
}

}  // namespace fieldlink::console
