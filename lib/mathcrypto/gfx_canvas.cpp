// The canvas's drawing engine: spans, rectangles, lines, discs, rings, polygons, glyphs,
// filters and image transfers over a block of 0xAARRGGBB words.
#include "lib/mathcrypto/gfx_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvik {

namespace {

// A float taken toward zero into an integer, saturating; NaN gives 0.
inline int64_t float_to_i64(double f) {
    if (!(f == f)) return 0;
    if (f >= 9.2e18) return INT64_C(9200000000000000000);
    if (f <= -9.2e18) return -INT64_C(9200000000000000000);
    return int64_t(f);
}

// Blends one colour (alpha 1..254) over n words, exactly as blend_over does for each. Four
// pixels at a time go through 16-bit lanes: every numerator (at most 255 * 255 + 127) and the
// division by 255 as (x + 1 + (x >> 8)) >> 8, which is exact for all of them, fit in 16 bits.
void blend_run(uint32_t* p, size_t n, uint32_t s) {
    const uint32_t a = s >> 24;
    const uint32_t na = 255 - a;
    const uint32_t sr = ((s >> 16) & 255) * a + 127;
    const uint32_t sg = ((s >> 8) & 255) * a + 127;
    const uint32_t sb = (s & 255) * a + 127;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i scale = _mm_set1_epi16(short(na));
    const __m128i add = _mm_set_epi16(127, short(sr), short(sg), short(sb), 127, short(sr), short(sg), short(sb));
    const __m128i post = _mm_set_epi16(short(a), 0, 0, 0, short(a), 0, 0, 0);
    const __m128i one = _mm_set1_epi16(1);
    auto lanes = [&](__m128i v) {
        __m128i x = _mm_add_epi16(_mm_mullo_epi16(v, scale), add);
        x = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
        return _mm_add_epi16(x, post);
    };
    for (; i + 4 <= n; i += 4) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i lo = lanes(_mm_unpacklo_epi8(d, zero));
        const __m128i hi = lanes(_mm_unpackhi_epi8(d, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < n; i++) {
        const uint32_t d = p[i];
        const uint32_t r = (sr + ((d >> 16) & 255) * na) / 255;
        const uint32_t g = (sg + ((d >> 8) & 255) * na) / 255;
        const uint32_t b = (sb + (d & 255) * na) / 255;
        const uint32_t A = a + ((d >> 24) * na + 127) / 255;
        p[i] = A << 24 | r << 16 | g << 8 | b;
    }
}

inline void store_run(uint32_t* p, size_t n, uint32_t colour) { std::fill(p, p + n, colour); }

// Colour onto n words: stored when opaque, blended otherwise, nothing at alpha 0.
inline void paint_run(uint32_t* p, size_t n, uint32_t colour) {
    const uint32_t a = colour >> 24;
    if (a == 0) return;
    if (a == 255) {
        store_run(p, n, colour);
    } else {
        blend_run(p, n, colour);
    }
}

}  // namespace

// ---- Pixels, rectangles and axis lines -------------------------------------------------------

void canvas_fill_span(const CanvasView& v, int64_t xa, int64_t xb, int64_t y, uint32_t colour) {
    if (y < 0 || y >= v.height) return;
    int64_t lo = std::min(xa, xb), hi = std::max(xa, xb);
    if (lo >= v.width || hi < 0) return;
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, v.width - 1);
    paint_run(v.px + size_t(y) * size_t(v.width) + size_t(lo), size_t(hi - lo + 1), colour);
}

void canvas_plot(const CanvasView& v, int64_t x, int64_t y, uint32_t colour) {
    if (!canvas_inside(v, x, y) || (colour >> 24) == 0) return;
    uint32_t* p = v.px + size_t(y) * size_t(v.width) + size_t(x);
    *p = blend_over(*p, colour);
}

void canvas_clear(const CanvasView& v, uint32_t colour) {
    const size_t n = size_t(v.width) * size_t(v.height);
    const uint8_t b = uint8_t(colour);
    if (colour == b * 0x01010101u) {
        memset(v.px, b, n * 4);
    } else {
        store_run(v.px, n, colour);
    }
}

