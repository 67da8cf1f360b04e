#include "grain_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace fieldlink::sim {
namespace {

constexpr uint8_t kIllegalAddress = 2;
constexpr uint8_t kIllegalValue = 3;

constexpr uint16_t kVccNominal = 1200;    // 12.00 V in 10 mV
constexpr uint16_t kVccMeasuring = 1180;  // the pan's motor draws while it runs
constexpr int kVccNoise = 3;              // +-3 (30 mV)
constexpr int kWeightNoise = 2;           // +-2 counts while the sample moves

bool read_only(uint16_t address) { return address >= reg::kState && address <= reg::kFirmware; }

// The high byte is the command, the low byte its parameter: 0x0503 issues grain type 3, 0x0500 is
// refused.
bool known_command(uint16_t word) {
  const uint8_t code = static_cast<uint8_t>(word >> 8);
  const uint8_t parameter = static_cast<uint8_t>(word & 0xFF);
  switch (code) {
    case command::kReset:
    case command::kStart:
    case command::kEmpty:
      return true;
    case command::kGrain:
      return parameter != 0;  // grain type 0 means none: refused
    default:
      return false;
  }
}

}  // namespace

GrainModel::GrainModel(const ModelSettings& settings)
    : settings_(settings), random_(settings.seed) {
  // `load_at` divides by the settling time, so it must stay above zero.
  if (settings_.settle.count() <= 0) settings_.settle = std::chrono::milliseconds(1);
}

// An empty pan gives 1000 whatever the gain; 100 g at gain 1 gives 1000 + 4000 + 40 = 5040.
// Results outside 16 bits are clamped, not wrapped.
uint16_t GrainModel::raw_weight(double grams, double gain) {
  const double raw = 1000.0 + gain * (40.0 * grams + 0.004 * grams * grams);
  return static_cast<uint16_t>(std::clamp(std::lround(raw), 0L, 65535L));
}

GrainModel::Seen GrainModel::seen_at(Clock::time_point now) const {
  Seen seen = as_stored();
  if (state_ == State::measuring && now - started_ >= settings_.settle) {
    seen.state = State::settled;
    seen.load = target_;
    seen.value = result_;
    ++seen.measurements;
  }
  return seen;
}

void GrainModel::advance(Clock::time_point now) {
  const Seen seen = seen_at(now);
  state_ = seen.state;
  load_ = seen.load;
  words_[reg::kValue] = seen.value;
  measurements_ = seen.measurements;
}

double GrainModel::load_at(const Seen& seen, Clock::time_point now) const {
  if (seen.state != State::measuring) return seen.load;
  // The sample pours in and the pan swings: a damped oscillation about the
  // sample's weight, five time constants and three swings within the
  // settling time.
  const double s = std::chrono::duration<double>(now - started_) /
                   std::chrono::duration<double>(settings_.settle);
  const double swing = std::exp(-5.0 * s) * std::cos(2.0 * std::numbers::pi * 3.0 * s);
  return std::max(0.0, target_ * (1.0 - swing));
}

double GrainModel::placed_at(Clock::time_point now) const {
  return settings_.pan ? settings_.pan->load_at(now) : 0.0;
}

int GrainModel::noise(int amplitude) const {
  // The draw's number, mixed with the seed (splitmix64's finaliser): the
  // same seed gives the same sequence, and no two reads wait for each other.
  uint64_t x = noise_draws_.fetch_add(1, std::memory_order_relaxed) +
               (uint64_t{settings_.seed} << 32) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  const auto span = static_cast<uint64_t>(2 * amplitude + 1);
  return static_cast<int>(x % span) - amplitude;
}

uint16_t GrainModel::vcc(const Seen& seen) const {
  const int base = seen.state == State::measuring ? kVccMeasuring : kVccNominal;
  return static_cast<uint16_t>(base + noise(kVccNoise));
}

uint16_t GrainModel::weight(const Seen& seen, Clock::time_point now) const {
  const uint16_t raw = raw_weight(load_at(seen, now) + placed_at(now), settings_.gain);
  const int amplitude = seen.state == State::measuring
                            ? std::max(kWeightNoise, static_cast<int>(settings_.noise))
                            : static_cast<int>(settings_.noise);
  if (amplitude == 0) return raw;
  return static_cast<uint16_t>(std::clamp(raw + noise(amplitude), 0, 65535));
}

void GrainModel::start(Clock::time_point now) {
  // Without a grain type there is nothing to measure: the error code goes into register 2 and no
  // random number is drawn.
  if (grain_ == 0) {
    state_ = State::error;
    load_ = 0;
    words_[reg::kValue] = kErrorNoGrainType;
    return;
  }
  std::uniform_int_distribution<int> tenths(0, 1000);  // 0 .. 100.0 g
  std::uniform_int_distribution<int> spread(0, 39);
  state_ = State::measuring;
  started_ = now;
  // Grain type 3 gives 150 + 30 plus 0 to 100 g, so 180 to 280 g.
  target_ = 150.0 + 10.0 * (grain_ % 8) + tenths(random_) / 10.0;
  // Moisture in 0.1 %: 10.0 .. 17.9 %, depending on the grain type.
  result_ = static_cast<uint16_t>(100 + (grain_ * 37 + spread(random_)) % 80);
}

void GrainModel::empty_pan() {
  state_ = State::idle;
  load_ = 0;
}

