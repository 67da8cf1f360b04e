// Reproducible calibration point sets for the bit-exactness tests and the
// golden-vector generator: a fixed-seed generator (SplitMix64, so the same
// seed gives the same sets with every compiler and library) and a few shapes
// of data that a calibration meets, in many sizes and degrees.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace fieldlink::calibration::testing {

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound).
  std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % bound); }
  // Uniform in [lo, hi), from 53 random bits.
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(next() >> 11) * 0x1p-53);
  }

 private:
  std::uint64_t state_;
};

// How many different abscissae; -0 and +0 are one.
inline std::size_t distinct_abscissae(const std::vector<float>& x) {
  std::set<float> seen;
  for (float v : x) seen.insert(v == 0.0f ? 0.0f : v);
  return seen.size();
}

struct PointSet {
  std::vector<float> x;
  std::vector<float> y;
  int m = 0;
};

enum class Shape {
  raw_readings,   // ascending 16-bit readings against reference weights
  unit_interval,  // unsorted abscissae in [-1, 1], arbitrary ordinates
  repeated,       // few distinct abscissae, each met several times
  descending,     // evenly spaced abscissae from the top down, small values
};

// One point set of n points for a fit of degree m; needs n >= max(m, 1) + 1.
inline PointSet make_point_set(SplitMix64& rng, Shape shape, int n, int m) {
  PointSet set;
  set.m = m;
  set.x.resize(static_cast<std::size_t>(n));
  set.y.resize(static_cast<std::size_t>(n));
  const int top = std::max(m, 1);
  switch (shape) {
    case Shape::raw_readings: {
      double reading = rng.uniform(0.0, 2000.0);
      const double step = 64000.0 / n;
      const double gain = rng.uniform(0.01, 2.0);
      const double bend = rng.uniform(-1e-6, 1e-6);
      for (int i = 0; i < n; ++i) {
        const double r = static_cast<double>(static_cast<int>(reading));
        set.x[i] = static_cast<float>(r);
        set.y[i] = static_cast<float>(gain * r + bend * r * r + rng.uniform(-0.5, 0.5));
        reading += rng.uniform(0.5, 1.0) * step;
      }
      break;
    }
    case Shape::unit_interval:
      for (int i = 0; i < n; ++i) {
        set.x[i] = static_cast<float>(rng.uniform(-1.0, 1.0));
        set.y[i] = static_cast<float>(rng.uniform(-100.0, 100.0));
      }
      break;
    case Shape::repeated: {
      // top + 1 distinct values at least, and usually a few more.
      const int distinct = std::min(n, top + 1 + static_cast<int>(rng.below(3)));
      std::vector<float> pool(static_cast<std::size_t>(distinct));
      for (int d = 0; d < distinct; ++d) pool[d] = static_cast<float>(10 * d) + 0.25f;
      for (int i = 0; i < n; ++i) {
        set.x[i] = i < distinct ? pool[i] : pool[rng.below(static_cast<std::uint32_t>(distinct))];
      }
      for (int i = n - 1; i > 0; --i) std::swap(set.x[i], set.x[rng.below(i + 1)]);
      for (int i = 0; i < n; ++i) {
        set.y[i] = static_cast<float>(0.5 * set.x[i] + rng.uniform(-3.0, 3.0));
      }
      break;
    }
    case Shape::descending: {
      const double spacing = rng.uniform(0.001, 0.1);
      for (int i = 0; i < n; ++i) {
        const double v = spacing * (n - 1 - i);
        set.x[i] = static_cast<float>(v);
        set.y[i] = static_cast<float>(1.0 + v - 0.3 * v * v + rng.uniform(-1e-3, 1e-3));
      }
      break;
    }
  }
  return set;
}

// count point sets of every shape, with sizes from 2 to 255 points and
// degrees from 0 up to n - 1 (mostly low, as calibrations are, but high
// degrees too, where single precision overflows).
inline std::vector<PointSet> random_point_sets(std::uint64_t seed, int count) {
  static constexpr int kSizes[] = {2, 3, 4, 5, 6, 7, 9, 12, 16, 20, 31, 50, 64, 100, 128, 200, 255};
  SplitMix64 rng(seed);
  std::vector<PointSet> sets;
  sets.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    const int n = kSizes[rng.below(sizeof kSizes / sizeof kSizes[0])];
    // A quarter each: degree 0 or 1; 2 to 4; any degree below n; n - 1, which
    // interpolates.
    int m;
    switch (rng.below(4)) {
      case 0:
        m = static_cast<int>(rng.below(2));
        break;
      case 1:
        m = 2 + static_cast<int>(rng.below(3));
        break;
      case 2:
        m = static_cast<int>(rng.below(static_cast<std::uint32_t>(n)));
        break;
      default:
        m = n - 1;
        break;
    }
    m = std::min(m, n - 1);
    const Shape shape = static_cast<Shape>(rng.below(4));
    sets.push_back(make_point_set(rng, shape, n, m));
  }
  return sets;
}

}  // namespace fieldlink::calibration::testing
