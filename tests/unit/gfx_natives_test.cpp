// The Gfx natives and canvas methods called through their registry entries and member cells:
// the canvas class as IGfx gets it, the largest canvas, image files beyond the canvas limit,
// pixel blocks of the wrong element size, and canvases whose fields a script has replaced.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/errors/error.h"
#include "lib/mathcrypto/gfx_png.h"
#include "runtime/native_api.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

enum GfxFn : u32 { CREATE = 0, CREATE_FROM_FILE, RGB, RGBA, HSL };

Value call(u32 fn, std::vector<Value> args) {
    NativeEntry* e = &BUILTIN_MODULE_TABLE[MODULE_NUMBER_GFX]->entries[fn];
    ScopedErrorTrap trap;
    return native_function(e)(args.data(), u32(args.size()));
}

// Calls the canvas method `name` on receiver with the arguments after it.
Value method(Value receiver, const char* name, std::vector<Value> args) {
    const Value m = get_member_by_hash(receiver, name_key(name));
    EXPECT_TRUE(is_cell_of(m, TYPE_BUILTIN)) << name;
    if (!is_cell_of(m, TYPE_BUILTIN)) return nil_value();
    args.insert(args.begin(), receiver);
    ScopedErrorTrap trap;
    return native_function(as_cell(m))(args.data(), u32(args.size()));
}

Value imm(i64 v) { return make_immediate_int(v); }

TEST(GfxNatives, CanvasClassIsIGfxWithItsMembers) {
    const Value c = call(CREATE, {imm(3), imm(2)});
    ASSERT_TRUE(is_instance(c));
    EXPECT_EQ(instance_record(c)->class_value, igfx_class());
    const ClassRecord* rec = class_record(igfx_class());
    ASSERT_EQ(rec->member_count, 31);
    const char* names[] = {"SetPixel", "DrawLine", "DrawCircle", "DrawHLine", "DrawVLine", "DrawRect", "FillRect",
                           "StrokePath", "FillPolygon", "DrawChar", "DrawText", "DrawTextOpts", "SaveToFile", "Clear",
                           "Blit", "DrawImage", "SaveToBlock", "GetPixel", "CopyRect", "Draw", "Resize", "Rescale",
                           "Filter", "FilterCallback", "FilterEvent", "Grayscale", "Brightness", "BlendRect"};
    const u32 arity[] = {0x003, 0x105, 0x105, 0x104, 0x104, 0x105, 0x005, 0x302, 0x002, 0x104,
                         0x304, 0x103, 0x001, 0x001, 0x005, 0x105, 0x000, 0x002, 0x004, 0x003,
                         0x002, 0x101, 0x005, 0x006, 0x006, 0x004, 0x005, 0x103};
    for (u32 i = 0; i < 28; i++) {
        EXPECT_EQ(rec->members[i].name_hash, name_key(names[i])) << i;
        EXPECT_EQ(rec->members[i].kind, MEMBER_METHOD) << names[i];
        EXPECT_EQ(as_cell(rec->members[i].value)->count, arity[i]) << names[i];
        EXPECT_TRUE(as_cell(rec->members[i].value)->flags & CELL_STATIC) << names[i];
    }
    EXPECT_EQ(rec->members[28].name_hash, 0xb3b26bc18eac715aull);
    EXPECT_EQ(rec->members[29].name_hash, 0xc038c0bb3bc48fa3ull);
    EXPECT_EQ(rec->members[30].name_hash, 0x67958aac1f137d66ull);
    for (u32 i = 28; i < 31; i++) EXPECT_EQ(rec->members[i].kind, MEMBER_FIELD);
    // A second canvas shares the class; the class is not built again.
    const Value d = call(CREATE, {imm(1), imm(1)});
    EXPECT_EQ(instance_record(d)->class_value, igfx_class());
    EXPECT_EQ(class_record(igfx_class())->member_count, 31);
    release_value(c);
    release_value(d);
}

