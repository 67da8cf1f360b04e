// The number lists of the command line, --coeffs C0,C1,... (up to five) and
// --points R1,R2,... (up to 255, finite), given to the tool's own options
// as a technician types them ("--coeffs TEXT" or "--coeffs=TEXT"), against
// the functions the tool parses them with (parse_number_list for the
// points, each of which must be finite; parse_coefficients): each option
// accepts exactly what its function accepts, with the same numbers bit for
// bit, and refuses the rest as a usage error, never another exception.
//
// Input: one byte (bit 0: --points rather than --coeffs; bit 1: the
// "=TEXT" form), then the text, up to a NUL (which no argument holds).
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CLI/CLI.hpp"
#include "calibration.h"
#include "command_line.h"
#include "live_options.h"
#include "memory_bound.h"
#include "numbers.h"
#include "output.h"
#include "scratch.h"

using namespace fieldlink;

namespace {

// The heap one execution may hold at its peak, for an input of N bytes:
// kHeapPerByte * N + kHeapBase (docs/reliability.md).
constexpr std::size_t kHeapPerByte = 16;
constexpr std::size_t kHeapBase = 32 * 1024;

// The tool's options for one list, made once and parsed again for each
// input (cleared first, as CLI11 itself clears an app parsed before, and
// the values it writes into set back): making them is no part of the face.
class Options {
 public:
  explicit Options(bool points) : points_(points), app_("fuzz") {
    if (points_)
      cli::add_live_options(app_, live_);
    else
      cli::add_coeffs(&app_, coeffs_, "");
  }

  // What the option made of `text`: nothing when it refused it.
  std::optional<std::vector<double>> parse(bool joined, const std::string& text) {
    app_.clear();
    coeffs_.clear();
    live_ = cli::LiveOptions{};
    const char* name = points_ ? "--points" : "--coeffs";
    const std::string whole = std::string(name) + "=" + text;
    std::vector<const char*> argv{"fieldlink"};
    if (joined) {
      argv.push_back(whole.c_str());
    } else {
      argv.push_back(name);
      argv.push_back(text.c_str());
    }
    if (points_) argv.push_back("--no-prompt");
    try {
      app_.parse(static_cast<int>(argv.size()), argv.data());
      if (!points_) return coeffs_;
      cli::check_live_options(live_);
      return live_.references;
    } catch (const CLI::ParseError&) {
      return std::nullopt;
    } catch (const cli::UsageError&) {
      return std::nullopt;
    }
  }

 private:
  bool points_;
  CLI::App app_;
  std::vector<double> coeffs_;
  cli::LiveOptions live_;
};

// Both lists' options, and how many inputs they have parsed.
struct Lists {
  Options points{true};
  Options coeffs{false};
  int parses = 0;
};

std::optional<Lists>& lists() {
  static std::optional<Lists> made;
  return made;
}

// CLI11's App::clear() leaves its record of the order options came in
// (parse_order_) to grow by an entry or two every parse, without end:
// the options are made again every kParsesPerOptions inputs, before the
// heap is counted, so that what they keep stays small.
constexpr int kParsesPerOptions = 256;

void renew_options() {
  auto& made = lists();
  if (!made || made->parses >= kParsesPerOptions) made.emplace();
  ++made->parses;
}

std::optional<std::vector<double>> through_option(bool points, bool joined,
                                                  const std::string& text) {
  return (points ? lists()->points : lists()->coeffs).parse(joined, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What the target keeps across executions is made before the count.
  renew_options();
  const fuzz::MemoryBound bound(size, kHeapPerByte, kHeapBase);
  if (size == 0) return 0;
  const bool points = data[0] & 1;
  const bool joined = data[0] & 2;
  const char* text_start = reinterpret_cast<const char*>(data + 1);
  const std::string text(text_start, strnlen(text_start, size - 1));

  std::vector<double> direct;
  bool accepted = points ? tools::parse_number_list(text, cli::kMaxPoints, direct).empty()
                         : tools::parse_coefficients(text, direct).empty();
  if (points)
    for (double r : direct) accepted = accepted && std::isfinite(r);

  const auto option = through_option(points, joined, text);
  fuzz::require(option.has_value() == accepted,
                accepted ? "the option refuses a list its parser accepts"
                         : "the option accepts a list its parser refuses");
  if (!accepted) return 0;
  fuzz::require(option->size() == direct.size(), "the option gives as many numbers");
  for (std::size_t i = 0; i < direct.size(); ++i)
    fuzz::require(std::memcmp(&(*option)[i], &direct[i], sizeof(double)) == 0,
                  "the option gives the same numbers, bit for bit");
  return 0;
}