void canvas_fill_rect(const CanvasView& v, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t colour) {
    if (w < 1 || h < 1) return;
    const int64_t first = std::max<int64_t>(y, 0), last = std::min<int64_t>(y + h - 1, v.height - 1);
    for (int64_t row = first; row <= last; row++) canvas_fill_span(v, x, x + w - 1, row, colour);
}

void canvas_draw_rect(const CanvasView& v, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t colour,
                      int64_t t) {
    if (w < 1 || h < 1) return;
    if (2 * t >= w || 2 * t >= h) {
        canvas_fill_rect(v, x, y, w, h, colour);
        return;
    }
    if (t < 1) return;
    // Top and bottom bands (only their rows inside the canvas).
    for (int64_t row = std::max<int64_t>(y, 0); row <= std::min<int64_t>(y + t - 1, v.height - 1); row++)
        canvas_fill_span(v, x, x + w - 1, row, colour);
    for (int64_t row = std::max<int64_t>(y + h - t, 0); row <= std::min<int64_t>(y + h - 1, v.height - 1); row++)
        canvas_fill_span(v, x, x + w - 1, row, colour);
    // The sides between them: columns x .. x + t - 1 and x + w - t .. x + w - 1.
    const int64_t first = std::max<int64_t>(y + t, 0), last = std::min<int64_t>(y + h - t - 1, v.height - 1);
    for (int64_t row = first; row <= last; row++) {
        canvas_fill_span(v, x, x + t - 1, row, colour);
        canvas_fill_span(v, x + w - t, x + w - 1, row, colour);
    }
}

void canvas_hline(const CanvasView& v, int64_t x0, int64_t y, int64_t x1, uint32_t colour, int64_t t) {
    if (t < 2) t = 1;
    int64_t lo = std::min(x0, x1), hi = std::max(x0, x1);
    if (hi < 0 || lo >= v.width) return;
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, v.width - 1);
    if ((colour >> 24) == 0 || y < 0 || y >= v.height) return;
    const int64_t rows = std::min<int64_t>(t, v.height - y);
    for (int64_t r = 0; r < rows; r++)
        paint_run(v.px + size_t(y + r) * size_t(v.width) + size_t(lo), size_t(hi - lo + 1), colour);
}

void canvas_vline(const CanvasView& v, int64_t x, int64_t y0, int64_t y1, uint32_t colour, int64_t t) {
    if (t < 2) t = 1;
    int64_t lo = std::min(y0, y1), hi = std::max(y0, y1);
    if (hi < 0 || lo >= v.height) return;
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, v.height - 1);
    if ((colour >> 24) == 0 || x < 0 || x >= v.width) return;
    const int64_t cols = std::min<int64_t>(t, v.width - x);
    for (int64_t row = lo; row <= hi; row++)
        paint_run(v.px + size_t(row) * size_t(v.width) + size_t(x), size_t(cols), colour);
}

// ---- Lines, circles, paths and polygons ------------------------------------------------------

void canvas_fill_disc(const CanvasView& v, int64_t cx, int64_t cy, int64_t r, uint32_t colour) {
    if ((colour >> 24) == 0) return;
    const int64_t first = std::max<int64_t>(-r, -cy), last = std::min<int64_t>(r, v.height - 1 - cy);
    for (int64_t dy = first; dy <= last; dy++) {
        const int64_t q = (r - dy) * (r + dy);
        if (q < 0) continue;
        const int64_t half = int64_t(std::floor(std::sqrt(double(q)) + 1e-9));
        canvas_fill_span(v, cx - half, cx + half, cy + dy, colour);
    }
}

void canvas_fill_ring(const CanvasView& v, int64_t cx, int64_t cy, int64_t outer, int64_t inner,
                      uint32_t colour) {
    const double R2 = double(outer) * double(outer), r2 = double(inner) * double(inner);
    const int64_t first = std::max<int64_t>(-outer, -cy), last = std::min<int64_t>(outer, v.height - 1 - cy);
    for (int64_t dy = first; dy <= last; dy++) {
        const double d2 = double(dy) * double(dy);
        const int64_t o = int64_t(std::floor(std::sqrt(R2 - d2) + 1e-9));
        const int64_t i = (dy < 0 ? -dy : dy) < inner ? int64_t(std::floor(std::sqrt(r2 - d2) + 1e-9)) : 0;
        canvas_fill_span(v, cx - o, cx - i, cy + dy, colour);
        canvas_fill_span(v, cx + i, cx + o, cy + dy, colour);
    }
}

