/*
 * Writes each exchange as two timed lines with a common head. The lock covers a single line, so
 * another thread's lines may come between the two; the head helps to match them.
 */
#include "request_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

namespace fieldlink::sim {

void RequestLog::exchange(std::string_view link, const testdevice::Request& r,
                          const testdevice::Reply& reply) {
  const std::string head = fmt::format("{} unit {} fc {} addr {} count {}", link, r.unit,
                                       r.function, r.address, r.quantity);
  line(fmt::format("{:10.3f} {} <- {:02x}", seconds(r.at), head, fmt::join(r.adu, " ")));
  std::string what;
  if (!reply.adu.empty()) {
    what = fmt::format("-> {:02x}", fmt::join(reply.adu, " "));
    if (reply.fault != testdevice::Fault::none)
      what += fmt::format(" ({})", testdevice::to_string(reply.fault));
  } else {
    what = fmt::format("-> none ({})", testdevice::to_string(reply.fault));
  }
  if (reply.closes) what += ", connection closed";
  // The reply is logged when planned, not when sent: a request at 1.000 delayed by 500 ms can show
  // 1.500 straight away. If nothing is sent or closed, the request's own time is used.
  const Clock::time_point when = reply.adu.empty() && !reply.closes ? r.at : reply.due;
  line(fmt::format("{:10.3f} {} {}", seconds(when), head, what));
}

void RequestLog::line(const std::string& text) {
  std::lock_guard lock(mutex_);
  // One call: a notice may come from another thread.
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

double RequestLog::seconds(Clock::time_point at) const {
  // A time before start_ shows as 0.000.
  const double s = std::chrono::duration<double>(at - start_).count();
  return s < 0 ? 0.0 : s;
}

}  // namespace fieldlink::sim
