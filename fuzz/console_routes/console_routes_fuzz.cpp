// The console's routes behind its access check: requests as raw bytes,
// parsed one after another by Beast's parser as the server parses a
// connection's (the same limits), made into the handlers' Request by the
// server's own request_of and handed to the console's real dispatch and
// handlers (Routes), over a session to a real test device on loopback.
// Every input starts a fresh console (its station, wizard and live feed)
// for a loopback console, one behind a token, or one bound to another
// address (chosen by the first byte), at most eight requests an input.
//
// Checked, beyond no crash and no sanitizer report:
// - every request is answered, within 5 s, once: a response or (only
//   /api/live) a stream of events, each "event: NAME\ndata: JSON\n\n";
// - every response goes out as a well-formed HTTP/1.1 message
//   (message_of, then Beast's serializer) that Beast's parser reads back
//   with the same status and body, the body JSON for the API;
// - its status is one the route documents (docs/console.md): a refusal is
//   403, 405 or 415, and no 500 ever;
// - what a handler answered came past the access check as the console
//   promises (console_access.h: loopback Host, the token, a change only
//   as a POST of JSON from the console's own page);
// - a request that is not an accepted write reaches the device with no
//   write at all;
// - an accepted write (200) sends the device exactly the writes that the
//   same body, through the tools' parser (parse_write) and their one
//   execution of it (execute), sends a second test device, and its reply
//   (ok, what, id, an upload's block) is what that execution gives.
#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console_access.h"
#include "device_writes.h"
#include "fieldlink/testdevice.h"
#include "http_request.h"
#include "memory_bound.h"
#include "routes.h"
#include "scratch.h"
#include "session.h"
#include "write_request.h"

using namespace fieldlink;
namespace http = boost::beast::http;
using Json = nlohmann::json;

namespace {

// The heap one execution may hold at its peak, for an input of N bytes:
// kHeapPerByte * N + kHeapBase (docs/reliability.md).
constexpr std::size_t kHeapPerByte = 64;
constexpr std::size_t kHeapBase = 256 * 1024;

constexpr std::size_t kMostRequests = 8;
constexpr auto kAnswerBound = std::chrono::seconds(5);

// What a handler gave: a response or a stream, from any thread.
class Answer : public console::Exchange {
 public:
  void respond(console::Response response) override {
    std::lock_guard lock(mutex_);
    fuzz::require(!response_ && !streamed_, "a request is answered once");
    response_ = std::move(response);
    done_.notify_all();
  }
  void open_stream() override {
    std::lock_guard lock(mutex_);
    fuzz::require(!response_ && !streamed_, "a request is answered once");
    streamed_ = true;
    done_.notify_all();
  }
  bool send(const std::string& event) override {
    std::lock_guard lock(mutex_);
    fuzz::require(streamed_, "events only on a stream");
    const auto data = event.find("\ndata: ");
    fuzz::require(
        event.rfind("event: ", 0) == 0 && data != std::string::npos && event.ends_with("\n\n"),
        "an event is event: NAME, data: JSON");
    const std::string json = event.substr(data + 7, event.size() - data - 9);
    fuzz::require(json.find('\n') == std::string::npos && Json::accept(json),
                  "an event's data is JSON on one line");
    return true;
  }
  void close() override {}

  // The response, once given; nothing for a stream. Breaks the promise
  // when neither comes in time.
  std::optional<console::Response> wait() {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, kAnswerBound, [&] { return response_ || streamed_; }))
      fuzz::broken("every request is answered within 5 s");
    return response_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<console::Response> response_;
  bool streamed_ = false;
};

// A test device and a session with it, for the process.
struct Bench {
  std::unique_ptr<testdevice::Device> device = testdevice::Device::tcp();
  cli::Session session{tools::TcpEndpoint{"127.0.0.1", device->port()}, trace()};

  static cli::Trace& trace() {
    static cli::Trace t(false);
    return t;
  }
};