void canvas_stamp(const CanvasView& v, int64_t x, int64_t y, int64_t r, uint32_t colour) {
    if (r > 0) {
        canvas_fill_disc(v, x, y, r, colour);
    } else {
        canvas_plot(v, x, y, colour);
    }
}

namespace {

// Whether a stamp of radius r at (x, y) can touch the canvas.
inline bool stamp_touches(const CanvasView& v, int64_t x, int64_t y, int64_t r) {
    const int64_t e = r > 0 ? r : 0;
    return x + e >= 0 && y + e >= 0 && x - e < v.width && y - e < v.height;
}

// Whether the disc of radius r at (x, y) covers every pixel of the canvas: its spans on the
// top and bottom rows (the shortest it has there) reach across the whole width.
bool disc_covers_canvas(const CanvasView& v, int64_t x, int64_t y, int64_t r) {
    if (r <= 0) return false;
    for (const int64_t dy : {-y, int64_t(v.height) - 1 - y}) {
        if (dy < -r || dy > r) return false;
        const int64_t half = int64_t(std::floor(std::sqrt(double((r - dy) * (r + dy))) + 1e-9));
        if (x - half > 0 || x + half < int64_t(v.width) - 1) return false;
    }
    return true;
}

// The effect of `times` stamps that each cover the whole canvas: every pixel blended that
// many times. Blending the same colour again moves each channel monotonically to a fixed
// point within 255 rounds, so a pixel stops as soon as it no longer changes.
void blend_canvas_repeatedly(const CanvasView& v, uint32_t colour, int64_t times) {
    const uint32_t a = colour >> 24;
    if (a == 0 || times <= 0) return;
    const size_t n = size_t(v.width) * size_t(v.height);
    if (a == 255) {
        store_run(v.px, n, colour);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        uint32_t d = v.px[i];
        for (int64_t k = 0; k < times; k++) {
            const uint32_t next = blend_over(d, colour);
            if (next == d) break;
            d = next;
        }
        v.px[i] = d;
    }
}

// Blends the colour `times` times over pixel p (at most 255 rounds change anything).
inline uint32_t blend_times(uint32_t d, uint32_t colour, int64_t times) {
    for (int64_t k = 0; k < times; k++) {
        const uint32_t next = blend_over(d, colour);
        if (next == d) break;
        d = next;
    }
    return d;
}

struct StampCentre {
    int64_t x, y, times;
};

// Applies many wide stamps at once. Every stamp blends the same colour, so a pixel's result
// depends only on how many stamps cover it: each row adds up the spans of the stamps within
// reach in a difference array, then blends each pixel that many times (plus the stamps that
// covered the whole canvas). The centres come from a walk, so their rows are monotone and the
// stamps within reach of a row form one run that slides along as the rows go down.
void apply_wide_stamps(const CanvasView& v, std::vector<StampCentre>& centres, int64_t r, uint32_t colour,
                       int64_t everywhere) {
    if ((colour >> 24) == 0) return;
    const bool opaque = (colour >> 24) == 255;
    if (centres.size() > 1 && centres.front().y > centres.back().y) std::reverse(centres.begin(), centres.end());
    int64_t first = 0, last = v.height - 1;
    if (everywhere == 0) {
        if (centres.empty()) return;
        first = std::max<int64_t>(first, centres.front().y - r);
        last = std::min<int64_t>(last, centres.back().y + r);
    }
    std::vector<int64_t> diff(size_t(v.width) + 1);
    size_t lo = 0, hi = 0;
    for (int64_t y = first; y <= last; y++) {
        while (lo < centres.size() && centres[lo].y < y - r) lo++;
        while (hi < centres.size() && centres[hi].y <= y + r) hi++;
        std::fill(diff.begin(), diff.end(), 0);
        bool any = everywhere > 0;
        for (size_t i = lo; i < hi; i++) {
            const StampCentre& c = centres[i];
            const int64_t dy = y - c.y;
            const int64_t half = int64_t(std::floor(std::sqrt(double((r - dy) * (r + dy))) + 1e-9));
            const int64_t x0 = std::max<int64_t>(c.x - half, 0), x1 = std::min<int64_t>(c.x + half, v.width - 1);
            if (x0 > x1) continue;
            diff[size_t(x0)] += c.times;
            diff[size_t(x1) + 1] -= c.times;
            any = true;
        }
        if (!any) continue;
        uint32_t* row = v.px + size_t(y) * size_t(v.width);
        int64_t count = everywhere;
        for (int64_t x = 0; x < v.width; x++) {
            count += diff[size_t(x)];
            if (count > 0) row[x] = opaque ? colour : blend_times(row[x], colour, count);
        }
    }
}

// Pens up to this radius are stamped one by one; wider ones are gathered and applied by rows.
constexpr int64_t DIRECT_STAMP_RADIUS = 16;

// steps + 1 stamps from a toward b in single precision. The walk is monotone in both axes, so
// once its stamps have touched the canvas and then left it, none of the rest can return.
void stamp_walk(const CanvasView& v, int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t steps, int64_t r,
                uint32_t colour) {
    if ((colour >> 24) == 0) return;
    const float fs = float(steps);
    const float ix = float(bx - ax) / fs, iy = float(by - ay) / fs;
    float px = float(ax), py = float(ay);
    const int64_t e = r > 0 ? r : 0;
    const bool direct = r <= DIRECT_STAMP_RADIUS;
    bool touched = false;
    int64_t everywhere = 0;  // stamps that covered the whole canvas
    std::vector<StampCentre> centres;
    auto stamp = [&](int64_t sx, int64_t sy, int64_t times) {
        if (disc_covers_canvas(v, sx, sy, r)) {
            everywhere += times;
        } else if (direct) {
            for (int64_t k = 0; k < times; k++) canvas_stamp(v, sx, sy, r, colour);
        } else if (!centres.empty() && centres.back().x == sx && centres.back().y == sy) {
            centres.back().times += times;
        } else {
            centres.push_back({sx, sy, times});
        }
    };
    for (int64_t i = 0; i <= steps; i++) {
        const int64_t sx = lroundf(px), sy = lroundf(py);
        const bool touches = stamp_touches(v, sx, sy, r);
        if (touches) {
            stamp(sx, sy, 1);
            touched = true;
        } else if (touched) {
            break;
        }
        const float nx = px + ix, ny = py + iy;
        // Far from the origin a step can be lost to rounding. When neither coordinate moves
        // any more, every later stamp lands on this spot: repeating a blend converges within
        // 256 rounds, so a few hundred repeats give the full count's result. When one axis
        // is stuck outside the canvas, nothing further can be drawn.
        if (nx == px && ny == py) {
            if (touches) stamp(sx, sy, std::min<int64_t>(steps - i, 600));
            break;
        }
        if (nx == px && (sx + e < 0 || sx - e >= v.width)) break;
        if (ny == py && (sy + e < 0 || sy - e >= v.height)) break;
        px = nx;
        py = ny;
    }
    if (direct) {
        blend_canvas_repeatedly(v, colour, everywhere);
    } else {
        apply_wide_stamps(v, centres, r, colour, everywhere);
    }
}

inline int64_t abs64(int64_t a) { return a < 0 ? -a : a; }

}  // namespace

