#include "payloads.h"

#include <cmath>

#include "nlohmann/json.hpp"

namespace fieldlink::gateway {
namespace {

using Json = nlohmann::ordered_json;

std::string text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

std::string payload(const StateReading& r) {
  return text(Json{{"seq", r.seq}, {"time_us", r.time_us}, {"state", r.state}, {"value", r.value}});
}

std::string payload(const WeightReading& r) {
  Json out{{"seq", r.seq}, {"time_us", r.time_us}, {"raw", r.raw}};
  if (r.calibrated) {
    out["calibrated"] = number(*r.calibrated);
    out["unit"] = r.unit;
  }
  return text(out);
}

std::string payload(const VccReading& r) {
  return text(Json{{"seq", r.seq}, {"time_us", r.time_us}, {"raw", r.raw}});
}

std::string payload(const CountersSnapshot& c) {
  return text(Json{{"readings", c.readings},
                   {"failures", c.failures},
                   {"drops", c.drops},
                   {"commands", c.commands},
                   {"duplicates", c.duplicates},
                   {"rejected", c.rejected},
                   {"memory_failures", c.memory_failures},
                   {"outbox", c.outbox},
                   {"in_flight", c.in_flight},
                   {"commands_queued", c.commands_queued},
                   {"broker_connections", c.broker_connections},
                   {"stored", c.stored},
                   {"oldest_unsent_s", number(c.oldest_unsent_s)},
                   {"store_errors", c.store_errors}});
}

std::string availability_payload(const std::string& state, const std::string& cause) {
  Json out{{"availability", state}};
  if (!cause.empty()) out["cause"] = cause;
  return text(out);
}

std::string status_payload(bool online, const std::string& store_problem) {
  Json out{{"status", online ? "online" : "offline"}};
  if (!store_problem.empty()) out["store"] = store_problem;
  return text(out);
}

std::string result_payload(const std::string& id, const CommandOutcome& outcome) {
  Json out{{"id", id}, {"outcome", outcome.done ? "done" : "failed"}, {"result", outcome.result}};
  if (!outcome.done) out["cause"] = outcome.cause;
  return text(out);
}

std::string rejected_payload(const std::string& id, const std::string& error) {
  return text(Json{
      {"id", id.empty() ? Json(nullptr) : Json(id)}, {"outcome", "rejected"}, {"error", error}});
}

}  // namespace fieldlink::gateway
