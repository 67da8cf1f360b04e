// The record of a calibration (points.csv, coeffs.txt, calibration.json,
// plot.svg, report.html), made by the function whose files a session
// writes (record_files, which write_record writes out; it does so here for
// one input in 64, chosen by its size, and the folder must hold those very
// files) for any points, degree, tolerance and unit the tool takes, and
// read back the ways the tool reads it: points.csv by
// `fieldlink calibrate FILE` (read_points) gives the same points bit for
// bit and the unit, coeffs.txt by --coeffs (parse_number_list) the same
// coefficients bit for bit (as `--coeffs "$(cat coeffs.txt)"` gives it). A unit that --unit refuses
// (unit_problem) is not written.
//
// Input: degree byte (0 to 4), tolerance flag byte and 8 bytes, unit
// length byte (0 to 31) and its bytes, point count byte, then per point a
// 16-bit raw reading and a 64-bit reference (a non-finite one is replaced
// by the raw reading).
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "calibration.h"
#include "calibration_plan.h"
#include "memory_bound.h"
#include "numbers.h"
#include "output.h"
#include "reader.h"
#include "record.h"
#include "scratch.h"

using namespace fieldlink;

namespace {

// The heap one execution may hold at its peak, for an input of N bytes:
// kHeapPerByte * N + kHeapBase (docs/reliability.md).
constexpr std::size_t kHeapPerByte = 64;
constexpr std::size_t kHeapBase = 2 * 1024 * 1024;

double number(fuzz::Reader& r) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | r.byte();
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::MemoryBound bound(size, kHeapPerByte, kHeapBase);
  fuzz::Reader r(data, size);
  const int degree = r.byte() % 5;
  std::optional<double> tolerance;
  if (r.byte() & 1) tolerance = std::fabs(number(r));
  std::string unit(r.byte() % 32, ' ');
  for (auto& c : unit) c = static_cast<char>(r.byte());
  std::vector<cli::Point> points(r.byte());
  for (auto& p : points) {
    p.raw = r.word();
    p.reference = number(r);
    if (!std::isfinite(p.reference)) p.reference = p.raw;
  }
  if (!cli::unit_problem(unit).empty()) return 0;

  cli::Calibration cal;
  try {
    cal = cli::calibrate(points, degree);
  } catch (const cli::Failure&) {
    return 0;  // too few distinct readings, or no finite fit: nothing to record
  }
  const cli::RecordStamp stamp{"2024-05-01T09:30:00Z", "PLC device at 127.0.0.1:1502", unit,
                               tolerance, ""};
  const std::vector<cli::RecordFile> files = cli::record_files(cal, stamp, "{}");
  const auto text_of = [&](const std::string& name) -> const std::string& {
    for (const auto& f : files)
      if (f.name == name) return f.text;
    fuzz::broken("a record holds points.csv and coeffs.txt");
  };
  if (size % 64 == 0) {
    const fuzz::Scratch record("record");
    try {
      cli::check_record_folder(record.string());
      cli::write_record(record.string(), cal, stamp, "{}");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      fuzz::broken("the record could not be written");
    }
    for (const auto& f : files)
      fuzz::require(read_file(record.path() / f.name) == f.text,
                    "the folder holds the record's files");
  }

  std::string name;
  std::vector<cli::Point> again;
  try {
    std::istringstream csv(text_of("points.csv"), std::ios::binary);
    again = cli::read_points(csv, "points.csv", &name);
  } catch (const cli::Failure& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fuzz::broken("calibrate FILE refuses the record's points.csv");
  }
  fuzz::require(name == (unit.empty() ? "reference" : unit), "points.csv names the unit");
  fuzz::require(again.size() == cal.points.size(), "points.csv holds every point");
  for (std::size_t i = 0; i < again.size(); ++i) {
    fuzz::require(again[i].raw == cal.points[i].raw, "points.csv keeps each raw reading");
    fuzz::require(same_bits(again[i].reference, cal.points[i].reference),
                  "points.csv keeps each reference bit for bit");
  }

  std::vector<double> coeffs;
  // As `--coeffs "$(cat coeffs.txt)"` hands it on: without its line ends.
  std::string coeffs_txt = text_of("coeffs.txt");
  while (!coeffs_txt.empty() && coeffs_txt.back() == '\n') coeffs_txt.pop_back();
  const std::string problem = tools::parse_number_list(coeffs_txt, 5, coeffs);
  if (!problem.empty()) {
    std::fprintf(stderr, "coeffs.txt: %s\n%s\n", coeffs_txt.c_str(), problem.c_str());
    fuzz::broken("--coeffs takes the record's coeffs.txt");
  }
  fuzz::require(coeffs.size() == cal.coefficients.size(), "coeffs.txt holds every coefficient");
  for (std::size_t i = 0; i < coeffs.size(); ++i)
    fuzz::require(same_bits(coeffs[i], cal.coefficients[i]),
                  "coeffs.txt keeps each coefficient bit for bit");
  return 0;
}
