#include "live_session.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "output.h"

namespace fieldlink::cli {
namespace {

constexpr unsigned kWordTop = 65535;

int sign(double value) { return (value > 0) - (value < 0); }

}  // namespace

std::string amount(double reference, const std::string& unit) {
  return unit.empty() ? fmt::format("{:g}", reference) : fmt::format("{:g} {}", reference, unit);
}

LiveSession::LiveSession(const Session& device, std::vector<double> references, std::string unit,
                         Settling settling)
    : device_(device),
      references_(std::move(references)),
      unit_(std::move(unit)),
      settling_(settling),
      taken_(references_.size()) {
  prompt_.count = references_.size();
  ask(0);
}

void LiveSession::ask(std::size_t point, std::string not_recorded) {
  const bool done = point == references_.size();
  prompt_ =
      Prompt{prompt_.id + 1,         point, references_.size(), done ? 0 : references_[point], done,
             std::move(not_recorded)};
}

Event LiveSession::answer(std::size_t prompt_id, Answer answer,
                          const std::function<bool()>& stopped,
                          const std::function<void(const std::string&)>& show) {
  const std::size_t i = prompt_.point;
  Event event;
  event.point = i;
  event.reference = prompt_.reference;
  if (finished_ || prompt_id != prompt_.id) {
    event.text = "that answer was for a prompt no longer shown";
    return event;
  }
  switch (answer) {
    case Answer::Repeat:
      if (i == 0) {
        event.kind = Event::Kind::NoPointBefore;
        event.text = "there is no point before this one";
        ask(i, prompt_.not_recorded);
        return event;
      }
      event.kind = Event::Kind::Repeating;
      event.point = i - 1;
      event.reference = references_[i - 1];
      event.text = "repeating " + amount(references_[i - 1], unit_);
      ask(i - 1);
      return event;
    case Answer::Skip:
      if (prompt_.done) {
        event.text = "every point is through: there is none to skip";
        return event;
      }
      taken_[i].reset();
      event.kind = Event::Kind::Skipped;
      event.text = amount(references_[i], unit_) + ": skipped";
      ask(i + 1);
      return event;
    case Answer::GoAhead:
      if (prompt_.done) {
        finished_ = true;
        event.kind = Event::Kind::Finished;
        event.text = fmt::format("{} of {} points taken", captures().size(), references_.size());
        return event;
      }
      return take(stopped, show);
  }
  return event;
}

Event LiveSession::take(const std::function<bool()>& stopped,
                        const std::function<void(const std::string&)>& show) {
  const std::size_t i = prompt_.point;
  const std::string what = amount(references_[i], unit_);
  Event event;
  event.point = i;
  event.reference = references_[i];
  StableReading r;
  try {
    r = wait_until_stable(device_, settling_, stopped, show);
  } catch (const Failure& e) {
    throw Failure("at " + what + ": " + e.what());
  }
  event.reading = r;
  if (std::string why = refusal(i, r); !why.empty()) {
    event.kind = Event::Kind::NotRecorded;
    event.text = fmt::format("{}: raw {} not recorded: {}", what, r.raw, why);
    ask(i, why);
    return event;
  }
  event.kind = Event::Kind::Taken;
  event.text =
      fmt::format("{}: raw {} (mean {:.1f} of {} readings from {} to {}, stable after {:.1f} s)",
                  what, r.raw, r.mean, settling_.readings, r.low, r.high, r.seconds);
  taken_[i] = r;
  ask(i + 1);
  return event;
}

std::string LiveSession::refusal(std::size_t i, const StableReading& r) const {
  const unsigned margin = settling_.within;
  const RangeEnd end = range_end(r.low, r.high, margin);
  if (end == RangeEnd::Top) {
    return fmt::format(
        "it lies at the top of the weight word's range ({}), beyond what the load cell "
        "measures",
        kWordTop);
  }
  if (end == RangeEnd::Bottom) {
    return "it lies at the bottom of the weight word's range (0), beyond what the load cell "
           "measures";
  }
  const double reference = references_[i];
  for (std::size_t j = i; j-- > 0;) {
    if (!taken_[j]) continue;
    if (references_[j] != reference && taken_[j]->raw + margin >= r.raw &&
        r.raw + margin >= taken_[j]->raw) {
      return fmt::format(
          "it has not moved from the reading at {} (raw {}) though the reference changed: "
          "place {} on the pan",
          amount(references_[j], unit_), taken_[j]->raw, amount(reference, unit_));
    }
    break;
  }
  // The way the raw readings go with the references, from the two other
  // points that lie furthest apart.
  int direction = 0;
  double spread = 0;
  for (std::size_t a = 0; a < taken_.size(); ++a) {
    for (std::size_t b = a + 1; b < taken_.size(); ++b) {
      if (a == i || b == i || !taken_[a] || !taken_[b]) continue;
      const double d = references_[b] - references_[a];
      const int way = sign(d) * sign(static_cast<double>(taken_[b]->raw) - taken_[a]->raw);
      if (way != 0 && std::abs(d) > spread) {
        spread = std::abs(d);
        direction = way;
      }
    }
  }
  if (direction == 0) return {};
  for (std::size_t j = 0; j < taken_.size(); ++j) {
    if (j == i || !taken_[j] || references_[j] == reference) continue;
    const int way = sign(reference - references_[j]) *
                    sign(static_cast<double>(r.raw) - static_cast<double>(taken_[j]->raw));
    if (way != direction) {
      return fmt::format(
          "the raw readings {} with the references, and this one does not (raw {} at {})",
          direction > 0 ? "rise" : "fall", taken_[j]->raw, amount(references_[j], unit_));
    }
  }
  return {};
}

std::vector<Capture> LiveSession::captures() const {
  std::vector<Capture> out;
  for (std::size_t i = 0; i < taken_.size(); ++i) {
    if (taken_[i]) out.push_back(Capture{references_[i], *taken_[i]});
  }
  return out;
}

}  // namespace fieldlink::cli
