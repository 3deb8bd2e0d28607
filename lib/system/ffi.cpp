// The Ffi module (module 31): plugin libraries.
//
// Scripts load plugin libraries (found by name, in the plugin directory of TARVIK_FFI or
// ~/.tarvik/ffi, optionally pinned by SHA-256), look up their exports, call them here or on the
// I/O pool, and register script functions the plugins may call back. Every native needs
// --unsafe. Values cross as FfiValue records (ffi_values.h); the libraries, callbacks and
// synchronous calls are the bridge's (ffi_bridge.h).
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/system/ffi_bridge.h"
#include "lib/system/ffi_signature.h"
#include "platform/dynlib.h"
#include "platform/platform.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 SUPPORTED_ABI = 1;
constexpr size_t PATH_TEXT_BYTES = 4096;

// The text of the last failure of Load, GetFunction or Call ("" when they last succeeded).
char last_error[256] = "";

void set_last_error(const char* text) { snprintf(last_error, sizeof last_error, "%s", text); }

// ---- Library search ----

bool opens_for_reading(const std::string& path) {
    FILE* f = platform_open_regular_file(path.c_str(), nullptr);
    if (f == nullptr) return false;
    fclose(f);
    return true;
}

// The plugin directory: TARVIK_FFI, else .tarvik/ffi under USERPROFILE or HOME; empty when
// none is known or its text is out of range.
std::string plugin_directory() {
    std::string dir;
    const char* env = getenv("TARVIK_FFI");
    if (env != nullptr && *env != '\0') {
        dir = env;
    } else {
        const char* home = getenv("USERPROFILE");
        if (home == nullptr || *home == '\0') home = getenv("HOME");
        if (home != nullptr && *home != '\0') dir = std::string(home) + "/.tarvik/ffi";
    }
    if (dir.empty() || dir.size() > 2047) return {};
    return dir;
}

// The path a library name resolves to: the name itself when it opens, else the first
// candidate in the plugin directory that opens, else the name for the loader's own search.
std::string resolve_library(const std::string& name) {
    if (opens_for_reading(name)) return name;
    const std::string dir = plugin_directory();
    const bool has_separator = name.find_first_of("/\\") != std::string::npos;
    std::vector<std::string> candidates;
    if (!has_separator) {
        if (!dir.empty()) {
            candidates.push_back(dir + "/" + name);
            candidates.push_back(dir + "/" + name + ".so");
        }
        candidates.push_back(name + ".so");
    } else if (!dir.empty()) {
        std::string last = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
        const size_t back = last.find_last_of('\\');
        if (back != std::string::npos) last = last.substr(back + 1);
        candidates.push_back(dir + "/" + last);
    }
    for (const std::string& c : candidates) {
        if (c.size() >= PATH_TEXT_BYTES) continue;
        if (opens_for_reading(c)) return c;
    }
    return name;
}

// ---- SHA-256 pins ----

enum class PinResult { Match, Refused, Unreadable };

PinResult check_pin(const std::string& path, std::string_view pin) {
    if (pin.size() != 64) {
        print_info("[FFI] Malformed SHA-256 pin for %s (expected 64 hex chars)\n", path.c_str());
        raise_code(ERR_CHECKSUM);
        return PinResult::Refused;
    }
    FILE* f = tracked_fopen(path.c_str(), "rb");
    if (f == nullptr) return PinResult::Unreadable;
    Sha256Context ctx;
    sha256_init(&ctx);
    unsigned char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) sha256_update(&ctx, buffer, n);
    const bool failed = ferror(f) != 0;
    tracked_fclose(f);
    if (failed) return PinResult::Unreadable;
    u8 digest[32];
    sha256_final(&ctx, digest);
    const char* actual = sha256_hex(digest);
    if (strncasecmp(actual, pin.data(), 64) != 0) {
        const std::string expected(pin);
        print_info("[FFI] Checksum mismatch for %s! Expected: %s, Actual: %s\n", path.c_str(), expected.c_str(), actual);
        raise_code(ERR_CHECKSUM);
        return PinResult::Refused;
    }
    return PinResult::Match;
}

// ---- Common steps ----

