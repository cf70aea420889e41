// Quantiles of timings: the checks that must hold on a loaded machine look at
// most of the measurements, not at the single worst one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// The nearest-rank q-quantile (0 < q <= 1): the smallest value that at least
// the fraction q of `values` does not exceed. 0 for no values.
template <class T>
T Quantile(std::vector<T> values, double q) {
    if (values.empty()) {
        return T();
    }
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(q * static_cast<double>(values.size()));
    const size_t at = rank < 1.0 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(at, values.size() - 1)];
}
