// A fit of up to 255 points keeps its work storage on the stack and
// allocates nothing; a larger one obtains it in one allocation and nothing
// else. The evaluation allocates nothing. Counted by replacing the global operator new
// of this program, which the shared library's calls resolve to (ELF symbol
// interposition), so this test is built for the native library only; the DLL
// carries its own statically linked allocator.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#include "fieldlink.h"
#include "point_sets.h"

namespace {

// Not thread-safe, and need not be: the counted calls run on one thread.
bool g_counting = false;
int g_allocations = 0;

void* counted_allocation(std::size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace fieldlink::calibration::testing {
namespace {

template <typename Call>
int allocations_during(Call call) {
  g_allocations = 0;
  g_counting = true;
  call();
  g_counting = false;
  return g_allocations;
}

TEST(Allocation, NoneUpTo255PointsOneBlockBeyond) {
  SplitMix64 rng(0xA110C);
  struct Size {
    int n;
    int m;
    int allocations;
  };
  for (const Size s : {Size{6, 3, 0}, Size{20, 0, 0}, Size{255, 12, 0}, Size{255, 254, 0},
                       Size{1000, 4, 1}, Size{1000, 999, 1}}) {
    const PointSet set = make_point_set(rng, Shape::unit_interval, s.n, s.m);
    std::vector<double> c(static_cast<std::size_t>(s.m > 1 ? s.m : 1) + 1);
    EXPECT_EQ(
        allocations_during([&] { Linearize(set.x.data(), set.y.data(), c.data(), set.m, s.n); }),
        s.allocations)
        << "n = " << s.n << ", m = " << s.m;
  }
}

TEST(Allocation, RefusedArgumentsAllocateNothing) {
  const float x[] = {1, 2, 3};
  double c[5];
  EXPECT_EQ(allocations_during([&] { Linearize(x, x, c, 3, 3); }), 0);  // m >= n
  EXPECT_EQ(allocations_during([&] { Linearize(x, x, c, 1, 0); }), 0);  // no points
  EXPECT_EQ(allocations_during([&] { Linearize(nullptr, x, c, 1, 3); }), 0);
}

TEST(Allocation, CalcValueAllocatesNothing) {
  EXPECT_EQ(allocations_during([] { CalcValue(1234, 1.0, 2.0, 3.0, 4.0, 5.0); }), 0);
}

}  // namespace
}  // namespace fieldlink::calibration::testing
