// The Tls module (module 36): TLS client connections.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "lib/system/tls_channel.h"
#include "platform/tls_client.h"
#include "lib/system/arg_text.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {



using tls::TlsChannel;

// A handle argument: ints, chars, bools and floats convert; anything else is no handle.
i64 handle_arg(const Value* args, u32 argc, u32 i) {
    Value v = arg(args, argc, i);
    f64 d;
    if (is_int(v) || is_immediate_char(v) || is_immediate_bool(v) || number_as_f64(v, &d)) return value_to_int(v);
    if (is_ptr(v) && (as_cell(v)->type == TYPE_BOOL || as_cell(v)->type == TYPE_CHAR)) return value_to_int(v);
    return 0;
}

// The channel of a handle that no asynchronous job holds; null otherwise.
TlsChannel* idle_channel(const Value* args, u32 argc) {
    TlsChannel* ch = tls::table_get(handle_arg(args, argc, 0));
    return ch && ch->busy == 0 ? ch : nullptr;
}

TlsConnectParams connect_params(const Value* args, u32 argc) {
    TlsConnectParams p;
    p.host = arg_text_copy(args, argc, 0);
    p.port = int(std::clamp<i64>(value_to_int(arg(args, argc, 1)), -1, 65536));
    p.insecure = argc > 2 && value_to_int(args[2]) != 0;
    i64 timeout = argc > 3 ? value_to_int(args[3]) : 0;
    if (timeout < 1 || timeout > INT32_MAX) timeout = 30000;
    p.connect_timeout_ms = p.io_timeout_ms = int(timeout);
    if (argc > 4 && is_cell_of(args[4], TYPE_OBJECT)) {
        Value sni = get_member_by_hash(args[4], name_hash_const("sni"));
        if (sni && is_string(sni)) p.server_name = arg_text_copy(&sni, 1, 0);
        Value rt = get_member_by_hash(args[4], name_hash_const("readTimeoutMs"));
        f64 d;
        if (rt && number_as_f64(rt, &d) && d > 0) p.io_timeout_ms = d >= INT32_MAX ? INT32_MAX : std::max(1, int(d));
    }
    return p;
}

// Registers a new connection; the handle, or 0 (the connection freed).
Value register_connection(TlsConnection* c) {
    if (c == nullptr) return new_int(0);
    auto* ch = new (std::nothrow) TlsChannel{};
    if (ch == nullptr) {
        tls_free(c);
        return new_int(0);
    }
    ch->connection = c;
    return new_int(i64(tls::table_add(ch)));
}

Value tls_connect_native(Value* args, u32 argc) {
    std::string error;
    return register_connection(tls_connect(connect_params(args, argc), error));
}

Value text_result(bool ok, const std::string& text) {
    if (!ok) return nil_value();
    Value v = new_string_from(text);
    return native_failed() ? NULL_VALUE : v;
}

Value tls_write_native(Value* args, u32 argc) {
    TlsChannel* ch = idle_channel(args, argc);
    auto data = arg_string(args, argc, 1);
    if (ch == nullptr) return new_int(-1);
    if (!data || data->empty()) return new_int(0);
    return new_int(tls::write(*ch, data->data(), data->size()));
}

Value tls_read_line_native(Value* args, u32 argc) {
    TlsChannel* ch = idle_channel(args, argc);
    if (ch == nullptr) return nil_value();
    std::string out;
    bool ok = tls::read_line(*ch, out);
    return text_result(ok, out);
}

Value tls_read_n_native(Value* args, u32 argc) {
    TlsChannel* ch = idle_channel(args, argc);
    if (ch == nullptr) return nil_value();
    std::string out;
    bool ok = tls::read_n(*ch, value_to_int(arg(args, argc, 1)), out);
    return text_result(ok, out);
}

Value tls_read_all_native(Value* args, u32 argc) {
    TlsChannel* ch = idle_channel(args, argc);
    if (ch == nullptr) return nil_value();
    std::string out;
    bool ok = tls::read_all(*ch, out);
    return text_result(ok, out);
}

Value tls_close_native(Value* args, u32 argc) {
    i64 handle = handle_arg(args, argc, 0);
    TlsChannel* ch = tls::table_get(handle);
    if (ch == nullptr) return make_bool(false);
    tls::table_remove(handle);
    if (ch->busy > 0)
        ch->closing = true;  // the last job's completion frees it
    else
        tls::free_channel(ch);
    return make_bool(true);
}

Value tls_last_error_native(Value* args, u32 argc) {
    TlsChannel* ch = tls::table_get(handle_arg(args, argc, 0));
    if (ch == nullptr || ch->last_error.empty()) return nil_value();
    return text_result(true, ch->last_error);
}

Value tls_available_native(Value*, u32) { return make_bool(true); }

Value tls_peer_cert_native(Value* args, u32 argc) {
    TlsChannel* ch = idle_channel(args, argc);
    if (ch == nullptr) return nil_value();
    std::string der, subject;
    if (!tls_peer_certificate(ch->connection, der, subject) || der.empty()) return nil_value();
    u8 digest[32];
    Sha256Context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, der.data(), der.size());
    sha256_final(&ctx, digest);
    char hex[65];
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    Value obj = new_object();
    if (native_failed()) return NULL_VALUE;
    Value k1 = new_string("sha256");
    set_member(obj, k1, new_string_from(std::string_view(hex, 64)));
    Value k2 = new_string("subject");
    set_member(obj, k2, new_string_from(subject));
    if (native_failed()) {
        release_value(obj);
        return NULL_VALUE;
    }
    return obj;
}