// One write as the device got it.
struct DeviceWrite {
  std::uint8_t function;
  std::uint16_t address;
  std::vector<std::uint16_t> values;
  bool operator==(const DeviceWrite&) const = default;
};

std::vector<DeviceWrite> writes_to(const testdevice::Device& device) {
  std::vector<DeviceWrite> out;
  for (const auto& r : device.requests())
    if (r.function != 3) out.push_back({r.function, r.address, r.values});
  return out;
}

// The statuses each route documents, beside the refusals (403, 405, 415).
std::set<int> documented(const std::string& path) {
  static const std::map<std::string, std::set<int>> kRoutes = {
      {"/api/status", {200}},
      {"/api/live", {}},  // a stream
      {"/api/command", {200, 400, 409}},
      {"/api/params", {200, 400, 409}},
      {"/api/upload", {200, 400, 409}},
      {"/api/respond", {200, 400, 409}},
      {"/api/calibration", {200}},
      {"/api/calibration/start", {200, 400, 409}},
      {"/api/calibration/answer", {202, 400, 409, 429}},
      {"/api/calibration/cancel", {200, 400, 409}},
  };
  if (const auto it = kRoutes.find(path); it != kRoutes.end()) return it->second;
  if (path.starts_with("/api/calibration/record/")) return {200, 404};
  return {200, 404};  // a file of the page, or nothing
}

// (The console's routes, not the write names of the shared dialect: there
// is no /api/response.)
std::optional<writes::Kind> write_route(const std::string& path) {
  if (path == "/api/command") return writes::Kind::command;
  if (path == "/api/params") return writes::Kind::params;
  if (path == "/api/upload") return writes::Kind::upload;
  if (path == "/api/respond") return writes::Kind::response;
  return std::nullopt;
}

// The routes that change the device (or the session at the pan).
bool changes(const std::string& path) {
  return write_route(path) || path == "/api/calibration/start" ||
         path == "/api/calibration/answer" || path == "/api/calibration/cancel";
}

// The response as the server sends it, read back by Beast's parser.
void check_message(const console::Response& response, const std::string& path) {
  const auto message = console::message_of(response, true);
  std::string bytes;
  {
    http::response_serializer<http::string_body> serializer(message);
    boost::beast::error_code ec;
    do {
      serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
        for (const auto b : boost::beast::buffers_range_ref(buffers))
          bytes.append(static_cast<const char*>(b.data()), b.size());
        serializer.consume(boost::beast::buffer_bytes(buffers));
      });
      fuzz::require(!ec, "the response can be written");
    } while (!serializer.is_done());
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes), ec);
  fuzz::require(!ec && parser.is_done(), "the response is a well-formed HTTP message");
  const auto& read = parser.get();
  fuzz::require(read.result_int() == static_cast<unsigned>(response.status) &&
                    read.body() == response.body && read.version() == 11,
                "the response reads back with its status and body");
  if (path.starts_with("/api/"))
    fuzz::require(Json::accept(response.body), "the interface answers in JSON");
}

// An accepted write: what the tools' own parser and execution of the same
// body give, on the second device.
void check_write(writes::Kind kind, const console::Request& request,
                 const console::Response& response, const std::vector<DeviceWrite>& sent,
                 Bench& reference) {
  const writes::ParsedWrite parsed = writes::parse_write(kind, request.body, writes::Id::optional);
  fuzz::require(parsed.write.has_value(), "an accepted write is one the tools' parser accepts");
  reference.device->clear_requests();
  const writes::Outcome outcome = writes::execute(reference.session.handle(), *parsed.write);
  fuzz::require(sent == writes_to(*reference.device),
                "an accepted write sends what the tools' execution of the same body sends");
  const Json reply = Json::parse(response.body);
  fuzz::require(reply.value("ok", !outcome.done) == outcome.done, "ok as the execution says");
  fuzz::require(reply.value("what", "") == writes::describe(*parsed.write), "what was done");
  fuzz::require(parsed.id.empty() ? reply["id"].is_null() : reply["id"] == parsed.id,
                "the id given back");
  if (outcome.done && kind == writes::Kind::upload) {
    const Json& result = reply["result"];
    fuzz::require(result["device_code"] == outcome.block[0] &&
                      result["register3"] == outcome.block[1] &&
                      result["register4"] == outcome.block[2],
                  "the upload's block as the execution leaves it");
  }
}

