// The module loader's fixed rules: the module table key, and which versions a request accepts.
#include <gtest/gtest.h>

#include "modules/module_loader.h"

using namespace tarvik;

TEST(ModuleTableKey, FnvOfTheNameXorTheScaledVersion) {
    EXPECT_EQ(module_table_key("util", 0x02000000), 0x8507af1764846a29ULL);
    EXPECT_EQ(module_table_key("", 0), 0xcbf29ce484222325ULL);
    EXPECT_EQ(module_table_key("a", 0x01020304), 0xaffca98945ad1548ULL);
    // Name and version both count.
    EXPECT_NE(module_table_key("util", 0x01000000), module_table_key("util", 0x02000000));
    EXPECT_NE(module_table_key("util", 0x01000000), module_table_key("utik", 0x01000000));
}

TEST(VersionRequestMatch, WhichVersionsARequestAccepts) {
    const struct {
        const char* request;
        u32 version;
        bool accepted;
    } rows[] = {
        {"1", 0x01040200, true},          {"1", 0x02000000, false},         {"1", 0x00FF0000, false},
        {"1.2", 0x01020909, true},        {"1.2", 0x01030000, false},       {"1.2.3", 0x010203FF, true},
        {"1.2.3", 0x01020400, false},     {"=1.2.3.4", 0x01020304, true},   {"=1.2.3.4", 0x01020305, false},
        {"1.2.3.4", 0x01020304, true},    {">=1.2 <2", 0x01090000, true},   {">=1.2 <2", 0x02000000, false},
        {">=1.2 <2", 0x01010000, false},  {">=1.2 <2", 0x01020000, true},   {"<1", 0x00090000, true},
        {"<1", 0x01000000, false},        {">=2", 0x02000000, true},        {">=2", 0xFF000000, true},
        {">=2", 0x01FFFFFF, false},       {"0", 0x00000001, true},
    };
    for (const auto& row : rows) {
        VersionRequest r;
        ASSERT_EQ(parse_version_request(row.request, &r), 1u) << row.request;
        EXPECT_EQ(version_satisfies(r, row.version), row.accepted) << row.request << " vs " << std::hex << row.version;
    }
}

TEST(VersionRequestMatch, VersionText) {
    char text[16];
    EXPECT_STREQ(version_text(0x01020304, text), "1.2.3.4");
    EXPECT_STREQ(version_text(0xFFFFFFFF, text), "255.255.255.255");
    EXPECT_STREQ(version_text(0, text), "0.0.0.0");
}
