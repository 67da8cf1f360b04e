// A request as the console's handlers see it (Request), made from the
// message that Beast's parser read: the method, the path and the query
// URL-decoded, the header names in lower case, the body, the peer's
// address. Apart from the server so that it can be fuzzed alone.
#pragma once

#include <boost/beast/http.hpp>
#include <string>

#include "http_server.h"

namespace fieldlink::console {

Request request_of(const boost::beast::http::request<boost::beast::http::string_body>& message,
                   const std::string& peer);

}  // namespace fieldlink::console
