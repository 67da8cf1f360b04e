#include "host.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "device/operations.h"
#include "device/register_map.h"
#include "operations_input.h"

namespace fieldlink::fuzz {
namespace {

namespace map = device::map;
[[noreturn]] void broken(const char* what, int op) {
  std::fprintf(stderr, "broken promise (operation %d): %s\n", op, what);
  std::abort();
}
void require(bool condition, const char* what, int op) {
  if (!condition) broken(what, op);
}

constexpr std::uint16_t kUntouched = 0xA5C3;

// One request the operation makes, by its PDU, under its time-out.
struct Request {
  device::frame::Pdu frame;
  map::Timeout timeout;
  std::span<const std::uint8_t> pdu() const { return frame.view(); }
};

// The requests of one operation: none, one or two (command 3, an upload).
struct Requests {
  Requests() = default;
  Requests(std::initializer_list<Request> list) {
    for (const Request& r : list) items[size++] = r;
  }
  const Request* begin() const { return items.data(); }
  const Request* end() const { return items.data() + size; }
  bool empty() const { return size == 0; }
  const Request& operator[](std::size_t i) const { return items[i]; }

  std::array<Request, 2> items{};
  std::size_t size = 0;
};

// A pattern of bytes: -1 marks a byte that may be anything.
struct Pattern {
  void push(int b) { bytes[size++] = b; }
  const int* begin() const { return bytes.data(); }
  const int* end() const { return bytes.data() + size; }

  std::array<int, 2 * device::frame::kMaxPduLength> bytes;
  std::size_t size = 0;
};

Request read(std::uint16_t address, std::uint16_t count, map::Timeout t = map::kDefaultTimeout) {
  return {device::frame::read_holding_registers(address, count), t};
}
Request write(std::uint16_t address, std::uint16_t count, const std::uint16_t* words) {
  return {device::frame::write_multiple_registers(address, count, words), map::kDefaultTimeout};
}
Request command_word(std::uint8_t command, std::uint8_t parameter, map::Timeout t) {
  return {device::frame::write_single_register(map::kCommandRegister,
                                               map::command_word(command, parameter)),
          t};
}

// The parameter that command 3 issues first: the library keeps it for the
// process, and so does this mirror of it.
int remembered_parameter = 1;

class HostRun {
 public:
  HostRun(const Target& target, Peer& peer)
      : transport_(target.transport), target_(target), peer_(peer) {
    expected_.reserve(24);
  }

  // The requests the operation makes, in order (the second stage of command
  // 3 included, which goes out only after a first that was answered), and
  // its result on success.
  Requests requests_of(const Op& op, int& success) const {
    switch (op.kind) {
      case Kind::vcc:
        success = 1;
        return {read(map::kVccRegister, 1)};
      case Kind::weight:
        success = 1;
        return {read(map::kWeightRegister, 1, map::kWeightTimeout)};
      case Kind::datas:
        success = op.count;
        if (op.count > map::kMaxReadRegisters) return {};
        return {read(map::kDataStart, op.count)};
      case Kind::state:
        success = map::kStateCount;
        return {read(map::kStateStart, map::kStateCount)};
      case Kind::response_state:
        success = 1;
        return {write(map::kResponseStateRegister, 1, op.words)};
      case Kind::upload: {
        success = map::kUploadDataCount;
        if (op.count < map::kUploadBlockMinWords) return {};
        const std::uint16_t code = map::upload_to_device(op.words[0]);
        const std::uint16_t data[2] = {op.words[2], op.words[1]};
        return {write(map::kUploadCodeRegister, 1, &code),
                write(map::kUploadDataStart, map::kUploadDataCount, data)};
      }
      case Kind::params:
        success = map::kParamsCount;
        return {write(map::kParamsStart, map::kParamsCount, op.words)};
      case Kind::command: {
        success = 1;
        const map::Timeout t = device::Device::in_force({op.seconds, op.microseconds});
        if (op.command != map::kHostTwoStageCommand)
          return {command_word(static_cast<std::uint8_t>(op.command),
                               static_cast<std::uint8_t>(op.parameter), t)};
        const int grain = op.parameter != 0 ? op.parameter : remembered_parameter;
        return {command_word(map::kCmdIssueGrainType, static_cast<std::uint8_t>(grain),
                             map::kGrainTypeTimeout),
                command_word(map::kCmdSecondStage, static_cast<std::uint8_t>(op.parameter), t)};
      }
      case Kind::connect:
        success = 0;
        return {};
      default:
        success = 0;
        return {};
    }
  }

