// The HttpUtil module (module 4): URL, query and header utilities and the small HTTP/1.1 server.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/system/http_request.h"
#include "lib/system/httputil_chunked.h"
#include "lib/system/httputil_url.h"
#include "lib/system/stream_socket.h"
#include "platform/net_socket.h"
#include "platform/platform.h"
#include "lib/system/arg_text.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

// Members of the URL and request objects, stored with their names as keys (so that printing,
// Object.Keys and Json.Stringify show them) under these name keys.
constexpr u64 KEY_HEADERS = name_hash_const("headers");
static_assert(name_hash_const("host") == 0x47FB2B69F412B698ull && name_hash_const("query") == 0x70393F5618D2FFBAull &&
              name_hash_const("fragment") == 0x44D918B12FE15FA1ull &&
              name_hash_const("rawPath") == 0x5B73E18FCC3B0EF0ull && KEY_HEADERS == 0x754EB9A697BB97DEull &&
              name_hash_const("params") == 0x83235B55AACCED3Aull);

bool put_text(Value object, std::string_view name, std::string_view text) {
    Value v = new_string_from(text);
    if (native_failed()) return false;
    return set_named_member(object, name, v);
}

// A new object holding the pairs as string members; NULL_VALUE after a raise.
template <typename Pairs>
Value object_of(const Pairs& pairs) {
    Value obj = new_object();
    if (native_failed()) return NULL_VALUE;
    for (const auto& [k, v] : pairs) {
        if (!put_text(obj, k, v)) {
            release_value(obj);
            return NULL_VALUE;
        }
    }
    return obj;
}

Value string_result(const std::string& s) {
    Value v = new_string_from(s);
    return native_failed() ? NULL_VALUE : v;
}

// ---- Text utilities ---------------------------------------------------------------------

Value http_encode_query(Value* args, u32 argc) {
    if (argc != 1 || !is_cell_of(args[0], TYPE_OBJECT)) return nil_value();
    std::string out;
    ObjectTableIterator it = object_table_iterator(object_table_of(args[0]));
    char number[64];
    bool first = true;
    while (object_table_next(&it)) {
        if (!is_string(it.key)) continue;
        Value v = it.value;
        std::string_view text;
        if (is_float(v)) {
            snprintf(number, sizeof number, "%.15g", float_of(v));
            text = number;
        } else if (is_int(v)) {
            snprintf(number, sizeof number, "%lld", static_cast<long long>(int_of(v)));
            text = number;
        } else if (is_string(v)) {
            text = httputil::up_to_nul(std::string_view(string_chars(v), string_length(v)));
        } else if (is_immediate_bool(v) || is_cell_of(v, TYPE_BOOL)) {
            text = value_to_int(v) ? "true" : "false";
        } else {
            continue;
        }
        if (!first) out.push_back('&');
        first = false;
        httputil::url_encode(httputil::up_to_nul(std::string_view(string_chars(it.key), string_length(it.key))), true,
                             out);
        out.push_back('=');
        httputil::url_encode(text, true, out);
    }
    return string_result(out);
}

Value http_url_encode(Value* args, u32 argc) {
    auto text = arg_text(args, argc, 0);
    if (argc != 1 || !text) return nil_value();
    std::string out;
    httputil::url_encode(*text, false, out);
    return string_result(out);
}

Value http_url_decode(Value* args, u32 argc) {
    auto text = arg_text(args, argc, 0);
    if (argc != 1 || !text) return nil_value();
    return string_result(httputil::url_decode(*text));
}

Value http_parse_query(Value* args, u32 argc) {
    auto text = arg_text(args, argc, 0);
    if (argc != 1 || !text) return nil_value();
    return object_of(httputil::parse_query(*text));
}

Value http_parse_url(Value* args, u32 argc) {
    auto text = arg_text(args, argc, 0);
    if (argc < 1 || !text) return nil_value();
    httputil::ParsedUrl url;
    if (!httputil::parse_url(*text, url)) return nil_value();
    Value obj = new_object();
    if (native_failed()) return NULL_VALUE;
    Value host = new_string_from(url.host);
    Value query = native_failed() ? 0 : new_string_from(url.query);
    Value fragment = native_failed() ? 0 : new_string_from(url.fragment);
    bool ok = !native_failed() && put_text(obj, "scheme", url.scheme) && set_named_member(obj, "host", host) &&
              set_named_member(obj, "port", new_int(url.port)) && put_text(obj, "path", url.path) &&
              set_named_member(obj, "query", query) && set_named_member(obj, "fragment", fragment);
    if (!ok) {
        release_value(obj);
        return NULL_VALUE;
    }
    return obj;
}

