#include "runtime/native_api.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/clone.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/sched/io_pool.h"
#include "runtime/sched/kernels.h"
#include "runtime/sched/tracked_files.h"
#include "runtime/semantics/compare.h"
#include "runtime/semantics/convert.h"
#include "runtime/exec/exception.h"
#include "runtime/exec/boundary.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/heap.h"
#include "runtime/exec/call.h"
#include "runtime/exec/interp.h"
#include "runtime/kinds/destroy.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/vartable.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/function.h"
#include "runtime/sched/vm.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sched/async_io.h"
#include "runtime/sched/events.h"
#include "platform/platform.h"
#include "platform/signals.h"

namespace tarvik {

i32 value_order(Value a, Value b) {
    switch (order_values(a, b)) {
    case ORDER_LESS: return -1;
    case ORDER_GREATER: return 1;
    default: return 0;
    }
}

std::optional<std::string_view> arg_bytes(const Value* args, u32 argc, u32 i) {
    if (i >= argc) return std::nullopt;
    Value v = args[i];
    if (is_string(v)) return std::string_view(string_chars(v), string_length(v));
    if (is_block(v)) {
        const u64 size = u64(block_count(v)) * block_element_size(v);
        return std::string_view(reinterpret_cast<const char*>(block_data(v)), size_t(size));
    }
    return std::nullopt;
}

Value strbuf_to_string(StringBuffer* buffer) {
    char* data = buffer->data;
    const u64 length = buffer->length;
    buffer->data = nullptr;
    buffer->length = 0;
    buffer->capacity = 0;
    if (!data) return nil_value();
    if (length > MAX_STRING_BYTES) {
        counted_free(data);
        raise_code(ERR_RUNTIME);
        return nil_value();
    }
    return new_string_adopt(data, u32(length));
}

Value native_raise(u32 code, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vraise_errorf(code, format, ap);
    va_end(ap);
    return NULL_VALUE;
}

Value native_raise_code(u32 code) {
    raise_code(code);
    return NULL_VALUE;
}

namespace {

inline bool raised_or_switched() {
    return current_fiber != nullptr && (current_fiber->flags & (FIBER_RAISED | FIBER_SWITCH)) != 0;
}

}  // namespace

bool native_failed() {
    return raised_or_switched() || (error_trap.armed != 0 && error_trap.count != 0);
}

bool require_unsafe() {
    if (settings.unsafe_enabled) return true;
    raise_code(ERR_UNSAFE_OPERATION);
    return false;
}

Value global_lookup(u64 name_hash) { return var_table_lookup(root_globals, name_hash); }

namespace {

// A callback's result, or NULL_VALUE when it raised or its fiber switched.
Value callback_result(Value result) {
    if (raised_or_switched()) {
        release_value(result);
        return NULL_VALUE;
    }
    return result;
}

}  // namespace

Value call_callback(Value callable, const Value* args, u32 argc) {
    // The arguments are only read (pushed with a reference of their own, or handed to native
    // code that borrows them).
    return callback_result(call_from_native(callable, const_cast<Value*>(args), i32(argc)));
}

Value call_callback_as_result(Value callable, const Value* args, u32 argc) {
    return callback_result(call_from_native_as_result(callable, const_cast<Value*>(args), i32(argc)));
}

static_assert(sizeof(CallbackRun) <= 48 && alignof(CallbackRun) <= 8, "DirectCallbacks holds a CallbackRun");

DirectCallbacks::DirectCallbacks() { new (run_) CallbackRun(nullptr); }

DirectCallbacks::~DirectCallbacks() { std::launder(reinterpret_cast<CallbackRun*>(run_))->~CallbackRun(); }

Value call_callback_contained(Value callable, const Value* args, u32 argc, const char* label) {
    // Host code between slices has no fiber to borrow: the callback gets one of its own
    // rather than being dropped.
    if (current_fiber == nullptr) return host_boundary_call(callable, const_cast<Value*>(args), i32(argc), label);
    return boundary_call(callable, const_cast<Value*>(args), i32(argc), label);
}

Value call_callback_between_slices(Value callable, const Value* args, u32 argc, const char* label) {
    return host_boundary_call(callable, const_cast<Value*>(args), i32(argc), label);
}

u32 script_param_mask(Value function, u32 i) {
    if (!is_function(function)) return 0;
    const FunctionRecord* rec = function_record(function);
    if (i >= rec->arity || i >= MAX_FUNCTION_PARAMS) return 0;
    return rec->param_masks[i];
}

void start_callback(Value function, Value arg1, Value arg2) { start_callback_fiber(function, arg1, arg2); }

Value igfx_class() { return default_canvas_class(); }
Value await_pool_job(IoWorkFn work, IoCompletionFn completion, void* arg, IoDiscardFn discard) {
    FiberRecord* self = current_fiber;
    u32 sequence = 0;
    if (self == nullptr || !fiber_io_begin(self, &sequence)) {
        // Without a fiber the job runs here and its value comes back. Without room to keep
        // the fiber's result (error 8 raised) it runs here too, so that its completion lets
        // go of what the job holds, and the value is dropped.
        u64 result = reinterpret_cast<u64>(arg);
        if (work) work(arg, &result);
        Value v = completion ? completion(result) : 0;
        if (self != nullptr) {
            release_value(v);
            return NULL_VALUE;
        }
        return v != 0 ? v : nil_value();
    }
    self->state = FIBER_STATE_WAIT_IO;
    pending_async_ops++;
    submit_io_job(work, completion, arg, self->id, sequence, discard);
    return nil_value();
}

int pool_stop_descriptor() { return io_pool_stop_descriptor(); }

namespace {

// The call number of the socket operation the last await_socket_* function armed for the
// current fiber, for suspend_for_result; NO_CALL when it armed nothing.
constexpr u64 NO_CALL = ~u64(0);
u64 armed_call = NO_CALL;
PendingIoOp* armed_op = nullptr;  // its operation

// The current fiber waits for an armed operation. When arming failed (the op is freed or was
// never taken; an error may be pending), the call number the op took is given up, so that no
// await waits for it.
Value wait_for(PendingIoOp* op, bool armed, u32 issued_before) {
    FiberRecord* self = current_fiber;
    if (op == nullptr || !armed) {
        armed_call = NO_CALL;
        if (self->io_issued != issued_before) fiber_io_done(self, issued_before);
        return (self->flags & FIBER_RAISED) ? NULL_VALUE : nil_value();
    }
    armed_call = op->sequence;
    armed_op = op;
    self->state = FIBER_STATE_WAIT_IO;
    return nil_value();
}

}  // namespace

Value await_socket_read(int socket, i32 length, i32 timeout_ms, Value callback, Value keep_alive,
                        std::string_view received) {
    if (current_fiber == nullptr) return nil_value();
    const u32 issued_before = current_fiber->io_issued;
    PendingIoOp* op = alloc_io_op(current_fiber);
    bool armed = op && start_async_read(op, socket, IO_HANDLE_SOCKET, length, timeout_ms, callback) == 1;
    if (armed) {
        retain_value(keep_alive);
        op->keep_alive = keep_alive;
        if (!received.empty()) {
            if (op->read_capacity < received.size()) {
                u64 cap = op->read_capacity ? op->read_capacity : 256;
                while (cap < received.size()) cap *= 2;
                u8* grown = static_cast<u8*>(counted_calloc(i64(cap)));
                if (grown == nullptr) {
                    // counted_calloc raised the out-of-memory error
                    free_io_op(op);
                    armed = false;
                } else {
                    counted_free(op->read_buffer);
                    op->read_buffer = grown;
                    op->read_capacity = cap;
                }
            }
            if (armed) {
                memcpy(op->read_buffer, received.data(), received.size());
                op->read_done = received.size();
            }
        }
    }
    return wait_for(op, armed, issued_before);
}

Value await_socket_write(int socket, Value data, i32 timeout_ms, Value keep_alive) {
    if (current_fiber == nullptr) return nil_value();
    auto bytes = arg_bytes(&data, 1, 0);
    if (!bytes) return native_raise_code(ERR_INVALID_ARGUMENTS);
    const u32 issued_before = current_fiber->io_issued;
    PendingIoOp* op = alloc_io_op(current_fiber);
    const bool armed =
        op && start_async_write(op, socket, IO_HANDLE_SOCKET, nullptr, bytes->size(), timeout_ms, data) == 1;
    if (armed) {
        retain_value(keep_alive);
        op->keep_alive = keep_alive;
    }
    return wait_for(op, armed, issued_before);
}

Value await_socket_readable(int socket, i32 timeout_ms, Value callback, Value keep_alive) {
    if (current_fiber == nullptr) return nil_value();
    const u32 issued_before = current_fiber->io_issued;
    PendingIoOp* op = alloc_io_op(current_fiber);
    const bool armed = op && start_wait_readable(op, socket, IO_HANDLE_SOCKET, timeout_ms, callback) == 1;
    if (armed) {
        retain_value(keep_alive);
        op->keep_alive = keep_alive;
    }
    return wait_for(op, armed, issued_before);
}

Value await_known_result(Value result) {
    if (current_fiber == nullptr) return result;
    u32 sequence = 0;
    if (!fiber_io_begin(current_fiber, &sequence)) {
        release_value(result);
        return NULL_VALUE;
    }
    deliver_io_result(current_fiber->id, sequence, result, IO_STATUS_OK);
    return nil_value();
}

Value suspend_for_result(Value awaited, Value not_armed) {
    FiberRecord* self = current_fiber;
    if (awaited == NULL_VALUE) return awaited;
    release_value(awaited);
    const u64 call = armed_call;
    PendingIoOp* const op = armed_op;
    armed_call = NO_CALL;
    armed_op = nullptr;
    if (self == nullptr || call == NO_CALL) return not_armed;
    // The native receives the result of its own operation, whatever older calls of the fiber
    // still wait for their awaits.
    Value early = 0;
    u8 status = IO_STATUS_OK;
    if (fiber_io_take(self, u32(call), &early, &status)) {
        self->io_status = status;
        if (self->state == FIBER_STATE_WAIT_IO) self->state = FIBER_STATE_RUNNING;
        return early;
    }
    if (refuse_suspension("a wait for I/O")) {
        // Inside a callback a native waits for: the operation is given up with the wait (it
        // is still armed, nothing having polled since), so that it neither delivers later nor
        // keeps the program running.
        if (op != nullptr && op->in_use && op->owner == self->id && op->sequence == u32(call)) free_io_op(op);
        fiber_io_done(self, u32(call));
        if (self->state == FIBER_STATE_WAIT_IO) self->state = FIBER_STATE_RUNNING;
        return NULL_VALUE;
    }
    self->io_awaiting = u32(call);
    self->state = FIBER_STATE_WAIT_IO;
    self->flags |= FIBER_AWAITING_IO | FIBER_SWITCH;
    return NULL_VALUE;
}

u32 cancel_socket_operations(int socket) { return cancel_socket_io(socket); }

bool set_named_member(Value object, std::string_view name, Value value) {
    if (native_failed()) {
        release_value(value);
        return false;
    }
    Value key = new_string_from(name);
    if (native_failed()) {
        release_value(value);
        return false;
    }
    set_member(object, key, value);
    return !native_failed();
}

Value new_pointer_value(u64 word) {
    HeapCell* c = alloc_cell();
    c->type = TYPE_POINTER;
    c->count = 0;
    c->word = word;
    c->payload = 0;
    return cell_value(c);
}

u32 io_status() { return current_fiber ? current_fiber->io_status : 0; }

Value new_stream(i32 descriptor, u8 open_mode, u8 kind) {
    HeapCell* c = alloc_cell();
    c->type = TYPE_STREAM;
    c->count = 0;
    c->word = 0;
    c->payload = u64(u32(descriptor)) | (u64(open_mode) << 32) | (u64(kind) << 40);
    return cell_value(c);
}


bool script_function_info(Value v, ScriptFunctionInfo* info) {
    if (!is_function(v)) return false;
    const FunctionRecord* f = function_record(v);
    if (info != nullptr) *info = {f->required, f->arity, f->flags};
    return true;
}

u32 script_argument_count() { return settings.script_argc; }

const char* script_argument(u32 i) { return i < settings.script_argc ? settings.script_argv[i] : ""; }

void blocking_sleep_ms(u32 ms) {
    // Not the scheduler's wake-up wait: a signal's wake-up ends that early, and nothing that
    // wakes it may run while the program sleeps here.
    platform_sleep_ms(ms);
    const i64 total = i64(idle_time_ms) + i64(ms);
    idle_time_ms = total > 0x7FFFFFFF ? 0x7FFFFFFF : i32(total);
}

int signal_wakeup_descriptor() { return any_signal_handler() ? platform_control_wakeup_descriptor() : -1; }

bool serve_signal_handlers(const char* label) { return run_signal_handlers_nested(label); }

void set_filewatch_poll(void (*poll)()) { scheduler_services.filewatch_poll = poll; }

// ---- Inspection ---------------------------------------------------------------------------

u32 debug_stack_depth() { return operand_stack.base ? operand_stack.depth : 0; }

Value debug_stack_slot(u32 i) { return i < debug_stack_depth() ? operand_stack.base[i] : NULL_VALUE; }

bool debug_frame_position(const char** file, u32* line, const char** function) {
    CallFrame* f = fiber_top_frame(current_fiber);
    if (f == nullptr) return false;
    *file = f->chunk ? f->chunk->file_name : nullptr;
    *line = f->line;
    *function = f->function_name;
    return true;
}

void debug_print_heap() {
    int n = 0;
    for (Slab* s = slab_list; s != nullptr; s = s->next, n++)
        printf("Slab %d: capacity=%d, used=%d, free=%d\n", n, int(s->capacity), int(s->used), int(s->capacity - s->used));
    dump_live_cells();
}

Value native_stack_trace() { return build_stack_trace(); }

void native_end_program(u32 status) { end_program(status); }

void native_at_exit(void (*release)()) { add_exit_release(release); }

// ---- Plugin functions ---------------------------------------------------------------------

namespace {

PluginServices plugin_services{};

// The call path of plugin function values: the arguments come off the operand stack (the last
// on top), the plugin layer runs the call, and its result goes back on the stack.
void call_plugin_function(Value callee, u32 argc) {
    if (argc > MAX_CALL_ARGUMENTS) {
        for (u32 i = 0; i < argc; i++) release_value(pop_value());
        raise_code(ERR_INVALID_ARGUMENTS);
        push_owned(nil_value());
        return;
    }
    Value args[MAX_CALL_ARGUMENTS];
    for (u32 i = argc; i-- > 0;) args[i] = pop_value();
    Value result = plugin_services.call(callee, args, argc);
    for (u32 i = 0; i < argc; i++) release_value(args[i]);
    push_owned(result != NULL_VALUE ? result : nil_value());
}

}  // namespace

void install_plugin_services(const PluginServices& services) {
    plugin_services = services;
    call_ffi_function_hook = services.call ? call_plugin_function : nullptr;
    vm_services.ffi_unload_all = services.unload_all;
    plugin_record_release = services.release_record;
}

Value new_plugin_function(void* record) {
    HeapCell* c = alloc_cell();
    c->type = TYPE_FFI_FUNCTION;
    c->count = 0;
    c->word = 0;
    c->payload = reinterpret_cast<u64>(record);
    return cell_value(c);
}

bool plugin_pins_enabled() { return settings.plugin_verify_enabled != 0; }

const char* signature_mask_text(u32 mask) { return signature_type_text(mask); }

Value new_block_adopt(void* data, u32 count, u32 element_size) {
    HeapCell* c = alloc_cell();
    c->type = TYPE_BLOCK;
    c->payload = element_size;
    c->count = data ? count : 0;
    c->word = reinterpret_cast<u64>(data);
    const u64 bytes = u64(count) * element_size;
    if (data) register_block_region(c->word, bytes != 0 ? bytes : 1);
    return cell_value(c);
}

}  // namespace tarvik