  void perform(device::Device& device, const Op& op, int index, bool& refuse) {
    int success = 0;
    const Requests requests = requests_of(op, success);
    std::uint16_t out[130];
    std::fill(std::begin(out), std::end(out), kUntouched);
    std::uint16_t block[5];
    std::copy(std::begin(op.words), std::end(op.words), block);

    peer_.set_op(index);
    const auto start = peer_.now();
    int rc = 0;
    switch (op.kind) {
      case Kind::vcc:
        rc = device::read_vcc(device, out);
        break;
      case Kind::weight:
        rc = device::read_weight(device, out);
        break;
      case Kind::datas:
        rc = device::read_datas(device, out, op.count);
        break;
      case Kind::state:
        rc = device::read_state(device, &out[0], op.flag ? &out[0] : &out[1]);
        break;
      case Kind::response_state:
        rc = device::response_state(device, op.words[0]);
        break;
      case Kind::upload:
        rc = device::upload_data(device, block, op.count);
        break;
      case Kind::params: {
        const std::uint16_t(&params)[5] = op.words;
        rc = device::write_params(device, params);
        break;
      }
      case Kind::command:
        if (op.parameter != 0) remembered_parameter = op.parameter;
        rc = device::send_commands(device, op.command, op.parameter, {op.seconds, op.microseconds});
        break;
      case Kind::connect:
        refuse = op.flag;
        rc = device.connect();
        refuse = false;
        break;
      case Kind::disconnect:
        device.disconnect();
        break;
      default:
        break;
    }
    const auto took = peer_.now() - start;
    peer_.settle();

    // Every call returns within its bound: per request at most three sends,
    // two waits of one time-out between them, the reply wait and (RTU,
    // after a failure) the line's falling quiet, each under one time-out;
    // the connections to the peer open at once.
    Clock::duration bound = target_.margin;
    for (const auto& r : requests)
      bound += 4 * map::to_microseconds(r.timeout) / target_.time_divisor;
    require(took <= bound, "a call outlasted its bound", index);

    if (op.kind == Kind::connect) {
      require(rc == (op.flag ? -1 : 0), "connect: 0 when the link opens, -1 when refused", index);
    }
    if (op.kind == Kind::connect || op.kind == Kind::disconnect) {
      expected_.insert(expected_.end(), requests.begin(), requests.end());
      return;
    }
    require(rc == -1 || rc == success, "the result is -1 or the operation's success count", index);
    if (requests.empty()) require(rc == -1, "a refused call fails", index);

    // The upload block changes in place, whatever the result, and nothing
    // else of it.
    if (op.kind == Kind::upload && op.count >= map::kUploadBlockMinWords) {
      require(block[0] == map::upload_to_device(op.words[0]) && block[1] == op.words[2] &&
                  block[2] == op.words[1] && block[3] == op.words[3] && block[4] == op.words[4],
              "the upload block is translated and exchanged in place, and only words 0 to 2",
              index);
    } else if (op.kind == Kind::upload) {
      require(std::equal(std::begin(block), std::end(block), std::begin(op.words)),
              "a refused upload leaves the block alone", index);
    }

    if (rc == -1) {
      require(std::all_of(std::begin(out), std::end(out), [](auto w) { return w == kUntouched; }),
              "outputs untouched on failure", index);
    } else {
      check_success(op, requests, out, index);
    }
    // The second stage of command 3 goes out only after a first that was
    // answered normally.
    if (op.kind == Kind::command && requests.size == 2 && received_in(index, requests[1]))
      require(answered(index, requests[0].pdu(), normal_reply_of(requests[0].pdu(), nullptr)),
              "the second stage of command 3 went out after a first that failed", index);
    expected_.insert(expected_.end(), requests.begin(), requests.end());
  }

  // After the handle is gone and the peer has read everything: each frame
  // the device received is one of the requests made, in order, none twice,
  // each framed right.
  void check_all_received() const {
    std::size_t next = 0;
    int last_tid = -1;
    for (const auto& r : peer_.received()) {
      if (transport_ == Transport::tcp) {
        const int tid = word_at(r.frame, 0);
        require(tid > last_tid, "a request frame reached the device twice (or out of order)", r.op);
        last_tid = tid;
      }
      bool found = false;
      while (next < expected_.size() && !found) found = frame_is(r.frame, expected_[next++].pdu());
      require(found, "the device received a frame that is no request made (or one twice)", r.op);
    }
  }

 private:
  bool frame_is(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> pdu) const {
    const std::uint16_t tid = transport_ == Transport::tcp ? word_at(frame, 0) : 0;
    return is_adu(transport_, frame, tid, kUnit, pdu);
  }

  bool received_in(int op, const Request& request) const {
    for (const auto& r : peer_.received())
      if (r.op == op && frame_is(r.frame, request.pdu())) return true;
    return false;
  }

