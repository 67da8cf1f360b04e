// fieldlink weight: the weight word (register 1), calibrated on request.
#include <fmt/format.h>

#include <memory>

#include "calibration.h"
#include "commands.h"

namespace fieldlink::cli {

void add_weight(CommandLine& line) {
  auto coeffs = std::make_shared<std::vector<double>>();
  auto unit = std::make_shared<std::string>();
  auto* command = line.add_device(
      "weight", "read the weight word (register 1)",
      [coeffs, unit](const Session& s, const Output& out) {
        unsigned short weight = 0;
        s.check(ReadWeight(s.handle(), &weight), 1, "reading the weight (register 1)");
        std::string human = "weight word: " + word_text(weight);
        Json json{{"weight", weight}};
        if (const auto value = calibrated(*coeffs, weight)) {
          human += "\ncalibrated: " + calibrated_text(*coeffs, weight, *unit);
          json["calibrated"] = *value;
          json["resolution"] = resolution(*coeffs, weight);
          json["unit"] = *unit;
        }
        out.result(human, json);
      });
  add_coeffs(command, *coeffs, "also print the calibrated weight: C0,C1,...");
  command->add_option("--unit", *unit, "the calibration's unit, printed after the weight");
}

}  // namespace fieldlink::cli
