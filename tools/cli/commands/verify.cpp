// fieldlink verify: a calibration checked at the device, reference weight
// by reference weight.
#include <memory>

#include "commands.h"
#include "live_calibration.h"
#include "numbers.h"

namespace fieldlink::cli {

void add_verify(CommandLine& line) {
  auto v = std::make_shared<Verification>();
  auto* command = line.add(
      "verify",
      "check a calibration at the device (--tcp/--rtu): each reference weight placed on the pan "
      "must read within --tolerance; exit status 0 only when every one does",
      [&line, v](const Output& out) {
        const Target target = line.target("verify");
        check_verification(*v);
        const Session session(target, line.trace());
        run_verification(session, out, *v, &CommandLine::stopped);
      });
  command->add_option("--coeffs", v->coeffs_text, "the calibration: C0,C1,...")->required();
  command->add_option("--tolerance", v->tolerance, "largest error allowed, in the references' unit")
      ->required()
      ->check(tools::finite_number(0));
  add_live_options(*command, v->live);
}

}  // namespace fieldlink::cli
