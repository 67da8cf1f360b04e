// fieldlink's requests against libmodbus's own client doing the identical
// request, both against one peer that is neither of them: a libmodbus server
// process on loopback for TCP (bench/modbus_server.c), the test device's
// program on a pseudo-terminal for RTU. Blocks of requests alternate between
// the two clients within one run; the figure for each is the median of its
// blocks' mean times, and the ratio of the medians is what is reported.
//
//   request_bench [--link tcp|rtu] [--blocks B] [--per-block N]
//   request_bench --link tcp|rtu --only fieldlink|libmodbus --op OP --count N
//                 [--peer PORT|PTY]
//
// The second form runs N requests of one client only, for counting system
// calls (strace -c -f) and instructions (callgrind, collecting inside
// fieldlink_requests or libmodbus_requests); with --peer it talks to a peer
// that is already running, so that only the client is counted.
// bench/count_requests.sh does both counts.
#include <modbus.h>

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

#include "child_process.h"
#include "fieldlink.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Op { vcc, datas, state, params, upload, command };
constexpr Op kOps[] = {Op::vcc, Op::datas, Op::state, Op::params, Op::upload, Op::command};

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
  }
  return "?";
}

bool parse_op(const std::string& s, Op& op) {
  const std::pair<const char*, Op> names[] = {{"vcc", Op::vcc},       {"datas", Op::datas},
                                              {"state", Op::state},   {"params", Op::params},
                                              {"upload", Op::upload}, {"command", Op::command}};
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
    }
    return -1;
  }

 private:
  modbus_t* ctx_;
  uint16_t words_[125] = {};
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

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: request_bench [--link tcp|rtu] [--blocks B] [--per-block N]\n"
               "       request_bench --link tcp|rtu --only fieldlink|libmodbus --op OP --count N\n"
               "OP: vcc datas state params upload command\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  bool tcp = true;
  int blocks = 31, per_block = 200, count = 0;
  std::string only, peer_at;
  Op op = Op::vcc;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--link") {
      const std::string v = value();
      if (v != "tcp" && v != "rtu") usage();
      tcp = v == "tcp";
    } else if (arg == "--blocks") {
      blocks = std::atoi(value().c_str());
    } else if (arg == "--per-block") {
      per_block = std::atoi(value().c_str());
    } else if (arg == "--only") {
      only = value();
      if (only != "fieldlink" && only != "libmodbus") usage();
    } else if (arg == "--op") {
      if (!parse_op(value(), op)) usage();
    } else if (arg == "--count") {
      count = std::atoi(value().c_str());
    } else if (arg == "--peer") {
      peer_at = value();
    } else {
      usage();
    }
  }
  if (blocks < 1 || per_block < 1 || count < 0) usage();

  try {
    std::unique_ptr<Peer> peer;
    if (peer_at.empty()) {
      peer = tcp ? std::make_unique<Peer>(beside_me(argv[0], "modbus_server"),
                                          std::vector<std::string>{})
                 : std::make_unique<Peer>(beside_me(argv[0], "fieldlink-testdevice"),
                                          std::vector<std::string>{"--rtu", "--no-stdin"});
      peer_at = peer->value();
    }
    const Endpoint endpoint{tcp, peer_at};

    if (!only.empty()) {
      std::unique_ptr<Client> c;
      if (only == "fieldlink") {
        c = std::make_unique<FieldlinkClient>(endpoint);
        return fieldlink_requests(*c, op, count) == 0 ? 0 : 1;
      }
      c = std::make_unique<LibmodbusClient>(endpoint);
      return libmodbus_requests(*c, op, count) == 0 ? 0 : 1;
    }

    FieldlinkClient ours(endpoint);
    LibmodbusClient theirs(endpoint);
    std::printf("%s, %d blocks of %d requests each, alternating\n\n",
                tcp ? "Modbus TCP on loopback" : "Modbus RTU on a pseudo-terminal", blocks,
                per_block);
    std::printf("| operation | fieldlink (us) | libmodbus (us) | ratio |\n|---|---:|---:|---:|\n");
    for (Op o : kOps) {
      // Warm both up first.
      mean_us(fieldlink_requests, ours, o, per_block / 4 + 1);
      mean_us(libmodbus_requests, theirs, o, per_block / 4 + 1);
      std::vector<double> a, b;
      for (int k = 0; k < blocks; ++k) {
        if (k % 2 == 0) {
          a.push_back(mean_us(fieldlink_requests, ours, o, per_block));
          b.push_back(mean_us(libmodbus_requests, theirs, o, per_block));
        } else {
          b.push_back(mean_us(libmodbus_requests, theirs, o, per_block));
          a.push_back(mean_us(fieldlink_requests, ours, o, per_block));
        }
      }
      const double ma = median(a), mb = median(b);
      std::printf("| %s | %.1f | %.1f | %.2fx |\n", name_of(o), ma, mb, ma / mb);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "request_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
