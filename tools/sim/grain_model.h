// The simulator's device: a grain analyser with a weighing pan, as the host
// sees it through its holding registers (docs/simulator.md tells the whole
// model). It plugs into the test device as its register model.
//
// Register 0 and register 2 carry two meanings each, as on the real device:
// register 0 is read as the supply voltage by a one-word read and as the
// state code by any longer read (or, with Register0::after_command, as the
// supply voltage until the first command word arrives and as the state code
// from then on), and written as the command word; register 2 is a mailbox
// that the device fills with its result or error code and the host
// overwrites with its response state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>

#include "fieldlink/testdevice.h"
#include "pan.h"

namespace fieldlink::sim {

namespace reg {
inline constexpr uint16_t kVccOrState = 0;  // read: supply voltage / state; write: command
inline constexpr uint16_t kWeight = 1;      // read: weight; write: upload code
inline constexpr uint16_t kValue = 2;       // read: result or error; write: response state
inline constexpr uint16_t kUpload1 = 3;     // upload data words
inline constexpr uint16_t kUpload2 = 4;
inline constexpr uint16_t kParam1 = 5;  // parameters 1..5: registers 5..9
inline constexpr uint16_t kParam5 = 9;
inline constexpr uint16_t kState = 10;  // read-only from here on
inline constexpr uint16_t kVcc = 11;
inline constexpr uint16_t kGrain = 12;
inline constexpr uint16_t kMeasurements = 13;
inline constexpr uint16_t kUploadCode = 14;
inline constexpr uint16_t kFirmware = 15;
}  // namespace reg

// State codes in the device's numbering.
enum class State : uint16_t { idle = 1, measuring = 2, settled = 3, error = 4 };

// Command codes (high byte of the command word).
namespace command {
inline constexpr uint8_t kReset = 1;
inline constexpr uint8_t kStart = 2;
inline constexpr uint8_t kEmpty = 4;
inline constexpr uint8_t kGrain = 5;
}  // namespace command

// Error codes that the device puts in register 2 when it enters State::error.
inline constexpr uint16_t kErrorNoGrainType = 1;

inline constexpr uint16_t kFirmwareVersion = 0x0102;  // 1.2

enum class Register0 { by_quantity, after_command };

struct ModelSettings {
  std::chrono::milliseconds settle{2000};  // from the start of a measurement to the settled state
  Register0 register0 = Register0::by_quantity;
  uint32_t seed = 1;
  unsigned noise = 0;        // +- counts on the weight outside a measurement
  double gain = 1.0;         // the load cell's sensitivity, relative to its nominal one
  std::shared_ptr<Pan> pan;  // the reference weights placed on the pan (none: an empty pan)
};

class GrainModel final : public testdevice::Model {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GrainModel(const ModelSettings& settings);

  // Reads change nothing but the count of noise draws: the workers that
  // serve the device's connections read it at once.
  bool concurrent_reads() const override { return true; }
  void read(const testdevice::Request& request, uint16_t* words) override;
  uint8_t write(const testdevice::Request& request) override;
  void store(uint16_t address, uint16_t value) override;
  uint16_t stored(uint16_t address) const override;

  // The raw weight word for a load in grams (no noise): the load cell's
  // characteristic, slightly curved, which a calibration straightens out;
  // `gain` scales what the load adds to the empty pan's word.
  static uint16_t raw_weight(double grams, double gain = 1.0);

  State state() const { return state_; }

 private:
  // What a read at a given time finds: a measurement whose settling time
  // is up has settled, whether or not a write has taken note of it yet.
  struct Seen {
    State state;
    double load;  // grams of sample outside a measurement
    uint16_t value;
    uint16_t measurements;
  };
  Seen seen_at(Clock::time_point now) const;
  Seen as_stored() const { return {state_, load_, words_[reg::kValue], measurements_}; }
  // Takes note of what seen_at() finds (on a write).
  void advance(Clock::time_point now);
  uint8_t command_word(uint16_t word, Clock::time_point now);
  void respond(uint16_t word, Clock::time_point now);
  void upload_code(uint16_t code, Clock::time_point now);
  void start(Clock::time_point now);
  void empty_pan();
  double load_at(const Seen& seen, Clock::time_point now) const;
  double placed_at(Clock::time_point now) const;
  // A draw of noise in -amplitude..amplitude, the next of the seed's
  // sequence, taken by reads on any thread.
  int noise(int amplitude) const;
  uint16_t vcc(const Seen& seen) const;
  uint16_t weight(const Seen& seen, Clock::time_point now) const;
  uint16_t word_at(uint16_t address, uint16_t quantity, const Seen& seen,
                   Clock::time_point now) const;
  // The registers that read the same whether or not time moves on.
  uint16_t plain_word(uint16_t address, const Seen& seen) const;

  ModelSettings settings_;
  std::mt19937 random_;                           // the measurements' draws (on writes)
  mutable std::atomic<uint64_t> noise_draws_{0};  // the reads' draws so far
  State state_ = State::idle;
  bool commanded_ = false;  // a command word has arrived (Register0::after_command)
  uint16_t grain_ = 0;      // 0: none issued
  uint16_t measurements_ = 0;
  uint16_t upload_code_ = 0;
  Clock::time_point started_{};
  double target_ = 0;                                // grams of the sample being measured
  double load_ = 0;                                  // grams of sample outside a measurement
  uint16_t result_ = 0;                              // register 2 at the end of the measurement
  uint16_t words_[testdevice::kRegisterCount] = {};  // plain words: 2..9 and 16..124
};

}  // namespace fieldlink::sim