uint8_t GrainModel::command_word(uint16_t word, Clock::time_point now) {
  if (!known_command(word)) return kIllegalValue;
  // Set after the check, so a refused word does not switch register 0 to the state code.
  commanded_ = true;
  const uint8_t parameter = static_cast<uint8_t>(word & 0xFF);
  switch (static_cast<uint8_t>(word >> 8)) {
    case command::kReset:
      empty_pan();
      grain_ = 0;
      words_[reg::kValue] = 0;
      break;
    case command::kStart:
      start(now);
      break;
    case command::kEmpty:
      // Unlike a reset, this keeps the grain type and the word in register 2. It also breaks off a
      // running measurement.
      empty_pan();
      break;
    case command::kGrain:
      grain_ = parameter;
      break;
  }
  return 0;
}

void GrainModel::respond(uint16_t word, Clock::time_point now) {
  // Must come before `start`, which may put an error code into this same register.
  words_[reg::kValue] = word;
  if (state_ == State::settled && word == 1) {
    empty_pan();  // result accepted: the pan is emptied
  } else if (state_ == State::settled && word == 2) {
    start(now);  // measure the sample again
  } else if (state_ == State::error && word == 1) {
    empty_pan();  // error acknowledged
  }
}

void GrainModel::upload_code(uint16_t code, Clock::time_point now) {
  upload_code_ = code;
  // Codes 1 to 4 put the device into that state, so that the state code
  // read back (translated by the host) is the host's own upload code.
  switch (code) {
    case static_cast<uint16_t>(State::idle):
      empty_pan();
      break;
    case static_cast<uint16_t>(State::measuring):
      start(now);
      break;
    case static_cast<uint16_t>(State::settled):
      if (state_ == State::measuring) {
        load_ = load_at(as_stored(), now);  // the reading freezes where it is
        words_[reg::kValue] = result_;
        ++measurements_;
      }
      state_ = State::settled;
      break;
    case static_cast<uint16_t>(State::error):
      state_ = State::error;
      break;
    default:
      break;
  }
}

uint16_t GrainModel::word_at(uint16_t address, uint16_t quantity, const Seen& seen,
                             Clock::time_point now) const {
  switch (address) {
    case reg::kVccOrState: {
      const bool vcc_view =
          settings_.register0 == Register0::by_quantity ? quantity == 1 : !commanded_;
      return vcc_view ? vcc(seen) : static_cast<uint16_t>(seen.state);
    }
    case reg::kWeight:
      return weight(seen, now);
    case reg::kVcc:
      return vcc(seen);
    default:
      return plain_word(address, seen);
  }
}

uint16_t GrainModel::plain_word(uint16_t address, const Seen& seen) const {
  switch (address) {
    case reg::kState:
      return static_cast<uint16_t>(seen.state);
    case reg::kValue:
      return seen.value;
    case reg::kGrain:
      return grain_;
    case reg::kMeasurements:
      return seen.measurements;
    case reg::kUploadCode:
      return upload_code_;
    case reg::kFirmware:
      return kFirmwareVersion;
    default:
      return words_[address];
  }
}

void GrainModel::read(const testdevice::Request& request, uint16_t* words) {
  const Seen seen = seen_at(request.at);
  for (uint16_t i = 0; i < request.quantity; ++i) {
    const uint16_t address = static_cast<uint16_t>(request.address + i);
    // Only a one-word read of register 0 itself is the supply-voltage read.
    const uint16_t quantity = request.address == reg::kVccOrState ? request.quantity : 2;
    words[i] = word_at(address, quantity, seen, request.at);
  }
}

uint8_t GrainModel::write(const testdevice::Request& request) {
  // Needed before the writes, so that a response to a measurement that has just run out finds the
  // settled state.
  advance(request.at);
  // Refuse the whole write before any of it takes effect.
  for (std::size_t i = 0; i < request.values.size(); ++i) {
    const auto address = static_cast<uint16_t>(request.address + i);
    // A write to registers 9 and 10 fails on 10 and leaves 9 as it was.
    if (read_only(address)) return kIllegalAddress;
    if (address == reg::kVccOrState && !known_command(request.values[i])) return kIllegalValue;
  }
  for (std::size_t i = 0; i < request.values.size(); ++i) {
    const auto address = static_cast<uint16_t>(request.address + i);
    const uint16_t value = request.values[i];
    switch (address) {
      case reg::kVccOrState:
        // The return value can be dropped, since the loop above has already refused unknown
        // commands.
        command_word(value, request.at);
        break;
      case reg::kWeight:
        upload_code(value, request.at);
        break;
      case reg::kValue:
        respond(value, request.at);
        break;
      default:
        words_[address] = value;
        break;
    }
  }
  return 0;
}

// Sets a word without the effects of a host's write: register 2 changes but no response is carried
// out. Registers whose reading is computed are skipped silently.
void GrainModel::store(uint16_t address, uint16_t value) {
  if (address == reg::kVccOrState || address == reg::kWeight || read_only(address)) return;
  words_[address] = value;
}

uint16_t GrainModel::stored(uint16_t address) const {
  switch (address) {
    case reg::kVccOrState:
      return static_cast<uint16_t>(state_);
    case reg::kWeight:
      return raw_weight(load_ + placed_at(Clock::now()), settings_.gain);
    case reg::kVcc:
      return kVccNominal;
    default:
      return plain_word(address, as_stored());
  }
}

}  // namespace fieldlink::sim
