#include "plot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <utility>
#include <vector>

#include "output.h"

namespace fieldlink::cli {
std::string xml_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

struct Range {
  double low, high;
};

struct Box {
  double x, y, width, height;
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
  if (!(std::isfinite(step) && step > 0)) return out;
  // Counted, not summed: a step below the values' resolution (a range of a
  // few units in the last place) would leave a sum where it is for ever.
  const double first = std::ceil(r.low / step);
  for (int i = 0; i <= 4 * count; ++i) {
    const double t = (first + i) * step;
    if (t > r.high + step * 1e-9 || (!out.empty() && t <= out.back())) break;
    out.push_back(std::fabs(t) < step * 1e-9 ? 0.0 : t);
  }
  return out;
}

std::string with_unit(const std::string& name, const std::string& unit) {
  return unit.empty() ? name : name + " (" + unit + ")";
}

// One panel of the picture: maps data to pixels and draws its frame.
class Panel {
 public:
  Panel(Box box, Range x, Range y) : box_(box), x_(x), y_(y) {}

  double px(double x) const { return box_.x + (x - x_.low) / (x_.high - x_.low) * box_.width; }
  double py(double y) const {
    return box_.y + box_.height - (y - y_.low) / (y_.high - y_.low) * box_.height;
  }
  const Box& box() const { return box_; }

  std::string frame(const std::string& x_label, const std::string& y_label) const {
    const auto [left, top, width, height] = box_;
    std::string s = fmt::format(
        "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"white\" "
        "stroke=\"#444\"/>\n",
        left, top, width, height);
    for (const double t : ticks(x_, 6)) {
      s += fmt::format(
          "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#ddd\"/>"
          "<text class=\"xtick\" x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"11\" "
          "text-anchor=\"middle\">{:g}</text>\n",
          px(t), top, px(t), top + height, px(t), top + height + 14, t);
    }
    for (const double t : ticks(y_, 5)) {
      s += fmt::format(
          "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#ddd\"/>"
          "<text class=\"ytick\" x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"11\" "
          "text-anchor=\"end\">{:g}</text>\n",
          left, py(t), left + width, py(t), left - 6, py(t) + 4, t);
    }
    s += fmt::format(
        "<text class=\"axis-title\" x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"12\" "
        "text-anchor=\"middle\">{}</text>\n",
        left + width / 2, top + height + 30, xml_escape(x_label));
    s += fmt::format(
        "<text class=\"axis-title\" x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"12\" "
        "text-anchor=\"middle\" transform=\"rotate(-90 {:.1f} {:.1f})\">{}</text>\n",
        left - 56, top + height / 2, left - 56, top + height / 2, xml_escape(y_label));
    return s;
  }

 private:
  Box box_;
  Range x_, y_;
};

bool inside(const Box& b, double x, double y, double margin) {
  return x >= b.x - margin && x <= b.x + b.width + margin && y >= b.y - margin &&
         y <= b.y + b.height + margin;
}

// Where the legend goes: a corner of the panel with no point in it, and
// with no stretch of the curve either if there is such a corner; failing
// that, `outside`, which holds no data at all.
Box legend_place(const Panel& panel, const std::vector<std::pair<double, double>>& points,
                 const std::vector<std::pair<double, double>>& curve, Box outside) {
  const Box& p = panel.box();
  const double w = outside.width, h = outside.height, m = 8;
  const Box corners[] = {{p.x + m, p.y + m, w, h},
                         {p.x + p.width - m - w, p.y + m, w, h},
                         {p.x + p.width - m - w, p.y + p.height - m - h, w, h},
                         {p.x + m, p.y + p.height - m - h, w, h}};
  const auto clear_of = [](const Box& b, const std::vector<std::pair<double, double>>& xy,
                           double margin) {
    return std::none_of(xy.begin(), xy.end(),
                        [&](const auto& q) { return inside(b, q.first, q.second, margin); });
  };
  for (const bool avoid_curve : {true, false}) {
    for (const Box& b : corners) {
      if (clear_of(b, points, 6) && (!avoid_curve || clear_of(b, curve, 2))) return b;
    }
  }
  return outside;
}

std::string term(double c, std::size_t power) {
  static const char* const kPowers[] = {"", "·raw", "·raw²", "·raw³", "·raw⁴"};
  return fmt::format("{:.6g}", c) + (power < 5 ? kPowers[power] : "");
}

}  // namespace

std::string equation(const Calibration& cal, const std::string& unit) {
  std::string text = (unit.empty() ? std::string("reference") : unit) + " = ";
  for (std::size_t i = 0; i < cal.coefficients.size(); ++i) {
    const double c = cal.coefficients[i];
    if (i == 0) {
      text += term(c, i);
    } else {
      text += (std::signbit(c) ? " - " : " + ") + term(std::fabs(c), i);
    }
  }
  return text;
}

