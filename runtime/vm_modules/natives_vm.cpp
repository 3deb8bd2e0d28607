// The VM module (module 1): the runtime itself: imports, compiling and evaluating text, exit,
// memory figures, signal handlers, patching and descriptions of functions and modules.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <strings.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "runtime/errors/error.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/exec/boundary.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/native_api.h"
#include "runtime/seams.h"
#include "runtime/sched/vm.h"
#include "runtime/kinds/heap.h"
#include "runtime/values/settings.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"

namespace tarvik {

namespace {

// Keys of the descriptions that GetFunctionInfo and GetModuleInfo give.
constexpr u64 KEY_KIND = name_hash_const("Kind");
constexpr u64 KEY_NAME = name_hash_const("Name");
static_assert(KEY_KIND == 0x5bbfd654e6abd4f7ULL && KEY_NAME == 0x981be8e395692c45ULL);
static_assert(name_hash_const("Arity") == 0x1554fa143c72e0c8ULL);
static_assert(name_hash_const("Optional") == 0x92f28ff137423e30ULL);
static_assert(name_hash_const("ReturnType") == 0x366449d3a68fd8aaULL);
static_assert(name_hash_const("Returns") == 0xf03f89860386caafULL);
static_assert(name_hash_const("ArgTypes") == 0x7dd7d1fe45e7f8feULL);
static_assert(name_hash_const("ArgTypeNames") == 0x7e245d74d77ec9bcULL);
static_assert(name_hash_const("IsStatic") == 0x42f86d77397abe07ULL);
static_assert(name_hash_const("IsAsync") == 0xf3f70d6b728e9255ULL);
static_assert(name_hash_const("IsMethod") == 0x145a7ef02fbcee9dULL);
static_assert(name_hash_const("Owner") == 0x89f6c9fda1b7a6ecULL);
static_assert(name_hash_const("Signature") == 0x22e7c8de3194a29eULL);
static_assert(name_hash_const("Module") == 0x5e8e62e02d84bcf7ULL);
static_assert(name_hash_const("Members") == 0x3bdc355774b87fbaULL);
static_assert(name_hash_const("Constants") == 0x9fede2178815f54eULL);
static_assert(name_hash_const("Type") == 0x188cf665c40e2a68ULL);
static_assert(name_hash_const("Value") == 0x4ecc439c98212f6bULL);

constexpr u32 MAX_COMPILE_TEXT = 10240;

// Stores value (taken over) under a named key.
void put(Value obj, const char* name, Value value) { set_member(obj, new_string(name), value); }

// An argument read as an integer: ints, chars, bools (immediate or boxed) and floats (toward
// zero); anything else, the null word included, is no number.
bool number_arg(const Value* args, u32 argc, u32 i, i64* out) {
    if (i >= argc || args[i] == 0) return false;
    Value v = args[i];
    if (is_immediate_int(v) || is_immediate_char(v) || is_immediate_bool(v) || is_cell_of(v, TYPE_INT) ||
        is_cell_of(v, TYPE_CHAR) || is_cell_of(v, TYPE_BOOL) || is_cell_of(v, TYPE_FLOAT)) {
        *out = value_to_int(v);
        return true;
    }
    return false;
}

std::string mask_text(u32 mask) {
    char buffer[128];
    type_mask_text(mask, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

// "fn name(t0, t1?, ...) - result": the signature text of a function or native.
std::string function_signature_text(const char* name, u32 required, u32 optional, const u32* masks, u32 limit,
                                    u32 result_mask) {
    std::string s = "fn";
    if (name != nullptr) {
        s += " ";
        s += name;
    }
    s += "(";
    const u32 total = required + optional;
    for (u32 i = 0; i < total && i < limit && s.size() < 508; i++) {
        if (i > 0) s += ", ";
        s += masks != nullptr ? mask_text(masks[i]) : "any";
        if (i >= required) s += "?";
    }
    if (s.size() < 508) {
        s += ") - ";
        s += mask_text(result_mask);
    }
    if (s.size() > 511) s.resize(511);
    return s;
}

namespace {

Value vm_import(Value* args, u32 argc) {
    auto path = arg_string(args, argc, 0);
    std::string_view p = path ? *path : std::string_view();
    bool bad = p.empty() || (p.size() >= 2 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':') ||
               p[0] == '\\' || p[0] == '/' ||
               (p[0] == '.' && (p.size() < 2 || (p[1] != '\\' && p[1] != '/')));
    for (size_t start = 0; !bad && start <= p.size();) {
        size_t end = p.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") bad = true;
        start = end + 1;
    }
    if (bad) {
        print_error("Invalid module path: %.*s\n", int(p.size()), p.data());
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return nil_value();
    }
    const std::string module(p);
    // An import without a version text (nil) takes any version.
    auto version = arg_string(args, argc, 1);
    const std::string request = version ? std::string(*version) : std::string(">=0");
    auto pin_arg = arg_string(args, argc, 2);
    const std::string pin = pin_arg ? std::string(*pin_arg) : std::string();
    if (!seams.modules.present) {
        return native_raise(ERR_RUNTIME, "VM.Import: cannot import '%s': no module loader", module.c_str());
    }
    seams.modules.index_library_path(settings.library_paths);
    u32 end_status = 0;
    Value result = seams.modules.resolve_import(module.c_str(), request.c_str(), pin.c_str(), &end_status);
    if (end_status == EXIT_STATUS_FINGERPRINT_MISMATCH) end_process_immediately(end_status);  // no shutdown reports
    if (end_status != 0) exit_runtime(end_status);
    if (!pin.empty() && is_cell_of(result, TYPE_MODULE)) {
        const char* actual = seams.modules.module_fingerprint(result);
        std::string_view expected(pin);
        if (expected.size() >= 7 && strncasecmp(expected.data(), "sha256:", 7) == 0) expected.remove_prefix(7);
        if (actual != nullptr && actual[0] != '\0' &&
            (expected.size() != strlen(actual) || strncasecmp(expected.data(), actual, expected.size()) != 0)) {
            print_error("Fingerprint mismatch for module '%s': expected %.*s got %s\n", module.c_str(),
                        int(expected.size()), expected.data(), actual);
            release_value(result);
            end_process_immediately(EXIT_STATUS_FINGERPRINT_MISMATCH);
        }
    }
    return result;
}

// The parameter list "arg0,arg1,...", n names.
std::string parameter_text(u32 n) {
    std::string s;
    for (u32 i = 0; i < n; i++) {
        if (i > 0) s += ",";
        s += "arg" + std::to_string(i);
    }
    return s;
}

// Compiles text as a module and takes its function named `name` (owned), or 0.
Value compile_function(const std::string& text, const char* source_name, const char* name, bool quiet) {
    const int32_t saved_quiet = quiet_diagnostics;
    if (quiet) quiet_diagnostics = 1;
    Chunk* chunk = seams.compile.compile(text.c_str(), source_name);
    quiet_diagnostics = saved_quiet;
    if (chunk == nullptr) return 0;
    const u64 key = name_key(std::string_view(name));
    Value found = 0;
    for (u32 i = 0; i < chunk->constant_count; i++) {
        Value c = chunk->constants[i];
        if (is_function(c) && is_string(function_record(c)->name) && name_key(function_record(c)->name) == key) {
            found = c;
            retain_value(found);
            break;
        }
    }
    free_chunk(chunk);
    return found;
}

// A runtime without a compiler cannot compile text: the caller learns it from an error it can
// catch, not from a nil that reads like a syntax error.
Value refuse_without_compiler(const char* native) {
    return native_raise(ERR_RUNTIME, "%s: this runtime has no compiler (a self-contained executable cannot compile text)",
                        native);
}

u32 anonymous_counter = 0;

Value vm_compile(Value* args, u32 argc) {
    if (!seams.compile.present) return refuse_without_compiler("VM.Compile");
    auto source = arg_string(args, argc, 0);
    if (!source || source->size() > MAX_COMPILE_TEXT) return nil_value();
    i64 n = 0;
    if (argc >= 2 && !number_arg(args, argc, 1, &n)) n = 0;
    if (u64(n) > 16) return nil_value();
    const std::string name = "__anon__" + std::to_string(anonymous_counter++);
    const std::string text = "fn " + name + "(" + parameter_text(u32(n)) + ") { " + std::string(*source) + "\n }";
    Value f = compile_function(text, "<compile>", name.c_str(), false);
    return f != 0 ? f : nil_value();
}

Value vm_eval(Value* args, u32 argc) {
    if (!seams.compile.present) return refuse_without_compiler("VM.Eval");
    auto source = arg_string(args, argc, 0);
    if (!source || source->size() > MAX_COMPILE_TEXT || argc - 1 > 16) return nil_value();
    const u32 n = argc - 1;
    const std::string params = parameter_text(n);
    Value f = compile_function("fn __anon__(" + params + ") { return " + std::string(*source) + "\n; }", "<eval>",
                               "__anon__", true);
    if (f == 0) f = compile_function("fn __anon__(" + params + ") { " + std::string(*source) + "\n }", "<eval>",
                                     "__anon__", false);
    if (f == 0) return nil_value();
    Value result = call_from_native_as_result(f, args + 1, i32(n));
    release_value(f);
    FiberRecord* fiber = current_fiber;
    if (fiber != nullptr && (fiber->flags & (FIBER_RAISED | FIBER_SWITCH))) {
        // A raise unwinds in the caller; a suspended evaluation pushes its own result when it
        // returns into the caller later.
        release_value(result);
        return NULL_VALUE;
    }
    return result;
}

Value vm_exit(Value* args, u32 argc) {
    const i64 code = argc >= 1 ? value_to_int(args[0]) : 0;
    // The program ends by the one way out (runtime/errors/error.h): the exit's destructors now,
    // then every run on the way unwinds, its frames (compiled ones too) and the natives below
    // letting go of what they hold, and the process ends at the bottom.
    end_program(u32(code));
    return nil_value();
}

Value vm_compact_memory(Value*, u32) {
    compact_memory();
    return nil_value();
}

Value vm_peak_allocations(Value*, u32) { return new_int(peak_live_cells); }
Value vm_current_allocations(Value*, u32) { return new_int(live_cell_count); }

inline bool is_handler_kind(Value v) {
    if (!is_ptr(v) || v == nil_value()) return false;
    u32 t = as_cell(v)->type;
    return t == TYPE_FUNCTION || t == TYPE_BUILTIN || t == TYPE_BOUND_METHOD || t == TYPE_FFI_FUNCTION;
}

Value vm_on_signal(Value* args, u32 argc) {
    i64 signal = 0;
    if (!number_arg(args, argc, 0, &signal) || (signal != 2 && signal != 15)) return FALSE_VALUE;
    Value handler = arg(args, argc, 1);
    if (!is_handler_kind(handler)) return FALSE_VALUE;
    return make_bool(set_signal_handler(u32(signal), handler));
}

Value vm_patch_function(Value* args, u32 argc) {
    if (!settings.unsafe_enabled) return native_raise_code(ERR_UNSAFE_OPERATION);
    Value fn = arg(args, argc, 0);
    if (!is_function(fn)) return native_raise_code(ERR_INVALID_ARGUMENTS);
    FunctionRecord* rec = function_record(fn);
    Value target = arg(args, argc, 1);
    if (is_nil(target)) {
        if (rec->jit_watched) seams.jit.value_changed(fn);
        Value old = rec->forward;
        rec->forward = 0;
        release_value(old);
        return TRUE_VALUE;
    }
    if (target == rec->forward) return TRUE_VALUE;
    bool fits = false;
    if (is_function(target)) {
        const FunctionRecord* t = function_record(target);
        fits = t->arity == rec->arity && (t->flags & (FN_ASYNC | FN_METHOD)) == (rec->flags & (FN_ASYNC | FN_METHOD));
    } else if (is_cell_of(target, TYPE_BUILTIN)) {
        fits = as_cell(target)->count == rec->arity;
    }
    if (!fits) return native_raise_code(ERR_INVALID_ARGUMENTS);
    // Compiled callers that enter f's code directly, or hold its body, stop being used.
    if (rec->jit_watched) seams.jit.value_changed(fn);
    retain_value(target);
    function_forwards_made = true;
    Value old = rec->forward;
    rec->forward = target;
    release_value(old);
    return TRUE_VALUE;
}

Value vm_get_start_time_ms(Value*, u32) {
    const u64 units = platform_wall_clock_ns() / 100;
    const f64 wall_ms = f64(units / 10000000) * 1000.0 + f64(units % 10000000) * 100.0 / 1e6;
    return new_int(i64(wall_ms - (now_milliseconds() - f64(vm_start_time))));
}

// Array of the masks (as integers or texts), at most `limit` of them.
Value masks_array(const u32* masks, u32 count, bool texts) {
    Value a = new_array(i32(count));
    for (u32 i = 0; i < count; i++) {
        const u32 m = masks ? masks[i] : 0xFFFFFFFFu;
        array_push(a, texts ? new_string(mask_text(m).c_str()) : new_int(i64(m)), 0);
    }
    return a;
}

Value vm_get_function_info(Value* args, u32 argc) {
    Value v = arg(args, argc, 0);
    if (is_bound_method(v)) v = bound_method_record(v)->method;
    Value obj = new_object();
    const char* kind = "unknown";
    Value name = nil_value();
    std::string name_text;
    u32 arity = 0, optional = 0, result = 0xFFFFFFFFu, limit = 16, count = 0;
    const u32* masks = nullptr;
    bool is_static = false, is_async = false, is_method = false;
    Value owner = nil_value();
    if (is_function(v)) {
        const FunctionRecord* r = function_record(v);
        kind = "function";
        if (is_string(r->name)) {
            name = retained(r->name);
            name_text.assign(string_chars(r->name), string_length(r->name));
        }
        arity = r->arity;
        result = r->return_mask;
        masks = r->param_masks;
        count = r->arity;
        is_static = r->flags & FN_STATIC;
        is_async = r->flags & FN_ASYNC;
        is_method = r->flags & FN_METHOD;
        if (is_class(r->defining_class)) owner = retained(class_record(r->defining_class)->name);
    } else if (is_cell_of(v, TYPE_BUILTIN)) {
        const NativeEntry* e = reinterpret_cast<const NativeEntry*>(as_cell(v));
        kind = "builtin";
        name_text = builtin_name(e);
        name = new_string(name_text.c_str());
        arity = native_required_args(e);
        optional = native_optional_args(e);
        const NativeSignature* sig = native_signature(e);
        if (sig != nullptr) {
            result = sig->masks[0];
            masks = sig->masks + 1;
            const u32 flags = native_method_flags(e);
            is_static = flags & NATIVE_SIG_STATIC;
            is_async = flags & NATIVE_SIG_ASYNC;
            is_method = flags & NATIVE_SIG_RECEIVER;
        }
        limit = 6;
        count = arity + optional;
    } else if (is_cell_of(v, TYPE_FFI_FUNCTION)) {
        kind = "ffi";
    }
    const u32 listed = count < limit ? count : limit;
    put(obj, "Kind", new_string(kind));
    put(obj, "Name", name);
    put(obj, "Arity", new_int(arity));
    put(obj, "Optional", new_int(optional));
    put(obj, "ReturnType", new_int(i64(result)));
    put(obj, "Returns", new_string(mask_text(result).c_str()));
    put(obj, "ArgTypes", masks_array(masks, listed, false));
    put(obj, "ArgTypeNames", masks_array(masks, listed, true));
    put(obj, "IsStatic", make_bool(is_static));
    put(obj, "IsAsync", make_bool(is_async));
    put(obj, "IsMethod", make_bool(is_method));
    put(obj, "Owner", owner);
    const std::string sig = function_signature_text(name_text.empty() ? nullptr : name_text.c_str(), arity, optional,
                                                    masks, limit, result);
    put(obj, "Signature", new_string(sig.c_str()));
    return obj;
}

Value vm_get_module_info(Value* args, u32 argc) {
    auto name = arg_string(args, argc, 0);
    if (!name) return nil_value();
    const i32 number = find_builtin_module(std::string(*name).c_str());
    const NativeModule* m = number >= 0 ? builtin_module(u32(number)) : nullptr;
    if (m == nullptr) return nil_value();
    Value obj = new_object();
    put(obj, "Module", new_string(m->name));
    Value members = new_array(0);
    Value constants = new_array(0);
    for (i64 i = 0; i < m->count; i++) {
        NativeEntry* e = &m->entries[i];
        Value item = new_object();
        put(item, "Name", new_string(m->names[i]));
        if (native_entry_is_function(e)) {
            const std::string full = std::string(m->name) + "." + m->names[i];
            const NativeSignature* sig = native_signature(e);
            put(item, "Signature",
                new_string(function_signature_text(full.c_str(), native_required_args(e), native_optional_args(e),
                                                   sig ? sig->masks + 1 : nullptr, 6,
                                                   sig ? sig->masks[0] : 0xFFFFFFFFu)
                               .c_str()));
            array_push(members, item, 0);
        } else {
            put(item, "Type", new_string(mask_text(e->type).c_str()));
            Value constant = cell_value(e);
            put(item, "Value", retained(constant));
            array_push(constants, item, 0);
        }
    }
    put(obj, "Members", members);
    put(obj, "Constants", constants);
    return obj;
}

Value vm_memory_stats(Value*, u32) {
    Value obj = new_object();
    put(obj, "Current", new_int(live_cell_count));
    put(obj, "Peak", new_int(peak_live_cells));
    put(obj, "HeapBytes", new_int(i64(heap_allocated_total)));
    put(obj, "BlockRegions", new_int(block_region_registry.region_count));
    put(obj, "BlockBytes", new_int(i64(block_region_registry.total_bytes)));
    put(obj, "SlabCacheFree", new_int(settings.fifo_size));
    return obj;
}

Value vm_signal_number(Value* args, u32 argc) {
    auto name = arg_string(args, argc, 0);
    if (!name) return nil_value();
    std::string text(*name);
    if (text.size() < 3 || strncasecmp(text.c_str(), "SIG", 3) != 0) text = ("SIG" + text).substr(0, 15);
    if (strcasecmp(text.c_str(), "SIGINT") == 0) return make_immediate_int(2);
    if (strcasecmp(text.c_str(), "SIGTERM") == 0) return make_immediate_int(15);
    return nil_value();
}

Value vm_signal_name(Value* args, u32 argc) {
    i64 n = 0;
    if (!number_arg(args, argc, 0, &n)) return nil_value();
    if (n == 2) return new_string("SIGINT");
    if (n == 15) return new_string("SIGTERM");
    return nil_value();
}

Value vm_raise_signal(Value* args, u32 argc) {
    i64 n = 0;
    if (!number_arg(args, argc, 0, &n) || n < 1 || n > 31) return FALSE_VALUE;
    // The signals the language's runtime accepts end the program with status 3, as a signal
    // that no handler of the program's own takes (VM.OnSignal handlers serve signals from
    // outside), by the same way out as VM.Exit; other numbers are refused.
    switch (n) {
    case 2: case 4: case 6: case 8: case 11: case 15: case 21: case 22:
        end_program(3);
        return nil_value();
    default:
        return FALSE_VALUE;
    }
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Import", 0, 2, 1, vm_import,
        sig<TYPE_MODULE, TYPE_STRING, TYPE_STRING, 0>),
    /*  1 */ native("Compile", 0, 1, NATIVE_VARIADIC, vm_compile,
        sig<TYPE_FUNCTION, TYPE_STRING, 0>),
    /*  2 */ native("Eval", 0, 1, NATIVE_VARIADIC, vm_eval,
        sig<TYPE_ANY, TYPE_STRING, 0>),
    /*  3 */ native("Exit", 0, 1, 0, vm_exit,
        sig<TYPE_NIL, TYPE_INT>),
    /*  4 */ native("CompactMemory", 0, 0, 0, vm_compact_memory,
        sig<TYPE_NIL>),
    /*  5 */ native("PeakAllocations", 0, 0, 0, vm_peak_allocations,
        sig<TYPE_INT>),
    /*  6 */ native("CurrentAllocations", 0, 0, 0, vm_current_allocations,
        sig<TYPE_INT>),
    /*  7 */ native("OnSignal", 0, 2, 0, vm_on_signal,
        sig<TYPE_BOOL, TYPE_INT, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_BOUND_METHOD | TYPE_FFI_FUNCTION>),
    /*  8 */ native("PatchFunction", 0, 2, 0, vm_patch_function,
        sig<TYPE_BOOL, TYPE_FUNCTION, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION>),
    /*  9 */ native("GetStartTimeMs", 0, 0, 0, vm_get_start_time_ms,
        sig<TYPE_INT>),
    /* 10 */ native("GetFunctionInfo", 0, 1, 0, vm_get_function_info,
        sig<TYPE_OBJECT, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_BOUND_METHOD | TYPE_FFI_FUNCTION>),
    /* 11 */ native("GetModuleInfo", 0, 1, 0, vm_get_module_info,
        sig<TYPE_NIL | TYPE_OBJECT, TYPE_STRING>),
    /* 12 */ native("MemoryStats", 0, 0, 0, vm_memory_stats,
        sig<TYPE_OBJECT>),
    /* 13 */ native("SignalNumber", 0, 1, 0, vm_signal_number,
        sig<TYPE_NIL | TYPE_INT, TYPE_STRING>),
    /* 14 */ native("SignalName", 0, 1, 0, vm_signal_name,
        sig<TYPE_NIL | TYPE_STRING, TYPE_INT>),
    /* 15 */ native("RaiseSignal", 0, 1, 0, vm_raise_signal,
        sig<TYPE_BOOL, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_VM = native_module<MODULE_NUMBER_VM, rows>("VM");

}  // namespace tarvik
