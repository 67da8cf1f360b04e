#include "peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace fieldlink::fuzz {
namespace {

// Between two writes of one answer, so that the host sees them apart.
constexpr useconds_t kPieceGap = 100;

}  // namespace

Peer::Peer(Transport transport, Reader script) : transport_(transport), script_(script) {
  for (int i = 0; i < 125; ++i) registers_[i] = static_cast<std::uint16_t>(0x5A5A ^ (i * 0x0101));
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  thread_ = std::thread([this] { run(); });
}

Peer::~Peer() {
  finish();
  close(wake_[0]);
  close(wake_[1]);
}

void Peer::attach(int fd) {
  std::lock_guard lock(mutex_);
  attached_.push_back(fd);
  [[maybe_unused]] const auto n = write(wake_[1], "a", 1);
}

void Peer::set_op(int op) {
  std::lock_guard lock(mutex_);
  op_ = op;
}

void Peer::settle() {
  std::unique_lock lock(mutex_);
  settle_wanted_ = true;
  [[maybe_unused]] const auto n = write(wake_[1], "s", 1);
  settled_.wait(lock, [this] { return !settle_wanted_; });
}

void Peer::finish() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    [[maybe_unused]] const auto n = write(wake_[1], "f", 1);
  }
  thread_.join();
}

