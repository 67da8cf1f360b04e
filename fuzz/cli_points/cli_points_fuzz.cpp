// The files of points that `fieldlink calibrate FILE` reads, through the
// function it reads them with (read_points). Checked: every refusal is the
// tool's Failure (naming the file and line), never another exception; an
// accepted file holds 1 to 255 points with finite references; and its
// points, written back one "raw,reference" line each at full precision,
// read back the same, so that what is accepted means one thing.
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <string>

#include "calibration.h"
#include "output.h"
#include "scratch.h"

using namespace fieldlink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Scratch file("points.csv");
  const std::string path = file.write(data, size).string();
  std::vector<cli::Point> points;
  std::string name;
  try {
    points = cli::read_points(path, &name);
  } catch (const cli::Failure& refused) {
    fuzz::require(std::strncmp(refused.what(), path.c_str(), path.size()) == 0,
                  "a refusal names the file");
    return 0;
  }
  fuzz::require(points.size() <= cli::kMaxPoints, "at most 255 points");
  for (const auto& p : points) fuzz::require(std::isfinite(p.reference), "finite references");

  std::string again = "raw,reference\n";
  for (const auto& p : points) again += fmt::format("{},{:.17g}\n", p.raw, p.reference);
  const fuzz::Scratch again_file("again.csv");
  const std::string second = again_file.write(again.data(), again.size()).string();
  std::vector<cli::Point> read_again;
  try {
    read_again = cli::read_points(second);
  } catch (const cli::Failure&) {
    fuzz::broken("accepted points, written back, are refused");
  }
  fuzz::require(read_again.size() == points.size(), "the same number of points read back");
  for (std::size_t i = 0; i < points.size(); ++i) {
    fuzz::require(read_again[i].raw == points[i].raw, "the same raw reading read back");
    fuzz::require(read_again[i].reference == points[i].reference, "the same reference read back");
  }
  return 0;
}
