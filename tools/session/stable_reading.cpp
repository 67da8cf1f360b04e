#include "stable_reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "output.h"

namespace fieldlink::cli {

void StableWindow::add(uint16_t word) {
  words_.push_back(word);
  while (words_.size() > readings_) words_.pop_front();
}

uint16_t StableWindow::low() const {
  return words_.empty() ? 0 : *std::min_element(words_.begin(), words_.end());
}

uint16_t StableWindow::high() const {
  return words_.empty() ? 0 : *std::max_element(words_.begin(), words_.end());
}

double StableWindow::mean() const {
  double sum = 0;
  for (const uint16_t w : words_) sum += w;
  return words_.empty() ? 0 : sum / static_cast<double>(words_.size());
}

StableReading wait_until_stable(const Session& session, const Settling& settling,
                                const std::function<bool()>& stopped,
                                const std::function<void(const std::string&)>& show) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(settling.timeout_s));
  StableWindow window(settling);
  StableReading result;
  while (true) {
    if (stopped()) throw Failure("the session was interrupted");
    unsigned short word = 0;
    session.check(ReadWeight(session.handle(), &word), 1, "reading the weight (register 1)");
    ++result.readings;
    window.add(word);
    const unsigned spread = window.spread();
    const auto now = Clock::now();
    if (window.stable()) {
      result.mean = window.mean();
      result.raw = static_cast<uint16_t>(std::lround(result.mean));
      result.low = window.low();
      result.high = window.high();
      result.seconds = std::chrono::duration<double>(now - start).count();
      return result;
    }
    if (now >= deadline) {
      throw Failure(fmt::format(
          "the reading did not settle within {:g} s: the last {} readings spread over {} counts, "
          "and {} readings within {} counts make a stable one",
          settling.timeout_s, window.size(), spread, settling.readings, settling.within));
    }
    show(fmt::format("reading {}, the last {} spread over {} counts", word, window.size(), spread));
    const auto next = std::min(now + std::chrono::milliseconds(settling.interval_ms), deadline);
    while (!stopped() && Clock::now() < next)
      std::this_thread::sleep_for(
          std::min<Clock::duration>(std::chrono::milliseconds(10), next - Clock::now()));
  }
}

RangeEnd range_end(uint16_t low, uint16_t high, unsigned within) {
  constexpr unsigned kTop = 65535;
  if (high + within >= kTop) return RangeEnd::Top;
  if (low <= within) return RangeEnd::Bottom;
  return RangeEnd::None;
}

}  // namespace fieldlink::cli
