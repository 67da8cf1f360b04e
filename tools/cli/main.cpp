// fieldlink: the command line of the fieldlink library, for technicians and
// host developers. A host like any other: it calls the library's exports
// (fieldlink.h) and nothing else of it.
//
//   fieldlink (--tcp ADDR[:PORT] | --rtu DEVICE[:BAUD[:PARITY[:DATA[:STOP]]]]) [--json] COMMAND
//   fieldlink calibrate FILE.csv --degree D [--plot FILE.svg] [--json]
//   fieldlink eval RAW... --coeffs C0[,C1[,C2[,C3[,C4]]]] [--json]
//
// Exit status: 0 on success, 1 when the device operation (or the
// calibration) failed, 2 on a usage error; every failure prints one line on
// standard error.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "calibration.h"
#include "endpoint.h"
#include "fieldlink.h"
#include "output.h"
#include "session.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace cli = fieldlink::cli;
namespace tools = fieldlink::tools;
using cli::Failure;
using cli::Json;
using cli::Members;
using cli::Output;
using cli::UsageError;

namespace {

volatile std::sig_atomic_t g_stop = 0;  // set by the signal handler only

extern "C" void on_signal(int) { g_stop = 1; }

bool stdout_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

// Where the device is, from --tcp or --rtu.
struct DeviceOptions {
  std::string tcp;
  std::string rtu;