// Everything the process leaves on the disk, in one folder of its own that
// goes with it however it ends: the console's records, and whatever the
// sessions make in the temporary folder (pointed there before they
// start). The records' path.
std::string process_folder() {
  static const fuzz::ProcessFolder folder("console-routes");
  std::filesystem::create_directories(folder.path() / "records");
  std::filesystem::create_directories(folder.path() / "tmp");
  setenv("TMPDIR", (folder.path() / "tmp").c_str(), 1);
  return (folder.path() / "records").string();
}

int null_output() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string records = process_folder();  // before the sessions
  static Bench bench;
  static Bench reference;
  static console::LogLines log(null_output());
  // FIELDLINK_FUZZ_SHOW=1: each request's answer on standard error, to see
  // what an input does.
  static const bool show = std::getenv("FIELDLINK_FUZZ_SHOW") != nullptr;
  // Counted above what the statics hold.
  const fuzz::MemoryBound bound(size, kHeapPerByte, kHeapBase);
  if (size == 0) return 0;

  console::ConsoleOptions options;
  switch (data[0] % 3) {
    case 0:
      break;  // loopback, no token
    case 1:
      options.token = fuzz::kConsoleToken;  // loopback, with a token
      break;
    default:
      options.address = "192.0.2.1";  // another address: a token always
      options.token = fuzz::kConsoleToken;
  }
  options.interval_ms = 1000;
  options.settling = cli::Settling{2, 65535, 0.5, 1};
  options.records = records;

  console::Routes routes(bench.session, options, log);
  const char* at = reinterpret_cast<const char*>(data + 1);
  std::size_t left = size - 1;
  for (std::size_t n = 0; n < kMostRequests && left > 0; ++n) {
    // The next message on the connection, with the server's limits.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    parser.header_limit(16 * 1024);
    parser.eager(true);
    boost::beast::error_code ec;
    while (left > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(at, left), ec);
      at += used;
      left -= used;
      if (ec == http::error::need_more) ec = {};
      if (ec || used == 0) break;
    }
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    if (ec || !parser.is_done()) break;  // Beast's refusal: the server closes

    const console::Request request = console::request_of(parser.get(), "127.0.0.1");
    bench.device->clear_requests();
    const auto answer = std::make_shared<Answer>();
    routes.handle(request, answer);
    const std::optional<console::Response> response = answer->wait();
    const std::vector<DeviceWrite> sent = writes_to(*bench.device);
    if (!response) {
      fuzz::require(request.path == "/api/live", "only the live feed answers as a stream");
      fuzz::require_allowed(routes.access(), request, false);
      fuzz::require(sent.empty(), "the live feed writes nothing");
      continue;
    }
    check_message(*response, request.path);
    const int status = response->status;
    if (show)
      std::fprintf(stderr, "%s %s: %d, %zu writes: %s\n",
                   std::string(http::to_string(request.method)).c_str(), request.path.c_str(),
                   status, sent.size(), response->body.substr(0, 160).c_str());
    const bool refused = status == 403 || status == 405 || status == 415;
    fuzz::require(refused || documented(request.path).contains(status),
                  "a status that the route documents");
    // What a handler answered got past the access check: it holds to it.
    if (!refused) fuzz::require_allowed(routes.access(), request, changes(request.path));
    const auto kind = write_route(request.path);
    if (kind && status == 200) {
      check_write(*kind, request, *response, sent, reference);
    } else {
      fuzz::require(sent.empty(), "no write reaches the device but an accepted one");
    }
  }
  routes.stop();
  return 0;
}
