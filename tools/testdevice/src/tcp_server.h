// Modbus TCP for one device or many: a pool of workers, each a thread with
// its own readiness set and the connections it owns. A device's listening
// socket belongs to one worker, which accepts and hands each new connection
// to the next worker in turn; from then on only that worker touches it.
// Frames are cut from each connection's byte stream by the MBAP header and
// replies are built in the connection's own buffers, so that a request in
// steady state allocates nothing. No socket operation blocks: a client that
// does not read, reads slowly or sends slowly holds up nobody but itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "backend.h"
#include "core.h"
#include "net.h"

namespace fieldlink::testdevice::detail {

class TcpServer;
class TcpWorker;

// What the poller's key points at.
struct Watched {
  enum class Kind : uint8_t { wake, listener, connection };
  explicit Watched(Kind k) : kind(k) {}
  Kind kind;
};

// One device as the workers see it: its core, its listening socket and its
// counts.
struct ServedDevice : Watched {
  explicit ServedDevice(Core& c) : Watched(Kind::listener), core(c) {}
  Core& core;
  std::atomic<std::size_t> max_connections{0};  // 0: as many as the platform can watch
  std::atomic<int> accepted{0};
  std::atomic<int> open{0};
  // The listening worker's only:
  TcpWorker* owner = nullptr;
  net::Handle listener = net::kInvalid;           // kInvalid while away
  std::optional<Clock::time_point> paused_until;  // listening paused after a failure
  bool refusing = false;  // connections were refused since the last one accepted
  long refused = 0;
};

class TcpWorker {
 public:
  TcpWorker(TcpServer& server, std::size_t index);
  ~TcpWorker();  // stops the thread
  TcpWorker(const TcpWorker&) = delete;
  TcpWorker& operator=(const TcpWorker&) = delete;

  Mailbox& mailbox() { return mailbox_; }
  void stop();

  // On the worker's thread (through its mailbox):
  // Takes the socket; false (the socket still the caller's) when the
  // readiness set is full.
  bool listen(ServedDevice& device, net::Handle listener);
  void unlisten(ServedDevice& device);  // closes it
  void adopt(ServedDevice& device, net::Handle socket, int number);
  // Closes every connection of `device` (reset: with RST).
  void drop_all(const ServedDevice& device, bool reset);

 private:
  struct Connection : Watched {
    Connection(ServedDevice& d, int n, net::Handle s)
        : Watched(Kind::connection), device(d), number(n), socket(s) {}
    ServedDevice& device;
    int number;
    net::Handle socket;
    Bytes input;                  // received, not yet cut into frames
    Request request;              // the frame being served; its storage is kept
    Pending reply;                // the reply being planned; likewise
    std::deque<Pending> planned;  // replies waiting for their time
    Bytes outbox;                 // due bytes from outbox_sent on: not yet taken by the socket
    std::size_t outbox_sent = 0;
    std::optional<Pending::Then> closing;             // once the outbox is out
    std::optional<Clock::time_point> outbox_full_at;  // since when it has been full
    bool closed = false;
    bool reads = false, writes = false;  // what the poller watches it for
    bool timed = false;                  // in timed_
  };

  void loop();
  int timeout_ms(Clock::time_point now);
  void accept_pending(ServedDevice& device);
  void pause_listening(ServedDevice& device);
  void refusing(ServedDevice& device, const std::string& why);
  void accepting_again(ServedDevice& device);
  void read_from(Connection& c);
  void service(Connection& c);
  void cut_frames(Connection& c);
  void pump(Connection& c);
  void close(Connection& c, Pending::Then how);
  void reap();

  std::size_t connection_limit(const ServedDevice& device) const;
  static std::size_t unsent(const Connection& c) { return c.outbox.size() - c.outbox_sent; }
  static bool takes_input(const Connection& c);
  // A whole frame has arrived and the connection's queues have room for its reply.
  static bool frame_waiting(const Connection& c);

  TcpServer& server_;
  Watched wake_key_{Watched::Kind::wake};
  net::Handle wake_ = net::kInvalid;
  net::Poller poller_;
  net::Handle spare_ = net::kInvalid;  // see net::refuse_pending(); made with the first listener
  // The worker's thread only:
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> timed_;     // with frames or replies waiting, or a full outbox
  std::vector<ServedDevice*> paused_;  // listeners to watch again later
  bool has_closed_ = false;            // connections_ holds closed ones
  std::atomic<bool> stopping_{false};
  Mailbox mailbox_;
  std::thread thread_;
};

class TcpServer {
 public:
  explicit TcpServer(unsigned threads);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::size_t size() const { return workers_.size(); }
  TcpWorker& worker(std::size_t i) { return *workers_[i]; }
  // The worker that takes the next connection, and the one that listens
  // for the next device: each in turn.
  TcpWorker& next_for_connection();
  TcpWorker& next_for_listener();
  // Whether the caller is one of the workers.
  bool on_worker_thread();

 private:
  net::Startup startup_;  // first member to come, last to go
  std::vector<std::unique_ptr<TcpWorker>> workers_;
  std::atomic<std::size_t> next_connection_{0};
  std::atomic<std::size_t> next_listener_{0};
};

}  // namespace fieldlink::testdevice::detail
