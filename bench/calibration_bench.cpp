// Cost of the calibration exports. Linearize should grow as m*n (the passes
// over the points) plus m^2 (the coefficient rows), with one allocation per
// call for the work storage; CalcValue is a handful of double operations.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fieldlink.h"
#include "plain_fit.h"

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

// One fit per iteration of `fit` (Linearize, or its plain C peer) at the
// benchmark's size.
template <int (*fit)(const float*, const float*, double*, int, int)>
void run_fit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const Points p = make_points(n, m);
  std::vector<double> c(static_cast<std::size_t>(m > 1 ? m : 1) + 1);
  for (auto _ : state) {
    int result = fit(p.x.data(), p.y.data(), c.data(), m, n);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  // The work the fit does, for comparing sizes: point passes and row updates.
  state.counters["m*n+m^2"] = static_cast<double>(m) * n + static_cast<double>(m) * m;
}

int linearize(const float* x, const float* y, double* c, int m, int n) {
  return Linearize(x, y, c, m, n);
}

void BM_Linearize(benchmark::State& state) { run_fit<linearize>(state); }
void BM_PlainC(benchmark::State& state) { run_fit<plain_fit>(state); }

// Every size from 3 points of degree 1 up to 255 points of degree 4 that a
// calibration meets, and two large ones; each fit registered beside its
// plain C peer, so that the two run one after the other.
const bool registered = [] {
  for (const auto& [n, m] : {std::pair{3, 1},
                             {4, 2},
                             {5, 3},
                             {6, 3},
                             {6, 4},
                             {10, 2},
                             {20, 3},
                             {50, 4},
                             {100, 4},
                             {255, 1},
                             {255, 4},
                             {255, 12},
                             {255, 254}}) {
    benchmark::RegisterBenchmark("BM_Linearize", BM_Linearize)->ArgNames({"n", "m"})->Args({n, m});
    benchmark::RegisterBenchmark("BM_PlainC", BM_PlainC)->ArgNames({"n", "m"})->Args({n, m});
  }
  return true;
}();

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
