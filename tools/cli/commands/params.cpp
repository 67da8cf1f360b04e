// fieldlink params P1 P2 P3 P4 P5: the five parameters (registers 5 to 9).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>

#include "commands.h"
#include "numbers.h"

namespace fieldlink::cli {

void add_params(CommandLine& line) {
  auto words = std::make_shared<std::vector<unsigned>>();
  auto* command = line.add_device(
      "params", "write the five parameters (registers 5 to 9)",
      [words](const Session& s, const Output& out) {
        const std::vector<unsigned>& p = *words;
        auto w = [&](std::size_t i) { return static_cast<unsigned short>(p.at(i)); };
        s.check(WriteParams(s.handle(), w(0), w(1), w(2), w(3), w(4)), 5,
                "writing the parameters (registers 5 to 9)");
        out.result(fmt::format("parameters written to registers 5 to 9: {}", fmt::join(p, " ")),
                   Json{{"params", p}});
      });
  command->add_option("P", *words, "P1 P2 P3 P4 P5")
      ->required()
      ->expected(5)
      ->check(tools::whole_number(0, 65535));
}

}  // namespace fieldlink::cli
