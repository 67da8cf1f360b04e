// The simulator's control input: lines on its standard input that tell it
// what happens around the device (not part of the device, which knows
// nothing of them). One line is understood so far:
//
//   load GRAMS    the reference weights now on the pan, in grams
//
// Every line is answered with one line (through `reply`): what was done,
// or why the line was not understood.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pan.h"

namespace fieldlink::sim {

// Carries out one control line on the pan; returns the answer.
std::string obey(const std::string& line, Pan& pan, Pan::Clock::time_point now);

// Reads the control lines from standard input on a thread of its own until
// the input ends or the object goes.
class ControlInput {
 public:
  using Reply = std::function<void(const std::string&)>;

  ControlInput(std::shared_ptr<Pan> pan, Reply reply);
  ~ControlInput();
  ControlInput(const ControlInput&) = delete;
  ControlInput& operator=(const ControlInput&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread reader_;
};

}  // namespace fieldlink::sim
