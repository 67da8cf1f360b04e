// fieldlink data N: N registers from register 0.
#include <fmt/format.h>

#include <memory>

#include "commands.h"
#include "numbers.h"

namespace fieldlink::cli {

void add_data(CommandLine& line) {
  auto count = std::make_shared<unsigned>(10);
  auto* command = line.add_device(
      "data", "read N registers from register 0", [count](const Session& s, const Output& out) {
        const unsigned n = *count;
        std::vector<unsigned short> words(n);
        s.check(ReadDatas(s.handle(), words.data(), static_cast<unsigned short>(n)),
                static_cast<int>(n), fmt::format("reading {} registers from register 0", n));
        std::string human = "register     word     hex";
        for (unsigned i = 0; i < n; ++i)
          human += fmt::format("\n{:8} {:8}  0x{:04x}", i, words[i], words[i]);
        out.result(human, Json{{"count", n}, {"words", words}});
      });
  command->add_option("N", *count, "how many (1 to 125)")
      ->required()
      ->check(tools::whole_number(1, 125));
}

}  // namespace fieldlink::cli
