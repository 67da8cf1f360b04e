// Modbus RTU on a pseudo-terminal, or on a serial port that exists already.
// On a pseudo-terminal the device owns the master side; the
// code under test opens the slave side by its path as if it were a serial
// port. A pty moves bytes without any notion of baud rate or parity, so
// whatever line settings the slave side gets, the master side sees the bytes
// as they were written.
//
// Frames are cut by their function code (3 and 6: 8 bytes; 16: 9 bytes plus
// its byte count), checked by CRC and answered. A frame of another function
// ends when the line has been quiet for kQuietMs. Bytes that make no valid
// frame within kStaleMs of the last byte are thrown away, which also
// resynchronises the device after noise.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend.h"

namespace fieldlink::testdevice::detail {
namespace {

constexpr int kQuietMs = 20;
constexpr int kStaleMs = 100;
constexpr int kIdleWaitMs = 200;
constexpr std::size_t kMaxAdu = 256;

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("testdevice: " + what + ": " + std::strerror(errno));
}

void frame_rtu(const Request& request, const uint8_t* pdu, std::size_t size, bool /*wrong_tid*/,
               Bytes& adu) {
  adu.resize(size + 3);
  adu[0] = request.unit;
  std::copy_n(pdu, size, adu.begin() + 1);
  const uint16_t crc = crc16(adu.data(), size + 1);
  adu[size + 1] = static_cast<uint8_t>(crc & 0xFF);
  adu[size + 2] = static_cast<uint8_t>(crc >> 8);
}

// The length of the request frame that starts `buffer`, if its function code
// tells it (0: not known yet or not from the function code).
std::size_t expected_length(const Bytes& buffer) {
  if (buffer.size() < 2) return 0;
  switch (buffer[1]) {
    case 3:
    case 6:
      return 8;
    case 16:
      return buffer.size() < 7 ? 0 : 9 + std::size_t{buffer[6]};
    default:
      return 0;
  }
}

bool crc_ok(const Bytes& adu) {
  if (adu.size() < 4) return false;
  const uint16_t crc = crc16(adu.data(), adu.size() - 2);
  return adu[adu.size() - 2] == (crc & 0xFF) && adu[adu.size() - 1] == (crc >> 8);
}

speed_t speed_of(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      throw std::runtime_error("testdevice: unsupported baud rate " + std::to_string(baud));
  }
}

