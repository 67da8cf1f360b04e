#include "access.h"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>
#include <random>

#include "json_text.h"

namespace fieldlink::console {
namespace {

Response refuse(int status, const std::string& why) {
  return Response{status, "application/json", json_text(nlohmann::json{{"error", why}}), {}};
}

std::string header(const Request& request, const std::string& name) {
  const auto it = request.headers.find(name);
  return it == request.headers.end() ? std::string() : it->second;
}

// Compares without stopping at the first difference.
bool same(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // XOR is nonzero where two characters differ and OR keeps those bits, so diff stays 0 only for
  // equal strings.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The host name of a Host header: "127.0.0.1:8080" -> "127.0.0.1",
// "[::1]:8080" -> "::1"; nothing for a '[' that is not closed.
std::string host_name(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    const auto end = host.find(']');
    return end == std::string::npos ? std::string() : host.substr(1, end - 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

std::string token_given(const Request& request) {
  if (std::string given = header(request, "x-fieldlink-token"); !given.empty()) return given;
  if (const auto it = request.query.find("token"); it != request.query.end()) return it->second;
  const std::string cookies = header(request, "cookie");
  const std::string name = std::string(kTokenCookie) + "=";
  // With "a=1; fieldlink_token=ab" the first pass takes "a=1" and steps over the semicolon; the
  // second drops the leading space and returns "ab".
  for (std::size_t at = 0; at < cookies.size();) {
    const std::size_t end = std::min(cookies.find(';', at), cookies.size());
    std::string pair = cookies.substr(at, end - at);
    pair.erase(0, pair.find_first_not_of(' '));
    if (pair.rfind(name, 0) == 0) return pair.substr(name.size());
    at = end + 1;
  }
  return {};
}

std::string token_cookie(const std::string& token) {
  return std::string(kTokenCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
}

bool is_loopback(const std::string& address) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  return !ec && ip.is_loopback();
}

std::string new_token() {
  std::random_device source;
  std::string token;
  // 32 digits of 4 bits each make 128 bits; 16 divides the generator's range, so no digit is
  // favoured.
  for (int i = 0; i < 32; ++i) token += "0123456789abcdef"[source() % 16];
  return token;
}

std::optional<Response> refusal(const Access& access, const Request& request, bool changes) {
  if (access.loopback) {
    const std::string name = host_name(header(request, "host"));
    if (name != "localhost" && !is_loopback(name))
      return refuse(403, "the console answers to its own address only");
  }
  if (!access.token.empty()) {
    const std::string given = token_given(request);
    if (given.empty()) return refuse(403, "a token is needed: open the address printed at start");
    if (!same(given, access.token)) return refuse(403, "wrong token");
  }
  if (!changes) return std::nullopt;
  if (request.method != boost::beast::http::verb::post)
    return refuse(405, "this changes the device: POST it");
  if (header(request, "content-type").rfind("application/json", 0) != 0)
    return refuse(415, "send JSON (Content-Type: application/json)");
  const std::string origin = header(request, "origin");
  if (!origin.empty() && origin != "http://" + header(request, "host"))
    return refuse(403, "not from the console's own page");
  return std::nullopt;
}

}  // namespace fieldlink::console
