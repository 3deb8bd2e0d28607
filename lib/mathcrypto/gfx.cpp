// The Gfx module (module 32): canvases and colours.
//
// A canvas is an instance of the static class start-up defines as IGfx. The first canvas made
// gives that class its 28 native methods and its three fields (width, height and a block of
// 0xAARRGGBB pixel words); the class is never rebuilt. Fields are ordinary instance fields a
// script can overwrite, so every method re-checks them on every call and treats a canvas whose
// fields do not describe a whole pixel block as invalid. Drawing itself is the engine's
// (gfx_canvas), PNG files the codec's (gfx_png).
//
// The table at the end is the module's row of the built-in registry. Calls of natives carry
// the module and entry numbers in the bytecode, so the entry order must never change.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/mathcrypto/gfx_canvas.h"
#include "lib/mathcrypto/gfx_png.h"
#include "lib/mathcrypto/gfx_png_rows.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_GFX;

constexpr u64 CANVAS_WIDTH_HASH = name_hash_const("Width");
constexpr u64 CANVAS_HEIGHT_HASH = name_hash_const("Height");
constexpr u64 CANVAS_PIXELS_HASH = name_hash_const("Pixels");
static_assert(CANVAS_WIDTH_HASH == 0xb3b26bc18eac715aull);
static_assert(CANVAS_HEIGHT_HASH == 0xc038c0bb3bc48fa3ull);
static_assert(CANVAS_PIXELS_HASH == 0x67958aac1f137d66ull);

constexpr i64 CANVAS_MAX_SIZE = 8192;
constexpr i64 FILTER_MAX_PIXELS = 0x1000000;

// ---- Arguments ---------------------------------------------------------------------------------

inline i32 low32(i64 v) { return i32(u32(u64(v))); }

// A strict integer: an int (immediate or boxed) and nothing else.
inline bool strict_int(const Value* args, u32 argc, u32 i, i64* out) {
    if (i >= argc || !is_int(args[i])) return false;
    *out = int_of(args[i]);
    return true;
}
// Strict integers as signed 32-bit coordinates.
inline bool strict_i32(const Value* args, u32 argc, u32 i, i32* out) {
    i64 v;
    if (!strict_int(args, argc, i, &v)) return false;
    *out = low32(v);
    return true;
}
// An optional strict integer: absent or not an int gives the default.
inline i32 optional_i32(const Value* args, u32 argc, u32 i, i32 fallback) {
    i64 v;
    return strict_int(args, argc, i, &v) ? low32(v) : fallback;
}
// A numeric argument (int, char, bool, float truncated; anything else 0) as 32 bits.
inline i32 numeric_i32(const Value* args, u32 argc, u32 i) { return low32(arg_int(args, argc, i)); }


// A double truncated toward zero as a 32-bit coordinate (NaN and out-of-range values as
// value_to_int gives them).
inline i32 double_coordinate(f64 d) {
    if (!(d >= -9.2e18 && d <= 9.2e18)) return low32(INT64_MIN);
    return low32(i64(d));
}

// ---- The canvas class --------------------------------------------------------------------------

NativeEntry method_cells[28];
bool class_built = false;

void build_canvas_class();

inline Value canvas_class() { return igfx_class(); }

inline bool is_canvas(Value v) {
    return is_instance(v) && instance_record(v)->class_value == canvas_class();
}

// The canvas a method works on, read afresh from its fields. Valid when the pixels field is a
// block of 4-byte elements with data, both sizes are at least 1 and the block holds every
// pixel; a block of any other element size would let words run past its end.
struct Canvas {
    CanvasView view;
    Value block;  // borrowed from the pixels field
    u32 count;
};

bool resolve_canvas(Value receiver, Canvas* out) {
    if (!is_instance(receiver)) return false;
    const Value block = get_member_by_hash(receiver, CANVAS_PIXELS_HASH);
    if (!is_block(block) || block_data(block) == nullptr || block_element_size(block) != 4) return false;
    const Value wv = get_member_by_hash(receiver, CANVAS_WIDTH_HASH);
    const Value hv = get_member_by_hash(receiver, CANVAS_HEIGHT_HASH);
    const i32 w = wv ? low32(value_to_int(wv)) : 0, h = hv ? low32(value_to_int(hv)) : 0;
    if (w < 1 || h < 1 || i64(w) * i64(h) > i64(block_count(block))) return false;
    out->view = {w, h, reinterpret_cast<u32*>(block_data(block))};
    out->block = block;
    out->count = block_count(block);
    return true;
}

