#include "lib/mathcrypto/util_semver.h"

#include <cstdio>
#include <cstring>

namespace tarvik {

namespace {

using u64 = uint64_t;

constexpr u64 LARGEST = UINT64_MAX;
// Operands of a range (tokens, hyphen-range bounds) keep at most this many characters.
constexpr size_t OPERAND_LIMIT = 95;

std::string_view up_to_nul(std::string_view s) {
    const size_t z = s.find('\0');
    return z == std::string_view::npos ? s : s.substr(0, z);
}

bool at(std::string_view s, size_t i, char c) { return i < s.size() && s[i] == c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void skip_v(std::string_view s, size_t& i) {
    if (at(s, i, 'v') || at(s, i, 'V')) ++i;
}

// Reads a decimal number at i; false (and 0) when no digit stands there. Saturates: a value of
// 18446744073709551610 or more reads as the largest u64.
bool read_number(std::string_view s, size_t& i, u64& out) {
    const size_t start = i;
    u64 v = 0;
    for (; i < s.size() && is_digit(s[i]); ++i)
        v = v >= 1844674407370955161ULL ? LARGEST : v * 10 + u64(s[i] - '0');
    out = v;
    return i > start;
}

u64 plus_one(u64 n) { return n == LARGEST ? n : n + 1; }

// The next pre-release identifier: up to ".", "+" or the end.
std::string_view identifier_at(std::string_view s, size_t i) {
    size_t e = i;
    while (e < s.size() && s[e] != '.' && s[e] != '+') ++e;
    return s.substr(i, e - i);
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return !s.empty();
}

int compare_identifiers(std::string_view a, std::string_view b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
        while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        const int c = memcmp(a.data(), b.data(), a.size());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (na) return -1;
    if (nb) return 1;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n ? memcmp(a.data(), b.data(), n) : 0;  // memcmp compares unsigned bytes
    if (c != 0) return c < 0 ? -1 : 1;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

int compare_prereleases(std::string_view a, size_t i, std::string_view b, size_t j) {
    bool a_ended = false, b_ended = false;
    for (;;) {
        const std::string_view x = a_ended ? std::string_view() : identifier_at(a, i);
        const std::string_view y = b_ended ? std::string_view() : identifier_at(b, j);
        if (x.empty() && y.empty()) return 0;
        if (x.empty()) return -1;
        if (y.empty()) return 1;
        const int c = compare_identifiers(x, y);
        if (c != 0) return c;
        i += x.size();
        j += y.size();
        // "+" starts build metadata: that side has no further identifiers.
        if (at(a, i, '+')) a_ended = true;
        else if (at(a, i, '.')) ++i;
        if (at(b, j, '+')) b_ended = true;
        else if (at(b, j, '.')) ++j;
    }
}

// A bound in text form, compared with the version by semver_compare. 128 bytes hold three
// 20-digit numbers, two dots, "-", 63 pre-release characters and the NUL.
struct BoundText {
    char text[128];
    std::string_view view() const { return text; }
};

BoundText bound(u64 major, u64 minor, u64 patch, const char* prerelease = "") {
    BoundText b;
    if (prerelease[0] != '\0')
        snprintf(b.text, sizeof b.text, "%llu.%llu.%llu-%s", (unsigned long long)major,
                 (unsigned long long)minor, (unsigned long long)patch, prerelease);
    else
        snprintf(b.text, sizeof b.text, "%llu.%llu.%llu", (unsigned long long)major,
                 (unsigned long long)minor, (unsigned long long)patch);
    return b;
}

u64 or_zero(u64 n, bool has) { return has ? n : 0; }

// X0: the pattern's numbers with absent and wildcard parts as 0, and its pre-release.
BoundText lowest(const VersionPattern& x, bool with_prerelease = true) {
    return bound(or_zero(x.major, x.has_major), or_zero(x.minor, x.has_minor),
                 or_zero(x.patch, x.has_patch), with_prerelease ? x.prerelease : "");
}

// The first version above a partial pattern: the next major when the minor is missing, else
// the next minor. A wildcard major counts as -1, so its next major is 0.
BoundText next_up(const VersionPattern& x) {
    if (!x.has_minor) return bound(x.has_major ? plus_one(x.major) : 0, 0, 0);
    return bound(or_zero(x.major, x.has_major), plus_one(x.minor), 0);
}

BoundText tilde_limit(const VersionPattern& x) {
    const u64 major = or_zero(x.major, x.has_major);
    if (!x.has_minor) return bound(plus_one(major), 0, 0);
    return bound(major, plus_one(x.minor), 0);
}

BoundText caret_limit(const VersionPattern& x) {
    if (x.has_major && x.major > 0) return bound(plus_one(x.major), 0, 0);
    if (x.has_minor && x.minor > 0) return bound(0, plus_one(x.minor), 0);
    if (!x.has_minor) return bound(1, 0, 0);
    return x.has_patch ? bound(0, 0, plus_one(x.patch)) : bound(0, 1, 0);
}

struct Clamped {
    u64 major, minor, patch;
};

// The pattern's numbers as parsed equal the version's: absent or wildcard parts never do.
bool same_numbers(const VersionPattern& x, const Clamped& v) {
    return x.has_major && x.major == v.major && x.has_minor && x.minor == v.minor &&
           x.has_patch && x.patch == v.patch;
}

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

std::string_view operand(std::string_view s) { return s.substr(0, OPERAND_LIMIT); }

bool hyphen_range(std::string_view version, std::string_view alt, size_t hyphen, bool vpre,
                  const Clamped& v) {
    const VersionPattern lo = semver_parse_pattern(operand(trim_spaces(alt.substr(0, hyphen))));
    const VersionPattern hi = semver_parse_pattern(operand(trim_spaces(alt.substr(hyphen + 3))));
    if (semver_compare(version, lowest(lo).view()) < 0) return false;
    if (!hi.has_minor || !hi.has_patch) {
        if (semver_compare(version, tilde_limit(hi).view()) >= 0) return false;
    } else if (semver_compare(version, lowest(hi).view()) > 0) {
        return false;
    }
    if (vpre)
        return (lo.has_prerelease && same_numbers(lo, v)) || (hi.has_prerelease && same_numbers(hi, v));
    return true;
}

enum class Op { None, Eq, Lt, Le, Gt, Ge, Tilde, Caret };

bool comparator_holds(std::string_view version, Op op, const VersionPattern& x) {
    const bool partial = !x.has_major || !x.has_minor || !x.has_patch;
    const int vs_low = semver_compare(version, lowest(x).view());
    switch (op) {
        case Op::None:
        case Op::Eq:
            if (!partial) return vs_low == 0;
            if (!x.has_major) return true;
            return semver_compare(version, lowest(x, false).view()) >= 0 &&
                   semver_compare(version, next_up(x).view()) < 0;
        case Op::Gt:
            return partial ? semver_compare(version, next_up(x).view()) >= 0 : vs_low > 0;
        case Op::Ge:
            return vs_low >= 0;
        case Op::Lt:
            return vs_low < 0;
        case Op::Le:
            return partial ? semver_compare(version, next_up(x).view()) < 0 : vs_low <= 0;
        case Op::Tilde:
            return vs_low >= 0 && semver_compare(version, tilde_limit(x).view()) < 0;
        case Op::Caret:
            return vs_low >= 0 && semver_compare(version, caret_limit(x).view()) < 0;
    }
    return false;
}

Op take_operator(std::string_view& token) {
    struct Entry {
        const char* text;
        Op op;
    };
    static constexpr Entry OPS[] = {{"<=", Op::Le}, {"<", Op::Lt},    {">=", Op::Ge},   {">", Op::Gt},
                                    {"=", Op::Eq},  {"^", Op::Caret}, {"~", Op::Tilde}};
    for (const Entry& e : OPS) {
        const size_t n = strlen(e.text);
        if (token.substr(0, n) == e.text) {
            token.remove_prefix(n);
            return e.op;
        }
    }
    return Op::None;
}

bool comparator_set(std::string_view version, std::string_view alt, bool vpre, const Clamped& v) {
    bool prerelease_enabled = false;
    size_t i = 0;
    while (i < alt.size()) {
        if (alt[i] == ' ') {
            ++i;
            continue;
        }
        size_t e = i;
        while (e < alt.size() && alt[e] != ' ') ++e;
        std::string_view token = operand(alt.substr(i, e - i));
        i = e;
        const Op op = take_operator(token);
        const VersionPattern x = semver_parse_pattern(token);
        if (x.has_prerelease && same_numbers(x, v)) prerelease_enabled = true;
        if (!comparator_holds(version, op, x)) return false;
    }
    return !vpre || prerelease_enabled;
}

bool alternative_holds(std::string_view version, std::string_view alt, bool vpre, const Clamped& v) {
    if (trim_spaces(alt).empty()) return !vpre;
    const size_t hyphen = alt.find(" - ");
    if (hyphen != std::string_view::npos) return hyphen_range(version, alt, hyphen, vpre, v);
    return comparator_set(version, alt, vpre, v);
}

}  // namespace

int semver_compare(std::string_view a, std::string_view b) {
    a = up_to_nul(a);
    b = up_to_nul(b);
    size_t i = 0, j = 0;
    skip_v(a, i);
    skip_v(b, j);
    for (int part = 0; part < 3; ++part) {
        u64 x, y;
        read_number(a, i, x);
        read_number(b, j, y);
        if (x != y) return x < y ? -1 : 1;
        if (at(a, i, '.')) ++i;
        if (at(b, j, '.')) ++j;
    }
    const bool pa = at(a, i, '-'), pb = at(b, j, '-');
    if (!pa && !pb) return 0;
    if (pa != pb) return pa ? -1 : 1;
    return compare_prereleases(a, i + 1, b, j + 1);
}

VersionPattern semver_parse_pattern(std::string_view text) {
    text = up_to_nul(text);
    VersionPattern p{};
    size_t i = 0;
    skip_v(text, i);
    // A part is a wildcard character or a number; false when neither stands at i.
    auto read_part = [&](u64& n, bool& has) {
        if (at(text, i, '*') || at(text, i, 'x') || at(text, i, 'X')) {
            ++i;
            return true;
        }
        has = read_number(text, i, n);
        return has;
    };
    if (read_part(p.major, p.has_major) && at(text, i, '.')) {
        ++i;
        if (read_part(p.minor, p.has_minor) && at(text, i, '.')) {
            ++i;
            if (read_part(p.patch, p.has_patch) && at(text, i, '.')) ++i;
        }
    }
    if (at(text, i, '-')) {
        p.has_prerelease = true;
        ++i;
        size_t n = 0;
        while (i < text.size() && text[i] != '+' && n < sizeof p.prerelease - 1)
            p.prerelease[n++] = text[i++];
        p.prerelease[n] = '\0';
    }
    return p;
}

bool semver_satisfies(std::string_view version, std::string_view range) {
    version = up_to_nul(version);
    const VersionPattern vp = semver_parse_pattern(version);
    const Clamped v{or_zero(vp.major, vp.has_major), or_zero(vp.minor, vp.has_minor),
                    or_zero(vp.patch, vp.has_patch)};
    size_t start = 0;
    for (;;) {
        const size_t bar = range.find("||", start);
        const std::string_view alt =
            range.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        if (alternative_holds(version, alt, vp.has_prerelease, v)) return true;
        if (bar == std::string_view::npos) return false;
        start = bar + 2;
    }
}

}  // namespace tarvik
