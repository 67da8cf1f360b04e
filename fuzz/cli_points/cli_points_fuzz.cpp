// The files of points that `fieldlink calibrate FILE` reads, through the
// function it reads them with (read_points, on the file's bytes as the
// stream it opens them into: in memory here, so that no file is written
// for an input). Checked: every refusal is the
// tool's Failure (naming the file and line), never another exception; an
// accepted file holds 1 to 255 points with finite references; and its
// points, written back one "raw,reference" line each at full precision,
// read back the same, so that what is accepted means one thing.
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "calibration.h"
#include "memory_bound.h"
#include "output.h"
#include "scratch.h"

using namespace fieldlink;

namespace {

// The heap one execution may hold at its peak, for an input of N bytes:
// kHeapPerByte * N + kHeapBase (docs/reliability.md).
constexpr std::size_t kHeapPerByte = 8;
constexpr std::size_t kHeapBase = 32 * 1024;

// What read_points makes of `text`, as if it were the file named `path`.
std::vector<cli::Point> points_of(const std::string& text, const std::string& path,
                                  std::string* name = nullptr) {
  std::istringstream in(text, std::ios::binary);
  return cli::read_points(in, path, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::MemoryBound bound(size, kHeapPerByte, kHeapBase);
  const std::string path = "points.csv";
  std::vector<cli::Point> points;
  std::string name;
  try {
    points = points_of(std::string(reinterpret_cast<const char*>(data), size), path, &name);
  } catch (const cli::Failure& refused) {
    fuzz::require(std::strncmp(refused.what(), path.c_str(), path.size()) == 0,
                  "a refusal names the file");
    return 0;
  }
  fuzz::require(points.size() <= cli::kMaxPoints, "at most 255 points");
  for (const auto& p : points) fuzz::require(std::isfinite(p.reference), "finite references");

  std::string again = "raw,reference\n";
  for (const auto& p : points) again += fmt::format("{},{:.17g}\n", p.raw, p.reference);
  std::vector<cli::Point> read_again;
  try {
    read_again = points_of(again, "again.csv");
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
