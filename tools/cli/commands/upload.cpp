// fieldlink upload CODE D1 D2: the upload block (registers 1, 3 and 4).
#include <fmt/format.h>

#include <array>
#include <memory>

#include "commands.h"
#include "session_writes.h"

namespace fieldlink::cli {

void add_upload(CommandLine& line) {
  auto words = std::make_shared<std::array<unsigned, 3>>();  // code, d1, d2
  auto* command = line.add_device(
      "upload", "write the upload block: CODE (translated) to register 1, D2 and D1 to 3 and 4",
      [words](const Session& s, const Output& out) {
        const auto [code, d1, d2] = *words;
        const auto block = write_upload(s, static_cast<uint16_t>(code), static_cast<uint16_t>(d1),
                                        static_cast<uint16_t>(d2));
        out.result(fmt::format("upload block written: register 1 = {} (device code for upload "
                               "code {}), register 3 = {}, register 4 = {}",
                               block[0], code, block[1], block[2]),
                   Json{{"code", code},
                        {"device_code", block[0]},
                        {"register3", block[1]},
                        {"register4", block[2]}});
      });
  add_word(command, "CODE", (*words)[0], "upload code");
  add_word(command, "D1", (*words)[1], "first data word");
  add_word(command, "D2", (*words)[2], "second data word");
}

}  // namespace fieldlink::cli
