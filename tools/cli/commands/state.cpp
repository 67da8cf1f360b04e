// fieldlink state: the state code and the value word (registers 0 to 2).
#include <fmt/format.h>

#include "commands.h"
#include "device_state.h"

namespace fieldlink::cli {

void add_state(CommandLine& line) {
  line.add_device(
      "state", "read the state code (host's numbering) and the value word (registers 0 to 2)",
      [](const Session& s, const Output& out) {
        unsigned short value = 0;
        unsigned short state = 0;
        s.check(ReadState(s.handle(), &value, &state), 3, "reading the state (registers 0 to 2)");
        out.result(fmt::format("state: {} ({}; host's numbering)\nvalue word: {}", state,
                               state_name(state), word_text(value)),
                   Json{{"state", state}, {"state_name", state_name(state)}, {"value", value}});
      });
}

}  // namespace fieldlink::cli
