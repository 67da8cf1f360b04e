// fieldlink: the command line of the fieldlink library, for technicians and
// host developers. A host like any other: it calls the library's exports
// (fieldlink.h) and nothing else of it.
//
//   fieldlink (--tcp ADDR[:PORT] | --rtu DEVICE[:BAUD[:PARITY[:DATA[:STOP]]]]) [--json] COMMAND
//   fieldlink calibrate FILE.csv --degree D|auto [--tolerance T] [--plot FILE.svg] [--json]
//   fieldlink DEVICE calibrate --live --points R1,R2,... --degree D|auto --record FOLDER
//   fieldlink DEVICE verify --coeffs C0,... --points R1,R2,... --tolerance T
//   fieldlink eval RAW... --coeffs C0[,C1[,C2[,C3[,C4]]]] [--json]
//
// Exit status: 0 on success, 1 when the device operation (or the
// calibration) failed, 2 on a usage error; every failure prints one line on
// standard error.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CLI/CLI.hpp"
#include "calibration.h"
#include "calibration_report.h"
#include "degree_choice.h"
#include "endpoint.h"
#include "fieldlink.h"
#include "live_calibration.h"
#include "numbers.h"
#include "output.h"
#include "plot.h"
#include "program.h"
#include "serve.h"
#include "session.h"

namespace cli = fieldlink::cli;
namespace tools = fieldlink::tools;
using cli::Failure;
using cli::Json;
using cli::Members;
using cli::Output;
using cli::UsageError;

namespace {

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

// The end of every device command's --help: how to name the device.
const char* const kDeviceHelp =
    "The device, before or after the command:\n"
    "  --tcp ADDR[:PORT]  the PLC device over Modbus TCP (port 502 unless given)\n"
    "  --rtu DEVICE[:BAUD[:PARITY[:DATA[:STOP]]]]\n"
    "                     the Wr device over Modbus RTU (9600:N:8:1 unless given)\n"
    "for example --tcp 127.0.0.1:1502, --rtu /dev/ttyUSB0:19200:E:8:1 or, on Windows,\n"
    "--rtu COM12:19200:E:8:1\n";

// --coeffs C0,C1,...: up to five calibration coefficients, constant first.
// Every field must hold a number: "1,,2" is refused, not read as "1,2".
CLI::Option* add_coeffs(CLI::App* command, std::vector<double>& coeffs, const std::string& help) {
  return command
      ->add_option_function<std::string>(
          "--coeffs",
          [&coeffs](const std::string& text) { tools::parse_number_list(text, 5, coeffs); }, help)
      ->check(CLI::Validator(
          [](std::string& text) {
            std::vector<double> unused;
            return tools::parse_number_list(text, 5, unused);
          },
          ""))
      ->type_name("C0[,C1[,C2[,C3[,C4]]]]");
}

// A register word (0 to 65535) that the command requires.
void add_word(CLI::App* command, const std::string& name, unsigned& word, const std::string& help) {
  command->add_option(name, word, help)->required()->check(tools::whole_number(0, 65535));
}

// When no command was recognised: what stands where the command belongs
// ("unknown command 'frobnicate'"); empty when nothing does.
std::string unknown_command(const CLI::App& app) {
  const auto rest = app.remaining();
  if (!app.get_subcommands().empty() || rest.empty()) return {};
  for (const auto& arg : rest) {
    if (!arg.empty() && arg[0] != '-') return "unknown command '" + arg + "'";
  }
  return "unknown option '" + rest.front() + "'";
}

std::string command_names(const CLI::App& app) {
  std::string names;
  for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + sub->get_name();
  return names;
}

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
  // stays. Under --json that line goes to standard error, so that standard
  // output holds JSON only.
  std::fflush(stdout);
  int result = -1;
  {
    std::optional<cli::StdoutOnStderr> aside;
    if (out.json()) aside.emplace();
    result = SendCommands(s.handle(), static_cast<unsigned short>(command),
                          static_cast<unsigned short>(parameter), seconds, micros);
  }
  s.check(result, 1, "sending " + what);
  out.result(what + " sent", Json::object({{"command", Json::integer(command)},
                                           {"parameter", Json::integer(parameter)}}));
}

