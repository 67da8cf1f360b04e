#include "live_calibration.h"

#include <cmath>

#include "calibration.h"
#include "calibration_report.h"
#include "degree_choice.h"
#include "numbers.h"
#include "record.h"
#include "session_outcome.h"
#include "terminal_face.h"

namespace fieldlink::cli {
namespace {

std::string with_space(const std::string& unit) { return unit.empty() ? "" : " " + unit; }

}  // namespace

DegreeOption parse_degree(const std::string& text) {
  if (text == "auto") return {};
  // The same words as every other number option: not a number, not whole,
  // out of range.
  std::string number = text;
  if (const std::string wrong = tools::whole_number(0, 4)(number); !wrong.empty())
    throw UsageError("--degree: " + wrong + " (or auto)");
  return {static_cast<int>(std::stoll(number))};
}

void check_live_calibration(LiveCalibration& s) {
  if (!s.degree.fixed && !s.tolerance)
    throw UsageError("--degree auto chooses by the largest error: give --tolerance");
  check_live_options(s.live);
  const std::size_t needed = s.degree.fixed ? std::max(*s.degree.fixed, 1) + 1 : 2;
  if (s.live.references.size() < needed) {
    throw UsageError(format("--points: a fit of degree %s needs at least %zu points",
                            s.degree.fixed ? std::to_string(*s.degree.fixed).c_str() : "1",
                            needed));
  }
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
  progress.line(format("calibration session with the %s: %zu points in %s", device.c_str(),
                       s.live.references.size(), s.live.unit.c_str()));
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
  Members& members = recorded.members;
  members.emplace_back("record", Json::string(folder));

  std::string human = format("calibration of the %s: %zu points, degree %d\n", device.c_str(),
                             cal.points.size(), cal.degree);
  if (!choice_lines.empty()) human += choice_lines + "\n";
  human += report_text(cal, s.live.unit) + "\nrecord: " + folder;
  out.result(human, Json::object(members));
}

void check_verification(Verification& s) {
  if (auto problem = tools::parse_number_list(s.coeffs_text, 5, s.coeffs); !problem.empty())
    throw UsageError("--coeffs: " + problem);
  if (!(s.tolerance >= 0)) throw UsageError("--tolerance: a number of at least 0");
  check_live_options(s.live);
}

void run_verification(const Session& session, const Output& out, const Verification& s,
                      const std::function<bool()>& stopped) {
  const Progress progress(out.json());
  tools::LineInput input(stopped);
  const std::string u = with_space(s.live.unit);
  progress.line(format("verification with the %s: %zu points, tolerance %g%s",
                       without_article(session.name()).c_str(), s.live.references.size(),
                       s.tolerance, u.c_str()));
  LiveSession walk(session, s.live.references, s.live.unit, s.live.settling);
  const std::vector<Capture> captures =
      run_at_terminal(walk, !s.live.no_prompt, input, progress, stopped);

  const CheckedCalibration checked =
      check_calibration(s.coeffs, captures, s.tolerance, s.live.references.size());
  std::string human;
  std::vector<Json> rows;
  for (const auto& p : checked.points) {
    human += format("%g%s: raw %u reads %.6g%s, error %+.4g%s: %s\n", p.reference, u.c_str(), p.raw,
                    p.value, u.c_str(), p.error, u.c_str(), p.pass ? "pass" : "FAIL");
    rows.push_back(Json::object({{"reference", Json::number(p.reference)},
                                 {"raw", Json::integer(p.raw)},
                                 {"value", Json::number(p.value)},
                                 {"error", Json::number(p.error)},
                                 {"pass", Json::boolean(p.pass)}}));
  }
  const std::size_t skipped = checked.skipped;
  const bool all = checked.pass;
  human += format("%zu of %zu points within %g%s", checked.passed, s.live.references.size(),
                  s.tolerance, u.c_str());
  if (skipped > 0) human += format(" (%zu skipped)", skipped);
  human += all ? ": pass" : ": FAIL";
  out.result(human, Json::object({{"tolerance", Json::number(s.tolerance)},
                                  {"points", Json::array(rows)},
                                  {"skipped", Json::integer(static_cast<long long>(skipped))},
                                  {"pass", Json::boolean(all)}}));
  if (all) return;
  std::string why = format("verification failed: %zu of %zu points within %g%s", checked.passed,
                           s.live.references.size(), s.tolerance, u.c_str());
  if (checked.worst) {
    const CheckedPoint& worst = checked.points[*checked.worst];
    why += format(" (%g%s reads %.6g%s)", worst.reference, u.c_str(), worst.value, u.c_str());
  }
  if (skipped > 0) why += format(", %zu skipped", skipped);
  throw Failure(why);
}

}  // namespace fieldlink::cli
