// Replays device fuzz inputs through the exported functions alone, so that
// the same program, built natively and for Windows, shows what each build
// of the library answers to the same device (replay_peer.cpp plays it).
//
//   replay_host tcp [--sync PORT FIRST] PORT=INPUT...    a PLC handle on 127.0.0.1:PORT per input
//   replay_host rtu [--sync PORT FIRST] DEVICE=INPUT...  a Wr device handle on DEVICE (115200 8N1)
//
// With --sync, the device player (replay_peer.cpp) is told over a
// connection to 127.0.0.1:PORT when each call is over, by the index of its
// input among the player's (the first named here is FIRST, the others
// follow), and the next call waits until the player has answered every
// request in full: so the device meets every build of the host in step.
//
// For each input: one handle, connected, the input's operations made on it
// in order (a refused connection, which only the fuzz targets can make, is
// an ordinary one here), then disconnected and destroyed. One line per call
// on standard output: the operation, its result, on -1 the failure code,
// and every output word it wrote. Exit status 0 unless an input cannot be
// read.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fieldlink.h"
#include "operations_input.h"

namespace {

using fieldlink::fuzz::Kind;
using fieldlink::fuzz::Op;

constexpr unsigned short kUntouched = 0xA5C3;
constexpr int kOutWords = 130;

// The connection to the device player's "call over" port; none without
// --sync.
class Sync {
 public:
  bool open(int port) {
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
#endif
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The call on input `index` is over: returns once the player has
  // answered everything in full.
  void call_over(unsigned index) const {
    if (fd_ == kNone) return;
    const char message[4] = {static_cast<char>(index & 0xFF), static_cast<char>(index >> 8 & 0xFF),
                             static_cast<char>(index >> 16 & 0xFF),
                             static_cast<char>(index >> 24 & 0xFF)};
    char answer = 0;
    if (send(fd_, message, 4, 0) != 4 || recv(fd_, &answer, 1, 0) != 1) {
      std::fprintf(stderr, "replay_host: the device player's sync is gone\n");
      std::exit(1);
    }
  }

 private:
#ifdef _WIN32
  static constexpr SOCKET kNone = INVALID_SOCKET;
  SOCKET fd_ = kNone;
#else
  static constexpr int kNone = -1;
  int fd_ = kNone;
#endif
};

const char* name_of(Kind k) {
  static const char* const names[] = {"vcc",    "weight", "datas",   "state",   "respond",
                                      "upload", "params", "command", "connect", "disconnect"};
  return names[static_cast<int>(k)];
}

void report(const char* what, int rc, const unsigned short* out, int words) {
  std::printf("  %s rc=%d", what, rc);
  if (rc == -1) std::printf(" error=%d", GetLastDeviceError(nullptr, 0));
  for (int i = 0; i < words; ++i)
    if (out[i] != kUntouched) std::printf(" [%d]=%04x", i, out[i]);
  std::printf("\n");
}

int perform(DeviceHandle h, const Op& op, unsigned short* out, unsigned short* block) {
  switch (op.kind) {
    case Kind::vcc:
      return ReadVcc(h, out);
    case Kind::weight:
      return ReadWeight(h, out);
    case Kind::datas:
      return ReadDatas(h, out, op.count);
    case Kind::state:
      return ReadState(h, &out[0], op.flag ? &out[0] : &out[1]);
    case Kind::response_state:
      return ResponseState(h, op.words[0]);
    case Kind::upload:
      return UploadData(h, block, op.count);
    case Kind::params:
      return WriteParams(h, op.words[0], op.words[1], op.words[2], op.words[3], op.words[4]);
    case Kind::command:
      return SendCommands(h, op.command, op.parameter, op.seconds, op.microseconds);
    case Kind::connect:
      return ConnectDevice(h);
    case Kind::disconnect:
      return Disconnect(h);
    default:
      return 0;
  }
}

bool replay(bool tcp, const std::string& endpoint, const std::string& path, const Sync& sync,
            unsigned index) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "replay_host: cannot read %s\n", path.c_str());
    return false;
  }
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(file), {}};
  fieldlink::fuzz::Reader input(data.data(), data.size());
  const std::vector<Op> ops = fieldlink::fuzz::parse_ops(input);

  std::printf("input %s\n", path.substr(path.find_last_of("/\\") + 1).c_str());
  DeviceHandle h = tcp ? CreatePlcDevice("127.0.0.1", std::stoi(endpoint))
                       : CreateWrDevice(endpoint.c_str(), 115200, 'N', 8, 1);
  if (h == nullptr) {
    std::printf("  create failed\n");
    return true;
  }
  report("connect", ConnectDevice(h), nullptr, 0);
  sync.call_over(index);
  for (const Op& op : ops) {
    unsigned short out[kOutWords];
    for (auto& w : out) w = kUntouched;
    unsigned short block[5];
    for (int i = 0; i < 5; ++i) block[i] = op.words[i];
    const int rc = perform(h, op, out, block);
    report(name_of(op.kind), rc, out, kOutWords);
    if (op.kind == Kind::upload)
      std::printf("    block %04x %04x %04x %04x %04x\n", block[0], block[1], block[2], block[3],
                  block[4]);
    sync.call_over(index);
  }
  Disconnect(h);
  DestroyDevice(h);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::string(argv[1]) != "tcp" && std::string(argv[1]) != "rtu")) {
    std::fprintf(stderr, "usage: replay_host tcp|rtu ENDPOINT=INPUT...\n");
    return 2;
  }
  const bool tcp = std::string(argv[1]) == "tcp";
  int first = 2;
  Sync sync;
  unsigned index = 0;
  if (argc >= 5 && std::string(argv[2]) == "--sync") {
    if (!sync.open(std::atoi(argv[3]))) {
      std::fprintf(stderr, "replay_host: cannot reach the device player's sync port\n");
      return 1;
    }
    index = static_cast<unsigned>(std::atoi(argv[4]));
    first = 5;
  }
  for (int i = first; i < argc; ++i, ++index) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || !replay(tcp, arg.substr(0, eq), arg.substr(eq + 1), sync, index))
      return 1;
  }
  return 0;
}
