#include "command_line.h"

#include <fmt/format.h>

#include "calibration.h"
#include "endpoint.h"
#include "numbers.h"
#include "program.h"

namespace fieldlink::cli {
namespace {

// The end of every device command's --help: how to name the device.
const char* const kDeviceHelp =
    "The device, before or after the command:\n"
    "  --tcp ADDR[:PORT]  the PLC device over Modbus TCP (port 502 unless given)\n"
    "  --rtu DEVICE[:BAUD[:PARITY[:DATA[:STOP]]]]\n"
    "                     the Wr device over Modbus RTU (9600:N:8:1 unless given)\n"
    "for example --tcp 127.0.0.1:1502, --rtu /dev/ttyUSB0:19200:E:8:1 or, on Windows,\n"
    "--rtu COM12:19200:E:8:1\n";

}  // namespace

CommandLine::CommandLine(CLI::App& app) : app_(app) {
  auto* tcp = app.add_option("--tcp", tcp_,
                             "PLC device over Modbus TCP: numeric IPv4 ADDR[:PORT] (port 502 "
                             "unless given)");
  app.add_option("--rtu", rtu_,
                 "Wr device over Modbus RTU: DEVICE[:BAUD[:PARITY[:DATA[:STOP]]]] (9600:N:8:1 "
                 "unless given)")
      ->excludes(tcp);
  app.add_flag("--json", json_, "print results as JSON");
  app.add_flag("-v,--trace", verbose_,
               "print the library's traffic trace on standard error as the tool runs");
}

CLI::App* CommandLine::add(const std::string& name, const std::string& help,
                           std::function<void(const Output&)> run) {
  auto* command = app_.add_subcommand(name, help);
  command->callback([this, run = std::move(run)] { action_ = run; });
  return command;
}

CLI::App* CommandLine::add_device(const std::string& name, const std::string& help,
                                  std::function<void(const Session&, const Output&)> run) {
  auto* command = add(name, help, [this, name, run = std::move(run)](const Output& out) {
    const Session session(target(name), trace());
    run(session, out);
  });
  command->footer(kDeviceHelp);
  return command;
}

Target CommandLine::target(const std::string& command) const {
  if (tcp_.empty() && rtu_.empty()) {
    throw UsageError(command + " talks to a device: give --tcp ADDR[:PORT] or --rtu DEVICE");
  }
  if (!tcp_.empty()) {
    tools::TcpEndpoint endpoint;
    if (auto problem = tools::parse_tcp(tcp_, 502, endpoint); !problem.empty())
      throw UsageError("--tcp: " + problem);
    return endpoint;
  }
  tools::SerialEndpoint endpoint;
  if (auto problem = tools::parse_serial(rtu_, endpoint); !problem.empty())
    throw UsageError("--rtu: " + problem);
  return endpoint;
}

void CommandLine::prepare() {
  // Made before the first call into the library (see diagnosis.h).
  if (!trace_) trace_.emplace(verbose_);
}

void CommandLine::run() {
  prepare();
  action_(Output(json_));
}

void CommandLine::abandon() {
  if (trace_) trace_->remove_file();
}

bool CommandLine::stopped() { return tools::StopSignals::requested(); }

CLI::Option* add_coeffs(CLI::App* command, std::vector<double>& coeffs, const std::string& help) {
  return command
      ->add_option_function<std::string>(
          "--coeffs",
          [&coeffs](const std::string& text) { tools::parse_coefficients(text, coeffs); }, help)
      ->check(CLI::Validator(
          [](std::string& text) {
            std::vector<double> unused;
            return tools::parse_coefficients(text, unused);
          },
          ""))
      ->type_name("C0[,C1[,C2[,C3[,C4]]]]");
}

void add_word(CLI::App* command, const std::string& name, unsigned& word, const std::string& help) {
  command->add_option(name, word, help)->required()->check(tools::whole_number(0, 65535));
}

std::string word_text(unsigned word) { return fmt::format("{} (0x{:04x})", word, word); }

std::optional<double> calibrated(const std::vector<double>& coeffs, uint16_t raw) {
  if (coeffs.empty()) return std::nullopt;
  return evaluate(coeffs, raw);
}

}  // namespace fieldlink::cli