// Reads state, weight and supply voltage every interval; a read that fails
// is shown as such and the watch goes on. Fails when any read failed.
void watch(const cli::Session& s, const Output& out, unsigned count, unsigned interval_ms,
           const std::vector<double>& coeffs) {
  const bool live = !out.json() && cli::is_terminal(stdout);
  unsigned failed = 0;
  unsigned n = 0;
  std::string cause;  // of the last failed read
  for (; (count == 0 || n < count) && !tools::StopSignals::requested(); ++n) {
    if (n > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms);
      while (!tools::StopSignals::requested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (tools::StopSignals::requested()) break;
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

void run_calibrate(const Output& out, const std::string& file, const cli::DegreeOption& degree,
                   std::optional<double> tolerance, const std::string& plot) {
  std::string unit;
  std::vector<cli::Point> points = cli::read_points(file, &unit);
  const cli::DegreeFit fit =
      cli::fit_by_degree(std::move(points), degree, tolerance, unit, [&](const std::string& lines) {
        if (!out.json()) std::printf("%s\n", lines.c_str());
      });
  const cli::Calibration& cal = fit.calibration;
  const std::optional<cli::DegreeChoice>& choice = fit.choice;
  const std::string choice_lines = choice ? cli::choice_text(*choice, unit) + "\n" : "";
  const std::string title = cli::format("Calibration of %s: %zu points, degree %d", file.c_str(),
                                        cal.points.size(), cal.degree);
  if (!plot.empty()) cli::write_plot(cal, {title, unit}, plot);

  std::string human = cli::format("calibration of %s: %zu points, degree %d\n", file.c_str(),
                                  cal.points.size(), cal.degree) +
                      choice_lines + cli::report_text(cal, unit);
  if (!plot.empty()) human += "\nplot: " + plot;
  Members json{{"file", Json::string(file)}};
  if (choice) json.emplace_back("degree_choice", cli::choice_json(*choice));
  for (auto& m : cli::report_members(cal)) json.push_back(std::move(m));
  json.emplace_back("plot", plot.empty() ? Json::null() : Json::string(plot));
  out.result(human, Json::object(json));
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
      "failed, 2 usage error.",
      "fieldlink"};  // named so, not after the path it was started by
  app.set_version_flag("--version", "fieldlink " FIELDLINK_VERSION);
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
    sub->footer(kDeviceHelp);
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
  add_coeffs(weight, weight_coeffs, "also print the calibrated weight: C0,C1,...");
  on_device(weight,
            [&](const cli::Session& s, const Output& o) { read_weight(s, o, weight_coeffs); });

  auto* state = app.add_subcommand(
      "state", "read the state code (host's numbering) and the value word (registers 0 to 2)");
  on_device(state, [](const cli::Session& s, const Output& o) { read_state(s, o); });

  unsigned data_count = 10;
  auto* data = app.add_subcommand("data", "read N registers from register 0");
  data->add_option("N", data_count, "how many (1 to 125)")
      ->required()
      ->check(tools::whole_number(1, 125));
  on_device(data, [&](const cli::Session& s, const Output& o) { read_data(s, o, data_count); });

  unsigned response = 0;
  auto* respond_cmd = app.add_subcommand("respond", "write the response state word (register 2)");
  add_word(respond_cmd, "WORD", response, "0 to 65535");
  on_device(respond_cmd, [&](const cli::Session& s, const Output& o) { respond(s, o, response); });

  unsigned up_code = 0, up_d1 = 0, up_d2 = 0;
  auto* upload_cmd = app.add_subcommand(
      "upload", "write the upload block: CODE (translated) to register 1, D2 and D1 to 3 and 4");
  add_word(upload_cmd, "CODE", up_code, "upload code");
  add_word(upload_cmd, "D1", up_d1, "first data word");
  add_word(upload_cmd, "D2", up_d2, "second data word");
  on_device(upload_cmd,
            [&](const cli::Session& s, const Output& o) { upload(s, o, up_code, up_d1, up_d2); });

  std::vector<unsigned> param_words;
  auto* params_cmd = app.add_subcommand("params", "write the five parameters (registers 5 to 9)");
  params_cmd->add_option("P", param_words, "P1 P2 P3 P4 P5")
      ->required()
      ->expected(5)
      ->check(tools::whole_number(0, 65535));
  on_device(params_cmd, [&](const cli::Session& s, const Output& o) { params(s, o, param_words); });

  unsigned cmd_code = 0, cmd_param = 0;
  double cmd_timeout = 1.0;
  auto* command_cmd = app.add_subcommand(
      "command",
      "send a command word to register 0; command 3 first issues the grain type (command 5 with "
      "PARAM, or 1 when PARAM is 0), then sends command 2 with PARAM");
  add_word(command_cmd, "CMD", cmd_code, "command (0 to 65535; the low byte is sent)");
  add_word(command_cmd, "PARAM", cmd_param, "parameter (0 to 65535; the low byte is sent)");
  command_cmd->add_option("--timeout", cmd_timeout, "seconds to wait for the reply")
      ->check(tools::decimal_number(0, 3600))
      ->capture_default_str();
  on_device(command_cmd, [&](const cli::Session& s, const Output& o) {
    send_command(s, o, cmd_code, cmd_param, cmd_timeout);
  });

  unsigned watch_count = 0, watch_interval = 500;
  std::vector<double> watch_coeffs;
  auto* watch_cmd =
      app.add_subcommand("watch", "read state, weight and supply voltage again and again");
  watch_cmd->add_option("--count", watch_count, "stop after N samples (0: at Ctrl-C)")
      ->check(tools::whole_number(0, 4294967295))
      ->capture_default_str();
  watch_cmd->add_option("--interval", watch_interval, "milliseconds between samples")
      ->check(tools::whole_number(0, 3600000))
      ->capture_default_str();
  add_coeffs(watch_cmd, watch_coeffs, "also show the calibrated weight: C0,C1,...");
  on_device(watch_cmd, [&](const cli::Session& s, const Output& o) {
    watch(s, o, watch_count, watch_interval, watch_coeffs);
  });

  const auto stopped = [] { return tools::StopSignals::requested(); };
  std::string cal_file, cal_plot, cal_degree;
  double cal_tolerance = 0;
  bool cal_live = false;
  cli::LiveCalibration live_cal;
  auto* calibrate_cmd = app.add_subcommand(
      "calibrate",
      "fit a calibration polynomial to the raw,reference points of a CSV file, or with --live to "
      "points taken from the device (--tcp/--rtu) as reference weights are placed on its pan");
  calibrate_cmd->add_option("FILE", cal_file, "CSV file of raw,reference lines");
  calibrate_cmd
      ->add_option("--degree", cal_degree,
                   "degree of the polynomial, 0 to 4 (0 counts as 1), or auto: the lowest whose "
                   "largest error is within --tolerance")
      ->required();
  auto* cal_tolerance_opt = calibrate_cmd
                                ->add_option("--tolerance", cal_tolerance,
                                             "largest error allowed, in the references' unit")
                                ->check(tools::finite_number(0));
  calibrate_cmd->add_option("--plot", cal_plot, "write an SVG plot of the fit to FILE.svg");
  calibrate_cmd->add_flag("--live", cal_live, "take the points from the device's weight readings");
  calibrate_cmd->add_option("--record", live_cal.record,
                            "--live: the new folder that keeps the session's record (a session "
                            "always keeps one; unless named: calibration-DATE-TIME-DEVICE in the "
                            "current folder)");
  cli::add_live_options(*calibrate_cmd, live_cal.live);
  calibrate_cmd->callback([&] {
    action = [&](const Output& o) {
      const cli::DegreeOption degree = cli::parse_degree(cal_degree);
      std::optional<double> tolerance;
      if (cal_tolerance_opt->count() > 0) tolerance = cal_tolerance;
      if (!cal_live) {
        if (cal_file.empty())
          throw UsageError(
              "calibrate needs a FILE of points, or --live to take them from a device");
        if (!live_cal.record.empty() || !live_cal.live.points_text.empty())
          throw UsageError("--points and --record belong to a live session (--live)");
        if (!degree.fixed && !tolerance)
          throw UsageError("--degree auto chooses by the largest error: give --tolerance");
        run_calibrate(o, cal_file, degree, tolerance, cal_plot);
        return;
      }
      if (!cal_file.empty())
        throw UsageError("calibrate --live takes its points from the device, not from " + cal_file);
      if (!cal_plot.empty())
        throw UsageError("--plot: the plot of a live session goes into its record (--record)");
      const cli::Target target = device.target("calibrate --live");
      live_cal.degree = degree;
      live_cal.tolerance = tolerance;
      cli::check_live_calibration(live_cal);
      const cli::Session session(target, *trace);
      cli::run_live_calibration(session, o, live_cal, stopped);
    };
  });

  cli::Verification verification;
  auto* verify_cmd = app.add_subcommand(
      "verify",
      "check a calibration at the device (--tcp/--rtu): each reference weight placed on the pan "
      "must read within --tolerance; exit status 0 only when every one does");
  verify_cmd->add_option("--coeffs", verification.coeffs_text, "the calibration: C0,C1,...")
      ->required();
  verify_cmd
      ->add_option("--tolerance", verification.tolerance,
                   "largest error allowed, in the references' unit")
      ->required()
      ->check(tools::finite_number(0));
  cli::add_live_options(*verify_cmd, verification.live);
  verify_cmd->callback([&] {
    action = [&](const Output& o) {
      const cli::Target target = device.target("verify");
      cli::check_verification(verification);
      const cli::Session session(target, *trace);
      cli::run_verification(session, o, verification, stopped);
    };
  });

  cli::ServeOptions serve_options;
  auto* serve_cmd = app.add_subcommand(
      "serve",
      "serve the technician's console in the browser: live readings, commands, calibration");
  cli::add_serve_options(*serve_cmd, serve_options);
  on_device(serve_cmd, [&](const cli::Session& s, const Output&) {
    cli::run_serve(s, serve_options, stopped);
  });

  std::vector<unsigned> eval_raw;
  std::vector<double> eval_coeffs;
  auto* eval_cmd =
      app.add_subcommand("eval", "evaluate a calibration polynomial on raw readings (CalcValue)");
  eval_cmd->add_option("RAW", eval_raw, "raw readings, 0 to 65535")
      ->required()
      ->check(tools::whole_number(0, 65535));
  add_coeffs(eval_cmd, eval_coeffs, "C0,C1,C2,C3,C4 (missing ones are 0)")->required();
  eval_cmd->callback(
      [&] { action = [&](const Output& o) { run_eval(o, eval_raw, eval_coeffs); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (const std::string unknown = unknown_command(app); !unknown.empty())
      return fail(unknown + " (commands: " + command_names(app) + "; see fieldlink --help)", 2);
    return fail(std::string(e.what()) + " (see fieldlink --help)", 2);
  }

  const tools::StopSignals stop;
  trace.emplace(verbose);
  try {
    action(Output(json));
  } catch (const UsageError& e) {
    return fail(e.what(), 2);
  } catch (const std::exception& e) {
    // Stopped by Ctrl-C (or SIGTERM): 128 + the signal's number.
    return fail(e.what(), stop.exit_status(tools::kExitFailed));
  }
  return 0;
}
