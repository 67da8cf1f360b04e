// Why the calling thread's last failed export failed: a code and a short
// text for GetLastDeviceError, with the discipline of errno.
//
// While an export runs, the layers under it note what goes wrong (a reply
// time-out, an exception reply, a connection refused, ...) in the thread's
// cause in the making; the last note wins. When the export then fails, the
// C face makes that cause the thread's last failure; when it succeeds, the
// last failure stays as it was, so that recovery steps inside a successful
// call never show. Everything is thread-local: a host's threads see their
// own failures only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/platform.h"

namespace fieldlink::failure {

// The codes of fieldlink.h (FIELDLINK_ERROR_...); an exception reply is
// `exception` plus its exception code.
enum class Code : int {
  none = 0,
  invalid_argument = 1,
  timeout = 2,
  connection_refused = 3,
  unreachable = 4,
  no_such_device = 5,
  permission_denied = 6,
  link_broken = 7,
  bad_reply = 8,
  send_failed = 9,
  fit_failed = 10,
  system = 11,
  exception = 256,
};

// One cause. Only fixed texts are pointed at, so that a cause is a plain
// value that lives in thread-local storage without construction.
struct Cause {
  Code code = Code::none;
  const char* what = nullptr;                       // the fixed text ("connection refused")
  const char* detail = nullptr;                     // in parentheses after it, when set
  platform::IoError why = platform::IoError::none;  // else this, when set
  std::chrono::microseconds timeout{};              // Code::timeout: the time-out waited
  bool partial = false;                             // Code::timeout: part of a reply came
  std::uint8_t exception = 0;                       // Code::exception: its code

  // The number GetLastDeviceError returns.
  int number() const { return static_cast<int>(code) + (code == Code::exception ? exception : 0); }
};

// The text of `cause`, cut to fit `out` and always terminated when `out` is
// not empty.
void write_text(const Cause& cause, std::span<char> out) noexcept;

// --- The cause in the making --------------------------------------------

// An export begins: nothing noted yet.
void begin() noexcept;
// Notes `cause` as what went wrong (the last note wins).
void note(const Cause& cause) noexcept;
// Notes an argument that the export refuses; `which` says which.
void note_invalid(const char* which) noexcept;
// Notes how the last connection attempt of the link ended (code none: it
// opened), for the connection step and the link recovery to report.
void note_connect(const Cause& result) noexcept;
// How the last connection attempt since begin() ended (code none: it opened,
// or none was made).
const Cause& last_connect() noexcept;
// The cause noted so far (code none when nothing was).
const Cause& noted() noexcept;

// The cause of a reply that cannot be read as one, `why` as the link says
// it ("bad checksum", "not Modbus", "impossible length").
Cause bad_reply(const char* why) noexcept;

// The cause of a connection that did not open, by the system's condition.
Cause connection_failure(platform::IoError why) noexcept;
Cause serial_open_failure(platform::IoError why) noexcept;

// --- The thread's last failure ------------------------------------------

// The export failed: what was noted becomes the thread's last failure.
void fail() noexcept;
// The thread's last failure (code none when no export has failed on it).
const Cause& last() noexcept;

}  // namespace fieldlink::failure
