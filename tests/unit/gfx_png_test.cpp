// The PNG codec: the files it writes (layout, round trips, pngcheck), files of every colour
// type and depth made by Pillow (checked-in fixtures, and freshly generated ones when python3
// with Pillow is present), hand-built files for the corners of the reader, hostile headers,
// and the saved inputs of the PNG fuzz target.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/mathcrypto/gfx_png.h"
#include "tests/fuzz/png_checks.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const fs::path kSourceDir = fs::path(TARVIK_SOURCE_DIR "/tests/unit");

Bytes read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

void add_chunk(Bytes& file, const char* type, const Bytes& data, bool good_crc = true) {
    put32(file, uint32_t(data.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    file.insert(file.end(), typed.begin(), typed.end());
    put32(file, png_crc32(typed.data(), typed.size()) ^ (good_crc ? 0 : 1));
}

Bytes zlib_of(const Bytes& raw) {
    uLongf n = compressBound(uLong(raw.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, raw.data(), uLong(raw.size()), 9), Z_OK);
    out.resize(n);
    return out;
}

struct Built {
    uint32_t width = 2, height = 2;
    uint8_t depth = 8, colour = 6, interlace = 0;
    Bytes raw;                 // the scanlines with their filter bytes
    Bytes plte, trns;
    bool with_plte = false, with_trns = false;
    size_t idat_split = 0;     // split IDAT into pieces of this size (0 = one chunk)
    bool bad_crcs = false;
};

Bytes build(const Built& b) {
    Bytes f = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    put32(ihdr, b.width);
    put32(ihdr, b.height);
    ihdr.insert(ihdr.end(), {b.depth, b.colour, 0, 0, b.interlace});
    add_chunk(f, "IHDR", ihdr, !b.bad_crcs);
    if (b.with_plte) add_chunk(f, "PLTE", b.plte, !b.bad_crcs);
    if (b.with_trns) add_chunk(f, "tRNS", b.trns, !b.bad_crcs);
    const Bytes z = zlib_of(b.raw);
    if (b.idat_split == 0) {
        add_chunk(f, "IDAT", z, !b.bad_crcs);
    } else {
        for (size_t i = 0; i < z.size(); i += b.idat_split)
            add_chunk(f, "IDAT", Bytes(z.begin() + i, z.begin() + std::min(z.size(), i + b.idat_split)), !b.bad_crcs);
    }
    add_chunk(f, "IEND", {}, true);
    return f;
}

// Decodes; an empty result means failure.
Bytes decode(const Bytes& file, uint32_t* w = nullptr, uint32_t* h = nullptr, uint32_t limit = PNG_MAX_DIMENSION) {
    uint8_t* rgba = nullptr;
    uint32_t ww = 0, hh = 0;
    if (decode_png(file.data(), file.size(), limit, &rgba, &ww, &hh) != 0) {
        EXPECT_EQ(rgba, nullptr);
        return {};
    }
    Bytes out(rgba, rgba + size_t(ww) * hh * 4);
    free(rgba);
    if (w) *w = ww;
    if (h) *h = hh;
    return out;
}

TEST(GfxPng, WrittenLayoutAndRoundTrip) {
    const uint8_t px[4] = {0x12, 0x34, 0x56, 0x78};
    uint8_t* out;
    size_t size;
    ASSERT_EQ(encode_png_to_memory(px, 1, 1, &out, &size), 0);
    Bytes file(out, out + size);
    free(out);
    const uint32_t n = uint32_t(file[33]) << 24 | file[34] << 16 | file[35] << 8 | file[36];
    EXPECT_EQ(size, size_t(n) + 57);
    const Bytes head = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                        0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 29), head);
    EXPECT_EQ(Bytes(file.begin() + 37, file.begin() + 41), Bytes({'I', 'D', 'A', 'T'}));
    EXPECT_EQ(Bytes(file.end() - 12, file.end()),
              Bytes({0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}));
    uint32_t w, h;
    EXPECT_EQ(decode(file, &w, &h), Bytes(px, px + 4));
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(h, 1u);

    // A larger image with varied pixels survives the trip exactly.
    Bytes img(37 * 23 * 4);
    for (size_t i = 0; i < img.size(); i++) img[i] = uint8_t(i * 7 + i / 5);
    ASSERT_EQ(encode_png_to_memory(img.data(), 37, 23, &out, &size), 0);
    Bytes big(out, out + size);
    free(out);
    EXPECT_EQ(decode(big), img);

    // An image large enough to be compressed in parts on several threads still makes one
    // valid stream (its Adler-32 is checked by the reader's inflate).
    Bytes large(size_t(1500) * 1000 * 4);
    for (size_t i = 0; i < large.size(); i++) large[i] = uint8_t((i / 4) % 1500 * 3 + i % 4 * 50 + i / 6000);
    ASSERT_EQ(encode_png_to_memory(large.data(), 1500, 1000, &out, &size), 0);
    Bytes parts(out, out + size);
    free(out);
    EXPECT_EQ(decode(parts), large);
    if (system("command -v pngcheck >/dev/null 2>&1") == 0) {
        const fs::path p = fs::temp_directory_path() / ("tarvik_parts_" + std::to_string(getpid()) + ".png");
        ASSERT_EQ(write_png_file(p.c_str(), large.data(), 1500, 1000), 0);
        const std::string cmd = "pngcheck -v '" + p.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        fs::remove(p);
    }
}