  cli::Target target(const std::string& command) const {
    if (tcp.empty() && rtu.empty()) {
      throw UsageError(command + " talks to a device: give --tcp ADDR[:PORT] or --rtu DEVICE");
    }
    if (!tcp.empty()) {
      tools::TcpEndpoint endpoint;
      if (auto problem = tools::parse_tcp(tcp, 502, endpoint); !problem.empty())
        throw UsageError("--tcp: " + problem);
      return endpoint;
    }
    tools::SerialEndpoint endpoint;
    if (auto problem = tools::parse_serial(rtu, endpoint); !problem.empty())
      throw UsageError("--rtu: " + problem);
    return endpoint;
  }
};

std::string word_text(unsigned word) { return cli::format("%u (0x%04x)", word, word); }

// Optional calibration of weights: up to five coefficients, c0 first.
std::optional<double> calibrated(const std::vector<double>& coeffs, uint16_t raw) {
  if (coeffs.empty()) return std::nullopt;
  return cli::evaluate(coeffs, raw);
}

// --- device commands -------------------------------------------------------

void read_vcc(const cli::Session& s, const Output& out) {
  unsigned short vcc = 0;
  s.check(ReadVcc(s.handle(), &vcc), 1, "reading the supply voltage (register 0)");
  out.result("supply voltage word: " + word_text(vcc), Json::object({{"vcc", Json::integer(vcc)}}));
}

void read_weight(const cli::Session& s, const Output& out, const std::vector<double>& coeffs) {
  unsigned short weight = 0;
  s.check(ReadWeight(s.handle(), &weight), 1, "reading the weight (register 1)");
  const auto value = calibrated(coeffs, weight);
  std::string human = "weight word: " + word_text(weight);
  Members json{{"weight", Json::integer(weight)}};
  if (value) {
    human += cli::format("\ncalibrated: %.17g", *value);
    json.emplace_back("calibrated", Json::number(*value));
  }
  out.result(human, Json::object(json));
}

void read_state(const cli::Session& s, const Output& out) {
  unsigned short value = 0;
  unsigned short state = 0;
  s.check(ReadState(s.handle(), &value, &state), 3, "reading the state (registers 0 to 2)");
  out.result(
      cli::format("state: %u (host's numbering)\nvalue word: %s", state, word_text(value).c_str()),
      Json::object({{"state", Json::integer(state)}, {"value", Json::integer(value)}}));
}

void read_data(const cli::Session& s, const Output& out, unsigned count) {
  std::vector<unsigned short> words(count);
  s.check(ReadDatas(s.handle(), words.data(), static_cast<unsigned short>(count)),
          static_cast<int>(count), cli::format("reading %u registers from register 0", count));
  std::string human = "register     word     hex";
  std::vector<Json> list;
  for (unsigned i = 0; i < count; ++i) {
    human += cli::format("\n%8u %8u  0x%04x", i, words[i], words[i]);
    list.push_back(Json::integer(words[i]));
  }
  out.result(human, Json::object({{"count", Json::integer(count)}, {"words", Json::array(list)}}));
}

void respond(const cli::Session& s, const Output& out, unsigned word) {
  s.check(ResponseState(s.handle(), static_cast<unsigned short>(word)), 1,
          "writing the response state (register 2)");
  out.result("response state " + word_text(word) + " written to register 2",
             Json::object({{"response", Json::integer(word)}}));
}

void upload(const cli::Session& s, const Output& out, unsigned code, unsigned d1, unsigned d2) {
  unsigned short block[3] = {static_cast<unsigned short>(code), static_cast<unsigned short>(d1),
                             static_cast<unsigned short>(d2)};
  s.check(UploadData(s.handle(), block, 3), 2, "writing the upload block (registers 1, 3 and 4)");
  // The library has translated the code and exchanged the data words in place.
  out.result(cli::format("upload block written: register 1 = %u (device code for upload code %u), "
                         "register 3 = %u, register 4 = %u",
                         block[0], code, block[1], block[2]),
             Json::object({{"code", Json::integer(code)},
                           {"device_code", Json::integer(block[0])},
                           {"register3", Json::integer(block[1])},
                           {"register4", Json::integer(block[2])}}));
}

void params(const cli::Session& s, const Output& out, const std::vector<unsigned>& p) {
  auto w = [&](std::size_t i) { return static_cast<unsigned short>(p.at(i)); };
  s.check(WriteParams(s.handle(), w(0), w(1), w(2), w(3), w(4)), 5,
          "writing the parameters (registers 5 to 9)");
  std::vector<Json> list;
  for (const unsigned v : p) list.push_back(Json::integer(v));
  out.result(cli::format("parameters written to registers 5 to 9: %u %u %u %u %u", p[0], p[1], p[2],
                         p[3], p[4]),
             Json::object({{"params", Json::array(list)}}));
}

void send_command(const cli::Session& s, const Output& out, unsigned command, unsigned parameter,
                  double timeout) {
  auto seconds = static_cast<unsigned>(std::floor(timeout));
  auto micros = static_cast<unsigned>(std::lround((timeout - seconds) * 1e6));
  if (micros >= 1000000) {
    ++seconds;
    micros -= 1000000;
  }
  const std::string what =
      command == 3
          ? cli::format("command 3 (grain type, then command 2 with parameter %u)", parameter)
          : cli::format("command %u with parameter %u", command, parameter);
  // The library may print its own console line (in the GBK code page) when
  // the first stage of command 3 fails; flush ours first so that the order
  // stays.
  std::fflush(stdout);
  s.check(SendCommands(s.handle(), static_cast<unsigned short>(command),
                       static_cast<unsigned short>(parameter), seconds, micros),
          1, "sending " + what);
  out.result(what + " sent", Json::object({{"command", Json::integer(command)},
                                           {"parameter", Json::integer(parameter)}}));
}

// Reads state, weight and supply voltage every interval; a read that fails
// is shown as such and the watch goes on. Fails when any read failed.
void watch(const cli::Session& s, const Output& out, unsigned count, unsigned interval_ms,
           const std::vector<double>& coeffs) {
  const bool live = !out.json() && stdout_is_terminal();
  unsigned failed = 0;
  unsigned n = 0;
  std::string cause;  // of the last failed read
  for (; (count == 0 || n < count) && g_stop == 0; ++n) {
    if (n > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms);
      while (g_stop == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (g_stop != 0) break;
    }
    unsigned short value = 0, state = 0, weight = 0, vcc = 0;
    const bool state_ok = ReadState(s.handle(), &value, &state) == 3;
    const bool weight_ok = ReadWeight(s.handle(), &weight) == 1;
    const bool vcc_ok = ReadVcc(s.handle(), &vcc) == 1;
    if (const std::string why = s.failure_cause(); !why.empty()) cause = why;
    if (!state_ok || !weight_ok || !vcc_ok) ++failed;
    const auto num = [](bool ok, unsigned v) { return ok ? std::to_string(v) : std::string("-"); };
    const auto value_of = calibrated(coeffs, weight);
    if (out.json()) {
      const auto j = [](bool ok, unsigned v) { return ok ? Json::integer(v) : Json::null(); };
      Members m{
          {"sample", Json::integer(n + 1)}, {"ok", Json::boolean(state_ok && weight_ok && vcc_ok)},
          {"state", j(state_ok, state)},    {"value", j(state_ok, value)},
          {"weight", j(weight_ok, weight)}, {"vcc", j(vcc_ok, vcc)}};
      if (value_of) {
        m.emplace_back("calibrated", weight_ok ? Json::number(*value_of) : Json::null());
      }
      out.result({}, Json::object(m));
      continue;
    }
    std::string line = cli::format("#%-4u state %-3s value %-6s weight %-6s vcc %-6s", n + 1,
                                   num(state_ok, state).c_str(), num(state_ok, value).c_str(),
                                   num(weight_ok, weight).c_str(), num(vcc_ok, vcc).c_str());
    line.erase(line.find_last_not_of(' ') + 1);
    if (value_of) line += weight_ok ? cli::format(" calibrated %.6g", *value_of) : " calibrated -";
    if (!state_ok || !weight_ok || !vcc_ok) line += " (read failed)";
    if (live) {
#ifdef _WIN32
      line.resize(std::max<std::size_t>(line.size(), 79), ' ');  // covers the longer line before
      std::printf("\r%s", line.c_str());
#else
      std::printf("\r%s\033[K", line.c_str());  // and clears what is left of the line
#endif
      std::fflush(stdout);
    } else {
      out.result(line, Json::null());
    }
  }
  if (live) std::printf("\n");
  if (failed > 0) {
    throw Failure(cli::format("watch: %u of %u samples had a failed read from %s", failed, n,
                              s.name().c_str()) +
                  (cause.empty() ? "" : " (last: " + cause + ")"));
  }
}

// --- calibration -------------------------------------------------------------

void run_calibrate(const Output& out, const std::string& file, int degree,
                   const std::string& plot) {
  const cli::Calibration cal = cli::calibrate(cli::read_points(file), degree);
  std::string title = cli::format("Calibration of %s: %zu points, degree %d", file.c_str(),
                                  cal.points.size(), degree);
  if (!plot.empty()) cli::write_plot(cal, title, plot);

  std::string joined;
  std::vector<Json> coeffs;
  for (std::size_t i = 0; i < cal.coefficients.size(); ++i) {
    joined += cli::format(i ? ",%.17g" : "%.17g", cal.coefficients[i]);
    coeffs.push_back(Json::number(cal.coefficients[i]));
  }
  std::string human =
      cli::format("calibration of %s: %zu points, degree %d\ncoefficients, constant first:\n",
                  file.c_str(), cal.points.size(), degree);
  for (std::size_t i = 0; i < cal.coefficients.size(); ++i)
    human += cli::format("  c%zu = %.17g\n", i, cal.coefficients[i]);
  human += "  (as --coeffs: " + joined + ")\n";
  human += cli::format("%8s %16s %16s %14s\n", "raw", "reference", "fitted", "residual");
  std::vector<Json> table;
  for (const auto& p : cal.points) {
    human += cli::format("%8u %16.6f %16.6f %14.6f\n", p.raw, p.reference, p.fitted, p.residual);
    table.push_back(Json::object({{"raw", Json::integer(p.raw)},
                                  {"reference", Json::number(p.reference)},
                                  {"fitted", Json::number(p.fitted)},
                                  {"residual", Json::number(p.residual)}}));
  }
  const auto& w = cal.points[cal.worst];
  human += cli::format("largest error: %.6g at raw %u (reference %.6g, fitted %.6g)", w.residual,
                       w.raw, w.reference, w.fitted);
  if (!plot.empty()) human += "\nplot: " + plot;
  out.result(human, Json::object(
                        {{"file", Json::string(file)},
                         {"degree", Json::integer(degree)},
                         {"coefficients", Json::array(coeffs)},
                         {"points", Json::array(table)},
                         {"largest_error", Json::object({{"raw", Json::integer(w.raw)},
                                                         {"residual", Json::number(w.residual)}})},
                         {"plot", plot.empty() ? Json::null() : Json::string(plot)}}));
}

void run_eval(const Output& out, const std::vector<unsigned>& raws,
              const std::vector<double>& coeffs) {
  std::string human;
  std::vector<Json> list;
  for (const unsigned raw : raws) {
    const double v = cli::evaluate(coeffs, static_cast<uint16_t>(raw));
    human += cli::format("%s%u -> %.17g", human.empty() ? "" : "\n", raw, v);
    list.push_back(Json::object({{"raw", Json::integer(raw)}, {"value", Json::number(v)}}));
  }
  out.result(human, list.size() == 1 ? list[0] : Json::array(list));
}

int fail(const std::string& message, int status) {
  std::fflush(stdout);
  std::fprintf(stderr, "fieldlink: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "fieldlink: reads and drives a field device over Modbus through the fieldlink library, and "
      "computes calibrations.\nExit status: 0 success, 1 the device operation or calibration "
      "failed, 2 usage error."};
  app.require_subcommand(1);
  // Paths such as /tmp/points.csv are arguments, not Windows-style options.
  app.allow_windows_style_options(false);
  app.fallthrough();

  DeviceOptions device;
  bool json = false;
  auto* tcp_opt = app.add_option("--tcp", device.tcp,
                                 "PLC device over Modbus TCP: numeric IPv4 ADDR[:PORT] (port 502 "
                                 "unless given)");
  app.add_option("--rtu", device.rtu,
                 "Wr device over Modbus RTU: DEVICE[:BAUD[:PARITY[:DATA[:STOP]]]] (9600:N:8:1 "
                 "unless given)")
      ->excludes(tcp_opt);
  app.add_flag("--json", json, "print results as JSON");
  bool verbose = false;
  app.add_flag("-v,--trace", verbose,
               "print the library's traffic trace on standard error as the tool runs");
  // Made before the first call into the library (see diagnosis.h).
  std::optional<cli::Trace> trace;

  std::function<void(const Output&)> action;
  const auto on_device = [&](CLI::App* sub, auto body) {
    sub->callback([&, sub, body] {
      action = [&, name = sub->get_name(), body](const Output& out) {
        const cli::Session session(device.target(name), *trace);
        body(session, out);
      };
    });
  };

  auto* vcc = app.add_subcommand("vcc", "read the supply voltage word (register 0)");
  on_device(vcc, [](const cli::Session& s, const Output& o) { read_vcc(s, o); });

  std::vector<double> weight_coeffs;
  auto* weight = app.add_subcommand("weight", "read the weight word (register 1)");
  weight->add_option("--coeffs", weight_coeffs, "also print the calibrated weight: C0,C1,...")
      ->delimiter(',')
      ->expected(1, 5);
  on_device(weight,
            [&](const cli::Session& s, const Output& o) { read_weight(s, o, weight_coeffs); });

  auto* state = app.add_subcommand(
      "state", "read the state code (host's numbering) and the value word (registers 0 to 2)");
  on_device(state, [](const cli::Session& s, const Output& o) { read_state(s, o); });

  unsigned data_count = 10;
  auto* data = app.add_subcommand("data", "read N registers from register 0");
  data->add_option("N", data_count, "how many (1 to 125)")->required()->check(CLI::Range(1, 125));
  on_device(data, [&](const cli::Session& s, const Output& o) { read_data(s, o, data_count); });

  unsigned response = 0;
  auto* respond_cmd = app.add_subcommand("respond", "write the response state word (register 2)");
  respond_cmd->add_option("WORD", response, "0 to 65535")->required()->check(CLI::Range(0, 65535));
  on_device(respond_cmd, [&](const cli::Session& s, const Output& o) { respond(s, o, response); });

  unsigned up_code = 0, up_d1 = 0, up_d2 = 0;
  auto* upload_cmd = app.add_subcommand(
      "upload", "write the upload block: CODE (translated) to register 1, D2 and D1 to 3 and 4");
  upload_cmd->add_option("CODE", up_code, "upload code")->required()->check(CLI::Range(0, 65535));
  upload_cmd->add_option("D1", up_d1, "first data word")->required()->check(CLI::Range(0, 65535));
  upload_cmd->add_option("D2", up_d2, "second data word")->required()->check(CLI::Range(0, 65535));
  on_device(upload_cmd,
            [&](const cli::Session& s, const Output& o) { upload(s, o, up_code, up_d1, up_d2); });

  std::vector<unsigned> param_words;
  auto* params_cmd = app.add_subcommand("params", "write the five parameters (registers 5 to 9)");
  params_cmd->add_option("P", param_words, "P1 P2 P3 P4 P5")
      ->required()
      ->expected(5)
      ->check(CLI::Range(0, 65535));
  on_device(params_cmd, [&](const cli::Session& s, const Output& o) { params(s, o, param_words); });

  unsigned cmd_code = 0, cmd_param = 0;
  double cmd_timeout = 1.0;
  auto* command_cmd = app.add_subcommand(
      "command",
      "send a command word to register 0; command 3 first issues the grain type (command 5 with "
      "PARAM, or 1 when PARAM is 0), then sends command 2 with PARAM");
  command_cmd->add_option("CMD", cmd_code, "command (0 to 65535; the low byte is sent)")
      ->required()
      ->check(CLI::Range(0, 65535));
  command_cmd->add_option("PARAM", cmd_param, "parameter (0 to 65535; the low byte is sent)")
      ->required()
      ->check(CLI::Range(0, 65535));
  command_cmd->add_option("--timeout", cmd_timeout, "seconds to wait for the reply")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  on_device(command_cmd, [&](const cli::Session& s, const Output& o) {
    send_command(s, o, cmd_code, cmd_param, cmd_timeout);
  });

  unsigned watch_count = 0, watch_interval = 500;
  std::vector<double> watch_coeffs;
  auto* watch_cmd =
      app.add_subcommand("watch", "read state, weight and supply voltage again and again");
  watch_cmd->add_option("--count", watch_count, "stop after N samples (0: at Ctrl-C)")
      ->capture_default_str();
  watch_cmd->add_option("--interval", watch_interval, "milliseconds between samples")
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
  watch_cmd->add_option("--coeffs", watch_coeffs, "also show the calibrated weight: C0,C1,...")
      ->delimiter(',')
      ->expected(1, 5);
  on_device(watch_cmd, [&](const cli::Session& s, const Output& o) {
    watch(s, o, watch_count, watch_interval, watch_coeffs);
  });

  std::string cal_file, cal_plot;
  int cal_degree = 1;
  auto* calibrate_cmd = app.add_subcommand(
      "calibrate", "fit a calibration polynomial to raw,reference points of a CSV file");
  calibrate_cmd->add_option("FILE", cal_file, "CSV file of raw,reference lines")->required();
  calibrate_cmd->add_option("--degree", cal_degree, "degree of the polynomial (0 counts as 1)")
      ->required()
      ->check(CLI::Range(0, 4));
  calibrate_cmd->add_option("--plot", cal_plot, "write an SVG plot of the fit to FILE.svg");
  calibrate_cmd->callback(
      [&] { action = [&](const Output& o) { run_calibrate(o, cal_file, cal_degree, cal_plot); }; });

  std::vector<unsigned> eval_raw;
  std::vector<double> eval_coeffs;
  auto* eval_cmd =
      app.add_subcommand("eval", "evaluate a calibration polynomial on raw readings (CalcValue)");
  eval_cmd->add_option("RAW", eval_raw, "raw readings, 0 to 65535")
      ->required()
      ->check(CLI::Range(0, 65535));
  eval_cmd->add_option("--coeffs", eval_coeffs, "C0,C1,C2,C3,C4 (missing ones are 0)")
      ->required()
      ->delimiter(',')
      ->expected(1, 5);
  eval_cmd->callback(
      [&] { action = [&](const Output& o) { run_eval(o, eval_raw, eval_coeffs); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return fail(std::string(e.what()) + " (see fieldlink --help)", 2);
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  trace.emplace(verbose);
  try {
    action(Output(json));
  } catch (const UsageError& e) {
    return fail(e.what(), 2);
  } catch (const Failure& e) {
    return fail(e.what(), 1);
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  }
  return 0;
}
