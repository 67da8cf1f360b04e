// Modbus TCP: one thread waits on the listening socket, every connection and
// a wake-up socket; frames are cut from each connection's byte stream by the
// MBAP header, and replies are queued per connection with their due time.
#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backend.h"
#include "net.h"

namespace fieldlink::testdevice::detail {
namespace {

constexpr std::size_t kMbapSize = 7;  // transaction id, protocol id, length, unit
constexpr std::size_t kMaxAdu = 260;
constexpr int kIdleWaitMs = 200;  // upper bound of one wait; wake-ups end it early

uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

Bytes frame_tcp(const Request& request, const Bytes& pdu, bool wrong_tid) {
  const uint16_t tid = static_cast<uint16_t>(request.transaction_id + (wrong_tid ? 1 : 0));
  const std::size_t length = pdu.size() + 1;  // unit identifier and PDU
  Bytes adu(kMbapSize + pdu.size());
  adu[0] = static_cast<uint8_t>(tid >> 8);
  adu[1] = static_cast<uint8_t>(tid & 0xFF);
  adu[2] = adu[3] = 0;  // protocol identifier: Modbus
  adu[4] = static_cast<uint8_t>(length >> 8);
  adu[5] = static_cast<uint8_t>(length & 0xFF);
  adu[6] = request.unit;
  std::copy(pdu.begin(), pdu.end(), adu.begin() + kMbapSize);
  return adu;
}

class TcpBackend final : public Device::Backend {
 public:
  TcpBackend(const std::string& address, uint16_t port)
      : address_(address), mailbox_([this] { net::poke(wake_); }) {
    std::string error;
    wake_ = net::wake_socket(error);
    if (wake_ == net::kInvalid) throw std::runtime_error("testdevice: " + error);
    listener_ = net::listen_tcp(address, port, error);
    if (listener_ == net::kInvalid) {
      net::close_socket(wake_);
      throw std::runtime_error("testdevice: " + error);
    }
    port_ = net::local_port(listener_);
    thread_ = std::thread([this] { serve(); });
  }

  ~TcpBackend() override {
    stop();
    net::close_socket(listener_);
    net::close_socket(wake_);
  }

  uint16_t port() const override { return port_; }
  int connections_accepted() const override { return accepted_; }
  int open_connections() const override { return open_; }

  void go_away() override {
    mailbox_.run([this] {
      net::close_socket(listener_);
      listener_ = net::kInvalid;
      for (auto& c : connections_) net::reset_socket(c.socket);
      connections_.clear();
      open_ = 0;
    });
  }

  void come_back() override {
    // Bound here, on the caller's thread, so that a failure reaches the
    // caller; the device's thread only adopts the socket.
    bool listening = false;
    mailbox_.run([&] { listening = listener_ != net::kInvalid; });
    if (listening) return;
    std::string error;
    const net::Handle fresh = net::listen_tcp(address_, port_, error);
    if (fresh == net::kInvalid) throw std::runtime_error("testdevice: " + error);
    mailbox_.run([&] {
      if (listener_ == net::kInvalid) {
        listener_ = fresh;
      } else {
        net::close_socket(fresh);
      }
    });
  }

