#include "pan_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "device_state.h"

namespace fieldlink::console {
namespace {

using Json = nlohmann::json;

struct EmptyPan {
  std::string record;  // its folder's name
  uint16_t raw = 0;    // the empty pan's reading then
  double margin = 0;   // how far from it a reading may lie, in counts
};

// The empty pan of the newest record of `device` in `records`: its point
// at reference 0. Nothing when there is none.
std::optional<EmptyPan> last_empty_pan(const std::string& records, const std::string& device) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(records, ec)) {
    if (entry.is_directory(ec) && entry.path().filename().string().starts_with("calibration-"))
      folders.push_back(entry.path());
  }
  // Named by the date first: the newest last.
  std::sort(folders.begin(), folders.end());
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    std::ifstream in(*it / "calibration.json");
    const Json record = Json::parse(in, nullptr, false);
    // A file that is no record of this device's (not one at all, written
    // by hand, of another device) is passed over.
    if (record.is_discarded() || !record.is_object()) continue;
    const auto named = record.find("device");
    if (named == record.end() || !named->is_string() || named->get<std::string>() != device)
      continue;
    const auto points = record.find("points");
    if (points == record.end() || !points->is_array()) continue;
    std::optional<uint16_t> empty;
    unsigned low = 65535, high = 0;
    for (const auto& p : *points) {
      if (!p.is_object() || !p.contains("raw") || !p["raw"].is_number_unsigned() ||
          !p.contains("reference") || !p["reference"].is_number())
        continue;
      const auto raw = p["raw"].get<unsigned>();
      low = std::min(low, raw);
      high = std::max(high, raw);
      if (p["reference"].get<double>() == 0 && raw <= 65535) empty = static_cast<uint16_t>(raw);
    }
    if (!empty) continue;
    // A hundredth of the record's span: well beyond noise and drift, well
    // below the lightest load a calibration uses.
    return EmptyPan{it->filename().string(), *empty, (high - low) / 100.0};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> loaded_pan(double raw, const std::string& device,
                                      const std::string& records, unsigned within) {
  const auto empty = last_empty_pan(records, device);
  if (!empty || std::fabs(raw - empty->raw) <= std::max<double>(empty->margin, within))
    return std::nullopt;
  return fmt::format("it reads raw {:.0f} where the empty pan read {} in the last record ({}): {}",
                     raw, empty->raw, empty->record,
                     raw > empty->raw ? "is something on it?" : "did the cell or its zero change?");
}

PanCheck check_empty_pan(const cli::Session& session, const std::string& device,
                         const std::string& records, const cli::Settling& settling,
                         const std::function<bool()>& over) {
  PanCheck check;
  std::vector<uint16_t> readings;
  for (unsigned i = 0; i < std::max(settling.readings, 2U) && !over(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settling.interval_ms));
    unsigned short weight = 0;
    session.check(ReadWeight(session.handle(), &weight), 1, "reading the weight (register 1)");
    readings.push_back(weight);
  }
  if (readings.empty()) return check;
  const auto [low, high] = std::minmax_element(readings.begin(), readings.end());
  check.low = *low;
  check.high = *high;
  double sum = 0;
  for (const auto r : readings) sum += r;
  check.mean = sum / static_cast<double>(readings.size());

  if (cli::range_end(check.low, check.high, settling.within) != cli::RangeEnd::None) {
    check.problems.push_back(fmt::format(
        "its weight word stands at an end of its range (raw {} to {}): the cell is overloaded "
        "or not connected",
        check.low, check.high));
  } else if (static_cast<unsigned>(check.high - check.low) > settling.within) {
    check.problems.push_back(
        fmt::format("it is not at rest: {} readings spread over {} counts (stable: within {})",
                    readings.size(), check.high - check.low, settling.within));
  }
  if (auto loaded = loaded_pan(check.mean, device, records, settling.within))
    check.problems.push_back(std::move(*loaded));
  unsigned short value = 0, state = 0;
  if (ReadState(session.handle(), &value, &state) == 3 && state == 4) {
    check.problems.push_back(
        fmt::format("the device is measuring (state {}, {})", state, cli::state_name(state)));
  }
  return check;
}

}  // namespace fieldlink::console
