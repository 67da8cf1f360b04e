// The simulator's control input: lines on its standard input that tell it
// what happens around the devices (not part of a device, which knows
// nothing of them). Understood:
//
//   load GRAMS             the reference weights now on the pan (of the only device)
//   device K load GRAMS    the same on the pan of device K (1 to the number of devices)
//
// Every line is answered with one line (through `reply`): what was done,
// or why the line was not understood.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pan.h"

namespace fieldlink::sim {

using Pans = std::vector<std::shared_ptr<Pan>>;

// Carries out one control line on the pans (pans[K - 1] is device K's);
// returns the answer.
std::string obey(const std::string& line, const Pans& pans, Pan::Clock::time_point now);

// Reads the control lines from standard input on a thread of its own until
// the input ends or the object goes.
class ControlInput {
 public:
  using Reply = std::function<void(const std::string&)>;

  ControlInput(Pans pans, Reply reply);
  ~ControlInput();
  ControlInput(const ControlInput&) = delete;
  ControlInput& operator=(const ControlInput&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread reader_;
};

}  // namespace fieldlink::sim