void canvas_draw_line(const CanvasView& v, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour,
                      int64_t thickness) {
    if (thickness < 2) {
        if ((colour >> 24) == 0) return;
        if (std::max(x0, x1) < 0 || std::max(y0, y1) < 0 || std::min(x0, x1) >= v.width ||
            std::min(y0, y1) >= v.height)
            return;
        const int64_t dx = abs64(int64_t(x0) - x1), dy = abs64(int64_t(y0) - y1);
        const int64_t sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1;
        // The major axis (x when dx >= dy) advances by one at every step, and after n steps
        // the minor one stands at floor((2 n d_minor + d_major) / (2 d_major)). So the walk
        // can start where the major coordinate enters the canvas and stop where it leaves,
        // in the state the step-by-step walk would have there.
        const bool x_major = dx >= dy;
        const int64_t major_total = x_major ? dx : dy, minor_total = x_major ? dy : dx;
        const int64_t m0 = x_major ? x0 : y0, sm = x_major ? sx : sy, limit = x_major ? v.width : v.height;
        int64_t first = 0;
        if (sm > 0 && m0 < 0) first = -m0;
        if (sm < 0 && m0 >= limit) first = m0 - (limit - 1);
        const int64_t last = std::min(major_total, sm > 0 ? limit - 1 - m0 : m0);
        if (first > last) return;
        const int64_t minor = major_total == 0 ? 0
                                               : int64_t((__int128(2) * first * minor_total + major_total) /
                                                         (__int128(2) * major_total));
        const int64_t X = x_major ? first : minor, Y = x_major ? minor : first;
        int64_t x = x0 + sx * X, y = y0 + sy * Y;
        int64_t err = int64_t(__int128(dx) - dy - __int128(X) * dy + __int128(Y) * dx);
        for (int64_t i = first; i <= last; i++) {
            if (canvas_inside(v, x, y)) {
                uint32_t* p = v.px + size_t(y) * size_t(v.width) + size_t(x);
                *p = blend_over(*p, colour);
            }
            if (x == x1 && y == y1) break;
            const int64_t e2 = 2 * err;
            if (e2 >= -dy) {
                err -= dy;
                x += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y += sy;
            }
        }
        return;
    }
    const int64_t r = int64_t(std::ceil(float(thickness - 1) * 0.5f));
    const int64_t steps = std::max(abs64(int64_t(x0) - x1), abs64(int64_t(y0) - y1));
    if (steps == 0) {
        canvas_stamp(v, x0, y0, r, colour);
        return;
    }
    if (steps > INT32_MAX) return;  // beyond 32-bit coordinates' reach
    stamp_walk(v, x0, y0, x1, y1, steps, r, colour);
}

