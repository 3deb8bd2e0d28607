// Kernel callbacks: the common engine of the ProcessCallback and ProcessEvent natives (arrays,
// buffers, strings, raw memory, canvases). A script function, the kernel, is applied to a
// receiver with up to five integer arguments, and its result goes to a second script function
// (the callback, started as a fiber of its own when the kernel ran on the pool) or to an
// event. The kernel runs synchronously in a nested run of the current fiber; one with a raw
// native entry and suitable types runs as a job on the I/O pool instead, its result delivered
// later on the VM thread.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

constexpr u32 KERNEL_MAX_ARGS = 5;

// kernel(receiver, args...) then callback(callback_argument, result). Borrows everything.
void process_callback(Value kernel, Value receiver, const i64* args, u32 argc, Value callback_argument,
                      Value callback);
// The same over a raw address (passed to the kernel and as the callback's first argument as
// an integer).
void process_callback_addr(Value kernel, i64 address, const i64* args, u32 argc, Value callback);
// kernel(receiver, args...) then set_event(event, result, or nil when the kernel gave none).
void process_event(Value kernel, Value receiver, const i64* args, u32 argc, u8 event);
void process_event_addr(Value kernel, i64 address, const i64* args, u32 argc, u8 event);

// The synchronous computation: the kernel's result (owned), or null when the kernel raised or
// suspended the fiber, or is no script function.
Value call_kernel_sync(Value kernel, Value receiver, const i64* args, u32 argc);
Value call_kernel_sync_addr(Value kernel, i64 address, const i64* args, u32 argc);

}  // namespace tarvik
