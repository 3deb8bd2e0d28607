#include "lib/system/httputil_url.h"

namespace tarvik::httputil {

namespace {

constexpr size_t MAX_HOST = 255;
constexpr size_t MAX_PART = 4095;
constexpr size_t MAX_HEADER_LINE = 8192;
constexpr int MAX_HEADER_LINES = 4097;

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1..65535 when the text is a decimal number in that range, else 0.
int read_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return 0;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= 65535 ? v : 0;
}

}  // namespace

void url_encode(std::string_view text, bool form, std::string& out) {
    static const char digits[] = "0123456789ABCDEF";
    out.reserve(out.size() + text.size());
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out.push_back(char(c));
        } else if (form && c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
}

std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            c = static_cast<unsigned char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        }
        if (c == 0) break;
        out.push_back(char(c));
    }
    return out;
}

Pairs parse_query(std::string_view text) {
    Pairs out;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        size_t eq = piece.find('=');
        std::string key = url_decode(piece.substr(0, eq));
        if (key.empty()) continue;
        std::string value = eq == std::string_view::npos ? std::string() : url_decode(piece.substr(eq + 1));
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

bool parse_url(std::string_view text, ParsedUrl& out) {
    if (text.empty()) return false;
    std::string_view rest = text;
    size_t sep = text.find("://");
    if (sep != std::string_view::npos && sep < 15) {
        out.scheme.assign(text.substr(0, sep));
        rest = text.substr(sep + 3);
    } else {
        out.scheme = "http";
    }
    std::string_view host, port, behind;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(1, close - 1);
        behind = rest.substr(close + 1);
        if (!behind.empty() && behind[0] == ':') {
            size_t end = behind.find_first_of("/?#", 1);
            port = behind.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
            behind = end == std::string_view::npos ? std::string_view() : behind.substr(end);
        }
    } else {
        size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        behind = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    out.host.assign(host.substr(0, MAX_HOST));
    out.port = read_port(port);
    if (out.port == 0) out.port = out.scheme == "https" ? 443 : 80;

    size_t hash = behind.find('#');
    size_t question = behind.find('?');
    if (question != std::string_view::npos && hash != std::string_view::npos && question > hash)
        question = std::string_view::npos;  // a "?" inside the fragment
    if (behind.empty() || behind[0] == '/') {
        std::string_view p = behind.substr(0, std::min(question, hash));
        out.path.assign(p.empty() ? std::string_view("/") : p.substr(0, MAX_PART));
    } else {
        out.path = "/";
    }
    out.query.clear();
    if (question != std::string_view::npos) {
        size_t end = hash == std::string_view::npos ? behind.size() : hash;
        out.query.assign(behind.substr(question + 1, end - question - 1).substr(0, MAX_PART));
    }
    out.fragment.clear();
    if (hash != std::string_view::npos) out.fragment.assign(behind.substr(hash + 1));
    return true;
}

Pairs parse_header_lines(std::string_view text, std::string_view blanks, bool lower_names) {
    Pairs out;
    int lines = 0;
    while (lines < MAX_HEADER_LINES) {
        size_t end = text.find("\r\n");
        if (end == std::string_view::npos || end == 0) break;
        std::string_view line = text.substr(0, end);
        text = text.substr(end + 2);
        lines++;
        if (line.size() > MAX_HEADER_LINE) continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        if (lower_names)
            for (char& c : name)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        std::string_view value = line.substr(colon + 1);
        size_t skip = value.find_first_not_of(blanks);
        value = skip == std::string_view::npos ? std::string_view() : value.substr(skip);
        out.emplace_back(std::move(name), std::string(value));
    }
    return out;
}

}  // namespace tarvik::httputil
