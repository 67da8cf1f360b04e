#include "live_calibration.h"

#include <fmt/format.h>

#include <cmath>

#include "calibration.h"
#include "calibration_report.h"
#include "degree_choice.h"
#include "numbers.h"
#include "record.h"
#include "terminal_face.h"

namespace fieldlink::cli {
namespace {

constexpr const char* kNoRecord = "; no record written";

std::string without_article(const std::string& name) {
  return name.rfind("the ", 0) == 0 ? name.substr(4) : name;
}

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
    throw UsageError(fmt::format("--points: a fit of degree {} needs at least {} points",
                                 s.degree.fixed ? std::to_string(*s.degree.fixed) : "1", needed));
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
  progress.line(fmt::format("calibration session with the {}: {} points in {}", device,
                            s.live.references.size(), s.live.unit));
  std::vector<Capture> captures;
  try {
    LiveSession walk(session, s.live.references, s.live.unit, s.live.settling);
    captures = run_at_terminal(walk, !s.live.no_prompt, input, progress, stopped);
  } catch (const Failure& e) {
    throw Failure(e.what() + std::string(kNoRecord));
  }
  std::vector<Point> points;
  for (const auto& c : captures) points.push_back(Point{c.reading.raw, c.reference, 0, 0});

  DegreeFit fit;
  try {
    fit = fit_by_degree(std::move(points), s.degree, s.tolerance, s.live.unit,
                        [&](const std::string& lines) { progress.line(lines); });
  } catch (const Failure& e) {
    throw Failure(e.what() + std::string(kNoRecord));
  }
  const Calibration& cal = fit.calibration;
  const std::optional<DegreeChoice>& choice = fit.choice;
  const std::string choice_lines = choice ? choice_text(*choice, s.live.unit) : "";

  RecordStamp stamp{date, device, s.live.unit, s.tolerance, choice_lines};
  Json members{{"date", Json(stamp.date)},
               {"device", Json(device)},
               {"unit", Json(s.live.unit)},
               {"tolerance", s.tolerance ? Json(*s.tolerance) : Json()}};
  if (choice) members["degree_choice"] = choice_json(*choice);
  members.update(cli::report_json(cal));
  write_record(folder, cal, stamp, members.dump());
  members["record"] = Json(folder);

  std::string human = fmt::format("calibration of the {}: {} points, degree {}\n", device,
                                  cal.points.size(), cal.degree);
  if (!choice_lines.empty()) human += choice_lines + "\n";
  human += report_text(cal, s.live.unit) + "\nrecord: " + folder;
  out.result(human, members);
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
  const std::string u = unit_suffix(s.live.unit);
  progress.line(fmt::format("verification with the {}: {} points, tolerance {:g}{}",
                            without_article(session.name()), s.live.references.size(), s.tolerance,
                            u));
  LiveSession walk(session, s.live.references, s.live.unit, s.live.settling);
  const std::vector<Capture> captures =
      run_at_terminal(walk, !s.live.no_prompt, input, progress, stopped);

  std::string human;
  std::vector<Json> rows;
  std::size_t passed = 0;
  const Capture* worst = nullptr;
  double worst_error = -1;
  for (const auto& c : captures) {
    const double value = evaluate(s.coeffs, c.reading.raw);
    const double error = value - c.reference;
    const bool pass = std::fabs(error) <= s.tolerance;
    passed += pass ? 1 : 0;
    if (!(std::fabs(error) <= worst_error)) {
      worst_error = std::fabs(error);
      worst = &c;
    }
    human += fmt::format("{:g}{}: raw {} reads {:.6g}{}, error {:+.4g}{}: {}\n", c.reference, u,
                         c.reading.raw, value, u, error, u, pass ? "pass" : "FAIL");
    rows.push_back(Json({{"reference", Json(c.reference)},
                         {"raw", Json(c.reading.raw)},
                         {"value", Json(value)},
                         {"error", Json(error)},
                         {"pass", Json(pass)}}));
  }
  const std::size_t skipped = s.live.references.size() - captures.size();
  const bool all = skipped == 0 && passed == captures.size();
  human += fmt::format("{} of {} points within {:g}{}", passed, s.live.references.size(),
                       s.tolerance, u);
  if (skipped > 0) human += fmt::format(" ({} skipped)", skipped);
  human += all ? ": pass" : ": FAIL";
  out.result(human, Json({{"tolerance", Json(s.tolerance)},
                          {"points", Json(rows)},
                          {"skipped", Json(static_cast<long long>(skipped))},
                          {"pass", Json(all)}}));
  if (all) return;
  std::string why = fmt::format("verification failed: {} of {} points within {:g}{}", passed,
                                s.live.references.size(), s.tolerance, u);
  if (worst && worst_error > s.tolerance) {
    why += fmt::format(" ({:g}{} reads {:.6g}{})", worst->reference, u,
                       evaluate(s.coeffs, worst->reading.raw), u);
  }
  if (skipped > 0) why += fmt::format(", {} skipped", skipped);
  throw Failure(why);
}

}  // namespace fieldlink::cli
