// The front of a device fuzz input: the host operations to make, in order,
// with their arguments. Shared by the fuzz targets (host.cpp) and the
// replay of their corpora through the exported functions
// (tests/replay/replay_host.cpp, built for Windows as well), so it uses
// nothing of the library.
//
//   uint8 operations (1 to 12), then each operation: a kind byte and its
//   arguments (see parse_op).
#pragma once

#include <cstdint>
#include <vector>

#include "reader.h"

namespace fieldlink::fuzz {

enum class Kind {
  vcc,
  weight,
  datas,
  state,
  response_state,
  upload,
  params,
  command,
  connect,
  disconnect,
  count
};

struct Op {
  Kind kind;
  std::uint16_t count = 0;  // data words; upload block words
  bool flag = false;        // state: one word for both; connect: refused
  std::uint16_t words[5] = {};
  std::uint16_t command = 0;
  std::uint16_t parameter = 0;
  std::uint32_t seconds = 0;  // a command's time-out
  std::uint32_t microseconds = 0;
};

inline Op parse_op(Reader& r) {
  Op op{static_cast<Kind>(r.byte() % static_cast<int>(Kind::count))};
  switch (op.kind) {
    case Kind::datas:
      op.count = r.byte();  // above 125 is refused
      break;
    case Kind::state:
    case Kind::connect:
      op.flag = r.byte() & 1;
      break;
    case Kind::response_state:
      op.words[0] = r.word();
      break;
    case Kind::upload:
      op.count = r.byte() % 6;  // below 3 is refused
      [[fallthrough]];
    case Kind::params:
      for (auto& w : op.words) w = r.word();
      break;
    case Kind::command: {
      const std::uint8_t c = r.byte();
      op.command = static_cast<std::uint16_t>((c & 0x0F) | ((c & 0x10) ? 0x0100 : 0));
      op.parameter = (r.byte() & 3) != 0 ? r.word() : 0;  // 0: "the remembered one"
      // 0 or 1 s and up to 1 048 560 us: valid and invalid pairs alike.
      op.seconds = r.byte() & 1u;
      op.microseconds = static_cast<std::uint32_t>(r.word()) * 16u;
      break;
    }
    default:
      break;
  }
  return op;
}

// The operations at the front of `input`; what is left in it is the
// device's script.
inline std::vector<Op> parse_ops(Reader& input) {
  const int count = input.byte() % 12 + 1;
  std::vector<Op> ops;
  ops.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ops.push_back(parse_op(input));
  return ops;
}

}  // namespace fieldlink::fuzz