// The library handle of argument i when it names a loaded library; else error 6 and null.
void* library_arg(const Value* args, u32 argc, u32 i) {
    const Value v = arg(args, argc, i);
    void* handle = is_cell_of(v, TYPE_POINTER) ? reinterpret_cast<void*>(as_cell(v)->word) : nullptr;
    if (!ffi_library_known(handle)) {
        raise_code(ERR_RUNTIME);
        return nullptr;
    }
    return handle;
}

// A name argument's text (the string's own bytes); "" for anything else.
const char* name_arg(const Value* args, u32 argc, u32 i) {
    const Value v = arg(args, argc, i);
    return is_string(v) ? string_chars(v) : "";
}

u32 name_length(const char* name) {
    const size_t n = strnlen(name, size_t(MAX_STRING_BYTES) + 1);
    if (n > MAX_STRING_BYTES) {
        raise_code(ERR_RUNTIME);
        return MAX_STRING_BYTES;
    }
    return u32(n);
}

// ---- The natives ----

Value ffi_load(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    ffi_install_services();
    auto name = arg_string(args, argc, 0);
    const std::string requested = name ? std::string(*name) : std::string();
    if (requested.empty() || requested.find('\0') != std::string::npos) {
        // The loader reads an empty name as the program itself: no library is named.
        set_last_error("dlopen error: no library name");
        return nil_value();
    }
    std::string path = resolve_library(requested);
    if (path.size() >= PATH_TEXT_BYTES) path.resize(PATH_TEXT_BYTES - 1);
    set_last_error("");

    const Value pin = arg(args, argc, 1);
    if (!is_nil(pin) && is_string(pin) && plugin_pins_enabled()) {
        switch (check_pin(path, std::string_view(string_chars(pin), string_length(pin)))) {
        case PinResult::Match: break;
        case PinResult::Refused: return NULL_VALUE;
        case PinResult::Unreadable: set_last_error("cannot read library file for checksum"); return nil_value();
        }
    }

    if (!ffi_library_table_exists()) ffi_library_table_create();
    size_t hashed = path.size();
    if (hashed > MAX_STRING_BYTES) {
        raise_code(ERR_RUNTIME);
        hashed = MAX_STRING_BYTES;
    }
    const u64 hash = xxhash64(path.data(), hashed, 0);
    if (void* known = ffi_library_lookup(hash)) return new_pointer_value(reinterpret_cast<u64>(known));

    // The loader searches no working directory for a bare name: a file found here is opened
    // through "./".
    std::string open_path = path;
    if (path.find('/') == std::string::npos && opens_for_reading(path)) open_path = "./" + path;
    char error[256];
    void* handle = dynlib_open(open_path.c_str(), error, sizeof error);
    if (handle == nullptr) {
        set_last_error(error);
        return nil_value();
    }
    ffi_library_insert(hash, handle);

    auto abi = reinterpret_cast<uint32_t (*)()>(dynlib_symbol(handle, "tarvik_abi_version", nullptr, 0));
    if (abi == nullptr) {
        print_warning("[FFI] %s exports no tarvik_abi_version - add TARVIK_PLUGIN_ABI() from ffi_object.h so the "
                      "runtime can verify it\n",
                      path.c_str());
        return new_pointer_value(reinterpret_cast<u64>(handle));
    }
    const u32 version = abi();
    if (version == SUPPORTED_ABI) return new_pointer_value(reinterpret_cast<u64>(handle));
    char message[160];
    snprintf(message, sizeof message, "%s targets FFI ABI %u, this runtime speaks %u - rebuild the plugin", path.c_str(),
             version, SUPPORTED_ABI);
    set_last_error(message);
    print_info("[FFI] %s\n", message);
    ffi_library_remove(hash);
    dynlib_close(handle);
    return native_raise_code(ERR_CHECKSUM);
}

Value ffi_get_function(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    void* library = library_arg(args, argc, 0);
    if (library == nullptr) return NULL_VALUE;
    set_last_error("");
    const char* name = name_arg(args, argc, 1);
    char error[256];
    void* entry = dynlib_symbol(library, name, error, sizeof error);
    if (entry == nullptr) {
        set_last_error(error);
        return nil_value();
    }
    FfiFunctionRecord* rec = nullptr;
    Value fn = new_ffi_function_value(entry, &rec);
    if (rec == nullptr) return fn;
    rec->library = library;
    rec->name = counted_strndup(name, name_length(name));
    if (argc >= 3 && is_string(args[2])) {
        rec->param_count = 0;
        rec->return_mask = FFI_ANY_MASK;
        for (u32& m : rec->param_masks) m = 0;
        if (!ffi_parse_signature(string_chars(args[2]), rec)) {
            release_value(fn);
            return nil_value();
        }
    }
    return fn;
}