void canvas_draw_circle(const CanvasView& v, int32_t cx, int32_t cy, int64_t radius, uint32_t colour,
                        int64_t thickness, bool filled) {
    if (radius < 1) return;
    if (!filled && thickness > 0 && thickness < radius) {
        canvas_fill_ring(v, cx, cy, radius, radius - thickness, colour);
    } else {
        canvas_fill_disc(v, cx, cy, radius, colour);
    }
}

namespace {

void stroke_segment(const CanvasView& v, int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t r,
                    int64_t cap_joints, uint32_t colour) {
    const int64_t steps = std::max(abs64(bx - ax), abs64(by - ay));
    if (steps == 0) return;
    if (steps <= INT32_MAX) stamp_walk(v, ax, ay, bx, by, steps, r, colour);
    if (cap_joints == 1) canvas_stamp(v, bx, by, r, colour);
}

}  // namespace

void canvas_stroke_path(const CanvasView& v, const int32_t* xy, size_t count, uint32_t colour,
                        int64_t thickness, int64_t cap_joints, bool closed) {
    const int64_t r = (std::max<int64_t>(thickness, 1) - 1) >> 1;
    for (size_t i = 0; i + 1 < count; i++)
        stroke_segment(v, xy[2 * i], xy[2 * i + 1], xy[2 * i + 2], xy[2 * i + 3], r, cap_joints, colour);
    if (closed && count >= 3)
        stroke_segment(v, xy[2 * count - 2], xy[2 * count - 1], xy[0], xy[1], r, cap_joints, colour);
}

namespace {

struct PolyEdge {
    int32_t ymax;  // exclusive
    float x;
    float slope;
    int32_t next;  // next record listed for the same row, or -1
};

}  // namespace

