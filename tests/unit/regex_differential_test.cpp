// The regular-expression engine against Python's re: tests/unit/data/regex_differential.txt
// holds (pattern, subject, spans) cases written by tests/tools/gen_regex_cases.py from
// Python's answers, over the syntax both engines share. Every case must agree except the
// ones listed in kQuirks, where this engine means something else by the same text; for those
// the engine's own answer is checked, and that it really differs from Python's. Every case
// also goes through the fuzz target's checks, which compare both matchers and every number of
// tracked slots with the engine as it stood before them (tests/fuzz/regex_oracle.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/regex_engine.h"
#include "tests/fuzz/regex_checks.h"

namespace tarvik {
namespace {

struct Quirk {
    std::string pattern;
    std::string subject;
    const char* engine;  // the engine's answer
    const char* why;
};

// Python's answer is in the data file next to each of these.
const std::vector<Quirk> kQuirks = {
    {"a*?", "aaa", "0-3", "no lazy quantifiers: '?' after '*' makes the loop optional"},
    {"a+?", "aaa", "0-3", "no lazy quantifiers"},
    {"a{,2}", "aa", "none", "'{' not followed by a digit is a literal"},
    {"[]a]", "a]", "none", "']' right after '[' closes an empty class"},
    {"[^]a]", "b", "none", "'[^]' is every byte but NUL, followed by the text 'a]'"},
    {"[[:alpha:]]+", "ab:", "0-2", "POSIX class names inside classes"},
    {"[[:alnum:]]", "_", "0-1", "POSIX class names; alnum includes '_'"},
    {"a$", "a\n", "none", "'$' matches only at the very end, not before a final LF"},
    {".", "\r", "none", "'.' excludes CR as well as LF"},
    {"[a-\xff]", "b", "none", "ranges compare signed bytes: 'a'..0xFF holds nothing"},
    {"[z-a]", "a", "0-1", "a reversed range is no error; it matches its two ends"},
    {"[a-c-e]", "d", "0-1", "after a failed range its last byte may start another"},
    {"[\\b]", "b", "0-1", "\\b inside a class is the letter b"},
    {"(a)\\1", "a1", "0-2 0-1", "no back references: \\1 is the digit 1"},
    {"a(?i)b", "a?ib", "0-4 1-3", "'(?i)' only as the first four bytes; later it is a group"},
    {"(|a)*", "aa", "0-2 1-2", "a loop iteration that matches empty is dropped"},
    {"(a?)*", "aa", "0-2 1-2", "a loop iteration that matches empty is dropped"},
    {"(a*)+$", "aa", "0-2 0-2", "a loop iteration that matches empty is dropped"},
    {"(a|)+b", "aab", "0-3 1-2", "a loop iteration that matches empty is dropped"},
    {"\\B", "", "0-0", "Python's own quirk: its \\B never matches in an empty text"},
};

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 't') out += '\t';
        else if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 'x' && i + 2 < text.size()) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string spans(const std::string& pattern, const std::string& subject) {
    const i32 groups = regex_compile(pattern.c_str());
    if (groups < 0) return "error";
    i32 caps[REGEX_MAX_SLOTS];
    if (regex_match(subject.c_str(), caps) != 1) return "none";
    std::string out;
    for (i32 gi = 0; gi < groups; gi++) {
        if (gi > 0) out += ' ';
        if (caps[2 * gi] < 0)
            out += '-';
        else
            out += std::to_string(caps[2 * gi]) + "-" + std::to_string(caps[2 * gi + 1]);
    }
    return out;
}

struct Row {
    std::string pattern, subject, python;
    int line;
};

// TARVIK_REGEX_CASES names another file of the same format (a larger generated corpus).
std::vector<Row> load_rows() {
    const char* other = std::getenv("TARVIK_REGEX_CASES");
    const auto path = other && *other ? std::filesystem::path(other)
                                      : std::filesystem::path(TARVIK_SOURCE_DIR "/tests/unit") / "data" / "regex_differential.txt";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::vector<Row> rows;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        if (line.empty() || line[0] == '#') continue;
        const size_t a = line.find('\t');
        const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) {
            ADD_FAILURE() << "malformed line " << number;
            continue;
        }
        rows.push_back({unescape(line.substr(0, a)), unescape(line.substr(a + 1, b - a - 1)), line.substr(b + 1), number});
    }
    return rows;
}

TEST(RegexDifferentialTest, AgreesWithPythonOnTheSharedSyntax) {
    std::map<std::pair<std::string, std::string>, const Quirk*> quirks;
    for (const Quirk& q : kQuirks) quirks[{q.pattern, q.subject}] = &q;

    const std::vector<Row> rows = load_rows();
    ASSERT_GE(rows.size(), 300u);
    size_t agreed = 0, quirks_seen = 0;
    for (const Row& r : rows) {
        const std::string got = spans(r.pattern, r.subject);
        auto q = quirks.find({r.pattern, r.subject});
        if (q != quirks.end()) {
            quirks_seen++;
            EXPECT_EQ(got, q->second->engine) << "quirk '" << r.pattern << "': " << q->second->why;
            EXPECT_NE(q->second->engine, r.python) << "quirk '" << r.pattern << "' agrees with Python after all";
            continue;
        }
        EXPECT_EQ(got, r.python) << "line " << r.line << ": pattern '" << r.pattern << "' subject '" << r.subject << "'";
        if (got == r.python) agreed++;
    }
    EXPECT_EQ(quirks_seen, kQuirks.size()) << "every listed quirk stands in the data file";
    EXPECT_EQ(agreed + quirks_seen, rows.size());
}

TEST(RegexDifferentialTest, EveryMatcherAgreesWithTheOracle) {
    for (const Row& r : load_rows()) {
        const char* why = fuzz::regex_check_texts(r.pattern.data(), r.pattern.size(), r.subject.data(), r.subject.size());
        EXPECT_EQ(why, nullptr) << "line " << r.line << ": " << why;
    }
}

}  // namespace
}  // namespace tarvik
