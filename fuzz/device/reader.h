// Reads the fuzzer's input from the front; bytes past its end read as zero,
// so that a short input still describes a whole run (zero is the plain case:
// a normal reply).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fieldlink::fuzz {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t word() {
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>((high << 8) | byte());
  }
  // What is left, for a second reader.
  Reader rest() const { return {data_ + at_, at_ < size_ ? size_ - at_ : 0}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace fieldlink::fuzz
