// A request as the console's handlers see it (Request), made from the
// message that Beast's parser read: the method, the path and the query
// URL-decoded, the header names in lower case, the body, the peer's
// address; and the message that a handler's Response goes out as. Apart
// from the server so that they can be fuzzed alone.
#pragma once

#include <boost/beast/http.hpp>
#include <string>

#include "http_server.h"

namespace fieldlink::console {

Request request_of(const boost::beast::http::request<boost::beast::http::string_body>& message,
                   const std::string& peer);

// HTTP/1.1 with the status, the type, the headers and the body of `r`, the
// console's own headers (no caching, no sniffing) and its length.
boost::beast::http::response<boost::beast::http::string_body> message_of(Response r,
                                                                         bool keep_alive);

}  // namespace fieldlink::console
