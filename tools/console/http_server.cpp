#include "http_server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "http_request.h"

namespace fieldlink::console {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::size_t kMaxQueuedEvents = 256;  // a reader that falls this far behind is let go
// A stream's events wait this long at most for the client to take them (once
// its socket's buffers are full); a client that does not read is let go then.
constexpr auto kStreamLag = 5s;
// The socket's own buffer for a stream: small, so that a client that does
// not read is seen within seconds, not after megabytes.
constexpr int kStreamSendBuffer = 16 * 1024;
constexpr auto kReadTimeout = 30s;  // for a request to arrive whole
constexpr auto kWriteTimeout = 10s;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::map<std::string, std::string> parse_query(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      out[url_decode(pair.substr(0, eq), true)] =
          eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return out;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Handler& handler)
      : stream_(std::move(socket)), handler_(handler) {
    beast::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string();
  }

  void start() { read(); }

  // Since when it waits for a request; nothing while it has one, or streams.
  std::optional<Clock::time_point> waiting_since() const {
    if (closed_ || streaming_ || !reading_) return std::nullopt;
    return read_since_;
  }
  // Since when it streams events; nothing when it does not.
  std::optional<Clock::time_point> streaming_since() const {
    if (closed_ || !streaming_) return std::nullopt;
    return stream_since_;
  }
  bool closed() const { return closed_; }

  void close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->shut(); });
  }

  // From any thread.
  void respond(Response response) {
    net::post(stream_.get_executor(),
              [self = shared_from_this(), r = std::move(response)]() mutable {
                self->write(std::move(r));
              });
  }
  void open_stream() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->streaming_ = true;
      self->stream_since_ = Clock::now();
      beast::error_code ec;
      self->stream_.socket().set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ec);
      self->queue(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
          "Connection: close\r\n\r\n");
    });
  }
  bool send(const std::string& event) {
    if (closed_) return false;
    net::post(stream_.get_executor(), [self = shared_from_this(), event] { self->queue(event); });
    return true;
  }

 private:
  void read() {
    reading_ = true;
    read_since_ = Clock::now();
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(16 * 1024);
    stream_.expires_after(kReadTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      if (ec == http::error::body_limit) {
        Response r{413, "application/json", R"({"error":"the request is too large"})", {}};
        keep_alive_ = false;
        write(std::move(r));
        return;
      }
      shut();
      return;
    }
    const auto& message = parser_->get();
    keep_alive_ = message.keep_alive();
    const Request request = request_of(message, peer_);
    stream_.expires_never();
    auto exchange = std::make_shared<ExchangeOf>(shared_from_this());
    handler_(request, exchange);
  }

  void write(Response r) {
    if (closed_ || streaming_) return;
    auto res =
        std::make_shared<http::response<http::string_body>>(message_of(std::move(r), keep_alive_));
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec || !self->keep_alive_) {
                          self->shut();
                          return;
                        }
                        self->read();
                      });
  }

  void queue(std::string bytes) {
    if (closed_) return;
    const auto now = Clock::now();
    if (pending_.size() >= kMaxQueuedEvents ||
        (!pending_.empty() && now - pending_.front().since > kStreamLag)) {
      shut();
      return;
    }
    pending_.push_back(Pending{std::move(bytes), now});
    if (pending_.size() == 1) write_next();
  }

  void write_next() {
    stream_.expires_after(kWriteTimeout);
    net::async_write(stream_, net::buffer(pending_.front().bytes),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) {
                         self->shut();
                         return;
                       }
                       self->pending_.pop_front();
                       if (!self->pending_.empty()) self->write_next();
                     });
  }

  void shut() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  class ExchangeOf : public Exchange {
   public:
    explicit ExchangeOf(std::shared_ptr<Connection> c) : connection_(std::move(c)) {}
    void respond(Response response) override {
      if (std::exchange(answered_, true)) return;
      connection_->respond(std::move(response));
    }
    void open_stream() override {
      if (std::exchange(answered_, true)) return;
      connection_->open_stream();
    }
    bool send(const std::string& event) override { return connection_->send(event); }
    void close() override { connection_->close(); }

   private:
    std::shared_ptr<Connection> connection_;
    bool answered_ = false;
  };

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const Handler& handler_;
  std::string peer_;
  bool keep_alive_ = true;
  bool streaming_ = false;
  bool reading_ = false;
  Clock::time_point read_since_;
  Clock::time_point stream_since_;
  std::atomic<bool> closed_ = false;
  struct Pending {
    std::string bytes;
    Clock::time_point since;  // when it was queued
  };
  std::deque<Pending> pending_;
};