Value http_parse_headers(Value* args, u32 argc) {
    auto text = arg_text(args, argc, 0);
    if (argc < 1 || !text) return nil_value();
    return object_of(httputil::parse_headers(*text));
}

// ---- The server -------------------------------------------------------------------------

struct HttpServerRecord {
    int socket;
    Value handler;  // retained
};

HttpServerRecord* server_of(Value v) {
    if (!is_cell_of(v, TYPE_POINTER)) return nullptr;
    return reinterpret_cast<HttpServerRecord*>(as_cell(v)->word);
}

// The servers started and not yet stopped: their pointer values, each kept alive by the
// server's own reference.
std::vector<Value> running_servers;

// Ends a running server: closes its socket (completing what waits on it), releases the
// handler, frees the record, clears the pointer's word and drops the server's own reference.
void stop_server(Value server) {
    HttpServerRecord* record = server_of(server);
    if (record->socket >= 0) {
        cancel_socket_operations(record->socket);
        net_close(record->socket);
    }
    release_value(record->handler);
    counted_free(record);
    as_cell(server)->word = 0;
    running_servers.erase(std::find(running_servers.begin(), running_servers.end(), server));
    release_value(server);
}

// At exit, servers the program never stopped are stopped, so that nothing of them is left.
void stop_running_servers() {
    while (!running_servers.empty()) stop_server(running_servers.back());
}

// How long one receive or one send of a connection waits for the client: a client that stops
// sending, or stops reading its answer, holds the server up no longer than this.
constexpr int CLIENT_TIMEOUT_MS = 5000;
constexpr u64 REQUEST_DEADLINE_NS = 15000000000ull;

bool safe_header_text(Value v) {
    if (!is_string(v)) return false;
    const char* s = string_chars(v);
    for (u32 i = 0; i < string_length(v); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 32 || c == 127) return false;
    }
    return true;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view string_view_of(Value v) { return std::string_view(string_chars(v), string_length(v)); }

Value http_start_server(Value* args, u32 argc) {
    if (argc < 2 || !arg_given(args, argc, 1)) return nil_value();
    Value port_value = args[0];
    f64 port_number;
    if (!number_as_f64(port_value, &port_number)) return nil_value();
    i64 port = value_to_int(port_value);
    if (port < 1 || port > 65535) return nil_value();
    int fd = net_listen_ipv4(int(port), 100);
    if (fd < 0) return nil_value();
    auto* record = static_cast<HttpServerRecord*>(counted_calloc(sizeof(HttpServerRecord)));
    if (record == nullptr) {
        net_close(fd);
        return native_raise_code(ERR_OUT_OF_MEMORY);
    }
    record->socket = fd;
    record->handler = retained(args[1]);
    Value server = new_pointer_value(reinterpret_cast<u64>(record));
    retain_value(server);  // the server's own reference, dropped by StopServer or at exit
    running_servers.push_back(server);
    native_at_exit(stop_running_servers);
    return server;
}

// Receives one request into `data`. 1 complete (or the peer stopped sending), 0 the deadline
// passed, -1 the request grew beyond the limit.
int receive_request(int fd, std::string& data) {
    u64 deadline = platform_monotonic_ns() + REQUEST_DEADLINE_NS;
    size_t capacity = http::REQUEST_BUFFER_START;
    data.clear();
    data.reserve(capacity + 1);
    for (;;) {
        if (platform_monotonic_ns() > deadline) return 0;
        if (capacity - data.size() < 4096 && capacity < http::REQUEST_MAX_BYTES) {
            capacity = std::min(capacity * 2, http::REQUEST_MAX_BYTES);
            data.reserve(capacity + 1);
        }
        size_t used = data.size();
        data.resize(capacity);
        long n = net_recv(fd, data.data() + used, capacity - used);
        data.resize(used + (n > 0 ? size_t(n) : 0));
        if (n <= 0) return 1;
        size_t head_end;
        if (http::request_complete(data, &head_end)) return 1;
        if (data.size() >= http::REQUEST_MAX_BYTES) return -1;
    }
}

