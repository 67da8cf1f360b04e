#include "routes.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "access.h"
#include "assets.h"
#include "json_text.h"
#include "live_feed.h"
#include "output.h"
#include "session_writes.h"
#include "station.h"
#include "wizard.h"

namespace fieldlink::console {
namespace {

using Json = nlohmann::json;

namespace http = boost::beast::http;

// Writes that wait for the device at once: each holds its connection until
// it is done, and none of them can give its place to a newer connection;
// beyond these a write is refused at once (503), so that half the
// connections stay for the pages' own requests.
constexpr std::size_t kMostWritesWaiting = kMaxConnections / 2;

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
  // The parser takes a NUL byte for the end of its input, and would leave
  // what follows it unread: JSON text holds none.
  if (request.body.find('\0') != std::string::npos)
    throw BadRequest("the body is not a JSON object: a NUL byte in it");
  // Anything else after the value is refused by the parser itself.
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw BadRequest("the body is not a JSON object");
  return body;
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

// What the page is told of a write done.
Json write_result(const writes::Write& w, const writes::Outcome& outcome) {
  switch (w.kind) {
    case writes::Kind::command:
      return Json{{"command", w.command}, {"parameter", w.parameter}};
    case writes::Kind::params:
      return Json{{"params", w.params}};
    case writes::Kind::upload:
      return Json{{"code", w.code},
                  {"device_code", outcome.block[0]},
                  {"register3", outcome.block[1]},
                  {"register4", outcome.block[2]}};
    case writes::Kind::response:
      return Json{{"response", w.state}};
  }
  return Json();
}

// A decoded path as a log line may hold it: a control character or a byte
// beyond ASCII as its escape again, so that no client writes lines of its
// own into the log, or controls for the terminal that shows it.
std::string printable(const std::string& path) {
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f)
      out += fmt::format("%{:02X}", byte);
    else
      out += c;
  }
  return out;
}

// The answer to a request that would change the device: a refusal of it
// (a body the write refuses, a session that runs) is logged, as the access
// check's refusals are.
class RefusalLogged : public Exchange {
 public:
  RefusalLogged(std::shared_ptr<Exchange> inner, std::function<void(int)> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  void respond(Response response) override {
    if (response.status >= 400) log_(response.status);
    inner_->respond(std::move(response));
  }
  void open_stream() override { inner_->open_stream(); }
  bool send(const std::string& event) override { return inner_->send(event); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<Exchange> inner_;
  std::function<void(int)> log_;
};

}  // namespace

class Routes::Impl {
 public:
  Impl(const cli::Session& session, const ConsoleOptions& options, LogLines& log)
      : log_(log),
        session_(session),
        access_{options.token, is_loopback(options.address)},
        wizard_(feed_, options.records, options.settling),
        station_(
            session,
            StationSettings{options.interval_ms, options.coeffs, options.settling, options.unit},
            feed_) {
    if (!access_.loopback && access_.token.empty()) access_.token = new_token();
  }

  const Access& access() const { return access_; }

  void stop() {
    station_.stop();
    feed_.clear();
  }

  void handle(const Request& request, const std::shared_ptr<Exchange>& given) {
    const Route* route = route_of(request.path);
    const bool changes = route && route->changes;
    const auto log_refusal = [this, line = fmt::format("{}: {} {} refused", request.peer,
                                                       std::string(http::to_string(request.method)),
                                                       printable(request.path))](int status) {
      log_line(fmt::format("{} ({})", line, status));
    };
    if (auto refused = refusal(access_, request, changes)) {
      log_refusal(refused->status);
      given->respond(std::move(*refused));
      return;
    }
    const std::shared_ptr<Exchange> exchange =
        changes ? std::make_shared<RefusalLogged>(given, log_refusal) : given;
    if (request.method != (route ? route->method : http::verb::get)) {
      exchange->respond(error_response(405, "only GET here"));
      return;
    }
    try {
      if (route) return (this->*route->handler)(request, exchange);
      exchange->respond(page_file(request.path));
    } catch (const BadRequest& e) {
      exchange->respond(error_response(400, e.what()));
    } catch (const nlohmann::json::exception& e) {  // a member of the wrong kind
      exchange->respond(error_response(400, e.what()));
    } catch (const std::exception& e) {
      exchange->respond(error_response(500, e.what()));
    }
  }

 private:
  using Handler = void (Impl::*)(const Request&, const std::shared_ptr<Exchange>&);

