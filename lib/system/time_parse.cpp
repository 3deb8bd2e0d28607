#include "lib/system/time_parse.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

namespace tarvik {

namespace {

constexpr const char* WEEKDAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

struct Scanner {
    const char* p;
    // Up to max digits; false when the first character is no digit or the value is outside lo..hi.
    bool number(int max, int lo, int hi, int* out) {
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        int v = 0;
        for (int i = 0; i < max && isdigit(static_cast<unsigned char>(*p)); i++) v = v * 10 + (*p++ - '0');
        if (v < lo || v > hi) return false;
        *out = v;
        return true;
    }
    // Full names first, then their three-letter forms; the index or -1.
    int name(const char* const* names, int count) {
        for (int pass = 0; pass < 2; pass++) {
            for (int i = 0; i < count; i++) {
                const size_t len = pass == 0 ? strlen(names[i]) : 3;
                if (strncasecmp(p, names[i], len) == 0) {
                    p += len;
                    return i;
                }
            }
        }
        return -1;
    }
    void spaces() {
        while (isspace(static_cast<unsigned char>(*p))) p++;
    }
};

}  // namespace

i64 days_from_civil(i64 year, i64 month, i64 day) {
    const i64 y = month <= 2 ? year - 1 : year;
    const i64 era = (y >= 0 ? y : y - 399) / 400;
    const i64 yoe = y - era * 400;
    const i64 mp = (month + 9) % 12;
    const i64 doy = (153 * mp + 2) / 5 + day - 1;
    const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool parse_time_text(std::string_view text, std::string_view format, i64* out) {
    const std::string input(text);
    Scanner in{input.c_str()};
    int year = 1900, month = 1, day = 0, hour = 0, minute = 0, second = 0, twelve = -1;
    bool pm = false;
    for (size_t i = 0; i < format.size(); i++) {
        const char f = format[i];
        if (isspace(static_cast<unsigned char>(f))) {
            in.spaces();
            continue;
        }
        if (f != '%') {
            if (*in.p != f) return false;
            in.p++;
            continue;
        }
        if (++i >= format.size()) return false;
        int v;
        switch (format[i]) {
        case 'Y':
            if (!in.number(4, 0, 9999, &year)) return false;
            break;
        case 'y':
            if (!in.number(2, 0, 99, &v)) return false;
            year = v < 69 ? 2000 + v : 1900 + v;
            break;
        case 'm':
            if (!in.number(2, 1, 12, &month)) return false;
            break;
        case 'd':
        case 'e':
            while (*in.p == ' ') in.p++;
            if (!in.number(2, 1, 31, &day)) return false;
            break;
        case 'H':
            if (!in.number(2, 0, 23, &hour)) return false;
            break;
        case 'I':
            if (!in.number(2, 1, 12, &twelve)) return false;
            break;
        case 'p':
            if (strncasecmp(in.p, "AM", 2) == 0) {
                pm = false;
            } else if (strncasecmp(in.p, "PM", 2) == 0) {
                pm = true;
            } else {
                return false;
            }
            in.p += 2;
            break;
        case 'M':
            if (!in.number(2, 0, 59, &minute)) return false;
            break;
        case 'S':
            if (!in.number(2, 0, 60, &second)) return false;
            break;
        case 'j':
            if (!in.number(3, 1, 366, &v)) return false;
            break;
        case 'a':
        case 'A':
            if (in.name(WEEKDAYS, 7) < 0) return false;
            break;
        case 'b':
        case 'B':
        case 'h':
            v = in.name(MONTHS, 12);
            if (v < 0) return false;
            month = v + 1;
            break;
        case 'n':
        case 't': in.spaces(); break;
        case '%':
            if (*in.p != '%') return false;
            in.p++;
            break;
        default: return false;
        }
    }
    if (twelve >= 0) hour = pm ? twelve % 12 + 12 : twelve % 12;
    const i64 t = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    if (t == -1) return false;
    *out = t;
    return true;
}


}  // namespace tarvik
