// The canvas drawing engine: the blend rule and its bulk form, spans, rectangles and axis
// lines, lines, discs, rings, paths and polygons (pixel counts), the fonts and text layout,
// filters, canvas-to-canvas drawing and resampling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <random>
#include <vector>

#include "lib/mathcrypto/gfx_canvas.h"

namespace tarvik {
namespace {

struct TestCanvas {
    std::vector<uint32_t> px;
    CanvasView view;
    TestCanvas(int32_t w, int32_t h, uint32_t fill = 0) : px(size_t(w) * h, fill), view{w, h, px.data()} {}
    uint32_t at(int32_t x, int32_t y) const { return px[size_t(y) * view.width + x]; }
    size_t count(uint32_t c) const {
        size_t n = 0;
        for (uint32_t p : px) n += p == c;
        return n;
    }
    size_t changed(uint32_t background = 0) const { return px.size() - count(background); }
};

constexpr uint32_t WHITE = 0xFFFFFFFF;

TEST(GfxCanvas, BlendRule) {
    EXPECT_EQ(blend_over(0xFF0000FF, 0x80FF0000), 0xFF80007Fu);
    EXPECT_EQ(blend_over(0x00000000, 0x80FF0000), 0x80800000u);
    EXPECT_EQ(blend_over(0x12345678, 0x00FFFFFF), 0x12345678u);
    EXPECT_EQ(blend_over(0x12345678, 0xFFABCDEF), 0xFFABCDEFu);
    // The bulk span filler gives exactly the scalar rule for every alpha, every source channel
    // value and every destination channel value (a span of 259 pixels, so the tail after the
    // last group of four is checked too).
    for (uint32_t a = 1; a < 255; a++) {
        for (uint32_t sc = 0; sc < 256; sc++) {
            TestCanvas c(259, 1);
            for (uint32_t i = 0; i < 259; i++) c.px[i] = (i & 255) * 0x01010101u ^ 0x00FF00u;
            const std::vector<uint32_t> before = c.px;
            const uint32_t colour = a << 24 | sc << 16 | (255 - sc) << 8 | (sc * 7 & 255);
            canvas_fill_span(c.view, 0, 258, 0, colour);
            for (size_t i = 0; i < before.size(); i++)
                ASSERT_EQ(c.px[i], blend_over(before[i], colour)) << "alpha " << a << " source " << sc;
        }
    }
}

TEST(GfxCanvas, RectanglesAndAxisLines) {
    TestCanvas c(20, 20);
    canvas_fill_rect(c.view, -5, -5, 10, 10, WHITE);
    EXPECT_EQ(c.changed(), 25u);
    EXPECT_EQ(c.at(4, 4), WHITE);
    canvas_fill_rect(c.view, 0, 0, 0, 10, 0xFF00FF00);
    EXPECT_EQ(c.count(0xFF00FF00), 0u);

    struct RectCase {
        int64_t w, h, t;
        size_t pixels;
    } rects[] = {{5, 4, 1, 14}, {4, 4, 2, 16}, {5, 4, 0, 0}, {10, 10, 2, 64}, {6, 9, 3, 54}, {8, 8, -1, 0}};
    for (const RectCase& r : rects) {
        TestCanvas d(20, 20);
        canvas_draw_rect(d.view, 3, 3, r.w, r.h, WHITE, r.t);
        EXPECT_EQ(d.changed(), r.pixels) << r.w << "x" << r.h << " t" << r.t;
    }
    // Huge rectangles far off the canvas finish at once and draw only what is inside.
    TestCanvas e(10, 10);
    canvas_fill_rect(e.view, -2000000000, -2000000000, 2000000005, 2147483647, WHITE);
    EXPECT_EQ(e.changed(), 50u);  // columns 0..4 of every row
    canvas_draw_rect(e.view, INT32_MIN, 0, INT32_MAX, INT32_MAX, 0xFF0000FF, 1000000);
    EXPECT_EQ(e.count(0xFF0000FF), 0u);

    TestCanvas h(10, 10);
    canvas_hline(h.view, 5, 2, 1, WHITE, 1);
    EXPECT_EQ(h.changed(), 5u);
    EXPECT_EQ(h.at(1, 2), WHITE);
    canvas_hline(h.view, 5, 2, 1, WHITE, 3);
    EXPECT_EQ(h.changed(), 15u);
    EXPECT_EQ(h.at(5, 4), WHITE);
    canvas_hline(h.view, 0, -1, 9, 0xFF00FF00, 3);  // starts above: nothing
    EXPECT_EQ(h.count(0xFF00FF00), 0u);
    canvas_vline(h.view, 8, 0, 20, 0xFF00FF00, 5);  // two columns left at the right edge
    EXPECT_EQ(h.count(0xFF00FF00), 20u);
}

TEST(GfxCanvas, LinesAndDiscs) {
    TestCanvas c(10, 10);
    canvas_draw_line(c.view, 0, 0, 3, 1, WHITE, 1);
    EXPECT_EQ(c.changed(), 4u);
    for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {2, 1}, {3, 1}}) EXPECT_EQ(c.at(x, y), WHITE) << x << "," << y;

