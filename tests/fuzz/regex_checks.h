// The checks of the regular-expression fuzz target, shared with the unit test that replays
// its saved inputs. An input is the pattern, a NUL byte, then the subject (without a NUL the
// input is the pattern and the subject both). Both are copied into buffers of their exact
// size, so a read past either NUL is a sanitizer report.
//
// Every outcome must be a clean refusal or a well-formed result: captures inside the match
// with each group either unset or start <= end; the answer of the engine as it stood before
// its matchers were rebuilt (tests/fuzz/regex_oracle.h) for the compile result, the match and
// every capture; the same answer from both matchers (the backtracker also with small memo
// windows), from a search that tracks only the match start or only the whole match, a second time (the compile cache gives the program back
// unchanged, also after another pattern was compiled in between), and without the first-byte
// filter and the anchored fast path; and the iteration the Regex natives do (continue after
// each match, stop at an empty one) ending within the subject, match for match as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/core/regex_engine.h"
#include "tests/fuzz/regex_oracle.h"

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

// The current program over subject with the given matcher, backtracker window and slots;
// the answer and the slots (the rest of the 64 stay -1).
inline i32 search_with(u32 matcher, u32 window, const char* subject, i32* caps, u32 slots) {
    regex_set_matcher(matcher, window);
    for (u32 s = 0; s < REGEX_MAX_SLOTS; s++) caps[s] = -1;
    const i32 rc = regex_search(subject, u32(strlen(subject)), caps, slots);
    regex_set_matcher(REGEX_MATCHER_AUTO);
    return rc;
}

// Both matchers, the backtracker also with memo windows a few positions wide (its paths then
// outgrow them, and it starts new windows or leaves the rest to the Pike-style machine), with
// every number of slots the natives ask for, against the oracle's rc and caps (all 64 slots).
inline const char* check_matchers(const char* subject, i32 want_rc, const i32* want) {
    struct Mode {
        u32 matcher, window, slots;
        const char* differs;
    };
    static const Mode modes[] = {
        {REGEX_MATCHER_AUTO, 0, REGEX_MAX_SLOTS, "answer differs from the oracle"},
        {REGEX_MATCHER_PIKE, 0, REGEX_MAX_SLOTS, "the Pike machine differs from the oracle"},
        {REGEX_MATCHER_AUTO, 1, REGEX_MAX_SLOTS, "a one-position window differs from the oracle"},
        {REGEX_MATCHER_AUTO, 3, REGEX_MAX_SLOTS, "a small window differs from the oracle"},
        {REGEX_MATCHER_AUTO, 17, REGEX_MAX_SLOTS, "a small window differs from the oracle"},
        {REGEX_MATCHER_AUTO, 100, REGEX_MAX_SLOTS, "a window of 100 positions differs from the oracle"},
        {REGEX_MATCHER_AUTO, 0, 2, "the whole match alone differs"},
        {REGEX_MATCHER_PIKE, 0, 2, "the whole match alone differs (Pike)"},
        {REGEX_MATCHER_AUTO, 5, 2, "the whole match alone differs (small window)"},
        {REGEX_MATCHER_AUTO, 0, 1, "the match start alone differs"},
        {REGEX_MATCHER_PIKE, 0, 1, "the match start alone differs (Pike)"},
    };
    for (const Mode& m : modes) {
        i32 caps[REGEX_MAX_SLOTS];
        if (search_with(m.matcher, m.window, subject, caps, m.slots) != want_rc) return m.differs;
        const u32 compared = want_rc == 1 ? m.slots : REGEX_MAX_SLOTS;
        if (memcmp(caps, want, compared * sizeof(i32)) != 0) return m.differs;
        for (u32 s = compared; s < REGEX_MAX_SLOTS; s++)
            if (caps[s] != -1) return "a slot not asked for was written";
    }
    return nullptr;
}

