// fieldlink params P1 P2 P3 P4 P5: the five parameters (registers 5 to 9).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <memory>

#include "commands.h"
#include "numbers.h"
#include "session_writes.h"

namespace fieldlink::cli {

void add_params(CommandLine& line) {
  auto words = std::make_shared<std::vector<unsigned>>();
  auto* command = line.add_device(
      "params", "write the five parameters (registers 5 to 9)",
      [words](const Session& s, const Output& out) {
        const std::vector<unsigned>& p = *words;
        std::array<uint16_t, 5> params{};
        for (std::size_t i = 0; i < params.size(); ++i) params[i] = static_cast<uint16_t>(p.at(i));
        write_params(s, params);
        out.result(fmt::format("parameters written to registers 5 to 9: {}", fmt::join(p, " ")),
                   Json{{"params", p}});
      });
  command->add_option("P", *words, "P1 P2 P3 P4 P5")
      ->required()
      ->expected(5)
      ->check(tools::whole_number(0, 65535));
}

}  // namespace fieldlink::cli
