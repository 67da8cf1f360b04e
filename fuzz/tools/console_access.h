// What the console's fuzz targets hold its access check to, told apart
// from the console's own code: who may read it and who may change the
// device (access.h), for a request as the handlers see it.
#pragma once

#include <arpa/inet.h>

#include <string>

#include "access.h"
#include "http_server.h"
#include "scratch.h"

namespace fieldlink::fuzz {

inline constexpr const char* kConsoleToken = "0123456789abcdef0123456789abcdef";

inline std::string header(const console::Request& r, const std::string& name) {
  const auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

// The Host's name ("NAME:PORT", "[NAME]:PORT"), as inet_pton and the word
// "localhost" tell loopback.
inline bool host_is_loopback(const std::string& host) {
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

// The token kConsoleToken in its header, the query's token or its cookie.
inline bool token_carried(const console::Request& r) {
  if (header(r, "x-fieldlink-token") == kConsoleToken) return true;
  if (const auto it = r.query.find("token"); it != r.query.end() && it->second == kConsoleToken)
    return true;
  return header(r, "cookie").find(std::string(console::kTokenCookie) + "=" + kConsoleToken) !=
         std::string::npos;
}

// Breaks the promise unless `r` may pass `access`: on loopback a Host that
// names loopback, behind a token the very token, and a change only as a
// POST of JSON whose Origin, if any, is the console's own.
inline void require_allowed(const console::Access& access, const console::Request& r,
                            bool changes) {
  if (access.loopback)
    require(host_is_loopback(header(r, "host")), "on loopback, only a loopback Host");
  if (!access.token.empty()) require(token_carried(r), "behind a token, only the token");
  if (changes) {
    require(r.method == boost::beast::http::verb::post, "a change only as a POST");
    require(header(r, "content-type").rfind("application/json", 0) == 0, "a change only as JSON");
    const std::string origin = header(r, "origin");
    require(origin.empty() || origin == "http://" + header(r, "host"),
            "a change only from the console's own page");
  }
}

}  // namespace fieldlink::fuzz