// ---- Asynchronous forms -------------------------------------------------------------------
// A job holds its channel busy from submission to completion: synchronous natives refuse a
// busy handle, and a Close meanwhile leaves the free to the completion.

struct TlsJob {
    int operation;  // 0 connect, 1 read line, 2 read count, 3 read all, 4 write
    TlsChannel* channel;
    TlsConnectParams params;
    TlsConnection* connection;
    std::string data;  // write: the bytes; reads: the text
    i64 count;
    bool ok;
    i64 written;
};

void tls_work(void* arg, u64* result) {
    auto* job = static_cast<TlsJob*>(arg);
    *result = reinterpret_cast<u64>(job);
    TlsChannel* ch = job->channel;
    switch (job->operation) {
    case 0: {
        std::string error;
        job->connection = tls_connect(job->params, error);
        break;
    }
    case 1: job->ok = ch && tls::read_line(*ch, job->data); break;
    case 2: job->ok = ch && tls::read_n(*ch, job->count, job->data); break;
    case 3: job->ok = ch && tls::read_all(*ch, job->data); break;
    case 4: job->written = !ch ? -1 : job->data.empty() ? 0 : tls::write(*ch, job->data.data(), job->data.size()); break;
    }
}

Value tls_done(u64 result) {
    auto* job = reinterpret_cast<TlsJob*>(result);
    Value v;
    if (job->operation == 0) {
        v = register_connection(job->connection);
    } else if (job->operation == 4) {
        v = new_int(job->written);
    } else {
        v = job->ok ? new_string_from(job->data) : nil_value();
    }
    if (job->channel && --job->channel->busy == 0 && job->channel->closing) tls::free_channel(job->channel);
    delete job;
    return v;
}

Value submit(TlsJob* job) {
    if (job->channel) job->channel->busy++;
    return await_pool_job(tls_work, tls_done, job);
}

TlsJob* new_job(int operation, const Value* args, u32 argc) {
    auto* job = new (std::nothrow) TlsJob{};
    if (job == nullptr) return nullptr;
    job->operation = operation;
    if (operation != 0) job->channel = idle_channel(args, argc);
    return job;
}

Value tls_connect_async(Value* args, u32 argc) {
    TlsJob* job = new_job(0, args, argc);
    if (job == nullptr) return native_raise_code(ERR_RUNTIME);
    job->params = connect_params(args, argc);
    job->params.host = job->params.host.substr(0, 255);
    job->params.server_name = job->params.server_name.substr(0, 255);
    return submit(job);
}

Value tls_write_async(Value* args, u32 argc) {
    TlsJob* job = new_job(4, args, argc);
    if (job == nullptr) return native_raise_code(ERR_RUNTIME);
    auto data = arg_string(args, argc, 1);
    if (data) job->data.assign(*data);
    return submit(job);
}

template <int OPERATION>
Value tls_read_async(Value* args, u32 argc) {
    TlsJob* job = new_job(OPERATION, args, argc);
    if (job == nullptr) return native_raise_code(ERR_RUNTIME);
    if (OPERATION == 2) job->count = value_to_int(arg(args, argc, 1));
    return submit(job);
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Connect", 0, 2, 3, tls_connect_native,
        sig<TYPE_INT, TYPE_STRING, TYPE_INT, TYPE_BOOL, TYPE_INT, TYPE_OBJECT>),
    /*  1 */ native("Write", 0, 2, 0, tls_write_native,
        sig<TYPE_INT, TYPE_INT, TYPE_STRING>),
    /*  2 */ native("ReadLine", 0, 1, 0, tls_read_line_native,
        sig<TYPE_STRING | TYPE_NIL, TYPE_INT>),
    /*  3 */ native("ReadN", 0, 2, 0, tls_read_n_native,
        sig<TYPE_STRING | TYPE_NIL, TYPE_INT, TYPE_INT>),
    /*  4 */ native("ReadAll", 0, 1, 0, tls_read_all_native,
        sig<TYPE_STRING | TYPE_NIL, TYPE_INT>),
    /*  5 */ native("Close", 0, 1, 0, tls_close_native,
        sig<TYPE_BOOL, TYPE_INT>),
    /*  6 */ native("LastError", 0, 1, 0, tls_last_error_native,
        sig<TYPE_STRING | TYPE_NIL, TYPE_INT>),
    /*  7 */ native("Available", 0, 0, 0, tls_available_native,
        sig<TYPE_BOOL>),
    /*  8 */ native("PeerCert", 0, 1, 0, tls_peer_cert_native,
        sig<TYPE_OBJECT | TYPE_NIL, TYPE_INT>),
    /*  9 */ native("ConnectAsync", 0, 2, 3, tls_connect_async,
        sig<TYPE_FIBER, TYPE_STRING, TYPE_INT, TYPE_BOOL, TYPE_INT, TYPE_OBJECT>),
    /* 10 */ native("WriteAsync", 0, 2, 0, tls_write_async,
        sig<TYPE_FIBER, TYPE_INT, TYPE_STRING>),
    /* 11 */ native("ReadLineAsync", 0, 1, 0, tls_read_async<1>,
        sig<TYPE_FIBER, TYPE_INT>),
    /* 12 */ native("ReadNAsync", 0, 2, 0, tls_read_async<2>,
        sig<TYPE_FIBER, TYPE_INT, TYPE_INT>),
    /* 13 */ native("ReadAllAsync", 0, 1, 0, tls_read_async<3>,
        sig<TYPE_FIBER, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_TLS = native_module<MODULE_NUMBER_TLS, rows>("Tls");

}  // namespace tarvik