bool canvas_fill_polygon(const CanvasView& v, const int32_t* xy, size_t count, uint32_t colour) {
    PolyEdge* edges = static_cast<PolyEdge*>(malloc(sizeof(PolyEdge) * count));
    int32_t* heads = static_cast<int32_t*>(malloc(sizeof(int32_t) * size_t(v.height)));
    int32_t* active = static_cast<int32_t*>(malloc(sizeof(int32_t) * count));
    if (edges == nullptr || heads == nullptr || active == nullptr) {
        free(edges);
        free(heads);
        free(active);
        return false;
    }
    std::fill(heads, heads + v.height, -1);
    int32_t edge_count = 0;
    int64_t first_row = v.height;
    for (size_t k = 0; k < count; k++) {
        const size_t n = (k + 1) % count;
        int64_t xa = xy[2 * k], ya = xy[2 * k + 1], xb = xy[2 * n], yb = xy[2 * n + 1];
        if (ya == yb) continue;
        if (ya > yb) {
            std::swap(xa, xb);
            std::swap(ya, yb);
        }
        if (yb < 1 || ya >= v.height) continue;
        const float slope = float(xb - xa) / float(yb - ya);
        int64_t xtop = xa, ytop = ya;
        if (ytop < 0) {
            xtop += float_to_i64(std::trunc(float(-ytop) * slope));
            ytop = 0;
        }
        PolyEdge& e = edges[edge_count];
        e.ymax = int32_t(std::min<int64_t>(yb, v.height));
        e.x = float(xtop);
        e.slope = slope;
        e.next = heads[ytop];
        heads[ytop] = edge_count++;
        first_row = std::min(first_row, ytop);
    }
    int32_t active_count = 0;
    for (int64_t y = first_row; y < v.height; y++) {
        for (int32_t e = heads[y]; e >= 0; e = edges[e].next) active[active_count++] = e;
        int32_t kept = 0;
        for (int32_t i = 0; i < active_count; i++)
            if (y < edges[active[i]].ymax) active[kept++] = active[i];
        active_count = kept;
        // Insertion sort by x: the list is short and nearly sorted from row to row.
        for (int32_t i = 1; i < active_count; i++) {
            const int32_t e = active[i];
            int32_t j = i;
            while (j > 0 && edges[active[j - 1]].x > edges[e].x) {
                active[j] = active[j - 1];
                j--;
            }
            active[j] = e;
        }
        for (int32_t i = 0; i + 1 < active_count; i += 2) {
            const int64_t xa = float_to_i64(std::floor(edges[active[i]].x + 0.5f));
            const int64_t xb = float_to_i64(std::floor(edges[active[i + 1]].x + 0.5f));
            if (xb > xa) canvas_fill_span(v, xa, xb, y, colour);
        }
        for (int32_t i = 0; i < active_count; i++) edges[active[i]].x += edges[active[i]].slope;
    }
    free(edges);
    free(heads);
    free(active);
    return true;
}

// ---- Text -------------------------------------------------------------------------------------

void canvas_draw_glyph(const CanvasView& v, int64_t x, int64_t y, uint32_t colour, const uint8_t* glyph,
                       int64_t s) {
    for (int r = 0; r < 8; r++) {
        const int64_t top = y + r * s;
        if (top >= v.height) break;
        const uint8_t bits = glyph[r];
        if (bits == 0 || top < 0) continue;  // a block whose top row is above the canvas is skipped whole
        const int64_t bottom = std::min<int64_t>(top + s - 1, v.height - 1);
        for (int c = 0; c < 8; c++) {
            if (!(bits & (0x80 >> c))) continue;
            const int64_t x0 = std::max<int64_t>(x + c * s, 0);
            const int64_t x1 = std::min<int64_t>(x + c * s + s - 1, v.width - 1);
            if (x0 > x1) continue;
            for (int64_t row = top; row <= bottom; row++)
                store_run(v.px + size_t(row) * size_t(v.width) + size_t(x0), size_t(x1 - x0 + 1), colour);
        }
    }
}

void canvas_draw_text(const CanvasView& v, int64_t x, int64_t y, const char* text, size_t length,
                      uint32_t colour, int64_t scale, int64_t spacing, int64_t line_spacing) {
    const int64_t advance = spacing + 8 * scale, line_advance = line_spacing + 8 * scale;
    // A pen far beyond the canvas draws nothing more on its line: it is held there rather than
    // left to grow without bound.
    constexpr int64_t FAR = int64_t(1) << 60;
    int64_t pen_x = x, pen_y = y;
    for (size_t i = 0; i < length; i++) {
        const uint8_t b = uint8_t(text[i]);
        if (b == 0x09) {
            pen_x = std::min(pen_x + 4 * advance, FAR);
        } else if (b == 0x0A) {
            pen_y = std::min(pen_y + line_advance, FAR);
            pen_x = x;
        } else {
            if (pen_x < v.width && pen_y < v.height) canvas_draw_glyph(v, pen_x, pen_y, colour, canvas_glyph(b), scale);
            pen_x = std::min(pen_x + advance, FAR);
        }
    }
}