    TestCanvas one(30, 30);
    canvas_draw_line(one.view, 10, 10, 10, 10, WHITE, 2);
    EXPECT_EQ(one.changed(), 5u);

    for (auto [r, n] : {std::pair{1, 5}, {2, 13}, {3, 29}, {4, 49}}) {
        TestCanvas d(20, 20);
        canvas_fill_disc(d.view, 10, 10, r, WHITE);
        EXPECT_EQ(d.changed(), size_t(n)) << "radius " << r;
    }
    // A ring two pixels wide: rows with |dy| >= 8 are full spans of the disc.
    TestCanvas ring(100, 100), disc(100, 100);
    canvas_draw_circle(ring.view, 50, 50, 10, WHITE, 2, false);
    canvas_fill_disc(disc.view, 50, 50, 10, WHITE);
    for (int dy : {-10, -9, -8, 8, 9, 10})
        for (int x = 0; x < 100; x++) EXPECT_EQ(ring.at(x, 50 + dy), disc.at(x, 50 + dy));
    EXPECT_EQ(ring.at(50, 50), 0u);
    EXPECT_EQ(ring.at(40, 50), WHITE);
    EXPECT_EQ(ring.at(42, 50), WHITE);  // both ends of a span are included
    EXPECT_EQ(ring.at(43, 50), 0u);
    // Thickness 0, thickness equal to the radius and "filled" all give the disc.
    for (auto [t, filled] : {std::pair{0, false}, {10, false}, {2, true}}) {
        TestCanvas e(100, 100);
        canvas_draw_circle(e.view, 50, 50, 10, WHITE, t, filled);
        EXPECT_EQ(e.px, disc.px);
    }
    // A translucent ring blends the centre column twice where the spans meet.
    TestCanvas twice(40, 40);
    canvas_fill_ring(twice.view, 20, 20, 10, 5, 0x80FF0000);
    EXPECT_EQ(twice.at(20, 14), blend_over(blend_over(0, 0x80FF0000), 0x80FF0000));
    EXPECT_EQ(twice.at(21, 14), blend_over(0, 0x80FF0000));

    // Lines across huge coordinates end promptly and draw only their part inside.
    TestCanvas big(50, 50);
    canvas_draw_line(big.view, -1000000, 0, 1000000, 0, WHITE, 1);
    EXPECT_EQ(big.changed(), 50u);
    canvas_draw_line(big.view, 0, 10, 1000000, 10, WHITE, 3);
    EXPECT_EQ(big.count(WHITE), 50u + 150u);
    // Far out, a single-precision walk stops moving (adding 1 to 1e8 changes nothing): every
    // later stamp lands on the same spot, so the walk ends there at once, drawing nothing.
    TestCanvas stuck(50, 50);
    canvas_draw_line(stuck.view, -100000000, 10, 100000000, 10, WHITE, 3);
    EXPECT_EQ(stuck.changed(), 0u);
    const int32_t far_path[] = {-2000000000, 5, 2000000000, 5};
    canvas_stroke_path(stuck.view, far_path, 2, WHITE, 3, 1, false);
    EXPECT_EQ(stuck.changed(), 0u);
}

