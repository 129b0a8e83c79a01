// What the proxy benchmarks share: each measure runs a few rounds, the two
// proxies alternating so that neither profits from a quieter moment, and the
// medians are compared.
#pragma once

#include <algorithm>
#include <vector>

namespace tandel::bench {

inline constexpr int kRounds = 3;

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace tandel::bench
