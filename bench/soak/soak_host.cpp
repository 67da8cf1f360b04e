#include "soak_host.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace fieldlink::soak {
namespace {

using std::chrono::milliseconds;
using testdevice::Fault;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kTimeout{500};  // the handle's, and the commands'
constexpr milliseconds kWeightTimeout{10000};
constexpr unsigned short kSentinel = 0xDEAD;
// The longest that one request may take when its link keeps breaking: three
// sends with two waits and two reconnections between them, the reply wait,
// and a read's reopening after it; rounded up.
constexpr double kRequestBound = 4.0;
constexpr double kWeightRequestBound = 65.0;  // the same with 10 s waits

uint16_t state_to_host(uint16_t code) {
  switch (code) {
    case 1:
      return 2;
    case 2:
      return 4;
    case 4:
      return 1;
    default:
      return code;
  }
}

uint16_t upload_to_device(uint16_t code) {
  switch (code) {
    case 1:
      return 4;
    case 2:
      return 1;
    case 4:
      return 2;
    default:
      return code;
  }
}

// The fault for one request: each kind with probability `rate`. Delays stay
// clear of the 0.5 s time-out, so that whether a reply was in time is never
// a matter of a millisecond.
testdevice::Policy random_faults(double rate, int max_delay_ms, unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, rate, max_delay_ms](const testdevice::Request&) {
    testdevice::Action a;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double draw = u(*rng);
    if (draw >= rate * (kFaultKinds - 1)) return a;
    const int kind = static_cast<int>(draw / rate) + 1;  // 1 .. kFaultKinds-1 when faulty
    if (kind >= kFaultKinds) return a;                   // rounding at the edge
    a.fault = static_cast<Fault>(kind);
    if (a.fault == Fault::delay) {
      // 1..400 or 601..max_delay_ms
      const int top = max_delay_ms > 600 ? max_delay_ms - 200 : std::min(max_delay_ms, 400);
      std::uniform_int_distribution<int> d(1, std::max(top, 1));
      const int ms = d(*rng);
      a.delay = milliseconds(ms <= 400 ? ms : ms + 200);
    }
    a.bad_echo_address = ((*rng)() & 1) != 0;
    return a;
  };
}

}  // namespace

void Tally::add(const Tally& o) {
  operations += o.operations;
  succeeded += o.succeeded;
  failed += o.failed;
  failed_on_normal_replies += o.failed_on_normal_replies;
  requests += o.requests;
  for (int k = 0; k < kFaultKinds; ++k) faults[k] += o.faults[k];
  violations.insert(violations.end(), o.violations.begin(), o.violations.end());
  slowest = std::max(slowest, o.slowest);
  slowest_weight = std::max(slowest_weight, o.slowest_weight);
}

SoakHost::SoakHost(const HostSettings& settings)
    : settings_(settings),
      device_(settings.rtu ? testdevice::Device::rtu_pty() : testdevice::Device::tcp()),
      rng_(settings.seed) {
  device_->set_policy(
      random_faults(settings.fault_rate, settings.max_delay_ms, settings.seed * 7919u + 1));
  device_->set_monitor([this](const testdevice::Request& r, const testdevice::Reply& reply) {
    std::lock_guard lock(log_mutex_);
    monitor_log_.push_back({r, reply});
  });
  handle_ = settings.rtu ? CreateWrDevice(device_->pty_path().c_str(), 115200, 'N', 8, 1)
                         : CreatePlcDevice("127.0.0.1", device_->port());
  if (handle_ == nullptr || ConnectDevice(handle_) != 0) {
    throw std::runtime_error("host " + std::to_string(settings.index) + ": cannot connect");
  }
}

SoakHost::~SoakHost() {
  Disconnect(handle_);
  DestroyDevice(handle_);
  device_->stop();
}

void SoakHost::run(std::atomic<long>& total, long requests) {
  while (total.load(std::memory_order_relaxed) < requests) {
    const auto before = tally_.requests;
    const int draw = static_cast<int>(rng_() % 1000);
    operate(draw < 4 ? 9 : draw < 44 ? 8 : draw % 8);
    total.fetch_add(tally_.requests - before, std::memory_order_relaxed);
  }
}