// The plain step-by-step Bresenham walk over every point of the line.
void reference_line(TestCanvas& c, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t colour) {
    const int64_t dx = x0 > x1 ? x0 - x1 : x1 - x0, dy = y0 > y1 ? y0 - y1 : y1 - y0;
    const int64_t sx = x1 > x0 ? 1 : -1, sy = y1 > y0 ? 1 : -1;
    int64_t err = dx - dy, x = x0, y = y0;
    for (;;) {
        canvas_plot(c.view, x, y, colour);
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
}

TEST(GfxCanvas, ThinLinesMatchTheStepByStepWalk) {
    // The walk starts where the line enters the canvas; the pixels are those of the full walk.
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; round++) {
        const int32_t span = round < 2000 ? 200 : round < 2980 ? 20000 : 3000000;
        auto coord = [&] { return int32_t(int64_t(rng() % (2 * span + 1)) - span); };
        const int32_t x0 = coord(), y0 = coord(), x1 = coord(), y1 = coord();
        TestCanvas fast(50, 40), slow(50, 40);
        canvas_draw_line(fast.view, x0, y0, x1, y1, 0x80FF00FF, 1);
        reference_line(slow, x0, y0, x1, y1, 0x80FF00FF);
        ASSERT_EQ(fast.px, slow.px) << x0 << "," << y0 << " - " << x1 << "," << y1;
    }
    // From one end of the coordinate range to the other: instant, and the expected row.
    TestCanvas c(50, 50);
    canvas_draw_line(c.view, INT32_MIN, 7, INT32_MAX, 7, WHITE, 1);
    EXPECT_EQ(c.count(WHITE), 50u);
    canvas_draw_line(c.view, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 0xFF00FF00, 1);
    EXPECT_EQ(c.count(0xFF00FF00), 50u);  // the diagonal
    EXPECT_EQ(c.at(10, 10), 0xFF00FF00u);
}

// The stamped walk of a thick line, stamp by stamp.
void reference_thick_line(TestCanvas& c, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour, int64_t t) {
    const int64_t r = int64_t(std::ceil(float(t - 1) * 0.5f));
    const int64_t steps = std::max(std::abs(int64_t(x0) - x1), std::abs(int64_t(y0) - y1));
    const float ix = float(int64_t(x1) - x0) / float(steps), iy = float(int64_t(y1) - y0) / float(steps);
    float px = float(x0), py = float(y0);
    for (int64_t i = 0; i <= steps; i++) {
        canvas_stamp(c.view, lroundf(px), lroundf(py), r, colour);
        px += ix;
        py += iy;
    }
}

TEST(GfxCanvas, PensWiderThanTheCanvas) {
    struct Case {
        int32_t w, h, x0, y0, x1, y1;
        int64_t t;
        uint32_t colour;
    } cases[] = {
        {30, 20, 0, 10, 29, 10, 200, 0x40FF0000},   // every stamp covers the canvas
        {40, 10, -30, 5, 70, 5, 51, 0x30123456},    // some stamps cover it, some do not
        {40, 10, -30, 5, 70, 5, 51, 0xFF00FF00},    // the same, opaque
        {25, 25, 0, 0, 24, 24, 61, 0x08FFFFFF},     // a faint colour blended many times
        {120, 90, -20, -10, 140, 100, 41, 0x50AA3300},  // wide pen, partly covering, diagonal
        {120, 90, 60, 200, 61, -100, 45, 0xC0336699},   // steep, entering from below
        {64, 48, 10, 10, 50, 30, 31, 0xFF0000FF},       // opaque wide pen
    };
    for (const Case& k : cases) {
        TestCanvas fast(k.w, k.h, 0xFF202020), slow(k.w, k.h, 0xFF202020);
        canvas_draw_line(fast.view, k.x0, k.y0, k.x1, k.y1, k.colour, k.t);
        reference_thick_line(slow, k.x0, k.y0, k.x1, k.y1, k.colour, k.t);
        EXPECT_EQ(fast.px, slow.px) << k.w << "x" << k.h << " t" << k.t;
    }
    // A pen far wider than a large canvas finishes at once.
    TestCanvas big(2000, 2000);
    canvas_draw_line(big.view, 0, 1000, 1999, 1000, 0x80FF0000, 1000000);
    EXPECT_EQ(big.at(0, 0), 0xFFFF0000u);  // blended to its fixed point
    // A pen almost as wide as the canvas, partly covering it at every stamp, is quick too.
    TestCanvas wide(2000, 2000);
    canvas_draw_line(wide.view, 0, 1000, 1999, 1000, 0x80FF0000, 1800);
    EXPECT_EQ(wide.at(1000, 1000), 0xFFFF0000u);
    EXPECT_EQ(wide.at(0, 0), 0u);
    // Many long segments of a moderately wide pen on a large canvas: only rows within the
    // pen's reach of each stamp are visited.
    TestCanvas large(4000, 4000);
    for (int i = 0; i < 20; i++) canvas_draw_line(large.view, 0, 100 + i * 190, 3999, 150 + i * 190, 0x80336699, 41);
    EXPECT_NE(large.at(2000, 125), 0u);
    EXPECT_EQ(large.at(2000, 3990), 0u);
}

