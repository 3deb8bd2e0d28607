#include "runtime/text/unicode_case.h"

namespace tarvik {

namespace {

inline bool in(u32 cp, u32 first, u32 last) { return cp >= first && cp <= last; }
inline bool even_in(u32 cp, u32 first, u32 last) { return in(cp, first, last) && (cp & 1) == 0; }
inline bool odd_in(u32 cp, u32 first, u32 last) { return in(cp, first, last) && (cp & 1) == 1; }

// Cyrillic U+04C0..U+04CF breaks the even-capital pattern of the blocks around it: U+04C0
// (palochka) pairs with U+04CF, and in U+04C1..U+04CE the capitals are the odd code points.
constexpr u32 PALOCHKA_UPPER = 0x04C0, PALOCHKA_LOWER = 0x04CF;
inline bool in_odd_block(u32 cp) { return in(cp, 0x04C0, 0x04CF); }

}  // namespace

u32 unicode_to_lower(u32 cp) {
    if (cp < 0x80) return in(cp, 'A', 'Z') ? cp + 0x20 : cp;
    if (in(cp, 0x00C0, 0x00D6) || in(cp, 0x00D8, 0x00DE)) return cp + 0x20;
    if (cp == 0x0178) return 0x00FF;
    if (cp == 0x0130) return 0x0069;
    if (even_in(cp, 0x0100, 0x0136) || odd_in(cp, 0x0139, 0x0148) || even_in(cp, 0x014A, 0x0176) ||
        odd_in(cp, 0x0179, 0x017D))
        return cp + 1;
    if (in(cp, 0x0391, 0x03A1) || in(cp, 0x03A3, 0x03AB)) return cp + 0x20;
    if (in(cp, 0x0400, 0x040F)) return cp + 0x50;
    if (in(cp, 0x0410, 0x042F)) return cp + 0x20;
    if (in_odd_block(cp)) {
        if (cp == PALOCHKA_UPPER) return PALOCHKA_LOWER;
        return odd_in(cp, 0x04C1, 0x04CD) ? cp + 1 : cp;
    }
    if (even_in(cp, 0x0460, 0x0480) || even_in(cp, 0x048A, 0x052E)) return cp + 1;
    if (in(cp, 0x0531, 0x0556)) return cp + 0x30;
    if (in(cp, 0xFF21, 0xFF3A)) return cp + 0x20;
    return cp;
}

u32 unicode_to_upper(u32 cp) {
    if (cp < 0x80) return in(cp, 'a', 'z') ? cp - 0x20 : cp;
    if (in(cp, 0x00E0, 0x00F6) || in(cp, 0x00F8, 0x00FE)) return cp - 0x20;
    switch (cp) {
    case 0x0131: return 0x0049;
    case 0x00FF: return 0x0178;
    case 0x00B5: return 0x039C;
    case 0x017F: return 0x0053;
    default: break;
    }
    if (odd_in(cp, 0x0101, 0x0137) || even_in(cp, 0x013A, 0x0148) || odd_in(cp, 0x014B, 0x0177) ||
        even_in(cp, 0x017A, 0x017E))
        return cp - 1;
    if (in(cp, 0x03B1, 0x03C1) || in(cp, 0x03C3, 0x03CB)) return cp - 0x20;
    switch (cp) {
    case 0x03AC: return 0x0386;
    case 0x03AD: return 0x0388;
    case 0x03AE: return 0x0389;
    case 0x03AF: return 0x038A;
    case 0x03CC: return 0x038C;
    case 0x03CD: return 0x038E;
    case 0x03CE: return 0x038F;
    default: break;
    }
    if (in(cp, 0x0430, 0x044F)) return cp - 0x20;
    if (in(cp, 0x0450, 0x045F)) return cp - 0x50;
    if (in_odd_block(cp)) {
        if (cp == PALOCHKA_LOWER) return PALOCHKA_UPPER;
        return even_in(cp, 0x04C2, 0x04CE) ? cp - 1 : cp;
    }
    if (odd_in(cp, 0x0461, 0x0481) || odd_in(cp, 0x048B, 0x052F)) return cp - 1;
    if (in(cp, 0x0561, 0x0586)) return cp - 0x30;
    if (in(cp, 0xFF41, 0xFF5A)) return cp - 0x20;
    return cp;
}

bool unicode_is_upper(u32 cp) {
    if (cp < 0x80) return in(cp, 'A', 'Z');
    if (in_odd_block(cp)) return cp == PALOCHKA_UPPER || odd_in(cp, 0x04C1, 0x04CD);
    return in(cp, 0x00C0, 0x00D6) || in(cp, 0x00D8, 0x00DE) || cp == 0x0178 || even_in(cp, 0x0100, 0x0136) ||
           odd_in(cp, 0x0139, 0x0148) || even_in(cp, 0x014A, 0x0176) || odd_in(cp, 0x0179, 0x017D) ||
           in(cp, 0x0391, 0x03A1) || in(cp, 0x03A3, 0x03AB) || in(cp, 0x0400, 0x042F) ||
           even_in(cp, 0x0460, 0x0480) || even_in(cp, 0x048A, 0x052E) || in(cp, 0x0531, 0x0556) ||
           in(cp, 0x10A0, 0x10C5) || cp == 0x10C7 || cp == 0x10CD || in(cp, 0xFF21, 0xFF3A);
}

bool unicode_is_lower(u32 cp) {
    if (cp < 0x80) return in(cp, 'a', 'z');
    if (in_odd_block(cp)) return cp == PALOCHKA_LOWER || even_in(cp, 0x04C2, 0x04CE);
    return cp == 0x00AA || cp == 0x00B5 || cp == 0x00BA || in(cp, 0x00DF, 0x00F6) || in(cp, 0x00F8, 0x00FF) ||
           odd_in(cp, 0x0101, 0x0137) || cp == 0x0131 || cp == 0x0138 || even_in(cp, 0x013A, 0x0148) ||
           cp == 0x0149 || odd_in(cp, 0x014B, 0x0177) || even_in(cp, 0x017A, 0x017E) || cp == 0x017F ||
           in(cp, 0x03AC, 0x03AF) || in(cp, 0x03B1, 0x03C1) || in(cp, 0x03C3, 0x03CE) || in(cp, 0x0430, 0x045F) ||
           odd_in(cp, 0x0461, 0x0481) || odd_in(cp, 0x048B, 0x052F) || in(cp, 0x0561, 0x0587) ||
           in(cp, 0xFF41, 0xFF5A);
}

}  // namespace tarvik