// The requests of the operation just made, from the device's own log and,
// beside each, the reply the device planned for it.
std::vector<SoakHost::Logged> SoakHost::take_log() {
  auto requests = device_->requests();
  device_->clear_requests();
  std::vector<Logged> monitored;
  {
    std::lock_guard lock(log_mutex_);
    monitored.swap(monitor_log_);
  }
  if (monitored.size() != requests.size()) {
    violation("the device logged " + std::to_string(requests.size()) + " requests, " +
              std::to_string(monitored.size()) + " reached its policy");
  }
  for (size_t i = 0; i < std::min(requests.size(), monitored.size()); ++i) {
    if (requests[i].adu != monitored[i].request.adu) violation("device log out of order");
  }
  return monitored;
}

bool SoakHost::normal_in_time(const Logged& e, milliseconds timeout) const {
  bool normal = false;
  switch (e.reply.fault) {
    case Fault::none:
    case Fault::delay:
      normal = true;
      break;
    case Fault::wrong_tid:
      normal = settings_.rtu;
      break;  // RTU has no transaction id
    case Fault::bad_echo:
      normal = e.request.function == 3;
      break;
    case Fault::bad_count:
      normal = e.request.function != 3;
      break;
    default:
      break;
  }
  return normal && e.reply.due - e.request.at < timeout;
}

std::vector<uint16_t> SoakHost::reply_words(const Logged& e, bool rtu) {
  // After the header (TCP) or address (RTU), the function code and the byte
  // count; before the CRC (RTU).
  const auto& adu = e.reply.adu;
  const size_t begin = rtu ? 3 : 9;
  const size_t end = adu.size() >= begin + (rtu ? 2 : 0) ? adu.size() - (rtu ? 2 : 0) : 0;
  std::vector<uint16_t> words;
  for (size_t i = begin; i + 1 < end; i += 2)
    words.push_back(static_cast<uint16_t>(adu[i] << 8 | adu[i + 1]));
  return words;
}

void SoakHost::violation(const std::string& what) {
  if (tally_.violations.size() < 50) {
    tally_.violations.push_back("host " + std::to_string(settings_.index) +
                                (settings_.rtu ? " (RTU) " : " (TCP) ") + current_ + ": " + what);
  }
}