// Clips the rectangle to the canvas; false when nothing of it is left.
bool clip_canvas_rect(Value receiver, i64 x, i64 y, i64 w, i64 h, Canvas* c, i32* cx, i32* cy, i32* cw, i32* ch) {
    if (!resolve_canvas(receiver, c) || w < 1 || h < 1) return false;
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    if (x + w > c->view.width) w = c->view.width - x;
    if (y + h > c->view.height) h = c->view.height - y;
    if (w < 1 || h < 1) return false;
    *cx = i32(x);
    *cy = i32(y);
    *cw = i32(w);
    *ch = i32(h);
    return true;
}

// A new canvas of transparent black pixels: nil for a size outside 1..8192 or when the block
// memory limit is reached; NULL_VALUE with error 8 pending when the pixels cannot be allocated.
Value new_canvas(u32 width, u32 height) {
    if (((8192u - height) | (8192u - width)) > 8191u) return nil_value();
    const Value block = new_block(width * height, 4);
    if (!is_block(block)) return nil_value();
    if (block_data(block) == nullptr) {
        release_value(block);
        return NULL_VALUE;
    }
    build_canvas_class();
    const Value canvas = new_instance(canvas_class());
    if (!is_instance(canvas)) {
        release_value(block);
        return canvas;
    }
    set_member_by_hash(canvas, CANVAS_WIDTH_HASH, new_int(width));
    set_member_by_hash(canvas, CANVAS_HEIGHT_HASH, new_int(height));
    set_member_by_hash(canvas, CANVAS_PIXELS_HASH, block);
    return canvas;
}

// ---- Pixels, rectangles and axis lines ---------------------------------------------------------

Value canvas_set_pixel(Value* args, u32 argc) {
    Canvas c;
    if (resolve_canvas(args[0], &c))
        canvas_plot(c.view, numeric_i32(args, argc, 1), numeric_i32(args, argc, 2),
                    u32(arg_int(args, argc, 3)));
    return nil_value();
}

Value canvas_get_pixel(Value* args, u32 argc) {
    Canvas c;
    if (!resolve_canvas(args[0], &c)) return nil_value();
    const i32 x = numeric_i32(args, argc, 1), y = numeric_i32(args, argc, 2);
    if (!canvas_inside(c.view, x, y)) return nil_value();
    return new_int(c.view.px[size_t(y) * size_t(c.view.width) + size_t(x)]);
}

Value canvas_clear_method(Value* args, u32 argc) {
    Canvas c;
    i64 colour;
    if (strict_int(args, argc, 1, &colour) && resolve_canvas(args[0], &c)) canvas_clear(c.view, u32(colour));
    return nil_value();
}

// Arguments 1..n as 32-bit integers into v, argument n + 1 as a colour word and the canvas at
// argument 0; false (nothing is drawn) when any of them is missing or of the wrong kind.
bool shape_args(Value* args, u32 argc, u32 n, i32* v, i64* colour, Canvas* c) {
    for (u32 i = 0; i < n; i++)
        if (!strict_i32(args, argc, i + 1, &v[i])) return false;
    return strict_int(args, argc, n + 1, colour) && resolve_canvas(args[0], c);
}

Value canvas_fill_rect_method(Value* args, u32 argc) {
    Canvas c;
    i32 v[4];
    i64 colour;
    if (!shape_args(args, argc, 4, v, &colour, &c)) return nil_value();
    canvas_fill_rect(c.view, v[0], v[1], v[2], v[3], u32(colour));
    return nil_value();
}

Value canvas_draw_rect_method(Value* args, u32 argc) {
    Canvas c;
    i32 v[4];
    i64 colour;
    if (!shape_args(args, argc, 4, v, &colour, &c)) return nil_value();
    canvas_draw_rect(c.view, v[0], v[1], v[2], v[3], u32(colour), optional_i32(args, argc, 6, 1));
    return nil_value();
}

Value canvas_hline_method(Value* args, u32 argc) {
    Canvas c;
    i32 v[3];
    i64 colour;
    if (!shape_args(args, argc, 3, v, &colour, &c)) return nil_value();
    canvas_hline(c.view, v[0], v[1], v[2], u32(colour), optional_i32(args, argc, 5, 1));
    return nil_value();
}

Value canvas_vline_method(Value* args, u32 argc) {
    Canvas c;
    i32 v[3];
    i64 colour;
    if (!shape_args(args, argc, 3, v, &colour, &c)) return nil_value();
    canvas_vline(c.view, v[0], v[1], v[2], u32(colour), optional_i32(args, argc, 5, 1));
    return nil_value();
}

// An array element as a colour word; false for kinds that leave the pixel alone.
inline bool element_colour(Value array, bool typed, u32 index, u32* out) {
    if (typed) {
        const f64 d = typed_array_items(array)[index];
        *out = (d >= -9.2e18 && d <= 9.2e18) ? u32(u64(i64(d))) : 0u;
        return true;
    }
    const Value e = array_items(array)[index];
    if (is_int(e) || is_immediate_char(e) || is_immediate_bool(e) || is_float(e)) {
        *out = u32(u64(value_to_int(e)));
        return true;
    }
    return false;
}

