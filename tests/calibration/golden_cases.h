// The inputs of the golden vectors: fixed-seed point sets of every shape plus
// the sizes that the benchmarks use, and evaluations on fitted and on random
// coefficients. Only make_golden uses this; the golden file stores the
// inputs themselves, so the tests need no generator.
#pragma once

#include <cstdint>
#include <vector>

#include "point_sets.h"

namespace fieldlink::calibration::testing {

inline std::vector<PointSet> golden_point_sets() {
  std::vector<PointSet> sets = random_point_sets(0x601DE2, 40);
  SplitMix64 rng(0xF1E1D);
  struct Size {
    Shape shape;
    int n;
    int m;
  };
  static constexpr Size kSizes[] = {
      {Shape::raw_readings, 6, 3},      {Shape::raw_readings, 20, 3},
      {Shape::raw_readings, 50, 4},     {Shape::unit_interval, 255, 12},
      {Shape::unit_interval, 255, 254}, {Shape::raw_readings, 300, 2},
      {Shape::repeated, 40, 5},         {Shape::descending, 9, 0},
  };
  for (const Size& s : kSizes) sets.push_back(make_point_set(rng, s.shape, s.n, s.m));
  // Refused: fewer distinct abscissae than the degree needs.
  PointSet flat = make_point_set(rng, Shape::repeated, 8, 1);
  for (float& v : flat.x) v = 5.5f;
  sets.push_back(flat);
  return sets;
}

struct Evaluation {
  std::uint16_t raw;
  double c[5];
};

// Random readings with random coefficients of every size, scaled so that the
// terms stay comparable; the fitted coefficients are added by the generator.
inline std::vector<Evaluation> random_evaluations(std::uint64_t seed, int count) {
  SplitMix64 rng(seed);
  std::vector<Evaluation> evaluations;
  for (int k = 0; k < count; ++k) {
    Evaluation e{};
    e.raw = static_cast<std::uint16_t>(rng.below(65536));
    double scale = 1.0;
    for (double& c : e.c) {
      c = rng.uniform(-1.0, 1.0) * scale * static_cast<double>(1u << rng.below(20));
      scale /= 65536.0;
    }
    evaluations.push_back(e);
  }
  return evaluations;
}

}  // namespace fieldlink::calibration::testing
