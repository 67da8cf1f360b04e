// Calibration from a file of points: the fit by the library's Linearize,
// the fitted values by its CalcValue, and the report and plot around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace fieldlink::cli {

inline constexpr std::size_t kMaxPoints = 255;  // Linearize counts its points in 8 bits

// After a number in the references' unit: " g", or nothing without a unit.
inline std::string unit_suffix(const std::string& unit) { return unit.empty() ? "" : " " + unit; }

struct Point {
  uint16_t raw = 0;      // the device's raw reading
  double reference = 0;  // what it should read, in the reference's unit
  double fitted = 0;     // the calibrated value of the raw reading
  double residual = 0;   // reference - fitted
};

struct Calibration {
  int degree = 1;                    // as asked for (0..4)
  std::vector<double> coefficients;  // c0 first; max(degree, 1) + 1 of them
  std::vector<Point> points;
  std::size_t worst = 0;  // index of the point with the largest |residual|
};

inline constexpr std::size_t kMaxLineLength = 1024;  // of a file of points

// Reads "raw,reference" lines: blank lines and lines starting with '#' are
// skipped, and so is a first line that holds no digit or whose first field
// is "raw" (a header), whose
// second name (the reference's unit, "grams" in "raw,grams") goes to
// `reference_name` when given. Throws Failure naming the file and line for
// any other line that is not two numbers, for fields separated by ';', for
// a line longer than kMaxLineLength and for more than kMaxPoints points.
std::vector<Point> read_points(const std::string& path, std::string* reference_name = nullptr);
// The same from a stream already open, named `path` in what it throws.
std::vector<Point> read_points(std::istream& in, const std::string& path,
                               std::string* reference_name = nullptr);

// Fits and evaluates; throws Failure when the points cannot carry a fit of
// that degree or the fit gives no finite coefficients.
Calibration calibrate(std::vector<Point> points, int degree);

// The coefficients padded with zeros to the five that CalcValue takes.
double evaluate(const std::vector<double>& coefficients, uint16_t raw);

// What one raw count more changes in the calibrated value at `raw`: the
// resolution the value has there (0 when it does not change).
double resolution(const std::vector<double>& coefficients, uint16_t raw);

// The calibrated value of `raw` rounded to the decimals of its resolution,
// and the unit after it: "24.98 g" (with a step of 0.025 g).
std::string calibrated_text(const std::vector<double>& coefficients, uint16_t raw,
                            const std::string& unit);

// The largest |residual| and the root mean square of the residuals.
double largest_error(const Calibration& calibration);
double rms_error(const Calibration& calibration);

}  // namespace fieldlink::cli