Value canvas_blit(Value* args, u32 argc) {
    const i32 x = numeric_i32(args, argc, 1), y = numeric_i32(args, argc, 2);
    const i32 w = numeric_i32(args, argc, 3), h = numeric_i32(args, argc, 4);
    const Value colours = arg(args, argc, 5);
    if (w < 1 || h < 1 || !is_array(colours) || i64(w) * i64(h) > i64(array_count(colours))) return nil_value();
    Canvas c;
    if (!resolve_canvas(args[0], &c)) return nil_value();
    const bool typed = is_typed_array(colours);
    const i64 r0 = std::max<i64>(0, -i64(y)), r1 = std::min<i64>(h, i64(c.view.height) - y);
    const i64 c0 = std::max<i64>(0, -i64(x)), c1 = std::min<i64>(w, i64(c.view.width) - x);
    for (i64 r = r0; r < r1; r++) {
        u32* row = c.view.px + size_t(y + r) * size_t(c.view.width);
        for (i64 col = c0; col < c1; col++) {
            u32 colour;
            if (!element_colour(colours, typed, u32(r * w + col), &colour) || (colour >> 24) == 0) continue;
            row[x + col] = blend_over(row[x + col], colour);
        }
    }
    return make_bool(true);
}

// ---- Lines, circles, paths and polygons --------------------------------------------------------

Value canvas_draw_line_method(Value* args, u32 argc) {
    Canvas c;
    i32 v[4];
    i64 colour;
    if (!shape_args(args, argc, 4, v, &colour, &c)) return nil_value();
    canvas_draw_line(c.view, v[0], v[1], v[2], v[3], u32(colour), optional_i32(args, argc, 6, 1));
    return nil_value();
}

Value canvas_draw_circle_method(Value* args, u32 argc) {
    Canvas c;
    i32 cx, cy, radius, t;
    i64 colour;
    if (!strict_i32(args, argc, 1, &cx) || !strict_i32(args, argc, 2, &cy) || !strict_i32(args, argc, 3, &radius) ||
        !strict_int(args, argc, 4, &colour) || !strict_i32(args, argc, 5, &t) || !resolve_canvas(args[0], &c))
        return nil_value();
    canvas_draw_circle(c.view, cx, cy, radius, u32(colour), t, optional_i32(args, argc, 6, 0) != 0);
    return nil_value();
}

constexpr u32 MAX_POINT_ELEMENTS = 2048;

// Converts a point list into xy (an even count within min..2048 elements); false when the
// list is refused.
bool read_points(Value points, u32 min_elements, i32* xy, u32* count) {
    if (!is_array(points)) return false;
    const u32 n = array_count(points);
    if (n % 2 != 0 || n < min_elements || n > MAX_POINT_ELEMENTS) return false;
    if (is_typed_array(points)) {
        const f64* items = typed_array_items(points);
        for (u32 i = 0; i < n; i++) xy[i] = double_coordinate(items[i]);
    } else {
        const Value* items = array_items(points);
        for (u32 i = 0; i < n; i++) {
            if (is_int(items[i])) {
                xy[i] = low32(int_of(items[i]));
            } else if (is_float(items[i])) {
                xy[i] = double_coordinate(float_of(items[i]));
            } else {
                return false;
            }
        }
    }
    *count = n / 2;
    return true;
}

Value canvas_stroke_path_method(Value* args, u32 argc) {
    Canvas c;
    i64 colour;
    i32 xy[MAX_POINT_ELEMENTS];
    u32 count;
    if (!strict_int(args, argc, 2, &colour) || !read_points(arg(args, argc, 1), 4, xy, &count) ||
        !resolve_canvas(args[0], &c))
        return nil_value();
    canvas_stroke_path(c.view, xy, count, u32(colour), optional_i32(args, argc, 3, 1), optional_i32(args, argc, 4, 1),
                       optional_i32(args, argc, 5, 0) != 0);
    return nil_value();
}

Value canvas_fill_polygon_method(Value* args, u32 argc) {
    Canvas c;
    i64 colour;
    i32 xy[MAX_POINT_ELEMENTS];
    u32 count;
    if (!strict_int(args, argc, 2, &colour) || !read_points(arg(args, argc, 1), 6, xy, &count) ||
        !resolve_canvas(args[0], &c))
        return nil_value();
    if (!canvas_fill_polygon(c.view, xy, count, u32(colour))) return native_raise_code(ERR_OUT_OF_MEMORY);
    return nil_value();
}

