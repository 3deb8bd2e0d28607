// Checks shared by the URL/header and request-parser fuzz targets and the replay of their saved
// inputs: each returns null when the input passed, else a description of the broken property.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/system/http_request.h"
#include "lib/system/httputil_chunked.h"
#include "lib/system/httputil_url.h"

namespace tarvik::fuzz {

// The chunked body decoder over the bytes as a stream: whole reads and reads of at most three
// bytes at a time must give the same body, never longer than the input.
inline const char* chunked_check_input(std::string_view text) {
    auto decode = [&](size_t most) {
        size_t at = 0;
        return httputil::decode_chunked_stream([&](char* out, size_t n) -> long {
            size_t take = std::min({n, most, text.size() - at});
            for (size_t i = 0; i < take; ++i) out[i] = text[at + i];
            at += take;
            return long(take);
        });
    };
    std::string whole = decode(text.size() + 1);
    if (whole.size() > text.size()) return "chunked body longer than its input";
    if (decode(3) != whole) return "chunked body depends on how the stream splits its reads";
    return nullptr;
}

inline const char* httputil_check_input(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string encoded;
    httputil::url_encode(text, false, encoded);
    for (char c : encoded)
        if (c == ' ' || c == '+' || c == '&' || c == '=' || static_cast<unsigned char>(c) >= 128)
            return "encoding left a reserved byte";
    if (httputil::url_decode(encoded) != httputil::up_to_nul(text)) return "decode(encode(x)) differs from x";
    std::string form;
    httputil::url_encode(text, true, form);
    if (httputil::url_decode(form) != httputil::up_to_nul(text)) return "form encoding does not round-trip";
    for (const auto& [k, v] : httputil::parse_query(text))
        if (k.empty()) return "query kept an empty key";
    httputil::ParsedUrl url;
    if (httputil::parse_url(text, url)) {
        if (url.host.size() > 255) return "host longer than 255 bytes";
        if (url.port < 1 || url.port > 65535) return "port out of range";
        if (url.path.empty() || url.path.size() > 4095) return "path empty or too long";
        if (url.query.size() > 4095) return "query too long";
    } else if (!text.empty() && text.find('[') == std::string_view::npos) {
        return "a text without brackets was refused";
    }
    auto headers = httputil::parse_headers(text);
    if (headers.size() > 4097) return "more than 4,097 header lines";
    for (const auto& [k, v] : headers)
        for (char c : k)
            if (c >= 'A' && c <= 'Z') return "header name not in lower case";
    return chunked_check_input(text);
}

inline const char* http_request_check_input(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t head_end = 0;
    bool complete = http::request_complete(text, &head_end);
    if (head_end > size) return "head end beyond the input";
    if (complete && head_end == 0) return "complete without a blank line";
    size_t eol = text.find("\r\n");
    http::RequestLine line;
    if (http::parse_request_line(text.substr(0, eol), line)) {
        if (line.method.empty() || line.method.size() > 15) return "bad method length";
        if (line.target.empty() || line.target.size() > 1023) return "bad target length";
        if (line.version.size() > 31) return "version too long";
        size_t q = line.target.find('?');
        http::Pairs query;
        if (q != std::string::npos && http::parse_request_query(std::string_view(line.target).substr(q + 1), query))
            for (const auto& [k, v] : query)
                if (k.empty()) return "query kept an empty key";
        http::Pairs params;
        // The target serves as both pattern and path: a pattern always matches itself unless
        // it holds parameters, wildcards or optional parts.
        std::string_view path = std::string_view(line.target).substr(0, q);
        bool special = path.find_first_of(":*?") != std::string_view::npos;
        if (!http::route_match(path, path, params) && !special) return "a plain pattern did not match itself";
    }
    auto headers = http::parse_request_headers(text);
    if (headers.size() > 4097) return "more than 4,097 header lines";
    for (const auto& [k, v] : headers)
        if (k.find("\r\n") != std::string::npos || v.find("\r\n") != std::string::npos) return "CR LF inside a header";
    if (http::reason_phrase(int(size) - 100) == nullptr) return "no reason phrase";
    return nullptr;
}

}  // namespace tarvik::fuzz
