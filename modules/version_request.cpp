// Version texts and version requests.
#include "modules/version_request.h"

namespace tarvik {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

const char* skip_space(const char* p) {
    while (is_space(*p)) p++;
    return p;
}

}  // namespace

u32 parse_version(const char* text, u32* packed) {
    const char* p = text;
    if (!is_digit(*p)) return 0;
    u32 parts[4] = {0, 0, 0, 0};
    u32 count = 0;
    for (;;) {
        u32 part = 0;
        while (is_digit(*p)) {
            part = part * 10 + u32(*p - '0');
            if (part >= 256) return 0;
            p++;
        }
        parts[count++] = part;
        if (count == 4 || p[0] != '.' || !is_digit(p[1])) break;
        p++;
    }
    *packed = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
    return count;
}

u32 parse_version_request(const char* text, VersionRequest* out) {
    if (text == nullptr) return 0;
    VersionRequest r = {VERSION_BARE, 0, 0, 0};
    const char* p = skip_space(text);
    u32 parts = 0;
    if (p[0] == '>') {
        if (p[1] != '=') return 0;
        p = skip_space(p + 2);
        parts = parse_version(p, &r.version);
        if (parts == 0) return 0;
        r.op = VERSION_AT_LEAST;
        // An upper bound may follow the lower one's token.
        while (*p != '\0' && !is_space(*p)) p++;
        p = skip_space(p);
        if (*p == '<') {
            if (parse_version(skip_space(p + 1), &r.upper) == 0) return 0;
            r.op = VERSION_AT_LEAST_BELOW;
        }
    } else if (p[0] == '=') {
        if (p[1] == '=') return 0;
        parts = parse_version(p + 1, &r.version);
        r.op = VERSION_EQUAL;
    } else if (p[0] == '<') {
        parts = parse_version(skip_space(p + 1), &r.version);
        r.op = VERSION_BELOW;
    } else {
        parts = parse_version(p, &r.version);
    }
    if (parts == 0) return 0;
    r.parts = u8(parts);
    *out = r;
    return 1;
}

}  // namespace tarvik