  // Every route of the console: its method, its path (a path that ends in
  // "/" takes the names below it), whether it changes the device (then it is
  // a POST of JSON from the console's own page, access.h) and its handler.
  // Any other GET is one of the page's files.
  struct Route {
    http::verb method;
    std::string_view path;
    bool changes;
    Handler handler;
  };
  static const std::array<Route, 11> kRoutes;

  static const Route* route_of(const std::string& path) {
    for (const Route& r : kRoutes) {
      if (r.path.ends_with('/') ? path.starts_with(r.path) : path == r.path) return &r;
    }
    return nullptr;
  }

  // One of the page's files, built into the program.
  Response page_file(const std::string& path) const {
    // A target that is no path ("?x", "*") names no file either.
    if (!path.starts_with('/')) return error_response(404, "nothing here: " + path);
    const std::string name = path == "/" ? "index.html" : path.substr(1);
    for (const auto& asset : assets()) {
      if (asset.name == name) {
        Response r{200, content_type(name), std::string(asset.bytes), {}};
        if (!access_.token.empty()) r.headers["Set-Cookie"] = token_cookie(access_.token);
        r.headers["Content-Security-Policy"] =
            "default-src 'self'; img-src 'self' data:; style-src 'self'; frame-ancestors 'none'";
        return r;
      }
    }
    return error_response(404, "nothing here: " + path);
  }

  void get_status(const Request&, const std::shared_ptr<Exchange>& exchange) {
    exchange->respond(json_response(200, status()));
  }

  void get_live(const Request&, const std::shared_ptr<Exchange>& exchange) { feed_.join(exchange); }

  void get_calibration(const Request&, const std::shared_ptr<Exchange>& exchange) {
    exchange->respond(json_response(200, wizard_.state()));
  }

  void get_record(const Request& request, const std::shared_ptr<Exchange>& exchange) {
    exchange->respond(record_file(request.path.substr(route_of(request.path)->path.size())));
  }

  Json status() const {
    // The last sample, however old, with its age: a script tells a live
    // one from an old one by it.
    Json sample(nullptr);
    if (const auto last = feed_.last("sample")) {
      sample = Json::parse(last->json);
      sample["age_ms"] = last->age.count();
    }
    return Json{{"device", session_.name()},
                {"sample", sample},
                {"coeffs", station_.coeffs()},
                {"calibration", wizard_.state()}};
  }

  // The wizard's requests: start, answer, cancel.
  void post_start(const Request& request, const std::shared_ptr<Exchange>& exchange) {
    const Json body = body_of(request);
    WizardPlan plan;
    try {
      plan = plan_of(body);
    } catch (const std::invalid_argument& e) {
      throw BadRequest(e.what());
    }
    if (!wizard_.begin(plan))
      return exchange->respond(error_response(409, "a session at the pan runs already"));
    log_line(fmt::format("{}: {} session started ({} points)", request.peer,
                         plan.verify ? "verification" : "calibration", plan.references.size()));
    station_.submit(
        [this, unit = plan.unit](const cli::Session& s, const std::function<bool()>& stopped) {
          wizard_.run(s, stopped,
                      [this, unit](const std::vector<double>& c) { station_.set_coeffs(c, unit); });
        });
    exchange->respond(json_response(200, Json{{"started", true}}));
  }

  void post_cancel(const Request& request, const std::shared_ptr<Exchange>& exchange) {
    body_of(request);
    if (!wizard_.active())
      return exchange->respond(error_response(409, "no session at the pan runs"));
    wizard_.cancel();
    log_line(fmt::format("{}: session at the pan cancelled", request.peer));
    exchange->respond(json_response(200, Json{{"cancelled", true}}));
  }

