// The interface of native modules. A module file under lib/ includes this header (and the
// platform/ headers it needs) and no other runtime header: it sees the Value word, counted
// allocation, the records and inline accessors of runtime/native_api_core.h, the module
// table types and the pure text helpers, and the functions declared below; nothing of the
// interpreter, the fibers, the heap or the scheduler.
//
// Conventions
// - A native is `Value fn(Value* args, u32 argc)` (NativeFn). Before it runs, the call has
//   checked argc against the entry's required and optional counts and each argument against
//   the signature's types; nil passes every type. So read arguments through the readers
//   below, which accept any value and never raise.
// - Arguments are borrowed: never release them; retain one that is kept after the call.
// - The result is a new reference. The constructors listed under Results return one; to
//   return a borrowed value (an argument, a member) return retained(v).
// - A null result (NULL_VALUE) pushes nothing: the native raised an error or suspended its
//   fiber. Bad input is answered with the module's failure value (nil, false, -1, an empty
//   value) rather than an error; errors are for hard limits (memory, sizes, limits on items,
//   the unsafe gate, frozen values, a callback's result of the wrong type).
// - Natives run on the VM thread. Work handed to other threads must not touch Values.
// - A module's table: see runtime/natives/builtin_modules.h (NativeRow, native, int_constant,
//   native_module, native_unavailable).
//
// Results: nil_value(), make_bool(b), make_char(code_point), new_int(n) (immediate when it
// fits, else boxed), new_float(d), new_string(text) (up to its NUL), new_string_from(bytes)
// (exact bytes), retained(v); arrays: new_array, new_typed_array, array_push; objects:
// new_object, set_member_by_hash, get_member_by_hash; blocks: new_block, block_data,
// block_count; bound methods: new_bound_method; deep copies: clone_object.
//
// Also here: equality and ordering of values as the operators see them (values_equal,
// apply_comparison, value_order) and the pure text helpers (strbuf.h, utf8.h, sha256.h, the
// Unicode tables).
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

// What defines the API's own types: the Value word, counted allocation and its limits, the
// records and inline accessors shared with the runtime, the module table types.
#include "runtime/native_api_core.h"
#include "runtime/natives/builtin_modules.h"
#include "runtime/natives/registry.h"
#include "runtime/sched/kernels.h"
#include "runtime/values/memory.h"
#include "runtime/values/value.h"
// Pure helpers that hold no runtime state.
#include "runtime/text/hash.h"
#include "runtime/text/sha256.h"
#include "runtime/text/strbuf.h"
#include "runtime/text/unicode_case.h"
#include "runtime/text/unicode_class.h"
#include "runtime/text/utf8.h"

