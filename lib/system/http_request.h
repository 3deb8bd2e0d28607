// The request side of the small HTTP/1.1 server: when a received request is complete, the
// request line, header lines and raw query pairs, route patterns and reason phrases. Pure
// functions over bytes, driven directly by tests and the fuzzer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr size_t REQUEST_BUFFER_START = 8192;
constexpr size_t REQUEST_MAX_BYTES = 10485760;
constexpr size_t REQUEST_LINE_MAX = 4096;

// Whether the bytes received so far hold a whole request: the blank line after the headers
// and, when a Content-Length of 1 or more is given, that many body bytes behind it.
// head_end receives the offset just past the blank line (0 when there is none yet).
bool request_complete(std::string_view received, size_t* head_end);

struct RequestLine {
    std::string method;   // 1..15 bytes
    std::string target;   // 1..1023 bytes
    std::string version;  // at most 31 bytes, may be empty
};
// Splits the first line (without its CR LF) into method, target and version; false when the
// method or target is missing or too long.
bool parse_request_line(std::string_view line, RequestLine& out);

// The header lines behind the request line, up to the first empty line: names as sent, values
// without leading spaces. Lines over 8,192 bytes and lines without ":" are skipped.
Pairs parse_request_headers(std::string_view text);

// Raw (undecoded) key and value pairs split at "&" and "="; empty keys skipped. False (and
// nothing kept) for more than 2,048 pieces or a key or value longer than 8,192 bytes.
bool parse_request_query(std::string_view text, Pairs& out);

// Matches a path against a pattern of segments: ":name" parameters (a trailing "?" makes one
// optional), "prefix?" segments, and a final "*" taking the rest. The parameters on success.
bool route_match(std::string_view pattern, std::string_view path, Pairs& params);

// The reason phrase of a status code.
const char* reason_phrase(int status);

}  // namespace tarvik::http
