// fieldlink eval RAW... --coeffs C0,...: a calibration on raw readings
// (CalcValue).
#include <fmt/format.h>

#include <memory>

#include "calibration.h"
#include "commands.h"
#include "numbers.h"

namespace fieldlink::cli {

void add_eval(CommandLine& line) {
  struct EvalOptions {
    std::vector<unsigned> raws;
    std::vector<double> coeffs;
  };
  auto o = std::make_shared<EvalOptions>();
  auto* command =
      line.add("eval", "evaluate a calibration polynomial on raw readings (CalcValue)",
               [o](const Output& out) {
                 std::string human;
                 Json list = Json::array();
                 for (const unsigned raw : o->raws) {
                   const double v = evaluate(o->coeffs, static_cast<uint16_t>(raw));
                   human += fmt::format("{}{} -> {:.17g}", human.empty() ? "" : "\n", raw, v);
                   list.push_back(Json{{"raw", raw}, {"value", v}});
                 }
                 out.result(human, list.size() == 1 ? list[0] : list);
               });
  command->add_option("RAW", o->raws, "raw readings, 0 to 65535")
      ->required()
      ->check(tools::whole_number(0, 65535));
  add_coeffs(command, o->coeffs, "C0,C1,C2,C3,C4 (missing ones are 0)")->required();
}

}  // namespace fieldlink::cli
