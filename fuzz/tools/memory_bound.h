// What one execution of an input-face target may cost in heap: at most
// per_byte * N + constant bytes live at its peak for an input of N bytes,
// counted above what was live when the execution began (so what the
// target keeps across executions, made before, is not counted). The
// sanitizer's allocator reports every malloc and free, operator new and
// delete included, of every thread, to the hooks installed here; the
// fuzzer's own hooks stay as they are.
//
// FIELDLINK_FUZZ_HEAP=1 writes each execution's "heap: PEAK for N bytes"
// on standard error, to measure a target again (docs/reliability.md).
#pragma once

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "scratch.h"

namespace fieldlink::fuzz {

namespace heap {

// Bytes live now and the most since the execution began; signed, since what
// was live before an execution may be freed during it.
inline std::atomic<long long> live{0};
inline std::atomic<long long> peak{0};

// Not instrumented: they run for every allocation, the fuzzer's too.
#define FIELDLINK_HEAP_HOOK __attribute__((no_sanitize("address", "undefined")))

FIELDLINK_HEAP_HOOK inline void on_malloc(const volatile void*, std::size_t size) {
  const long long now = live.fetch_add(static_cast<long long>(size), std::memory_order_relaxed) +
                        static_cast<long long>(size);
  long long most = peak.load(std::memory_order_relaxed);
  while (now > most && !peak.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
  }
}

FIELDLINK_HEAP_HOOK inline void on_free(const volatile void* p) {
  // Called before the block is released: its size is still known.
  if (p == nullptr) return;
  const auto size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
  live.fetch_sub(static_cast<long long>(size), std::memory_order_relaxed);
}

inline void install() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  require(installed, "the heap hooks are installed");
}

}  // namespace heap

// Measures the execution it lives through; when it ends, breaks the
// promise if the peak passed per_byte * size + constant.
class MemoryBound {
 public:
  MemoryBound(std::size_t size, std::size_t per_byte, std::size_t constant)
      : size_(size), limit_(static_cast<long long>(per_byte * size + constant)) {
    heap::install();
    start_ = heap::live.load(std::memory_order_relaxed);
    heap::peak.store(start_, std::memory_order_relaxed);
  }
  ~MemoryBound() {
    const long long used = heap::peak.load(std::memory_order_relaxed) - start_;
    static const bool show = std::getenv("FIELDLINK_FUZZ_HEAP") != nullptr;
    if (show || used > limit_)
      std::fprintf(stderr, "heap: %lld for %zu bytes (at most %lld)\n", used, size_, limit_);
    require(used <= limit_, "an input of N bytes costs at most the documented heap");
  }
  MemoryBound(const MemoryBound&) = delete;
  MemoryBound& operator=(const MemoryBound&) = delete;

 private:
  std::size_t size_;
  long long limit_;
  long long start_ = 0;
};

}  // namespace fieldlink::fuzz
