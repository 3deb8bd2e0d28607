// Closures, constructors and binding.
#include "runtime/exec/closure.h"

#include <cstring>

#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/heap.h"
#include "runtime/exec/interp.h"
#include "runtime/values/memory.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"

namespace tarvik {

namespace {

inline bool flags_set() { return current_fiber && (current_fiber->flags & (FIBER_RAISED | FIBER_SWITCH)); }
inline CallStep after() { return flags_set() ? CallStep::CHECK : CallStep::NEXT; }

inline VarTable* current_scope() { return current_globals ? current_globals : root_globals; }

// The frame a constructor that suspended returns into: it drops the constructor's result and
// returns the instance lying beneath it to the frame that executed NEW.
u8 constructor_return_code[2] = {OP_POP, OP_RETURN};
Chunk constructor_return_chunk = [] {
    Chunk c{};
    c.code = constructor_return_code;
    c.code_length = c.code_capacity = 2;
    c.stack_reserve = 2;
    c.validated = 1;
    return c;
}();

// A constructor's frame (at index `level`) is still live after its nested run: the fiber
// suspended inside it (or the run's slice ran out). NEW cannot wait for it, so the call is
// turned into an ordinary one: the return frame goes beneath the constructor's frame and the
// instance beneath the constructor's part of the operand stack (which began at base_depth).
// When the constructor returns, the return frame drops its result and hands the instance to
// the frame of NEW, which resumes after the instruction. Takes over the instance.
void park_constructor(FiberRecord* fiber, i32 level, u32 base_depth, Value instance) {
    OperandStack& s = operand_stack;
    if (!fiber_frame_room(fiber) || !operand_stack_room() || base_depth > s.depth) {
        release_value(instance);
        raise_code(ERR_STACK);
        return;
    }
    // Frames do not move: the spare frame above the top one takes its place at `level` and
    // the frames from there up each go one place higher.
    CallFrame** frames = fiber->frames;
    CallFrame* r = frames[fiber->frame_count];
    memmove(&frames[level + 1], &frames[level], sizeof(CallFrame*) * u32(fiber->frame_count - level));
    frames[level] = r;
    fiber->frame_count++;
    memset(r, 0, sizeof *r);
    r->chunk = &constructor_return_chunk;
    r->ip = 0;
    r->globals = level > 0 ? frames[level - 1]->globals : root_globals;
    r->line = LINE_NONE;
    memmove(&s.base[base_depth + 1], &s.base[base_depth], sizeof(Value) * (s.depth - base_depth));
    s.base[base_depth] = instance;
    s.depth++;
    // Try blocks of the moved frames keep pointing at their own frames and stack depths.
    for (i32 h = 0; h <= fiber->handler_top; h++) {
        TryHandler& t = fiber->handlers[h];
        if (i32(t.frame_count) > level) {
            t.frame_count++;
            if (t.stack_depth >= base_depth) t.stack_depth++;
        }
    }
}

}  // namespace

// ---- FN and FN_CAPTURE -------------------------------------------------------------------------

CallStep op_fn(Value constant) {
    if (!is_function(constant)) {
        raise_code(ERR_RUNTIME);
        return CallStep::CHECK;
    }
    FunctionRecord* rec = function_record(constant);
    // The one shared function value is re-stamped by every execution. A closure owns its
    // scope and is never a constant, but its table must not be lost if one ever got here.
    if (!(rec->flags & FN_OWNS_SCOPE)) rec->scope = current_globals;
    retain_value(constant);
    push_owned(constant);
    return after();
}

Value new_closure(Value prototype, VarTable* parent) {
    auto* rec = static_cast<FunctionRecord*>(counted_calloc(sizeof(FunctionRecord)));
    if (rec == nullptr) return nil_value();
    VarTable* table = var_table_new(parent);
    if (table == nullptr) {
        counted_free(rec);
        return nil_value();
    }
    memcpy(rec, function_record(prototype), sizeof *rec);
    rec->flags |= FN_CLOSURE | FN_OWNS_SCOPE;
    rec->forward = 0;
    // Compiled code, its record and its class guards belong to the record that was compiled,
    // and are released with it: a closure owns none of them, runs interpreted, and is never
    // compiled itself (its captures live in its own scope).
    rec->flags |= FN_JIT_TRIED;
    rec->jit_code = nullptr;
    rec->jit_raw_entry = nullptr;
    rec->jit_code_size = 0;
    rec->jit_class_guards = nullptr;
    rec->jit_info = nullptr;
    rec->jit_watched = 0;
    rec->scope = table;
    retain_value(prototype);
    rec->prototype = prototype;
    return new_record_cell(TYPE_FUNCTION, rec);
}

CallStep op_fn_capture(Value constant, u32 n, const u8* captures, const Value* constants) {
    if (!is_function(constant)) {
        raise_code(ERR_RUNTIME);
        return CallStep::CHECK;
    }
    Value closure = new_closure(constant, current_scope());
    if (!is_function(closure)) return CallStep::CHECK;  // code 8 raised
    VarTable* table = function_record(closure)->scope;
    const Value* registers = fiber_top_frame(current_fiber)->registers;
    for (u32 i = 0; i < n; i++) {
        const u8* c = captures + 3 * i;
        const u32 name_index = u32(c[0]) | (u32(c[1]) << 8);
        Value v = registers[c[2]];
        if (v == 0) v = nil_value();  // an unset register reads as nil
        retain_value(v);
        var_table_define(table, name_key(constants[name_index]), v);
    }
    push_owned(closure);
    return after();
}

// ---- BIND_THIS and SUPER -------------------------------------------------------------------------

CallStep op_bind_this() {
    Value method = pop_value();  // an empty stack raises 12 and nil is bound
    Value receiver = fiber_top_frame(current_fiber)->registers[0];
    Value bound = new_bound_method(receiver, method);
    release_value(method);  // the bound method holds its own reference now
    push_owned(bound);
    return after();
}

bool super_base(const CallFrame* frame, Value* base) {
    const Value receiver = frame->registers[0];
    const Value defining = frame->defining_class;
    if (receiver == 0 || receiver == nil_value() || !is_class(defining)) {
        raise_code(ERR_NULL_PTR);
        return false;
    }
    resolve_base_class(defining);
    *base = class_record(defining)->base;
    return true;
}

CallStep op_super() {
    const CallFrame* frame = fiber_top_frame(current_fiber);
    Value base;
    if (!super_base(frame, &base)) return CallStep::CHECK;
    ClassMember* ctor = is_class(base) ? class_find_member(base, HASH_CONSTRUCTOR) : nullptr;
    if (ctor == nullptr || !is_function(ctor->value)) {
        raise_code(ERR_NULL_PTR);
        return CallStep::CHECK;
    }
    push_owned(new_bound_method(frame->registers[0], ctor->value));
    return after();
}

// ---- NEW -----------------------------------------------------------------------------------------

CallStep op_new(u32 argc) {
    FiberRecord* fiber = current_fiber;
    if (operand_stack.depth == 0) {
        raise_code(ERR_STACK);
        return CallStep::CHECK;
    }
    Value cls = pop_value();
    if (!is_class(cls)) {
        release_value(cls);
        raise_code(ERR_RUNTIME);
        return CallStep::CHECK;
    }
    resolve_base_class(cls);
    Value instance = new_instance(cls);
    if (!is_instance(instance)) {  // code 8 raised
        release_value(cls);
        return CallStep::CHECK;
    }
    Value ctor = class_record(cls)->cached_constructor;
    // A patched constructor runs its replacement.
    if (is_function(ctor) && is_function(function_record(ctor)->forward)) ctor = function_record(ctor)->forward;
    if (is_cell_of(ctor, TYPE_BUILTIN)) {
        retain_value(instance);  // argument 0 of the native
        call_native_function(ctor, instance, argc);
    } else if (is_function(ctor)) {
        FunctionRecord* rec = function_record(ctor);
        if (argc < rec->required || argc > rec->arity) {
            release_value(instance);
            release_value(cls);
            raise_code(ERR_INVALID_ARGUMENTS);
            return CallStep::CHECK;
        }
        retain_value(ctor);  // held for the run: the class could drop its member meanwhile
        VarTable* saved_scope = current_globals;
        const i32 level = fiber->frame_count;
        retain_value(instance);
        retain_value(ctor);
        call_method(instance, ctor, argc);  // takes over one reference of each
        const u32 base_depth = operand_stack.depth;
        const bool pushed = fiber->frame_count > level;
        if (pushed && !(fiber->flags & FIBER_RAISED)) {
            const u32 saved_slice = fiber->time_slice;
            fiber->time_slice = LIFTED_TIME_SLICE;
            run_interpreter(true);
            fiber->time_slice = saved_slice;
        }
        if (fiber->frame_count > level && !(fiber->flags & FIBER_RAISED)) {
            // Suspended inside the constructor: it finishes later, as an ordinary call.
            park_constructor(fiber, level, base_depth, instance);
            release_value(ctor);
            release_value(cls);
            return CallStep::CHECK;
        }
        if (pushed && fiber->frame_count <= level && !(fiber->flags & FIBER_RAISED))
            release_value(pop_value());  // the constructor's result
        current_globals = saved_scope;
        release_value(ctor);
    } else {
        for (u32 i = 0; i < argc && operand_stack.depth > 0; i++) release_value(pop_value());
    }
    release_value(cls);
    push_owned(instance);
    return after();
}

}  // namespace tarvik
