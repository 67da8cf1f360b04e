// fieldlink respond WORD: the response state word (register 2).
#include <memory>

#include "commands.h"
#include "session_writes.h"

namespace fieldlink::cli {

void add_respond(CommandLine& line) {
  auto word = std::make_shared<unsigned>(0);
  auto* command =
      line.add_device("respond", "write the response state word (register 2)",
                      [word](const Session& s, const Output& out) {
                        write_response(s, static_cast<uint16_t>(*word));
                        out.result("response state " + word_text(*word) + " written to register 2",
                                   Json{{"response", *word}});
                      });
  add_word(command, "WORD", *word, "0 to 65535");
}

}  // namespace fieldlink::cli
