// Semantic-version precedence (the Semantic Versioning 2.0.0 ordering and the lenient reading
// of odd texts) and the range language.
#include <gtest/gtest.h>

#include <string>

#include "lib/mathcrypto/util_semver.h"

namespace tarvik {
namespace {

TEST(SemverTest, PrecedenceListOfSemanticVersioning) {
    const char* ordered[] = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "2.0.0", "2.1.0", "2.1.1",
    };
    const size_t n = sizeof ordered / sizeof *ordered;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            EXPECT_EQ(semver_compare(ordered[i], ordered[j]), i < j ? -1 : i > j ? 1 : 0)
                << ordered[i] << " vs " << ordered[j];
}

TEST(SemverTest, LenientReadingOfVersionTexts) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"1.2.3", "1.2.3", 0},
        {"v1.2.3", "1.2.3", 0},
        {"V1.2.3", "v1.2.3", 0},
        {"1.2", "1.2.0", 0},
        {"1.10.0", "1.9.0", 1},
        {"1.0.0+build.5", "1.0.0", 0},
        {"1.0.0-alpha+x", "1.0.0-alpha", 0},
        {"1.0.0-alpha+x.1", "1.0.0-alpha", 0},  // "+" ends the pre-release
        {"1.2.3.4", "1.2.3", 0},
        {"release", "0.0.0", 0},
        {"", "0", 0},
        {"01.002.0003", "1.2.3", 0},
        {"1.0.0-01", "1.0.0-1", 0},  // numeric identifiers compare by value
        {"1.0.0-2", "1.0.0-10", -1},
        {"1.0.0-10", "1.0.0-a", -1},  // numeric below alphanumeric
        {"1.0.0-a", "1.0.0-B", 1},    // bytewise: "B" (0x42) sorts before "a"
        {"1.0.0-\xe9", "1.0.0-z", 1},  // unsigned bytes
        {"1.0.0-", "1.0.0", -1},
        {"1.0.0-", "1.0.0-", 0},
        {"18446744073709551615.0.0", "18446744073709551614.0.0", 0},  // both saturate
        {"18446744073709551610.0.0", "99999999999999999999999.0.0", 0},
        {"18446744073709551609.0.0", "18446744073709551610.0.0", -1},
        {"4294967296.0.0", "4294967295.0.0", 1},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(semver_compare(k.a, k.b), k.expected) << k.a << " vs " << k.b;
        EXPECT_EQ(semver_compare(k.b, k.a), -k.expected) << k.b << " vs " << k.a;
    }
}

TEST(SemverTest, PatternParsing) {
    VersionPattern p = semver_parse_pattern("v1.x.3-beta.2+build");
    EXPECT_TRUE(p.has_major);
    EXPECT_EQ(p.major, 1u);
    EXPECT_FALSE(p.has_minor);
    EXPECT_TRUE(p.has_patch);
    EXPECT_EQ(p.patch, 3u);
    EXPECT_TRUE(p.has_prerelease);
    EXPECT_STREQ(p.prerelease, "beta.2");
    p = semver_parse_pattern("1.2");
    EXPECT_TRUE(p.has_minor);
    EXPECT_FALSE(p.has_patch);
    EXPECT_FALSE(p.has_prerelease);
    p = semver_parse_pattern("1.-rc");  // the "." is consumed, the minor is absent
    EXPECT_FALSE(p.has_minor);
    EXPECT_STREQ(p.prerelease, "rc");
    p = semver_parse_pattern("1.2.3-" + std::string(100, 'a'));
    EXPECT_EQ(strlen(p.prerelease), 63u);
    p = semver_parse_pattern("4294967295.2147483648.0");  // no wrap into the wildcard value
    EXPECT_TRUE(p.has_major);
    EXPECT_EQ(p.major, 4294967295u);
    EXPECT_EQ(p.minor, 2147483648u);
}