// ---- Text -----------------------------------------------------------------------------------------

Value canvas_draw_char(Value* args, u32 argc) {
    Canvas c;
    i32 x, y;
    i64 code, colour;
    if (!strict_i32(args, argc, 1, &x) || !strict_i32(args, argc, 2, &y) || !strict_int(args, argc, 3, &code) ||
        !strict_int(args, argc, 4, &colour) || !resolve_canvas(args[0], &c))
        return nil_value();
    i32 scale = optional_i32(args, argc, 5, 1);
    if (scale < 2) scale = 1;
    canvas_draw_glyph(c.view, x, y, u32(colour), canvas_glyph(uint8_t(code < 0 ? 0 : code & 0xFF)), scale);
    return nil_value();
}

Value canvas_draw_text_method(Value* args, u32 argc) {
    Canvas c;
    i32 x, y;
    i64 colour;
    const auto text = arg_string(args, argc, 3);
    if (!strict_i32(args, argc, 1, &x) || !strict_i32(args, argc, 2, &y) || !text ||
        !strict_int(args, argc, 4, &colour) || !resolve_canvas(args[0], &c))
        return nil_value();
    i32 scale = optional_i32(args, argc, 5, 1), spacing = optional_i32(args, argc, 6, 0);
    i32 line_spacing = optional_i32(args, argc, 7, 0);
    if (scale < 2) scale = 1;
    if (spacing < 1) spacing = 0;
    if (line_spacing < 1) line_spacing = 0;
    canvas_draw_text(c.view, x, y, text->data(), text->size(), u32(colour), scale, spacing, line_spacing);
    return nil_value();
}

// An int option of DrawTextOpts, or the default.
i64 text_option(Value options, u64 key, i64 fallback) {
    const Value v = get_member_by_hash(options, key);
    return v != 0 && is_int(v) ? int_of(v) : fallback;
}

Value canvas_draw_text_opts(Value* args, u32 argc) {
    Canvas c;
    i32 x, y;
    const auto text = arg_string(args, argc, 3);
    if (!strict_i32(args, argc, 1, &x) || !strict_i32(args, argc, 2, &y) || !text || !resolve_canvas(args[0], &c))
        return nil_value();
    u32 colour = 0xFFFFFFFFu;
    i32 scale = 1, spacing = 0, line_spacing = 0;
    const Value options = arg(args, argc, 4);
    if (is_object_like(options)) {
        colour = u32(u64(text_option(options, name_hash_const("color"), -1)));
        scale = low32(text_option(options, name_hash_const("scale"), 1));
        spacing = low32(text_option(options, name_hash_const("spacing"), 0));
        line_spacing = low32(text_option(options, name_hash_const("lineSpacing"), 0));
    }
    if (scale < 2) scale = 1;
    if (spacing < 0) spacing = 0;
    if (line_spacing < 1) line_spacing = 0;
    canvas_draw_text(c.view, x, y, text->data(), text->size(), colour, scale, spacing, line_spacing);
    return nil_value();
}

// ---- Images, compositing, resampling and saving ------------------------------------------------

// A path argument usable with the C library: a string without NUL bytes.
bool path_argument(const Value* args, u32 argc, u32 i, const char** out) {
    const auto s = arg_string(args, argc, i);
    if (!s || s->empty() || memchr(s->data(), 0, s->size()) != nullptr) return false;
    *out = s->data();
    return true;
}

void fill_canvas_row(const void* context, uint32_t y, uint8_t* out) {
    const CanvasView* v = static_cast<const CanvasView*>(context);
    const u32* p = v->px + size_t(y) * size_t(v->width);
    for (i32 x = 0; x < v->width; x++, out += 4) {
        const u32 w = p[x];
        out[0] = u8(w >> 16);
        out[1] = u8(w >> 8);
        out[2] = u8(w);
        out[3] = u8(w >> 24);
    }
}

Value canvas_save_to_file(Value* args, u32 argc) {
    Canvas c;
    const char* path;
    if (!path_argument(args, argc, 1, &path) || !resolve_canvas(args[0], &c)) return nil_value();
    const PngRowSource rows{fill_canvas_row, &c.view};
    if (write_png_rows_file(path, rows, u32(c.view.width), u32(c.view.height)) != 0) return nil_value();
    return make_bool(true);
}