class RtuBackend final : public Device::Backend {
 public:
  // On a new pseudo-terminal (settings null), or on the serial port named.
  explicit RtuBackend(const SerialSettings* settings) : mailbox_([this] { wake(); }) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw failure("pipe2");
    try {
      if (settings) {
        open_serial(*settings);
      } else {
        open_pty();
      }
    } catch (...) {
      close_all();
      throw;
    }
    thread_ = std::thread([this] { serve(); });
    mailbox_.started(thread_.get_id());
  }

  ~RtuBackend() override {
    stop();
    close_all();
  }

  std::string pty_path() const override { return path_; }

  void go_away() override {
    mailbox_.run([this] { away_ = true; });
  }
  void come_back() override {
    mailbox_.run([this] { away_ = false; });
  }

  void close_pty_master() override {
    mailbox_.run([this] {
      close_fd(master_);
      close_fd(slave_hold_);
      input_.clear();
      output_.clear();
    });
  }

  void stop() override {
    stopping_ = true;
    if (std::this_thread::get_id() == thread_.get_id()) return;
    wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void close_all() {
    close_fd(master_);
    close_fd(slave_hold_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
  }

  void wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  }

  void open_pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) throw failure("posix_openpt");
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw failure("grantpt/unlockpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) throw failure("ptsname_r");
    path_ = name;
    // The device keeps the slave side open itself: otherwise the master
    // reports a hang-up each time the code under test closes its port, and
    // the pty would vanish once nobody holds the slave.
    slave_hold_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_hold_ < 0) throw failure("open " + path_);
    // Raw from the start: no echo of what the device writes, no line
    // editing, no translation of CR or NL, until (and after) the code under
    // test puts its own settings in force.
    termios tio{};
    if (::tcgetattr(slave_hold_, &tio) != 0) throw failure("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(slave_hold_, TCSANOW, &tio) != 0) throw failure("tcsetattr");
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) throw failure("fcntl");
  }

  void open_serial(const SerialSettings& settings) {
    path_ = settings.device;
    master_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0) throw failure("open " + path_);
    termios tio{};
    if (::tcgetattr(master_, &tio) != 0) throw failure("tcgetattr " + path_);
    ::cfmakeraw(&tio);
    const speed_t speed = speed_of(settings.baud);
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    switch (settings.data_bits) {
      case 5:
        tio.c_cflag |= CS5;
        break;
      case 6:
        tio.c_cflag |= CS6;
        break;
      case 7:
        tio.c_cflag |= CS7;
        break;
      default:
        tio.c_cflag |= CS8;
        break;
    }
    if (settings.parity == 'E') tio.c_cflag |= PARENB;
    if (settings.parity == 'O') tio.c_cflag |= PARENB | PARODD;
    if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
    if (::tcsetattr(master_, TCSANOW, &tio) != 0) throw failure("tcsetattr " + path_);
  }

  void serve() {
    while (!stopping_) {
      mailbox_.deliver();
      std::optional<Clock::time_point> next;
      if (!output_.empty()) next = output_.front().due;
      if (!input_.empty()) {
        // Wake up when the line turns quiet (a frame of an unknown length
        // ends), and again when the bytes kept go stale.
        auto check = last_byte_ + std::chrono::milliseconds(kQuietMs);
        if (check <= Clock::now()) check = last_byte_ + std::chrono::milliseconds(kStaleMs);
        if (!next || check < *next) next = check;
      }
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
      const nfds_t count = master_ >= 0 ? 2 : 1;
      if (::poll(fds, count, wait_ms(next, kIdleWaitMs)) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents != 0) {
        char buffer[64];
        while (::read(wake_[0], buffer, sizeof buffer) > 0) {
        }
      }
      if (count == 2 && fds[1].revents != 0) read_line();
      cut_frames();
      send_due();
    }
    mailbox_.finished();
  }

  void read_line() {
    uint8_t buffer[512];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      // Nothing to read after all (EAGAIN), or the line broke (EIO once no
      // slave is open, which the device's own hold prevents): a short pause
      // keeps a broken line from spinning the thread.
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    if (away_) return;  // switched off: what arrives is lost
    input_.insert(input_.end(), buffer, buffer + n);
    last_byte_ = Clock::now();
  }

  void cut_frames() {
    while (!input_.empty()) {
      const bool quiet = Clock::now() - last_byte_ >= std::chrono::milliseconds(kQuietMs);
      const bool stale = Clock::now() - last_byte_ >= std::chrono::milliseconds(kStaleMs);
      std::size_t length = expected_length(input_);
      if (length == 0 && input_.size() >= 2 && quiet) length = input_.size();  // other functions
      if (length == 0 || length > kMaxAdu || input_.size() < length) {
        if (stale || input_.size() > kMaxAdu) input_.clear();
        return;
      }
      Bytes adu(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
      if (!crc_ok(adu)) {
        input_.clear();  // noise: drop everything and wait for a quiet line
        return;
      }
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
      handle(std::move(adu));
    }
  }

  void handle(Bytes adu) {
    Request request;
    request.unit = adu[0];
    request.at = last_byte_;
    parse_pdu(adu.data() + 1, adu.size() - 3, request);
    request.adu = std::move(adu);
    core.record(request);
    if (request.unit != kUnit) return;  // another device's frame, or a broadcast
    const Clock::time_point queue_end = output_.empty() ? Clock::time_point{} : output_.back().due;
    Pending reply;
    // Closing the link has no meaning on a serial line: drop and reset come
    // out as silence.
    if (core.serve(request, frame_rtu, queue_end, reply) && !reply.bytes.empty())
      output_.push_back(std::move(reply));
  }

  void send_due() {
    // Replies due together go out in one write, back to back, as a line
    // carries them: no gap between them that a scheduler could widen.
    const auto now = Clock::now();
    Bytes due;
    while (!output_.empty() && output_.front().due <= now) {
      Pending p = std::move(output_.front());
      output_.pop_front();
      if (away_ || master_ < 0) continue;
      due.insert(due.end(), p.bytes.begin(), p.bytes.end());
    }
    if (!due.empty()) write_all(due);
  }

  void write_all(const Bytes& bytes) {
    std::size_t done = 0;
    for (int attempts = 0; done < bytes.size() && attempts < 50; ++attempts) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      } else {
        pollfd out{master_, POLLOUT, 0};
        ::poll(&out, 1, 10);
      }
    }
  }

  std::string path_;
  int master_ = -1;
  int slave_hold_ = -1;
  int wake_[2] = {-1, -1};
  // The device's thread only:
  Bytes input_;
  Clock::time_point last_byte_;
  std::deque<Pending> output_;
  bool away_ = false;
  std::atomic<bool> stopping_{false};
  Mailbox mailbox_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Device::Backend> make_rtu_backend() {
  return std::make_unique<RtuBackend>(nullptr);
}
std::unique_ptr<Device::Backend> make_serial_backend(const SerialSettings& settings) {
  return std::make_unique<RtuBackend>(&settings);
}
bool rtu_backend_supported() { return true; }

}  // namespace fieldlink::testdevice::detail
