// Version texts and version requests: what they read, and which texts are refused.
#include <gtest/gtest.h>

#include <string>

#include "modules/version_request.h"

using namespace tarvik;

TEST(VersionText, PartsAndPacking) {
    const struct {
        const char* text;
        u32 parts;
        u32 packed;
    } rows[] = {
        {"1", 1, 0x01000000},         {"1.2", 2, 0x01020000},       {"1.2.3", 3, 0x01020300},
        {"1.2.3.4", 4, 0x01020304},   {"255.255.255.255", 4, 0xFFFFFFFF},
        {"1.2.3.4.5", 4, 0x01020304}, // reading stops after four parts
        {"1.x", 1, 0x01000000},       // a "." must be followed by a digit
        {"1.", 1, 0x01000000},        {"007.1", 2, 0x07010000},     {"2 <3", 1, 0x02000000},
    };
    for (const auto& row : rows) {
        u32 packed = 0xDEADBEEF;
        EXPECT_EQ(parse_version(row.text, &packed), row.parts) << row.text;
        EXPECT_EQ(packed, row.packed) << row.text;
    }
    for (const char* bad : {"", "x1", ".1", "256", "1.256", "1.2.3.999", " 1", "-1"}) {
        u32 packed = 0;
        EXPECT_EQ(parse_version(bad, &packed), 0u) << bad;
    }
}

TEST(VersionRequestText, OperatorsAndBounds) {
    const struct {
        const char* text;
        u32 op, version, upper;
        u8 parts;
    } rows[] = {
        {"1", VERSION_BARE, 0x01000000, 0, 1},
        {"  1.2", VERSION_BARE, 0x01020000, 0, 2},
        {"=1.2.3.4", VERSION_EQUAL, 0x01020304, 0, 4},
        {">=1.2", VERSION_AT_LEAST, 0x01020000, 0, 2},
        {">=  1.2", VERSION_AT_LEAST, 0x01020000, 0, 2},
        {">=1.2 <2", VERSION_AT_LEAST_BELOW, 0x01020000, 0x02000000, 2},
        {">=2.1   <  3.0.1", VERSION_AT_LEAST_BELOW, 0x02010000, 0x03000100, 2},
        {">=1.2<2", VERSION_AT_LEAST, 0x01020000, 0, 2},  // the upper bound is a token of its own
        {"<1", VERSION_BELOW, 0x01000000, 0, 1},
        {"< 0.9", VERSION_BELOW, 0x00090000, 0, 2},
    };
    for (const auto& row : rows) {
        VersionRequest r = {99, 0, 0, 0};
        ASSERT_EQ(parse_version_request(row.text, &r), 1u) << row.text;
        EXPECT_EQ(r.op, row.op) << row.text;
        EXPECT_EQ(r.version, row.version) << row.text;
        EXPECT_EQ(r.upper, row.upper) << row.text;
        EXPECT_EQ(r.parts, row.parts) << row.text;
    }
    // Two equals signs, ">" without "=", white space after "=", an empty text, a letter
    // first, a part of 256, a missing or bad upper bound.
    const char* const refused[] = {"==1", ">1", "= 1", "", "   ", "bad", "v1", "1.256", ">=", ">=1 <", ">=1 <x",
                                   "<", "=", nullptr};
    for (const char* bad : refused) {
        VersionRequest r = {7, 7, 7, 7};
        EXPECT_EQ(parse_version_request(bad, &r), 0u) << (bad ? bad : "(null)");
        EXPECT_EQ(r.op, 7u) << "a refused request leaves the record alone";
    }
}
