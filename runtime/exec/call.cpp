// Calling values and the logic of the call instructions.
#include "runtime/exec/call.h"

#include <cstdio>
#include <cstring>

#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/exec/boundary.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/class.h"
#include "runtime/exec/interp.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"

namespace tarvik {

FfiCallFn call_ffi_function_hook = nullptr;

namespace {

// Whether the fiber's frames are all in use (at its --frames= limit); otherwise the next frame
// exists afterwards (it is made on first use).
inline bool frames_full(FiberRecord* f) { return !fiber_frame_room(f); }

#define TV_CALL_LIKELY(x) __builtin_expect(!!(x), 1)

// Pops one value; an empty stack raises 12 and gives nil.
inline Value pop_or_nil() {
    OperandStack& s = operand_stack;
    if (s.depth != 0) {
        Value v = s.base[--s.depth];
        s.base[s.depth] = 0;
        return v;
    }
    raise_code(ERR_STACK);
    return nil_value();
}

// Pops argc values into out[argc-1] .. out[0]: in one step when the stack holds them all, else
// one by one (the missing ones raise 12 and arrive as nil).
inline void pop_into(Value* out, u32 argc) {
    OperandStack& s = operand_stack;
    if (s.depth >= argc) {
        s.depth -= argc;
        Value* from = s.base + s.depth;
        for (u32 i = 0; i < argc; i++) {
            out[i] = from[i];
            from[i] = 0;
        }
        return;
    }
    for (u32 i = argc; i > 0; i--) out[i - 1] = pop_or_nil();
}

// Releases args[0..n-1], setting each to 0.
void release_args(Value* args, u32 n) {
    for (u32 i = 0; i < n; i++) {
        Value v = args[i];
        args[i] = 0;
        release_value(v);
    }
}

// The count messages of the interpreted call paths (both through print_info).
[[gnu::cold]] void count_mismatch(u32 required, u32 arity, u32 argc) {
    if (argc < required) {
        print_info("Function expects at least %d arguments, got %d\n", int(required), int(argc));
    } else {
        print_info("Function expects at most %d arguments, got %d\n", int(arity), int(argc));
    }
    raise_code(ERR_INVALID_ARGUMENTS);
}

inline u32 frame_line() {
    CallFrame* f = fiber_top_frame(current_fiber);
    return f ? f->line : LINE_NONE;
}

// What check_arguments finds for a native when nothing is wrong, tested inline: the count
// within its required and optional arguments, no null argument, every checked argument's type
// in its parameter's mask (nil passes any). False sends the caller to check_arguments.
inline bool native_arguments_fit(const NativeEntry* e, const Value* args, u32 argc) {
    const u32 required = native_required_args(e);
    if (argc < required || argc > required + native_optional_args(e)) return false;
    const NativeSignature* sig = native_signature(e);
    return argument_types_fit(sig ? sig->masks + 1 : nullptr, NATIVE_CHECKED_PARAMS, args, argc);
}

// The interpreted call of a plain function whose reference `callee` passes to the new frame:
// count check, frame, arguments from the stack, nil up to the arity, optional type check.
CallStep interpreted_call(Value callee, u32 argc, bool check_types) {
    FiberRecord* fiber = current_fiber;
    FunctionRecord* rec = function_record(callee);
    if (rec->chunk == nullptr) {
        // A function record without a body cannot run.
        release_value(callee);
        raise_code(ERR_RUNTIME);
        return CallStep::CHECK;
    }
    if (argc < rec->required || argc > rec->arity) {
        release_value(callee);
        count_mismatch(rec->required, rec->arity, argc);
        return CallStep::CHECK;
    }
    if (frames_full(fiber)) {
        release_value(callee);
        raise_code(ERR_STACK);
        return CallStep::CHECK;
    }
    CallFrame* frame = push_frame_on(fiber, callee);
    Value* regs = frame->registers;
    pop_into(regs, argc);
    for (u32 i = argc; i < rec->arity; i++) regs[i] = nil_value();
    if (check_types && (rec->flags & FN_TYPED_PARAMS) && !script_arguments_fit(rec, regs, argc) &&
        !check_arguments(callee, regs, argc))
        return CallStep::CHECK;  // the check path unwinds the new frame
    return CallStep::ENTER;
}

// The native-code path: the arguments lie at args (on the stack); the caller pops them and
// the callee. Returns NEXT or CHECK.
CallStep native_code_call(FunctionRecord* rec, u32 argc, bool callee_on_stack) {
    Value args[MAX_CALL_ARGUMENTS];
    Value callee = callee_on_stack ? pop_or_nil() : 0;
    pop_into(args, argc);
    Value result;
    {
        // Should the program end inside the compiled code (a fiber waiting above it), the
        // exit releases what this frame holds.
        HeldByCaller held_args(args, argc);
        HeldByCaller held_callee(&callee, 1);
        result = rec->jit_code(args, int64_t(argc));
    }
    release_args(args, argc);
    release_value(callee);
    if (current_fiber->flags & FIBER_RAISED) {
        release_value(result);
        return CallStep::CHECK;
    }
    push_owned(result);
    return (current_fiber->flags & (FIBER_RAISED | FIBER_SWITCH)) ? CallStep::CHECK : CallStep::NEXT;
}

// Pops the top frame as a return does: its registers and function are released and the try
// handlers it made are dropped (their pending values released).
void leave_frame(FiberRecord* fiber) {
    fiber->frames[fiber->frame_count - 1]->tail_return = 0;
    leave_top_frame(fiber);
    const i32 remaining = fiber->frame_count;
    // A host fiber (the exit pass's, say) has no frame under the callback it ran.
    VarTable* globals = remaining > 0 ? fiber->frames[remaining - 1]->globals : nullptr;
    current_globals = globals ? globals : root_globals;
}

// After call_value in a call instruction: enter the top frame (the callee's, or the caller's
// again when the callee ran at once).
inline CallStep after_call_value() { return CallStep::ENTER; }

}  // namespace

// ---- Frames and arguments ----------------------------------------------------------------------

CallFrame* push_call_frame(Value function) {
    FiberRecord* fiber = current_fiber;
    if (fiber == nullptr || fiber->frames == nullptr) return nullptr;
    if (frames_full(fiber)) {
        raise_code(ERR_STACK);
        return nullptr;
    }
    retain_value(function);
    return push_frame_on(fiber, function);
}

void pop_arguments(Value receiver, Value* out, u32 argc) {
    u32 base = receiver != 0 ? 1 : 0;
    if (argc + base > MAX_CALL_ARGUMENTS) {
        raise_code(ERR_INVALID_ARGUMENTS);
        return;
    }
    if (base) out[0] = receiver;
    pop_into(out + base, argc);
}

// ---- Checks --------------------------------------------------------------------------------------

bool check_arguments(Value callee, Value* args, u32 argc) {
    if (!is_ptr(callee)) return true;
    const HeapCell* c = as_cell(callee);
    u32 required = 0, optional = 0, limit = 0;
    const u32* masks = nullptr;
    switch (c->type) {
    case TYPE_FUNCTION: {
        const FunctionRecord* rec = function_record(callee);
        if (rec == nullptr) return true;
        required = rec->required;
        optional = rec->optional;
        masks = rec->param_masks;
        limit = required + optional;
        break;
    }
    case TYPE_BUILTIN: {
        required = native_required_args(c);
        optional = native_optional_args(c);
        const NativeSignature* sig = native_signature(c);
        masks = sig ? sig->masks + 1 : nullptr;
        limit = NATIVE_CHECKED_PARAMS;
        break;
    }
    case TYPE_FFI_FUNCTION: {
        // Plugin records: u32 parameter count (255 = unchecked) and masks; the plugin layer
        // checks its own calls until its record is known here.
        return true;
    }
    default: return true;
    }
    bool fail = false;
    if (argc < required) {
        print_error("Function expects at least %d arguments, got %d\n", int(required), int(argc));
        fail = true;
    } else if (argc > required + optional) {
        print_info("Function expects at most %d arguments, got %d\n", int(required + optional), int(argc));
        fail = true;
    }
    if (!fail) {
        for (u32 i = 0; i < argc; i++) {
            if (args[i] == 0) {
                print_error("Argument %d is NULL (malformed bytecode / stack imbalance)\n", int(i + 1));
                fail = true;
                break;
            }
        }
    }
    if (!fail && masks != nullptr) {
        for (u32 i = 0; i < argc && i < limit; i++) {
            u32 mask = masks[i] & ~u32(TYPE_OPTIONAL);
            if (mask == 0 || args[i] == nil_value()) continue;
            u32 type = argument_type(args[i]);
            if ((type & mask) == 0) {
                print_info("Argument %d: expected %s, got %s\n", int(i + 1), signature_type_text(mask),
                           signature_type_text(type));
                fail = true;
                break;
            }
        }
    }
    if (fail) {
        release_args(args, argc);
        raise_code(ERR_INVALID_ARGUMENTS);
        return false;
    }
    return true;
}

void report_argument_type(u32 counts, const NativeSignature* signature, Value* args, u32 argc) {
    if (((counts >> 8) & 0xFF) == NATIVE_VARIADIC || argc == 0 || signature == nullptr) return;
    const u32 words = native_typed_parameter_words(signature);
    for (u32 i = 1; i <= argc && i <= words; i++) {
        u32 mask = signature->masks[i] & ~u32(TYPE_OPTIONAL);
        Value a = args[i - 1];
        if (mask == 0 || a == 0 || a == nil_value()) continue;
        u32 type = argument_type(a);
        if ((type & mask) == 0) {
            print_info("Argument %d: expected %s, got %s\n", int(i), signature_type_text(mask),
                       signature_type_text(type));
            release_args(args, argc);
            raise_code(ERR_INVALID_ARGUMENTS);
            return;
        }
    }
}

const char* signature_type_text(TypeMask mask) {
    static char buffers[4][256];
    static u32 next = 0;
    if (mask == 0xFFFFFFFFu) return "any";
    switch (mask) {
    case TYPE_FLOAT: return "float";
    case TYPE_INT: return "int";
    case TYPE_INT | TYPE_FLOAT: return "number";
    case TYPE_STRING: return "string";
    case TYPE_ARRAY: return "array";
    default: break;
    }
    if ((mask & TYPE_ARRAY) && (mask & ~u32(TYPE_ARRAY)) != 0) {
        const char* inner = signature_type_text(mask & ~u32(TYPE_ARRAY));
        char* out = buffers[next];
        next = (next + 1) & 3;
        snprintf(out, 256, "[%s]", inner);
        return out;
    }
    switch (mask) {
    case TYPE_NIL: return "nil";
    case TYPE_CHAR: return "char";
    case TYPE_OBJECT: return "object";
    case TYPE_BOOL: return "bool";
    case TYPE_BLOCK: return "block";
    case TYPE_FUNCTION: return "function";
    case TYPE_BUILTIN: return "builtin_function";
    case TYPE_FIBER: return "fiber";
    case TYPE_FFI_FUNCTION: return "ffi_function";
    case TYPE_CLASS: return "class";
    case TYPE_INSTANCE: return "instance";
    case TYPE_STREAM: return "stream";
    default: break;
    }
    static const struct {
        u32 bit;
        const char* name;
    } ORDER[] = {
        {TYPE_INT, "int"}, {TYPE_FLOAT, "float"}, {TYPE_STRING, "string"}, {TYPE_ARRAY, "array"},
        {TYPE_OBJECT, "object"}, {TYPE_BOOL, "bool"}, {TYPE_NIL, "nil"}, {TYPE_CLASS, "class"},
        {TYPE_FUNCTION, "function"}, {TYPE_BLOCK, "block"}, {TYPE_INSTANCE, "instance"},
        {TYPE_CHAR, "char"}, {TYPE_BUILTIN, "builtin_function"}, {TYPE_FFI_FUNCTION, "ffi_function"},
        {TYPE_FIBER, "fiber"}, {TYPE_STREAM, "stream"},
    };
    char* out = buffers[next];
    next = (next + 1) & 3;
    out[0] = 0;
    size_t used = 0;
    for (const auto& o : ORDER) {
        if (!(mask & o.bit)) continue;
        int n = snprintf(out + used, 256 - used, "%s%s", used ? " | " : "", o.name);
        if (n < 0 || used + size_t(n) >= 256) break;
        used += size_t(n);
    }
    return used ? out : "unknown";
}

bool jit_signature_matches(const FunctionRecord* rec, const Value* args, u32 argc) {
    // A patched function runs its forward target; a fiber function starts a fiber.
    if (argc != rec->arity || rec->forward != 0 || (rec->flags & FN_ASYNC)) return false;
    if (argc == 0) return true;
    for (u32 i = 0; i < argc; i++) {
        u32 want = rec->param_masks[i] & ~u32(TYPE_OPTIONAL);
        u32 type = argument_type(args[i]);
        if (type != want) return false;
        // Compiled code takes int parameters as immediates: a boxed int goes to the interpreter.
        if (want == TYPE_INT && !is_immediate_int(args[i])) return false;
        if ((want & 0xFFFF) == (TYPE_ARRAY | TYPE_FLOAT) && !(as_cell(args[i])->flags & CELL_TYPED)) return false;
    }
    if (rec->jit_class_guards != nullptr) {
        for (u32 i = 0; i < argc; i++) {
            Value guard = rec->jit_class_guards[i];
            if (guard == 0) continue;
            if (!is_instance(args[i]) || instance_record(args[i])->class_value != guard) return false;
        }
    }
    return true;
}

// ---- Calling values ------------------------------------------------------------------------------

void call_native_function(Value entry, Value receiver, u32 argc) {
    u32 base = receiver != 0 ? 1 : 0;
    u32 n = argc + base;
    if (n > MAX_CALL_ARGUMENTS) {
        release_value(receiver);
        raise_code(ERR_INVALID_ARGUMENTS);
        return;
    }
    Value args[MAX_CALL_ARGUMENTS];
    if (base) args[0] = receiver;
    pop_into(args + base, argc);
    if (!check_arguments(entry, args + base, argc) || (current_fiber && (current_fiber->flags & FIBER_RAISED))) {
        if (base) release_value(args[0]);
        // A raise that did not come from the check leaves the explicit arguments in place.
        release_args(args + base, argc);
        return;
    }
    Value result = native_function(as_cell(entry))(args, n);
    if (result != 0) push_owned(result);
    release_args(args, n);
}

void call_method(Value receiver, Value method, u32 argc) {
    FiberRecord* fiber = current_fiber;
    // The common call straight (frames == null: frames_made is 0); the rest takes the steps below.
    if (fiber != nullptr && enter_method(fiber, receiver, method, argc, true)) return;
    if (fiber == nullptr || fiber->frames == nullptr) {
        release_value(receiver);
        release_value(method);
        return;
    }
    if (frames_full(fiber) || function_record(method)->chunk == nullptr) {
        raise_code(frames_full(fiber) ? ERR_STACK : ERR_RUNTIME);
        release_value(receiver);
        release_value(method);
        return;
    }
    FunctionRecord* rec = function_record(method);
    retain_value(method);
    CallFrame* frame = push_frame_on(fiber, method);
    frame->defining_class = rec->defining_class;
    Value* regs = frame->registers;
    u32 base = receiver != 0 ? 1 : 0;
    if (argc + base > MAX_CALL_ARGUMENTS) {
        raise_code(ERR_INVALID_ARGUMENTS);
    } else {
        if (base) regs[0] = receiver;
        pop_into(regs + base, argc);
    }
    if (fiber->flags & FIBER_RAISED) {
        // Nothing of the call survives: the registers filled so far are released.
        u32 filled = argc + base <= MAX_CALL_ARGUMENTS ? argc + base : 0;
        if (filled == 0 && base) release_value(receiver);
        release_args(regs, filled);
        frame->registers_in_use = 0;
        release_value(method);
        return;
    }
    if (argc < rec->required || argc > rec->arity) {
        frame->registers_in_use = u8(argc + base);
        release_value(method);
        count_mismatch(rec->required, rec->arity, argc);
        return;
    }
    if (rec->flags & FN_TYPED_PARAMS) {
        if ((!script_arguments_fit(rec, regs + base, argc) && !check_arguments(method, regs + base, argc)) ||
            (fiber->flags & FIBER_RAISED)) {
            frame->registers_in_use = u8(base);
            release_value(method);
            return;
        }
    }
    for (u32 i = base + argc; i < base + rec->arity; i++) regs[i] = nil_value();
    regs[base + rec->arity] = method;  // the reference handed to call_method
    frame->registers_in_use = u8(base + rec->arity + 1);
}

void start_fiber_call(Value function, u32 argc) {
    Value fiber_value = new_fiber(function);
    if (!is_fiber(fiber_value)) {
        push_owned(fiber_value);
        return;
    }
    FiberRecord* f = fiber_record(fiber_value);
    FunctionRecord* rec = function_record(function);
    if (f->frames == nullptr || !fiber_frame_room(f)) {
        push_owned(fiber_value);
        return;
    }
    VarTable* saved_scope = current_globals;
    retain_value(function);
    CallFrame* frame = push_frame_on(f, function);
    current_globals = saved_scope;  // the caller keeps running in its own scope
    if (argc > MAX_CALL_ARGUMENTS) {
        raise_code(ERR_INVALID_ARGUMENTS);
    } else {
        pop_into(frame->registers, argc);
        for (u32 i = argc; i < rec->arity; i++) frame->registers[i] = nil_value();
        if (frame->registers_in_use < argc) frame->registers_in_use = u8(argc);
        check_arguments(function, frame->registers, argc);
    }
    push_owned(fiber_value);
}

void drop_arguments(u32 n) {
    OperandStack& s = operand_stack;
    for (u32 i = 0; i < n; i++) {
        if (s.depth == 0) {
            raise_code(ERR_STACK);
            return;
        }
        Value v = s.base[--s.depth];
        s.base[s.depth] = 0;
        release_value(v);
    }
}

void call_value(u32 argc) {
    Value callee = pop_or_nil();
    if (callee != 0 && is_function(callee) && function_record(callee)->forward != 0) {
        Value target = function_record(callee)->forward;
        retain_value(target);
        release_value(callee);
        callee = target;
    }
    u32 type = is_ptr(callee) ? as_cell(callee)->type : 0;
    switch (type) {
    case TYPE_BUILTIN:
        call_native_function(callee, 0, argc);
        break;
    case TYPE_FFI_FUNCTION:
        if (call_ffi_function_hook != nullptr) {
            call_ffi_function_hook(callee, argc);
        } else {
            drop_arguments(argc);
            raise_code(ERR_RUNTIME);
        }
        break;
    case TYPE_BOUND_METHOD: {
        BoundMethod* bm = bound_method_record(callee);
        Value method = bm ? bm->method : 0;
        Value receiver = bm ? bm->receiver : 0;
        if (method == 0) {
            raise_code(ERR_RUNTIME);
            break;
        }
        if (is_function(method)) {
            retain_value(receiver);
            retain_value(method);
            call_method(receiver, method, argc);
            break;
        }
        u32 base = receiver != 0 ? 1 : 0;
        if (argc + base > MAX_CALL_ARGUMENTS) {
            raise_code(ERR_INVALID_ARGUMENTS);
            break;
        }
        if (!is_cell_of(method, TYPE_BUILTIN)) {
            // A bound method over something that is no script function and no native.
            drop_arguments(argc);
            raise_code(ERR_RUNTIME);
            break;
        }
        Value args[MAX_CALL_ARGUMENTS];
        if (base) {
            retain_value(receiver);  // the slot owns one reference while the native borrows it
            args[0] = receiver;
        }
        pop_into(args + base, argc);
        bool passed = check_arguments(method, args + base, argc);
        u32 n = argc + base;
        if (!passed || (current_fiber && (current_fiber->flags & FIBER_RAISED))) {
            if (base) release_value(args[0]);
            release_args(args + base, argc);
            break;
        }
        Value result = native_function(as_cell(method))(args, n);
        if (result != 0) push_owned(result);
        release_args(args, n);
        break;
    }
    case TYPE_FUNCTION: {
        if (!is_function(callee) || function_record(callee)->chunk == nullptr) goto not_callable;
        FunctionRecord* rec = function_record(callee);
        if (rec->flags & FN_ASYNC) {
            start_fiber_call(callee, argc);
            break;
        }
        FiberRecord* fiber = current_fiber;
        if (fiber == nullptr || fiber->frames == nullptr) break;
        if (frames_full(fiber)) {
            raise_code(ERR_STACK);
            break;
        }
        if (argc > MAX_CALL_ARGUMENTS) {
            raise_code(ERR_INVALID_ARGUMENTS);
            break;
        }
        retain_value(callee);
        CallFrame* frame = push_frame_on(fiber, callee);
        pop_into(frame->registers, argc);
        if (frame->registers_in_use < argc) frame->registers_in_use = u8(argc);
        check_arguments(callee, frame->registers, argc);
        break;
    }
    default:
    not_callable:
        // No error: the call gives nil, and its arguments go as after any other call.
        print_info("Call to non-callable at line %d\n", int(frame_line()));
        drop_arguments(argc);
        push_owned(nil_value());
        break;
    }
    release_value(callee);
}

// ---- Call instructions ---------------------------------------------------------------------------

namespace {

// Calls the callee on top of the stack (below it its argc arguments): a plain function directly
// (its native code when the arguments fit its signature, else interpreted, checking argument
// types when asked), anything else through call_value.
CallStep call_on_stack(Value callee, u32 argc, bool check_types) {
    OperandStack& s = operand_stack;
    if (is_plain_function(callee)) {
        FunctionRecord* rec = function_record(callee);
        if (rec->jit_code != nullptr && jit_signature_matches(rec, &s.base[s.depth - 1 - argc], argc))
            return native_code_call(rec, argc, true);
        s.depth--;
        s.base[s.depth] = 0;
        return interpreted_call(callee, argc, check_types);
    }
    call_value(argc);
    return after_call_value();
}

}  // namespace

CallStep op_call(u32 argc) {
    OperandStack& s = operand_stack;
    if (s.depth <= argc) {
        raise_code(ERR_STACK);
        return CallStep::CHECK;
    }
    Value callee = s.base[s.depth - 1];
    if (callee == 0) {
        raise_code(ERR_TYPE_MISMATCH);
        return CallStep::CHECK;
    }
    return call_on_stack(callee, argc, true);
}

CallStep op_call_typed(u32 argc) {
    OperandStack& s = operand_stack;
    if (s.depth <= argc || s.base[s.depth - 1] == 0) return op_call(argc);
    return call_on_stack(s.base[s.depth - 1], argc, false);
}

CallStep op_call_global(Value name, u32 argc) {
    VarTable* scope = current_globals ? current_globals : root_globals;
    Value v = scope ? var_table_lookup(scope, name_key(name)) : 0;
    if (v == 0) v = nil_value();
    OperandStack& s = operand_stack;
    if (is_plain_function(v)) {
        FunctionRecord* rec = function_record(v);
        if (rec->jit_code != nullptr && s.depth >= argc &&
            jit_signature_matches(rec, &s.base[s.depth - argc], argc))
            return native_code_call(rec, argc, false);
        retain_value(v);
        return interpreted_call(v, argc, true);
    }
    if (!operand_stack_room()) {
        raise_code(ERR_STACK);
        return CallStep::CHECK;
    }
    retain_value(v);
    s.base[s.depth++] = v;
    call_value(argc);
    return after_call_value();
}

CallStep op_call_self(u32 argc) {
    FiberRecord* fiber = current_fiber;
    CallFrame* top = fiber_top_frame(fiber);
    Value callee = top ? top->function : 0;
    if (!is_function(callee)) {
        raise_code(ERR_RUNTIME);
        return CallStep::CHECK;
    }
    FunctionRecord* rec = function_record(callee);
    if (frames_full(fiber)) {
        raise_code(ERR_STACK);
        return CallStep::CHECK;
    }
    if (argc < rec->required || argc > rec->arity) {
        count_mismatch(rec->required, rec->arity, argc);
        return CallStep::CHECK;
    }
    retain_value(callee);
    CallFrame* frame = push_frame_on(fiber, callee);
    pop_into(frame->registers, argc);
    for (u32 i = argc; i < rec->arity; i++) frame->registers[i] = nil_value();
    return CallStep::ENTER;
}

CallStep op_tail_self(u32 argc) {
    CallFrame* frame = fiber_top_frame(current_fiber);
    frame->ip = 0;
    u32 in_use = frame->registers_in_use;
    Value* regs = frame->registers;
    if (argc > FRAME_REGISTER_COUNT) argc = FRAME_REGISTER_COUNT;
    for (u32 i = argc; i > 0; i--) {
        u32 r = i - 1;
        Value v = pop_or_nil();
        if (r < in_use) {
            Value old = regs[r];
            regs[r] = v;
            release_value(old);
        } else {
            regs[r] = v;
        }
    }
    for (u32 r = argc; r < in_use; r++) {
        Value old = regs[r];
        regs[r] = 0;
        release_value(old);
    }
    frame->registers_in_use = u8(argc);
    return CallStep::ENTER;
}

CallStep op_tail_call(u32 argc) {
    FiberRecord* fiber = current_fiber;
    Value callee = pop_or_nil();
    if (is_plain_function(callee)) {
        FunctionRecord* rec = function_record(callee);
        if (argc < rec->required || argc > rec->arity) {
            release_value(callee);
            count_mismatch(rec->required, rec->arity, argc);
            return CallStep::CHECK;
        }
        CallFrame* frame = fiber_top_frame(fiber);
        Value args[FRAME_REGISTER_COUNT];
        if (argc > FRAME_REGISTER_COUNT) argc = FRAME_REGISTER_COUNT;
        pop_into(args, argc);
        Value old_function = frame->function;
        frame->chunk = rec->chunk;
        frame->ip = 0;
        frame->function = callee;
        frame->defining_class = 0;
        frame->function_name = nullptr;
        frame->globals = rec->scope ? rec->scope : root_globals;
        current_globals = frame->globals;
        u32 old_in_use = frame->registers_in_use;
        for (u32 r = 0; r < old_in_use; r++) {
            Value old = frame->registers[r];
            frame->registers[r] = 0;
            release_value(old);
        }
        release_value(old_function);
        memcpy(frame->registers, args, argc * sizeof(Value));
        for (u32 i = argc; i < rec->arity; i++) frame->registers[i] = nil_value();
        frame->registers_in_use = rec->arity > argc ? rec->arity : u8(argc);
        if ((rec->flags & FN_TYPED_PARAMS) && !check_arguments(callee, frame->registers, argc))
            return CallStep::CHECK;
        return CallStep::ENTER;
    }
    // Any other callee. Its frame, when it gets one, takes the place of the current frame, so
    // that its result goes straight to the current frame's caller, whether or not it suspends
    // on the way.
    push_owned(callee);
    i32 frames_before = fiber->frame_count;
    call_value(argc);
    if (fiber->flags & FIBER_RAISED) return CallStep::CHECK;
    if (fiber->frame_count > frames_before) {
        CallFrame* current = fiber->frames[frames_before - 1];
        CallFrame* callee_frame = fiber->frames[frames_before];
        // The current frame's registers and function go; the callee's frame moves down.
        for (u32 r = 0; r < current->registers_in_use; r++) {
            Value old = current->registers[r];
            current->registers[r] = 0;
            release_value(old);
        }
        Value old_function = current->function;
        u32 in_use = callee_frame->registers_in_use;
        current->chunk = callee_frame->chunk;
        current->ip = callee_frame->ip;
        memcpy(current->registers, callee_frame->registers, in_use * sizeof(Value));
        memset(callee_frame->registers, 0, in_use * sizeof(Value));
        current->registers_in_use = u8(in_use);
        current->defining_class = callee_frame->defining_class;
        current->function = callee_frame->function;
        current->globals = callee_frame->globals;
        current->line = callee_frame->line;
        current->function_name = callee_frame->function_name;
        current->tail_return = 0;
        callee_frame->registers_in_use = 0;
        callee_frame->function = 0;
        callee_frame->defining_class = 0;
        fiber->frame_count = frames_before;
        release_value(old_function);
        return CallStep::ENTER;
    }
    if (fiber->flags & FIBER_SWITCH) {
        // A native suspended the fiber: the value it resumes with is this frame's result.
        // With a caller below, this frame returns now without a value; the fiber then resumes
        // in the caller, after its call, with that value as the call's result. The bottom
        // frame is marked instead, and returns the value when the fiber resumes.
        if (fiber->frame_count > 1) {
            leave_frame(fiber);
        } else {
            fiber_top_frame(fiber)->tail_return = 1;
        }
        return CallStep::CHECK;
    }
    return CallStep::RETURN;
}

void op_push_builtin(u32 module, u32 function) {
    NativeEntry* e = builtin_entry(module, function);
    push_owned(e ? cell_value(e) : nil_value());
}

namespace {

// How a native call ended, and its result (0 for none), not yet pushed.
struct NativeOutcome {
    CallStep step;
    Value result;
};

// The native call once its N arguments are off the stack (owned by args): the signature test
// that passes inline, the full check otherwise, the call, the arguments released. The result
// (0 for none) is handed back, not pushed.
template <u32 N>
[[gnu::always_inline]] inline NativeOutcome call_native(NativeEntry* entry, Value* args, bool stack_held_them) {
    // A short stack (pop_into raised) or arguments the full check rejects end the call; so does
    // a fiber cut short by the end of the program (decided in a destructor that a release just
    // before the call ran): nothing of the interrupted code runs on.
    if (!stack_held_them || (!native_arguments_fit(entry, args, N) && !check_arguments(cell_value(entry), args, N)) ||
        (current_fiber->flags & FIBER_RAISED)) {
        release_args(args, N);
        return {CallStep::CHECK, 0};
    }
    const Value result = native_function(entry)(args, N);
    for (u32 i = 0; i < N; i++) release_value(args[i]);
    return {(current_fiber->flags & (FIBER_RAISED | FIBER_SWITCH)) ? CallStep::CHECK : CallStep::NEXT, result};
}

// The same with the result pushed, as a call instruction leaves it.
template <u32 N>
[[gnu::always_inline]] inline CallStep call_native_with(NativeEntry* entry, Value* args, bool stack_held_them) {
    const NativeOutcome out = call_native<N>(entry, args, stack_held_them);
    if (out.result != 0) push_owned(out.result);
    return out.step;
}

// The entry of a native call in validated code, where the validator found it.
inline NativeEntry* validated_entry(u32 module, u32 function) {
    return &BuiltinModules[module]->entries[function];
}

// One path per argument count, so that moving the arguments off the stack, the signature test
// that passes and the release afterwards are straight-line code: a native call is often the
// whole work of a loop turn (reading a line, testing for input).
template <u32 N>
[[gnu::always_inline]] inline CallStep call_builtin_with(u32 module, u32 function) {
    NativeEntry* entry = builtin_entry(module, function);
    if constexpr (N == 0) {
        if (native_required_args(entry) != 0) {
            raise_code(ERR_INVALID_ARGUMENTS);
            return CallStep::CHECK;
        }
        return call_native_with<0>(entry, nullptr, true);
    } else {
        Value args[N];
        const bool stack_held_them = operand_stack.depth >= N;
        pop_into(args, N);
        return call_native_with<N>(entry, args, stack_held_them);
    }
}

}  // namespace

CallStep op_call_builtin(u32 module, u32 function, u32 n) {
    switch (n) {
    case 0: return call_builtin_with<0>(module, function);
    case 1: return call_builtin_with<1>(module, function);
    case 2: return call_builtin_with<2>(module, function);
    case 3: return call_builtin_with<3>(module, function);
    case 4: return call_builtin_with<4>(module, function);
    default: return call_builtin_with<5>(module, function);
    }
}

namespace {

// The call of a local-argument form: the local retained as the argument, the native called.
[[gnu::always_inline]] inline NativeOutcome call_with_local(u32 module, u32 function, Value local) {
    retain_value(local);
    Value args[1] = {local};
    return call_native<1>(validated_entry(module, function), args, true);
}

// What a local-argument form does when the call did not end with a result in hand: the
// result, if any, is pushed, and the instruction after the call runs (0) or the check path
// takes over (-1).
[[gnu::always_inline]] inline i32 pushed(const NativeOutcome& out) {
    if (out.result != 0) push_owned(out.result);
    return out.step == CallStep::NEXT ? 0 : -1;
}

}  // namespace

i32 op_call_builtin_local(u32 module, u32 function, Value local, CallFrame*, const u8*) {
    return pushed(call_with_local(module, function, local));
}

i32 op_call_builtin_local_nil(u32 module, u32 function, Value local, CallFrame*, const u8* test) {
    const NativeOutcome out = call_with_local(module, function, local);
    // An instance is left to the test itself: releasing it may run a destructor, after which
    // the test's own jump looks at the fiber's flags.
    if (__builtin_expect(out.step != CallStep::NEXT || out.result == 0 || is_cell_of(out.result, TYPE_INSTANCE), 0))
        return pushed(out);
    // The test IS_NIL makes (a nil cell: nil itself, or a cell of its type), then the
    // JUMP_IF_FALSE after it, which jumps when the test fails.
    const bool nil = is_ptr(out.result) && as_cell(out.result)->type == TYPE_NIL;
    release_value(out.result);
    const bool holds = nil == (*test == OP_IS_NIL);
    return holds ? 4 : 4 + i32(read_u16_le(test + 2));
}

i32 op_call_builtin_local_into(u32 module, u32 function, Value local, CallFrame* frame, const u8* store) {
    const NativeOutcome out = call_with_local(module, function, local);
    // A boxed scalar result follows the store's copy rules: the store instruction takes it.
    if (__builtin_expect(out.step != CallStep::NEXT || out.result == 0 || is_boxed_scalar(out.result), 0))
        return pushed(out);
    const bool wide = *store == OP_SET_LOCAL;
    store_register(frame, frame->registers, wide ? store[1] : u8(*store - OP_SET_LOCAL0), out.result);
    return wide ? 2 : 1;
}

// ---- Calls from natives into scripts -------------------------------------------------------------

namespace {

// Runs the frame call_value pushed (when it pushed one) to its return, with the fiber's slice
// lifted so that a long callee is not cut off.
void run_pushed_call(FiberRecord* fiber, i32 frames_before) {
    if (fiber->frame_count <= frames_before || (fiber->flags & (FIBER_RAISED | FIBER_SWITCH))) return;
    const u32 saved_slice = fiber->time_slice;
    fiber->time_slice = LIFTED_TIME_SLICE;
    run_interpreter(true);
    fiber->time_slice = saved_slice;
}

}  // namespace

Value call_and_run(u32 argc) {
    FiberRecord* fiber = current_fiber;
    if (fiber == nullptr) return 0;
    const i32 frames_before = fiber->frame_count;
    call_value(argc);
    run_pushed_call(fiber, frames_before);
    if (fiber->flags & (FIBER_RAISED | FIBER_SWITCH)) return 0;
    return pop_or_nil();
}

namespace {

// Lets go of what a callback left on the fiber above the marks taken before it ran: its
// frames, its operands and its try handlers.
void drop_callback_leftovers(FiberRecord* fiber, i32 frame_count, u32 depth, i32 handler_top) {
    while (fiber->frame_count > frame_count) leave_frame(fiber);
    while (operand_stack.depth > depth) release_value(pop_or_nil());
    while (fiber->handler_top > handler_top) drop_top_handler(fiber);
}

}  // namespace

void swallow_callback_error(i32 frame_count, u32 depth, i32 handler_top, const char* name) {
    FiberRecord* fiber = current_fiber;
    // A throw with no try anywhere on the fiber (a host fiber's callback, a destructor released
    // outside every try) is no callback's to contain: it ends the program as an error there
    // does, reported while the callback's frames still stand.
    if (handler_top < 0 && end_at_uncaught_exception()) {
        drop_callback_leftovers(fiber, frame_count, depth, handler_top);
        fiber->flags |= FIBER_RAISED;
        return;
    }
    // The program is ending (its end decided in the callback, or before it: the fiber was cut
    // short): that is no callback's to contain. The callback's frames, operands and handlers
    // go now, and the fiber stays marked so that every caller returns promptly. (A thrown
    // exception still is contained.)
    if (fiber != nullptr && program_end_pending() && fiber->pending_exception == 0) {
        drop_callback_leftovers(fiber, frame_count, depth, handler_top);
        fiber->flags |= FIBER_RAISED;
        return;
    }
    if (name != nullptr) {
        print_warning("[boundary] '%s' callback raised (swallowed)\n", name);
    } else {
        print_warning("[boundary] callback raised exception (swallowed)\n");
    }
    if (fiber == nullptr) return;
    Value exception = fiber->pending_exception;
    fiber->pending_exception = 0;
    fiber->flags &= u8(~FIBER_RAISED);
    if (exception != 0) {
        print_exception(exception);
        release_value(exception);
    }
    drop_callback_leftovers(fiber, frame_count, depth, handler_top);
    fiber->handler_top = handler_top;
    // A release above may have run a destructor that raised in turn; it was contained there.
    fiber->flags &= u8(~FIBER_RAISED);
}

Value boundary_call_report(Value callable, Value* args, i32 argc, const char* name, u32* raised) {
    if (raised) *raised = 0;
    FiberRecord* fiber = current_fiber;
    if (fiber == nullptr || fiber->frames == nullptr) return nil_value();
    const u32 depth = operand_stack.depth;
    const i32 frames_before = fiber->frame_count;
    const i32 handler_top = fiber->handler_top;
    {
        // The host code waits for the result: the callback cannot suspend the fiber.
        CallbackRun run(name);
        for (i32 i = 0; i < argc; i++) {
            retain_value(args[i]);
            push_owned(args[i]);
        }
        retain_value(callable);
        push_owned(callable);
        call_value(u32(argc));
        run_pushed_call(fiber, frames_before);
    }
    if (fiber->flags & FIBER_RAISED) {
        if (raised) *raised = 1;
        swallow_callback_error(frames_before, depth, handler_top, name);
        return nil_value();
    }
    if (fiber->flags & FIBER_SWITCH) return 0;
    return pop_or_nil();
}

Value boundary_call(Value callable, Value* args, i32 argc, const char* name) {
    return boundary_call_report(callable, args, argc, name, nullptr);
}

}  // namespace tarvik
