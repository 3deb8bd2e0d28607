// The generated expected values of the Math tests (tests/tools/gen_math_expected.py writes
// math_expected.inc) and the row types they fill.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace math_expected {

constexpr double NAN_V = std::numeric_limits<double>::quiet_NaN();
constexpr double INF_V = std::numeric_limits<double>::infinity();

struct LibmCase {
    const char* name;
    int entry;      // function number in the Math module
    int argc;
    double args[4];
    uint64_t expected;  // bits of the expected double
    bool nil;           // the native gives nil
};

struct SpecialCase {
    const char* name;
    double a, b, x;  // GammaP/GammaQ take (a, x), Beta/LnBeta (a, b), Digamma (x)
    double value;
    double tolerance;  // relative, or absolute where the value is below 1
};

struct StatsSet {
    const char* name;
    bool ints;  // every item an integer
    int n;
    double items[256];
    double mean, median, variance, stddev, mode;
};

struct PcgVector {
    int64_t seed;
    uint32_t outputs[6];
    double floats[3];
    int64_t dice[8];
    int64_t wide[2];
    double normals[2];
};

#include "math_expected.inc"

}  // namespace math_expected
