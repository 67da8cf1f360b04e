#include "device_writes.h"

namespace fieldlink::writes {

Timeout split(std::chrono::microseconds timeout) {
  const auto us = static_cast<unsigned long long>(timeout.count() < 0 ? 0 : timeout.count());
  return {static_cast<unsigned>(us / 1000000), static_cast<unsigned>(us % 1000000)};
}

Outcome execute(DeviceHandle handle, const Write& w) {
  Outcome outcome;
  switch (w.kind) {
    case Kind::command: {
      const Timeout t = split(w.timeout);
      outcome.result = SendCommands(handle, w.command, w.parameter, t.seconds, t.microseconds);
      break;
    }
    case Kind::params:
      outcome.expected = 5;
      outcome.result =
          WriteParams(handle, w.params[0], w.params[1], w.params[2], w.params[3], w.params[4]);
      break;
    case Kind::upload: {
      outcome.expected = 2;
      unsigned short block[3] = {w.code, w.words[0], w.words[1]};
      outcome.result = UploadData(handle, block, 3);
      // The library has translated the code and exchanged the data words
      // in place.
      outcome.block = {block[0], block[1], block[2]};
      break;
    }
    case Kind::response:
      outcome.result = ResponseState(handle, w.state);
      break;
  }
  outcome.done = outcome.result == outcome.expected;
  return outcome;
}

}  // namespace fieldlink::writes