TEST(GfxCanvas, PathsAndPolygons) {
    TestCanvas c(100, 100);
    const int32_t same[] = {5, 5, 5, 5, 5, 5};
    canvas_stroke_path(c.view, same, 3, WHITE, 5, 1, true);
    EXPECT_EQ(c.changed(), 0u);
    const int32_t l[] = {10, 10, 20, 10, 20, 20};
    canvas_stroke_path(c.view, l, 3, WHITE, 2, 1, false);  // radius 0: single pixels
    EXPECT_EQ(c.changed(), 21u);
    canvas_stroke_path(c.view, l, 3, WHITE, 1, 1, true);  // closing diagonal adds 9 pixels
    EXPECT_EQ(c.changed(), 30u);

    const int32_t square[] = {10, 10, 90, 10, 90, 90, 10, 90};
    TestCanvas s(100, 100);
    ASSERT_TRUE(canvas_fill_polygon(s.view, square, 4, WHITE));
    EXPECT_EQ(s.changed(), 6480u);
    EXPECT_EQ(s.at(10, 10), WHITE);
    EXPECT_EQ(s.at(90, 89), WHITE);
    EXPECT_EQ(s.at(50, 90), 0u);

    const int32_t tri_a[] = {50, 10, 90, 90, 10, 90};
    const int32_t tri_b[] = {50, 10, 10, 90, 90, 90};
    TestCanvas ta(100, 100), tb(100, 100);
    ASSERT_TRUE(canvas_fill_polygon(ta.view, tri_a, 3, WHITE));
    ASSERT_TRUE(canvas_fill_polygon(tb.view, tri_b, 3, WHITE));
    EXPECT_EQ(ta.changed(), 3239u);
    EXPECT_EQ(ta.px, tb.px);

    // Partly above the canvas: clipped at row 0 with the edges advanced to it.
    const int32_t high[] = {50, -40, 90, 40, 10, 40};
    TestCanvas hi(100, 100);
    ASSERT_TRUE(canvas_fill_polygon(hi.view, high, 3, WHITE));
    int first = 0;
    for (int x = 0; x < 100; x++) first += hi.at(x, 0) == WHITE;
    EXPECT_EQ(first, 41);  // the triangle is 40 wide half way down
    // Even-odd: a star's inner pentagon stays empty.
    const int32_t star[] = {50, 0, 79, 90, 2, 34, 98, 34, 21, 90};
    TestCanvas st(100, 100);
    ASSERT_TRUE(canvas_fill_polygon(st.view, star, 5, WHITE));
    EXPECT_EQ(st.at(50, 50), 0u);
    EXPECT_EQ(st.at(50, 10), WHITE);
}

