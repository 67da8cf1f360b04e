// The device, as the fuzzer's input plays it (script.h), and what the host's
// checks read of it: every request frame it received and every byte it
// wrote on each connection. Two kinds: a thread on the far end of real
// descriptors (SocketPeer, below) and the in-memory peer of the in-memory
// link (memory_link.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "script.h"

namespace fieldlink::fuzz {

using Clock = std::chrono::steady_clock;

class Peer {
 public:
  struct Received {
    Bytes frame;
    int op;          // the host operation under way when it came
    int connection;  // index into streams()
  };

  virtual ~Peer() = default;

  // The host operation that the frames arriving from now on belong to.
  virtual void set_op(int op) = 0;
  // Returns once every byte that has reached the peer is handled.
  virtual void settle() = 0;
  // Handles what is left until every connection is closed (the host has
  // closed its ends); a connection still open then is a broken promise.
  virtual void finish() = 0;
  // The clock that the host's calls are timed by.
  virtual Clock::time_point now() const { return Clock::now(); }

  // Valid after settle() or finish(), until the host acts again.
  std::span<const Received> received() const { return {received_.data(), received_count_}; }
  // What the peer wrote on each connection, in order.
  std::span<const Bytes> streams() const { return {streams_.data(), stream_count_}; }

 protected:
  void record_received(std::span<const std::uint8_t> frame, int op, int connection);
  // A new connection's stream, empty: its index.
  int add_stream();
  Bytes& stream(int connection) { return streams_[static_cast<std::size_t>(connection)]; }
  // Forgets what was received and written, keeping the storage for the
  // next input (a peer that serves one input after another).
  void clear_record() {
    received_count_ = 0;
    stream_count_ = 0;
  }

 private:
  std::vector<Received> received_;  // the first received_count_ are this input's
  std::size_t received_count_ = 0;
  std::vector<Bytes> streams_;  // likewise
  std::size_t stream_count_ = 0;
};

// The socket targets' peer for the next input: a fresh SocketPeer (the one
// before it, finished, goes).
Peer& new_socket_peer(Transport transport, Reader script);

// A thread on the far end of every connection the host's link opens (a
// socket pair for TCP, a pseudo-terminal for RTU), answering each request
// frame it receives as the script says, each write of an answer apart.
class SocketPeer final : public Peer {
 public:
  // `hangs_up`: a step that closes the connection closes it; when false
  // (a serial line held open by the replay, which no device can close) the
  // bytes go out and the line stays.
  SocketPeer(Transport transport, Reader script, bool hangs_up = true);
  ~SocketPeer() override;
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  // Whether the host has read all of the `written` bytes written so far on
  // the connection whose far end is `fd`, the last of them `since` ago.
  using Taken = std::function<bool(int fd, std::uint64_t written, Clock::duration since)>;
  // How the next write of an answer waits for the one before it: by
  // default a short gap, so that the host mostly sees them apart. With
  // `taken` (set before the first attach), until the host has read all that
  // was written before it, and a closing waits so too; while settle() is
  // under way nothing waits. The corpus replay paces so, so that every
  // build of the host meets each piece in the same state, whatever its
  // sockets' timing.
  void pace_by(Taken taken) { taken_ = std::move(taken); }
  // Called on the peer's thread when a script step closes a connection,
  // just before (set before the first attach): the corpus replay makes a
  // new serial line there, which a host that reopens its port by name
  // finds.
  void on_hang_up(std::function<void()> hung_up) { hung_up_ = std::move(hung_up); }

  // The far end of a new connection (called from the host's opener).
  void attach(int fd);
  void set_op(int op) override;
  void settle() override;
  void finish() override;

 private:
  struct Connection {
    int fd;
    int index;
    Bytes input;
    std::uint64_t written = 0;  // bytes written on it so far
    Clock::time_point last_write{};
  };

  void run();
  // Reads what is there; false when the connection is over.
  bool read_from(Connection& c);
  void answer(Connection& c, const Bytes& request);
  void close_connection(Connection& c);
  // Waits, between two writes of an answer, as pace_by() says.
  void wait_until_taken(const Connection& c) const;

  Transport transport_;
  Script script_;
  Answer answer_;
  bool hangs_up_;
  Taken taken_;
  std::function<void()> hung_up_;
  std::atomic<bool> settling_{false};

  std::mutex mutex_;
  std::condition_variable settled_;
  std::vector<int> attached_;  // handed over, not yet watched
  int op_ = -1;
  bool settle_wanted_ = false;
  bool stopping_ = false;
  int wake_[2] = {-1, -1};

  std::vector<Connection> connections_;  // the thread's own
  std::thread thread_;
};

}  // namespace fieldlink::fuzz
