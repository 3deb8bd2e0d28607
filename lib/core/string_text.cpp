#include "lib/core/string_text.h"

#include <cstring>
#include <vector>

namespace tarvik {

u64 levenshtein_distance(std::string_view a, std::string_view b) {
    const std::string_view& shorter = a.size() <= b.size() ? a : b;
    const std::string_view& longer = a.size() <= b.size() ? b : a;
    const size_t m = shorter.size();
    if (m == 0) return longer.size();
    std::vector<u32> row(m + 1);
    for (size_t j = 0; j <= m; j++) row[j] = u32(j);
    for (size_t i = 0; i < longer.size(); i++) {
        u32 diagonal = row[0];
        row[0] = u32(i + 1);
        const char c = longer[i];
        for (size_t j = 0; j < m; j++) {
            const u32 above = row[j + 1];
            u32 best = row[j] + 1;                                   // insertion (left)
            if (above + 1 < best) best = above + 1;                  // deletion
            const u32 sub = diagonal + (shorter[j] != c ? 1 : 0);    // substitution
            if (sub < best) best = sub;
            row[j + 1] = best;
            diagonal = above;
        }
    }
    return row[m];
}

namespace {

inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline u8 fold(char c) {
    const u8 b = u8(c);
    return (b >= 'A' && b <= 'Z') ? u8(b + 32) : b;
}

}  // namespace

int natural_compare(const char* a, const char* b) {
    const char* const a0 = a;
    const char* const b0 = b;
    if (*a == 0) return *b == 0 ? 0 : -1;
    while (*a != 0 && *b != 0) {
        if (digit(*a) && digit(*b)) {
            while (*a == '0') a++;
            while (*b == '0') b++;
            size_t na = 0, nb = 0;
            while (digit(a[na])) na++;
            while (digit(b[nb])) nb++;
            if (na != nb) return na < nb ? -1 : 1;
            for (size_t i = 0; i < na; i++)
                if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
            a += na;
            b += nb;
            continue;
        }
        const u8 x = fold(*a), y = fold(*b);
        if (x != y) return x < y ? -1 : 1;
        a++;
        b++;
    }
    if (*a == 0 && *b != 0) return -1;
    if (*b == 0 && *a != 0) return 1;
    const int c = strcmp(a0, b0);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool json_reindent(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() + 32);
    bool in_string = false, escaped = false;
    u64 depth = 0;
    auto newline_indent = [&]() {
        if (out.size() + 1 + 2 * depth > JSON_PRETTY_LIMIT) return false;
        out.push_back('\n');
        out.append(size_t(2 * depth), ' ');
        return true;
    };
    for (const char c : text) {
        if (in_string) {
            out.push_back(c);
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else {
            switch (c) {
            case '\t':
            case '\n':
            case '\r':
            case ' ': break;
            case '"':
                out.push_back(c);
                in_string = true;
                break;
            case ',':
                out.push_back(c);
                if (!newline_indent()) return false;
                break;
            case ':': out.append(": "); break;
            case '{':
            case '[':
                out.push_back(c);
                depth++;
                if (!newline_indent()) return false;
                break;
            case '}':
            case ']':
                if (depth > 0) depth--;
                if (!newline_indent()) return false;
                out.push_back(c);
                break;
            default: out.push_back(c); break;
            }
        }
        if (out.size() > JSON_PRETTY_LIMIT) return false;
    }
    return true;
}

}  // namespace tarvik
