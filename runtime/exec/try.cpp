// The try instructions over the fiber's handler stack.
#include "runtime/exec/try.h"

#include "runtime/kinds/class.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/exec/interp.h"
#include "runtime/kinds/vartable.h"

namespace tarvik {

namespace {

constexpr TryOutcome next() { return {TryStep::NEXT, 0}; }
constexpr TryOutcome jump(u32 target) { return {TryStep::JUMP, target}; }
constexpr TryOutcome check() { return {TryStep::CHECK, 0}; }

inline TryHandler* top_handler(FiberRecord* fiber) {
    return fiber->handler_top >= 0 ? &fiber->handlers[fiber->handler_top] : nullptr;
}

// The innermost handler when it belongs to the running frame, else null. A handler of a
// calling frame is never the running code's to end or jump through: its catch, finally and
// break targets are offsets in another chunk.
inline TryHandler* frame_handler(FiberRecord* fiber) {
    TryHandler* h = top_handler(fiber);
    return h != nullptr && i32(h->frame_count) == fiber->frame_count ? h : nullptr;
}

TryOutcome no_handler() {
    raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
    return check();
}

// The base class of a class: its resolved link, or the class its base name names in the
// current scope chain (looked up only). Null when there is none.
Value base_of(Value cls) {
    const ClassRecord* rec = class_record(cls);
    if (rec->base != 0) return rec->base;
    if (rec->base_name_hash == 0) return 0;
    Value found = var_table_lookup(current_globals ? current_globals : root_globals, rec->base_name_hash);
    return is_class(found) ? found : 0;
}

}  // namespace

bool is_throwable(Value v) {
    if (!is_instance(v)) return false;
    Value cls = instance_record(v)->class_value;
    for (u32 step = 0; step < 8 && is_class(cls); step++) {
        if (cls == exception_class()) return true;
        cls = base_of(cls);
    }
    return false;
}

TryOutcome try_begin(FiberRecord* fiber, CallFrame* frame, u32 catch_ip, u8 catch_register, u32 finally_ip) {
    if (fiber->handler_top + 1 >= i32(MAX_TRY_HANDLERS)) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return check();
    }
    TryHandler& h = fiber->handlers[++fiber->handler_top];
    h.catch_ip = catch_ip;
    h.finally_ip = finally_ip;
    h.frame_count = u32(fiber->frame_count);
    h.stack_depth = operand_stack.depth;
    h.catch_register = catch_register;
    h.registers_in_use = frame->registers_in_use;
    h.state = TRY_STATE_TRY;
    h.pending_action = TRY_ACTION_NONE;
    h.levels = 0;
    h.pending_target = 0;
    h.pending_value = 0;
    return next();
}

TryOutcome try_end(FiberRecord* fiber) {
    TryHandler* h = top_handler(fiber);
    if (h != nullptr && i32(h->frame_count) == fiber->frame_count) return jump(h->finally_ip);
    return next();
}

TryOutcome catch_begin(FiberRecord* fiber, CallFrame* frame) {
    TryHandler* h = frame_handler(fiber);
    if (h == nullptr) return no_handler();
    Value exception = pop_value();
    const u8 r = h->catch_register;
    if (r >= FRAME_REGISTER_COUNT) {  // cannot pass the validator
        release_value(exception);
        return no_handler();
    }
    store_register(frame, frame->registers, r, exception);
    return next();
}

TryOutcome catch_end(FiberRecord* fiber) {
    TryHandler* h = frame_handler(fiber);
    if (h == nullptr) return no_handler();
    return jump(h->finally_ip);
}

TryOutcome finally_begin(FiberRecord* fiber) {
    TryHandler* h = frame_handler(fiber);
    if (h == nullptr) return no_handler();
    h->state = TRY_STATE_FINALLY;
    return next();
}

TryOutcome finally_end(FiberRecord* fiber, CallFrame* frame) {
    TryHandler* h = frame_handler(fiber);
    if (h == nullptr) return next();
    const u8 action = h->pending_action;
    const u8 levels = h->levels;
    const u32 target = h->pending_target;
    Value value = h->pending_value;
    h->pending_value = 0;
    if (i32(h->frame_count) == fiber->frame_count && h->catch_register < FRAME_REGISTER_COUNT) {
        Value caught = frame->registers[h->catch_register];
        if (caught != 0 && caught != nil_value()) {
            frame->registers[h->catch_register] = nil_value();
            release_value(caught);
        }
    }
    fiber->handler_top--;

    switch (action) {
    case TRY_ACTION_NONE:
        release_value(value);
        return next();
    case TRY_ACTION_RETHROW: {
        Value old = fiber->pending_exception;
        fiber->pending_exception = value;
        release_value(old);
        fiber->flags |= FIBER_RAISED;
        return check();
    }
    default: break;
    }
    // Return, break or continue: the finally bodies of enclosing handlers of this frame run
    // first, innermost first, carrying the action along.
    TryHandler* outer = top_handler(fiber);
    if (levels > 0 && outer != nullptr && i32(outer->frame_count) == fiber->frame_count) {
        Value old = outer->pending_value;
        outer->pending_action = action;
        outer->pending_value = value;
        outer->pending_target = target;
        outer->levels = u8(levels - 1);
        release_value(old);
        return jump(outer->finally_ip);
    }
    if (action == TRY_ACTION_RETURN) {
        push_value_raw(value != 0 ? value : nil_value());
        return {TryStep::RETURN, 0};
    }
    release_value(value);
    return jump(target);
}

TryOutcome try_leave(FiberRecord* fiber, u8 kind, u8 levels, u32 target) {
    TryHandler* h = frame_handler(fiber);
    if (h == nullptr) return next();
    if (h->state == TRY_STATE_FINALLY) {
        if (kind == TRY_LEAVE_RETURN) pop_and_release();
        raise_error(ERR_RUNTIME, "control may not leave a finally body");
        return check();
    }
    h->pending_action = kind == TRY_LEAVE_RETURN  ? TRY_ACTION_RETURN
                        : kind == TRY_LEAVE_BREAK ? TRY_ACTION_BREAK
                                                  : TRY_ACTION_CONTINUE;
    h->levels = levels > 0 ? u8(levels - 1) : 0;
    h->pending_target = target;
    Value old = h->pending_value;
    h->pending_value = kind == TRY_LEAVE_RETURN ? pop_value() : 0;
    release_value(old);
    return jump(h->finally_ip);
}

TryOutcome throw_value(FiberRecord* fiber) {
    Value v = pop_value();
    if (!is_throwable(v)) {
        release_value(v);
        raise_error(ERR_TYPE_MISMATCH, "throw requires an Exception (or subclass) instance");
        return check();
    }
    Value old = fiber->pending_exception;
    fiber->pending_exception = v;
    release_value(old);
    fiber->flags |= FIBER_RAISED;
    return check();
}

}  // namespace tarvik
