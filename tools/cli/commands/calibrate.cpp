// fieldlink calibrate FILE | --live: a calibration polynomial fitted to the
// points of a CSV file, or to points taken from the device.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "calibration_report.h"
#include "commands.h"
#include "degree_choice.h"
#include "live_calibration.h"
#include "numbers.h"
#include "plot.h"

namespace fieldlink::cli {
namespace {

struct CalibrateOptions {
  std::string file;
  std::string plot;
  std::string degree;
  double tolerance = 0;
  CLI::Option* tolerance_option = nullptr;
  bool live = false;
  LiveCalibration live_calibration;
};

void calibrate_file(const Output& out, const std::string& file, const DegreeOption& degree,
                    std::optional<double> tolerance, const std::string& plot) {
  std::string unit;
  std::vector<Point> points = read_points(file, &unit);
  const DegreeFit fit =
      fit_by_degree(std::move(points), degree, tolerance, unit, [&](const std::string& lines) {
        if (!out.json()) fmt::print("{}\n", lines);
      });
  const Calibration& cal = fit.calibration;
  const std::optional<DegreeChoice>& choice = fit.choice;
  const std::string what =
      fmt::format("{}: {} points, degree {}", file, cal.points.size(), cal.degree);
  if (!plot.empty()) write_plot(cal, {"Calibration of " + what, unit}, plot);

  std::string human = "calibration of " + what + "\n";
  if (choice) human += choice_text(*choice, unit) + "\n";
  human += report_text(cal, unit);
  if (!plot.empty()) human += "\nplot: " + plot;
  Json json{{"file", file}};
  if (choice) json["degree_choice"] = choice_json(*choice);
  json.update(report_json(cal));
  json["plot"] = plot.empty() ? Json() : Json(plot);
  out.result(human, json);
}

void calibrate(CommandLine& line, const Output& out, CalibrateOptions& o) {
  const DegreeOption degree = parse_degree(o.degree);
  std::optional<double> tolerance;
  if (o.tolerance_option->count() > 0) tolerance = o.tolerance;
  LiveCalibration& live = o.live_calibration;
  if (!o.live) {
    if (o.file.empty())
      throw UsageError("calibrate needs a FILE of points, or --live to take them from a device");
    if (!live.record.empty() || !live.live.points_text.empty())
      throw UsageError("--points and --record belong to a live session (--live)");
    // The points a file holds are counted by the fit itself.
    if (const auto problem = plan_problem(degree, tolerance, SIZE_MAX))
      throw UsageError(plan_option(*problem));
    calibrate_file(out, o.file, degree, tolerance, o.plot);
    return;
  }
  if (!o.file.empty())
    throw UsageError("calibrate --live takes its points from the device, not from " + o.file);
  if (!o.plot.empty())
    throw UsageError("--plot: the plot of a live session goes into its record (--record)");
  const Target target = line.target("calibrate --live");
  live.degree = degree;
  live.tolerance = tolerance;
  check_live_calibration(live);
  const Session session(target, line.trace());
  run_live_calibration(session, out, live, &CommandLine::stopped);
}

}  // namespace

void add_calibrate(CommandLine& line) {
  auto o = std::make_shared<CalibrateOptions>();
  auto* command = line.add(
      "calibrate",
      "fit a calibration polynomial to the raw,reference points of a CSV file, or with --live to "
      "points taken from the device (--tcp/--rtu) as reference weights are placed on its pan",
      [&line, o](const Output& out) { calibrate(line, out, *o); });
  command->add_option("FILE", o->file, "CSV file of raw,reference lines");
  command
      ->add_option("--degree", o->degree,
                   "degree of the polynomial, 0 to 4 (0 counts as 1), or auto: the lowest whose "
                   "largest error is within --tolerance")
      ->required();
  o->tolerance_option = command
                            ->add_option("--tolerance", o->tolerance,
                                         "largest error allowed, in the references' unit")
                            ->check(tools::finite_number(0));
  command->add_option("--plot", o->plot, "write an SVG plot of the fit to FILE, such as fit.svg")
      ->option_text("FILE");
  command->add_flag("--live", o->live, "take the points from the device's weight readings");
  command->add_option("--record", o->live_calibration.record,
                      "--live: the new folder that keeps the session's record (a session "
                      "always keeps one; unless named: calibration-DATE-TIME-DEVICE in the "
                      "current folder)");
  add_live_options(*command, o->live_calibration.live);
}

}  // namespace fieldlink::cli
