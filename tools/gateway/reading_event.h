// What the poller tells the encodings other than its own JSON topics: each
// reading as it came from the device, and each change of a device's
// availability. The observer is called on the device's line thread, in the
// order of the device's readings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace fieldlink::gateway {

enum class ReadingKind { state, weight, vcc };

struct ReadingEvent {
  std::size_t device = 0;  // the device's index in the configuration
  ReadingKind kind = ReadingKind::weight;
  std::uint16_t word = 0;    // the weight, the supply voltage or the state's value word
  std::uint16_t state = 0;   // the state code (ReadingKind::state)
  std::int64_t time_us = 0;  // when the reply came in, since 1970 (UTC)
  std::uint64_t seq = 0;     // the device's reading count, as in the JSON topics
};

// A reading, or a command's result, in the Sparkplug node's queue on disk.
struct QueuedReading {
  std::uint64_t id = 0;  // the order the readings were made in, from 1
  std::string device;    // the device's name (its place in the configuration may change)
  ReadingEvent event;    // event.device is not stored; a result keeps its time only
  std::string result;    // a command's result (its JSON object), instead of a reading
};

class ReadingObserver {
 public:
  virtual ~ReadingObserver() = default;
  // The row to store in the same transaction as the JSON reading, when the
  // observer's queue lives in the JSON store.
  virtual std::optional<QueuedReading> on_reading(const ReadingEvent& event) = 0;
  // online: the device answers; otherwise it is reconnecting or the gateway stops.
  virtual void on_availability(std::size_t device, bool online) = 0;
};

}  // namespace fieldlink::gateway
