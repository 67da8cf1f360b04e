// Modbus TCP devices on a pool of workers (tcp_server.h): one device with a
// pool of its own, or many devices sharing one pool.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend.h"
#include "net.h"
#include "tcp_server.h"

namespace fieldlink::testdevice::detail {
namespace {

class TcpBackend final : public Device::Backend {
 public:
  TcpBackend(std::shared_ptr<TcpServer> server, const std::string& address, uint16_t port)
      : server_(std::move(server)), address_(address), served_(core) {
    std::string error;
    const net::Handle listener = net::listen_tcp(address, port, error);
    if (listener == net::kInvalid) throw std::runtime_error("testdevice: " + error);
    port_ = net::local_port(listener);
    owner_ = &server_->next_for_listener();
    bool listening = false;
    owner_->mailbox().run([&] { listening = owner_->listen(served_, listener); });
    if (!listening) {
      net::close_socket(listener);
      throw std::runtime_error("testdevice: listen: too many sockets to watch");
    }
  }

  ~TcpBackend() override { stop(); }

  uint16_t port() const override { return port_; }
  int connections_accepted() const override { return served_.accepted; }
  int open_connections() const override { return served_.open; }
  void set_max_connections(std::size_t limit) override { served_.max_connections = limit; }

  // The port stays held while the device is away, so that connecting is
  // refused and no other program (a test beside this one) takes it.
  void go_away() override {
    leave(true);
    std::lock_guard lock(mutex_);
    if (server_ && !server_->on_worker_thread() && held_ == net::kInvalid) {
      held_ = net::hold_port(address_, port_);
    }
  }

  void come_back() override {
    std::lock_guard lock(mutex_);
    if (!server_) return;
    // Bound here, on the caller's thread, so that a failure reaches the
    // caller; the listening worker only adopts the socket.
    bool listening = false;
    owner_->mailbox().run([&] { listening = served_.listener != net::kInvalid; });
    if (listening) return;
    release_port();
    std::string error;
    const net::Handle fresh = net::listen_tcp(address_, port_, error);
    if (fresh == net::kInvalid) throw std::runtime_error("testdevice: " + error);
    bool taken = false;
    owner_->mailbox().run(
        [&] { taken = served_.listener == net::kInvalid && owner_->listen(served_, fresh); });
    if (!taken) net::close_socket(fresh);
  }

  void stop() override {
    if (server_ && server_->on_worker_thread()) {
      leave(false);  // the policy asked: the rest when the device goes
      return;
    }
    std::lock_guard lock(mutex_);
    release_port();
    if (!server_) return;
    leave(false);
    server_.reset();  // the last device of a pool stops its workers
  }

 private:
  // Closes the listener and every connection (reset: with RST). From a
  // worker (the policy), the jobs are queued and take effect as soon as the
  // policy returns.
  void leave(bool reset) {
    const std::shared_ptr<TcpServer> server = server_;
    if (!server) return;
    const bool from_worker = server->on_worker_thread();
    const auto on = [from_worker](TcpWorker& w, std::function<void()> job) {
      if (from_worker) {
        w.mailbox().post(std::move(job));
      } else {
        w.mailbox().run(std::move(job));
      }
    };
    // The listener first: a connection accepted before it closed reaches
    // its worker before that worker drops the device's connections.
    on(*owner_, [this] { owner_->unlisten(served_); });
    for (std::size_t i = 0; i < server->size(); ++i) {
      TcpWorker& w = server->worker(i);
      on(w, [&w, this, reset] { w.drop_all(served_, reset); });
    }
  }

  void release_port() {
    if (held_ == net::kInvalid) return;
    net::close_socket(held_);
    held_ = net::kInvalid;
  }

  std::mutex mutex_;                  // stop(), go_away() and come_back() against each other
  net::Handle held_ = net::kInvalid;  // the port, held while the device is away
  std::shared_ptr<TcpServer> server_;
  std::string address_;
  uint16_t port_ = 0;
  ServedDevice served_;
  TcpWorker* owner_ = nullptr;  // listens for the device
};

}  // namespace

std::unique_ptr<Device::Backend> make_tcp_backend(const std::string& address, uint16_t port,
                                                  unsigned threads) {
  return std::make_unique<TcpBackend>(std::make_shared<TcpServer>(threads), address, port);
}

std::vector<std::unique_ptr<Device::Backend>> make_tcp_backends(const std::string& address,
                                                                uint16_t first_port,
                                                                std::size_t count,
                                                                unsigned threads) {
  auto server = std::make_shared<TcpServer>(threads);
  std::vector<std::unique_ptr<Device::Backend>> backends;
  backends.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto port = first_port == 0 ? uint16_t{0} : static_cast<uint16_t>(first_port + i);
    backends.push_back(std::make_unique<TcpBackend>(server, address, port));
  }
  return backends;
}

}  // namespace fieldlink::testdevice::detail