Value ffi_set_callback(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    void* library = library_arg(args, argc, 0);
    if (library == nullptr) return NULL_VALUE;
    const Value function = arg(args, argc, 2);
    if (!is_cell_of(function, TYPE_FUNCTION)) return make_bool(false);
    const char* name = name_arg(args, argc, 1);
    if (!ffi_callback_set(library, name, name_length(name), function)) return make_bool(false);
    auto set_callback =
        reinterpret_cast<void (*)(TarvikDispatcher)>(dynlib_symbol(library, "tarvik_set_callback", nullptr, 0));
    if (set_callback != nullptr) set_callback(ffi_dispatch_callback);
    return make_bool(true);
}

Value ffi_has_function(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    void* library = library_arg(args, argc, 0);
    if (library == nullptr) return NULL_VALUE;
    return make_bool(dynlib_symbol(library, name_arg(args, argc, 1), nullptr, 0) != nullptr);
}

Value ffi_remove_callback(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    if (!ffi_callback_table_exists()) return make_bool(false);
    void* library = library_arg(args, argc, 0);
    if (library == nullptr) return NULL_VALUE;
    const char* name = name_arg(args, argc, 1);
    return make_bool(ffi_callback_remove(library, name, name_length(name)));
}

Value ffi_get_version(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    void* library = library_arg(args, argc, 0);
    if (library == nullptr) return NULL_VALUE;
    auto version = reinterpret_cast<uint32_t (*)()>(dynlib_symbol(library, "tarvik_version", nullptr, 0));
    return new_int(version ? i64(version()) : 0);
}

Value ffi_call(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    void* library = library_arg(args, argc, 0);
    if (library == nullptr) return NULL_VALUE;
    set_last_error("");
    char error[256];
    void* entry = dynlib_symbol(library, name_arg(args, argc, 1), error, sizeof error);
    if (entry == nullptr) {
        set_last_error(error);
        return nil_value();
    }
    const u32 n = argc > 2 ? (argc - 2 > 4 ? 4 : argc - 2) : 0;
    FfiValue records[4] = {ffi_none(), ffi_none(), ffi_none(), ffi_none()};
    for (u32 i = 0; i < n; i++) value_to_ffi_value(args[2 + i], &records[i], true);
    FfiValue result = ffi_none();
    const bool returned = ffi_invoke(library, entry, records, n, &result);
    Value value = NULL_VALUE;
    if (returned) {
        ffi_block_map_clear();
        for (u32 i = 0; i < n; i++) {
            const Value a = args[2 + i];
            if (is_block(a) && block_data(a) != nullptr) ffi_block_map_add(block_data(a), a);
        }
        value = ffi_value_to_value(&result);
        ffi_block_map_clear();
    }
    for (u32 i = 0; i < n; i++) ffi_value_free(&records[i]);
    return value;
}

// One Ffi.CallAsync: everything the I/O thread needs, owned by the job.
struct FfiAsyncJob {
    void* entry;
    u32 return_mask;
    char* name;
    u32 count;
    FfiValue result;
    FfiValue args[FFI_MAX_PARAMS];
};

void free_async_job(FfiAsyncJob* job) {
    for (u32 i = 0; i < job->count; i++) ffi_value_free(&job->args[i]);
    counted_free(job->name);
    counted_free(job);
}

void call_async_work(void* arg, u64* result) {
    auto* job = static_cast<FfiAsyncJob*>(arg);
    FfiValue none = ffi_none();
    job->result = reinterpret_cast<TarvikPluginFn>(job->entry)(job->count ? job->args : &none, job->count);
    *result = reinterpret_cast<u64>(job);
}

