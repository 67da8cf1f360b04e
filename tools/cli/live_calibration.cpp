#include "live_calibration.h"

#include <fmt/format.h>

#include <cmath>

#include "calibration.h"
#include "calibration_plan.h"
#include "calibration_report.h"
#include "degree_choice.h"
#include "numbers.h"
#include "record.h"
#include "session_outcome.h"
#include "terminal_face.h"

namespace fieldlink::cli {

DegreeOption parse_degree(const std::string& text) {
  if (text == "auto") return {};
  // The same words as every other number option: not a number, not whole,
  // out of range.
  std::string number = text;
  if (const std::string wrong = tools::whole_number(0, 4)(number); !wrong.empty())
    throw UsageError("--degree: " + wrong + " (or auto)");
  return {static_cast<int>(std::stoll(number))};
}

std::string plan_option(const PlanProblem& problem) {
  return (problem.field == PlanProblem::Field::tolerance ? "--tolerance: " : "--points: ") +
         problem.text;
}

void check_live_calibration(LiveCalibration& s) {
  check_live_options(s.live);
  if (const auto problem = plan_problem(s.degree, s.tolerance, s.live.references.size()))
    throw UsageError(plan_option(*problem));
  if (!s.record.empty()) check_record_folder(s.record);
}

void run_live_calibration(const Session& session, const Output& out, const LiveCalibration& s,
                          const std::function<bool()>& stopped) {
  const Progress progress(out.json());
  tools::LineInput input(stopped);
  const std::string device = without_article(session.name());
  const std::string date = utc_now();
  const std::string folder = s.record.empty() ? default_record_folder(date, device) : s.record;
  if (s.record.empty()) check_record_folder(folder);
  progress.line(fmt::format("calibration session with the {}: {} points in {}", device,
                            s.live.references.size(), s.live.unit));
  std::vector<Capture> captures;
  try {
    LiveSession walk(session, s.live.references, s.live.unit, s.live.settling);
    captures = run_at_terminal(walk, !s.live.no_prompt, input, progress, stopped);
  } catch (const Failure& e) {
    throw Failure(e.what() + std::string("; no record written"));
  }
  RecordedCalibration recorded =
      record_calibration(captures, s.degree, s.tolerance, s.live.unit, device, date, folder,
                         [&](const std::string& lines) { progress.line(lines); });
  const Calibration& cal = recorded.fit.calibration;
  const std::string& choice_lines = recorded.choice_lines;
  Json& members = recorded.members;
  members["record"] = Json(folder);

  std::string human = fmt::format("calibration of the {}: {} points, degree {}\n", device,
                                  cal.points.size(), cal.degree);
  if (!choice_lines.empty()) human += choice_lines + "\n";
  human += report_text(cal, s.live.unit) + "\nrecord: " + folder;
  out.result(human, members);
}

void check_verification(Verification& s) {
  if (auto problem = tools::parse_coefficients(s.coeffs_text, s.coeffs); !problem.empty())
    throw UsageError("--coeffs: " + problem);
  if (!(s.tolerance >= 0)) throw UsageError("--tolerance: a number of at least 0");
  check_live_options(s.live);
}

void run_verification(const Session& session, const Output& out, const Verification& s,
                      const std::function<bool()>& stopped) {
  const Progress progress(out.json());
  tools::LineInput input(stopped);
  const std::string u = unit_suffix(s.live.unit);
  progress.line(fmt::format("verification with the {}: {} points, tolerance {:g}{}",
                            without_article(session.name()), s.live.references.size(), s.tolerance,
                            u));
  LiveSession walk(session, s.live.references, s.live.unit, s.live.settling);
  const std::vector<Capture> captures =
      run_at_terminal(walk, !s.live.no_prompt, input, progress, stopped);

  std::string human;
  const CheckedCalibration checked =
      check_calibration(s.coeffs, captures, s.tolerance, s.live.references.size());
  for (const auto& p : checked.points) {
    human += fmt::format("{:g}{}: raw {} reads {:.6g}{}, error {:+.4g}{}: {}\n", p.reference, u,
                         p.raw, p.value, u, p.error, u, p.pass ? "pass" : "FAIL");
  }
  const std::size_t skipped = checked.skipped;
  const bool all = checked.pass;
  human += fmt::format("{} of {} points within {:g}{}", checked.passed, s.live.references.size(),
                       s.tolerance, u);
  if (skipped > 0) human += fmt::format(" ({} skipped)", skipped);
  human += all ? ": pass" : ": FAIL";
  out.result(human, verification_json(checked, s.tolerance));
  if (all) return;
  std::string why = fmt::format("verification failed: {} of {} points within {:g}{}",
                                checked.passed, s.live.references.size(), s.tolerance, u);
  if (checked.worst) {
    const CheckedPoint& worst = checked.points[*checked.worst];
    why += fmt::format(" ({:g}{} reads {:.6g}{})", worst.reference, u, worst.value, u);
  }
  if (skipped > 0) why += fmt::format(", {} skipped", skipped);
  throw Failure(why);
}

}  // namespace fieldlink::cli
