// fieldlink's requests against libmodbus's own client doing the identical
// request, and against the floor: a raw client that puts the same bytes on
// the wire with one send, one poll and one receive (more receives only if
// the reply comes in pieces). All three talk to one peer that is none of
// them: a libmodbus server process on loopback for TCP (bench/modbus_server.c,
// a thread per connection), the test device's program on a pseudo-terminal
// for RTU. Blocks of requests rotate between the three clients within one
// run; the figure for each is the median of its blocks' mean times, and the
// ratios of the medians are what is reported.
//
// Where the peer's thread runs beside the client's changes every figure: on
// the same core a request is a hand-over between two threads, on two cores a
// wake-up across them. So each run is made twice, with the client and the
// whole peer pinned to one core, and unpinned (the scheduler's choice), each
// with a peer of its own started under that placement.
//
//   request_bench [--link tcp|rtu] [--blocks B] [--per-block N] [--placement both|pinned|unpinned]
//   request_bench --link tcp|rtu --only fieldlink|libmodbus|floor --op OP --count N
//                 [--peer PORT|PTY]
//
// The second form runs N requests of one client only, for counting system
// calls (strace -c -f) and instructions (callgrind, collecting inside
// fieldlink_requests or libmodbus_requests); with --peer it talks to a peer
// that is already running, so that only the client is counted.
// bench/count_requests.sh does both counts.
#include <fcntl.h>
#include <fmt/core.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CLI/CLI.hpp"
#include "child_process.h"
#include "fieldlink.h"
#include "numbers.h"
#include "program.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Op { vcc, datas, state, params, upload, command, response };
constexpr Op kOps[] = {Op::vcc,    Op::datas,   Op::state,   Op::params,
                       Op::upload, Op::command, Op::response};

const char* name_of(Op op) {
  switch (op) {
    case Op::vcc:
      return "ReadVcc";
    case Op::datas:
      return "ReadDatas(125)";
    case Op::state:
      return "ReadState";
    case Op::params:
      return "WriteParams";
    case Op::upload:
      return "UploadData";
    case Op::command:
      return "SendCommands";
    case Op::response:
      return "ResponseState";
  }
  return "?";
}

bool parse_op(const std::string& s, Op& op) {
  const std::pair<const char*, Op> names[] = {{"vcc", Op::vcc},          {"datas", Op::datas},
                                              {"state", Op::state},      {"params", Op::params},
                                              {"upload", Op::upload},    {"command", Op::command},
                                              {"response", Op::response}};
  for (const auto& [n, o] : names)
    if (s == n) {
      op = o;
      return true;
    }
  return false;
}

// A peer process that prints "<word> <value>" as its first line.
class Peer {
 public:
  Peer(const std::string& program, std::vector<std::string> args)
      : process_(program, std::move(args)) {
    const std::string text = process_.read_until("\n");
    const std::string line = text.substr(0, text.find_first_of("\r\n"));
    const auto space = line.find(' ');
    if (space == std::string::npos) throw std::runtime_error("unexpected first line: " + line);
    value_ = line.substr(space + 1);
  }
  const std::string& value() const { return value_; }

 private:
  fieldlink::bench::ChildProcess process_;
  std::string value_;
};

struct Endpoint {
  bool tcp = true;
  std::string where;  // port number or pty path
};

class Client {
 public:
  virtual ~Client() = default;
  virtual int request(Op op) = 0;
};

class FieldlinkClient final : public Client {
 public:
  explicit FieldlinkClient(const Endpoint& e)
      : h_(e.tcp ? CreatePlcDevice("127.0.0.1", std::stoi(e.where))
                 : CreateWrDevice(e.where.c_str(), 115200, 'N', 8, 1)) {
    if (h_ == nullptr || ConnectDevice(h_) != 0) throw std::runtime_error("fieldlink: no link");
  }
  ~FieldlinkClient() override {
    Disconnect(h_);
    DestroyDevice(h_);
  }
  int request(Op op) override {
    switch (op) {
      case Op::vcc:
        return ReadVcc(h_, words_);
      case Op::datas:
        return ReadDatas(h_, words_, 125);
      case Op::state:
        return ReadState(h_, &words_[0], &words_[1]);
      case Op::params:
        return WriteParams(h_, 10, 20, 30, 40, 50);
      case Op::upload: {
        unsigned short block[3] = {1, 100, 200};
        return UploadData(h_, block, 3);
      }
      case Op::command:
        return SendCommands(h_, 4, 9, 0, 500000);
      case Op::response:
        return ResponseState(h_, 7);
    }
    return -1;
  }

