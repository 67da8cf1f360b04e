// What both links keep of their input: the bytes that have arrived and are
// not consumed yet (part of a frame, or frames that came together), and the
// whole frame last taken from them, which the reply PDU points into until
// the next request.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "device/frame.h"

namespace fieldlink::device {

class ReceiveBuffer {
 public:
  // The longest frame of either link: an MBAP header (7 bytes) and the
  // longest PDU; an RTU frame (address, PDU, CRC) is 3 bytes shorter.
  static constexpr std::size_t kMaxFrame = 7 + frame::kMaxPduLength;

  // Where more input goes, and how much came.
  std::span<std::uint8_t> room() { return {input_.data() + size_, input_.size() - size_}; }
  void arrived(std::size_t bytes) { size_ += bytes; }

  const std::uint8_t* data() const { return input_.data(); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> pending() const { return {input_.data(), size_}; }

  // Moves the first `length` bytes, a whole frame, out into taken().
  void take(std::size_t length) {
    std::copy_n(input_.begin(), length, frame_.begin());
    frame_size_ = length;
    drop(length);
  }
  // Drops the first `length` bytes.
  void drop(std::size_t length) {
    // Usually the frame was all there was.
    if (size_ != length) std::memmove(input_.data(), input_.data() + length, size_ - length);
    size_ -= length;
  }
  void clear() { size_ = 0; }

  std::span<const std::uint8_t> taken() const { return {frame_.data(), frame_size_}; }

 private:
  std::array<std::uint8_t, 2 * kMaxFrame> input_{};
  std::size_t size_ = 0;
  std::array<std::uint8_t, kMaxFrame> frame_{};
  std::size_t frame_size_ = 0;
};

}  // namespace fieldlink::device