Value canvas_save_to_block(Value* args, u32 argc) {
    (void)argc;
    Canvas c;
    if (!resolve_canvas(args[0], &c)) return nil_value();
    const PngRowSource rows{fill_canvas_row, &c.view};
    uint8_t* png;
    size_t size;
    if (encode_png_rows(rows, u32(c.view.width), u32(c.view.height), &png, &size) != 0) return nil_value();
    if (size > 0x7FFFFFFF) {
        free(png);
        return native_raise_code(ERR_RUNTIME);
    }
    const Value block = new_block(u32(size), 1);
    if (!is_block(block)) {
        free(png);
        return nil_value();
    }
    if (block_data(block) == nullptr) {  // error 8 raised
        free(png);
        release_value(block);
        return NULL_VALUE;
    }
    memcpy(block_data(block), png, size);
    free(png);
    return block;
}

// Decodes a PNG file into canvas words (malloc); false when it cannot be read or decoded or
// a dimension lies outside 1..8192.
bool load_image_words(const char* path, u32** words, u32* width, u32* height) {
    uint8_t* rgba;
    if (read_png_file(path, u32(CANVAS_MAX_SIZE), &rgba, width, height) != 0) return false;
    const size_t n = size_t(*width) * size_t(*height);
    // The words take the place of the bytes, one pixel at a time.
    u32* out = reinterpret_cast<u32*>(rgba);
    for (size_t i = 0; i < n; i++) {
        const uint8_t* p = rgba + i * 4;
        out[i] = u32(p[3]) << 24 | u32(p[0]) << 16 | u32(p[1]) << 8 | p[2];
    }
    *words = out;
    return true;
}

Value canvas_draw_image(Value* args, u32 argc) {
    const char* path;
    i32 x, y, w, h;
    if (!path_argument(args, argc, 1, &path) || !strict_i32(args, argc, 2, &x) || !strict_i32(args, argc, 3, &y) ||
        !strict_i32(args, argc, 4, &w) || !strict_i32(args, argc, 5, &h))
        return nil_value();
    i64 smooth_arg;
    const bool smooth = !strict_int(args, argc, 6, &smooth_arg) || low32(smooth_arg) >= 1;
    if (w < 1 || h < 1) return make_bool(true);
    u32* words;
    u32 iw, ih;
    if (!load_image_words(path, &words, &iw, &ih)) return nil_value();
    Canvas c;
    if (!resolve_canvas(args[0], &c)) {
        free(words);
        return nil_value();
    }
    canvas_draw_scaled(c.view, words, i32(iw), i32(ih), x, y, w, h, smooth);
    free(words);
    return make_bool(true);
}

Value canvas_draw_method(Value* args, u32 argc) {
    const Value source = arg(args, argc, 1);
    i32 x, y;
    Canvas dst, src;
    if (!is_canvas(source) || !strict_i32(args, argc, 2, &x) || !strict_i32(args, argc, 3, &y) ||
        !resolve_canvas(args[0], &dst) || !resolve_canvas(source, &src))
        return nil_value();
    canvas_draw_canvas(dst.view, src.view, x, y, 255);
    return nil_value();
}

Value canvas_blend_rect(Value* args, u32 argc) {
    const Value source = arg(args, argc, 1);
    Canvas dst, src;
    if (!is_canvas(source) || !resolve_canvas(args[0], &dst) || !resolve_canvas(source, &src)) return nil_value();
    const i32 x = numeric_i32(args, argc, 2), y = numeric_i32(args, argc, 3);
    const i64 opacity = std::clamp<i64>(argc > 4 ? arg_int(args, argc, 4) : 255, 0, 255);
    canvas_draw_canvas(dst.view, src.view, x, y, u32(opacity));
    return nil_value();
}

Value canvas_copy_rect(Value* args, u32 argc) {
    Canvas c;
    i32 x, y, w, h;
    if (!clip_canvas_rect(args[0], numeric_i32(args, argc, 1), numeric_i32(args, argc, 2), numeric_i32(args, argc, 3),
                          numeric_i32(args, argc, 4), &c, &x, &y, &w, &h))
        return nil_value();
    const Value copy = new_canvas(u32(w), u32(h));
    if (!is_instance(copy)) return copy;
    Canvas out;
    if (!resolve_canvas(copy, &out)) return copy;
    for (i32 r = 0; r < h; r++)
        memcpy(out.view.px + size_t(r) * size_t(w), c.view.px + size_t(y + r) * size_t(c.view.width) + size_t(x),
               size_t(w) * 4);
    return copy;
}

