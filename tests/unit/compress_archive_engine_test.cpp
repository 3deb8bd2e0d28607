// The deflate/inflate and ZIP engines: round trips, format choice, the output cap, refusals,
// the unsafe-name rule, writer name rules, and the saved inputs of the compress and archive
// fuzz targets (tests/fuzz/regressions/{compress,archive}/), replayed through their checks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <functional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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

// A hand-made archive whose central directory may lie about where entries are and what they
// hold; entries are written in order, each local header followed by its data.
struct HandEntry {
    std::string name;
    std::string data;
    bool deflate = false;
    int64_t local = -1;         // the local-header offset the directory gives; -1: the real one
    uint64_t extend = 0;        // bytes the directory adds to the compressed size
    int64_t declared = -1;      // the size the directory declares; -1: the real one
    bool descriptor = false;    // a data descriptor follows the data
    bool written = true;        // false: only the directory lists it
    bool zip64 = false;         // the directory gives sizes and offset in a ZIP64 extra field
    std::string local_name = "";  // the name in the local header; empty: the directory's
    uint32_t crc_xor = 0;       // bits changed in the CRC-32 both headers give
};

void put16(std::string* s, uint32_t v) { s->push_back(char(v & 0xFF)), s->push_back(char(v >> 8 & 0xFF)); }
void put32(std::string* s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }
void put64(std::string* s, uint64_t v) { put32(s, uint32_t(v)), put32(s, uint32_t(v >> 32)); }

std::string raw_deflate(const std::string& in) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, in.size()), '\0');
    zs.next_in = const_cast<Bytef*>(u8p(in));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string hand_archive(const std::vector<HandEntry>& entries, bool reverse_directory = false, const std::string& comment = "") {
    std::string body, cd;
    std::vector<std::string> records;
    for (const HandEntry& e : entries) {
        const std::string comp = e.deflate ? raw_deflate(e.data) : e.data;
        const uint32_t crc = uint32_t(crc32(0, u8p(e.data), uInt(e.data.size()))) ^ e.crc_xor;
        const uint32_t size = e.declared >= 0 ? uint32_t(e.declared) : uint32_t(e.data.size());
        const uint32_t local = e.local >= 0 ? uint32_t(e.local) : uint32_t(body.size());
        const uint16_t method = e.deflate ? 8 : 0, flags = e.descriptor ? 8 : 0;
        std::string r, extra;
        if (e.zip64) put16(&extra, 1), put16(&extra, 24), put64(&extra, size), put64(&extra, comp.size() + e.extend), put64(&extra, local);
        const uint32_t all = 0xFFFFFFFF;
        put32(&r, 0x02014B50), put16(&r, 45), put16(&r, 45), put16(&r, flags), put16(&r, method), put32(&r, 0);
        put32(&r, crc), put32(&r, e.zip64 ? all : uint32_t(comp.size() + e.extend)), put32(&r, e.zip64 ? all : size);
        put16(&r, uint16_t(e.name.size())), put16(&r, uint16_t(extra.size())), put16(&r, 0), put16(&r, 0), put16(&r, 0), put32(&r, 0);
        put32(&r, e.zip64 ? all : local);
        records.push_back(r + e.name + extra);
        if (!e.written) continue;
        put32(&body, 0x04034B50), put16(&body, 20), put16(&body, flags), put16(&body, method), put32(&body, 0);
        put32(&body, e.descriptor ? 0 : crc), put32(&body, e.descriptor ? 0 : uint32_t(comp.size()));
        const std::string& local_name = e.local_name.empty() ? e.name : e.local_name;
        put32(&body, e.descriptor ? 0 : size), put16(&body, uint16_t(local_name.size())), put16(&body, 0);
        body += local_name + comp;
        if (e.descriptor) put32(&body, 0x08074B50), put32(&body, crc), put32(&body, uint32_t(comp.size())), put32(&body, size);
    }
    if (reverse_directory) std::reverse(records.begin(), records.end());
    for (const std::string& r : records) cd += r;
    std::string out = body + cd;
    put32(&out, 0x06054B50), put16(&out, 0), put16(&out, 0), put16(&out, uint16_t(entries.size()));
    put16(&out, uint16_t(entries.size())), put32(&out, uint32_t(cd.size())), put32(&out, uint32_t(body.size()));
    put16(&out, uint16_t(comment.size()));
    return out + comment;
}

