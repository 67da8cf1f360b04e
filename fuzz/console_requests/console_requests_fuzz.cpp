// The console's requests after Beast's parser: raw bytes parsed as the
// server parses them (the same body and header limits), made into the
// handlers' Request by the server's own function (request_of), then judged
// by who may use the console (refusal) for a loopback console, one behind a
// token, and both, for a request that reads and one that changes the
// device. Checked: nothing is thrown; the path and every query key and
// value, percent-encoded again byte by byte, decode to themselves; header
// names are in lower case; a refusal is 403, 405 or 415 with a JSON reason;
// and what is let through is what the console promises: on loopback a Host
// that names loopback, behind a token the very token (its header, the
// query's token or its cookie), and a change only as a POST of JSON whose
// Origin, if any, is the console's own.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstring>
#include <string>

#include "access.h"
#include "console_access.h"
#include "http_request.h"
#include "memory_bound.h"
#include "nlohmann/json.hpp"
#include "scratch.h"

using namespace fieldlink;
namespace http = boost::beast::http;

namespace {

// The heap one execution may hold at its peak, for an input of N bytes:
// kHeapPerByte * N + kHeapBase (docs/reliability.md).
constexpr std::size_t kHeapPerByte = 16;
constexpr std::size_t kHeapBase = 128 * 1024;

std::string encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::MemoryBound bound(size, kHeapPerByte, kHeapBase);
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  parser.header_limit(16 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;  // Beast's refusal, before the console sees it

  const console::Request r = console::request_of(parser.get(), "192.0.2.1");
  fuzz::require(console::url_decode(encoded(r.path), false) == r.path,
                "the path, encoded again, decodes to itself");
  for (const auto& [key, value] : r.query)
    fuzz::require(console::url_decode(encoded(key), true) == key &&
                      console::url_decode(encoded(value), true) == value,
                  "a query's keys and values, encoded again, decode to themselves");
  for (const auto& [name, value] : r.headers)
    for (const unsigned char c : name)
      fuzz::require(!std::isupper(c), "header names in lower case");

  for (const console::Access& access :
       {console::Access{"", true}, console::Access{fuzz::kConsoleToken, false},
        console::Access{fuzz::kConsoleToken, true}}) {
    for (const bool changes : {false, true}) {
      const auto refused = console::refusal(access, r, changes);
      if (refused) {
        fuzz::require(refused->status == 403 || refused->status == 405 || refused->status == 415,
                      "a refusal is 403, 405 or 415");
        const auto reason = nlohmann::json::parse(refused->body, nullptr, false);
        fuzz::require(reason.is_object() && reason["error"].is_string(),
                      "a refusal says why in JSON");
        continue;
      }
      fuzz::require_allowed(access, r, changes);
    }
  }
  return 0;
}