// ---- Filters ----------------------------------------------------------------------------------

void canvas_grayscale(const CanvasView& v, int32_t x, int32_t y, int32_t w, int32_t h) {
    for (int32_t row = y; row < y + h; row++) {
        uint32_t* p = v.px + size_t(row) * size_t(v.width) + size_t(x);
        for (int32_t i = 0; i < w; i++) {
            const uint32_t c = p[i];
            const uint32_t lum = ((c & 255) * 29 + ((c >> 8) & 255) * 150 + ((c >> 16) & 255) * 77) >> 8;
            p[i] = (c & 0xFF000000u) | lum * 0x010101u;
        }
    }
}

void canvas_brightness(const CanvasView& v, int32_t x, int32_t y, int32_t w, int32_t h, float factor) {
    uint8_t table[256];
    for (int i = 0; i < 256; i++) {
        const float f = float(i) * factor + 0.5f;
        table[i] = !(f >= 1.0f) ? 0 : f >= 255.0f ? 255 : uint8_t(int(f));
    }
    for (int32_t row = y; row < y + h; row++) {
        uint32_t* p = v.px + size_t(row) * size_t(v.width) + size_t(x);
        for (int32_t i = 0; i < w; i++) {
            const uint32_t c = p[i];
            p[i] = (c & 0xFF000000u) | uint32_t(table[(c >> 16) & 255]) << 16 | uint32_t(table[(c >> 8) & 255]) << 8 |
                   table[c & 255];
        }
    }
}

// ---- Images -----------------------------------------------------------------------------------

void canvas_draw_canvas(const CanvasView& dst, const CanvasView& src, int64_t x, int64_t y, uint32_t opacity) {
    const int64_t sx0 = x < 0 ? -x : 0, dx0 = std::max<int64_t>(x, 0);
    const int64_t sy0 = y < 0 ? -y : 0, dy0 = std::max<int64_t>(y, 0);
    const int64_t cols = std::min<int64_t>(src.width - sx0, dst.width - dx0);
    const int64_t rows = std::min<int64_t>(src.height - sy0, dst.height - dy0);
    if (cols < 1 || rows < 1) return;
    for (int64_t j = 0; j < rows; j++) {
        const uint32_t* s = src.px + size_t(sy0 + j) * size_t(src.width) + size_t(sx0);
        uint32_t* d = dst.px + size_t(dy0 + j) * size_t(dst.width) + size_t(dx0);
        for (int64_t i = 0; i < cols; i++) {
            uint32_t w = s[i];  // read just before the destination is written
            if (opacity < 255) {
                const uint32_t p = (w >> 24) * opacity;
                if (p < 128) continue;
                w = (w & 0x00FFFFFFu) | ((p + 127) / 255) << 24;
            }
            d[i] = blend_over(d[i], w);
        }
    }
}

void canvas_resample(const CanvasView& v, uint32_t* out, int32_t nw, int32_t nh) {
    const float sx = float(v.width) / float(nw), sy = float(v.height) / float(nh);
    int32_t* cols = static_cast<int32_t*>(malloc(sizeof(int32_t) * size_t(nw)));
    auto pick = [](int32_t i, float scale, int32_t limit) {
        float f = (float(i) + 0.5f) * scale;
        f = f - 0.5f;
        f = f + 0.5f;
        const int64_t k = float_to_i64(std::floor(f));
        return int32_t(std::clamp<int64_t>(k, 0, limit - 1));
    };
    for (int32_t i = 0; i < nw; i++) {
        const int32_t ci = pick(i, sx, v.width);
        if (cols) cols[i] = ci;
    }
    for (int32_t j = 0; j < nh; j++) {
        const uint32_t* src = v.px + size_t(pick(j, sy, v.height)) * size_t(v.width);
        uint32_t* dst = out + size_t(j) * size_t(nw);
        for (int32_t i = 0; i < nw; i++) dst[i] = src[cols ? cols[i] : pick(i, sx, v.width)];
    }
    free(cols);
}