TEST(GfxNatives, LargestCanvasAndFileLimits) {
    const Value big = call(CREATE, {imm(8192), imm(8192)});
    ASSERT_TRUE(is_instance(big));
    const Value px = get_member_by_hash(big, name_key("Pixels"));
    EXPECT_EQ(block_count(px), 67108864u);
    EXPECT_EQ(block_element_size(px), 4u);
    const Value corner = method(big, "GetPixel", {imm(8191), imm(8191)});
    EXPECT_EQ(corner, imm(0));
    release_value(big);

    // Files decode up to 16384 wide, but a canvas holds at most 8192.
    const fs::path dir = fs::temp_directory_path() / ("tarvik_gfxn_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<uint8_t> rgba(8193 * 4, 0x7F);
    const std::string wide = (dir / "wide.png").string(), fits = (dir / "fits.png").string();
    ASSERT_EQ(write_png_file(wide.c_str(), rgba.data(), 8193, 1), 0);
    ASSERT_EQ(write_png_file(fits.c_str(), rgba.data(), 8192, 1), 0);
    const Value wide_path = new_string_from(wide), fits_path = new_string_from(fits);
    EXPECT_TRUE(is_nil(call(CREATE_FROM_FILE, {wide_path})));
    const Value ok = call(CREATE_FROM_FILE, {fits_path});
    ASSERT_TRUE(is_instance(ok));
    EXPECT_EQ(method(ok, "GetPixel", {imm(8191), imm(0)}), imm(0x7F7F7F7F));
    release_value(ok);
    release_value(wide_path);
    release_value(fits_path);
    fs::remove_all(dir);
}

TEST(GfxNatives, ReplacedFieldsMakeTheCanvasInvalid) {
    const Value c = call(CREATE, {imm(4), imm(4)});
    ASSERT_TRUE(is_instance(c));
    method(c, "Clear", {imm(0xFF00FF00)});
    EXPECT_EQ(method(c, "GetPixel", {imm(3), imm(3)}), imm(0xFF00FF00));
    struct Case {
        const char* field;
        Value value;
    } cases[] = {
        {"Pixels", new_block(16, 1)},  // enough elements, but bytes: 4x too short for words
        {"Pixels", new_block(64, 2)},
        {"Pixels", new_block(15, 4)},  // one word short
        {"Pixels", nil_value()},
        {"Width", imm(5)},
        {"Height", imm(0)},
        {"Width", imm(-4)},
    };
    for (const Case& k : cases) {
        const Value fresh = call(CREATE, {imm(4), imm(4)});
        set_member_by_hash(fresh, name_key(k.field), k.value);
        EXPECT_TRUE(is_nil(method(fresh, "GetPixel", {imm(0), imm(0)}))) << k.field;
        EXPECT_TRUE(is_nil(method(fresh, "FillRect", {imm(0), imm(0), imm(4), imm(4), imm(-1)}))) << k.field;
        EXPECT_TRUE(is_nil(method(fresh, "CopyRect", {imm(0), imm(0), imm(2), imm(2)}))) << k.field;
        EXPECT_TRUE(is_nil(method(fresh, "SaveToBlock", {}))) << k.field;
        release_value(fresh);
    }
    // A canvas whose block holds more words than width x height is still valid.
    set_member_by_hash(c, name_key("Pixels"), new_block(32, 4));
    EXPECT_EQ(method(c, "GetPixel", {imm(3), imm(3)}), imm(0));
    // Draw and BlendRect take only canvases as sources.
    const Value other = new_object();
    EXPECT_TRUE(is_nil(method(c, "Draw", {other, imm(0), imm(0)})));
    release_value(other);
    release_value(c);
}

Value typed(std::vector<f64> items) {
    const Value a = new_typed_array(i32(items.size()));
    for (f64 d : items) {
        const Value f = new_float(d);
        array_push(a, f, 1);
        release_value(f);
    }
    return a;
}

Value plain(std::vector<Value> items) {
    const Value a = new_array(i32(items.size()));
    for (Value v : items) array_push(a, v, 0);
    return a;
}

size_t count_colour(Value canvas, i64 colour) {
    size_t n = 0;
    for (i64 y = 0; y < 20; y++)
        for (i64 x = 0; x < 20; x++) n += method(canvas, "GetPixel", {imm(x), imm(y)}) == imm(colour);
    return n;
}

TEST(GfxNatives, TypedArraysOfPointsAndColours) {
    // Doubles are truncated toward zero: the typed list draws what the int list draws.
    const Value a = call(CREATE, {imm(20), imm(20)}), b = call(CREATE, {imm(20), imm(20)});
    const Value tri_f = typed({2.9, 2.2, 17.7, 3.0, 9.5, 16.99});
    const Value tri_i = plain({imm(2), imm(2), imm(17), imm(3), imm(9), imm(16)});
    method(a, "FillPolygon", {tri_f, imm(0xFFFFFFFF)});
    method(b, "FillPolygon", {tri_i, imm(0xFFFFFFFF)});
    const size_t filled = count_colour(a, 0xFFFFFFFF);
    EXPECT_GT(filled, 50u);
    EXPECT_EQ(filled, count_colour(b, 0xFFFFFFFF));
    method(a, "StrokePath", {tri_f, imm(0xFF00FF00), imm(1), imm(1), imm(1)});
    method(b, "StrokePath", {tri_i, imm(0xFF00FF00), imm(1), imm(1), imm(1)});
    EXPECT_EQ(count_colour(a, 0xFF00FF00), count_colour(b, 0xFF00FF00));
    EXPECT_GT(count_colour(a, 0xFF00FF00), 30u);
    // An odd element count and a list of more than 1024 points are refused.
    const Value odd = typed({1, 2, 3, 4, 5});
    EXPECT_TRUE(is_nil(method(a, "StrokePath", {odd, imm(-1)})));
    std::vector<f64> many(2050, 1.0);
    const Value too_many = typed(many);
    EXPECT_TRUE(is_nil(method(a, "StrokePath", {too_many, imm(-1)})));
    // Blit takes a typed array of colours as doubles.
    const Value colours = typed({4278190335.0, 4278255360.9});
    EXPECT_EQ(method(a, "Blit", {imm(0), imm(19), imm(2), imm(1), colours}), TRUE_VALUE);
    EXPECT_EQ(method(a, "GetPixel", {imm(0), imm(19)}), imm(0xFF0000FF));
    EXPECT_EQ(method(a, "GetPixel", {imm(1), imm(19)}), imm(0xFF00FF00));
    for (Value v : {a, b, tri_f, tri_i, odd, too_many, colours}) release_value(v);
}

TEST(GfxNatives, Colours) {
    EXPECT_EQ(call(RGB, {imm(300), imm(-1), imm(0)}), imm(0xFF2CFF00));
    EXPECT_EQ(call(RGBA, {imm(1), imm(2), imm(3), imm(4)}), imm(0x04010203));
    struct Case {
        f64 h, s, l;
        i64 colour;
    } cases[] = {
        {0.0, 0.0, 0.5, 0xFF808080},   {120.0, 1.0, 0.5, 0xFF00FF00}, {360.0, 1.0, 0.5, 0xFFFF0000},
        {330.0, 1.0, 0.5, 0xFFFF0080}, {200.0, 0.5, 0.25, 0xFF204A60}, {-30.0, 1.0, 0.5, 0xFFFF0080},
        {-90.0, 1.0, 0.5, 0xFF8000FF}, {30.0, 1.0, 0.5, 0xFFFF8000},   {1e300, 1.0, 0.5, -1},
        {NAN, 1.0, 0.5, 0xFFFF0000},   {0.0, 0.0, 2.0, 0xFFFFFFFF},   {0.0, 0.0, -1.0, 0xFF000000},
    };
    for (const Case& k : cases) {
        const Value h = new_float(k.h), s = new_float(k.s), l = new_float(k.l);
        const Value r = call(HSL, {h, s, l});
        EXPECT_TRUE(is_int(r));
        if (k.colour >= 0) {
            EXPECT_EQ(int_of(r), k.colour) << k.h << " " << k.s << " " << k.l;
        }
        release_value(h);
        release_value(s);
        release_value(l);
    }
}

}  // namespace
}  // namespace tarvik