TEST(GfxCanvas, FontsAndText) {
    size_t set_bits = 0;
    for (int r = 0; r < 8; r++) set_bits += __builtin_popcount(canvas_glyph('A')[r]);
    EXPECT_EQ(set_bits, 18u);
    const uint8_t telling[][9] = {
        {0x41, 0x18, 0x24, 0x42, 0x7E, 0x42, 0x42, 0x42, 0x00}, {0x67, 0x00, 0x00, 0x3E, 0x42, 0x42, 0x3E, 0x02, 0x3C},
        {0x30, 0x3C, 0x42, 0x46, 0x4A, 0x52, 0x62, 0x3C, 0x00}, {0x21, 0x18, 0x18, 0x18, 0x18, 0x18, 0x00, 0x18, 0x00},
        {0xB0, 0x88, 0x00, 0x22, 0x00, 0x88, 0x00, 0x22, 0x00}, {0xB1, 0x88, 0x22, 0x88, 0x22, 0x88, 0x22, 0x88, 0x22},
        {0xB2, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55}, {0xB3, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18},
        {0xC4, 0x00, 0x00, 0x00, 0x7E, 0x00, 0x00, 0x00, 0x00}, {0xDA, 0x18, 0x18, 0x18, 0xF8, 0x00, 0x00, 0x00, 0x00},
        {0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xDC, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
        {0xDD, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0}, {0xDE, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F},
        {0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},
    };
    for (const auto& t : telling)
        for (int r = 0; r < 8; r++) EXPECT_EQ(canvas_glyph(t[0])[r], t[r + 1]) << std::hex << int(t[0]) << " row " << r;
    // Row 7 only for the descenders; every printable character but the space has pixels; 30
    // high glyphs are not blank, exactly the listed ones.
    for (int b = 0x20; b < 0x7F; b++) {
        const bool descender = std::string(",;_gjpq").find(char(b)) != std::string::npos;
        EXPECT_EQ(canvas_glyph(uint8_t(b))[7] != 0, descender) << char(b);
        uint64_t any = 0;
        for (int r = 0; r < 8; r++) any |= canvas_glyph(uint8_t(b))[r];
        EXPECT_EQ(any != 0, b != 0x20) << char(b);
    }
    int non_blank = 0;
    for (int b = 0x80; b < 0x100; b++) {
        uint64_t any = 0;
        for (int r = 0; r < 8; r++) any |= canvas_glyph(uint8_t(b))[r];
        const bool listed = (b >= 0xB0 && b <= 0xB4) || (b >= 0xB9 && b <= 0xBC) || (b >= 0xBF && b <= 0xC5) ||
                            (b >= 0xC8 && b <= 0xCE) || (b >= 0xD9 && b <= 0xDF);
        EXPECT_EQ(any != 0, listed) << std::hex << b;
        non_blank += any != 0;
    }
    EXPECT_EQ(non_blank, 30);
    for (int b : {0x00, 0x0A, 0x1F, 0x7F}) EXPECT_EQ(canvas_glyph(uint8_t(b)), canvas_glyph(' '));

    // Scale 3 at y -2: glyph row 0's blocks (rows -2..0) are skipped whole.
    TestCanvas g(30, 30);
    canvas_draw_glyph(g.view, 0, -2, WHITE, canvas_glyph(0xDB), 3);
    for (int x = 0; x < 24; x++) {
        EXPECT_EQ(g.at(x, 0), 0u);
        EXPECT_EQ(g.at(x, 1), WHITE);
    }
    EXPECT_EQ(g.changed(), 24u * 21);
    // Alpha 0 is stored as it is, not skipped.
    TestCanvas z(8, 8, WHITE);
    canvas_draw_glyph(z.view, 0, 0, 0x00FF0000, canvas_glyph('A'), 1);
    EXPECT_EQ(z.count(0x00FF0000), 18u);

    // Layout: "ab\ncd" puts c at (0, 8); scale 2, spacing 1, line spacing 3: b at x 17, the
    // second line at y 19; a tab advances 4 cells.
    // The only glyph drawn is the full block; its first pixel in reading order is its corner.
    auto corner = [](const char* text, int64_t scale, int64_t spacing, int64_t line, int* fx, int* fy) {
        TestCanvas t(64, 64);
        const std::string s(text);
        canvas_draw_text(t.view, 0, 0, s.data(), s.size(), WHITE, scale, spacing, line);
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++)
                if (t.at(x, y) == WHITE) {
                    *fx = x;
                    *fy = y;
                    return;
                }
    };
    struct Layout {
        const char* text;
        int64_t scale, spacing, line;
        int x, y;
    } layouts[] = {
        {" \xDB", 2, 1, 3, 17, 0},    // second cell: 8 x 2 + 1
        {"\n\xDB", 2, 1, 3, 0, 19},  // second line: 8 x 2 + 3
        {" \t\xDB", 1, 0, 0, 40, 0},  // a tab is four advances
        {" \x01\xDB", 1, 0, 0, 16, 0},  // control bytes advance like a blank
        {"  \n \xDB", 1, 0, 0, 8, 8},
    };
    for (const Layout& l : layouts) {
        int x = -1, y = -1;
        corner(l.text, l.scale, l.spacing, l.line, &x, &y);
        EXPECT_EQ(x, l.x) << l.text;
        EXPECT_EQ(y, l.y) << l.text;
    }
}

