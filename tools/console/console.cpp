#include "console.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "access.h"
#include "assets.h"
#include "device_writes.h"
#include "http_server.h"
#include "json_object.h"
#include "json_text.h"
#include "live_feed.h"
#include "output.h"
#include "station.h"
#include "wizard.h"

namespace fieldlink::console {
namespace {

using Json = nlohmann::json;

Response json_response(int status, const Json& body) {
  return Response{status, "application/json", json_text(body), {}};
}

Response error_response(int status, const std::string& why) {
  return json_response(status, Json{{"error", why}});
}

// A request's JSON body, or the reason it is not one.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Json body_of(const Request& request) {
  Json body = tools::json_object_of(request.body);
  if (body.is_discarded()) throw BadRequest("the body is not a JSON object");
  return body;
}

unsigned word_of(const Json& body, const std::string& name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_number_integer() || *it < 0 || *it > 65535)
    throw BadRequest(name + ": a whole number from 0 to 65535");
  return it->get<unsigned>();
}

std::string content_type(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".json")) return "application/json";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".csv")) return "text/csv; charset=utf-8";
  if (name.ends_with(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// One command of the page: what it does to the device, run on the
// station's thread; throws cli::Failure with the cause.
struct Command {
  std::string what;  // for the log and the page
  std::function<Json(const cli::Session&)> run;
};

Command command_of(const std::string& path, const Json& body) {
  if (path == "/api/command") {
    const unsigned command = word_of(body, "command");
    const unsigned parameter = word_of(body, "parameter");
    double timeout = 1.0;
    if (const auto it = body.find("timeout"); it != body.end()) {
      if (!it->is_number() || !(*it >= 0.0 && *it <= 3600.0))
        throw BadRequest("timeout: seconds from 0 to 3600");
      timeout = it->get<double>();
    }
    return {cli::command_text(command, parameter), [=](const cli::Session& s) {
              cli::send_command(s, command, parameter, timeout);
              return Json{{"command", command}, {"parameter", parameter}};
            }};
  }
  if (path == "/api/params") {
    const auto it = body.find("params");
    if (it == body.end() || !it->is_array() || it->size() != 5)
      throw BadRequest("params: five words");
    std::array<uint16_t, 5> p{};
    for (std::size_t i = 0; i < p.size(); ++i) {
      const Json& v = (*it)[i];
      if (!v.is_number_integer() || v < 0 || v > 65535)
        throw BadRequest("params: five whole numbers from 0 to 65535");
      p[i] = v.get<uint16_t>();
    }
    return {fmt::format("parameters {} {} {} {} {}", p[0], p[1], p[2], p[3], p[4]),
            [=](const cli::Session& s) {
              cli::write_params(s, p);
              return Json{{"params", p}};
            }};
  }
  if (path == "/api/upload") {
    const auto code = static_cast<uint16_t>(word_of(body, "code"));
    const auto d1 = static_cast<uint16_t>(word_of(body, "d1"));
    const auto d2 = static_cast<uint16_t>(word_of(body, "d2"));
    return {fmt::format("upload block {} {} {}", code, d1, d2), [=](const cli::Session& s) {
              const auto block = cli::write_upload(s, code, d1, d2);
              return Json{{"code", code},
                          {"device_code", block[0]},
                          {"register3", block[1]},
                          {"register4", block[2]}};
            }};
  }
  if (path == "/api/respond") {
    const auto word = static_cast<uint16_t>(word_of(body, "word"));
    return {fmt::format("response state {}", word), [=](const cli::Session& s) {
              cli::write_response(s, word);
              return Json{{"response", word}};
            }};
  }
  throw std::logic_error("no such command: " + path);
}

bool is_command(const std::string& path) {
  return path == "/api/command" || path == "/api/params" || path == "/api/upload" ||
         path == "/api/respond";
}

void log_line(const std::string& text) {
  fmt::print("fieldlink: {}\n", text);
  std::fflush(stdout);
}

class Console {
 public:
  Console(const cli::Session& session, const ConsoleOptions& options)
      : session_(session),
        access_{options.token, is_loopback(options.address)},
        server_(options.address, options.port,
                [this](const Request& r, std::shared_ptr<Exchange> e) { handle(r, e); }),
        wizard_(feed_, options.records, options.settling),
        station_(session, StationSettings{options.interval_ms, options.coeffs, options.settling},
                 feed_) {
    if (!access_.loopback && access_.token.empty()) access_.token = new_token();
  }

  std::string address(const std::string& host) const {
    std::string url = fmt::format("http://{}:{}/", host, server_.port());
    if (!access_.token.empty()) url += "?token=" + access_.token;
    return url;
  }

  void run(const std::function<bool()>& stopped) {
    server_.run(stopped);
    station_.stop();
    feed_.clear();
  }

 private:
  void handle(const Request& request, const std::shared_ptr<Exchange>& exchange) {
    const bool changes = request.path.starts_with("/api/") && request.path != "/api/live" &&
                         request.path != "/api/status" &&
                         !request.path.starts_with("/api/calibration/record/") &&
                         request.path != "/api/calibration";
    if (auto refused = refusal(access_, request, changes)) {
      log_line(fmt::format("{}: {} {} refused ({})", request.peer, request.method, request.path,
                           refused->status));
      exchange->respond(std::move(*refused));
      return;
    }
    if (request.method != "GET" && !changes) {
      exchange->respond(error_response(405, "only GET here"));
      return;
    }
    try {
      if (is_command(request.path)) return run_command(request, exchange);
      if (request.path.starts_with("/api/calibration"))
        return exchange->respond(calibration(request));
      if (request.path == "/api/live") return feed_.join(exchange);
      if (request.path == "/api/status") return exchange->respond(json_response(200, status()));
      const std::string name = request.path == "/" ? "index.html" : request.path.substr(1);
      for (const auto& asset : assets()) {
        if (asset.name == name) {
          Response r{200, content_type(name), std::string(asset.bytes), {}};
          if (!access_.token.empty()) r.headers["Set-Cookie"] = token_cookie(access_.token);
          r.headers["Content-Security-Policy"] =
              "default-src 'self'; img-src 'self' data:; style-src 'self'; frame-ancestors 'none'";
          return exchange->respond(std::move(r));
        }
      }
      exchange->respond(error_response(404, "nothing here: " + request.path));
    } catch (const BadRequest& e) {
      exchange->respond(error_response(400, e.what()));
    } catch (const nlohmann::json::exception& e) {  // a member of the wrong kind
      exchange->respond(error_response(400, e.what()));
    } catch (const std::exception& e) {
      exchange->respond(error_response(500, e.what()));
    }
  }

  Json status() const {
    const std::string sample = feed_.last("sample");
    return Json{{"device", session_.name()},
                {"sample", sample.empty() ? Json(nullptr) : Json::parse(sample)},
                {"coeffs", station_.coeffs()},
                {"calibration", wizard_.state()}};
  }

  // The wizard's requests: start, answer, cancel, its state and its record.
  Response calibration(const Request& request) {
    const std::string& path = request.path;
    if (path == "/api/calibration") return json_response(200, wizard_.state());
    if (path.starts_with("/api/calibration/record/")) return record_file(path.substr(24));
    const Json body = body_of(request);
    if (path == "/api/calibration/start") {
      WizardPlan plan;
      try {
        plan = plan_of(body);
      } catch (const std::invalid_argument& e) {
        throw BadRequest(e.what());
      }
      if (!wizard_.begin(plan)) return error_response(409, "a session at the pan runs already");
      log_line(fmt::format("{}: {} session started ({} points)", request.peer,
                           plan.verify ? "verification" : "calibration", plan.references.size()));
      station_.submit([this](const cli::Session& s, const std::function<bool()>& stopped) {
        wizard_.run(s, stopped, [this](const std::vector<double>& c) { station_.set_coeffs(c); });
      });
      return json_response(200, Json{{"started", true}});
    }
    if (!wizard_.active()) return error_response(409, "no session at the pan runs");
    if (path == "/api/calibration/cancel") {
      wizard_.cancel();
      log_line(fmt::format("{}: session at the pan cancelled", request.peer));
      return json_response(200, Json{{"cancelled", true}});
    }
    if (path == "/api/calibration/answer") {
      const auto prompt = body.find("prompt");
      const std::string word = body.value("answer", "");
      if (prompt == body.end() || !prompt->is_number_unsigned())
        throw BadRequest("prompt: the id of the prompt answered");
      const std::optional<cli::Answer> answer = word == "go" ? std::optional(cli::Answer::GoAhead)
                                                : word == "skip" ? std::optional(cli::Answer::Skip)
                                                : word == "repeat"
                                                    ? std::optional(cli::Answer::Repeat)
                                                    : std::nullopt;
      if (!answer) throw BadRequest("answer: go, skip or repeat");
      log_line(fmt::format("{}: answer {} to prompt {}", request.peer, word,
                           prompt->get<std::size_t>()));
      if (!wizard_.answer(prompt->get<std::size_t>(), *answer))
        return error_response(429, "too many answers wait already");
      return json_response(202, Json{{"queued", true}});
    }
    return error_response(404, "nothing here: " + path);
  }

  // One file of the last record, to download.
  Response record_file(const std::string& name) const {
    static const char* const kFiles[] = {"points.csv", "coeffs.txt", "calibration.json", "plot.svg",
                                         "report.html"};
    const std::string folder = wizard_.record();
    if (std::find(std::begin(kFiles), std::end(kFiles), name) == std::end(kFiles) || folder.empty())
      return error_response(404, "no such file in a record");
    std::ifstream in(std::filesystem::path(folder) / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return error_response(404, "the record's " + name + " cannot be read");
    Response r{200, content_type(name), bytes.str(), {}};
    r.headers["Content-Disposition"] = "inline; filename=\"" + name + "\"";
    r.headers["Content-Security-Policy"] =
        "default-src 'none'; img-src data:; style-src 'unsafe-inline'";
    return r;
  }

  void run_command(const Request& request, const std::shared_ptr<Exchange>& exchange) {
    if (wizard_.active()) {
      exchange->respond(
          error_response(409, "a session at the pan runs: commands wait until it ends"));
      return;
    }
    Command command = command_of(request.path, body_of(request));
    const std::string peer = request.peer;
    station_.submit([command, peer, exchange](const cli::Session& s, const auto&) {
      Json reply;
      try {
        reply = Json{{"ok", true}, {"what", command.what}, {"result", command.run(s)}};
        log_line(fmt::format("{}: {}: done", peer, command.what));
      } catch (const std::exception& e) {  // cli::Failure: the device's
        reply = Json{{"ok", false}, {"what", command.what}, {"cause", e.what()}};
        log_line(fmt::format("{}: {}: failed: {}", peer, command.what, e.what()));
      }
      exchange->respond(json_response(200, reply));
    });
  }

  // In this order, so that the pages and the station's jobs, which hold
  // connections, go before the server does.
  const cli::Session& session_;
  Access access_;
  HttpServer server_;
  LiveFeed feed_;
  Wizard wizard_;
  Station station_;
};

}  // namespace

void run_console(const cli::Session& session, const ConsoleOptions& options,
                 const std::function<bool()>& stopped) {
  std::optional<Console> console;
  try {
    console.emplace(session, options);
  } catch (const std::runtime_error& e) {
    throw cli::Failure(e.what());
  }
  log_line(fmt::format("console for {} at {}", session.name(), console->address(options.address)));
  console->run(stopped);
  log_line("console stopped");
}

}  // namespace fieldlink::console