  // The PDU of a normal reply to `pdu`: -1 marks a byte that may be anything
  // (a register the host is not handed). `words`, if given, are the words
  // the host was handed for a read.
  static Pattern normal_reply_of(std::span<const std::uint8_t> pdu, const Pattern* words) {
    Pattern reply;
    reply.push(pdu[0]);
    if (pdu[0] == map::kFcReadHoldingRegisters) {
      reply.push(static_cast<std::uint8_t>(2 * word_at(pdu, 3)));
      if (words)
        for (const int w : *words) reply.push(w);
      return reply;
    }
    for (std::size_t i = 1; i < 5; ++i) reply.push(pdu[i]);  // the echo
    return reply;
  }

  // Whether the device wrote a whole, well-formed reply to this request of
  // operation `op` that carries `reply` (a PDU pattern): on TCP with the
  // request's transaction identifier, on the connection the request came
  // over; on RTU from unit 1 with a good CRC.
  bool answered(int op, std::span<const std::uint8_t> request_pdu, const Pattern& reply) const {
    Pattern frame;
    if (transport_ == Transport::tcp) {
      for (const auto& r : peer_.received()) {
        if (r.op != op || !frame_is(r.frame, request_pdu)) continue;
        const std::size_t length = reply.size + 1;
        frame.size = 0;
        for (const int b : {static_cast<int>(r.frame[0]), static_cast<int>(r.frame[1]), 0, 0,
                            static_cast<int>(length >> 8), static_cast<int>(length & 0xFF), -1})
          frame.push(b);  // TCP replies' unit goes unchecked
        for (const int b : reply) frame.push(b);
        if (holds(peer_.streams()[static_cast<std::size_t>(r.connection)], frame, 0)) return true;
      }
      return false;
    }
    frame.push(kUnit);
    for (const int b : reply) frame.push(b);
    for (const auto& s : peer_.streams())
      if (holds(s, frame, 2)) return true;
    return false;
  }

  // Whether `stream` holds `pattern` somewhere, followed by its CRC when
  // `crc` is 2.
  static bool holds(const Bytes& stream, const Pattern& pattern, std::size_t crc) {
    const std::size_t size = pattern.size + crc;
    for (std::size_t at = 0; at + size <= stream.size(); ++at) {
      bool match = true;
      for (std::size_t i = 0; i < pattern.size && match; ++i)
        match = pattern.bytes[i] < 0 || stream[at + i] == pattern.bytes[i];
      if (!match) continue;
      if (crc == 0) return true;
      const std::uint16_t sum = crc16({stream.data() + at, pattern.size});
      if (stream[at + pattern.size] == (sum & 0xFF) && stream[at + pattern.size + 1] == (sum >> 8))
        return true;
    }
    return false;
  }

  void check_success(const Op& op, const Requests& requests, const std::uint16_t* out,
                     int index) const {
    // The words a read handed on, as bytes of its reply; -1 where the reply
    // may hold anything.
    Pattern words;
    const auto add = [&words](int w) {
      words.push(w < 0 ? -1 : w >> 8);
      words.push(w < 0 ? -1 : w & 0xFF);
    };
    std::size_t handed = 0;
    switch (op.kind) {
      case Kind::vcc:
      case Kind::weight:
      case Kind::datas:
        handed = requests[0].pdu()[0] == 3 ? word_at(requests[0].pdu(), 3) : 0;
        for (std::size_t i = 0; i < handed; ++i) add(out[i]);
        break;
      case Kind::state:
        // The state word first, then the value word: one word asked for both
        // ends up holding the value.
        handed = op.flag ? 1 : 2;
        add(op.flag ? -1 : map::upload_to_device(out[1]));
        add(-1);
        add(out[0]);
        break;
      default:
        break;
    }
    require(std::all_of(out + handed, out + 130, [](auto w) { return w == kUntouched; }),
            "no output word beyond those the call hands on", index);
    for (const auto& r : requests)
      require(answered(index, r.pdu(), normal_reply_of(r.pdu(), &words)),
              "success without a normal reply to this very request carrying the words handed on",
              index);
  }

  Transport transport_;
  const Target& target_;
  Peer& peer_;
  std::vector<Request> expected_;  // every request the operations made, in order
};

void run_one_input(const Target& target, const std::uint8_t* data, std::size_t size) {
  Reader input(data, size);
  const std::vector<Op> ops = parse_ops(input);
  const int count = static_cast<int>(ops.size());

  Peer& peer = target.peer_for(target.transport, input.rest());
  HostRun host(target, peer);
  {
    bool refuse = false;
    device::Device device(target.make_link(peer, refuse), target.time_divisor);
    require(device.connect() == 0, "connect", -1);
    for (int i = 0; i < count; ++i)
      host.perform(device, ops[static_cast<std::size_t>(i)], i, refuse);
  }
  peer.finish();
  host.check_all_received();
}

}  // namespace
}  // namespace fieldlink::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) std::abort();
  close(null);
  setenv("FIELDLINK_TRACE", "/dev/null", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fieldlink::fuzz;
  run_one_input(kTarget, data, size);
  return 0;
}
