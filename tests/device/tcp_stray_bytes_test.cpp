// Bytes that a device sends around its replies, answering nothing, are not
// the start of a reply: the exchanges go as they would have gone without
// them, wherever the bytes fall (read together with a reply, just after the
// read that took it, between two requests, or in front of a reply while it
// is awaited). The device is a libmodbus server on loopback that sends eight
// stray bytes at one of those moments of every request when asked to, and
// can hang up on a request instead of answering it. The bytes are either
// plain garbage or the first eight bytes of the reply just sent (a copy cut
// short), which start like a late reply: a header with an earlier
// transaction identifier, protocol 0, unit 1 and a length a reply can have.
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fieldlink.h"
#include "owned_handle.h"

namespace fieldlink::test {
namespace {

using std::chrono::milliseconds;

// Where the stray bytes go, for every request.
enum class Stray {
  none,
  with_the_reply,  // in the same segment, right behind it
  just_after,      // 1 ms behind it, after the host's read of the reply
  later,           // 20 ms behind it, before the next request
  ahead,           // 5 ms in front of it, while the host awaits it
};

// What the stray bytes are.
enum class Junk {
  garbage,
  cut_copy,  // the reply's first eight bytes again
};

struct Seen {
  int function;
  int address;
  bool operator==(const Seen&) const = default;
};

class StrayDevice {
 public:
  // `hang_up(n)`: close the connection on request n (1, 2, ...) instead of
  // answering it.
  StrayDevice(Stray stray, Junk junk, std::function<bool(int)> hang_up)
      : stray_(stray), junk_(junk), hang_up_(std::move(hang_up)) {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    map_ = modbus_mapping_new(0, 0, 16, 0);
    listener_ = modbus_tcp_listen(ctx_, 4);
    if (listener_ < 0) throw std::runtime_error("cannot listen");
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StrayDevice() {
    stop_ = true;
    thread_.join();
    modbus_close(ctx_);
    close(listener_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }
  int port() const { return port_; }
  std::vector<Seen> seen() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10) > 0;
  }

  void serve() {
    while (!stop_) {
      if (!readable(listener_)) continue;
      int listener = listener_;
      if (modbus_tcp_accept(ctx_, &listener) < 0) continue;
      serve_connection();
      modbus_close(ctx_);
    }
  }

  void serve_connection() {
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      if (!readable(modbus_get_socket(ctx_))) continue;
      const int rc = modbus_receive(ctx_, query);
      if (rc == 0) continue;  // not for us
      if (rc < 0) return;     // the host closed
      int number;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        seen_.push_back({query[7], query[8] << 8 | query[9]});
        number = static_cast<int>(seen_.size());
      }
      if (hang_up_(number)) return;
      map_->tab_registers[0] = static_cast<std::uint16_t>(number);
      const int socket = modbus_get_socket(ctx_);
      if (stray_ == Stray::ahead) {
        send_junk(socket, MSG_NOSIGNAL);
        std::this_thread::sleep_for(milliseconds(5));
      }
      // The reply's MBAP header and function code, as modbus_reply will
      // write them: a cut copy of it goes behind it, or ahead of the next.
      last_reply_start_ = {query[0], query[1], 0, 0, 0, 0, query[6], query[7]};
      const int pdu_length =
          query[7] == MODBUS_FC_READ_HOLDING_REGISTERS ? 2 + 2 * (query[10] << 8 | query[11]) : 5;
      last_reply_start_[5] = static_cast<std::uint8_t>(1 + pdu_length);
      if (stray_ == Stray::with_the_reply) {
        // The reply and the bytes behind it leave in one segment.
        int cork = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        modbus_reply(ctx_, query, rc, map_);
        send_junk(socket, MSG_NOSIGNAL);
        cork = 0;
        setsockopt(socket, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
        continue;
      }
      modbus_reply(ctx_, query, rc, map_);
      if (stray_ == Stray::just_after || stray_ == Stray::later) {
        std::this_thread::sleep_for(milliseconds(stray_ == Stray::later ? 20 : 1));
        send_junk(socket, MSG_NOSIGNAL);
      }
    }
  }

  void send_junk(int socket, int flags) const {
    const std::array<std::uint8_t, 8> garbage = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
    const auto& junk = junk_ == Junk::garbage ? garbage : last_reply_start_;
    send(socket, junk.data(), junk.size(), flags);
  }