// Replaces the canvas's pixels by a nearest-neighbour resampling to nw x nh; the fields
// change only once the new block is complete. NULL_VALUE when error 8 was raised.
Value resample_canvas(Value receiver, i64 nw, i64 nh) {
    if (nw < 1 || nw > CANVAS_MAX_SIZE || nh < 1 || nh > CANVAS_MAX_SIZE) return nil_value();
    Canvas c;
    if (!resolve_canvas(receiver, &c)) return nil_value();
    if (nw == c.view.width && nh == c.view.height) return nil_value();
    const Value block = new_block(u32(nw * nh), 4);
    if (!is_block(block)) return nil_value();
    if (block_data(block) == nullptr) {
        release_value(block);
        return NULL_VALUE;
    }
    canvas_resample(c.view, reinterpret_cast<u32*>(block_data(block)), i32(nw), i32(nh));
    set_member_by_hash(receiver, CANVAS_WIDTH_HASH, new_int(nw));
    set_member_by_hash(receiver, CANVAS_HEIGHT_HASH, new_int(nh));
    set_member_by_hash(receiver, CANVAS_PIXELS_HASH, block);  // releases the old block
    return nil_value();
}

Value canvas_resize(Value* args, u32 argc) {
    return resample_canvas(args[0], numeric_i32(args, argc, 1), numeric_i32(args, argc, 2));
}

Value canvas_rescale(Value* args, u32 argc) {
    f64 fx, fy;
    const Value a = arg(args, argc, 1);
    if (!(is_int(a) || is_float(a))) return nil_value();
    fx = is_int(a) ? f64(int_of(a)) : float_of(a);
    fy = fx;
    if (argc > 2) {
        const Value b = args[2];
        if (!(is_int(b) || is_float(b))) return nil_value();
        fy = is_int(b) ? f64(int_of(b)) : float_of(b);
    }
    if (!(fx > 0.0) || !(fy > 0.0)) return nil_value();
    Canvas c;
    if (!resolve_canvas(args[0], &c)) return nil_value();
    f64 nw = std::floor(f64(c.view.width) * fx + 0.5), nh = std::floor(f64(c.view.height) * fy + 0.5);
    if (nw < 2) nw = 1;
    if (nh < 2) nh = 1;
    if (!(nw <= f64(CANVAS_MAX_SIZE)) || !(nh <= f64(CANVAS_MAX_SIZE))) return nil_value();
    return resample_canvas(args[0], i64(nw), i64(nh));
}

// ---- Filters and kernels -----------------------------------------------------------------------

Value canvas_grayscale_method(Value* args, u32 argc) {
    Canvas c;
    i32 x, y, w, h;
    if (clip_canvas_rect(args[0], numeric_i32(args, argc, 1), numeric_i32(args, argc, 2), numeric_i32(args, argc, 3),
                         numeric_i32(args, argc, 4), &c, &x, &y, &w, &h))
        canvas_grayscale(c.view, x, y, w, h);
    return nil_value();
}

Value canvas_brightness_method(Value* args, u32 argc) {
    Canvas c;
    i32 x, y, w, h;
    const float factor = float(arg_float(args, argc, 5));
    if (clip_canvas_rect(args[0], numeric_i32(args, argc, 1), numeric_i32(args, argc, 2), numeric_i32(args, argc, 3),
                         numeric_i32(args, argc, 4), &c, &x, &y, &w, &h))
        canvas_brightness(c.view, x, y, w, h, factor);
    return nil_value();
}

// Filter: the function is called once per pixel, row by row, through the runtime's ordinary
// call path (so a native gets its argument check like any other call). The script code may
// change the canvas under the loop (resize it, replace its pixels): the block stays alive
// through a reference of the loop's own, and the loop stops as soon as the canvas no longer
// holds that block at the same size.
Value canvas_filter(Value* args, u32 argc) {
    const Value receiver = args[0];
    const Value fn = arg(args, argc, 1);
    Canvas c;
    i32 x, y, w, h;
    if (!clip_canvas_rect(receiver, numeric_i32(args, argc, 2), numeric_i32(args, argc, 3), numeric_i32(args, argc, 4),
                          numeric_i32(args, argc, 5), &c, &x, &y, &w, &h))
        return nil_value();
    if (i64(w) * i64(h) > FILTER_MAX_PIXELS) return nil_value();
    // Calling a value that cannot be called gives nil for every pixel: nothing would change.
    if (!is_callable(fn)) return nil_value();
    const Value block = c.block;
    const CanvasView view = c.view;
    retain_value(block);
    Value status = nil_value();
    for (i32 row = y; row < y + h; row++) {
        for (i32 col = x; col < x + w; col++) {
            u32* p = view.px + size_t(row) * size_t(view.width) + size_t(col);
            const Value colour = new_int(*p);
            const Value result = call_callback(fn, &colour, 1);
            release_value(colour);
            if (result == NULL_VALUE) {  // raised or suspended: leave it pending
                status = NULL_VALUE;
                goto done;
            }
            Canvas now;
            if (!resolve_canvas(receiver, &now) || now.block != block || now.view.width != view.width ||
                now.view.height != view.height) {
                release_value(result);
                goto done;  // the canvas changed under the loop
            }
            if (is_int(result)) *p = u32(u64(int_of(result)));
            release_value(result);
        }
    }
done:
    release_value(block);
    return status;
}