std::string plot_svg(const Calibration& cal, const PlotText& text) {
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
  double magnitude = 0;
  for (const auto& p : pts) {
    ylo = std::min({ylo, p.reference, p.fitted});
    yhi = std::max({yhi, p.reference, p.fitted});
    magnitude = std::max({magnitude, std::fabs(p.reference), std::fabs(p.fitted)});
  }
  for (const auto& [x, y] : curve) {
    ylo = std::min(ylo, y);
    yhi = std::max(yhi, y);
  }
  // The fit works in single precision: residuals within a few units in the
  // last place of the references are rounding, and the residual axis never
  // shrinks below that, so that rounding does not pass for an error.
  const double rounding = 8 * FLT_EPSILON * magnitude;
  const double largest = largest_error(cal);
  const bool at_rounding = largest <= rounding;
  double span = std::max(largest, rounding);
  if (span == 0) span = 1;

  const double width = 760, left = 86, right = 24, plot_width = width - left - right;
  const Panel top({left, 80, plot_width, 290}, xr, padded(ylo, yhi));
  const Panel bottom({left, 430, plot_width, 150}, xr, padded(-span, span));

  std::vector<std::pair<double, double>> point_px, curve_px;
  for (const auto& p : pts) point_px.emplace_back(top.px(p.raw), top.py(p.reference));
  for (const auto& [x, y] : curve) curve_px.emplace_back(top.px(x), top.py(y));
  const double below = 630;  // the legend's place when the panel has no free corner
  const Box legend = legend_place(top, point_px, curve_px, {left, below, 190, 42});
  const double height = legend.y >= below ? below + legend.height + 10 : below;

  const std::string suffix = unit_suffix(text.unit);
  const auto& w = pts[cal.worst];
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{:.0f}\" height=\"{:.0f}\" "
      "viewBox=\"0 0 {:.0f} {:.0f}\" font-family=\"sans-serif\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"#f8f8f8\"/>\n"
      "<text x=\"{:.1f}\" y=\"26\" font-size=\"16\" text-anchor=\"middle\">{}</text>\n",
      width, height, width, height, width / 2, xml_escape(text.title));
  svg += fmt::format(
      "<text id=\"equation\" x=\"{:.1f}\" y=\"48\" font-size=\"12\">fit of degree {}: {}</text>\n",
      left, cal.degree, xml_escape(equation(cal, text.unit)));
  svg += fmt::format(
      "<text id=\"errors\" x=\"{:.1f}\" y=\"66\" font-size=\"12\">largest residual {:.4g}{} (at "
      "raw "
      "{}), RMS residual {:.4g}{}</text>\n",
      left, largest, xml_escape(suffix), w.raw, rms_error(cal), xml_escape(suffix));

  svg += "<g id=\"fit\">\n" + top.frame("raw reading", with_unit("reference", text.unit));
  std::string line;
  for (const auto& [x, y] : curve_px) line += fmt::format("{:.2f},{:.2f} ", x, y);
  svg += "<polyline id=\"curve\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"2\" points=\"" +
         line + "\"/>\n";
  for (const auto& p : pts) {
    svg += fmt::format(
        "<circle class=\"point\" cx=\"{:.2f}\" cy=\"{:.2f}\" r=\"4\" fill=\"#d62728\"><title>raw "
        "{}, "
        "reference {:g}, fitted {:g}</title></circle>\n",
        top.px(p.raw), top.py(p.reference), p.raw, p.reference, p.fitted);
  }
  svg += "</g>\n";
  svg += fmt::format(
      "<g id=\"legend\"><rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" "
      "fill=\"white\" "
      "stroke=\"#bbb\"/>\n"
      "<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"4\" fill=\"#d62728\"/>"
      "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"12\">points</text>\n"
      "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#1f77b4\" "
      "stroke-width=\"2\"/><text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"12\">fit of degree "
      "{}</text>\n"
      "</g>\n",
      legend.x, legend.y, legend.width, legend.height, legend.x + 14, legend.y + 13, legend.x + 28,
      legend.y + 17, legend.x + 6, legend.y + 30, legend.x + 22, legend.y + 30, legend.x + 28,
      legend.y + 34, cal.degree);

  svg += "<g id=\"residuals\">\n" + bottom.frame("raw reading", with_unit("residual", text.unit));
  if (rounding > 0) {
    const double r = std::min(rounding, span);
    svg += fmt::format(
        "<rect id=\"rounding\" x=\"{:.1f}\" y=\"{:.2f}\" width=\"{:.1f}\" height=\"{:.2f}\" "
        "fill=\"#e8e8e8\"><title>single-precision rounding: within +-{:.2g}{}</title></rect>\n",
        left, bottom.py(r), plot_width, bottom.py(-r) - bottom.py(r), rounding, xml_escape(suffix));
  }
  if (at_rounding) {
    svg += fmt::format(
        "<text id=\"rounding-note\" x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"12\" fill=\"#555\">every "
        "residual is at the rounding level of the fit (within +-{:.2g}{})</text>\n",
        left + 8, bottom.box().y + 16, rounding, xml_escape(suffix));
  }
  svg += fmt::format(
      "<line x1=\"{:.1f}\" y1=\"{:.2f}\" x2=\"{:.1f}\" y2=\"{:.2f}\" stroke=\"#444\"/>\n", left,
      bottom.py(0), left + plot_width, bottom.py(0));
  for (const auto& p : pts) {
    svg += fmt::format(
        "<line x1=\"{:.2f}\" y1=\"{:.2f}\" x2=\"{:.2f}\" y2=\"{:.2f}\" stroke=\"#2ca02c\"/>"
        "<circle class=\"residual\" cx=\"{:.2f}\" cy=\"{:.2f}\" r=\"3\" "
        "fill=\"#2ca02c\"><title>raw "
        "{}, residual {:g}</title></circle>\n",
        bottom.px(p.raw), bottom.py(0), bottom.px(p.raw), bottom.py(p.residual), bottom.px(p.raw),
        bottom.py(p.residual), p.raw, p.residual);
  }
  svg += "</g>\n</svg>\n";
  return svg;
}

void write_plot(const Calibration& cal, const PlotText& text, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << plot_svg(cal, text);
  out.close();
  if (!out) throw Failure("cannot write the plot to " + path);
}

}  // namespace fieldlink::cli
