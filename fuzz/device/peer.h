// The device, as the fuzzer's input plays it: a thread on the far end of
// every connection the host's link opens (a socket pair for TCP, a
// pseudo-terminal for RTU). For each request frame it receives it records
// the frame, carries the request out on its registers and answers as the
// next step of its script says: any mix of the normal reply, exceptions,
// garbage, mutated, cut and stale replies, split into several writes or
// not, then perhaps closing the connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "reader.h"
#include "wire.h"

namespace fieldlink::fuzz {

class Peer {
 public:
  struct Received {
    Bytes frame;
    int op;          // the host operation under way when it came
    int connection;  // index into streams()
  };

  Peer(Transport transport, Reader script);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The far end of a new connection (called from the host's opener).
  void attach(int fd);
  // The host operation that the frames arriving from now on belong to.
  void set_op(int op);
  // Returns once every byte that has reached the peer is handled.
  void settle();
  // Handles what is left until every connection is closed (the host has
  // closed its ends), then stops the thread.
  void finish();

  // Valid after settle() or finish(), until the host acts again.
  const std::vector<Received>& received() const { return received_; }
  // What the peer wrote on each connection, in order.
  const std::vector<Bytes>& streams() const { return streams_; }

 private:
  struct Connection {
    int fd;
    int index;
    Bytes input;
  };

  void run();
  // Reads what is there; false when the connection is over.
  bool read_from(Connection& c);
  void answer(Connection& c, const Bytes& request);
  Bytes normal_reply(std::span<const std::uint8_t> pdu);
  void close_connection(Connection& c);

  Transport transport_;
  Reader script_;
  std::uint16_t registers_[125];
  Bytes last_reply_;  // the frame of the previous normal reply, for stale copies

  std::mutex mutex_;
  std::condition_variable settled_;
  std::vector<int> attached_;  // handed over, not yet watched
  int op_ = -1;
  bool settle_wanted_ = false;
  bool stopping_ = false;
  int wake_[2] = {-1, -1};

  std::vector<Connection> connections_;  // the thread's own
  std::vector<Received> received_;
  std::vector<Bytes> streams_;
  std::thread thread_;
};

}  // namespace fieldlink::fuzz