  void stop() override {
    if (std::this_thread::get_id() == thread_.get_id()) {
      stopping_ = true;  // the policy asked; the thread ends after this request
      return;
    }
    stopping_ = true;
    net::poke(wake_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Connection {
    int number;
    net::Handle socket;
    Bytes input;
    std::deque<Pending> output;
    bool closed = false;
  };

  void serve() {
    mailbox_.started();
    std::vector<net::Handle> sockets;
    std::vector<bool> ready;
    while (!stopping_) {
      mailbox_.deliver();

      sockets.assign({wake_});
      if (listener_ != net::kInvalid) sockets.push_back(listener_);
      const std::size_t first_connection = sockets.size();
      std::optional<Clock::time_point> next_due;
      for (const auto& c : connections_) {
        sockets.push_back(c.socket);
        if (!c.output.empty() && (!next_due || c.output.front().due < *next_due))
          next_due = c.output.front().due;
      }

      if (!net::wait_readable(sockets, ready, wait_ms(next_due, kIdleWaitMs))) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(10));  // keep a failing wait from spinning
        continue;
      }
      if (ready[0]) net::drain(wake_);
      for (std::size_t i = first_connection; i < sockets.size(); ++i) {
        if (ready[i]) read_from(connections_[i - first_connection]);
        mailbox_.deliver();  // a go_away() asked for by the policy takes effect now
        if (connections_.size() + first_connection != sockets.size()) break;  // went away
      }
      if (first_connection == 2 && ready[1] && listener_ != net::kInvalid) accept_one();
      send_due();
      std::erase_if(connections_, [](const Connection& c) { return c.closed; });
      open_ = static_cast<int>(connections_.size());
    }
    for (auto& c : connections_) net::close_socket(c.socket);
    connections_.clear();
    open_ = 0;
    mailbox_.finished();
  }

  void accept_one() {
    const net::Handle s = net::accept_connection(listener_);
    if (s == net::kInvalid) return;
    connections_.push_back(Connection{++accepted_, s, {}, {}});
    open_ = static_cast<int>(connections_.size());
  }

  void read_from(Connection& c) {
    if (c.closed) return;
    uint8_t buffer[1024];
    const long n = net::receive(c.socket, buffer, sizeof buffer);
    if (n <= 0) {
      close(c, Pending::Then::close);
      return;
    }
    c.input.insert(c.input.end(), buffer, buffer + n);
    while (!c.closed && c.input.size() >= kMbapSize) {
      const std::size_t length = word_at(&c.input[4]);  // unit identifier + PDU
      if (length < 2 || kMbapSize - 1 + length > kMaxAdu) {
        close(c, Pending::Then::close);  // not Modbus TCP: a device hangs up
        return;
      }
      const std::size_t size = kMbapSize - 1 + length;
      if (c.input.size() < size) return;

      Request request;
      request.connection = c.number;
      request.transaction_id = word_at(&c.input[0]);
      request.unit = c.input[6];
      request.adu.assign(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(size));
      request.at = Clock::now();
      parse_pdu(request.adu.data() + kMbapSize, size - kMbapSize, request);
      c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(size));

      core.record(request);
      const Clock::time_point queue_end =
          c.output.empty() ? Clock::time_point{} : c.output.back().due;
      if (auto reply = core.serve(request, frame_tcp, queue_end))
        c.output.push_back(std::move(*reply));
    }
  }

  void send_due() {
    const auto now = Clock::now();
    for (auto& c : connections_) {
      while (!c.closed && !c.output.empty() && c.output.front().due <= now) {
        Pending p = std::move(c.output.front());
        c.output.pop_front();
        if (!p.bytes.empty() && !net::send_all(c.socket, p.bytes.data(), p.bytes.size())) {
          close(c, Pending::Then::close);
        } else if (p.then != Pending::Then::keep) {
          close(c, p.then);
        }
      }
    }
  }

  void close(Connection& c, Pending::Then how) {
    if (c.closed) return;
    if (how == Pending::Then::reset) {
      net::reset_socket(c.socket);
    } else {
      net::close_socket(c.socket);
    }
    c.closed = true;
  }

  net::Startup startup_;  // first member to come, last to go
  std::string address_;
  uint16_t port_ = 0;
  net::Handle wake_ = net::kInvalid;
  net::Handle listener_ = net::kInvalid;  // kInvalid while away
  std::vector<Connection> connections_;   // the device's thread only
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> stopping_{false};
  Mailbox mailbox_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Device::Backend> make_tcp_backend(const std::string& address, uint16_t port) {
  return std::make_unique<TcpBackend>(address, port);
}

}  // namespace fieldlink::testdevice::detail