void SoakHost::operate(int kind) {
  const uint16_t param = static_cast<uint16_t>(settings_.index + 1);
  std::array<unsigned short, 20> words;
  words.fill(kSentinel);
  unsigned short value = kSentinel;
  unsigned short state = kSentinel;
  std::array<uint16_t, 5> v{};
  for (auto& w : v) w = static_cast<uint16_t>(rng_());

  // The operation: its call, the result it gives on success, the most
  // requests it makes, and its time-out.
  int expected = 1;
  size_t max_requests = 1;
  milliseconds timeout = kTimeout;
  int result = 0;
  uint16_t datas = 0;
  unsigned short block[3] = {static_cast<unsigned short>(rng_() % 6), v[0], v[1]};
  const uint16_t upload_code = upload_to_device(block[0]);
  const uint16_t command3_param = (rng_() & 1) ? param : 0;

  const auto start = Clock::now();
  switch (kind) {
    case 0:
      current_ = "ReadVcc";
      result = ReadVcc(handle_, &value);
      break;
    case 1:
      datas = static_cast<uint16_t>(1 + rng_() % words.size());
      current_ = "ReadDatas(" + std::to_string(datas) + ")";
      expected = datas;
      result = ReadDatas(handle_, words.data(), datas);
      break;
    case 2:
      current_ = "ReadState";
      expected = 3;
      result = ReadState(handle_, &value, &state);
      break;
    case 3:
      current_ = "ResponseState";
      result = ResponseState(handle_, v[0]);
      break;
    case 4:
      current_ = "UploadData";
      expected = 2;
      max_requests = 2;
      result = UploadData(handle_, block, 3);
      break;
    case 5:
      current_ = "WriteParams";
      expected = 5;
      result = WriteParams(handle_, v[0], v[1], v[2], v[3], v[4]);
      break;
    case 6:
      current_ = "SendCommands(4)";
      result = SendCommands(handle_, 4, param, 0, 500000);
      break;
    case 7:
      current_ = "SendCommands(3)";
      max_requests = 2;
      result = SendCommands(handle_, 3, command3_param, 0, 500000);
      break;
    case 8:
      current_ = "ReadWeight";
      timeout = kWeightTimeout;
      result = ReadWeight(handle_, &value);
      break;
    default:
      current_ = "reconnect";
      Disconnect(handle_);
      if (ConnectDevice(handle_) != 0) violation("the device is up, but ConnectDevice failed");
      return;
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  ++tally_.operations;

  const auto log = take_log();
  tally_.requests += static_cast<long>(log.size());
  for (const auto& e : log) ++tally_.faults[static_cast<int>(e.reply.fault)];

  // Every call returns within its bound.
  const double bound =
      static_cast<double>(max_requests) * (kind == 8 ? kWeightRequestBound : kRequestBound);
  if (took.count() > bound) violation("took " + std::to_string(took.count()) + " s");
  auto& slowest = kind == 8 ? tally_.slowest_weight : tally_.slowest;
  slowest = std::max(slowest, took);

  // Nothing reaches the device twice, and no more requests than the
  // operation has.
  if (log.size() > max_requests) violation(std::to_string(log.size()) + " requests");
  for (size_t i = 0; i < log.size(); ++i) {
    for (size_t j = i + 1; j < log.size(); ++j) {
      const auto& a = log[i].request;
      const auto& b = log[j].request;
      if (a.function == b.function && a.address == b.address && a.values == b.values)
        violation("the same request reached the device twice");
    }
  }
  // Command 3: a first stage that was not answered normally is not
  // followed by a second; the first stage issues a parameter some host
  // passed (or the start value 1).
  if (kind == 7) {
    for (size_t i = 0; i < log.size(); ++i) {
      const auto& r = log[i].request;
      if (r.function != 6 || r.values.size() != 1) continue;
      if (r.values[0] >> 8 == 5) {
        if ((r.values[0] & 0xFF) == 0) violation("first stage issued parameter 0");
        if (!normal_in_time(log[i], timeout) && i + 1 < log.size())
          violation("second stage sent after a failed first stage");
      }
    }
  }

  const bool all_normal = std::all_of(log.begin(), log.end(),
                                      [&](const Logged& e) { return normal_in_time(e, timeout); });
  if (result == -1) {
    ++tally_.failed;
    if (all_normal && log.size() == max_requests) ++tally_.failed_on_normal_replies;
    // The host's outputs stay as they were.
    if (value != kSentinel || state != kSentinel ||
        std::any_of(words.begin(), words.end(), [](unsigned short w) { return w != kSentinel; }))
      violation("a failed read wrote the host's outputs");
    return;
  }
  if (result != expected) {
    violation("result " + std::to_string(result) + ", expected " + std::to_string(expected) +
              " or -1");
    return;
  }
  ++tally_.succeeded;

  // Success: the request that decides the result reached the device once
  // and was answered normally and in time.
  if (log.empty()) {
    violation("success without any request at the device");
    return;
  }
  const Logged& last = log.back();
  if (!normal_in_time(last, timeout)) {
    violation(std::string("success on a reply with fault ") +
              testdevice::to_string(last.reply.fault));
    return;
  }
  if (kind == 7 && (log.size() != 2 || !normal_in_time(log[0], timeout)))
    violation("command 3 succeeded without both stages answered normally");

  // What the host got, or what the device now holds, is exactly what the
  // device answered or carried out.
  const auto got = reply_words(last, settings_.rtu);
  auto reg = [&](uint16_t a) { return device_->get_register(a); };
  switch (kind) {
    case 0:
    case 8:
      if (got.size() != 1 || value != got[0]) violation("read a word the device did not send");
      break;
    case 1:
      if (got.size() != datas || !std::equal(got.begin(), got.end(), words.begin()))
        violation("read words the device did not send");
      if (std::any_of(words.begin() + datas, words.end(),
                      [](unsigned short w) { return w != kSentinel; }))
        violation("wrote past the words asked for");
      break;
    case 2:
      if (got.size() != 3 || value != got[2] || state != state_to_host(got[0]))
        violation("read a state the device did not send");
      break;
    case 3:
      if (reg(2) != v[0]) violation("the response state is not on the device");
      break;
    case 4:
      if (reg(3) != v[1] || reg(4) != v[0]) violation("the upload block is not on the device");
      if (log.size() == 2 && normal_in_time(log[0], timeout) && reg(1) != upload_code)
        violation("the upload code is not on the device");
      break;
    case 5:
      for (int k = 0; k < 5; ++k)
        if (reg(static_cast<uint16_t>(5 + k)) != v[k])
          violation("a parameter is not on the device");
      break;
    case 6:
      if (reg(0) != (0x0400 | param)) violation("the command word is not on the device");
      break;
    case 7:
      if (reg(0) != (0x0200 | command3_param)) violation("the second stage is not on the device");
      break;
  }
}

}  // namespace fieldlink::soak
