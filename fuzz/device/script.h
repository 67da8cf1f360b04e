// How the fuzzer's input plays the device for one request frame, apart from
// how the bytes travel (a socket pair, a pseudo-terminal or the in-memory
// link): it carries the request out on the device's registers and composes
// the answer that the next step of the script says, any mix of the normal
// reply, exceptions, garbage, mutated, cut and stale replies, split into
// several writes or not, then perhaps closing the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "reader.h"
#include "wire.h"

namespace fieldlink::fuzz {

// What becomes of a request frame that the host sends: only the in-memory
// link asks (from the step's top bits); over a real descriptor every frame
// that is written arrives.
enum class SendFate { arrives, fails, breaks, partial };

struct Answer {
  Bytes out;                      // every byte the device writes, in order
  std::vector<std::size_t> cuts;  // where one write ends and the next begins
  bool close_after = false;       // the device closes the connection behind them
};

class Script {
 public:
  Script(Transport transport, Reader input);
  // Starts again on another input, the registers as at the start.
  void reset(Reader input);

  // The next step of the script, read as a request frame arrives.
  std::uint8_t step() { return input_.byte(); }
  static SendFate fate_of(std::uint8_t step);
  // The device's answer to `request`, a whole request frame, as `step`
  // says, into `a` (whose storage is reused).
  void answer(std::uint8_t step, std::span<const std::uint8_t> request, Answer& a);

 private:
  // The PDU of the normal reply to `pdu`, into reply_.
  void normal_reply(std::span<const std::uint8_t> pdu);

  Transport transport_;
  Reader input_;
  std::uint16_t registers_[125];
  Bytes last_reply_;  // the frame of the previous normal reply, for stale copies
  // Scratch, kept so that an answer allocates nothing once warm.
  Bytes reply_;
  Bytes normal_;
  Bytes piece_;
};

}  // namespace fieldlink::fuzz