// The request object handed to the handler; NULL_VALUE after a raise.
Value build_request(const http::RequestLine& line, std::string_view received) {
    Value req = new_object();
    if (native_failed()) return NULL_VALUE;
    std::string_view target = line.target;
    std::string_view path = target.substr(0, 1023);
    size_t question = path.find('?');
    path = path.substr(0, question);
    bool ok = put_text(req, "method", line.method) && put_text(req, "path", path);
    if (ok) {
        Value t = new_string_from(target);
        ok = !native_failed() && set_named_member(req, "rawPath", t);
    }
    if (ok) {
        Value headers = object_of(http::parse_request_headers(received));
        ok = headers != NULL_VALUE && set_named_member(req, "headers", headers);
    }
    if (ok) {
        size_t blank = received.find("\r\n\r\n");
        if (blank != std::string_view::npos && blank + 4 < received.size())
            ok = put_text(req, "body", httputil::up_to_nul(received.substr(blank + 4)));
    }
    size_t q = target.find('?');
    if (ok && q != std::string_view::npos && q + 1 < target.size()) {
        http::Pairs pairs;
        Value query = nil_value();
        if (http::parse_request_query(target.substr(q + 1), pairs)) query = object_of(pairs);
        ok = query != NULL_VALUE && set_named_member(req, "query", query);
    }
    if (!ok) {
        release_value(req);
        return NULL_VALUE;
    }
    return req;
}

// Writes the handler's answer (borrowed) as the response.
void send_response(int fd, const http::RequestLine& line, Value result) {
    int status = 200;
    std::string_view body = "OK";
    std::string content_type = "text/plain";
    std::string extra;
    if (is_cell_of(result, TYPE_OBJECT)) {
        Value b = get_member_by_hash(result, name_hash_const("body"));
        if (b && is_string(b)) {
            body = string_view_of(b);
        } else if (b && is_block(b)) {
            auto bytes = arg_bytes(&b, 1, 0);
            if (bytes) body = *bytes;
        }
        Value s = get_member_by_hash(result, name_hash_const("status"));
        if (s && is_int(s) && int_of(s) >= 100 && int_of(s) <= 599) status = int(int_of(s));
        Value h = get_member_by_hash(result, KEY_HEADERS);
        if (h && is_cell_of(h, TYPE_OBJECT)) {
            Value ct = get_member_by_hash(h, name_hash_const("Content-Type"));
            if (ct && safe_header_text(ct)) content_type.assign(string_view_of(ct));
            ObjectTableIterator it = object_table_iterator(object_table_of(h));
            while (object_table_next(&it)) {
                if (!safe_header_text(it.key) || !safe_header_text(it.value)) continue;
                std::string_view name = string_view_of(it.key);
                if (equal_nocase(name, "Content-Type") || equal_nocase(name, "Content-Length") ||
                    equal_nocase(name, "Connection"))
                    continue;
                extra.append(name).append(": ").append(string_view_of(it.value)).append("\r\n");
            }
        }
    }
    std::string head;
    head.reserve(256 + extra.size());
    char number[64];
    snprintf(number, sizeof number, "HTTP/1.1 %d ", status);
    head.append(number).append(http::reason_phrase(status)).append("\r\nContent-Type: ").append(content_type);
    snprintf(number, sizeof number, "\r\nContent-Length: %zu\r\n", body.size());
    head.append(number).append("Connection: close\r\n").append(extra).append("\r\n");
    if (!net_send_all(fd, head.data(), head.size())) return;
    if (!equal_nocase(line.method, "HEAD") && !body.empty()) net_send_all(fd, body.data(), body.size());
}

Value http_handle_requests(Value* args, u32 argc) {
    if (argc != 1 || !is_cell_of(args[0], TYPE_POINTER)) return nil_value();
    HttpServerRecord* server = server_of(args[0]);
    if (server == nullptr || server->socket < 0) return make_bool(false);
    int fd = net_accept(server->socket);
    if (fd < 0) return make_bool(false);
    net_set_blocking_with_timeout(fd, CLIENT_TIMEOUT_MS);
    std::string received;
    int got = receive_request(fd, received);
    if (got <= 0) {
        net_close(fd);
        return got < 0 ? nil_value() : make_bool(false);
    }
    size_t eol = received.find("\r\n");
    http::RequestLine line;
    if (eol == std::string::npos || !http::parse_request_line(std::string_view(received).substr(0, eol), line)) {
        net_close(fd);
        return make_bool(false);
    }
    Value req = build_request(line, received);
    if (req == NULL_VALUE) {
        net_close(fd);
        return NULL_VALUE;
    }
    Value handler = server->handler;
    retain_value(handler);  // the handler may stop the server
    Value result = call_callback_contained(handler, &req, 1, "http_handler");
    release_value(handler);
    release_value(req);
    if (result == NULL_VALUE || is_nil(result)) {
        net_close(fd);
        return make_bool(true);
    }
    send_response(fd, line, result);
    net_close(fd);
    release_value(result);
    return make_bool(true);
}

