#include "failure/failure.h"

#include <cstdio>
#include <string_view>

#include "trace/trace.h"

namespace fieldlink::failure {
namespace {

using platform::IoError;

// Plain values with constant initialisation: no constructor runs per thread.
thread_local Cause t_noted;
thread_local Cause t_last_connect;
thread_local Cause t_last;

// snprintf into `out`, which is never empty here.
template <typename... Args>
void print(std::span<char> out, const char* format, Args... args) noexcept {
  std::snprintf(out.data(), out.size(), format, args...);
}

}  // namespace

void write_text(const Cause& cause, std::span<char> out) noexcept {
  if (out.empty()) return;
  switch (cause.code) {
    case Code::none:
      print(out, "%s", "no failure");
      return;
    case Code::timeout:
      print(out, "no reply within %g s%s", std::chrono::duration<double>(cause.timeout).count(),
            cause.partial ? " (only part of one came)" : "");
      return;
    case Code::exception:
      print(out, "exception %u (%s)", static_cast<unsigned>(cause.exception),
            trace::exception_name(cause.exception));
      return;
    default:
      break;
  }
  const char* what = cause.what != nullptr ? cause.what : "failed";
  const char* detail = cause.detail != nullptr      ? cause.detail
                       : cause.why != IoError::none ? platform::describe(cause.why)
                                                    : nullptr;
  if (detail != nullptr) {
    print(out, "%s (%s)", what, detail);
  } else {
    print(out, "%s", what);
  }
}

void begin() noexcept {
  t_noted = Cause{};
  t_last_connect = Cause{};
}

void note(const Cause& cause) noexcept { t_noted = cause; }

void note_invalid(const char* which) noexcept {
  note({.code = Code::invalid_argument, .what = "invalid argument", .detail = which});
}

void note_connect(const Cause& result) noexcept { t_last_connect = result; }

const Cause& last_connect() noexcept { return t_last_connect; }

const Cause& noted() noexcept { return t_noted; }

Cause bad_reply(const char* why) noexcept {
  const std::string_view said = why != nullptr ? why : "";
  const char* what = said == "bad checksum"        ? "a reply with a bad checksum"
                     : said == "not Modbus"        ? "a reply that is not Modbus"
                     : said == "impossible length" ? "a reply of impossible length"
                                                   : nullptr;
  if (what != nullptr) return {.code = Code::bad_reply, .what = what};
  return {.code = Code::bad_reply, .what = "a bad reply", .detail = why};
}

Cause connection_failure(IoError why) noexcept {
  switch (why) {
    case IoError::connection_refused:
      return {.code = Code::connection_refused, .what = "connection refused"};
    case IoError::self_connected:
      // Nobody listens there: as good as refused.
      return {.code = Code::connection_refused, .what = "connection refused", .why = why};
    case IoError::connection_timed_out:
    case IoError::timed_out:
      return {
          .code = Code::unreachable, .what = "no answer to the connection", .detail = "timed out"};
    case IoError::host_unreachable:
    case IoError::network_down:
      return {.code = Code::unreachable, .what = "no answer to the connection", .why = why};
    default:
      return {.code = Code::system, .what = "the connection failed", .why = why};
  }
}

Cause serial_open_failure(IoError why) noexcept {
  switch (why) {
    case IoError::no_such_device:
      return {.code = Code::no_such_device, .what = "no such serial device"};
    case IoError::permission_denied:
      return {.code = Code::permission_denied, .what = "permission denied"};
    default:
      return {.code = Code::system, .what = "the serial port could not be opened", .why = why};
  }
}

void fail() noexcept {
  t_last = t_noted.code != Code::none
               ? t_noted
               : Cause{.code = Code::system, .what = "failed for a reason not recorded"};
}

const Cause& last() noexcept { return t_last; }

}  // namespace fieldlink::failure