inline const char* check_pair(const char* pattern, const char* subject) {
    const i32 want_groups = regex_oracle::regex_compile(pattern);
    const i32 groups = regex_compile(pattern);
    if (groups != want_groups) return "compile result differs from the oracle";
    if (groups == -1) {
        i32 caps[REGEX_MAX_SLOTS];
        if (regex_match(subject, caps) != 0 || caps[0] != -1) return "a failed pattern matched";
        return nullptr;
    }
    if (groups < 1 || groups > i32(REGEX_MAX_GROUPS) + 1) return "bad group count";
    if (regex_instruction_count() > REGEX_MAX_INSTRUCTIONS) return "program too long";
    if (regex_instruction_count() != regex_oracle::regex_instruction_count()) return "program differs from the oracle";
    if (regex_is_anchored() != regex_oracle::regex_is_anchored() || regex_filter_mode() != regex_oracle::regex_filter_mode())
        return "anchoring or filter differs from the oracle";
    const size_t length = strlen(subject);

    i32 want[REGEX_MAX_SLOTS];
    const i32 want_rc = regex_oracle::regex_match(subject, want);
    i32 caps[REGEX_MAX_SLOTS], again[REGEX_MAX_SLOTS];
    const i32 rc = regex_match(subject, caps);
    if (rc != 0 && rc != 1) return "bad match result";
    if (rc != want_rc || memcmp(caps, want, sizeof caps) != 0) return "answer differs from the oracle";
    if (rc == 1)
        if (const char* why = check_caps(caps, groups, length)) return why;
    if (const char* why = check_matchers(subject, want_rc, want)) return why;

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
        // Another pattern compiled in between leaves the first in the cache.
        const u64 before = regex_parse_count();
        if (regex_compile(pattern) != groups || regex_parse_count() != before) return "cache lost the pattern";
        if (regex_match(subject, again) != rc) return "match after the cache hit differs";
        if (rc == 1 && memcmp(caps, again, sizeof caps) != 0) return "captures after the cache hit differ";
    }

    // The iteration of Matches, Split and Replace: each later search starts where the last
    // match ended and sees the rest as a fresh subject; an empty match ends it.
    size_t pos = 0;
    for (u32 rounds = 0; pos < length; rounds++) {
        if (rounds > length) return "iteration does not end";
        if (regex_compile(pattern) != groups) return "recompile differs";
        const i32 next = regex_match(subject + pos, caps);
        if (regex_oracle::regex_compile(pattern) != groups) return "oracle recompile differs";
        if (regex_oracle::regex_match(subject + pos, want) != next) return "iteration differs from the oracle";
        if (next != 1) break;
        if (memcmp(caps, want, sizeof caps) != 0) return "iteration captures differ from the oracle";
        if (const char* why = check_caps(caps, groups, length - pos)) return why;
        if (caps[1] == caps[0]) break;
        pos += size_t(caps[1]);
    }
    return nullptr;
}

inline char* copy_exact(const void* data, size_t size) {
    char* p = static_cast<char*>(malloc(size + 1));
    if (size) memcpy(p, data, size);
    p[size] = 0;
    return p;
}

}  // namespace regex_detail

// Runs one pattern and subject, each copied into a buffer of its exact size; nullptr when
// every check held, else what failed.
inline const char* regex_check_texts(const void* pattern, size_t pattern_size, const void* subject, size_t subject_size) {
    using namespace regex_detail;
    char* p = copy_exact(pattern, pattern_size);
    char* s = copy_exact(subject, subject_size);
    const char* why = check_pair(p, s);
    free(p);
    free(s);
    return why;
}

// Runs one input of the fuzz target.
inline const char* regex_check_input(const uint8_t* data, size_t size) {
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    if (nul == nullptr) return regex_check_texts(data, size, data, size);
    const size_t plen = size_t(nul - data);
    return regex_check_texts(data, plen, nul + 1, size - plen - 1);
}

}  // namespace tarvik::fuzz