  void post_answer(const Request& request, const std::shared_ptr<Exchange>& exchange) {
    const Json body = body_of(request);
    if (!wizard_.active())
      return exchange->respond(error_response(409, "no session at the pan runs"));
    const auto prompt = body.find("prompt");
    const std::string word = body.value("answer", "");
    if (prompt == body.end() || !prompt->is_number_unsigned())
      throw BadRequest("prompt: the id of the prompt answered");
    const std::optional<cli::Answer> answer = word == "go"     ? std::optional(cli::Answer::GoAhead)
                                              : word == "skip" ? std::optional(cli::Answer::Skip)
                                              : word == "repeat"
                                                  ? std::optional(cli::Answer::Repeat)
                                                  : std::nullopt;
    if (word == "confirm-pan") {
      log_line(fmt::format("{}: the empty pan confirmed at prompt {}", request.peer,
                           prompt->get<std::size_t>()));
      if (!wizard_.confirm_pan(prompt->get<std::size_t>()))
        return exchange->respond(error_response(429, "too many answers wait already"));
      return exchange->respond(json_response(202, Json{{"queued", true}}));
    }
    if (!answer) throw BadRequest("answer: go, skip, repeat or confirm-pan");
    log_line(
        fmt::format("{}: answer {} to prompt {}", request.peer, word, prompt->get<std::size_t>()));
    if (!wizard_.answer(prompt->get<std::size_t>(), *answer))
      return exchange->respond(error_response(429, "too many answers wait already"));
    exchange->respond(json_response(202, Json{{"queued", true}}));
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

  // One of the device's writes, in the tools' one dialect (write_request.h).
  template <writes::Kind kind>
  void post_write(const Request& request, const std::shared_ptr<Exchange>& exchange) {
    if (wizard_.active()) {
      exchange->respond(
          error_response(409, "a session at the pan runs: commands wait until it ends"));
      return;
    }
    const writes::ParsedWrite parsed =
        writes::parse_write(kind, request.body, writes::Id::optional);
    if (!parsed.write) {
      exchange->respond(error_response(400, parsed.error));
      return;
    }
    const writes::Write write = *parsed.write;
    const std::string what = writes::describe(write);
    const std::string peer = request.peer;
    const Json id = parsed.id.empty() ? Json(nullptr) : Json(parsed.id);
    const bool queued = station_.submit_unless_waiting(
        [this, write, what, id, peer, exchange](const cli::Session& s, const auto&) {
          Json reply;
          try {
            const writes::Outcome outcome = cli::run_write(s, write);
            reply = Json{
                {"id", id}, {"ok", true}, {"what", what}, {"result", write_result(write, outcome)}};
            log_line(fmt::format("{}: {}: done", peer, what));
          } catch (const std::exception& e) {  // cli::Failure: the device's
            reply = Json{{"id", id}, {"ok", false}, {"what", what}, {"cause", e.what()}};
            log_line(fmt::format("{}: {}: failed: {}", peer, what, e.what()));
          }
          exchange->respond(json_response(200, reply));
        },
        kMostWritesWaiting);
    if (!queued) {
      Response busy = error_response(
          503, fmt::format("the device is busy: {} commands wait already", kMostWritesWaiting));
      busy.headers["Retry-After"] = "1";
      exchange->respond(std::move(busy));
    }
  }

  void log_line(const std::string& text) { log_.write(text); }

  // In this order, so that the station's jobs go before the pages do.
  LogLines& log_;
  const cli::Session& session_;
  Access access_;
  LiveFeed feed_;
  Wizard wizard_;
  Station station_;
};

const std::array<Routes::Impl::Route, 11> Routes::Impl::kRoutes = {{
    {http::verb::get, "/api/status", false, &Routes::Impl::get_status},
    {http::verb::get, "/api/live", false, &Routes::Impl::get_live},
    {http::verb::post, "/api/command", true, &Routes::Impl::post_write<writes::Kind::command>},
    {http::verb::post, "/api/params", true, &Routes::Impl::post_write<writes::Kind::params>},
    {http::verb::post, "/api/upload", true, &Routes::Impl::post_write<writes::Kind::upload>},
    {http::verb::post, "/api/respond", true, &Routes::Impl::post_write<writes::Kind::response>},
    {http::verb::get, "/api/calibration", false, &Routes::Impl::get_calibration},
    {http::verb::get, "/api/calibration/record/", false, &Routes::Impl::get_record},
    {http::verb::post, "/api/calibration/start", true, &Routes::Impl::post_start},
    {http::verb::post, "/api/calibration/answer", true, &Routes::Impl::post_answer},
    {http::verb::post, "/api/calibration/cancel", true, &Routes::Impl::post_cancel},
}};

Routes::Routes(const cli::Session& session, const ConsoleOptions& options, LogLines& log)
    : impl_(std::make_unique<Impl>(session, options, log)) {}

Routes::~Routes() = default;

const Access& Routes::access() const { return impl_->access(); }

void Routes::handle(const Request& request, const std::shared_ptr<Exchange>& exchange) {
  impl_->handle(request, exchange);
}

void Routes::stop() { impl_->stop(); }

}  // namespace fieldlink::console
