// Calling values: the one place where a callable Value becomes a running call. Script
// functions get a new call frame (the interpreter then runs it), natives and plugin functions
// run at once, bound methods call their method with the receiver in front, and an FN_ASYNC
// function starts a new fiber.
//
// The second half of this header is the logic of the interpreter's call instructions
// (CALL, CALL_TYPED, CALL_GLOBAL, CALL_SELF, TAIL_SELF, TAIL_CALL, PUSH_BUILTIN,
// CALL0_BUILTIN..CALL5_BUILTIN). The interpreter stores the caller's next ip into its frame
// first, calls the op_* function and acts on the CallStep it returns.
#pragma once

#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/function.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/natives/registry.h"
#include "runtime/values/value.h"
#include "runtime/kinds/vartable.h"

namespace tarvik {

// Releases a frame's registers in use and its function; the frame is then empty.
[[gnu::always_inline]] inline void clear_frame(CallFrame* frame) {
    u32 n = frame->registers_in_use;
    frame->registers_in_use = 0;
    // Frames use a few registers: a plain loop (no vector set-up) serves them best.
#pragma GCC unroll 1
    for (u32 r = 0; r < n; r++) {
        Value v = frame->registers[r];
        frame->registers[r] = 0;
        release_value(v);
    }
    Value f = frame->function;
    frame->function = 0;
    frame->defining_class = 0;
    release_value(f);
}

// Drops the fiber's innermost try handler and releases the value its pending action held.
[[gnu::always_inline]] inline void drop_top_handler(FiberRecord* fiber) {
    TryHandler* h = &fiber->handlers[fiber->handler_top];
    Value pending = h->pending_value;
    h->pending_value = 0;
    fiber->handler_top--;
    release_value(pending);
}

// The first half of every return: the top frame's registers and function are released, the
// try handlers it made are dropped (their pending values released) and it is popped.
// `frame`, when given, is the top frame.
[[gnu::always_inline]] inline void leave_top_frame(FiberRecord* fiber, CallFrame* frame = nullptr) {
    if (frame == nullptr) frame = fiber->frames[fiber->frame_count - 1];
    clear_frame(frame);
    i32 remaining = fiber->frame_count - 1;
    while (__builtin_expect(fiber->handler_top >= 0, 0) &&
           i32(fiber->handlers[fiber->handler_top].frame_count) > remaining)
        drop_top_handler(fiber);
    fiber->frame_count = remaining;
}

// Native parameters type-checked by check_arguments.
constexpr u32 NATIVE_CHECKED_PARAMS = 6;

// A plugin function call (the plugin layer installs it): pops argc arguments and pushes the
// result. Without it, calling a plugin function pops the arguments and raises code 6.
using FfiCallFn = void (*)(Value callee, u32 argc);
extern FfiCallFn call_ffi_function_hook;

// Pushes and initialises a frame for `function` on the current fiber (retaining it): chunk,
// ip 0, no function name, registers in use = arity, globals = its scope or the root table
// (which becomes the current scope). Null without a current fiber; at the frame limit raises
// code 12 and returns null. The caller fills the registers.
CallFrame* push_call_frame(Value function);

// The same on a given fiber; the function's reference passes to the frame (no retain) and
// the frame limit is the caller's to test: fiber_frame_room must have made the frame (the
// first frame of a fiber always exists).
// Inline: every call instruction runs it.
[[gnu::always_inline]] inline CallFrame* push_frame_on(FiberRecord* fiber, Value function) {
    const FunctionRecord* rec = function_record(function);
    CallFrame* f = fiber->frames[fiber->frame_count++];
    f->chunk = rec->chunk;
    f->ip = 0;
    f->function_name = nullptr;
    f->registers_in_use = rec->arity;
    f->function = function;
    f->defining_class = 0;
    f->line = LINE_NONE;
    f->tail_return = 0;
    VarTable* const globals = rec->scope ? rec->scope : root_globals;
    f->globals = globals;
    current_globals = globals;
    return f;
}

// Pops argc arguments into out (behind out[0] = receiver when receiver is non-null). More
// than 16 with the receiver: raises 3 and pops nothing. An empty stack raises 12 and leaves
// nil in that position. The receiver's reference is neither taken nor released.
void pop_arguments(Value receiver, Value* out, u32 argc);

// Arity and type check against the callee's description; on failure prints its line,
// releases args[0..argc-1] (each slot then 0), raises 3 and returns false (also while an
// error trap only records the raise, so callers never run a callee on released arguments).
bool check_arguments(Value callee, Value* args, u32 argc);

// Pops the callee (above its argc arguments) and calls it: a script function's frame is
// pushed; a native's, plugin's or bound native method's result is pushed. A value that
// cannot be called gives the verbose line "Call to non-callable at line %d" and nil (its
// arguments popped and released).
void call_value(u32 argc);

// Pops and releases the n arguments of a call that calls nothing (an empty stack raises 12
// once and stops).
void drop_arguments(u32 n);

// Calls a script function as a method, taking over one reference each of receiver and method.
void call_method(Value receiver, Value method, u32 argc);

// Calls a native with argc popped arguments behind an optional receiver (whose reference it
// takes over).
void call_native_function(Value entry, Value receiver, u32 argc);

// The call of an FN_ASYNC function: a new fiber whose first frame holds the arguments; the
// fiber Value is pushed and not queued.
void start_fiber_call(Value function, u32 argc);

// Type check of a native's explicit arguments on the method paths (counts: low byte
// required, next byte optional) against the signature's typed parameter words (a class
// method's word 7 holds flags, not a type). Checks no counts.
void report_argument_type(u32 counts, const NativeSignature* signature, Value* args, u32 argc);

// The type text of argument messages ("int", "number", "[float]", "int | string", ...), in
// one of four rotating static buffers.
const char* signature_type_text(TypeMask mask);

// Whether a call may go straight to the function's native code.
bool jit_signature_matches(const FunctionRecord* record, const Value* args, u32 argc);

// The type an argument has for the checks: immediates by tag, a cell by its type word (an
// array's includes its element bits).
inline TypeMask argument_type(Value v) {
    switch (v & TAG_MASK) {
    case TAG_INT: return TYPE_INT;
    case TAG_BOOL: return TYPE_BOOL;
    case TAG_CHAR: return TYPE_CHAR;
    default: return v == 0 ? TYPE_NIL : as_cell(v)->type;
    }
}

// No null argument, and every one of the first `checked` arguments of a type in its
// parameter's mask (nil passes any; a mask of 0 or no masks: no type to check). The test the
// call paths make inline before the full check_arguments, which then finds and reports the
// fault (or accepts after all).
[[gnu::always_inline]] inline bool argument_types_fit(const u32* masks, u32 checked, const Value* args, u32 argc) {
    // The types of the immediates by tag, 16 bits each (the pointer tag's entry is unused).
    constexpr u64 IMMEDIATE_TYPES =
        (u64(TYPE_INT) << (16 * TAG_INT)) | (u64(TYPE_BOOL) << (16 * TAG_BOOL)) | (u64(TYPE_CHAR) << (16 * TAG_CHAR));
    static_assert((TYPE_INT | TYPE_BOOL | TYPE_CHAR) <= 0xFFFF);
    for (u32 i = 0; i < argc; i++) {
        const Value v = args[i];
        if (v == 0) return false;
        if (masks == nullptr || i >= checked) continue;
        const u32 mask = masks[i] & ~u32(TYPE_OPTIONAL);
        if (mask == 0) continue;
        const u32 type = value_tag(v) == TAG_PTR ? as_cell(v)->type
                                                 : u32(IMMEDIATE_TYPES >> (16 * value_tag(v))) & 0xFFFF;
        if ((type & mask) == 0 && v != nil_value()) return false;
    }
    return true;
}

// argument_types_fit for a script function's parameters, every argument checked: the same
// answers, the usual case (a type the mask admits) first and nothing else on its way. A mask
// keeps its TYPE_OPTIONAL bit, which no value's type has.
[[gnu::always_inline]] inline bool script_argument_types_fit(const u32* masks, const Value* args, u32 argc) {
    constexpr u64 IMMEDIATE_TYPES =
        (u64(TYPE_INT) << (16 * TAG_INT)) | (u64(TYPE_BOOL) << (16 * TAG_BOOL)) | (u64(TYPE_CHAR) << (16 * TAG_CHAR));
    static_assert((TYPE_INT | TYPE_BOOL | TYPE_CHAR) <= 0xFFFF);
    for (u32 i = 0; i < argc; i++) {
        const Value v = args[i];
        const u32 mask = masks[i];
        u32 type;
        if (value_tag(v) != TAG_PTR) type = u32(IMMEDIATE_TYPES >> (16 * value_tag(v))) & 0xFFFF;
        else if (v != 0) type = as_cell(v)->type;
        else return false;
        if (__builtin_expect((type & mask) != 0, 1)) continue;
        // No type to check, or nil, which passes any.
        if ((mask & ~u32(TYPE_OPTIONAL)) != 0 && v != nil_value()) return false;
    }
    return true;
}

// What check_arguments finds for a script function when nothing is wrong: the count within
// required .. required + optional and argument_types_fit.
[[gnu::always_inline]] inline bool script_arguments_fit(const FunctionRecord* rec, const Value* args, u32 argc) {
    if (argc < rec->required || argc > u32(rec->required) + rec->optional) return false;
    return script_argument_types_fit(rec->param_masks, args, argc);
}

// The common method call, done straight: a receiver, every parameter given, the arguments on
// the stack and of their declared types, room for the frame. Does what call_method does for
// it (taking over the reference of the receiver, and of the method when `method_handed`; else
// the method is borrowed and retained for the call) and returns true; false with nothing
// changed otherwise, for call_method's own steps. Inline in the invoke paths.
[[gnu::always_inline]] inline bool enter_method(FiberRecord* fiber, Value receiver, Value method, u32 argc,
                                                bool method_handed) {
    if (!__builtin_expect(receiver != 0 && u32(fiber->frame_count) < fiber->frames_made, 1)) return false;
    const FunctionRecord* rec = function_record(method);
    OperandStack& s = operand_stack;
    if (!__builtin_expect(argc == rec->arity && argc < MAX_CALL_ARGUMENTS && s.depth >= argc && rec->chunk != nullptr, 1))
        return false;
    const Value* from = s.base + (s.depth - argc);
    // (argc == arity: the count fits.)
    if ((rec->flags & FN_TYPED_PARAMS) && !script_argument_types_fit(rec->param_masks, from, argc)) return false;
    // One reference for the frame, one for the register below (when not handed over).
    if (is_counted(method)) as_cell(method)->ref_count += method_handed ? 1 : 2;
    CallFrame* frame = push_frame_on(fiber, method);
    frame->defining_class = rec->defining_class;
    Value* regs = frame->registers;
    regs[0] = receiver;
    s.depth -= argc;
    for (u32 i = 0; i < argc; i++) regs[i + 1] = from[i];
    regs[argc + 1] = method;  // the reference handed to call_method
    frame->registers_in_use = u8(argc + 2);
    return true;
}

// ---- Calls from natives into scripts -------------------------------------------------------
// Each pushes the arguments (retained) and the callee, calls it on the current fiber and, when
// a frame was pushed, runs the interpreter nested with a lifted time slice until it returns.

// The caller pushed argc arguments and the callee: calls and runs it. The popped result
// (owned), or null when the fiber raised or was switched.
Value call_and_run(u32 argc);

// Calls on behalf of host code: an exception escaping the callback is reported ("[boundary]"
// warning and the exception line) and dropped, and the fiber's frames, operand stack and
// handlers are put back as they were. The callback runs as a callback run (runtime/exec/
// boundary.h, `name` its label): an operation in it that would suspend the fiber raises error
// 7, contained like any other. The result (owned); nil after a swallowed exception or without
// a current fiber.
Value boundary_call(Value callable, Value* args, i32 argc, const char* name);
// The same; *raised (when given) tells whether the callback raised.
Value boundary_call_report(Value callable, Value* args, i32 argc, const char* name, u32* raised);

// The containment step of boundary_call: reports and drops the pending exception, pops the
// frames above frame_count and the operand stack down to depth, restores the handler top and
// clears FIBER_RAISED.
void swallow_callback_error(i32 frame_count, u32 depth, i32 handler_top, const char* name);


// ---- Call instructions ---------------------------------------------------------------------

enum class CallStep : u32 {
    NEXT,    // continue after the instruction in the same frame, without a tick (flags are clear)
    ENTER,   // load the top frame, take the check path when flags are set, count a tick, dispatch
    CHECK,   // take the check path (a raised error or a switch)
    RETURN,  // continue as RETURN in the current frame: the result is on top of the stack
};

CallStep op_call(u32 argc);                        // CALL
CallStep op_call_typed(u32 argc);                  // CALL_TYPED
CallStep op_call_global(Value name, u32 argc);     // CALL_GLOBAL (name: the name constant)
CallStep op_call_self(u32 argc);                   // CALL_SELF
CallStep op_tail_self(u32 argc);                   // TAIL_SELF (always ENTER at ip 0)
CallStep op_tail_call(u32 argc);                   // TAIL_CALL
void op_push_builtin(u32 module, u32 function);    // PUSH_BUILTIN
CallStep op_call_builtin(u32 module, u32 function, u32 n);  // CALLn_BUILTIN, n = 0..5
// The forms of validated code that pass a local to a one-argument native (GET_LOCAL, then
// CALL1_BUILTIN, then what `after` points at): the local's value is the argument, never
// pushed. Each returns how far to advance from `after` when it also did the instruction there,
// 0 when the result was pushed and the instruction at `after` is still to run, -1 when the call
// ended as CALL1_BUILTIN's does with CHECK.
// - op_call_builtin_local: only the call (the result is pushed).
// - op_call_builtin_local_into: SET_LOCAL d / SET_LOCAL0..3 at `after`: the result goes into
//   the frame's register (a boxed scalar is pushed for the store to copy).
// - op_call_builtin_local_nil: IS_NIL or IS_NOT_NIL and JUMP_IF_FALSE at `after`: the result is
//   tested and released, and the jump taken or not.
using LocalNativeCall = i32 (*)(u32 module, u32 function, Value local, CallFrame* frame, const u8* after);
i32 op_call_builtin_local(u32 module, u32 function, Value local, CallFrame* frame, const u8* after);
i32 op_call_builtin_local_into(u32 module, u32 function, Value local, CallFrame* frame, const u8* after);
i32 op_call_builtin_local_nil(u32 module, u32 function, Value local, CallFrame* frame, const u8* after);

}  // namespace tarvik