// Every connection that is open, to close them all at the end. At the
// limit, a new connection takes the place of the one that has waited
// longest for a request (an idle keep-alive connection, or one that sends
// its request ever so slowly), or else of the oldest follower of the live
// feed; requests being answered keep theirs.
class Registry {
 public:
  bool add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    std::erase_if(all_, [](const auto& w) {
      const auto other = w.lock();
      return !other || other->closed();
    });
    if (all_.size() >= kMaxConnections) {
      auto oldest = oldest_by(&Connection::waiting_since);
      if (oldest == all_.end()) oldest = oldest_by(&Connection::streaming_since);
      if (oldest == all_.end()) return false;
      if (auto other = oldest->lock()) other->close();
      all_.erase(oldest);
    }
    all_.push_back(c);
    return true;
  }
  using Since = std::optional<Clock::time_point> (Connection::*)() const;

  std::vector<std::weak_ptr<Connection>>::iterator oldest_by(Since since_of) {
    auto oldest = all_.end();
    std::optional<Clock::time_point> since;
    for (auto it = all_.begin(); it != all_.end(); ++it) {
      const auto other = it->lock();
      const auto t = other ? ((*other).*since_of)() : std::nullopt;
      if (t && (!since || *t < *since)) {
        since = t;
        oldest = it;
      }
    }
    return oldest;
  }

  std::vector<std::shared_ptr<Connection>> live() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Connection>> out;
    for (const auto& w : all_)
      if (auto c = w.lock()) out.push_back(c);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Connection>> all_;
};

}  // namespace

http::response<http::string_body> message_of(Response r, bool keep_alive) {
  http::response<http::string_body> res;
  res.result(static_cast<http::status>(r.status));
  res.version(11);
  res.set(http::field::server, "fieldlink");
  res.set(http::field::content_type, r.content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.body() = std::move(r.body);
  res.prepare_payload();
  return res;
}

Request request_of(const http::request<http::string_body>& message, const std::string& peer) {
  Request request;
  request.method = message.method();
  const std::string target(message.target());
  const std::size_t q = target.find('?');
  request.path = url_decode(target.substr(0, q), false);
  if (q != std::string::npos) request.query = parse_query(target.substr(q + 1));
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers[name] = std::string(field.value());
  }
  request.body = message.body();
  request.peer = peer;
  return request;
}

std::string url_decode(const std::string& text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

struct HttpServer::Impl {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  Handler handler;
  Registry connections;

  void accept() {
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        auto c = std::make_shared<Connection>(std::move(socket), handler);
        if (connections.add(c)) c->start();  // else it closes as it goes
      }
      accept();
    });
  }
};

HttpServer::HttpServer(const std::string& address, unsigned short port, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  beast::error_code ec;
  const auto ip = net::ip::make_address(address, ec);
  if (ec) throw std::runtime_error("not an IP address: " + address);
  const tcp::endpoint endpoint(ip, port);
  const std::string where = address + ":" + std::to_string(port);
  impl_->acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
  // A restart may bind at once where connections of the last run linger.
  // (Not on Windows, where the same option lets another program take the
  // port over.)
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  impl_->accept();
}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::run(const std::function<bool()>& stopped) {
  while (!stopped()) {
    impl_->io.run_for(100ms);
    if (impl_->io.stopped()) impl_->io.restart();
  }
  beast::error_code ec;
  impl_->acceptor.close(ec);
  for (const auto& c : impl_->connections.live()) c->close();
  impl_->io.restart();
  impl_->io.run_for(200ms);
}

}  // namespace fieldlink::console