TEST(GfxCanvas, Filters) {
    TestCanvas c(4, 1);
    c.px = {0xFF0000FF, 0xFFFF0000, 0xFF00FF00, 0x80FFFFFF};
    canvas_grayscale(c.view, 0, 0, 4, 1);
    EXPECT_EQ(c.px, (std::vector<uint32_t>{0xFF1C1C1C, 0xFF4C4C4C, 0xFF959595, 0x80FFFFFF}));
    struct Case {
        float factor;
        uint32_t in, out;
    } cases[] = {{2.0f, 0xFF406080, 0xFF80C0FF}, {0.0f, 0x7F406080, 0x7F000000}, {-1.5f, 0xFF406080, 0xFF000000},
                 {1.0f, 0x12345678, 0x12345678}, {NAN, 0xFF406080, 0xFF000000}};
    for (const Case& k : cases) {
        TestCanvas b(3, 2, k.in);
        canvas_brightness(b.view, 1, 1, 2, 1, k.factor);
        EXPECT_EQ(b.at(1, 1), k.out) << k.factor;
        EXPECT_EQ(b.at(0, 1), k.in);
        EXPECT_EQ(b.at(1, 0), k.in);
    }
}

TEST(GfxCanvas, ImagesAndResampling) {
    TestCanvas src(100, 100);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++) src.px[size_t(y) * 100 + x] = 0xFF000000u | uint32_t(x) << 8 | uint32_t(y);
    std::vector<uint32_t> half(50 * 50);
    canvas_resample(src.view, half.data(), 50, 50);
    for (int j = 0; j < 50; j++)
        for (int i = 0; i < 50; i++) ASSERT_EQ(half[size_t(j) * 50 + i], src.at(2 * i + 1, 2 * j + 1));

    // A 2x2 image drawn into 4x4: nearest gives 2x2 blocks; bilinear keeps the corners.
    const uint32_t img[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x00FFFFFF};
    TestCanvas n(4, 4);
    canvas_draw_scaled(n.view, img, 2, 2, 0, 0, 4, 4, false);
    EXPECT_EQ(n.at(1, 1), 0xFFFF0000u);
    EXPECT_EQ(n.at(2, 0), 0xFF00FF00u);
    EXPECT_EQ(n.at(0, 3), 0xFF0000FFu);
    EXPECT_EQ(n.at(3, 3), 0u);  // transparent source pixels leave the canvas alone
    TestCanvas b(4, 4);
    canvas_draw_scaled(b.view, img, 2, 2, 0, 0, 4, 4, true);
    EXPECT_EQ(b.at(0, 0), 0xFFFF0000u);
    EXPECT_EQ(b.at(3, 0), 0xFF00FF00u);
    EXPECT_EQ(b.at(0, 3), 0xFF0000FFu);
    EXPECT_EQ(b.at(3, 3), 0u);
    // Between red and green, halfway: equal weights of full alpha.
    const uint32_t mid = b.at(1, 0);
    EXPECT_EQ(mid >> 24, 255u);
    // A clipped image keeps its scale.
    TestCanvas clip(4, 4);
    canvas_draw_scaled(clip.view, img, 2, 2, -2, -2, 4, 4, false);
    EXPECT_EQ(clip.at(0, 0), 0u);
    EXPECT_EQ(clip.at(0, 1), 0u);
    EXPECT_EQ(clip.changed(), 0u);

    // Canvas onto canvas with opacity: opacity 1 skips alpha 127 and blends alpha 128 with a = 1.
    TestCanvas dst(2, 1, 0xFF000000), s2(2, 1);
    s2.px = {0x7FFFFFFF, 0x80FFFFFF};
    canvas_draw_canvas(dst.view, s2.view, 0, 0, 1);
    EXPECT_EQ(dst.at(0, 0), 0xFF000000u);
    EXPECT_EQ(dst.at(1, 0), blend_over(0xFF000000, 0x01FFFFFF));
    // Drawing a canvas onto itself reads pixels already changed by the same call.
    TestCanvas self(3, 1);
    self.px = {0xFF000001, 0xFF000002, 0xFF000003};
    canvas_draw_canvas(self.view, self.view, 1, 0, 255);
    EXPECT_EQ(self.px, (std::vector<uint32_t>{0xFF000001, 0xFF000001, 0xFF000001}));
}

}  // namespace
}  // namespace tarvik