Value call_async_done(u64 result) {
    auto* job = reinterpret_cast<FfiAsyncJob*>(result);
    if (job == nullptr) return nil_value();
    Value value = ffi_value_to_value(&job->result);
    const u32 mask = job->return_mask;
    if (mask != 0 && mask != FFI_ANY_MASK && !is_nil(value) && (value_type(value) & mask) == 0) {
        print_info("[FFI] async '%s': declared return type does not match plugin result\n", job->name ? job->name : "?");
        release_value(value);
        value = nil_value();
    }
    free_async_job(job);
    return value;
}

Value ffi_call_async(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const Value fn = arg(args, argc, 0);
    const Value list = arg(args, argc, 1);
    auto* rec = static_cast<FfiFunctionRecord*>(plugin_function_record(fn));
    if (rec == nullptr || rec->entry == nullptr || !is_array(list)) return native_raise_code(ERR_INVALID_ARGUMENTS);
    const u32 count = array_count(list);
    if (count > FFI_MAX_PARAMS || (rec->param_count != FFI_UNCHECKED_PARAMS && rec->param_count != count))
        return native_raise_code(ERR_INVALID_ARGUMENTS);
    auto* job = static_cast<FfiAsyncJob*>(counted_calloc(sizeof(FfiAsyncJob)));
    if (job == nullptr) return NULL_VALUE;
    job->entry = rec->entry;
    job->return_mask = rec->return_mask;
    job->name = rec->name ? counted_strdup(rec->name) : nullptr;
    // Owned copies: the plugin works on them on another thread while the script goes on.
    if (is_typed_array(list)) {
        const f64* d = typed_array_items(list);
        for (u32 i = 0; i < count; i++) {
            job->args[i].kind = FFI_DOUBLE;
            job->args[i].as.d = d[i];
        }
    } else {
        const Value* items = array_items(list);
        for (u32 i = 0; i < count; i++) {
            const Value item = items[i];
            if (is_block(item)) {
                job->count = i;
                free_async_job(job);
                return native_raise_code(ERR_INVALID_ARGUMENTS);
            }
            if (item == 0) continue;  // kind 0
            value_to_ffi_value(item, &job->args[i], false);
        }
    }
    job->count = count;
    return await_pool_job(call_async_work, call_async_done, job);
}

Value ffi_last_error(Value*, u32) {
    if (!require_unsafe()) return NULL_VALUE;
    if (last_error[0] == '\0') return nil_value();
    return new_string(last_error);
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Load", 0, 2, 1, ffi_load,
        sig<TYPE_POINTER, TYPE_STRING, TYPE_NIL | TYPE_STRING, TYPE_INT>),
    /*  1 */ native("GetFunction", 0, 2, 1, ffi_get_function,
        sig<TYPE_FFI_FUNCTION, TYPE_POINTER, TYPE_STRING, TYPE_STRING>),
    /*  2 */ native("SetCallback", 0, 3, 0, ffi_set_callback,
        sig<TYPE_BOOL, TYPE_POINTER, TYPE_STRING, TYPE_FUNCTION>),
    /*  3 */ native("HasFunction", 0, 2, 0, ffi_has_function,
        sig<TYPE_BOOL, TYPE_POINTER, TYPE_STRING>),
    /*  4 */ native("RemoveCallback", 0, 2, 0, ffi_remove_callback,
        sig<TYPE_BOOL, TYPE_POINTER, TYPE_STRING>),
    /*  5 */ native("GetVersion", 0, 1, 0, ffi_get_version,
        sig<TYPE_INT, TYPE_POINTER>),
    /*  6 */ native("Call", 0, 2, 4, ffi_call,
        sig<TYPE_ANY, TYPE_POINTER, TYPE_STRING, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY>),
    /*  7 */ native("CallAsync", 0, 2, 0, ffi_call_async,
        sig<TYPE_ANY, TYPE_FFI_FUNCTION, TYPE_ARRAY>),
    /*  8 */ native("LastError", 0, 0, 0, ffi_last_error,
        sig<TYPE_NIL | TYPE_STRING>),
    /*  9 */ int_constant("LAZY", 0),
    /* 10 */ int_constant("NOW", 0),
    /* 11 */ int_constant("GLOBAL", 0),
};

}  // namespace

NativeModule MODULE_FFI = native_module<MODULE_NUMBER_FFI, rows>("Ffi");

}  // namespace tarvik