  const Stray stray_;
  const Junk junk_;
  std::array<std::uint8_t, 8> last_reply_start_{};
  const std::function<bool(int)> hang_up_;
  modbus_t* ctx_;
  modbus_mapping_t* map_;
  int listener_;
  int port_ = 0;
  mutable std::mutex lock_;
  std::vector<Seen> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a host sees of a few exchanges, and what the device saw of them.
struct Outcome {
  std::vector<int> results;
  std::vector<unsigned short> words;
  std::vector<Seen> seen;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "results";
  for (int r : o.results) *os << ' ' << r;
  *os << ", words";
  for (auto w : o.words) *os << ' ' << w;
  *os << ", requests";
  for (const auto& s : o.seen) *os << " fc" << s.function << '@' << s.address;
}

// A read, a pause in which the stray bytes behind it arrive, then `next` on
// the same handle.
Outcome run(Stray stray, Junk junk, const std::function<bool(int)>& hang_up,
            const std::function<void(DeviceHandle, Outcome&)>& next) {
  StrayDevice device(stray, junk, hang_up);
  Outcome o;
  {
    OwnedHandle h(CreatePlcDevice("127.0.0.1", device.port()));
    EXPECT_EQ(ConnectDevice(h), 0);
    unsigned short w = 0;
    o.results.push_back(ReadVcc(h, &w));
    o.words.push_back(w);
    std::this_thread::sleep_for(milliseconds(100));
    next(h, o);
  }
  o.seen = device.seen();
  return o;
}

TEST(TcpStrayBytes, TheExchangesAfterThemGoAsWithoutThem) {
  struct Case {
    const char* name;
    std::function<bool(int)> hang_up;
    std::function<void(DeviceHandle, Outcome&)> next;
    std::size_t requests;  // that the device sees without stray bytes
  };
  const Case cases[] = {
      {"a read", [](int) { return false; },
       [](DeviceHandle h, Outcome& o) {
         unsigned short w = 0;
         o.results.push_back(ReadVcc(h, &w));
         o.words.push_back(w);
       },
       2},
      // Back to back: bytes behind one reply arrive while the next is awaited.
      {"three reads in a row", [](int) { return false; },
       [](DeviceHandle h, Outcome& o) {
         for (int i = 0; i < 3; ++i) {
           unsigned short w = 0;
           o.results.push_back(ReadVcc(h, &w));
           o.words.push_back(w);
         }
       },
       4},
      // A cut copy of the long reply claims more bytes than the short reply
      // behind it brings.
      {"a long read, then a short one", [](int) { return false; },
       [](DeviceHandle h, Outcome& o) {
         unsigned short words[125] = {};
         o.results.push_back(ReadDatas(h, words, 125));
         o.words.push_back(words[0]);
         unsigned short w = 0;
         o.results.push_back(ReadVcc(h, &w));
         o.words.push_back(w);
       },
       3},
      // The data write follows the code write's reply at once.
      {"an upload", [](int) { return false; },
       [](DeviceHandle h, Outcome& o) {
         unsigned short block[3] = {1, 2, 3};
         o.results.push_back(UploadData(h, block, 3));
       },
       3},
      // The device hangs up on the upload's code write: the data write still
      // goes out, over a new connection.
      {"an upload whose code write is hung up on", [](int n) { return n == 2; },
       [](DeviceHandle h, Outcome& o) {
         unsigned short block[3] = {1, 2, 3};
         o.results.push_back(UploadData(h, block, 3));
       },
       3},
  };
  const std::pair<Stray, const char*> strays[] = {{Stray::with_the_reply, "with the reply"},
                                                  {Stray::just_after, "just after it"},
                                                  {Stray::later, "later"},
                                                  {Stray::ahead, "ahead of it"}};
  const std::pair<Junk, const char*> junks[] = {{Junk::garbage, "garbage"},
                                                {Junk::cut_copy, "a cut copy of the reply"}};
  for (const Case& c : cases) {
    const Outcome clean = run(Stray::none, Junk::garbage, c.hang_up, c.next);
    EXPECT_EQ(clean.seen.size(), c.requests) << c.name;
    EXPECT_EQ(clean.results.front(), 1) << c.name;
    for (const auto& [junk, what] : junks) {
      for (const auto& [stray, where] : strays) {
        const Outcome with_stray_bytes = run(stray, junk, c.hang_up, c.next);
        EXPECT_EQ(with_stray_bytes, clean) << c.name << ", " << what << ' ' << where;
      }
    }
  }
}

}  // namespace
}  // namespace fieldlink::test
