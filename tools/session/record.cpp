#include "record.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "calibration_report.h"
#include "output.h"
#include "plot.h"

namespace fs = std::filesystem;

namespace fieldlink::cli {
namespace {

std::string tolerance_text(const RecordStamp& s) {
  if (!s.tolerance) return "none given";
  return fmt::format("{:g}", *s.tolerance) + unit_suffix(s.unit);
}

std::string points_csv(const Calibration& cal, const RecordStamp& s) {
  std::string text = "# fieldlink calibration record\n";
  text += "# date: " + s.date + "\n# device: " + s.device + "\n";
  text += fmt::format("# degree: {}\n", cal.degree) + "# tolerance: " + tolerance_text(s) + "\n";
  text += "raw," + (s.unit.empty() ? std::string("reference") : s.unit) + "\n";
  for (const auto& p : cal.points) text += fmt::format("{},{:.17g}\n", p.raw, p.reference);
  return text;
}

std::string report_html(const Calibration& cal, const RecordStamp& s, const std::string& csv,
                        const std::string& svg) {
  const std::string u = s.unit.empty() ? "" : " (" + xml_escape(s.unit) + ")";
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Calibration record, " +
      xml_escape(s.device) + ", " + xml_escape(s.date) +
      "</title>\n<style>\nbody{font-family:sans-serif;margin:2em;max-width:60em}"
      "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.2em .6em;"
      "text-align:right}th{background:#eee}pre{background:#f4f4f4;padding:.5em}\n"
      "</style>\n</head>\n<body>\n<h1>Calibration record</h1>\n<table id=\"stamp\">\n";
  const auto row = [&](const std::string& name, const std::string& value) {
    html += "<tr><th>" + name + "</th><td>" + xml_escape(value) + "</td></tr>\n";
  };
  row("date", s.date);
  row("device", s.device);
  row("degree", std::to_string(cal.degree));
  row("tolerance", tolerance_text(s));
  row("points", std::to_string(cal.points.size()));
  row("largest error", fmt::format("{:.6g}", largest_error(cal)) + unit_suffix(s.unit));
  row("RMS error", fmt::format("{:.6g}", rms_error(cal)) + unit_suffix(s.unit));
  html += "</table>\n";
  if (!s.choice.empty()) html += "<h2>Degree</h2>\n<pre>" + xml_escape(s.choice) + "</pre>\n";
  html += "<h2>Coefficients</h2>\n<p>" + xml_escape(equation(cal, s.unit)) + "</p>\n";
  html += "<pre id=\"coeffs\">--coeffs " + xml_escape(coeffs_text(cal)) + "</pre>\n";
  html += "<h2>Residuals</h2>\n<table id=\"residuals\">\n<tr><th>raw</th><th>reference" + u +
          "</th><th>fitted" + u + "</th><th>residual" + u + "</th></tr>\n";
  for (const auto& p : cal.points) {
    html += fmt::format("<tr><td>{}</td><td>{:.17g}</td><td>{:.17g}</td><td>{:.6g}</td></tr>\n",
                        p.raw, p.reference, p.fitted, p.residual);
  }
  html += "</table>\n<h2>Plot</h2>\n";
  // The SVG document without its XML declaration, inline.
  html += svg.substr(svg.find("<svg"));
  html += "<h2>Points (points.csv)</h2>\n<pre id=\"points\">" + xml_escape(csv) + "</pre>\n";
  html += "</body>\n</html>\n";
  return html;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) throw Failure("cannot write " + path.string());
}

}  // namespace

std::string utc_now() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
}

std::string default_record_folder(const std::string& date, const std::string& device) {
  std::string name = "calibration-";
  for (const char c : date) {
    if (c >= '0' && c <= '9') name += c;
    if (c == 'T') name += '-';
  }
  // "PLC device at 127.0.0.1:1502" -> PLC-127.0.0.1-1502
  const auto kind_end = device.find(' ');
  std::string where = device;
  for (const char* word : {" at ", " on "}) {
    if (const auto at = device.find(word); at != std::string::npos) where = device.substr(at + 4);
  }
  std::string tail = device.substr(0, kind_end) + "-" + where;
  for (char& c : tail) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) c = '-';
  }
  std::string collapsed;
  for (const char c : tail) {
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed += c;
  }
  return name + "-" + collapsed;
}

void check_record_folder(const std::string& folder) {
  std::error_code error;
  const fs::path path(folder);
  if (!fs::exists(path, error)) return;
  if (!fs::is_directory(path, error))
    throw UsageError("--record: " + folder + " exists and is not a folder");
  if (!fs::is_empty(path, error))
    throw UsageError("--record: " + folder + " holds files already; a record is not written over");
}

std::vector<RecordFile> record_files(const Calibration& cal, const RecordStamp& stamp,
                                     const std::string& json) {
  std::string csv = points_csv(cal, stamp);
  std::string svg = plot_svg(cal, {fmt::format("Calibration of the {}, {}: degree {}", stamp.device,
                                               stamp.date, cal.degree),
                                   stamp.unit});
  std::string html = report_html(cal, stamp, csv, svg);
  std::vector<RecordFile> files;
  files.push_back({"points.csv", std::move(csv)});
  files.push_back({"coeffs.txt", coeffs_text(cal) + "\n"});
  files.push_back({"calibration.json", json + "\n"});
  files.push_back({"plot.svg", std::move(svg)});
  files.push_back({"report.html", std::move(html)});
  return files;
}

void write_record(const std::string& folder, const Calibration& cal, const RecordStamp& stamp,
                  const std::string& json) {
  const fs::path target(folder);
  fs::path partial = target;
  partial += ".partial";
  std::error_code error;
  if (fs::exists(partial, error))
    throw Failure(partial.string() + " is in the way of the record; move it away first");
  if (!fs::create_directories(partial, error) && error)
    throw Failure("cannot make the record folder " + partial.string() + ": " + error.message());
  try {
    for (const RecordFile& file : record_files(cal, stamp, json))
      write_file(partial / file.name, file.text);
    if (fs::exists(target, error)) fs::remove(target, error);  // checked to be empty
    fs::rename(partial, target, error);
    if (error) throw Failure("cannot name the record folder " + folder + ": " + error.message());
  } catch (...) {
    fs::remove_all(partial, error);
    throw;
  }
}

}  // namespace fieldlink::cli
