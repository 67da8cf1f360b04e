#include "stable_reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <thread>

#include "output.h"

namespace fieldlink::cli {

StableReading wait_until_stable(const Session& session, const Settling& settling,
                                const std::function<bool()>& stopped,
                                const std::function<void(const std::string&)>& show) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(settling.timeout_s));
  std::deque<uint16_t> window;
  StableReading result;
  while (true) {
    if (stopped()) throw Failure("the session was interrupted");
    unsigned short word = 0;
    session.check(ReadWeight(session.handle(), &word), 1, "reading the weight (register 1)");
    ++result.readings;
    window.push_back(word);
    if (window.size() > settling.readings) window.pop_front();
    const auto [low, high] = std::minmax_element(window.begin(), window.end());
    const unsigned spread = *high - *low;
    const auto now = Clock::now();
    if (window.size() == settling.readings && spread <= settling.within) {
      double sum = 0;
      for (const uint16_t w : window) sum += w;
      result.mean = sum / static_cast<double>(window.size());
      result.raw = static_cast<uint16_t>(std::lround(result.mean));
      result.low = *low;
      result.high = *high;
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