TEST(GfxPng, WriterDimensionsAndFiles) {
    const fs::path dir = fs::temp_directory_path() / ("tarvik_png_" + std::to_string(getpid()));
    fs::create_directories(dir);
    Bytes row(16384 * 4, 0x80);
    struct Case {
        uint32_t w, h;
        int rc;
    } cases[] = {{0, 1, 1}, {1, 0, 1}, {16385, 1, 1}, {1, 16385, 1}, {16384, 1, 0}, {1, 1, 0}};
    for (const Case& c : cases) {
        const fs::path p = dir / ("w" + std::to_string(c.w) + "h" + std::to_string(c.h) + ".png");
        EXPECT_EQ(write_png_file(p.c_str(), row.data(), c.w, c.h), c.rc) << c.w << "x" << c.h;
        EXPECT_EQ(fs::exists(p), c.rc == 0) << p;
        if (c.rc == 0) {
            uint8_t* rgba;
            uint32_t w, h;
            ASSERT_EQ(read_png_file(p.c_str(), PNG_MAX_DIMENSION, &rgba, &w, &h), 0);
            EXPECT_EQ(Bytes(rgba, rgba + size_t(w) * h * 4), Bytes(row.begin(), row.begin() + size_t(c.w) * c.h * 4));
            free(rgba);
            // Every file written passes pngcheck's structural and CRC checks, where it is installed.
            if (system("command -v pngcheck >/dev/null 2>&1") == 0) {
                const std::string cmd = "pngcheck -v '" + p.string() + "' >/dev/null 2>&1";
                EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
            }
        }
    }
    EXPECT_EQ(write_png_file((dir / "no" / "such" / "dir.png").c_str(), row.data(), 1, 1), 1);
    uint8_t* rgba;
    uint32_t w, h;
    EXPECT_EQ(read_png_file((dir / "missing.png").c_str(), PNG_MAX_DIMENSION, &rgba, &w, &h), 1);
    fs::remove_all(dir);
}

void check_fixture_dir(const fs::path& dir, int* seen) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".png") continue;
        SCOPED_TRACE(entry.path().string());
        fs::path expected_path = entry.path();
        expected_path.replace_extension(".rgba");
        const Bytes expected = read_all(expected_path);
        ASSERT_FALSE(expected.empty());
        uint8_t* rgba;
        uint32_t w, h;
        ASSERT_EQ(read_png_file(entry.path().c_str(), PNG_MAX_DIMENSION, &rgba, &w, &h), 0);
        EXPECT_EQ(Bytes(rgba, rgba + size_t(w) * h * 4), expected);
        EXPECT_EQ(w, 7u);
        EXPECT_EQ(h, 5u);
        free(rgba);
        ++*seen;
    }
}

TEST(GfxPng, PillowFixturesOfEveryColourTypeAndDepth) {
    int seen = 0;
    check_fixture_dir(kSourceDir / "data" / "png", &seen);
    EXPECT_GE(seen, 21);
}

TEST(GfxPng, FreshPillowFiles) {
    const char* pythons[] = {"/usr/bin/python3", "python3"};
    std::string python;
    for (const char* p : pythons) {
        const std::string probe = std::string(p) + " -c 'import PIL' >/dev/null 2>&1";
        if (system(probe.c_str()) == 0) {
            python = p;
            break;
        }
    }
    if (python.empty()) GTEST_SKIP() << "python3 with Pillow is not installed";
    const fs::path dir = fs::temp_directory_path() / ("tarvik_pil_" + std::to_string(getpid()));
    const fs::path script = kSourceDir.parent_path() / "tools" / "gen_png_fixtures.py";
    const std::string cmd = python + " '" + script.string() + "' '" + dir.string() + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    int seen = 0;
    check_fixture_dir(dir, &seen);
    EXPECT_GE(seen, 21);
    fs::remove_all(dir);
}

