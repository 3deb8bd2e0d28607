#include "compiler/front/literal.h"

#include <cerrno>
#include <cstdlib>

namespace tarvik {

i32 ParseIntLiteral(const char* text, i64* value) {
    if (!text || !value) return 0;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    int base = 10;
    if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) base = 2;
    else if (p[0] == '0' && (p[1] == 'o' || p[1] == 'O')) base = 8;
    else if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) base = 16;
    if (base != 10) p += 2;
    if (*p == '\0') return 0;
    // strtoull would accept blanks and a sign of its own; the digits must start right here.
    bool digit_first = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
    if (!digit_first) return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long magnitude = strtoull(p, &end, base);
    if (errno == ERANGE || end == p || *end != '\0') return 0;
    const unsigned long long limit = 1ull << 63;
    if (negative) {
        if (magnitude > limit) return 0;
        *value = magnitude == limit ? INT64_MIN : -static_cast<i64>(magnitude);
    } else {
        if (magnitude >= limit) return 0;
        *value = static_cast<i64>(magnitude);
    }
    return 1;
}

}  // namespace tarvik
