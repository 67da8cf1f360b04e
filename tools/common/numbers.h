// Numbers on the tools' command lines: parsed whole, and checked with
// messages that say what is wrong with the text given ("'ten' is not a
// number", "0 is out of range, 1 to 125").
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "CLI/CLI.hpp"

namespace fieldlink::tools {

// Both take all of `text` or fail: no sign other than a leading minus, no
// spaces, nothing left over.
inline bool parse_number(const std::string& text, long long& value) {
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value);
  return !text.empty() && error == std::errc() && end == last;
}

inline bool parse_number(const std::string& text, double& value) {
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value);
  return !text.empty() && error == std::errc() && end == last;
}

inline std::string number_text(double value) { return fmt::format("{:g}", value); }

// A whole number from min to max.
inline CLI::Validator whole_number(long long min, long long max) {
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  return CLI::Validator(
      [min, max, range](std::string& text) -> std::string {
        long long value = 0;
        double number = 0;
        if (!parse_number(text, value)) {
          return "'" + text +
                 (parse_number(text, number) ? "' is not a whole number" : "' is not a number");
        }
        if (value < min || value > max) return text + " is out of range, " + range;
        return {};
      },
      range);
}

// A finite number from min to max.
inline CLI::Validator decimal_number(double min, double max) {
  const std::string range = number_text(min) + " to " + number_text(max);
  return CLI::Validator(
      [min, max, range](std::string& text) -> std::string {
        double value = 0;
        if (!parse_number(text, value)) return "'" + text + "' is not a number";
        if (!(value >= min && value <= max)) return text + " is out of range, " + range;
        return {};
      },
      range);
}

// A finite number of at least `min` (NaN and infinities are refused).
inline CLI::Validator finite_number(double min) {
  const std::string range = "at least " + number_text(min);
  return CLI::Validator(
      [min, range](std::string& text) -> std::string {
        double value = 0;
        if (!parse_number(text, value)) return "'" + text + "' is not a number";
        if (!std::isfinite(value)) return "'" + text + "' is not a finite number";
        if (value < min) return text + " is out of range, " + range;
        return {};
      },
      range);
}

// A comma-separated list of 1 to `most` numbers ("1.5,0,-2e-3"). Returns an
// empty string on success, else what is wrong with the text; an empty field
// is an error, never skipped, since it would move the numbers after it.
inline std::string parse_number_list(const std::string& text, std::size_t most,
                                     std::vector<double>& out) {
  std::vector<double> values;
  std::string::size_type begin = 0;
  for (;;) {
    const auto end = text.find(',', begin);
    const std::string field = text.substr(begin, end - begin);
    double value = 0;
    if (field.empty()) {
      return "'" + text + "' has an empty field (number " + std::to_string(values.size() + 1) + ")";
    }
    if (!parse_number(field, value)) return "'" + field + "' is not a number";
    values.push_back(value);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  if (values.size() > most) {
    return "'" + text + "' has " + std::to_string(values.size()) + " numbers, at most " +
           std::to_string(most);
  }
  out = std::move(values);
  return {};
}

// The coefficients of a calibration, C0[,C1[,C2[,C3[,C4]]]], each finite (a
// NaN or infinite one would make every calibrated value meaningless).
inline std::string parse_coefficients(const std::string& text, std::vector<double>& out) {
  std::vector<double> values;
  if (auto problem = parse_number_list(text, 5, values); !problem.empty()) return problem;
  for (const double value : values) {
    if (!std::isfinite(value)) return "'" + text + "': every coefficient must be finite";
  }
  out = std::move(values);
  return {};
}

}  // namespace fieldlink::tools
