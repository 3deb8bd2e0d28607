// The deflate/inflate and ZIP engines: round trips, format choice, the output cap, refusals,
// the unsafe-name rule, writer name rules, and the saved inputs of the compress and archive
// fuzz targets (tests/fuzz/regressions/{compress,archive}/), replayed through their checks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/system/archive_engine.h"
#include "lib/system/compress_engine.h"
#include "tests/fuzz/archive_checks.h"
#include "tests/fuzz/compress_checks.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

const uint8_t* u8p(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string inflate_all(const std::string& in, uint64_t limit, CompressStatus* st) {
    uint8_t* out = nullptr;
    size_t n = 0;
    *st = inflate_limited(u8p(in), in.size(), limit, 30000, &out, &n);
    std::string r(reinterpret_cast<char*>(out), n);
    free(out);
    return r;
}

std::string deflate_all(const std::string& in, int level) {
    uint8_t* out = nullptr;
    size_t n = 0;
    EXPECT_EQ(deflate_zlib(u8p(in), in.size(), level, &out, &n), CompressStatus::Ok);
    std::string r(reinterpret_cast<char*>(out), n);
    free(out);
    return r;
}

TEST(CompressEngine, RoundTripsAndFormats) {
    std::string text;
    for (int i = 0; i < 3000; i++) text += char('a' + (i * 7919) % 26);
    for (int level : {-3, 0, 1, 6, 9, 42}) {
        const std::string z = deflate_all(text, level);
        ASSERT_GE(z.size(), 2u);
        EXPECT_EQ(uint8_t(z[0]), 0x78);
        CompressStatus st;
        EXPECT_EQ(inflate_all(z, 0x80000000ull, &st), text);
        EXPECT_EQ(st, CompressStatus::Ok);
        // zlib itself reads it.
        std::string back(text.size(), '\0');
        uLongf n = back.size();
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &n, u8p(z), z.size()), Z_OK);
        EXPECT_EQ(back, text);
    }
    CompressStatus st;
    EXPECT_EQ(inflate_all(deflate_all("", 6), 100, &st), "");
    EXPECT_EQ(st, CompressStatus::Ok);
}

TEST(CompressEngine, RawDeflateGzipAndDamage) {
    const std::string text(5000, 'q');
    // Raw deflate made by zlib directly.
    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string raw(6000, '\0');
    zs.next_in = const_cast<Bytef*>(u8p(text));
    zs.avail_in = text.size();
    zs.next_out = reinterpret_cast<Bytef*>(raw.data());
    zs.avail_out = raw.size();
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    raw.resize(zs.total_out);
    deflateEnd(&zs);
    CompressStatus st;
    EXPECT_EQ(inflate_all(raw, 0x80000000ull, &st), text);

    const struct {
        const char* what;
        std::string input;
    } refused[] = {
        {"gzip magic", std::string("\x1f\x8b\x08\x00", 4) + raw},
        {"damaged adler", [&] { std::string z = deflate_all(text, 6); z.back() ^= 1; return z; }()},
        {"truncated", deflate_all(text, 6).substr(0, 8)},
        {"garbage", std::string("\xff\xff\xff\xff", 4)},
        {"one byte", std::string("\x78", 1)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inflate_all(c.input, 0x80000000ull, &st), "");
        EXPECT_EQ(st, CompressStatus::Refused);
    }
}

TEST(CompressEngine, OutputCap) {
    const std::string z = deflate_all(std::string(1000, '0'), 9);
    CompressStatus st;
    inflate_all(z, 100, &st);
    EXPECT_EQ(st, CompressStatus::Refused);
    EXPECT_EQ(inflate_all(z, 1000, &st).size(), 1000u);
    EXPECT_EQ(st, CompressStatus::Ok);
    // A bomb: 64 MiB of zeros stops at a 1 MiB cap without producing it.
    const std::string bomb = deflate_all(std::string(64 << 20, '\0'), 9);
    inflate_all(bomb, 1 << 20, &st);
    EXPECT_EQ(st, CompressStatus::Refused);
}

TEST(CompressEngine, Capacity) {
    EXPECT_EQ(deflate_capacity(0), 133u);
    EXPECT_EQ(deflate_capacity(1000), 1228u);
    EXPECT_EQ(deflate_capacity(0x7FFFFFFF), 0u);  // not positive as a signed 32-bit number
    EXPECT_EQ(deflate_capacity(0x100000000ull), 0u);
}

