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
#include <arpa/inet.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstring>
#include <string>

#include "access.h"
#include "http_request.h"
#include "nlohmann/json.hpp"
#include "scratch.h"

using namespace fieldlink;
namespace http = boost::beast::http;

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

std::string header(const console::Request& r, const std::string& name) {
  const auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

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

// The Host's name ("NAME:PORT", "[NAME]:PORT"), as inet_pton and the word
// "localhost" tell loopback.
bool host_is_loopback(const std::string& host) {
  std::string name = host.substr(0, host.find(':'));
  if (!host.empty() && host[0] == '[') {
    const auto end = host.find(']');
    if (end == std::string::npos) return false;
    name = host.substr(1, end - 1);
  }
  if (name == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, name.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  name = name.substr(0, name.find('%'));
  in6_addr a6{};
  return inet_pton(AF_INET6, name.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool token_carried(const console::Request& r) {
  if (header(r, "x-fieldlink-token") == kToken) return true;
  if (const auto it = r.query.find("token"); it != r.query.end() && it->second == kToken)
    return true;
  return header(r, "cookie").find(std::string(console::kTokenCookie) + "=" + kToken) !=
         std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
       {console::Access{"", true}, console::Access{kToken, false}, console::Access{kToken, true}}) {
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
      if (access.loopback)
        fuzz::require(host_is_loopback(header(r, "host")), "on loopback, only a loopback Host");
      if (!access.token.empty()) fuzz::require(token_carried(r), "behind a token, only the token");
      if (changes) {
        fuzz::require(r.method == http::verb::post, "a change only as a POST");
        fuzz::require(header(r, "content-type").rfind("application/json", 0) == 0,
                      "a change only as JSON");
        const std::string origin = header(r, "origin");
        fuzz::require(origin.empty() || origin == "http://" + header(r, "host"),
                      "a change only from the console's own page");
      }
    }
  }
  return 0;
}