// The kernel's arguments: the pixel block itself, then x, y, w, h and the stride.
struct KernelCall {
    Value args[6];
    ~KernelCall() {
        for (Value v : args) release_value(v);
    }
};

// Runs fn over the clipped rectangle; its result (owned), or NULL_VALUE when the call raised or
// suspended the fiber, or nil with *ran false when the arguments were refused.
Value run_kernel(Value* args, u32 argc, bool* ran) {
    *ran = false;
    Canvas c;
    i32 x, y, w, h;
    if (!clip_canvas_rect(args[0], numeric_i32(args, argc, 2), numeric_i32(args, argc, 3), numeric_i32(args, argc, 4),
                          numeric_i32(args, argc, 5), &c, &x, &y, &w, &h))
        return nil_value();
    KernelCall k{{retained(c.block), new_int(x), new_int(y), new_int(w), new_int(h), new_int(c.view.width)}};
    *ran = true;
    return call_callback(args[1], k.args, 6);
}

Value canvas_filter_callback(Value* args, u32 argc) {
    const Value callback = arg(args, argc, 6);
    if (!is_callable(arg(args, argc, 1)) || !is_callable(callback)) return nil_value();
    bool ran;
    const Value result = run_kernel(args, argc, &ran);
    if (!ran) return nil_value();
    if (result == NULL_VALUE) return NULL_VALUE;
    const Value pair[2] = {args[0], result};
    const Value done = call_callback(callback, pair, 2);
    release_value(result);
    if (done == NULL_VALUE) return NULL_VALUE;
    release_value(done);
    return nil_value();
}

Value canvas_filter_event(Value* args, u32 argc) {
    const i64 slot = arg_int(args, argc, 6);
    if (!is_callable(arg(args, argc, 1)) || u32(low32(slot)) > 63) return nil_value();
    bool ran;
    Value result = run_kernel(args, argc, &ran);
    if (!ran) return nil_value();
    if (result == NULL_VALUE) return NULL_VALUE;
    // The result is stored in the event slot, which wakes the fibers waiting for it.
    set_event(u8(low32(slot)), result);
    release_value(result);
    return nil_value();
}

// ---- The class ---------------------------------------------------------------------------------

struct MethodSpec {
    const char* name;
    NativeFn fn;
    u32 required, optional;
};

constexpr MethodSpec METHODS[28] = {
    {"SetPixel", canvas_set_pixel, 3, 0},
    {"DrawLine", canvas_draw_line_method, 5, 1},
    {"DrawCircle", canvas_draw_circle_method, 5, 1},
    {"DrawHLine", canvas_hline_method, 4, 1},
    {"DrawVLine", canvas_vline_method, 4, 1},
    {"DrawRect", canvas_draw_rect_method, 5, 1},
    {"FillRect", canvas_fill_rect_method, 5, 0},
    {"StrokePath", canvas_stroke_path_method, 2, 3},
    {"FillPolygon", canvas_fill_polygon_method, 2, 0},
    {"DrawChar", canvas_draw_char, 4, 1},
    {"DrawText", canvas_draw_text_method, 4, 3},
    {"DrawTextOpts", canvas_draw_text_opts, 3, 1},
    {"SaveToFile", canvas_save_to_file, 1, 0},
    {"Clear", canvas_clear_method, 1, 0},
    {"Blit", canvas_blit, 5, 0},
    {"DrawImage", canvas_draw_image, 5, 1},
    {"SaveToBlock", canvas_save_to_block, 0, 0},
    {"GetPixel", canvas_get_pixel, 2, 0},
    {"CopyRect", canvas_copy_rect, 4, 0},
    {"Draw", canvas_draw_method, 3, 0},
    {"Resize", canvas_resize, 2, 0},
    {"Rescale", canvas_rescale, 1, 1},
    {"Filter", canvas_filter, 5, 0},
    {"FilterCallback", canvas_filter_callback, 6, 0},
    {"FilterEvent", canvas_filter_event, 6, 0},
    {"Grayscale", canvas_grayscale_method, 4, 0},
    {"Brightness", canvas_brightness_method, 5, 0},
    {"BlendRect", canvas_blend_rect, 3, 1},
};