TEST(SemverTest, RangeSatisfaction) {
    struct Case {
        const char* version;
        const char* range;
        bool expected;
    } cases[] = {
        {"1.2.3", "^1.0.0", true},
        {"1.2.3", "~1.2.0", true},
        {"1.2.3", ">=1.2.3", true},
        {"1.2.3", "1.x", true},
        {"1.2.3", "1.2", true},
        {"1.2.3", "*", true},
        {"1.2.3", "", true},
        {"1.2.3", "   ", true},
        {"1.2.3", "1.0.0 - 2.0.0", true},
        {"1.2.3", "^1.3.0", false},
        {"1.2.3", "~1.1", false},
        {"1.2.3", "<1.2.3", false},
        {"1.2.3", "<=1.2.3", true},
        {"1.2.3", ">1.2", false},    // partial: at least the next minor
        {"1.3.0", ">1.2", true},
        {"1.2.9", "<=1.2", true},    // partial: below the next minor
        {"1.3.0", "<=1.2", false},
        {"1.2.3", "=1.2.3", true},
        {"1.2.3", "1.2.4", false},
        {"0.2.5", "^0.2.0", true},
        {"0.2.5", "^0.3.0", false},
        {"0.0.3", "^0.0.3", true},
        {"0.0.3", "^0.0.4", false},
        {"0.0.4", "^0.0.3", false},
        {"0.0.9", "^0.0", true},     // minor 0 without a patch: below 0.1.0
        {"0.1.0", "^0.0", false},
        {"0.9.0", "^0", true},       // no minor: below 1.0.0
        {"2.0.0", "1.0.0 - 1.9", false},
        {"1.9.9", "1.0.0 - 1.9", true},
        {"1.9.0", "1.0 - 1.9.0", true},
        {"1.9.1", "1.0 - 1.9.0", false},
        {"1.5.0", "<1.0.0 || >=1.4.0", true},
        {"1.2.0", "<1.0.0 || >=1.4.0", false},
        {"1.5.0", ">=1.0.0 <2.0.0", true},
        {"2.5.0", ">=1.0.0 <2.0.0", false},
        {"1.2.3", "1.2.4 ||", true},  // an empty alternative holds for a release
        {"1.2.3-rc", "1.2.4 ||", false},
        {"v1.2.3", "^1.2.0", true},
        // Pre-releases satisfy only comparators that name a pre-release of the same numbers.
        {"1.2.3-beta", ">=1.2.3-alpha", true},
        {"1.2.3-beta", ">=1.0.0", false},
        {"1.2.3-beta", "*", false},
        {"1.2.3-beta", "", false},
        {"1.2.3-beta", "1.2.3-alpha - 1.3.0", true},
        {"1.2.3-beta", "1.2.0 - 1.3.0", false},
        {"1.2.4-beta", ">=1.2.3-alpha", false},
        // An operator with a space after it acts over 0.0.0, the version standing alone.
        {"1.2.3", ">= 1.2.3", true},
        {"1.2.4", ">= 1.2.3", false},
        // Components beyond 32 bits.
        {"4294967296.0.0", ">4294967295.0.0", true},
        {"4294967295.0.0", "4294967295.x", true},
        {"4294967296.0.0", "4294967295.x", false},
        {"1.2.3", "<=4294967295", true},
    };
    for (const Case& k : cases)
        EXPECT_EQ(semver_satisfies(k.version, k.range), k.expected)
            << "'" << k.version << "' in '" << k.range << "'";
}

TEST(SemverTest, LongOperandsAreCutAndBoundsNeverOverflow) {
    // A 95-character operand: three 20-digit numbers and a 31-character pre-release.
    const std::string big =
        "18446744073709551609.18446744073709551609.18446744073709551609-" + std::string(31, 'z');
    EXPECT_TRUE(semver_satisfies(big, "=" + big));
    EXPECT_TRUE(semver_satisfies(big, big + " - " + big));
    EXPECT_FALSE(semver_satisfies(big, "<" + big));
    // A token longer than 95 characters is read from its first 95.
    EXPECT_TRUE(semver_satisfies("1.0.0", ">=1.0.0" + std::string(200, '0')));
    EXPECT_FALSE(semver_satisfies("1.0.0-" + std::string(80, 'a'), "=1.0.0-" + std::string(80, 'a')));
    // Caret, tilde and partial bounds one above 32-bit values stay exact.
    struct Case {
        const char* version;
        const char* range;
        bool expected;
    } cases[] = {
        {"4294967295.5.0", "^4294967295.0.0", true},
        {"4294967296.0.0", "^4294967295.0.0", false},
        {"2147483647.2147483647.9", "~2147483647.2147483647", true},
        {"2147483647.2147483648.0", "~2147483647.2147483647", false},
        {"0.2147483647.5", "^0.2147483647.1", true},
        {"0.2147483648.0", "^0.2147483647.1", false},
        {"0.0.2147483647", "^0.0.2147483647", true},
        {"0.0.2147483648", "^0.0.2147483647", false},
        {"2147483648.0.0", "<=2147483647", false},
        {"2147483647.9.9", "<=2147483647", true},
    };
    for (const Case& k : cases)
        EXPECT_EQ(semver_satisfies(k.version, k.range), k.expected)
            << "'" << k.version << "' in '" << k.range << "'";
}

}  // namespace
}  // namespace tarvik
