// The host's side of a device fuzz target: the operations that the input
// asks for, made on a handle whose link opens onto the fuzz peer, and every
// promise the library makes about them checked as each returns.
//
// Input, read from the front (bytes past the end read as zero):
//   uint8 operations (1 to 12), then each operation: a kind byte (read the
//   supply voltage, the weight, data words, the state; write a response
//   state, an upload block, the parameters; a command, command 3 included;
//   connect, refused or not; disconnect) and its arguments.
//   The rest is the peer's script: one step per request frame it receives
//   (see script.h); a script that has run out answers normally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "device/link.h"
#include "peer.h"

namespace fieldlink::fuzz {

// What one target is made of: its transport, how much shorter every wait of
// the handle (reply, recovery, connection) is than the library's, the slack
// its time bounds allow, the peer for an input (a fresh one, or the same
// one started again), and a link whose every opening reaches that peer, or
// fails while `refuse` is set. The fuzzer's entry points
// (host.cpp) run one input over them, after the process-wide set-up:
// standard output (the library's message on a failed command 3) to
// /dev/null, the trace on (into /dev/null) so that its formatting of every
// frame is fuzzed too.
struct Target {
  Transport transport;
  int time_divisor;
  Clock::duration margin;
  Peer& (*peer_for)(Transport transport, Reader script);
  std::unique_ptr<device::Link> (*make_link)(Peer& peer, const bool& refuse);
};

// Each target defines it.
extern const Target kTarget;

// The targets over real descriptors: every wait is 500 times shorter than
// the library's (the peer is in this process and answers in microseconds);
// the slack is for scheduling and sanitizers on a loaded machine.
inline constexpr int kSocketTimeDivisor = 500;
inline constexpr Clock::duration kSocketMargin = std::chrono::milliseconds(300);

}  // namespace fieldlink::fuzz