void build_canvas_class() {
    const Value c = canvas_class();
    if (class_built || class_record(c)->member_count != 0) return;
    class_built = true;
    for (u32 i = 0; i < 28; i++) {
        const MethodSpec& m = METHODS[i];
        class_set_member(c, name_key(m.name), MEMBER_METHOD,
                         init_native_method(&method_cells[i], m.fn, m.required, m.optional), NULL_VALUE);
    }
    class_set_member(c, CANVAS_WIDTH_HASH, MEMBER_FIELD, nil_value(), NULL_VALUE);
    class_set_member(c, CANVAS_HEIGHT_HASH, MEMBER_FIELD, nil_value(), NULL_VALUE);
    class_set_member(c, CANVAS_PIXELS_HASH, MEMBER_FIELD, nil_value(), NULL_VALUE);
}

// ---- The module's natives ----------------------------------------------------------------------

Value gfx_create(Value* args, u32 argc) {
    return new_canvas(u32(u64(arg_int(args, argc, 0))), u32(u64(arg_int(args, argc, 1))));
}

Value gfx_create_from_file(Value* args, u32 argc) {
    const char* path;
    if (!path_argument(args, argc, 0, &path)) return nil_value();
    u32* words;
    u32 w, h;
    if (!load_image_words(path, &words, &w, &h)) return nil_value();
    const Value canvas = new_canvas(w, h);
    Canvas c;
    if (is_instance(canvas) && resolve_canvas(canvas, &c)) memcpy(c.view.px, words, size_t(w) * h * 4);
    free(words);
    return canvas;
}

Value gfx_rgb(Value* args, u32 argc) {
    const u32 r = u32(u64(arg_int(args, argc, 0))) & 255, g = u32(u64(arg_int(args, argc, 1))) & 255,
              b = u32(u64(arg_int(args, argc, 2))) & 255;
    return new_int(0xFF000000u | r << 16 | g << 8 | b);
}

Value gfx_rgba(Value* args, u32 argc) {
    const u32 r = u32(u64(arg_int(args, argc, 0))) & 255, g = u32(u64(arg_int(args, argc, 1))) & 255,
              b = u32(u64(arg_int(args, argc, 2))) & 255, a = u32(u64(arg_int(args, argc, 3))) & 255;
    return new_int(i64(a << 24 | r << 16 | g << 8 | b));
}

inline u32 hsl_channel(f64 v) {
    const f64 t = std::trunc(v * 255.0 + 0.5);
    return !(t >= 0.0) ? 0 : t >= 255.0 ? 255 : u32(t);
}

// The hue is taken modulo 360 degrees (a negative hue counts back from 360), so every hue
// names the colour at its place on the circle; a NaN hue reads as 0.
Value gfx_hsl(Value* args, u32 argc) {
    f64 h = arg_float(args, argc, 0);
    const f64 s = arg_float(args, argc, 1), l = arg_float(args, argc, 2);
    if (s <= 0.0) {
        const u32 v = hsl_channel(l);
        return new_int(0xFF000000u | v * 0x010101u);
    }
    if (!std::isfinite(h)) h = 0.0;
    h = std::fmod(h, 360.0);
    if (h < 0.0) h += 360.0;
    if (h >= 360.0) h = 0.0;
    const f64 hh = h / 60.0;
    const f64 k = s * (1.0 - std::fabs(2.0 * l - 1.0));
    const f64 m = l - k / 2.0;
    const int sector = int(std::trunc(hh)) % 6;
    const f64 f = hh - std::floor(hh);
    f64 r, g, b;
    switch (sector) {
    case 0: r = k, g = f * k, b = 0; break;
    case 1: r = (1 - f) * k, g = k, b = 0; break;
    case 2: r = 0, g = k, b = f * k; break;
    case 3: r = 0, g = (1 - f) * k, b = k; break;
    case 4: r = f * k, g = 0, b = k; break;
    default: r = k, g = 0, b = (1 - f) * k; break;
    }
    return new_int(0xFF000000u | hsl_channel(r + m) << 16 | hsl_channel(g + m) << 8 | hsl_channel(b + m));
}

constexpr NativeRow rows[] = {
    /* 0 */ native("Create", 0, 2, 0, gfx_create,
        sig<TYPE_INSTANCE, TYPE_INT, TYPE_INT>),
    /* 1 */ native("CreateFromFile", 0, 1, 0, gfx_create_from_file,
        sig<TYPE_INSTANCE, TYPE_STRING>),
    /* 2 */ native("RGB", NATIVE_PURE, 3, 0, gfx_rgb,
        sig<TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT>),
    /* 3 */ native("RGBA", NATIVE_PURE, 4, 0, gfx_rgba,
        sig<TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT>),
    /* 4 */ native("HSL", NATIVE_PURE, 3, 0, gfx_hsl,
        sig<TYPE_INT, TYPE_FLOAT, TYPE_FLOAT, TYPE_FLOAT>),
};

}  // namespace

NativeModule MODULE_GFX = native_module<MODULE_NUMBER_GFX, rows>("Gfx");

}  // namespace tarvik
