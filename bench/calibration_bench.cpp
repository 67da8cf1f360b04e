// Cost of the calibration exports. Linearize should grow as m*n (the passes
// over the points) plus m^2 (the coefficient rows), with one allocation per
// call for the work storage; CalcValue is a handful of double operations.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fieldlink.h"

namespace {

// Calibration-like points: readings spread over the 16-bit range for low
// degrees; for high degrees abscissae in [-1, 1], where single precision
// holds out longest (the fit still runs its whole course when it overflows).
struct Points {
  std::vector<float> x, y;
};

Points make_points(int n, int m) {
  Points p;
  std::uint32_t state = 12345u + static_cast<std::uint32_t>(n * 31 + m);
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) * 0x1p-24f;  // [0, 1)
  };
  for (int i = 0; i < n; ++i) {
    const float x = m <= 4 ? 60000.0f * static_cast<float>(i) / static_cast<float>(n)
                           : 2.0f * static_cast<float>(i) / static_cast<float>(n - 1) - 1.0f;
    p.x.push_back(x);
    p.y.push_back(0.5f * x + next());
  }
  return p;
}

void BM_Linearize(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const Points p = make_points(n, m);
  std::vector<double> c(static_cast<std::size_t>(m > 1 ? m : 1) + 1);
  for (auto _ : state) {
    int result = Linearize(p.x.data(), p.y.data(), c.data(), m, n);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  // The work the fit does, for comparing sizes: point passes and row updates.
  state.counters["m*n+m^2"] = static_cast<double>(m) * n + static_cast<double>(m) * m;
}
BENCHMARK(BM_Linearize)
    ->ArgNames({"n", "m"})
    ->Args({6, 3})
    ->Args({20, 3})
    ->Args({50, 4})
    ->Args({255, 12})
    ->Args({255, 254});

void BM_CalcValue(benchmark::State& state) {
  unsigned short raw = 0;
  double c[5] = {0.25, 1.5e-3, -2.0e-9, 3.0e-14, -1.0e-19};
  for (auto _ : state) {
    benchmark::DoNotOptimize(c);
    double v = CalcValue(raw, c[0], c[1], c[2], c[3], c[4]);
    benchmark::DoNotOptimize(v);
    raw = static_cast<unsigned short>(raw + 7919);
  }
}
BENCHMARK(BM_CalcValue);

}  // namespace
