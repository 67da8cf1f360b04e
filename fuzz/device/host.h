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
//   (see peer.cpp); a script that has run out answers normally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "device/link.h"
#include "peer.h"

namespace fieldlink::fuzz {

// Every wait of the handle (reply, recovery, connection) is this many times
// shorter than the library's: the peer is in this process and answers in
// microseconds.
inline constexpr int kTimeDivisor = 500;

// Each target defines these two: its transport, and how it makes a link
// whose every opening hands its far end to `peer`, or fails while `refuse`
// is set. The fuzzer's entry points (host.cpp) run one input over them,
// after the process-wide set-up: standard output (the library's message on
// a failed command 3) to /dev/null, the trace on (into /dev/null) so that
// its formatting of every frame is fuzzed too.
extern const Transport kTargetTransport;
std::unique_ptr<device::Link> make_target_link(Peer& peer, const bool& refuse);

}  // namespace fieldlink::fuzz