 private:
  DeviceHandle h_;
  unsigned short words_[125] = {};
};

class LibmodbusClient final : public Client {
 public:
  explicit LibmodbusClient(const Endpoint& e)
      : ctx_(e.tcp ? modbus_new_tcp("127.0.0.1", std::stoi(e.where))
                   : modbus_new_rtu(e.where.c_str(), 115200, 'N', 8, 1)) {
    if (ctx_ == nullptr) throw std::runtime_error("libmodbus: no context");
    modbus_set_slave(ctx_, 1);
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_LINK);
    modbus_set_response_timeout(ctx_, 0, 500000);
    if (modbus_connect(ctx_) != 0) throw std::runtime_error("libmodbus: no link");
  }
  ~LibmodbusClient() override {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  // The very requests that fieldlink's operations put on the wire.
  int request(Op op) override {
    switch (op) {
      case Op::vcc:
        return modbus_read_registers(ctx_, 0, 1, words_);
      case Op::datas:
        return modbus_read_registers(ctx_, 0, 125, words_);
      case Op::state:
        return modbus_read_registers(ctx_, 0, 3, words_);
      case Op::params: {
        const uint16_t p[5] = {10, 20, 30, 40, 50};
        return modbus_write_registers(ctx_, 5, 5, p);
      }
      case Op::upload: {
        const uint16_t code = 4;
        const uint16_t data[2] = {200, 100};
        modbus_write_registers(ctx_, 1, 1, &code);
        return modbus_write_registers(ctx_, 3, 2, data);
      }
      case Op::command:
        return modbus_write_register(ctx_, 0, 0x0409);
      case Op::response: {
        const uint16_t state = 7;
        return modbus_write_registers(ctx_, 2, 1, &state);
      }
    }
    return -1;
  }

 private:
  modbus_t* ctx_;
  uint16_t words_[125] = {};
};

