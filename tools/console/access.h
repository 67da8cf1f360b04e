// Who may use the console. Bound to loopback, it serves the machine it runs
// on; bound to any other address it asks every request for a token (given
// with --token or made at start). The page is opened with the token in its
// address; the answer sets it as a cookie that the browser sends with the
// page's own requests only (SameSite=Strict), and the page's script sends
// it along as a header too. Whatever the address, a request that changes the device
// is a POST of JSON from the console's own page: a page of another site in
// the technician's browser can neither send it (the browser asks first and
// is not answered) nor, through a name that points at loopback, read the
// console (the Host must be the console's own address).
#pragma once

#include <optional>
#include <string>

#include "http_server.h"

namespace fieldlink::console {

struct Access {
  std::string token;     // empty: none asked
  bool loopback = true;  // the address bound is a loopback one
};

inline constexpr const char* kTokenCookie = "fieldlink_token";

// The token a request carries: its X-Fieldlink-Token header, its query's
// token, or its cookie; empty when none.
std::string token_given(const Request& request);

// The Set-Cookie value that keeps `token` for the page's requests.
std::string token_cookie(const std::string& token);

// 127.0.0.0/8 and ::1.
bool is_loopback(const std::string& address);

// 32 hexadecimal digits from the system's source of randomness.
std::string new_token();

// The answer that refuses `request` (403, 405 or 415, with the reason as
// JSON), or nothing when it may go on. `changes` says whether the request
// changes the device.
std::optional<Response> refusal(const Access& access, const Request& request, bool changes);

}  // namespace fieldlink::console
