#include "calibration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fieldlink.h"
#include "output.h"
#include "text.h"

namespace fieldlink::cli {
namespace {

using tools::trim;

bool to_double(const std::string& text, double& value) {
  const std::string t = trim(text);
  if (t.empty()) return false;
  std::istringstream in(t);
  in.imbue(std::locale::classic());
  in >> value;
  return !in.fail() && in.eof() && std::isfinite(value);
}

}  // namespace

std::vector<Point> read_points(const std::string& path, std::string* reference_name) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    throw Failure("cannot read " + path + ": it is a folder, not a file of points");
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int reason = errno;
    throw Failure("cannot read " + path +
                  (reason != 0 ? ": " + std::string(std::strerror(reason)) : ""));
  }
  return read_points(in, path, reference_name);
}

std::vector<Point> read_points(std::istream& in, const std::string& path,
                               std::string* reference_name) {
  std::vector<Point> points;
  std::string line;
  int number = 0;
  bool first = true;
  const auto wrong = [&](const std::string& why) {
    return Failure(fmt::format("{} line {}: {}", path, number, why));
  };
  while (true) {
    // Lines are bounded: a file without line ends is refused, not read
    // into memory whole.
    line.clear();
    int c = 0;
    while ((c = in.get()) != std::char_traits<char>::eof() && c != '\n') {
      if (line.size() == kMaxLineLength) {
        ++number;
        throw wrong(
            fmt::format("longer than {} characters; a line holds raw,reference", kMaxLineLength));
      }
      line += static_cast<char>(c);
    }
    if (c == std::char_traits<char>::eof() && line.empty()) break;
    ++number;
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    const bool was_first = first;
    first = false;
    const auto comma = t.find(',');
    if (comma == std::string::npos && t.find(';') != std::string::npos) {
      throw wrong("the fields are separated by ';': write raw,reference, separated by a comma");
    }
    // Only a first line that holds no number at all is a header
    // ("raw,grams"), or one whose first field is "raw", as a record's
    // points.csv begins, whatever its unit ("raw,cm3"); a mistyped point
    // ("1O0,5") is an error, not a header.
    if (was_first &&
        (t.find_first_of("0123456789") == std::string::npos || trim(t.substr(0, comma)) == "raw")) {
      if (reference_name && comma != std::string::npos) *reference_name = trim(t.substr(comma + 1));
      continue;
    }
    double raw = 0;
    double reference = 0;
    if (comma == std::string::npos || !to_double(t.substr(0, comma), raw) ||
        !to_double(t.substr(comma + 1), reference)) {
      throw wrong("expected two numbers, raw,reference");
    }
    if (raw < 0 || raw > 65535 || raw != std::floor(raw)) {
      throw wrong("the raw reading must be a whole number from 0 to 65535");
    }
    if (points.size() == kMaxPoints) {
      throw wrong(fmt::format("more than {} points; a calibration takes at most {}", kMaxPoints,
                              kMaxPoints));
    }
    points.push_back(Point{static_cast<uint16_t>(raw), reference, 0, 0});
  }
  if (points.empty()) throw Failure(path + " holds no points");
  return points;
}

double evaluate(const std::vector<double>& c, uint16_t raw) {
  double five[5] = {};
  std::copy_n(c.begin(), std::min<std::size_t>(c.size(), 5), five);
  return CalcValue(raw, five[0], five[1], five[2], five[3], five[4]);
}

Calibration calibrate(std::vector<Point> points, int degree) {
  const std::size_t terms = static_cast<std::size_t>(std::max(degree, 1)) + 1;
  if (points.size() > kMaxPoints) {
    throw Failure(
        fmt::format("{} points: a calibration takes at most {}", points.size(), kMaxPoints));
  }
  std::set<uint16_t> distinct;
  for (const auto& p : points) distinct.insert(p.raw);
  if (distinct.size() < terms) {
    throw Failure(fmt::format("a fit of degree {} needs at least {} different raw readings, not {}",
                              degree, terms, distinct.size()));
  }

  std::vector<float> x;
  std::vector<float> y;
  for (const auto& p : points) {
    x.push_back(static_cast<float>(p.raw));
    y.push_back(static_cast<float>(p.reference));
  }
  Calibration result;
  result.degree = degree;
  result.coefficients.assign(terms, 0.0);  // entries above the first two must start at zero
  if (Linearize(x.data(), y.data(), result.coefficients.data(), degree,
                static_cast<int>(points.size())) != 1) {
    throw Failure("Linearize could not compute the fit");
  }
  for (const double c : result.coefficients) {
    if (!std::isfinite(c)) throw Failure("the fit has no finite coefficients for these points");
  }
  double worst = -1;
  for (std::size_t i = 0; i < points.size(); ++i) {
    auto& p = points[i];
    p.fitted = evaluate(result.coefficients, p.raw);
    p.residual = p.reference - p.fitted;
    if (std::fabs(p.residual) > worst) {
      worst = std::fabs(p.residual);
      result.worst = i;
    }
  }
  result.points = std::move(points);
  return result;
}

double largest_error(const Calibration& cal) {
  return cal.points.empty() ? 0.0 : std::fabs(cal.points[cal.worst].residual);
}

double rms_error(const Calibration& cal) {
  if (cal.points.empty()) return 0.0;
  double sum = 0;
  for (const auto& p : cal.points) sum += p.residual * p.residual;
  return std::sqrt(sum / static_cast<double>(cal.points.size()));
}

double resolution(const std::vector<double>& coefficients, uint16_t raw) {
  const uint16_t next = raw == 65535 ? 65534 : static_cast<uint16_t>(raw + 1);
  const double step = std::fabs(evaluate(coefficients, next) - evaluate(coefficients, raw));
  return std::isfinite(step) ? step : 0;
}

std::string calibrated_text(const std::vector<double>& coefficients, uint16_t raw,
                            const std::string& unit) {
  const double value = evaluate(coefficients, raw);
  const double step = resolution(coefficients, raw);
  if (!(step > 0)) return fmt::format("{:.6g}{}", value, unit_suffix(unit));
  const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step))), 0, 9);
  const double scale = std::pow(10.0, decimals);
  const double shown = std::round(value * scale) / scale;
  return fmt::format("{:.{}f}{}", shown == 0 ? 0.0 : shown, decimals, unit_suffix(unit));
}

}  // namespace fieldlink::cli
