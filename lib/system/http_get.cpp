#include "lib/system/http_get.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/net_socket.h"
#include "platform/tls_client.h"

namespace tarvik {

namespace httpget {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool starts_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (lower(s[i]) != lower(prefix[i])) return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool find_header(std::string_view head, std::string_view name, std::string& value) {
    while (!head.empty()) {
        size_t end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
        if (line.size() > name.size() && starts_nocase(line, name) && line[name.size()] == ':') {
            std::string_view v = line.substr(name.size() + 1);
            size_t a = v.find_first_not_of(" \t");
            if (a == std::string_view::npos) {
                value.clear();
            } else {
                size_t b = v.find_last_not_of(" \t");
                value.assign(v.substr(a, b - a + 1));
            }
            return true;
        }
    }
    return false;
}

bool decode_chunked_body(std::string_view data, std::string& out) {
    out.clear();
    size_t i = 0;
    for (;;) {
        uint64_t size = 0;
        bool digits = false;
        for (;;) {
            if (i >= data.size()) return false;
            int d = hex_digit(data[i]);
            if (d < 0) break;
            size = size * 16 + uint64_t(d);
            if (size > 0x4000000) return false;
            digits = true;
            i++;
        }
        if (!digits) return false;
        size_t nl = data.find('\n', i);
        if (nl == std::string_view::npos) return false;
        i = nl + 1;
        if (size == 0) return true;
        if (size > data.size() - i) return false;
        out.append(data.substr(i, size));
        i += size;
        if (i < data.size() && data[i] == '\r') i++;
        if (i < data.size() && data[i] == '\n') i++;
    }
}

}  // namespace httpget

namespace {

constexpr size_t MAX_URL = 2048;
constexpr size_t MAX_RESPONSE = 67108864;
constexpr int MAX_REDIRECTS = 5;
constexpr int TIMEOUT_MS = 30000;

void fail(char* error, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void fail(char* error, size_t size, const char* format, ...) {
    if (error == nullptr || size == 0) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(error, size, format, ap);
    va_end(ap);
}

struct Target {
    bool https;
    std::string host;  // without brackets
    std::string authority_host;  // as written in a URL: brackets kept for IPv6 literals
    int port;
    std::string path;
};

bool bad_bytes(std::string_view s) {
    for (unsigned char c : s)
        if (c < 33 || c == 127) return true;
    return false;
}

bool parse_target(const std::string& url, Target& t) {
    std::string_view u = url;
    if (u.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0) {
        t.https = true;
        u.remove_prefix(8);
    } else if (u.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0) {
        t.https = false;
        u.remove_prefix(7);
    } else {
        return false;
    }
    size_t slash = u.find('/');
    std::string_view authority = u.substr(0, slash);
    t.path = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
    t.port = t.https ? 443 : 80;
    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority[0] == '[') {
        // An IPv6 literal: the port follows the closing bracket.
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        std::string_view behind = authority.substr(close + 1);
        if (!behind.empty()) {
            if (behind[0] != ':') return false;
            port_text = behind.substr(1);
            has_port = true;
        }
    } else {
        size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
    }
    if (has_port) {
        long port = 0;
        size_t k = 0;
        while (k < port_text.size() && port_text[k] >= '0' && port_text[k] <= '9' && port < 100000)
            port = port * 10 + (port_text[k++] - '0');
        if (port < 1 || port > 65535) return false;
        t.port = int(port);
    }
    if (host.empty() || host.size() > 511 || t.path.size() > 1535 || bad_bytes(host) || bad_bytes(t.path)) return false;
    t.host.assign(host);
    t.authority_host = host.find(':') != std::string_view::npos ? "[" + t.host + "]" : t.host;
    return true;
}

}  // namespace

uint8_t* http_get(const char* url_text, uint64_t* out_length, char* error, size_t error_size) {
    if (url_text == nullptr || strlen(url_text) >= MAX_URL) {
        fail(error, error_size, "invalid URL");
        return nullptr;
    }
    std::string url = url_text;
    int redirects = 0;
    for (;;) {
        Target t;
        if (!parse_target(url, t)) {
            fail(error, error_size, "invalid URL '%s'", url.c_str());
            return nullptr;
        }
        int fd = -1;
        TlsConnection* tls = nullptr;
        if (t.https) {
            TlsConnectParams p;
            p.host = t.host;
            p.port = t.port;
            p.connect_timeout_ms = p.io_timeout_ms = TIMEOUT_MS;
            std::string reason;
            tls = tls_connect(p, reason);
            if (tls == nullptr) {
                fail(error, error_size, "%s (%s:%d)", reason.c_str(), t.host.c_str(), t.port);
                return nullptr;
            }
        } else {
            fd = tcp_connect_timeout(t.host, t.port, TIMEOUT_MS, TIMEOUT_MS);
            if (fd < 0) {
                fail(error, error_size, "tcp connect failed (%s:%d)", t.host.c_str(), t.port);
                return nullptr;
            }
        }
        auto close_connection = [&] {
            if (tls) tls_free(tls);
            else net_close(fd);
            tls = nullptr;
            fd = -1;
        };
        char request[2304];
        int n = snprintf(request, sizeof request,
                         "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: tarvik\r\nAccept: */*\r\nConnection: close\r\n\r\n",
                         t.path.c_str(), t.authority_host.c_str());
        bool sent = n > 0 && size_t(n) < sizeof request &&
                    (tls ? tls_write(tls, request, size_t(n)) == n : net_send_all(fd, request, size_t(n)));
        if (!sent) {
            close_connection();
            fail(error, error_size, "send failed (%s:%d)", t.host.c_str(), t.port);
            return nullptr;
        }
        std::string response;
        size_t capacity = 65536;
        for (;;) {
            if (response.size() == capacity) {
                if (capacity >= MAX_RESPONSE) {
                    close_connection();
                    fail(error, error_size, "response larger than %u bytes", unsigned(MAX_RESPONSE));
                    return nullptr;
                }
                capacity *= 2;
            }
            size_t used = response.size();
            response.resize(capacity);
            long got = tls ? tls_read(tls, response.data() + used, capacity - used)
                           : net_recv(fd, response.data() + used, capacity - used);
            response.resize(used + (got > 0 ? size_t(got) : 0));
            if (got == 0) break;
            if (got < 0) {
                close_connection();
                fail(error, error_size, "recv failed (%s:%d)", t.host.c_str(), t.port);
                return nullptr;
            }
        }
        close_connection();
        size_t blank = response.size() < 4 ? std::string::npos : response.find("\r\n\r\n");
        if (blank == std::string::npos) {
            fail(error, error_size, "malformed HTTP response (%s)", t.host.c_str());
            return nullptr;
        }
        std::string_view head = std::string_view(response).substr(0, blank);
        std::string_view body = std::string_view(response).substr(blank + 4);
        int status = 0;
        std::string head_text(head);
        if (sscanf(head_text.c_str(), "HTTP/%*d.%*d %d", &status) != 1) {
            fail(error, error_size, "malformed status line (%s)", t.host.c_str());
            return nullptr;
        }
        if (status >= 300 && status <= 399) {
            std::string location;
            if (!httpget::find_header(head, "Location", location)) {
                fail(error, error_size, "redirect (%d) without Location", status);
                return nullptr;
            }
            std::string next;
            if (strncmp(location.c_str(), "https://", 8) == 0) {
                next = location;
            } else if (strncmp(location.c_str(), "http://", 7) == 0) {
                if (t.https) {
                    fail(error, error_size, "refusing https->http downgrade redirect (status %d)", status);
                    return nullptr;
                }
                next = location;
            } else if (location.size() >= 2 && location[0] == '/' && location[1] == '/') {
                // A network-path reference: the same scheme, another authority.
                next = std::string(t.https ? "https:" : "http:") + location;
            } else if (!location.empty() && location[0] == '/') {
                next = std::string(t.https ? "https" : "http") + "://" + t.authority_host + ":" +
                       std::to_string(t.port) + location;
            } else {
                fail(error, error_size, "unsupported redirect target (status %d)", status);
                return nullptr;
            }
            if (next.size() >= MAX_URL) {
                fail(error, error_size, "unsupported redirect target (status %d)", status);
                return nullptr;
            }
            if (++redirects >= MAX_REDIRECTS + 1) {
                fail(error, error_size, "too many redirects (max %d)", MAX_REDIRECTS);
                return nullptr;
            }
            url = next;
            continue;
        }
        if (status != 200) {
            fail(error, error_size, "HTTP status %d (%s%s)", status, t.host.c_str(), t.path.c_str());
            return nullptr;
        }
        std::string result;
        std::string encoding, length_text;
        bool chunked = false;
        if (httpget::find_header(head, "Transfer-Encoding", encoding)) {
            for (char& c : encoding) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
            chunked = encoding.find("chunked") != std::string::npos;
        }
        if (chunked) {
            if (!httpget::decode_chunked_body(body, result)) {
                fail(error, error_size, "bad chunked encoding (%s)", t.host.c_str());
                return nullptr;
            }
        } else {
            result.assign(body);
            if (httpget::find_header(head, "Content-Length", length_text)) {
                char* end = nullptr;
                long long declared = strtoll(length_text.c_str(), &end, 10);
                if (end != length_text.c_str() && declared >= 0) {
                    if (static_cast<unsigned long long>(declared) > body.size()) {
                        fail(error, error_size, "truncated response: %zu of %lld bytes (%s)", body.size(), declared,
                             t.host.c_str());
                        return nullptr;
                    }
                    result.resize(size_t(declared));
                }
            }
        }
        auto* out = static_cast<uint8_t*>(malloc(result.size() + 1));
        if (out == nullptr) {
            fail(error, error_size, "out of memory");
            return nullptr;
        }
        memcpy(out, result.data(), result.size());
        out[result.size()] = 0;
        *out_length = result.size();
        return out;
    }
}

}  // namespace tarvik