void Peer::run() {
  for (;;) {
    bool settle = false;
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      for (int fd : attached_) {
        connections_.push_back({fd, static_cast<int>(streams_.size()), {}});
        streams_.emplace_back();
      }
      attached_.clear();
      settle = settle_wanted_;
      stop = stopping_;
    }
    if (stop && connections_.empty()) return;
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    for (const auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    // Settling looks without waiting; at the end the host has closed its
    // ends, so every connection reports its end at once.
    const int rc = poll(fds.data(), fds.size(), settle ? 0 : stop ? 2000 : -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0 && stop) {
      std::fprintf(stderr, "broken promise: a connection is still open after the handle is gone\n");
      std::abort();
    }
    if (rc == 0 && settle) {
      std::lock_guard lock(mutex_);
      settle_wanted_ = false;
      settled_.notify_all();
      continue;
    }
    if (fds[0].revents & POLLIN) {
      char sink[64];
      while (read(wake_[0], sink, sizeof sink) > 0) {
      }
    }
    for (std::size_t i = fds.size() - 1; i >= 1; --i) {
      if (fds[i].revents == 0) continue;
      Connection& c = connections_[i - 1];
      if (!read_from(c)) {
        close_connection(c);
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
  }
}

bool Peer::read_from(Connection& c) {
  std::uint8_t buffer[512];
  for (;;) {
    const ssize_t n = read(c.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return false;  // closed (a pseudo-terminal says EIO)
    c.input.insert(c.input.end(), buffer, buffer + n);
  }
  while (const std::size_t size = request_size(transport_, c.input)) {
    const Bytes request(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(size));
    c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(size));
    answer(c, request);
    if (c.fd < 0) return false;
  }
  return true;
}

void Peer::close_connection(Connection& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

Bytes Peer::normal_reply(std::span<const std::uint8_t> pdu) {
  const std::uint8_t function = pdu.empty() ? 0 : pdu[0];
  const auto exception = [function](std::uint8_t code) {
    return Bytes{static_cast<std::uint8_t>(function | 0x80), code};
  };
  if (pdu.size() < 5) return exception(3);
  const std::uint16_t address = word_at(pdu, 1);
  const std::uint16_t second = word_at(pdu, 3);
  Bytes reply{function};
  switch (function) {
    case 3:
      if (address + second > 125 || second > 125) return exception(2);
      reply.push_back(static_cast<std::uint8_t>(2 * second));
      for (int i = 0; i < second; ++i) put_word(reply, registers_[address + i]);
      return reply;
    case 6:
      if (address >= 125) return exception(2);
      registers_[address] = second;
      return {pdu.begin(), pdu.begin() + 5};
    case 16:
      if (address + second > 125 || pdu.size() < 6u + 2u * second) return exception(2);
      for (int i = 0; i < second; ++i) registers_[address + i] = word_at(pdu, 6 + 2 * i);
      return {pdu.begin(), pdu.begin() + 5};
    default:
      return exception(1);
  }
}

void Peer::answer(Connection& c, const Bytes& request) {
  const std::uint16_t tid = transport_ == Transport::tcp ? word_at(request, 0) : 0;
  const auto pdu = pdu_of(transport_, request);
  {
    std::lock_guard lock(mutex_);
    received_.push_back({request, op_, c.index});
  }
  const Bytes normal = adu(transport_, tid, kUnit, normal_reply(pdu));

  // The step: how many pieces (none: silence), closing after them or not,
  // how the bytes are split into writes.
  const std::uint8_t step = script_.byte();
  const int pieces = ((step & 3) + 1) % 4;
  const bool close_after = (step & 4) != 0;
  const int split = (step >> 3) & 3;
  Bytes out;
  std::vector<std::size_t> cuts;
  for (int i = 0; i < pieces; ++i) {
    Bytes piece = normal;
    switch (script_.byte() % 8) {
      case 0:  // the normal reply
        break;
      case 1:  // an exception
        piece = adu(
            transport_, tid, kUnit,
            Bytes{static_cast<std::uint8_t>(pdu.empty() ? 0x80 : pdu[0] | 0x80), script_.byte()});
        break;
      case 2: {  // garbage
        piece.assign(script_.byte() % 32, 0);
        for (auto& b : piece) b = script_.byte();
        break;
      }
      case 3: {  // one byte changed, nothing mended
        const std::size_t at = script_.byte() % piece.size();
        piece[at] = script_.byte();
        break;
      }
      case 4: {  // one byte changed, the frame kept whole: the length or CRC mended
        const std::size_t at = script_.byte() % piece.size();
        piece[at] = script_.byte();
        if (!(transport_ == Transport::tcp && (at == 4 || at == 5))) fix_up(transport_, piece);
        break;
      }
      case 5:  // cut short
        piece.resize(script_.byte() % piece.size());
        break;
      case 6:  // the previous request's reply once more
        if (!last_reply_.empty()) piece = last_reply_;
        break;
      case 7: {  // another transaction (TCP), another unit (RTU)
        const std::uint8_t other = script_.byte();
        if (transport_ == Transport::tcp) {
          const auto id = static_cast<std::uint16_t>(tid + other - 128);
          piece[0] = static_cast<std::uint8_t>(id >> 8);
          piece[1] = static_cast<std::uint8_t>(id & 0xFF);
        } else {
          piece[0] = other;
          fix_up(transport_, piece);
        }
        break;
      }
    }
    out.insert(out.end(), piece.begin(), piece.end());
    cuts.push_back(out.size());
  }
  last_reply_ = normal;

  if (split == 2) {
    const std::size_t chunk = script_.byte() % 7 + 1;
    cuts.clear();
    for (std::size_t at = chunk; at < out.size(); at += chunk) cuts.push_back(at);
  } else if (split == 3) {
    cuts.assign(1, script_.byte() % (out.size() + 1));
  } else if (split == 0) {
    cuts.clear();
  }
  cuts.push_back(out.size());
  {
    std::lock_guard lock(mutex_);
    streams_[static_cast<std::size_t>(c.index)].insert(
        streams_[static_cast<std::size_t>(c.index)].end(), out.begin(), out.end());
  }
  std::size_t from = 0;
  for (const std::size_t to : cuts) {
    if (to <= from || to > out.size()) continue;
    if (from > 0) usleep(kPieceGap);
    // A host that has gone away fails the write; what it would have seen
    // does not matter then.
    if (transport_ == Transport::tcp) [[maybe_unused]]
      const auto n = send(c.fd, out.data() + from, to - from, MSG_NOSIGNAL);
    else [[maybe_unused]]
      const auto n = write(c.fd, out.data() + from, to - from);
    from = to;
  }
  if (close_after) close_connection(c);
}

}  // namespace fieldlink::fuzz
