// The checks of the regular-expression fuzz target, shared with the unit test that replays
// its saved inputs. An input is the pattern, a NUL byte, then the subject (without a NUL the
// input is the pattern and the subject both). Both are copied into buffers of their exact
// size, so a read past either NUL is a sanitizer report.
//
// Every outcome must be a clean refusal or a well-formed result: captures inside the match
// with each group either unset or start <= end; the same answer twice (the compile cache
// gives the program back unchanged); the same answer without the first-byte filter and the
// anchored fast path; and the iteration the Regex natives do (continue after each match,
// stop at an empty one) ending within the subject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/core/regex_engine.h"

namespace tarvik::fuzz {

namespace regex_detail {

inline const char* check_caps(const i32* caps, i32 groups, size_t length) {
    if (caps[0] < 0 || caps[1] < caps[0] || size_t(caps[1]) > length) return "match span outside the subject";
    for (i32 gi = 1; gi < groups; gi++) {
        const i32 s = caps[2 * gi], e = caps[2 * gi + 1];
        if ((s < 0) != (e < 0)) return "group with one end set";
        if (s >= 0 && (s < caps[0] || e < s || e > caps[1])) return "group span outside the match";
    }
    for (u32 slot = regex_slot_count(); slot < REGEX_MAX_SLOTS; slot++)
        if (caps[slot] != -1) return "slot past the slot count set";
    return nullptr;
}

inline const char* check_pair(const char* pattern, const char* subject) {
    const i32 groups = regex_compile(pattern);
    if (groups == -1) return nullptr;
    if (groups < 1 || groups > i32(REGEX_MAX_GROUPS) + 1) return "bad group count";
    if (regex_instruction_count() > REGEX_MAX_INSTRUCTIONS) return "program too long";
    const size_t length = strlen(subject);

    i32 caps[REGEX_MAX_SLOTS], again[REGEX_MAX_SLOTS];
    const i32 rc = regex_match(subject, caps);
    if (rc != 0 && rc != 1) return "bad match result";
    if (rc == 1)
        if (const char* why = check_caps(caps, groups, length)) return why;

    const u64 parses = regex_parse_count();
    if (regex_compile(pattern) != groups || regex_parse_count() != parses) return "cache did not hold";
    if (regex_match(subject, again) != rc) return "second match differs";
    if (rc == 1 && memcmp(caps, again, sizeof caps) != 0) return "second match captures differ";

    // The same pattern behind an alternative that starts with '.' and never matches has no
    // first-byte filter and is not anchored, but must give the same answer: the filter and
    // the anchored fast path may only skip what cannot match.
    const bool icase = strncmp(pattern, "(?i)", 4) == 0;
    const std::string wrapped =
        std::string(icase ? "(?i)" : "") + "(?:.[]|(?:" + (pattern + (icase ? 4 : 0)) + "))";
    const bool room = regex_instruction_count() + 8 < REGEX_MAX_INSTRUCTIONS;  // its 5 more, and threads
    if (*pattern != 0 && room && wrapped.size() < REGEX_MAX_PATTERN_BYTES) {
        if (regex_compile(wrapped.c_str()) != groups) return "wrapped pattern compiles differently";
        if (regex_filter_mode() != REGEX_FILTER_NONE || regex_is_anchored()) return "wrapped pattern has a filter";
        if (regex_match(subject, again) != rc) return "answer differs without the filter";
        if (rc == 1 && memcmp(caps, again, sizeof caps) != 0) return "captures differ without the filter";
    }

    // The iteration of Matches, Split and Replace: each later search starts where the last
    // match ended and sees the rest as a fresh subject; an empty match ends it.
    size_t pos = 0;
    for (u32 rounds = 0; pos < length; rounds++) {
        if (rounds > length) return "iteration does not end";
        if (regex_compile(pattern) != groups) return "recompile differs";
        if (regex_match(subject + pos, caps) != 1) break;
        if (const char* why = check_caps(caps, groups, length - pos)) return why;
        if (caps[1] == caps[0]) break;
        pos += size_t(caps[1]);
    }
    return nullptr;
}

inline char* copy_exact(const uint8_t* data, size_t size) {
    char* p = static_cast<char*>(malloc(size + 1));
    if (size) memcpy(p, data, size);
    p[size] = 0;
    return p;
}

}  // namespace regex_detail

// Runs one input; nullptr when every check held, else what failed.
inline const char* regex_check_input(const uint8_t* data, size_t size) {
    using namespace regex_detail;
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    char* pattern;
    char* subject;
    if (nul) {
        const size_t plen = size_t(nul - data);
        pattern = copy_exact(data, plen);
        subject = copy_exact(nul + 1, size - plen - 1);
    } else {
        pattern = copy_exact(data, size);
        subject = copy_exact(data, size);
    }
    const char* why = check_pair(pattern, subject);
    free(pattern);
    free(subject);
    return why;
}

}  // namespace tarvik::fuzz