std::string archive_of_three() {
    std::string zip;
    bool all = false;
    EXPECT_TRUE(zip_write_archive({{"a.txt", "alpha"}, {"b.txt", "bee"}, {"c.txt", "sea"}}, &zip, &all));
    EXPECT_TRUE(all);
    return zip;
}

fs::path scratch_folder(const char* name) {
    const fs::path dir = fs::temp_directory_path() / (std::string("tarvik_archive_test_") + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(ArchiveEngine, EntriesThatShareBytesDoNotOpen) {
    const std::string text = "hello";
    const struct {
        const char* what;
        std::vector<HandEntry> entries;
        bool reverse = false;
        bool opens;
    } cases[] = {
        {"sound: data, an empty entry, a folder", {{"a", text}, {"b", ""}, {"d/", ""}}, false, true},
        {"sound: listed in another order than written", {{"a", text}, {"b", "bb"}, {"c", "x"}}, true, true},
        {"sound: sizes and offsets in ZIP64 extra fields", {{"a", text, false, -1, 0, -1, false, true, true}, {"b", "bb", true, -1, 0, -1, false, true, true}}, false, true},
        {"ZIP64: data over the next local header", {{"a", text, false, -1, 10, -1, false, true, true}, {"b", "bbbbbbbbbbbb", false, -1, 0, -1, false, true, true}}, false, false},
        {"sound: deflated, with data descriptors", {{"a", std::string(5000, 'a'), true, -1, 0, -1, true}, {"b", "", false, -1, 0, -1, true}}, false, true},
        {"two entries at one local header", {{"a", text}, {"b", text, false, 0}}, false, false},
        {"data over the next local header", {{"a", text, false, -1, 10}, {"b", "bbbbbbbbbbbb"}}, false, false},
        {"a local header inside another's data", {{"a", std::string(40, 'a')}, {"b", "b", false, 40}}, false, false},
        {"data into the central directory", {{"a", text}, {"b", "bb", false, -1, 1}}, false, false},
        {"a local header past the central directory", {{"a", text, false, 100000}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A comment that holds the end record's signature changes nothing.
        const std::string zip = hand_archive(c.entries, c.reverse, std::string("PK\x05\x06", 4) + std::string(18, '\xff') + "end");
        std::vector<ZipEntryInfo> list;
        EXPECT_EQ(zip_bytes_open(u8p(zip), zip.size()), c.opens);
        EXPECT_EQ(zip_list_entries(u8p(zip), zip.size(), &list), c.opens);
        std::string bytes;
        EXPECT_EQ(zip_read_entry(u8p(zip), zip.size(), c.entries[0].name, 1 << 20, &bytes), c.opens ? ZipStatus::Ok : ZipStatus::Failed);
        EXPECT_EQ(bytes, c.opens ? c.entries[0].data : "");
        const fs::path out = scratch_folder("overlap");
        const int64_t files = zip_extract_all(u8p(zip), zip.size(), out.string());
        EXPECT_EQ(files, c.opens ? int64_t(c.entries.size()) - (c.entries.back().name == "d/") : 0);
        fs::remove_all(out);
    }

    // The bomb's shape: 2,000 directory entries over one member.
    std::vector<HandEntry> bomb;
    for (int i = 0; i < 2000; i++) bomb.push_back({std::to_string(i), std::string(1000, '\0'), false, i ? 0 : -1});
    for (size_t i = 1; i < bomb.size(); i++) bomb[i].written = false;
    const std::string zip = hand_archive(bomb);
    EXPECT_FALSE(zip_bytes_open(u8p(zip), zip.size()));
    // The same directory with every entry's own member opens.
    for (HandEntry& e : bomb) e.written = true, e.local = -1;
    const std::string sound = hand_archive(bomb);
    std::vector<ZipEntryInfo> list;
    EXPECT_TRUE(zip_list_entries(u8p(sound), sound.size(), &list));
    EXPECT_EQ(list.size(), 2000u);
}

// An end record that names no directory: 1 entry at an offset past any archive here, and a
// comment length that never reaches the end.
std::string stray_end_record() {
    std::string r;
    put32(&r, 0x06054B50), put16(&r, 0), put16(&r, 0), put16(&r, 1), put16(&r, 1), put32(&r, 46), put32(&r, 0xFFFFFF00);
    put16(&r, 0xFFFF);
    return r;
}

TEST(ArchiveEngine, TheEndRecordThatClosesTheArchive) {
    const std::vector<HandEntry> entries = {{"a", "alpha"}, {"b", std::string(3000, 'b'), true}, {"d/", ""}};
    const std::string plain = hand_archive(entries);
    const std::string own_end = plain.substr(plain.size() - 22);
    const std::string inner = hand_archive({{"x", "inner"}});
    const struct {
        const char* what;
        std::string zip;
        bool opens;
    } cases[] = {
        {"a comment of 2,977 end records, each naming the directory", hand_archive(entries, false, [&] {
             std::string c;
             for (int i = 0; i < 2977; i++) c += own_end;
             return c;
         }()), true},
        {"a comment ending in a record that names nothing", hand_archive(entries, false, "note " + stray_end_record().substr(0, 20) + std::string(2, '\0')), true},
        {"bytes after the archive", plain + std::string(100, '\x77'), true},
        {"three stray records after the archive: the fourth tried is its own", plain + stray_end_record() + stray_end_record() + stray_end_record(), true},
        {"four stray records after the archive: its own is not tried", plain + stray_end_record() + stray_end_record() + stray_end_record() + stray_end_record(), false},
        {"a comment cut short", plain.substr(0, plain.size() - 2) + std::string("\x10\x00", 2) + "cut", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ZipEntryInfo> list;
        EXPECT_EQ(zip_bytes_open(u8p(c.zip), c.zip.size()), c.opens);
        EXPECT_EQ(zip_list_entries(u8p(c.zip), c.zip.size(), &list), c.opens);
        EXPECT_EQ(list.size(), c.opens ? entries.size() : 0u);
        std::string bytes;
        EXPECT_EQ(zip_read_entry(u8p(c.zip), c.zip.size(), "b", 1 << 20, &bytes), c.opens ? ZipStatus::Ok : ZipStatus::Failed);
        EXPECT_EQ(bytes, c.opens ? entries[1].data : "");
    }
    // A stored entry that is an archive itself holds an end record in the body: the outer one
    // is read, and the inner archive comes out whole.
    const std::string outer = hand_archive({{"inner.zip", inner}, {"after", "after"}});
    std::vector<ZipEntryInfo> list;
    ASSERT_TRUE(zip_list_entries(u8p(outer), outer.size(), &list));
    ASSERT_EQ(list.size(), 2u);
    std::string bytes;
    ASSERT_EQ(zip_read_entry(u8p(outer), outer.size(), "inner.zip", 1 << 20, &bytes), ZipStatus::Ok);
    EXPECT_EQ(bytes, inner);
    EXPECT_EQ(zip_read_entry(u8p(bytes), bytes.size(), "x", 1 << 20, &bytes), ZipStatus::Ok);
    EXPECT_EQ(bytes, "inner");
    // Too short for an end record, none within reach of the end, or only one that names a
    // directory outside the bytes.
    for (const std::string& none : {std::string(), std::string("PK\x05\x06", 4), own_end.substr(0, 21), own_end + std::string(0x10000, '\0'), own_end}) {
        EXPECT_FALSE(zip_bytes_open(u8p(none), none.size())) << none.size();
    }
}

TEST(ArchiveEngine, ExactNameBeforeCase) {
    std::string zip;
    bool all = false;
    ASSERT_TRUE(zip_write_archive({{"README.txt", "the upper-case file"}, {"readme.txt", "lower"}, {"Only.txt", "one"}}, &zip, &all));
    ASSERT_TRUE(all);
    const fs::path out = scratch_folder("case");
    const struct {
        const char* name;
        const char* bytes;  // nullptr: no such entry
    } cases[] = {
        {"README.txt", "the upper-case file"}, {"readme.txt", "lower"},
        {"ReadMe.TXT", "the upper-case file"},  // no exact match: the first one without regard to case
        {"only.txt", "one"}, {"Only.txt", "one"}, {"ONLY.TXT", "one"}, {"readme", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        EXPECT_EQ(zip_read_entry(u8p(zip), zip.size(), c.name, 1 << 20, &bytes), c.bytes ? ZipStatus::Ok : ZipStatus::Failed);
        EXPECT_EQ(bytes, c.bytes ? c.bytes : "");
        const fs::path dest = out / c.name;
        EXPECT_EQ(zip_extract_entry(u8p(zip), zip.size(), c.name, dest.string()), c.bytes != nullptr);
        if (c.bytes) {
            std::ifstream in(dest, std::ios::binary);
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), c.bytes);
        }
    }
    // Extracting everything writes both files, each with its own bytes.
    const fs::path all_out = out / "all";
    EXPECT_EQ(zip_extract_all(u8p(zip), zip.size(), all_out.string()), 3);
    std::ifstream upper(all_out / "README.txt"), lower(all_out / "readme.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(upper)), std::istreambuf_iterator<char>()), "the upper-case file");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(lower)), std::istreambuf_iterator<char>()), "lower");
    fs::remove_all(out);
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An entry is read only when its directory record and its local header give one name, byte
// for byte (Python's zipfile refuses the read too): a record naming "b.txt" that points at
// the header of "a.txt" would hand over a.txt's bytes as b.txt's. The archive still opens and
// lists; Read and Extract of that entry fail, ExtractAll leaves it out, the others read.
TEST(ArchiveEngine, DirectoryAndLocalNamesMustAgree) {
    const fs::path out = scratch_folder("names");
    HandEntry other{"other.txt", "the other entry"};
    auto entry = [](const char* name, const char* local_name, const char* data, bool deflate = false) {
        HandEntry e{name, data, deflate};
        e.local_name = local_name;
        return e;
    };
    const struct {
        const char* what;
        std::vector<HandEntry> entries;
        const char* name;    // the name read
        const char* bytes;   // what Read gives; nullptr: Failed
        int64_t extracted;   // what ExtractAll counts
    } cases[] = {
        {"names agree", {entry("b.txt", "b.txt", "bee"), other}, "b.txt", "bee", 2},
        {"one byte of the local name changed", {entry("b.txt", "c.txt", "bee"), other}, "b.txt", nullptr, 1},
        {"deflated, one byte changed", {entry("b.txt", "b.tx_", "bee bee bee bee bee", true), other}, "b.txt", nullptr, 1},
        {"the local name of another entry", {entry("b.txt", "a.txt", "alpha"), entry("b.txt", "b.txt", "bee")}, "b.txt", nullptr, 1},
        {"a local name one byte longer", {entry("b.txt", "b.txt2", "bee"), other}, "b.txt", nullptr, 1},
        {"a local name one byte shorter", {entry("b.txt", "b.tx", "bee"), other}, "b.txt", nullptr, 1},
        {"names that differ in case", {entry("b.txt", "B.txt", "bee"), other}, "b.txt", nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string zip = hand_archive(c.entries);
        std::vector<ZipEntryInfo> listed;
        ASSERT_TRUE(zip_list_entries(u8p(zip), zip.size(), &listed));
        EXPECT_EQ(listed.size(), c.entries.size());
        std::string bytes;
        EXPECT_EQ(zip_read_entry(u8p(zip), zip.size(), c.name, 1 << 20, &bytes), c.bytes ? ZipStatus::Ok : ZipStatus::Failed);
        EXPECT_EQ(bytes, c.bytes ? c.bytes : "");
        // Through the index a first reader kept: the same.
        ZipReader first(u8p(zip), zip.size());
        ASSERT_TRUE(first.opens());
        ASSERT_NE(first.built_index(), nullptr);
        const std::vector<uint64_t> index = *first.built_index();
        ZipReader kept(u8p(zip), zip.size(), index.data(), index.size());
        EXPECT_EQ(kept.read(c.name, 1 << 20, &bytes), c.bytes ? ZipStatus::Ok : ZipStatus::Failed);
        EXPECT_EQ(bytes, c.bytes ? c.bytes : "");
        // A refused entry leaves the file at the destination as it was.
        const fs::path dest = out / "one.txt";
        {
            std::ofstream f(dest, std::ios::binary | std::ios::trunc);
            f << "what stood there";
        }
        EXPECT_EQ(zip_extract_entry(u8p(zip), zip.size(), c.name, dest.string()), c.bytes != nullptr);
        EXPECT_EQ(file_text(dest), c.bytes ? c.bytes : "what stood there");
        const fs::path all = out / "all";
        fs::remove_all(all);
        EXPECT_EQ(zip_extract_all(u8p(zip), zip.size(), all.string()), c.extracted);
        if (c.extracted == 2 && c.entries[1].name == "other.txt") {
            EXPECT_EQ(file_text(all / "other.txt"), "the other entry");
        }
    }
    fs::remove_all(out);
}

// Runs `body` in a child process that an alarm ends after `seconds`; its exit status, or 128
// and the signal that ended it (SIGALRM: it waited).
int in_child(unsigned seconds, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Extract and ExtractAll write regular files only: a FIFO at the destination (whose open for
// writing waits for a reader that never comes), a device, or a link to either is refused at
// once and left as it was, and a regular file there is replaced by the entry's bytes.
TEST(ArchiveEngine, ExtractRefusesSpecialFilesAtTheDestination) {
    const fs::path out = scratch_folder("special");
    const std::string zip = archive_of_three();
    ASSERT_EQ(mkfifo((out / "fifo").c_str(), 0600), 0);
    fs::create_symlink(out / "fifo", out / "link-to-fifo");
    fs::create_symlink("/dev/null", out / "link-to-null");
    {
        std::ofstream f(out / "regular");
        f << "older and longer than the entry";
    }
    const struct {
        const char* dest;
        bool written;
    } cases[] = {{"fifo", false}, {"link-to-fifo", false}, {"link-to-null", false}, {"regular", true}, {"new", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dest);
        const std::string dest = (out / c.dest).string();
        const int status = in_child(60, [&] { return zip_extract_entry(u8p(zip), zip.size(), "a.txt", dest) ? 1 : 0; });
        EXPECT_EQ(status, c.written ? 1 : 0);  // 128 + SIGALRM when it waited
        if (c.written) {
            EXPECT_EQ(file_text(out / c.dest), "alpha");
        }
    }
    EXPECT_TRUE(fs::is_fifo(out / "fifo"));
    // ExtractAll below a folder holding a FIFO and a link to a device at entries' names.
    const fs::path all = out / "all";
    fs::create_directories(all);
    ASSERT_EQ(mkfifo((all / "a.txt").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", all / "b.txt");
    const int status = in_child(60, [&] { return int(zip_extract_all(u8p(zip), zip.size(), all.string())); });
    EXPECT_EQ(status, 1);  // c.txt alone
    EXPECT_TRUE(fs::is_fifo(all / "a.txt"));
    EXPECT_TRUE(fs::is_symlink(all / "b.txt"));
    EXPECT_EQ(file_text(all / "c.txt"), "sea");
    fs::remove_all(out);
}

TEST(ArchiveEngine, NoMoreThanTheDeclaredSize) {
    const std::string data(100000, '\0');
    const fs::path out = scratch_folder("declared");
    const struct {
        const char* what;
        int64_t declared;
        uint64_t limit;
        ZipStatus read;
    } cases[] = {
        {"declares all it holds", 100000, 1 << 20, ZipStatus::Ok},
        {"declares 10 bytes", 10, 1 << 20, ZipStatus::Failed},
        {"declares nothing", 0, 1 << 20, ZipStatus::Failed},
        {"declares more than it holds", 100001, 1 << 20, ZipStatus::Failed},
        {"declares more than the limit", 100000, 99999, ZipStatus::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string zip = hand_archive({{"e.bin", data, true, -1, 0, c.declared}});
        std::string bytes;
        EXPECT_EQ(zip_read_entry(u8p(zip), zip.size(), "e.bin", c.limit, &bytes), c.read);
        EXPECT_EQ(bytes.size(), c.read == ZipStatus::Ok ? data.size() : 0u);
        // Extract has no read limit; a refused entry makes no file, a written one holds what
        // the entry declares.
        const bool written = c.read != ZipStatus::Failed;
        const fs::path dest = out / "e.bin";
        fs::remove(dest);
        EXPECT_EQ(zip_extract_entry(u8p(zip), zip.size(), "e.bin", dest.string()), written);
        EXPECT_EQ(fs::exists(dest), written);
        if (written) EXPECT_EQ(fs::file_size(dest), uint64_t(c.declared));
        fs::remove_all(out / "all");
        EXPECT_EQ(zip_extract_all(u8p(zip), zip.size(), (out / "all").string()), written ? 1 : 0);
        EXPECT_EQ(fs::exists(out / "all" / "e.bin"), written);
        if (written) EXPECT_EQ(fs::file_size(out / "all" / "e.bin"), uint64_t(c.declared));
    }
    // A declared size above the limit is refused before anything is inflated: the data here is
    // not even a deflate stream.
    std::string zip = hand_archive({{"big", std::string(64, '\xff'), false, -1, 0, 0x7FFFFFFF}});
    zip[8] = 8;  // the local header's method: deflate
    zip[zip.find("PK\x01\x02") + 10] = 8;
    std::string bytes;
    EXPECT_EQ(zip_read_entry(u8p(zip), zip.size(), "big", 1 << 20, &bytes), ZipStatus::TooLarge);
    fs::remove_all(out);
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

// The names in a folder, sorted: temporary files show here too.
std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What a file holds and what it is: its bytes, permission bits and inode.
struct FileState {
    std::string bytes;
    mode_t mode = 0;
    ino_t inode = 0;
    bool operator==(const FileState&) const = default;
};

FileState file_state(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return {file_text(p), st.st_mode & 07777, st.st_ino};
}

void write_file(const fs::path& p, const std::string& bytes, mode_t mode) {
    {
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << bytes;
    }
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

// An entry refused for its names, its CRC-32 or the size it declares (stored and deflated, big
// enough to be written in several pieces before the damage shows) leaves the file at its place
// untouched, by Extract and by ExtractAll, and no temporary file; the good entry beside it
// replaces the file at its place, which keeps its permission bits. A write that fails part way
// (the file size limit) leaves the old file too.
TEST(ArchiveEngine, RefusedEntryLeavesTheFileAtItsPlace) {
    std::string data(200000, '\0');
    uint32_t x = 81;
    for (char& c : data) c = char((x = x * 1103515245u + 12345u) >> 24);
    auto victim = [&](bool deflate) { return HandEntry{"victim", data, deflate}; };
    std::vector<std::pair<std::string, HandEntry>> cases;
    for (const bool deflate : {false, true}) {
        const std::string how = deflate ? ", deflated" : ", stored";
        HandEntry e = victim(deflate);
        e.local_name = "victin";
        cases.emplace_back("names differ" + how, e);
        e = victim(deflate);
        e.crc_xor = 0x10000;
        cases.emplace_back("wrong CRC-32" + how, e);
        e = victim(deflate);
        e.declared = int64_t(data.size()) - 1;
        cases.emplace_back("declares a byte less" + how, e);
        e = victim(deflate);
        e.declared = int64_t(data.size()) + 1;
        cases.emplace_back("declares a byte more" + how, e);
    }
    const fs::path out = scratch_folder("refused");
    for (const auto& [what, entry] : cases) {
        SCOPED_TRACE(what);
        const std::string zip = hand_archive({{"good.txt", "the good entry"}, entry});
        ASSERT_TRUE(zip_bytes_open(u8p(zip), zip.size()));
        std::string bytes;
        ASSERT_EQ(zip_read_entry(u8p(zip), zip.size(), "victim", 1 << 20, &bytes), ZipStatus::Failed);
        fs::remove_all(out);
        fs::create_directories(out);
        write_file(out / "victim", "precious bytes", 0604);
        write_file(out / "good.txt", "old good bytes", 0640);
        const FileState before = file_state(out / "victim");
        EXPECT_FALSE(zip_extract_entry(u8p(zip), zip.size(), "victim", (out / "victim").string()));
        EXPECT_EQ(file_state(out / "victim"), before);
        EXPECT_EQ(zip_extract_all(u8p(zip), zip.size(), out.string()), 1);
        EXPECT_EQ(file_state(out / "victim"), before);
        EXPECT_EQ(file_text(out / "good.txt"), "the good entry");
        EXPECT_EQ(file_state(out / "good.txt").mode, 0640u);
        EXPECT_EQ(folder_names(out), (std::vector<std::string>{"good.txt", "victim"}));
    }
    // The sound entry over an existing file, with room to write 100,000 bytes alone.
    const std::string zip = hand_archive({{"good.txt", "the good entry"}, {"victim", data, true}});
    fs::remove_all(out);
    fs::create_directories(out);
    write_file(out / "victim", "precious bytes", 0604);
    const FileState before = file_state(out / "victim");
    const int status = in_child(60, [&] {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        return int(zip_extract_entry(u8p(zip), zip.size(), "victim", (out / "victim").string())) * 10 +
               int(zip_extract_all(u8p(zip), zip.size(), out.string()));
    });
    EXPECT_EQ(status, 1);  // Extract false; ExtractAll wrote good.txt alone
    EXPECT_EQ(file_state(out / "victim"), before);
    EXPECT_EQ(folder_names(out), (std::vector<std::string>{"good.txt", "victim"}));
    // Without the limit it is written, and the file keeps its permission bits.
    EXPECT_TRUE(zip_extract_entry(u8p(zip), zip.size(), "victim", (out / "victim").string()));
    EXPECT_EQ(file_text(out / "victim"), data);
    EXPECT_EQ(file_state(out / "victim").mode, 0604u);
    EXPECT_EQ(folder_names(out), (std::vector<std::string>{"good.txt", "victim"}));
    fs::remove_all(out);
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
