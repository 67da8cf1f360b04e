// The console's web server: HTTP/1.1 over TCP (Boost.Beast), one thread for
// every connection's input and output, and handlers that answer at once or
// later from another thread (a device command), or keep the connection as a
// stream of server-sent events.
#pragma once

#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace fieldlink::console {

// Connections open at once; at the limit a new one takes an idle one's place.
inline constexpr std::size_t kMaxConnections = 64;

struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string path;  // without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string peer;  // the client's address
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::map<std::string, std::string> headers;
};

// One request's answer, given once, from any thread; or, after
// open_stream(), a stream of events that lasts until the client goes.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual void respond(Response response) = 0;
  virtual void open_stream() = 0;
  // One event ("event: NAME\ndata: ...\n\n"); false once the client is gone.
  virtual bool send(const std::string& event) = 0;
  // Lets the client go (a stream that another takes the place of).
  virtual void close() = 0;
};

using Handler = std::function<void(const Request&, std::shared_ptr<Exchange>)>;

class HttpServer {
 public:
  // Listens on `address`:`port` (port 0: any free one); throws
  // std::runtime_error naming the address when it cannot.
  HttpServer(const std::string& address, unsigned short port, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const;

  // Serves until `stopped` says so (asked every tenth of a second), then
  // closes every connection.
  void run(const std::function<bool()>& stopped);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "a%20b" -> "a b"; "+" stays "+" except in queries.
std::string url_decode(const std::string& text, bool plus_is_space);

}  // namespace fieldlink::console
