// Text helpers of the HttpUtil module: percent-encoding, query strings, URL splitting and
// header blocks. Pure functions over bytes, no Values, so that tests and the fuzzer drive
// them directly.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::httputil {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Appends the percent-encoding of text: ASCII letters, digits and "-._~" stay, every other
// byte becomes "%XX" (upper-case hex). With form set a space becomes "+" instead.
void url_encode(std::string_view text, bool form, std::string& out);
// "+" becomes a space, "%" with two hex digits the byte; any other "%" stays. The result
// ends at a decoded NUL byte.
std::string url_decode(std::string_view text);
// Pieces split at "&", each at its first "=", both halves decoded; empty keys are skipped.
Pairs parse_query(std::string_view text);

struct ParsedUrl {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;
    std::string query;
    std::string fragment;
};
// False for the empty text and for a "[" host without its "]".
bool parse_url(std::string_view text, ParsedUrl& out);

// Header lines "name: value" up to the first empty line: values lose the leading bytes found in
// `blanks`, names are put in lower case when asked. Lines over 8,192 bytes and lines without
// ":" are skipped; at most 4,097 lines are read.
Pairs parse_header_lines(std::string_view text, std::string_view blanks, bool lower_names);
// HttpUtil.ParseHeaders: names in lower case, values without leading spaces and tabs.
inline Pairs parse_headers(std::string_view text) { return parse_header_lines(text, " \t", true); }

// The text up to its first NUL byte.
inline std::string_view up_to_nul(std::string_view s) {
    size_t n = s.find('\0');
    return n == std::string_view::npos ? s : s.substr(0, n);
}

}  // namespace tarvik::httputil
