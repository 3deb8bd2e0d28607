#include "lib/system/directory_match.h"

#include <cctype>

namespace tarvik {

namespace {

// Folds with tolower in no-case mode and compares as signed bytes.
int fold(char c, bool nocase) {
    const char f = nocase ? char(tolower(static_cast<unsigned char>(c))) : c;
    return int(static_cast<signed char>(f));
}

// Matches one character against the class starting at p (just after "["); sets *end to the
// byte after its "]". False with *end = nullptr when the class is never closed.
bool class_match(const char* p, char c, bool nocase, const char** end) {
    bool negate = false;
    if (*p == '^' || *p == '!') {
        negate = true;
        p++;
    }
    const char* q = p;
    bool matched = false;
    const int ch = fold(c, nocase);
    bool first = true;
    while (*q != '\0' && (first || *q != ']')) {
        first = false;
        const char lo = *q;
        if (q[1] == '-' && q[2] != '\0' && q[2] != ']') {
            if (ch >= fold(lo, nocase) && ch <= fold(q[2], nocase)) matched = true;
            q += 3;
        } else {
            if (ch == fold(lo, nocase)) matched = true;
            q++;
        }
    }
    if (*q != ']') {
        *end = nullptr;
        return false;
    }
    *end = q + 1;
    return matched != negate;
}

}  // namespace

bool wildcard_match(const char* pat, const char* name, bool nocase) {
    const char* star_p = nullptr;
    const char* star_n = nullptr;
    while (*name != '\0') {
        bool step = false;
        const char* next_p = pat + 1;
        if (*pat == '*') {
            star_p = ++pat;
            star_n = name;
            continue;
        }
        if (*pat == '?') {
            step = true;
        } else if (*pat == '[') {
            const char* end;
            const bool m = class_match(pat + 1, *name, nocase, &end);
            if (end == nullptr) {
                step = *name == '[';
            } else {
                step = m;
                next_p = end;
            }
        } else if (*pat != '\0') {
            step = fold(*pat, nocase) == fold(*name, nocase);
        }
        if (step) {
            pat = next_p;
            name++;
            continue;
        }
        if (star_p == nullptr) return false;
        pat = star_p;
        name = ++star_n;
    }
    while (*pat == '*') pat++;
    return *pat == '\0';
}

}  // namespace tarvik
