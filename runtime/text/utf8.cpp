#include "runtime/text/utf8.h"

namespace tarvik {

namespace {
inline bool is_continuation(u8 b) { return (b & 0xC0) == 0x80; }
inline bool is_surrogate(u32 cp) { return (cp & 0x1FF800) == 0xD800; }
}  // namespace

u32 utf8_encode(u32 cp, char out[5]) {
    if (is_surrogate(cp) || cp >= 0x110000) return 0;
    if (cp < 0x80) {
        out[0] = char(cp);
        out[1] = '\0';
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        out[2] = '\0';
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        out[3] = '\0';
        return 3;
    }
    out[0] = char(0xF0 | (cp >> 18));
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    out[4] = '\0';
    return 4;
}

bool utf8_decode_at(const u8* bytes, i32 length, u32 index, u32* code_point, u32* width) {
    if (!bytes || i32(index) < 0 || i64(index) >= i64(length)) return false;
    const u8* p = bytes + index;
    const i64 left = i64(length) - i64(index);  // bytes from index to the end, at least 1
    const u8 lead = p[0];
    u32 cp;
    u32 w;
    if (lead < 0x80) {
        cp = lead;
        w = 1;
    } else if (lead < 0xC0) {
        return false;  // a stray continuation byte
    } else if (lead < 0xE0) {
        if (left < 2 || !is_continuation(p[1])) return false;
        cp = (u32(lead & 0x1F) << 6) | (p[1] & 0x3F);
        if (cp < 0x80) return false;
        w = 2;
    } else if (lead < 0xF0) {
        if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return false;
        cp = (u32(lead & 0x0F) << 12) | (u32(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        if (cp < 0x800 || is_surrogate(cp)) return false;
        w = 3;
    } else if (lead < 0xF8) {
        if (left < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) ||
            !is_continuation(p[3]))
            return false;
        cp = (u32(lead & 0x07) << 18) | (u32(p[1] & 0x3F) << 12) | (u32(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return false;
        w = 4;
    } else {
        return false;
    }
    *code_point = cp;
    *width = w;
    return true;
}

bool utf8_decode(const u8* bytes, i32 available, u32* code_point, u64* width) {
    if (!bytes || available <= 0) return false;
    const u8 lead = bytes[0];
    u32 cp;
    u64 w;
    if (lead < 0x80) {
        cp = lead;
        w = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        if (available < 2 || !is_continuation(bytes[1])) return false;
        cp = (u32(lead & 0x1F) << 6) | (bytes[1] & 0x3F);
        w = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        if (available < 3 || !is_continuation(bytes[1]) || !is_continuation(bytes[2]))
            return false;
        if (lead == 0xE0 && bytes[1] < 0xA0) return false;  // overlong
        if (lead == 0xED && bytes[1] >= 0xA0) return false;  // surrogate
        cp = (u32(lead & 0x0F) << 12) | (u32(bytes[1] & 0x3F) << 6) | (bytes[2] & 0x3F);
        w = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        if (available < 4 || !is_continuation(bytes[1]) || !is_continuation(bytes[2]) ||
            !is_continuation(bytes[3]))
            return false;
        if (lead == 0xF0 && bytes[1] < 0x90) return false;  // overlong
        if (lead == 0xF4 && bytes[1] >= 0x90) return false;  // above U+10FFFF
        cp = (u32(lead & 0x07) << 18) | (u32(bytes[1] & 0x3F) << 12) |
             (u32(bytes[2] & 0x3F) << 6) | (bytes[3] & 0x3F);
        w = 4;
    } else {
        return false;
    }
    if (is_surrogate(cp) || cp >= 0x110000) return false;
    *code_point = cp;
    *width = w;
    return true;
}

}  // namespace tarvik
