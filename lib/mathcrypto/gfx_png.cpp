// The PNG codec: writer of 8-bit RGBA files and reader of the common non-interlaced kinds.
#include "lib/mathcrypto/gfx_png.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/mathcrypto/gfx_png_rows.h"

namespace tarvik {

const uint8_t PNG_IEND_CHUNK[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// The smallest file the reader considers: signature, IHDR head and data, and its CRC.
constexpr size_t PNG_MIN_FILE = 33;
// Inflated output can never exceed this many bytes per compressed byte (a deflate stream
// spends at least two bits on a 258-byte match), plus a little for the stream's head.
constexpr uint64_t INFLATE_MAX_RATIO = 1032;
constexpr uint64_t INFLATE_SLACK = 1024;
constexpr uint64_t MAX_SIGNED_32 = 0x7FFFFFFF;

inline void put_u32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline bool dimension_ok(uint32_t v, uint32_t max) { return v >= 1 && v <= max; }

}  // namespace

uint32_t png_crc32(const uint8_t* data, size_t size, uint32_t crc) {
    uLong c = crc;
    while (size > 0) {
        const uInt part = size > 0x40000000 ? 0x40000000u : uInt(size);
        c = crc32(c, data, part);
        data += part;
        size -= part;
    }
    return uint32_t(c);
}

// ---- Writer ---------------------------------------------------------------------------------

namespace {

// Rows of a row source, each with its filter byte 0 (None), fed to one deflate stream.
// final ends the stream; otherwise the output ends on a byte boundary (a sync flush) so that
// the next part's stream can follow it directly. Returns false on any deflate error.
bool deflate_rows(z_stream& z, const PngRowSource& source, uint32_t first, uint32_t end, uint8_t* row,
                  size_t row_bytes, bool final, uLong* adler) {
    row[0] = 0;
    for (uint32_t y = first; y < end; y++) {
        source.fill(source.context, y, row + 1);
        if (adler != nullptr) *adler = adler32(*adler, row, uInt(row_bytes + 1));
        z.next_in = row;
        z.avail_in = uInt(row_bytes + 1);
        const int flush = y + 1 < end ? Z_NO_FLUSH : final ? Z_FINISH : Z_SYNC_FLUSH;
        const int rc = deflate(&z, flush);
        if (flush == Z_FINISH ? rc != Z_STREAM_END : (rc != Z_OK || z.avail_in != 0)) return false;
    }
    return true;
}

// Images at least this large are compressed in parts on several threads.
constexpr uint64_t PARALLEL_MIN_BYTES = 4u << 20;
constexpr unsigned MAX_PARTS = 4;

// One part of a parallel compression: its rows, compressed as raw deflate data.
struct DeflatePart {
    uint32_t first, end;
    uint8_t* out = nullptr;
    uint64_t size = 0;
    uLong adler = 1;
    bool ok = false;
};

void compress_part(const PngRowSource* source, size_t row_bytes, bool final, DeflatePart* part) {
    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return;
    const uint64_t raw = uint64_t(row_bytes + 1) * (part->end - part->first);
    const uint64_t bound = deflateBound(&z, uLong(raw)) + 16;  // room for the sync flush marker
    part->out = static_cast<uint8_t*>(malloc(size_t(bound)));
    uint8_t* row = static_cast<uint8_t*>(malloc(row_bytes + 1));
    if (part->out != nullptr && row != nullptr) {
        z.next_out = part->out;
        z.avail_out = uInt(bound);
        part->ok = deflate_rows(z, *source, part->first, part->end, row, row_bytes, final, &part->adler);
        part->size = z.total_out;
    }
    free(row);
    deflateEnd(&z);
}

// The zlib stream of the image's rows, written from *pos in buf (capacity cap). Large images
// are cut into parts compressed at the same time; their raw deflate data join into one
// stream under one zlib head, with the Adler-32 of all rows combined from the parts'.
bool deflate_image(const PngRowSource& source, uint32_t height, size_t row_bytes, uint8_t* buf, uint64_t cap,
                   uint64_t* written) {
    const uint64_t raw = uint64_t(row_bytes + 1) * height;
    unsigned parts = std::thread::hardware_concurrency();
    if (parts > MAX_PARTS) parts = MAX_PARTS;
    if (raw < PARALLEL_MIN_BYTES || parts < 2 || height < parts) {
        z_stream z;
        memset(&z, 0, sizeof z);
        if (deflateInit2(&z, 6, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
        uint8_t* row = static_cast<uint8_t*>(malloc(row_bytes + 1));
        bool ok = row != nullptr;
        if (ok) {
            z.next_out = buf;
            z.avail_out = uInt(cap);
            ok = deflate_rows(z, source, 0, height, row, row_bytes, true, nullptr);
        }
        *written = z.total_out;
        free(row);
        deflateEnd(&z);
        return ok;
    }
    DeflatePart part[MAX_PARTS];
    for (unsigned i = 0; i < parts; i++) {
        part[i].first = uint32_t(uint64_t(height) * i / parts);
        part[i].end = uint32_t(uint64_t(height) * (i + 1) / parts);
    }
    std::thread workers[MAX_PARTS];
    unsigned started = 0;
    for (unsigned i = 1; i < parts; i++) {
        try {
            workers[i] = std::thread(compress_part, &source, row_bytes, i + 1 == parts, &part[i]);
            started = i;
        } catch (...) {
            break;
        }
    }
    compress_part(&source, row_bytes, parts == 1, &part[0]);
    for (unsigned i = started + 1; i < parts; i++) compress_part(&source, row_bytes, i + 1 == parts, &part[i]);
    for (unsigned i = 1; i <= started; i++) workers[i].join();

    bool ok = true;
    uint64_t at = 2;
    uLong adler = 1;
    for (unsigned i = 0; i < parts; i++) {
        if (!part[i].ok || at + part[i].size + 4 > cap) ok = false;
        if (ok) {
            memcpy(buf + at, part[i].out, size_t(part[i].size));
            at += part[i].size;
            const uint64_t len = uint64_t(row_bytes + 1) * (part[i].end - part[i].first);
            adler = i == 0 ? part[i].adler : adler32_combine(adler, part[i].adler, z_off_t(len));
        }
        free(part[i].out);
    }
    if (!ok) return false;
    buf[0] = 0x78;  // deflate, 32K window
    buf[1] = 0x9C;  // default level; the header check makes the pair a multiple of 31
    put_u32(buf + at, uint32_t(adler));
    *written = at + 4;
    return true;
}

}  // namespace

int encode_png_rows(const PngRowSource& source, uint32_t width, uint32_t height, uint8_t** out,
                    size_t* out_size) {
    *out = nullptr;
    *out_size = 0;
    if (!dimension_ok(width, PNG_MAX_DIMENSION) || !dimension_ok(height, PNG_MAX_DIMENSION)) return 1;
    const size_t row_bytes = size_t(width) * 4;
    const uint64_t raw_size = uint64_t(row_bytes + 1) * height;
    // Worst case of the stored form plus the zlib framing and the parts' flush markers.
    const uint64_t bound = compressBound(uLong(raw_size)) + 64 * MAX_PARTS + 64;
    const uint64_t capacity = 41 + bound + 4 + 12;
    uint8_t* buf = static_cast<uint8_t*>(malloc(size_t(capacity)));
    if (buf == nullptr) return 1;
    memcpy(buf, PNG_SIGNATURE, 8);
    put_u32(buf + 8, 13);
    memcpy(buf + 12, "IHDR", 4);
    put_u32(buf + 16, width);
    put_u32(buf + 20, height);
    buf[24] = 8;  // bit depth
    buf[25] = 6;  // truecolour with alpha
    buf[26] = 0;  // compression method
    buf[27] = 0;  // filter method
    buf[28] = 0;  // no interlace
    put_u32(buf + 29, png_crc32(buf + 12, 17));
    memcpy(buf + 37, "IDAT", 4);
    uint64_t n = 0;
    if (!deflate_image(source, height, row_bytes, buf + 41, bound, &n) || n > MAX_SIGNED_32) {
        free(buf);
        return 1;
    }
    put_u32(buf + 33, uint32_t(n));
    put_u32(buf + 41 + n, png_crc32(buf + 37, size_t(n) + 4));
    memcpy(buf + 45 + n, PNG_IEND_CHUNK, 12);
    *out = buf;
    *out_size = size_t(n + 57);
    return 0;
}

int write_png_rows_file(const char* path, const PngRowSource& source, uint32_t width, uint32_t height) {
    if (!dimension_ok(width, PNG_MAX_DIMENSION) || !dimension_ok(height, PNG_MAX_DIMENSION)) return 1;
    uint8_t* data;
    size_t size;
    if (encode_png_rows(source, width, height, &data, &size) != 0) return 1;
    FILE* f = fopen(path, "wb");
    if (f == nullptr) {
        free(data);
        return 1;
    }
    const bool written = fwrite(data, 1, size, f) == size && fflush(f) == 0 && !ferror(f);
    free(data);
    const bool closed = fclose(f) == 0;
    if (!written || !closed) {
        remove(path);  // never leave a truncated image behind
        return 1;
    }
    return 0;
}

namespace {

struct RgbaRows {
    const uint8_t* rgba;
    uint32_t width;
};

void fill_rgba_row(const void* context, uint32_t y, uint8_t* out) {
    const RgbaRows* r = static_cast<const RgbaRows*>(context);
    const size_t row_bytes = size_t(r->width) * 4;
    memcpy(out, r->rgba + size_t(y) * row_bytes, row_bytes);
}

}  // namespace

int encode_png_to_memory(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t** out,
                         size_t* out_size) {
    const RgbaRows rows{rgba, width};
    return encode_png_rows(PngRowSource{fill_rgba_row, &rows}, width, height, out, out_size);
}

int write_png_file(const char* path, const uint8_t* rgba, uint32_t width, uint32_t height) {
    const RgbaRows rows{rgba, width};
    return write_png_rows_file(path, PngRowSource{fill_rgba_row, &rows}, width, height);
}

// ---- Reader ---------------------------------------------------------------------------------

namespace {

struct PngHeader {
    bool seen = false;
    uint32_t width = 0, height = 0;
    uint8_t depth = 0, colour = 0, interlace = 0;
};

// Channels of a colour type at a bit depth, or 0 for a pair the reader does not take.
uint32_t channels_of(uint8_t colour, uint8_t depth) {
    switch (colour) {
    case 0:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16 ? 1 : 0;
    case 2:
        return depth == 8 || depth == 16 ? 3 : 0;
    case 3:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 ? 1 : 0;
    case 4:
        return depth == 8 || depth == 16 ? 2 : 0;
    case 6:
        return depth == 8 || depth == 16 ? 4 : 0;
    default:
        return 0;
    }
}

// Undoes the row filter in place: cur holds the raw bytes, prev the reconstructed row above.
void unfilter_row(uint8_t filter, uint8_t* cur, const uint8_t* prev, size_t row_bytes, size_t bpp) {
    switch (filter) {
    case 1:
        for (size_t x = bpp; x < row_bytes; x++) cur[x] = uint8_t(cur[x] + cur[x - bpp]);
        break;
    case 2:
        for (size_t x = 0; x < row_bytes; x++) cur[x] = uint8_t(cur[x] + prev[x]);
        break;
    case 3:
        for (size_t x = 0; x < row_bytes; x++) {
            const unsigned a = x >= bpp ? cur[x - bpp] : 0;
            cur[x] = uint8_t(cur[x] + ((a + prev[x]) >> 1));
        }
        break;
    case 4:
        for (size_t x = 0; x < row_bytes; x++) {
            const int a = x >= bpp ? cur[x - bpp] : 0;
            const int b = prev[x];
            const int c = x >= bpp ? prev[x - bpp] : 0;
            const int p = a + b - c;
            const int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
            const int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            cur[x] = uint8_t(cur[x] + pred);
        }
        break;
    default:  // 0 and every unknown filter type: the bytes stay as they are
        break;
    }
}

struct PaletteInfo {
    uint8_t rgb[768];
    uint32_t entries = 0;
    uint8_t alpha[256];
    uint32_t alpha_count = 0;
};

// A sample of `depth` bits (1, 2, 4 or 8) at index x of a packed row, most significant first.
inline uint32_t packed_sample(const uint8_t* row, uint32_t x, uint32_t depth) {
    if (depth == 8) return row[x];
    const uint32_t per_byte = 8 / depth;
    const uint32_t shift = 8 - depth * (x % per_byte + 1);
    return (row[x / per_byte] >> shift) & ((1u << depth) - 1);
}

// Converts one reconstructed row to RGBA.
void convert_row(const PngHeader& h, const PaletteInfo& pal, const uint8_t* row, uint8_t* out) {
    const uint32_t w = h.width;
    const uint32_t d = h.depth;
    const uint32_t step = d == 16 ? 2 : 1;  // bytes per sample at depths 8 and 16
    switch (h.colour) {
    case 0:
        for (uint32_t x = 0; x < w; x++, out += 4) {
            uint32_t g;
            if (d == 16) {
                g = row[x * 2];
            } else {
                g = packed_sample(row, x, d);
                if (d < 8) g = g * 255 / ((1u << d) - 1);
            }
            out[0] = out[1] = out[2] = uint8_t(g);
            out[3] = 255;
        }
        break;
    case 2:
        for (uint32_t x = 0; x < w; x++, out += 4) {
            const uint8_t* p = row + size_t(x) * 3 * step;
            out[0] = p[0];
            out[1] = p[step];
            out[2] = p[2 * step];
            out[3] = 255;
        }
        break;
    case 3:
        for (uint32_t x = 0; x < w; x++, out += 4) {
            uint32_t i = packed_sample(row, x, d);
            if (i >= pal.entries) i = 0;  // out of range: entry 0, colour and alpha alike
            out[0] = pal.rgb[i * 3];
            out[1] = pal.rgb[i * 3 + 1];
            out[2] = pal.rgb[i * 3 + 2];
            out[3] = i < pal.alpha_count ? pal.alpha[i] : 255;
        }
        break;
    case 4:
        for (uint32_t x = 0; x < w; x++, out += 4) {
            const uint8_t* p = row + size_t(x) * 2 * step;
            out[0] = out[1] = out[2] = p[0];
            out[3] = p[step];
        }
        break;
    case 6:
        if (d == 8) {
            memcpy(out, row, size_t(w) * 4);
        } else {
            for (uint32_t x = 0; x < w; x++, out += 4) {
                const uint8_t* p = row + size_t(x) * 8;
                out[0] = p[0];
                out[1] = p[2];
                out[2] = p[4];
                out[3] = p[6];
            }
        }
        break;
    default:
        break;
    }
}

// Inflates exactly `want` bytes into out; false when the stream ends early or fails.
bool inflate_exact(z_stream& z, uint8_t* out, size_t want) {
    z.next_out = out;
    z.avail_out = uInt(want);
    while (z.avail_out > 0) {
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) return z.avail_out == 0;
        if (rc != Z_OK) return false;  // corrupt data, or no input left (Z_BUF_ERROR)
    }
    return true;
}

// Decodes the rows once the chunks are walked. idat holds all IDAT bytes.
int decode_image(const PngHeader& h, const PaletteInfo& pal, const uint8_t* idat, size_t idat_size,
                 uint8_t** out_rgba) {
    const uint32_t channels = channels_of(h.colour, h.depth);
    if (channels == 0) return 1;
    if (h.colour == 3 && pal.entries == 0) return 1;
    const uint64_t bits = uint64_t(channels) * h.depth;
    const uint64_t row_bytes = (bits * h.width + 7) / 8;
    const uint64_t expected = uint64_t(h.height) * (row_bytes + 1);
    if (expected > MAX_SIGNED_32) return 1;
    // A stream this short cannot inflate to the expected size: refuse before allocating.
    if (expected > uint64_t(idat_size) * INFLATE_MAX_RATIO + INFLATE_SLACK) return 1;
    const size_t bpp = size_t((bits + 7) / 8);

    const size_t out_size = size_t(h.width) * h.height * 4;
    uint8_t* rgba = static_cast<uint8_t*>(malloc(out_size));
    // One buffer for the previous row and the current row with its filter byte.
    uint8_t* work = static_cast<uint8_t*>(calloc(1, size_t(row_bytes) * 2 + 1));
    z_stream z;
    memset(&z, 0, sizeof z);
    if (rgba == nullptr || work == nullptr || inflateInit2(&z, 15) != Z_OK) {
        free(rgba);
        free(work);
        return 1;
    }
    z.next_in = const_cast<uint8_t*>(idat);
    z.avail_in = uInt(idat_size);
    uint8_t* prev = work;
    uint8_t* cur = work + row_bytes;  // cur[0] is the filter byte, the row follows
    bool ok = true;
    for (uint32_t y = 0; y < h.height && ok; y++) {
        if (!inflate_exact(z, cur, size_t(row_bytes) + 1)) {
            ok = false;
            break;
        }
        const uint8_t filter = cur[0];
        uint8_t* row = cur + 1;
        unfilter_row(filter, row, prev, size_t(row_bytes), bpp);
        convert_row(h, pal, row, rgba + size_t(y) * h.width * 4);
        // The reconstructed row becomes the row above; it moves to the front of the buffer.
        memcpy(prev, row, size_t(row_bytes));
    }
    if (ok) {
        // The stream must end exactly here, its checksum verified, with nothing left over.
        uint8_t extra;
        z.next_out = &extra;
        z.avail_out = 1;
        const int rc = inflate(&z, Z_FINISH);
        ok = rc == Z_STREAM_END && z.avail_out == 1;
    }
    inflateEnd(&z);
    free(work);
    if (!ok) {
        free(rgba);
        return 1;
    }
    *out_rgba = rgba;
    return 0;
}

}  // namespace

int decode_png(const uint8_t* data, size_t size, uint32_t max_dimension, uint8_t** out_rgba,
               uint32_t* out_width, uint32_t* out_height) {
    *out_rgba = nullptr;
    *out_width = *out_height = 0;
    if (max_dimension > PNG_MAX_DIMENSION) max_dimension = PNG_MAX_DIMENSION;
    if (data == nullptr || size < PNG_MIN_FILE || size > MAX_SIGNED_32) return 1;
    if (memcmp(data, PNG_SIGNATURE, 8) != 0) return 1;

    PngHeader h;
    PaletteInfo pal;
    uint8_t* idat = nullptr;
    size_t idat_size = 0, idat_capacity = 0;
    size_t p = 8;
    while (size - p >= 12) {
        const uint32_t length = get_u32(data + p);
        const uint8_t* type = data + p + 4;
        const size_t after_header = size - (p + 8);
        if (after_header < 4 || length > after_header - 4) break;  // data and CRC must fit
        const uint8_t* body = data + p + 8;
        if (memcmp(type, "IHDR", 4) == 0) {
            if (length >= 13) {
                h.seen = true;
                h.width = get_u32(body);
                h.height = get_u32(body + 4);
                h.depth = body[8];
                h.colour = body[9];
                h.interlace = body[12];
            }
        } else if (memcmp(type, "IDAT", 4) == 0) {
            if (length > 0) {
                const size_t needed = idat_size + length;  // at most the file size
                if (needed > idat_capacity) {
                    uint64_t grown = uint64_t(needed) * 2 + 65536;
                    if (grown > size) grown = size;  // the data can never outgrow the file
                    uint8_t* bigger = static_cast<uint8_t*>(realloc(idat, size_t(grown)));
                    if (bigger == nullptr) {
                        free(idat);
                        return 1;
                    }
                    idat = bigger;
                    idat_capacity = size_t(grown);
                }
                memcpy(idat + idat_size, body, length);
                idat_size = needed;
            }
        } else if (memcmp(type, "PLTE", 4) == 0) {
            const uint32_t entries = length / 3 < 256 ? length / 3 : 256;
            memcpy(pal.rgb, body, size_t(entries) * 3);
            pal.entries = entries;
        } else if (memcmp(type, "tRNS", 4) == 0) {
            const uint32_t count = length < 256 ? length : 256;
            memcpy(pal.alpha, body, count);
            pal.alpha_count = count;
        } else if (memcmp(type, "IEND", 4) == 0) {
            break;
        }
        p += 12 + size_t(length);
        if (p > size) break;
    }

    int rc = 1;
    if (h.seen && idat_size > 0 && dimension_ok(h.width, max_dimension) &&
        dimension_ok(h.height, max_dimension) && h.interlace == 0) {
        rc = decode_image(h, pal, idat, idat_size, out_rgba);
    }
    free(idat);
    if (rc == 0) {
        *out_width = h.width;
        *out_height = h.height;
    }
    return rc;
}

int read_png_file(const char* path, uint32_t max_dimension, uint8_t** out_rgba, uint32_t* out_width,
                  uint32_t* out_height) {
    *out_rgba = nullptr;
    *out_width = *out_height = 0;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return 1;
    if (fseeko(f, 0, SEEK_END) != 0) {
        fclose(f);
        return 1;
    }
    const off_t end = ftello(f);
    if (end < off_t(PNG_MIN_FILE) || uint64_t(end) > MAX_SIGNED_32 || fseeko(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return 1;
    }
    const size_t size = size_t(end);
    uint8_t* data = static_cast<uint8_t*>(malloc(size));
    if (data == nullptr) {
        fclose(f);
        return 1;
    }
    const bool whole = fread(data, 1, size, f) == size;
    fclose(f);
    int rc = 1;
    if (whole) rc = decode_png(data, size, max_dimension, out_rgba, out_width, out_height);
    free(data);
    return rc;
}

}  // namespace tarvik