TEST(ArchiveEngine, UnsafeNames) {
    const struct {
        const char* name;
        bool unsafe;
    } cases[] = {
        {"", true}, {"/abs", true}, {"\\abs", true}, {"C:x", true}, {"z:", true}, {"..", true},
        {"../evil", true}, {"a/../b", true}, {"a\\..\\b", true}, {"a/..", true},
        {"a/b..c", false}, {"a/b.txt", false}, {"..a", false}, {"a..", false}, {"1:x", false}, {".hidden", false},
    };
    for (const auto& c : cases) EXPECT_EQ(zip_unsafe_name(c.name), c.unsafe) << c.name;
}

TEST(ArchiveEngine, WriteListReadAndNameRules) {
    std::string big(70000, 'z');
    std::vector<ZipPendingEntry> entries = {{"a.txt", "hello"}, {"d/b.bin", big}, {"abc", "abc"}, {"d/", ""}};
    std::string zip;
    bool all = false;
    ASSERT_TRUE(zip_write_archive(entries, &zip, &all));
    EXPECT_TRUE(all);
    std::vector<ZipEntryInfo> list;
    ASSERT_TRUE(zip_list_entries(u8p(zip), zip.size(), &list));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "a.txt");
    EXPECT_EQ(list[1].size, 70000u);
    EXPECT_LT(list[1].compressed_size, 1000u);
    EXPECT_EQ(list[2].compressed_size, 3u);  // entries of 3 bytes or less are stored
    EXPECT_TRUE(list[3].is_dir);
    EXPECT_FALSE(list[0].is_dir);
    std::string bytes;
    EXPECT_EQ(zip_read_entry(u8p(zip), zip.size(), "D/B.BIN", 1 << 20, &bytes), ZipStatus::Ok);
    EXPECT_EQ(bytes, big);
    EXPECT_EQ(zip_read_entry(u8p(zip), zip.size(), "d/b.bin", 1000, &bytes), ZipStatus::TooLarge);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(zip_read_entry(u8p(zip), zip.size(), "none", 1000, &bytes), ZipStatus::Failed);

    for (const char* bad : {"/abs", "dir/", "a.txt"}) {
        std::vector<ZipPendingEntry> e = {{"a.txt", "x"}, {bad, "data"}, {"after", "kept"}};
        ASSERT_TRUE(zip_write_archive(e, &zip, &all));
        EXPECT_FALSE(all) << bad;
        list.clear();
        ASSERT_TRUE(zip_list_entries(u8p(zip), zip.size(), &list));
        EXPECT_EQ(list.size(), 2u) << bad;  // the refused one left out, the rest written
    }
    ASSERT_TRUE(zip_write_archive({}, &zip, &all));
    list.clear();
    EXPECT_TRUE(zip_list_entries(u8p(zip), zip.size(), &list));
    EXPECT_TRUE(list.empty());
}

TEST(ArchiveEngine, CorruptEntryFailsItsCrc) {
    std::string zip;
    bool all;
    ASSERT_TRUE(zip_write_archive({{"s.txt", "stored?"}}, &zip, &all));
    // Flip one byte of the entry's data, which follows the local header, the name and the
    // extra field.
    const size_t name_len = uint8_t(zip[26]) | uint8_t(zip[27]) << 8, extra_len = uint8_t(zip[28]) | uint8_t(zip[29]) << 8;
    zip[30 + name_len + extra_len + 1] ^= 0x55;
    std::string bytes;
    EXPECT_NE(zip_read_entry(u8p(zip), zip.size(), "s.txt", 1 << 20, &bytes), ZipStatus::Ok);
    EXPECT_TRUE(bytes.empty());
}

void replay(const char* target, void (*check)(const uint8_t*, size_t)) {
    const fs::path dir = fs::path(TARVIK_SOURCE_DIR "/tests") / "fuzz" / "regressions" / target;
    if (!fs::exists(dir)) return;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        check(u8p(data), data.size());
    }
}

TEST(CompressArchiveFuzzReplay, SavedInputs) {
    replay("compress", fuzz::check_compress);
    replay("archive", fuzz::check_archive);
    // The checks also hold on well-formed inputs.
    const std::string z = deflate_all("some text some text", 6);
    fuzz::check_compress(u8p(z), z.size());
    std::string zip;
    bool all;
    ASSERT_TRUE(zip_write_archive({{"a", "1"}, {"../b", "2"}, {"c/d", "333333"}}, &zip, &all));
    fuzz::check_archive(u8p(zip), zip.size());
}

}  // namespace
}  // namespace tarvik
