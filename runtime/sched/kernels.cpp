// The kernel engine: the synchronous path in a nested run, and the pool path for kernels with
// a raw native entry.
#include "runtime/sched/kernels.h"

#include <cstring>

#include "runtime/bytecode/chunk.h"
#include "runtime/errors/error.h"
#include "runtime/exec/boundary.h"
#include "runtime/exec/call.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/sched/async_io.h"
#include "runtime/sched/events.h"
#include "runtime/sched/io_pool.h"
#include "runtime/seams.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

namespace tarvik {

namespace {

struct KernelJob {
    JitRawEntryFn entry;
    u64 receiver_word;
    Value receiver;       // owned (receiver variants)
    i64 args[KERNEL_MAX_ARGS];
    u32 float_result;
    u32 error_code;       // first runtime error raised during the job
    u64 result;
    Value callback;       // owned (callback form)
    Value callback_argument;  // owned (callback form)
    u8 event;             // event form
    bool event_form;
};

inline u32 without_optional(u32 mask) { return mask & ~u32(TYPE_OPTIONAL); }

// Whether the kernel is a script function; with --jit it gets its one compilation attempt.
FunctionRecord* prepare(Value kernel) {
    if (!is_function(kernel)) return nullptr;
    FunctionRecord* r = function_record(kernel);
    if (r->chunk == nullptr) return nullptr;
    if (settings.jit_enabled && !(r->flags & FN_JIT_TRIED)) {
        r->flags |= FN_JIT_TRIED;
        if (r->chunk->jit_ir_length >= 1 && r->chunk->jit_ir_length <= JIT_IR_MAX_COMPILE_BYTES)
            seams.jit.compile_function(kernel);
    }
    return r;
}

// Whether the pool path applies: a raw entry over typed parameters and a scalar result.
bool runs_on_pool(const FunctionRecord* r, Value receiver, bool address) {
    if (r->jit_raw_entry == nullptr) return false;
    if ((r->flags & (FN_JIT_LEAF | FN_TYPED_PARAMS)) != (FN_JIT_LEAF | FN_TYPED_PARAMS) || r->arity == 0) return false;
    const u32 first = without_optional(r->param_masks[0]);
    if (address) {
        if (first != TYPE_INT) return false;
    } else {
        if (!is_ptr(receiver) || receiver == nil_value() || as_cell(receiver)->type != first) return false;
        if ((r->param_masks[0] & 0xFFFF) == 0x44 && !(as_cell(receiver)->flags & CELL_TYPED)) return false;
    }
    const u32 result = without_optional(r->return_mask);
    return result == TYPE_CHAR || result == TYPE_INT || result == TYPE_BOOL || result == TYPE_FLOAT;
}

// Pool work: the raw entry under this thread's error trap. The result word carries the job.
void run_kernel_job(void* arg, u64* out) {
    auto* job = static_cast<KernelJob*>(arg);
    ScopedErrorTrap trap;
    const i64 r = job->entry(job->receiver_word, job->args[0], job->args[1], job->args[2], job->args[3],
                             job->args[4]);
    job->result = u64(r);
    job->error_code = trap.raised() ? (trap.code() != 0 ? trap.code() : ~0u) : 0;
    *out = reinterpret_cast<u64>(job);
}

// VM thread: the result value, the callback fiber or the event, and the job let go.
Value finish_kernel_job(u64 word) {
    auto* job = reinterpret_cast<KernelJob*>(word);
    Value result = nil_value();
    if (job->error_code == 0) {
        if (job->float_result) {
            f64 d;
            memcpy(&d, &job->result, sizeof d);
            result = new_float(d);
        } else {
            result = new_int(i64(job->result));
        }
    }
    if (job->event_form) {
        set_event(job->event, result);
        release_value(result);
    } else {
        // Between slices no fiber runs to take an error 18 of a full queue: the callback fiber
        // is then dropped with the warning.
        start_callback_fiber(job->callback, job->callback_argument, result, true);
        release_value(job->callback_argument);
        release_value(job->callback);
    }
    release_value(job->receiver);
    counted_free(job);
    return 0;
}

void submit_kernel(const FunctionRecord* r, Value receiver, u64 receiver_word, const i64* args, u32 argc,
                   Value callback_argument, Value callback, bool event_form, u8 event) {
    auto* job = static_cast<KernelJob*>(counted_calloc(sizeof(KernelJob)));
    if (job == nullptr) return;
    job->entry = r->jit_raw_entry;
    job->receiver_word = receiver_word;
    retain_value(receiver);
    job->receiver = receiver;
    for (u32 i = 0; i < argc && i < KERNEL_MAX_ARGS; i++) job->args[i] = args[i];
    job->float_result = without_optional(r->return_mask) == TYPE_FLOAT;
    job->event_form = event_form;
    job->event = event;
    if (!event_form) {
        retain_value(callback);
        retain_value(callback_argument);
        job->callback = callback;
        job->callback_argument = callback_argument;
    }
    pending_async_ops++;
    submit_io_job(run_kernel_job, finish_kernel_job, job, IO_FIBER_NONE, 0);
}

// Pushes the receiver word (a Value) and the integer arguments and calls the kernel nested,
// with the slice lifted.
Value call_kernel(Value kernel, Value receiver, const i64* args, u32 argc) {
    if (argc > KERNEL_MAX_ARGS) argc = KERNEL_MAX_ARGS;
    Value argv[KERNEL_MAX_ARGS + 1];
    argv[0] = receiver;
    for (u32 i = 0; i < argc; i++) argv[i + 1] = new_int(args[i]);
    Value result = call_from_native(kernel, argv, i32(argc + 1));
    for (u32 i = 0; i < argc; i++) release_value(argv[i + 1]);
    FiberRecord* f = current_fiber;
    if (f == nullptr || (f->flags & (FIBER_RAISED | FIBER_SWITCH))) {
        release_value(result);
        return 0;
    }
    return result;
}

// The synchronous callback: callback(argument, result) nested, its own result dropped.
void call_callback_sync(Value callback, Value argument, Value result) {
    Value argv[2] = {argument, result};
    Value r = call_from_native(callback, argv, 2);
    release_value(r);
}

}  // namespace

Value call_kernel_sync(Value kernel, Value receiver, const i64* args, u32 argc) {
    if (prepare(kernel) == nullptr) return 0;
    return call_kernel(kernel, receiver, args, argc);
}

Value call_kernel_sync_addr(Value kernel, i64 address, const i64* args, u32 argc) {
    if (prepare(kernel) == nullptr) return 0;
    Value boxed = new_int(address);
    Value r = call_kernel(kernel, boxed, args, argc);
    release_value(boxed);
    return r;
}

void process_callback(Value kernel, Value receiver, const i64* args, u32 argc, Value callback_argument,
                      Value callback) {
    const FunctionRecord* r = prepare(kernel);
    if (r == nullptr) return;
    if (runs_on_pool(r, receiver, false)) {
        submit_kernel(r, receiver, receiver, args, argc, callback_argument, callback, false, 0);
        return;
    }
    Value result = call_kernel(kernel, receiver, args, argc);
    if (result == 0) return;
    call_callback_sync(callback, callback_argument, result);
    release_value(result);
}

void process_callback_addr(Value kernel, i64 address, const i64* args, u32 argc, Value callback) {
    const FunctionRecord* r = prepare(kernel);
    if (r == nullptr) return;
    Value boxed = new_int(address);
    if (runs_on_pool(r, boxed, true)) {
        submit_kernel(r, 0, u64(address), args, argc, boxed, callback, false, 0);
    } else {
        Value result = call_kernel(kernel, boxed, args, argc);
        if (result != 0) {
            call_callback_sync(callback, boxed, result);
            release_value(result);
        }
    }
    release_value(boxed);
}

void process_event(Value kernel, Value receiver, const i64* args, u32 argc, u8 event) {
    const FunctionRecord* r = prepare(kernel);
    if (r == nullptr) return;
    if (runs_on_pool(r, receiver, false)) {
        submit_kernel(r, receiver, receiver, args, argc, 0, 0, true, event);
        return;
    }
    Value result = call_kernel(kernel, receiver, args, argc);
    set_event(event, result != 0 ? result : nil_value());
    release_value(result);
}

void process_event_addr(Value kernel, i64 address, const i64* args, u32 argc, u8 event) {
    const FunctionRecord* r = prepare(kernel);
    if (r == nullptr) return;
    Value boxed = new_int(address);
    if (runs_on_pool(r, boxed, true)) {
        submit_kernel(r, 0, u64(address), args, argc, 0, 0, true, event);
    } else {
        Value result = call_kernel(kernel, boxed, args, argc);
        set_event(event, result != 0 ? result : nil_value());
        release_value(result);
    }
    release_value(boxed);
}

}  // namespace tarvik
