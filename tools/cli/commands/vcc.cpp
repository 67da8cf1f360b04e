// fieldlink vcc: the supply voltage word (register 0).
#include "commands.h"

namespace fieldlink::cli {

void add_vcc(CommandLine& line) {
  line.add_device(
      "vcc", "read the supply voltage word (register 0)", [](const Session& s, const Output& out) {
        unsigned short vcc = 0;
        s.check(ReadVcc(s.handle(), &vcc), 1, "reading the supply voltage (register 0)");
        out.result("supply voltage word: " + word_text(vcc), Json{{"vcc", vcc}});
      });
}

}  // namespace fieldlink::cli
