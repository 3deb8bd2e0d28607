#include "lib/system/http_request.h"
#include "lib/system/httputil_url.h"

#include <cstdlib>
#include <cstring>

namespace tarvik::http {

namespace {

constexpr size_t MAX_QUERY_PIECES = 2048;
constexpr size_t MAX_QUERY_PART = 8192;
constexpr size_t MAX_ROUTE_TEXT = 511;
constexpr size_t MAX_PARAM_NAME = 255;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Position of needle in hay ignoring ASCII letter case, or npos.
size_t find_nocase(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (size_t i = 0; i + needle.size() <= hay.size(); i++) {
        size_t k = 0;
        while (k < needle.size() && lower(hay[i + k]) == lower(needle[k])) k++;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

bool token_end(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' '; }

std::vector<std::string_view> split_path(std::string_view text) {
    text = text.substr(0, MAX_ROUTE_TEXT);
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        size_t slash = text.find('/');
        std::string_view seg = text.substr(0, slash);
        if (!seg.empty()) parts.push_back(seg);
        if (slash == std::string_view::npos) break;
        text = text.substr(slash + 1);
    }
    return parts;
}

}  // namespace

bool request_complete(std::string_view received, size_t* head_end) {
    *head_end = 0;
    size_t blank = received.find("\r\n\r\n");
    if (blank == std::string_view::npos) return false;
    size_t head = blank + 4;
    *head_end = head;
    // The search starts one byte before the blank line so that a Content-Length on the
    // last header line is found with its leading CR LF.
    size_t at = find_nocase(received.substr(0, head), "\r\nContent-Length:");
    if (at == std::string_view::npos) return true;
    // The value as atol reads it: blanks, an optional sign, digits.
    std::string_view rest = received.substr(at + 17, head - at - 17);
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) i++;
    bool negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) negative = rest[i++] == '-';
    unsigned long long length = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        length = length * 10 + unsigned(rest[i++] - '0');
        if (length > REQUEST_MAX_BYTES) break;  // past every request we accept anyway
    }
    if (negative || length == 0) return true;
    return received.size() - head >= length;
}

bool parse_request_line(std::string_view line, RequestLine& out) {
    line = line.substr(0, REQUEST_LINE_MAX);
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    };
    auto token = [&] {
        size_t start = i;
        while (i < line.size() && !token_end(line[i])) i++;
        return line.substr(start, i - start);
    };
    skip_blanks();
    std::string_view method = token();
    if (method.empty() || method.size() > 15) return false;
    skip_blanks();
    std::string_view target = token();
    if (target.empty() || target.size() > 1023) return false;
    skip_blanks();
    std::string_view version = token();
    out.method.assign(method);
    out.target.assign(target);
    out.version.assign(version.substr(0, 31));
    return true;
}

Pairs parse_request_headers(std::string_view text) {
    size_t first = text.find("\r\n");
    if (first == std::string_view::npos) return Pairs();
    // Request headers keep their names as sent; values lose leading spaces only.
    return httputil::parse_header_lines(text.substr(first + 2), " ", false);
}

bool parse_request_query(std::string_view text, Pairs& out) {
    out.clear();
    size_t pieces = 0;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (++pieces > MAX_QUERY_PIECES) {
            out.clear();
            return false;
        }
        size_t eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (key.size() > MAX_QUERY_PART || value.size() > MAX_QUERY_PART) {
            out.clear();
            return false;
        }
        if (key.empty()) continue;
        out.emplace_back(std::string(key), std::string(value));
    }
    return true;
}

bool route_match(std::string_view pattern, std::string_view path, Pairs& params) {
    params.clear();
    std::vector<std::string_view> pat = split_path(pattern);
    std::vector<std::string_view> segs = split_path(path);
    size_t p = 0;
    for (size_t k = 0; k < pat.size(); k++) {
        std::string_view seg = pat[k];
        if (seg == "*") {
            std::string rest;
            for (size_t j = p; j < segs.size(); j++) {
                if (j > p) rest.push_back('/');
                rest.append(segs[j]);
            }
            params.emplace_back("*", std::move(rest));
            return true;
        }
        bool optional = seg.back() == '?';
        if (p >= segs.size()) {
            if (optional) continue;
            params.clear();
            return false;
        }
        if (seg[0] == ':') {
            std::string_view name = seg.substr(1);
            if (optional) name.remove_suffix(1);
            params.emplace_back(std::string(name.substr(0, MAX_PARAM_NAME)), std::string(segs[p]));
        } else if (optional) {
            std::string_view prefix = seg.substr(0, seg.size() - 1);
            if (segs[p].substr(0, prefix.size()) != prefix) {
                params.clear();
                return false;
            }
        } else if (seg != segs[p]) {
            params.clear();
            return false;
        }
        p++;
    }
    if (p != segs.size()) {
        params.clear();
        return false;
    }
    return true;
}

const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: break;
    }
    if (status < 200) return "Informational";
    if (status < 300) return "OK";
    if (status < 400) return "Redirect";
    if (status < 500) return "Client Error";
    return "Server Error";
}

}  // namespace tarvik::http