Value http_stop_server(Value* args, u32 argc) {
    if (argc != 1 || !is_cell_of(args[0], TYPE_POINTER)) return make_bool(false);
    if (server_of(args[0]) == nullptr) return make_bool(false);
    stop_server(args[0]);  // drops the server's own reference; the caller still lends one
    return make_bool(true);
}

Value http_route_match(Value* args, u32 argc) {
    if (argc < 3 || !is_cell_of(args[0], TYPE_OBJECT)) return make_bool(false);
    auto method = arg_text(args, argc, 1);
    auto pattern = arg_text(args, argc, 2);
    if (!method || !pattern) return make_bool(false);
    Value req_method = get_member_by_hash(args[0], name_hash_const("method"));
    Value req_path = get_member_by_hash(args[0], name_hash_const("path"));
    if (!req_method || !req_path || !is_string(req_method) || !is_string(req_path)) return make_bool(false);
    if (httputil::up_to_nul(string_view_of(req_method)) != *method) return make_bool(false);
    http::Pairs params;
    if (!http::route_match(*pattern, httputil::up_to_nul(string_view_of(req_path)), params)) return make_bool(false);
    Value obj = object_of(params);
    if (obj == NULL_VALUE) return NULL_VALUE;
    if (!set_named_member(args[0], "params", obj)) return NULL_VALUE;
    return make_bool(true);
}

Value http_decode_chunked(Value* args, u32 argc) {
    if (argc < 1 || !is_cell_of(args[0], TYPE_STREAM)) return nil_value();
    const Value stream = args[0];
    const std::string body = httputil::decode_chunked_stream(
        [stream](char* out, size_t n) -> long { return stream_read_some(stream, out, n); });
    Value block = new_block(u32(body.size()), 1);
    if (native_failed()) return NULL_VALUE;
    if (is_block(block) && !body.empty()) memcpy(block_data(block), body.data(), body.size());
    return block;
}

Value http_wait_readable(Value* args, u32 argc) {
    if (argc < 1 || !is_cell_of(args[0], TYPE_POINTER)) return make_bool(false);
    HttpServerRecord* server = server_of(args[0]);
    if (server == nullptr || server->socket < 0) return make_bool(false);
    i32 timeout = -1;
    if (argc >= 2 && (is_int(args[1]) || is_float(args[1]))) {
        i64 t = value_to_int(args[1]);
        timeout = t < 0 ? -1 : t > INT32_MAX ? INT32_MAX : i32(t);
    }
    return suspend_for_result(await_socket_readable(server->socket, timeout, nil_value()), make_bool(false));
}

constexpr NativeRow rows[] = {
    /*  0 */ native("EncodeQuery", 0, 1, 0, http_encode_query,
        sig<TYPE_STRING, TYPE_OBJECT>),
    /*  1 */ native("UrlEncode", 0, 1, 0, http_url_encode,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  2 */ native("UrlDecode", 0, 1, 0, http_url_decode,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  3 */ native("ParseQuery", 0, 1, 0, http_parse_query,
        sig<TYPE_OBJECT, TYPE_STRING>),
    /*  4 */ native("ParseUrl", 0, 1, 0, http_parse_url,
        sig<TYPE_OBJECT | TYPE_NIL, TYPE_STRING>),
    /*  5 */ native("ParseHeaders", 0, 1, 0, http_parse_headers,
        sig<TYPE_OBJECT, TYPE_STRING>),
    /*  6 */ native("DecodeChunked", 0, 1, 0, http_decode_chunked,
        sig<TYPE_BLOCK, TYPE_STREAM>),
    /*  7 */ native("StartServer", 0, 2, 0, http_start_server,
        sig<TYPE_POINTER | TYPE_NIL, TYPE_INT, TYPE_FUNCTION | TYPE_BOUND_METHOD>),
    /*  8 */ native("HandleRequests", 0, 1, 0, http_handle_requests,
        sig<TYPE_BOOL | TYPE_NIL, TYPE_POINTER>),
    /*  9 */ native("StopServer", 0, 1, 0, http_stop_server,
        sig<TYPE_BOOL, TYPE_POINTER>),
    /* 10 */ native("RouteMatch", 0, 3, 0, http_route_match,
        sig<TYPE_BOOL, TYPE_OBJECT, TYPE_STRING, TYPE_STRING>),
    /* 11 */ native("WaitReadable", 0, 1, 1, http_wait_readable,
        sig<TYPE_BOOL, TYPE_POINTER, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_HTTPUTIL = native_module<MODULE_NUMBER_HTTPUTIL, rows>("HttpUtil");

}  // namespace tarvik