namespace {

struct BilinearAxis {
    float t;
    int32_t a0, a1;
};

BilinearAxis bilinear_axis(int64_t j, float scale, int32_t size) {
    if (size < 2) return {0.0f, 0, 0};
    float f = (float(j) + 0.5f) * scale;
    f = f - 0.5f;
    float k = std::floor(f);
    if (k < 0.0f) {
        k = 0.0f;
        f = 0.0f;
    }
    if (k < float(size - 1)) return {f - k, int32_t(k), int32_t(k) + 1};
    return {1.0f, size - 2, size - 1};
}

inline uint32_t byte_of(float f) {
    const float r = std::nearbyint(f * 255.0f);  // ties to even in the default rounding mode
    return !(r >= 0.0f) ? 0 : r >= 255.0f ? 255 : uint32_t(r);
}

uint32_t bilinear_sample(const uint32_t* image, int32_t iw, const BilinearAxis& row, const BilinearAxis& col) {
    const uint32_t s[4] = {image[size_t(row.a0) * iw + col.a0], image[size_t(row.a0) * iw + col.a1],
                           image[size_t(row.a1) * iw + col.a0], image[size_t(row.a1) * iw + col.a1]};
    const float t = row.t, u = col.t;
    const float wt[4] = {(1.0f - t) * (1.0f - u), (1.0f - t) * u, t * (1.0f - u), t * u};
    float w[4];
    for (int k = 0; k < 4; k++) w[k] = wt[k] * (float(s[k] >> 24) / 255.0f);
    const float A = w[0] + w[1] + w[2] + w[3];
    const float q = A > 0.0f ? 1.0f / A : 0.0f;
    float ch[3];
    for (int c = 0; c < 3; c++) {
        const int shift = 16 - 8 * c;
        float sum = (float((s[0] >> shift) & 255) / 255.0f) * w[0];
        sum = sum + (float((s[1] >> shift) & 255) / 255.0f) * w[1];
        sum = sum + (float((s[2] >> shift) & 255) / 255.0f) * w[2];
        sum = sum + (float((s[3] >> shift) & 255) / 255.0f) * w[3];
        ch[c] = sum * q;
    }
    return byte_of(A) << 24 | byte_of(ch[0]) << 16 | byte_of(ch[1]) << 8 | byte_of(ch[2]);
}

}  // namespace

void canvas_draw_scaled(const CanvasView& v, const uint32_t* image, int32_t iw, int32_t ih, int64_t x, int64_t y,
                        int64_t w, int64_t h, bool smooth) {
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(x + w, v.width), y1 = std::min<int64_t>(y + h, v.height);
    if (x0 >= x1 || y0 >= y1) return;
    const float sx = float(iw) / float(w), sy = float(ih) / float(h);
    auto nearest = [](int64_t i, float scale, int32_t size) {
        float f = (float(i) + 0.5f) * scale;
        f = f - 0.5f;
        f = f + 0.5f;
        const int64_t k = float_to_i64(std::floor(f));
        return int32_t(std::clamp<int64_t>(k, 0, size - 1));
    };
    for (int64_t py = y0; py < y1; py++) {
        uint32_t* d = v.px + size_t(py) * size_t(v.width);
        if (!smooth) {
            const uint32_t* src = image + size_t(nearest(py - y, sy, ih)) * size_t(iw);
            for (int64_t px = x0; px < x1; px++) {
                const uint32_t s = src[nearest(px - x, sx, iw)];
                if ((s >> 24) != 0) d[px] = blend_over(d[px], s);
            }
        } else {
            const BilinearAxis row = bilinear_axis(py - y, sy, ih);
            for (int64_t px = x0; px < x1; px++) {
                const uint32_t s = bilinear_sample(image, iw, row, bilinear_axis(px - x, sx, iw));
                const uint32_t a = s >> 24;
                if (a == 255) {
                    d[px] = s;
                } else if (a != 0) {
                    d[px] = blend_over(d[px], s);
                }
            }
        }
    }
}

}  // namespace tarvik
