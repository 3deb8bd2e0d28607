// The canvas's drawing engine: rasterising into a block of 0xAARRGGBB words, with no script
// values involved. A pixel (x, y) is word y * width + x; colours are straight (not
// premultiplied) and alpha 255 is opaque.
//
// Coordinates arrive as 64-bit integers so that sums such as x + w - 1 never overflow; the
// engine clips everything to the canvas and loops only over rows and columns inside it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

struct CanvasView {
    int32_t width;
    int32_t height;
    uint32_t* px;
};

// Source-over compositing of s onto d with straight colour: alpha 0 keeps d, alpha 255 gives
// s, otherwise each channel (s_c * a + d_c * (255 - a) + 127) / 255 and alpha
// a + (d_a * (255 - a) + 127) / 255.
inline uint32_t blend_over(uint32_t d, uint32_t s) {
    const uint32_t a = s >> 24;
    if (a == 0) return d;
    if (a == 255) return s;
    const uint32_t na = 255 - a;
    const uint32_t r = (((s >> 16) & 255) * a + ((d >> 16) & 255) * na + 127) / 255;
    const uint32_t g = (((s >> 8) & 255) * a + ((d >> 8) & 255) * na + 127) / 255;
    const uint32_t b = ((s & 255) * a + (d & 255) * na + 127) / 255;
    const uint32_t A = a + ((d >> 24) * na + 127) / 255;
    return A << 24 | r << 16 | g << 8 | b;
}

inline bool canvas_inside(const CanvasView& v, int64_t x, int64_t y) {
    return x >= 0 && y >= 0 && x < v.width && y < v.height;
}

// ---- Pixels, rectangles and axis lines -------------------------------------------------------

// Pixels xa..xb (inclusive, either order) of row y: stored when the colour is opaque,
// blended otherwise, untouched when its alpha is 0.
void canvas_fill_span(const CanvasView& v, int64_t xa, int64_t xb, int64_t y, uint32_t colour);
// Blends one pixel when it is inside and the colour's alpha is not 0.
void canvas_plot(const CanvasView& v, int64_t x, int64_t y, uint32_t colour);
// Every pixel set to the colour, alpha included, without blending.
void canvas_clear(const CanvasView& v, uint32_t colour);
void canvas_fill_rect(const CanvasView& v, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t colour);
// An outline t pixels thick inside the rectangle; solid when 2t reaches w or h; nothing for
// t below 1.
void canvas_draw_rect(const CanvasView& v, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t colour,
                      int64_t t);
// A horizontal line from x0 to x1 growing t rows down from row y (t below 2 counts as 1);
// nothing when row y itself is outside.
void canvas_hline(const CanvasView& v, int64_t x0, int64_t y, int64_t x1, uint32_t colour, int64_t t);
// The same with the axes exchanged: t columns to the right of column x.
void canvas_vline(const CanvasView& v, int64_t x, int64_t y0, int64_t y1, uint32_t colour, int64_t t);

// ---- Lines, circles, paths and polygons ------------------------------------------------------

// The pen: a disc of radius r when r > 0, else one blended pixel.
void canvas_stamp(const CanvasView& v, int64_t x, int64_t y, int64_t r, uint32_t colour);
void canvas_fill_disc(const CanvasView& v, int64_t cx, int64_t cy, int64_t r, uint32_t colour);
// The ring between radii inner and outer (0 < inner < outer), both edges included.
void canvas_fill_ring(const CanvasView& v, int64_t cx, int64_t cy, int64_t outer, int64_t inner,
                      uint32_t colour);
// Thickness below 2: Bresenham; else discs stamped along a single-precision walk.
void canvas_draw_line(const CanvasView& v, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour,
                      int64_t thickness);
// A disc, or a ring `thickness` wide inside the radius when not filled and 0 < t < radius.
void canvas_draw_circle(const CanvasView& v, int32_t cx, int32_t cy, int64_t radius, uint32_t colour,
                        int64_t thickness, bool filled);
// A polyline over count points (xy pairs): a pen of radius (t - 1) >> 1; cap_joints == 1
// stamps each segment's exact end point; closed joins the last point to the first (3 or
// more points).
void canvas_stroke_path(const CanvasView& v, const int32_t* xy, size_t count, uint32_t colour,
                        int64_t thickness, int64_t cap_joints, bool closed);
// The even-odd fill of the polygon over count vertices (xy pairs, 3..1024). False when its
// work memory cannot be allocated (nothing drawn).
bool canvas_fill_polygon(const CanvasView& v, const int32_t* xy, size_t count, uint32_t colour);

// ---- Text -------------------------------------------------------------------------------------

// The 8 rows of the glyph of byte b (control bytes and blank high glyphs give the blank space).
const uint8_t* canvas_glyph(uint8_t b);
// Each set bit as an s x s block of plain stores (no blending, alpha kept).
void canvas_draw_glyph(const CanvasView& v, int64_t x, int64_t y, uint32_t colour, const uint8_t* glyph,
                       int64_t scale);
// Lays out bytes on a fixed grid: tab moves the pen 4 advances, line feed starts a new line.
void canvas_draw_text(const CanvasView& v, int64_t x, int64_t y, const char* text, size_t length,
                      uint32_t colour, int64_t scale, int64_t spacing, int64_t line_spacing);

// ---- Filters ----------------------------------------------------------------------------------
// The rectangle is already clipped to the canvas.

void canvas_grayscale(const CanvasView& v, int32_t x, int32_t y, int32_t w, int32_t h);
void canvas_brightness(const CanvasView& v, int32_t x, int32_t y, int32_t w, int32_t h, float factor);

// ---- Images -----------------------------------------------------------------------------------

// Draws src onto dst at (x, y), row by row and left to right, blending each source word.
// opacity below 255 scales the source alpha first (a source alpha times opacity below 128
// leaves the pixel).
void canvas_draw_canvas(const CanvasView& dst, const CanvasView& src, int64_t x, int64_t y, uint32_t opacity);
// Fills out (nw x nh words) with the nearest-neighbour resampling of v.
void canvas_resample(const CanvasView& v, uint32_t* out, int32_t nw, int32_t nh);
// Draws an image of iw x ih words scaled into the rectangle (x, y, w, h), nearest-neighbour or
// bilinear; each sampled word is blended.
void canvas_draw_scaled(const CanvasView& v, const uint32_t* image, int32_t iw, int32_t ih, int64_t x, int64_t y,
                        int64_t w, int64_t h, bool smooth);

}  // namespace tarvik