TEST(GfxPng, ReaderCorners) {
    // 1-bit grey: 0 and 255; 2-bit grey: 0, 85, 170, 255.
    {
        Built b;
        b.width = 4;
        b.height = 1;
        b.colour = 0;
        b.depth = 2;
        b.raw = {0, 0b00011011};
        EXPECT_EQ(decode(build(b)), Bytes({0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}));
        b.depth = 1;
        b.raw = {0, 0b10100000};
        EXPECT_EQ(decode(build(b)), Bytes({255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}));
    }
    // Palette of 4 entries: index 7 reads as entry 0; tRNS of 2 bytes covers indices 0 and 1.
    {
        Built b;
        b.width = 4;
        b.height = 1;
        b.colour = 3;
        b.depth = 8;
        b.with_plte = true;
        b.plte = {10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42};
        b.with_trns = true;
        b.trns = {100, 101};
        b.raw = {0, 7, 1, 2, 3};
        EXPECT_EQ(decode(build(b)), Bytes({10, 11, 12, 100, 20, 21, 22, 101, 30, 31, 32, 255, 40, 41, 42, 255}));
        b.with_plte = false;  // a palette image needs its PLTE
        EXPECT_TRUE(decode(build(b)).empty());
    }
    // 16-bit samples read their high byte.
    {
        Built b;
        b.width = 1;
        b.height = 1;
        b.colour = 2;
        b.depth = 16;
        b.raw = {0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
        EXPECT_EQ(decode(build(b)), Bytes({0x12, 0x56, 0x9A, 255}));
    }
    // Filter type 9 leaves the row as it is; wrong CRCs go unnoticed; IDAT split in 3-byte pieces.
    {
        Built b;
        b.width = 1;
        b.height = 2;
        b.raw = {9, 1, 2, 3, 4, 2, 1, 1, 1, 1};
        b.bad_crcs = true;
        b.idat_split = 3;
        EXPECT_EQ(decode(build(b)), Bytes({1, 2, 3, 4, 2, 3, 4, 5}));
    }
    // Refused: interlaced (also one pixel wide), colour types 1, 5 and 7, bad depths, a stream
    // that inflates to too few or too many bytes.
    {
        Built ok;
        ok.width = 1;
        ok.height = 1;
        ok.raw = {0, 1, 2, 3, 4};
        EXPECT_FALSE(decode(build(ok)).empty());
        Built b = ok;
        b.interlace = 1;
        EXPECT_TRUE(decode(build(b)).empty());
        for (uint8_t colour : {1, 5, 7}) {
            b = ok;
            b.colour = colour;
            EXPECT_TRUE(decode(build(b)).empty()) << int(colour);
        }
        for (auto [colour, depth] : {std::pair{2, 4}, {6, 4}, {4, 1}, {3, 16}, {0, 3}, {0, 32}}) {
            b = ok;
            b.colour = uint8_t(colour);
            b.depth = uint8_t(depth);
            b.with_plte = true;
            b.plte = {1, 2, 3};
            EXPECT_TRUE(decode(build(b)).empty()) << colour << "/" << depth;
        }
        b = ok;
        b.raw.pop_back();
        EXPECT_TRUE(decode(build(b)).empty());
        b = ok;
        b.raw.push_back(0);
        EXPECT_TRUE(decode(build(b)).empty());
        // No IDAT at all, no IHDR, a bad signature, too short a file.
        Bytes f = build(ok);
        Bytes no_sig = f;
        no_sig[0] = 0;
        EXPECT_TRUE(decode(no_sig).empty());
        EXPECT_TRUE(decode(Bytes(f.begin(), f.begin() + 32)).empty());
        Bytes only_head(f.begin(), f.begin() + 33);
        add_chunk(only_head, "IEND", {});
        EXPECT_TRUE(decode(only_head).empty());
    }
}

TEST(GfxPng, HostileHeadersAreRefusedBeforeAllocating) {
    // Dimensions out of range, and images far larger than their compressed data could ever
    // fill: all refused without touching memory of the claimed size.
    struct Case {
        uint32_t w, h;
        uint8_t depth, colour;
        uint32_t limit;
    } cases[] = {
        {0, 1, 8, 6, PNG_MAX_DIMENSION},          {16385, 1, 8, 6, PNG_MAX_DIMENSION},
        {1, 0xFFFFFFFF, 8, 6, PNG_MAX_DIMENSION}, {16384, 16384, 16, 6, PNG_MAX_DIMENSION},
        {16384, 16384, 8, 6, PNG_MAX_DIMENSION},  {8193, 1, 8, 6, 8192},
    };
    for (const Case& c : cases) {
        Built b;
        b.width = c.w;
        b.height = c.h;
        b.depth = c.depth;
        b.colour = c.colour;
        b.raw = Bytes(64, 0);
        EXPECT_TRUE(decode(build(b), nullptr, nullptr, c.limit).empty()) << c.w << "x" << c.h;
    }
    // A chunk length running past the end ends the walk: no IDAT seen, so failure.
    Built b;
    b.width = b.height = 1;
    b.raw = {0, 1, 2, 3, 4};
    Bytes f = build(b);
    f[33] = 0x7F;  // the IDAT length
    EXPECT_TRUE(decode(f).empty());
}

TEST(GfxPng, FuzzRegressionsReplay) {
    const fs::path dir = kSourceDir.parent_path() / "fuzz" / "regressions" / "png";
    if (!fs::exists(dir)) GTEST_SKIP() << "no saved inputs";
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
        const Bytes data = read_all(entry.path());
        SCOPED_TRACE(entry.path().string());
        fuzz::check_png(data.data(), data.size());
    }
}

}  // namespace
}  // namespace tarvik