namespace tarvik {

// ---- The runtime's functions a module calls ------------------------------------------------
// Declared here as the runtime declares them (the header named with each group holds the
// runtime's own declaration and its full contract); the records and inline accessors they
// work on are in runtime/native_api_core.h.

// Arrays and blocks (runtime/kinds/array.h).
Value new_array(i32 capacity);
Value new_typed_array(i32 capacity);
[[nodiscard]] bool array_reserve(Value array, u32 n);
void array_push(Value array, Value v, u8 retain);
Value new_block(u32 count, u64 element_size);

// Numbers boxed without running script code (runtime/kinds/heap.h): for callers that hold
// references they do not count while they box.
Value new_float_quiet(f64 d);
Value new_int_quiet(i64 v);
Value copy_boxed_scalar_quiet(Value v);

// Strings (runtime/kinds/string.h).
Value new_string(const char* text);
Value new_string_from(const char* bytes, u32 length);
Value new_string_adopt(char* data, u32 length);
u64 string_rehash(HeapCell* c);

// Objects (runtime/kinds/object_table.h).
Value new_object();
void object_table_set(ObjectTable* table, Value key, u64 hash, Value value, u8 release_old);
Value object_table_get(const ObjectTable* table, u64 hash);
ObjectSlot* object_table_find(const ObjectTable* table, u64 hash);
int object_table_remove(ObjectTable* table, u64 hash, u8 release);
void object_table_clear(ObjectTable* table, u8 release);
void object_table_resize(ObjectTable* table, u32 n);

// Members, classes and instances (runtime/kinds/class.h).
Value get_member_by_hash(Value target, u64 hash);
void set_member(Value target, Value key, Value value);
void set_member_by_hash(Value target, u64 hash, Value value);
u64 value_key(Value v);
void init_static_class(HeapCell* cell, ClassRecord* record, Value name);
ClassMember* class_set_member(Value c, u64 hash, u8 kind, Value value, Value name);
ClassMember* class_find_member(Value c, u64 hash);
bool is_instance_method(Value v, u64 hash);
bool class_field_at(Value v, u32 slot, Value* name, Value* value);
u32 class_declared_fields(Value c);
void resolve_base_class(Value c);
Value new_instance(Value c);

// Deep copies (runtime/kinds/clone.h).
Value clone_object(Value v);

// Conversions and printing as the operators and Console see them (runtime/semantics/convert.h).
i64 value_to_int(Value v);
f64 value_to_float(Value v);
bool value_truthy(Value v);
const char* value_to_cstring(Value v, char* buffer, u64 size);
void type_mask_text(u32 mask, char* buffer, u64 size);
void print_value(Value v);
void print_value_debug(Value v);
void print_array(Value v);

// Equality and ordering as the operators see them (runtime/semantics/compare.h).
bool values_equal(Value a, Value b);
bool apply_comparison(Value a, Value b, u32 kind);
// The order of two values as comparison operators give it: -1, 0 (equal or unordered) or 1.
i32 value_order(Value a, Value b);

// Raising from runtime operations (runtime/errors/error.h); natives use native_raise below.
[[gnu::cold]] void raise_code(u32 code);
void raise_type_error(u32 code, const char* what, Value got);

// Diagnostics on stderr (runtime/errors/diag.h).
void print_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int print_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void print_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
extern int32_t emoji_enabled;
extern int32_t trace_enabled;

// Work for the I/O threads (runtime/sched/io_pool.h): see await_pool_job.
using IoWorkFn = void (*)(void* arg, u64* result);
using IoCompletionFn = Value (*)(u64 result);
using IoDiscardFn = void (*)(void* arg);


// Files a script opens (runtime/sched/tracked_files.h): closed at exit when the script
// leaves them open.
FILE* tracked_fopen(const char* path, const char* mode);
void tracked_fclose(FILE* file);
u64 file_size(FILE* file);
[[nodiscard]] bool sha256_file_region(FILE* file, u64 offset, u64 length, u8 digest[32]);

// ---- Arguments ----------------------------------------------------------------------------
// Argument i, counted from 0 (a method made at run time finds its object at 0). An argument
// beyond argc is absent: the readers give their `absent` default for it. A nil argument is
// present; arg_given tells the two cases "absent or nil" apart from a real value.

// Argument i (borrowed), or nil when absent.
inline Value arg(const Value* args, u32 argc, u32 i) {
    return i < argc && args[i] != 0 ? args[i] : nil_value();
}
// Whether argument i is present and not nil.
inline bool arg_given(const Value* args, u32 argc, u32 i) {
    return i < argc && args[i] != 0 && !is_nil(args[i]);
}
// Whether v is a char (immediate or boxed); its code point into cp when it is.
inline bool char_value(Value v, u32& cp) {
    if (is_immediate_char(v)) {
        cp = immediate_char(v);
        return true;
    }
    if (is_cell_of(v, TYPE_CHAR)) {
        cp = u32(as_cell(v)->word);
        return true;
    }
    return false;
}
// An integer: an int as it is, a char its code point, a bool 0 or 1 (immediate or boxed), a
// float truncated toward zero (NaN and floats beyond the i64 range give INT64_MIN);
// anything else, nil included, 0.
inline i64 arg_int(const Value* args, u32 argc, u32 i, i64 absent = 0) {
    return i < argc ? value_to_int(args[i]) : absent;
}
// A float: a float as it is, an int, char or bool as its number; anything else 0.0.
inline f64 arg_float(const Value* args, u32 argc, u32 i, f64 absent = 0.0) {
    return i < argc ? value_to_float(args[i]) : absent;
}
// A truth value: false for nil, false, zero numbers and chars, the empty string and empty
// arrays and objects; true otherwise.
inline bool arg_bool(const Value* args, u32 argc, u32 i, bool absent = false) {
    return i < argc ? value_truthy(args[i]) : absent;
}
// A string's bytes (followed by a NUL; valid while the argument lives); nullopt when the
// argument is absent or not a string.
inline std::optional<std::string_view> arg_string(const Value* args, u32 argc, u32 i) {
    if (i >= argc || !is_string(args[i])) return std::nullopt;
    return std::string_view(string_chars(args[i]), string_length(args[i]));
}
// The bytes of a string or of a block (its count times its element size); nullopt for
// anything else.
std::optional<std::string_view> arg_bytes(const Value* args, u32 argc, u32 i);

// ---- Results ------------------------------------------------------------------------------

// A new string of exactly these bytes. Longer than MAX_STRING_BYTES: error 6 and nil;
// allocation failure: error 8 and nil.
inline Value new_string_from(std::string_view bytes) {
    // A length past the limit stays past it for the sized constructor, which refuses it.
    const u32 length = bytes.size() > MAX_STRING_BYTES ? MAX_STRING_BYTES + 1 : u32(bytes.size());
    return new_string_from(bytes.data() ? bytes.data() : "", length);
}
// A new string that takes over the buffer's data (the buffer is left empty): a length above
// MAX_STRING_BYTES frees the data, raises error 6 and gives nil; a buffer without data gives
// nil; 8 bytes or more keep the data (shrunk to fit) as the string's bytes, fewer are copied
// into the cell.
Value strbuf_to_string(StringBuffer* buffer);
// Appends an owned v to an array (the array takes the reference); when the array refuses it
// (the error is raised) v is released. False then.
inline bool push_owned(Value array, Value v) {
    const u32 before = array_count(array);
    array_push(array, v, 0);
    if (array_count(array) > before) return true;
    release_value(v);
    return false;
}
// The bytes of a view as unsigned bytes, for the engines that take them so.
inline const u8* data_of(std::string_view bytes) { return reinterpret_cast<const u8*>(bytes.data()); }
// v with one more reference: how a native returns a value it was lent.
inline Value retained(Value v) {
    retain_value(v);
    return v;
}

// A new pointer value (TYPE_POINTER) whose word holds `word`: a handle a native gives a
// script to a record of its own. The word is read and changed as as_cell(v)->word.
Value new_pointer_value(u64 word);

// Stores an owned value in an object under a member named by this text, keeping the name as
// the entry's key, so that Object.Keys, printing, merging and Json.Stringify see it (a
// member stored by hash alone has no name to show). False, with the value released, when the
// key cannot be made or the store raised.
bool set_named_member(Value object, std::string_view name, Value value);

// ---- Errors -------------------------------------------------------------------------------
// Both raise runtime error `code` on the current fiber and return NULL_VALUE, so that a
// native ends with `return native_raise(ERR_IO, "cannot read %s", path);`.

// With a printf-style message.
Value native_raise(u32 code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// With the code's standard message.
Value native_raise_code(u32 code);
// Whether the current fiber has a raised error or is suspending (or whether
// the armed error trap has seen a raise): how a native learns that a runtime operation it
// called (array_push, object_table_set, ...) failed, so that it stops and returns NULL_VALUE.
bool native_failed();

// ---- Calling scripts ----------------------------------------------------------------------

// Calls a callable (script function, native, bound method or plugin function) with argc
// borrowed arguments on the current fiber, running it to its end. Its result (owned), or
// NULL_VALUE when the call raised an error: the native then returns NULL_VALUE at once,
// leaving the error pending. Without a current fiber the result is nil.
// The native's own frame lies under the callback, so the callback cannot suspend the fiber:
// an operation in it that would (Fiber.Sleep, await, yield, a wait for events or I/O) raises
// error 7, which the callback may catch, else the native stops as for any error.
Value call_callback(Value callable, const Value* args, u32 argc);
// The same for a native that returns the callback's result as it is, with nothing of its own
// work after the call (Class.Invoke): the callback may suspend the fiber. NULL_VALUE then too,
// and the native returns it at once: when the callback returns later, its result goes to the
// native's caller.
Value call_callback_as_result(Value callable, const Value* args, u32 argc);
// The same on behalf of host code (I/O completions, file watches, servers): an error that
// escapes the callback is reported (a "[boundary]" warning naming `label`, which may be
// null, and the exception's line) and dropped, and the fiber is put back as it was; the
// result is then nil. The callback cannot suspend the fiber (error 7, contained likewise).
Value call_callback_contained(Value callable, const Value* args, u32 argc, const char* label);
// The same for host code that runs between fiber slices (file-watch polls called by the
// scheduler): the callback always runs on a host fiber of its own, never on the fiber that
// happened to run last, whose operand stack may be in the middle of a call.
Value call_callback_between_slices(Value callable, const Value* args, u32 argc, const char* label);
// A native that calls other natives directly (NativeFn pointers, not through call_callback)
// holds one of these while it does: a native so called that would suspend the fiber raises
// error 7 as it would inside a callback.
class DirectCallbacks {
public:
    DirectCallbacks();
    ~DirectCallbacks();
    DirectCallbacks(const DirectCallbacks&) = delete;
    DirectCallbacks& operator=(const DirectCallbacks&) = delete;

private:
    alignas(8) unsigned char run_[48];  // the runtime's record of the callback run
};
// Starts a script function as a detached fiber of its own with up to two arguments, to run
// when the scheduler gets to it. Borrows arg1, takes over arg2; a callable that is not a
// script function starts nothing.
void start_callback(Value function, Value arg1, Value arg2);

// Whether v can be called: a script function, a native, a bound method or a plugin function.
// An array is never callable, whatever element type it declares.
inline bool is_callable(Value v) {
    return is_ptr(v) && !is_array(v) && (as_cell(v)->type & MASK_CALLABLE) != 0;
}

// The declared type mask of parameter i of a script function (TYPE_OPTIONAL included); 0 for
// any other value, and for i at or beyond its parameters.
u32 script_param_mask(Value function, u32 i);

// ---- Waiting for I/O ----------------------------------------------------------------------
// How a native waits without blocking the VM thread. Each `await_*` function suspends the
// current fiber and returns the nil the native returns; the script's `await` on that nil then
// waits, and resumes with the result (nil after a failure; io_status() tells why). Without a
// current fiber the pool job runs at once and its value comes back instead; the socket
// operations answer nil.

// Blocking work on an I/O thread: work(arg, &result) runs on a worker and must not touch
// Values; completion(result) runs on the VM thread afterwards and builds the fiber's result
// (null gives nil). When the pool is saturated the work runs here at once (after a one-time
// warning). IoWorkFn, IoCompletionFn and IoDiscardFn are declared above.
// Work that may never return (a connect nobody answers, a name lookup, a read of a FIFO that
// nobody opens) is given `discard`: the end of the program then does not wait for it, and
// discard(arg) lets go of what arg holds (frees it, closes its descriptors), on the worker
// once the work returns, or at the end for a job that never started. Such work touches
// nothing but arg and the system.
Value await_pool_job(IoWorkFn work, IoCompletionFn completion, void* arg, IoDiscardFn discard = nullptr);
// A descriptor that becomes readable when the program ends (-1 when there is none): work that
// waits in poll watches it too, so that it gives up then. Read it on the VM thread, when the
// job is made.
int pool_stop_descriptor();
// A read on a socket: length >= 1 waits for that many bytes, 0 reads until the peer closes;
// time-out in ms (<= 0: none), after which the bytes received so far (or nil) come back. The
// result is a byte block. With a callable callback, it receives the result instead and the
// fiber resumes with nil.
// `received`: bytes that already arrived (read ahead by the caller); they begin the result.
// The socket operations hold `keep_alive` (borrowed here; the value that owns the socket, so
// that dropping it cannot close the socket under the operation) until they complete.
Value await_socket_read(int socket, i32 length, i32 timeout_ms, Value callback, Value keep_alive = 0,
                        std::string_view received = {});
// Sends the whole of a string or byte block (kept alive meanwhile); the result is the number
// of bytes sent.
Value await_socket_write(int socket, Value data, i32 timeout_ms, Value keep_alive = 0);
// Waits until the socket is readable: true, or nil after the time-out.
Value await_socket_readable(int socket, i32 timeout_ms, Value callback, Value keep_alive = 0);
// A result known at once (owned), handed to the current fiber's next await as a completed
// operation with status 0 would be; returns the nil the native returns. Without a current
// fiber the result itself comes back.
Value await_known_result(Value result);
// For a native that suspends its fiber itself rather than leaving the wait to the script's
// `await`: pass it what an await_* function returned. The fiber then resumes with the
// operation's result as the native's result; the return value is what the native returns
// (NULL_VALUE while suspending, or the result when it is known at once; not_armed when
// nothing was armed and no error is pending).
Value suspend_for_result(Value awaited, Value not_armed);
// Before a native closes a socket: every operation armed on it completes with nil and status
// 2 (a closed descriptor number is reused at once). The count.
u32 cancel_socket_operations(int socket);
// The status of the current fiber's last completed wait: 0 success, 1 time-out, 2 bad or
// shut-down socket, 3 connection reset, 4 a read beyond 1 GiB, 6 other failure, 7 cancelled.
u32 io_status();

// ---- Kernels over data --------------------------------------------------------------------
// The ProcessCallback and ProcessEvent natives apply a script function (the kernel) to a
// receiver with up to five integer arguments and hand its result to a callback or an event:
// process_callback, process_callback_addr, process_event, process_event_addr and the
// synchronous call_kernel_sync (runtime/sched/kernels.h). set_event signals an event with a
// payload (borrowed).
void set_event(u8 slot, Value payload);

// ---- Script functions ---------------------------------------------------------------------

// What a native reads of a script function: its parameter counts and its FN_* method flags.
struct ScriptFunctionInfo {
    u32 required;  // parameters without TYPE_OPTIONAL
    u32 arity;     // declared parameters
    u32 flags;     // FN_* bits
};
// Whether v is a script function; its counts and flags into *info when it is (info may be
// null).
bool script_function_info(Value v, ScriptFunctionInfo* info);
// A new bound method of receiver and method (script function or native), both retained. The
// runtime's own declaration is in runtime/kinds/function.h.
Value new_bound_method(Value receiver, Value method);

// ---- Native methods made at run time ------------------------------------------------------

// Makes `cell` (static storage, e.g. one cell per method of a hidden class) a native method:
// a static native cell with the function, its argument counts (not counting the object,
// optional NATIVE_VARIADIC for any number) and OPEN_METHOD_SIGNATURE, whose
// NATIVE_SIG_RECEIVER hands the object to the function as argument 0. Returns the cell as a
// Value to store as a member.
inline Value init_native_method(NativeEntry* cell, NativeFn function, u32 required, u32 optional = 0) {
    *cell = {CELL_STATIC, 0, TYPE_BUILTIN, required | (optional << 8), reinterpret_cast<u64>(function),
             reinterpret_cast<u64>(&OPEN_METHOD_SIGNATURE)};
    return cell_value(cell);
}

// ---- The unsafe gate ----------------------------------------------------------------------

// True when unsafe memory access is on (--unsafe); otherwise raises error 14 with its
// standard message and gives false. Natives that hand out raw addresses, kill processes or
// load plugins call it first and return NULL_VALUE when it fails.
bool require_unsafe();

// ---- The program's surroundings ------------------------------------------------------------

// The script's own arguments (the bare words after the source), in command-line order.
u32 script_argument_count();
const char* script_argument(u32 i);
// Blocks the VM thread for ms milliseconds, its whole time whatever wakes the thread (a signal
// with a handler, an I/O job completing), and counts the wait as idle time.
void blocking_sleep_ms(u32 ms);
// For a native that keeps the whole program waiting for input (a console read): the
// descriptor it waits on beside its input, readable once a signal that a VM.OnSignal handler
// serves has arrived (platform_control_wakeup_descriptor, platform/signals.h); -1 while no
// handler is registered, when nothing is to be waited for besides the input.
int signal_wakeup_descriptor();
// For such a native, once that descriptor turned readable: runs now the VM.OnSignal handlers
// of the signals that arrived since the scheduler's last turn, each as a callback of the
// native named `label` on a fiber of its own (an operation that would suspend it raises 7).
// False when a handler ended the program (VM.Exit, an error it did not catch): the native
// then lets go of what it holds and returns NULL_VALUE.
bool serve_signal_handlers(const char* label);

// Installs the function the scheduler calls once in every turn to deliver file-watch changes.
void set_filewatch_poll(void (*poll)());

// ---- Inspection (the Debug natives) ------------------------------------------------------

// The running operand stack's depth, and its slot i (borrowed; 0 beyond the depth).
u32 debug_stack_depth();
Value debug_stack_slot(u32 i);
// The current fiber's top frame: its chunk's source file name (null without a chunk), its
// line and its function name (null when it has none). False when there is no frame.
bool debug_frame_position(const char** file, u32* line, const char** function);
// Prints "Slab %d: capacity=%d, used=%d, free=%d" for each slab, then every live cell.
void debug_print_heap();
// The stack trace of the current fiber as an array of strings (owned).
Value native_stack_trace();
// Ends the program with this exit status by the way VM.Exit ends it: the destructors of the
// instances still alive run now, then every frame below lets go of what it holds. The native
// returns at once afterwards (its result is dropped).
void native_end_program(u32 status);
// Registers a function that lets go, at exit, of what a module keeps alive by itself (servers
// still running, their handlers): it runs once, after the destructors of the instances still
// alive and before the program's globals and the heap are released. Registering the same
// function again changes nothing.
void native_at_exit(void (*release)());

// ---- Plugin functions ----------------------------------------------------------------------
// A plugin function value (TYPE_FFI_FUNCTION) holds a record of the plugin layer in its
// payload. The plugin layer installs how such values are called and released and what runs at
// exit; until it does, calling one raises error 6.
struct PluginServices {
    // Calls fn with argc borrowed arguments (taken from the caller's operand stack, at most
    // 16). The result (owned) is pushed for the caller; NULL_VALUE pushes nil and leaves the
    // error pending.
    Value (*call)(Value fn, Value* args, u32 argc);
    // Frees the record of a plugin function value that died.
    void (*release_record)(void* record);
    // Runs at exit, after the program's globals and modules are released.
    void (*unload_all)();
};
void install_plugin_services(const PluginServices& services);
// A new plugin function value over record (which it then owns).
Value new_plugin_function(void* record);
// The record of a plugin function value (null for anything else).
inline void* plugin_function_record(Value v) {
    return is_cell_of(v, TYPE_FFI_FUNCTION) ? reinterpret_cast<void*>(as_cell(v)->payload) : nullptr;
}
// Whether SHA-256 pins of plugin libraries are checked (off under --no-verify).
bool plugin_pins_enabled();
// The text of a type mask as call signatures print it ("int", "string", "number", ...).
const char* signature_mask_text(u32 mask);
// A block over data, a malloc'ed buffer of count * element_size bytes that the block takes over
// (registered with the memory guard, freed when the block dies). Null data gives an empty block.
Value new_block_adopt(void* data, u32 count, u32 element_size);

// ---- Globals ------------------------------------------------------------------------------

// The program's global variable with this name key (borrowed), looked up in the root globals
// table and its parents; nil when there is none.
Value global_lookup(u64 name_hash);
// ---- Built-in classes ---------------------------------------------------------------------

// The static class cell start-up defines as the global IGfx: the canvas class, which the
// graphics library fills with its members on first use.
Value igfx_class();

// ---- Name keys ----------------------------------------------------------------------------
// Members, variables and object entries are keyed by the 64-bit name hash of their name
// (xxHash64, seed 0). A name fixed in the source: name_hash_const("Key") (hash.h). A string
// Value: name_key(v) (string.h).

// The name key of these bytes.
inline u64 name_key(std::string_view name) { return xxhash64(name.data(), name.size(), 0); }

// ---- Streams ------------------------------------------------------------------------------
// A stream cell (TYPE_STREAM) owns a descriptor: its payload holds the descriptor in the low
// 32 bits (-1 once closed), the open mode in bits 32-39 and the kind in bits 40-47; its word
// holds an optional buffer owned by the Stream module. Destroying the cell closes the
// descriptor and hands a buffer to stream_buffer_release.

Value new_stream(i32 descriptor, u8 open_mode, u8 kind);
// Set by the Stream module; called with a stream cell's buffer when the cell is destroyed.
extern void (*stream_buffer_release)(void* buffer);

// ---- Files --------------------------------------------------------------------------------
// Files a native opens and closes for a script go through tracked_fopen and tracked_fclose
// (declared above); file_size and sha256_file_region measure and fingerprint them.

}  // namespace tarvik
