// Semantic versions: precedence of two version texts (Semantic Versioning 2.0.0) and a small
// range language: comparators (=, <, <=, >, >=), caret and tilde ranges, wildcards (*, x, X),
// hyphen ranges ("1.0 - 2.3") and alternatives joined by "||". Nothing here fails: text that
// does not look like a version is read as far as it goes, missing numbers counting as 0.
//
// Texts end at their length or at a NUL byte, whichever comes first.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvik {

// The parsed form of a version or range operand. A number is present when its flag is set; a
// wildcard or a part that is absent leaves it clear. Numbers are read like semver_compare
// reads them: unsigned 64-bit, 18446744073709551610 and above counting as the largest value.
struct VersionPattern {
    uint64_t major, minor, patch;
    bool has_major, has_minor, has_patch;
    char prerelease[64];  // at most 63 characters, empty when absent
    bool has_prerelease;  // a "-" followed the numbers (even with nothing after it)
};

// -1, 0 or 1: the precedence of a against b. An optional leading "v"/"V"; three dot-separated
// numbers (absent ones 0); a pre-release after "-" compared identifier by identifier; build
// metadata after "+" and anything else ignored.
int semver_compare(std::string_view a, std::string_view b);

VersionPattern semver_parse_pattern(std::string_view text);

// True when version satisfies range.
bool semver_satisfies(std::string_view version, std::string_view range);

}  // namespace tarvik