// The floor: the same frames as the other two put on the wire, each with one
// send (write), one poll and one receive (read) of what has arrived, until
// the reply's length is complete. No checks beyond that length: it is what
// any client must at least do.
class FloorClient final : public Client {
 public:
  explicit FloorClient(const Endpoint& e) : tcp_(e.tcp) {
    if (tcp_) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(std::stoi(e.where)));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int on = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("floor: no link");
    } else {
      fd_ = ::open(e.where.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0) throw std::runtime_error("floor: no line");
      termios t{};
      ::tcgetattr(fd_, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~FloorClient() override { ::close(fd_); }

  int request(Op op) override {
    switch (op) {
      case Op::vcc:
        return exchange(3, 0, 1, {});
      case Op::datas:
        return exchange(3, 0, 125, {});
      case Op::state:
        return exchange(3, 0, 3, {});
      case Op::params:
        return exchange(16, 5, 5, {10, 20, 30, 40, 50});
      case Op::upload:
        return exchange(16, 1, 1, {4}) < 0 ? -1 : exchange(16, 3, 2, {200, 100});
      case Op::command:
        return exchange(6, 0, 1, {0x0409});
      case Op::response:
        return exchange(16, 2, 1, {7});
    }
    return -1;
  }

 private:
  // The floor's own CRC: a client needs one, and this one is as plain as any.
  static uint16_t crc16(const uint8_t* data, std::size_t size) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
      crc ^= data[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
  }

  int exchange(uint8_t function, uint16_t address, uint16_t count,
               std::initializer_list<uint16_t> values) {
    uint8_t pdu[260];
    std::size_t n = 0;
    pdu[n++] = function;
    pdu[n++] = static_cast<uint8_t>(address >> 8);
    pdu[n++] = static_cast<uint8_t>(address);
    if (function == 6) {
      for (uint16_t v : values) {
        pdu[n++] = static_cast<uint8_t>(v >> 8);
        pdu[n++] = static_cast<uint8_t>(v);
      }
    } else {
      pdu[n++] = static_cast<uint8_t>(count >> 8);
      pdu[n++] = static_cast<uint8_t>(count);
      if (function == 16) {
        pdu[n++] = static_cast<uint8_t>(2 * values.size());
        for (uint16_t v : values) {
          pdu[n++] = static_cast<uint8_t>(v >> 8);
          pdu[n++] = static_cast<uint8_t>(v);
        }
      }
    }
    const std::size_t reply_pdu = function == 3 ? 2u + 2u * count : 5u;
    uint8_t frame[270];
    std::size_t size = 0, expected = 0;
    if (tcp_) {
      ++tid_;
      const uint8_t head[7] = {
          static_cast<uint8_t>(tid_ >> 8),    static_cast<uint8_t>(tid_),  0, 0,
          static_cast<uint8_t>((n + 1) >> 8), static_cast<uint8_t>(n + 1), 1};
      std::copy_n(head, 7, frame);
      std::copy_n(pdu, n, frame + 7);
      size = 7 + n;
      expected = 7 + reply_pdu;
    } else {
      frame[0] = 1;
      std::copy_n(pdu, n, frame + 1);
      const uint16_t crc = crc16(frame, n + 1);
      frame[n + 1] = static_cast<uint8_t>(crc);
      frame[n + 2] = static_cast<uint8_t>(crc >> 8);
      size = n + 3;
      expected = 1 + reply_pdu + 2;
    }
    if (::write(fd_, frame, size) != static_cast<ssize_t>(size)) return -1;
    std::size_t got = 0;
    while (got < expected) {
      pollfd in{fd_, POLLIN, 0};
      if (::poll(&in, 1, 500) != 1) return -1;
      const ssize_t r = ::read(fd_, reply_ + got, sizeof reply_ - got);
      if (r <= 0) return -1;
      got += static_cast<std::size_t>(r);
    }
    return 0;
  }

  bool tcp_;
  int fd_ = -1;
  uint16_t tid_ = 0;
  uint8_t reply_[300] = {};
};

// Kept out of line and apart, so that callgrind can collect inside each.
[[gnu::noinline]] int fieldlink_requests(Client& c, Op op, int n) {
  int failures = 0;
  for (int i = 0; i < n; ++i) failures += c.request(op) < 0;
  return failures;
}
[[gnu::noinline]] int libmodbus_requests(Client& c, Op op, int n) {
  int failures = 0;
  for (int i = 0; i < n; ++i) failures += c.request(op) < 0;
  return failures;
}
[[gnu::noinline]] int floor_requests(Client& c, Op op, int n) {
  int failures = 0;
  for (int i = 0; i < n; ++i) failures += c.request(op) < 0;
  return failures;
}

double mean_us(int (*run)(Client&, Op, int), Client& c, Op op, int n) {
  const auto start = Clock::now();
  if (run(c, op, n) != 0) throw std::runtime_error(std::string(name_of(op)) + " failed");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string beside_me(const char* argv0, const char* name) {
  std::string dir = argv0;
  const auto slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  return dir + "/" + name;
}

std::unique_ptr<Peer> start_peer(const char* argv0, bool tcp) {
  return tcp ? std::make_unique<Peer>(beside_me(argv0, "modbus_server"), std::vector<std::string>{})
             : std::make_unique<Peer>(beside_me(argv0, "fieldlink-testdevice"),
                                      std::vector<std::string>{"--rtu", "--no-stdin"});
}

// Keeps this process, and what it starts from now on, on one core; or
// lets the scheduler choose among all of them.
bool place(bool pinned, const cpu_set_t& all) {
  if (!pinned) return sched_setaffinity(0, sizeof all, &all) == 0;
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) last = c;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

// One placement: a peer of its own and the three clients, block by block.
void run(const char* argv0, bool tcp, bool pinned, int blocks, int per_block) {
  const std::unique_ptr<Peer> peer = start_peer(argv0, tcp);
  const Endpoint endpoint{tcp, peer->value()};
  FieldlinkClient ours(endpoint);
  LibmodbusClient theirs(endpoint);
  FloorClient floor(endpoint);
  struct Runner {
    int (*run)(Client&, Op, int);
    Client& client;
  };
  const Runner runners[] = {
      {fieldlink_requests, ours}, {libmodbus_requests, theirs}, {floor_requests, floor}};
  fmt::print("\n{}, {}: {} blocks of {} requests each, rotating\n\n",
             tcp ? "Modbus TCP on loopback" : "Modbus RTU on a pseudo-terminal",
             pinned ? "client and peer pinned to one core" : "unpinned", blocks, per_block);
  fmt::print(
      "| operation | fieldlink (us) | libmodbus (us) | floor (us) | fieldlink/libmodbus | "
      "fieldlink/floor |\n|---|---:|---:|---:|---:|---:|\n");
  for (Op o : kOps) {
    for (const auto& r : runners) mean_us(r.run, r.client, o, per_block / 4 + 1);  // warm-up
    std::vector<double> times[3];
    for (int k = 0; k < blocks; ++k) {
      for (int j = 0; j < 3; ++j) {
        const int which = (k + j) % 3;  // each goes first, second and third in turn
        times[which].push_back(mean_us(runners[which].run, runners[which].client, o, per_block));
      }
    }
    const double f = median(times[0]), l = median(times[1]), raw = median(times[2]);
    fmt::print("| {} | {:.1f} | {:.1f} | {:.1f} | {:.2f}x | {:.2f}x |\n", name_of(o), f, l, raw,
               f / l, f / raw);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"request_bench: fieldlink's requests beside libmodbus's client and a raw floor",
               "request_bench"};
  fieldlink::tools::set_up(app);
  std::string link = "tcp", only, placement = "both", peer_at, op_name = "vcc";
  int blocks = 31, per_block = 200, count = 0;
  app.add_option("--link", link, "tcp or rtu")->check(CLI::IsMember({"tcp", "rtu"}));
  app.add_option("--blocks", blocks, "blocks of requests per client and operation")
      ->check(fieldlink::tools::whole_number(1, 100000));
  app.add_option("--per-block", per_block, "requests per block")
      ->check(fieldlink::tools::whole_number(1, 1000000));
  app.add_option("--placement", placement, "both, pinned (one core) or unpinned")
      ->check(CLI::IsMember({"both", "pinned", "unpinned"}));
  app.add_option("--only", only, "run one client alone: fieldlink, libmodbus or floor")
      ->check(CLI::IsMember({"fieldlink", "libmodbus", "floor"}));
  app.add_option("--op", op_name, "with --only: vcc datas state params upload command response")
      ->check(CLI::IsMember({"vcc", "datas", "state", "params", "upload", "command", "response"}));
  app.add_option("--count", count, "with --only: requests")
      ->check(fieldlink::tools::whole_number(0, 2147483647));
  app.add_option("--peer", peer_at, "with --only: the port or pty of a peer already running");
  if (const auto status = fieldlink::tools::parse(app, argc, argv)) return *status;
  const bool tcp = link == "tcp";
  Op op = Op::vcc;
  parse_op(op_name, op);

  try {
    if (!only.empty()) {
      std::unique_ptr<Peer> peer;
      if (peer_at.empty()) {
        peer = start_peer(argv[0], tcp);
        peer_at = peer->value();
      }
      const Endpoint endpoint{tcp, peer_at};
      if (only == "fieldlink") {
        FieldlinkClient c(endpoint);
        return fieldlink_requests(c, op, count) == 0 ? 0 : 1;
      }
      if (only == "libmodbus") {
        LibmodbusClient c(endpoint);
        return libmodbus_requests(c, op, count) == 0 ? 0 : 1;
      }
      FloorClient c(endpoint);
      return floor_requests(c, op, count) == 0 ? 0 : 1;
    }
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) throw std::runtime_error("sched_getaffinity");
    for (const bool pinned : {true, false}) {
      if (placement != "both" && (placement == "pinned") != pinned) continue;
      if (!place(pinned, all)) throw std::runtime_error("sched_setaffinity");
      run(argv[0], tcp, pinned, blocks, per_block);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "request_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
