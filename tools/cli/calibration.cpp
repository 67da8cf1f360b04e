#include "calibration.h"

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

namespace fieldlink::cli {
namespace {

constexpr std::size_t kMaxPoints = 255;  // Linearize counts its points in 8 bits

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool to_double(const std::string& text, double& value) {
  const std::string t = trim(text);
  if (t.empty()) return false;
  std::istringstream in(t);
  in.imbue(std::locale::classic());
  in >> value;
  return !in.fail() && in.eof() && std::isfinite(value);
}

}  // namespace

std::vector<Point> read_points(const std::string& path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    throw Failure("cannot read " + path + ": it is a folder, not a file of points");
  errno = 0;
  std::ifstream in(path);
  if (!in) {
    const int reason = errno;
    throw Failure("cannot read " + path +
                  (reason != 0 ? ": " + std::string(std::strerror(reason)) : ""));
  }
  std::vector<Point> points;
  std::string line;
  int number = 0;
  bool first = true;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    const auto comma = t.find(',');
    double raw = 0;
    double reference = 0;
    const bool numeric = comma != std::string::npos && to_double(t.substr(0, comma), raw) &&
                         to_double(t.substr(comma + 1), reference);
    const bool header = first && !numeric;
    first = false;
    if (header) continue;
    if (!numeric) {
      throw Failure(path + " line " + std::to_string(number) +
                    ": expected two numbers, raw,reference");
    }
    if (raw < 0 || raw > 65535 || raw != std::floor(raw)) {
      throw Failure(path + " line " + std::to_string(number) +
                    ": the raw reading must be a whole number from 0 to 65535");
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
    throw Failure(format("%zu points: a calibration takes at most %zu", points.size(), kMaxPoints));
  }
  std::set<uint16_t> distinct;
  for (const auto& p : points) distinct.insert(p.raw);
  if (distinct.size() < terms) {
    throw Failure(format("a fit of degree %d needs at least %zu different raw readings, not %zu",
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

// --- plot ----------------------------------------------------------------------

namespace {

struct Range {
  double low, high;
};

Range padded(double low, double high) {
  if (high <= low) {
    const double d = low == 0 ? 1 : std::fabs(low) * 0.1;
    return {low - d, high + d};
  }
  const double pad = (high - low) * 0.06;
  return {low - pad, high + pad};
}

// Tick marks at 1, 2 or 5 times a power of ten, about `count` of them.
std::vector<double> ticks(Range r, int count) {
  const double rough = (r.high - r.low) / count;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  double step = power;
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    step = m * power;
    if (step >= rough) break;
  }
  std::vector<double> out;
  for (double t = std::ceil(r.low / step) * step; t <= r.high + step * 1e-9; t += step) {
    out.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
  }
  return out;
}

std::string escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

// One panel of the picture: maps data to pixels and draws its frame.
class Panel {
 public:
  Panel(double left, double top, double width, double height, Range x, Range y)
      : left_(left), top_(top), width_(width), height_(height), x_(x), y_(y) {}

  double px(double x) const { return left_ + (x - x_.low) / (x_.high - x_.low) * width_; }
  double py(double y) const { return top_ + height_ - (y - y_.low) / (y_.high - y_.low) * height_; }

  std::string frame(const std::string& x_label, const std::string& y_label) const {
    std::string s = format(
        "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"white\" "
        "stroke=\"#444\"/>\n",
        left_, top_, width_, height_);
    for (const double t : ticks(x_, 6)) {
      s += format(
          "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
          "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"middle\">%g</text>\n",
          px(t), top_, px(t), top_ + height_, px(t), top_ + height_ + 14, t);
    }
    for (const double t : ticks(y_, 5)) {
      s += format(
          "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
          "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">%g</text>\n",
          left_, py(t), left_ + width_, py(t), left_ - 6, py(t) + 4, t);
    }
    s += format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\" text-anchor=\"middle\">%s</text>\n",
                left_ + width_ / 2, top_ + height_ + 30, escape(x_label).c_str());
    s += format(
        "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\" text-anchor=\"middle\" "
        "transform=\"rotate(-90 %.1f %.1f)\">%s</text>\n",
        left_ - 52, top_ + height_ / 2, left_ - 52, top_ + height_ / 2, escape(y_label).c_str());
    return s;
  }

 private:
  double left_, top_, width_, height_;
  Range x_, y_;
};

}  // namespace

void write_plot(const Calibration& cal, const std::string& title, const std::string& path) {
  const auto& pts = cal.points;
  auto [raw_lo, raw_hi] =
      std::minmax_element(pts.begin(), pts.end(), [](auto& a, auto& b) { return a.raw < b.raw; });
  const Range xr = padded(raw_lo->raw, raw_hi->raw);

  // The curve, sampled at whole raw readings across the points' span.
  std::vector<std::pair<double, double>> curve;
  const int samples = 240;
  for (int i = 0; i <= samples; ++i) {
    const double raw =
        raw_lo->raw + (raw_hi->raw - raw_lo->raw) * (static_cast<double>(i) / samples);
    const auto r = static_cast<uint16_t>(std::lround(raw));
    curve.emplace_back(r, evaluate(cal.coefficients, r));
  }
  double ylo = pts[0].reference;
  double yhi = ylo;
  double rmax = 0;
  for (const auto& p : pts) {
    ylo = std::min({ylo, p.reference, p.fitted});
    yhi = std::max({yhi, p.reference, p.fitted});
    rmax = std::max(rmax, std::fabs(p.residual));
  }
  for (const auto& [x, y] : curve) {
    ylo = std::min(ylo, y);
    yhi = std::max(yhi, y);
  }
  if (rmax == 0) rmax = 1;

  const double width = 760, left = 80, right = 24, plot_width = width - left - right;
  const Panel top(left, 50, plot_width, 300, xr, padded(ylo, yhi));
  const Panel bottom(left, 410, plot_width, 150, xr, padded(-rmax, rmax));

  std::string svg = format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"610\" "
      "viewBox=\"0 0 %.0f 610\" font-family=\"sans-serif\">\n"
      "<rect width=\"100%%\" height=\"100%%\" fill=\"#f8f8f8\"/>\n"
      "<text x=\"%.1f\" y=\"28\" font-size=\"16\" text-anchor=\"middle\">%s</text>\n",
      width, width, width / 2, escape(title).c_str());
  svg += "<g id=\"fit\">\n" + top.frame("raw reading", "reference");
  std::string line;
  for (const auto& [x, y] : curve) line += format("%.2f,%.2f ", top.px(x), top.py(y));
  svg += "<polyline id=\"curve\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"2\" points=\"" +
         line + "\"/>\n";
  for (const auto& p : pts) {
    svg += format(
        "<circle class=\"point\" cx=\"%.2f\" cy=\"%.2f\" r=\"4\" fill=\"#d62728\"><title>raw %u, "
        "reference %g, fitted %g</title></circle>\n",
        top.px(p.raw), top.py(p.reference), p.raw, p.reference, p.fitted);
  }
  svg += format(
      "<text x=\"%.1f\" y=\"68\" font-size=\"12\"><tspan fill=\"#d62728\">&#9679; points</tspan> "
      "<tspan fill=\"#1f77b4\">&#8212; fit of degree %d</tspan></text>\n</g>\n",
      left + 10, cal.degree);

  svg += "<g id=\"residuals\">\n" + bottom.frame("raw reading", "residual");
  svg += format("<line x1=\"%.1f\" y1=\"%.2f\" x2=\"%.1f\" y2=\"%.2f\" stroke=\"#444\"/>\n", left,
                bottom.py(0), left + plot_width, bottom.py(0));
  for (const auto& p : pts) {
    svg += format(
        "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#2ca02c\"/>"
        "<circle class=\"residual\" cx=\"%.2f\" cy=\"%.2f\" r=\"3\" fill=\"#2ca02c\"><title>raw "
        "%u, residual %g</title></circle>\n",
        bottom.px(p.raw), bottom.py(0), bottom.px(p.raw), bottom.py(p.residual), bottom.px(p.raw),
        bottom.py(p.residual), p.raw, p.residual);
  }
  svg += "</g>\n</svg>\n";

  std::ofstream out(path, std::ios::binary);
  out << svg;
  out.close();
  if (!out) throw Failure("cannot write the plot to " + path);
}

}  // namespace fieldlink::cli
