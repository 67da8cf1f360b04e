// fieldlink weight: the weight word (register 1), calibrated on request.
#include <fmt/format.h>

#include <memory>

#include "commands.h"

namespace fieldlink::cli {

void add_weight(CommandLine& line) {
  auto coeffs = std::make_shared<std::vector<double>>();
  auto* command = line.add_device(
      "weight", "read the weight word (register 1)", [coeffs](const Session& s, const Output& out) {
        unsigned short weight = 0;
        s.check(ReadWeight(s.handle(), &weight), 1, "reading the weight (register 1)");
        std::string human = "weight word: " + word_text(weight);
        Json json{{"weight", weight}};
        if (const auto value = calibrated(*coeffs, weight)) {
          human += fmt::format("\ncalibrated: {:.17g}", *value);
          json["calibrated"] = *value;
        }
        out.result(human, json);
      });
  add_coeffs(command, *coeffs, "also print the calibrated weight: C0,C1,...");
}

}  // namespace fieldlink::cli
