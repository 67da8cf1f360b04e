// What the commands of the tool share: the device options (--tcp, --rtu),
// --json and --trace, and the registration of each command, whose callback
// leaves the command's run to be done once the whole line is parsed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CLI/CLI.hpp"
#include "diagnosis.h"
#include "output.h"
#include "session.h"

namespace fieldlink::cli {

class CommandLine {
 public:
  explicit CommandLine(CLI::App& app);

  // A command; `run` is what it does once chosen.
  CLI::App* add(const std::string& name, const std::string& help,
                std::function<void(const Output&)> run);
  // A command that talks to the device: `run` gets the session, opened
  // after the whole command line was found sound.
  CLI::App* add_device(const std::string& name, const std::string& help,
                       std::function<void(const Session&, const Output&)> run);

  // The device that --tcp or --rtu names; throws UsageError naming `command`
  // when there is none or it cannot be read.
  Target target(const std::string& command) const;
  // The library's trace, made before the first call into the library.
  Trace& trace() { return *trace_; }

  // Makes the library's trace (before the command runs, on any thread).
  void prepare();
  // Runs the chosen command; throws Failure or UsageError.
  void run();
  // For a program that ends at once, the command still running: removes
  // what the command line made on disk (the trace's temporary file).
  void abandon();

  // Ctrl-C or SIGTERM has arrived.
  static bool stopped();

 private:
  CLI::App& app_;
  std::string tcp_;
  std::string rtu_;
  bool json_ = false;
  bool verbose_ = false;
  std::optional<Trace> trace_;
  std::function<void(const Output&)> action_;
};

// --coeffs C0,C1,...: up to five calibration coefficients, constant first.
// Every field must hold a number: "1,,2" is refused, not read as "1,2".
CLI::Option* add_coeffs(CLI::App* command, std::vector<double>& coeffs, const std::string& help);

// A register word (0 to 65535) that the command requires.
void add_word(CLI::App* command, const std::string& name, unsigned& word, const std::string& help);

// "513 (0x0201)".
std::string word_text(unsigned word);

// The calibrated value of `raw` when coefficients were given.
std::optional<double> calibrated(const std::vector<double>& coeffs, uint16_t raw);

}  // namespace fieldlink::cli
