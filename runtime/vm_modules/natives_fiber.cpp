// The Fiber module (module 21): creating, running, messaging and cancelling fibers, and the fiber
// states.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include "runtime/exec/boundary.h"
#include "runtime/kinds/fiber.h"
#include "runtime/native_api.h"
#include "runtime/sched/scheduler.h"

namespace tarvik {

namespace {

inline FiberRecord* target_of(Value v) { return is_fiber(v) ? fiber_record(v) : nullptr; }

Value fiber_new(Value* args, u32) { return new_fiber(args[0]); }

Value fiber_run(Value* args, u32) {
    // The caller gives up its slice to the new fiber: not inside a callback a native waits for.
    if (refuse_suspension("Fiber.Run")) return NULL_VALUE;
    Value fv = new_fiber(args[0]);
    if (!is_fiber(fv)) return fv;
    FiberRecord* f = fiber_record(fv);
    f->flags |= FIBER_DETACHED;
    enqueue_fiber(fv);
    Value id = make_immediate_int(f->id);
    release_value(fv);
    if (FiberRecord* self = current_fiber) {
        unlink_await(self);
        self->state = FIBER_STATE_SUSPENDED;
        self->flags |= FIBER_SWITCH;
    }
    return id;
}

Value fiber_resume(Value* args, u32 argc) {
    FiberRecord* t = target_of(args[0]);
    if (t == nullptr || t->state == FIBER_STATE_FINISHED) return nil_value();
    bool detach = false;
    if (argc >= 2) {
        Value d = args[1];
        if (is_immediate_bool(d)) {
            detach = immediate_bool(d);
        } else if (is_cell_of(d, TYPE_BOOL)) {
            detach = as_cell(d)->word != 0;
        } else {
            return nil_value();
        }
    }
    FiberRecord* self = current_fiber;
    if (self == nullptr || self == t) return nil_value();
    if (refuse_suspension("Fiber.Resume")) return NULL_VALUE;
    // A resume that waits for the target while the target waits (through the fibers it waits
    // for) for this one could never end: neither can yield or finish. Refused as the same
    // await is (so is one whose target can go on only after a later wait above compiled code).
    if (!detach && refuse_wait_for(self, t)) return NULL_VALUE;
    unlink_await(self);
    if (detach) {
        Value old = self->resume_value;
        self->resume_value = nil_value();
        release_value(old);
        self->state = FIBER_STATE_SUSPENDED;
        t->flags = u8((t->flags | FIBER_DETACHED) & ~FIBER_AWAITED);
    } else {
        Value old = self->resume_value;
        self->resume_value = 0;
        release_value(old);
        link_await(self, t);
        self->state = FIBER_STATE_WAIT_FIBER;
        t->flags &= u8(~(FIBER_DETACHED | FIBER_AWAITED));
    }
    enqueue_fiber(args[0]);
    self->flags |= FIBER_SWITCH;
    return NULL_VALUE;
}

Value fiber_status(Value* args, u32) {
    FiberRecord* t = target_of(args[0]);
    return make_immediate_int(t ? t->state : FIBER_STATE_FINISHED);
}

Value fiber_is_done(Value* args, u32) {
    FiberRecord* t = target_of(args[0]);
    return make_bool(t == nullptr || t->state == FIBER_STATE_FINISHED);
}

Value fiber_sleep(Value* args, u32 argc) {
    FiberRecord* self = current_fiber;
    if (self == nullptr) return nil_value();
    if (refuse_suspension("Fiber.Sleep")) return NULL_VALUE;
    i64 ms = arg_int(args, argc, 0);
    if (ms < 0) ms = 0;
    self->wake_time = f64(ms) + now_milliseconds();
    Value old = self->resume_value;
    self->resume_value = nil_value();
    release_value(old);
    self->state = FIBER_STATE_SUSPENDED;
    self->flags |= FIBER_SWITCH;
    return NULL_VALUE;
}

Value fiber_cancel(Value* args, u32) {
    FiberRecord* t = target_of(args[0]);
    if (t == nullptr || t->state == FIBER_STATE_FINISHED) return FALSE_VALUE;
    bool waited_io = t->state == FIBER_STATE_WAIT_IO;
    t->state = FIBER_STATE_FINISHED;
    // Whatever it waited for is given up: events it waited for no longer count it as a taker.
    t->wait_mask = 0;
    t->wake_time = 0;
    t->flags &= u8(~FIBER_WAIT_ALL);
    // It waits for no fiber any more, and the fibers waiting for it resume with nil.
    unlink_await(t);
    unlink_awaiters(t);
    if (waited_io) {
        u32 discarded = scheduler_services.discard_fiber_io ? scheduler_services.discard_fiber_io(t) : 0;
        if (discarded > 0 && (t->flags & FIBER_IO_HELD)) {
            t->flags &= u8(~FIBER_IO_HELD);
            release_value(args[0]);  // the reference the scheduler kept for the operation
        }
    }
    return TRUE_VALUE;
}

Value fiber_cancel_io(Value* args, u32) {
    FiberRecord* t = target_of(args[0]);
    if (t == nullptr || t->state != FIBER_STATE_WAIT_IO) return FALSE_VALUE;
    u32 n = scheduler_services.cancel_fiber_io ? scheduler_services.cancel_fiber_io(t) : 0;
    return make_bool(n > 0);
}

Value fiber_id(Value*, u32) { return make_immediate_int(current_fiber ? current_fiber->id : 0); }

Value fiber_from_id(Value* args, u32 argc) {
    i64 id = arg_int(args, argc, 0);
    if (id < 1 || id > 0xFFFFFFFF) return nil_value();
    return fiber_by_id(u32(id));
}

Value fiber_set_quantum(Value* args, u32 argc) {
    FiberRecord* t = target_of(args[0]);
    if (t == nullptr) return FALSE_VALUE;
    i64 n = arg_int(args, argc, 1);
    t->time_slice = u32(n < 0 ? 0 : n > 100000 ? 100000 : n);
    return TRUE_VALUE;
}

Value fiber_send_message(Value* args, u32) {
    FiberRecord* t = target_of(args[0]);
    if (t == nullptr || t->state == FIBER_STATE_FINISHED || t->mailbox_count >= MAILBOX_SLOTS) return FALSE_VALUE;
    if (t->mailbox == nullptr) {
        t->mailbox = static_cast<Value*>(counted_calloc_array(MAILBOX_SLOTS, sizeof(Value)));
        if (t->mailbox == nullptr) return FALSE_VALUE;
    }
    retain_value(args[1]);
    t->mailbox[(t->mailbox_head + t->mailbox_count) & (MAILBOX_SLOTS - 1)] = args[1];
    t->mailbox_count++;
    if (t->wait_mask != 0) return TRUE_VALUE;
    if (t->state == FIBER_STATE_NEW || t->state == FIBER_STATE_SUSPENDED || t->state == FIBER_STATE_YIELD) {
        t->wake_time = 0;
        t->state = FIBER_STATE_SUSPENDED;
        enqueue_fiber(args[0]);
    }
    return TRUE_VALUE;
}

Value fiber_has_message(Value* args, u32) {
    FiberRecord* t = target_of(args[0]);
    if (t == nullptr || t->state == FIBER_STATE_FINISHED) return FALSE_VALUE;
    return make_bool(t->mailbox_count > 0);
}

Value fiber_get_message(Value* args, u32) {
    FiberRecord* t = target_of(args[0]);
    if (t == nullptr || t->state == FIBER_STATE_FINISHED || t->mailbox_count == 0 || t->mailbox == nullptr)
        return nil_value();
    Value m = t->mailbox[t->mailbox_head];
    t->mailbox[t->mailbox_head] = 0;
    t->mailbox_head = u16((t->mailbox_head + 1) & (MAILBOX_SLOTS - 1));
    t->mailbox_count--;
    return m != 0 ? m : nil_value();
}

Value fiber_message_count(Value* args, u32) {
    FiberRecord* t = target_of(args[0]);
    if (t == nullptr || t->state == FIBER_STATE_FINISHED) return make_immediate_int(0);
    return make_immediate_int(t->mailbox_count);
}

constexpr NativeRow rows[] = {
    /*  0 */ native("New", 0, 1, 0, fiber_new,
        sig<TYPE_FIBER, TYPE_FUNCTION>),
    /*  1 */ native("Run", 0, 1, 0, fiber_run,
        sig<TYPE_INT, TYPE_FUNCTION>),
    /*  2 */ native("Resume", 0, 1, 1, fiber_resume,
        sig<TYPE_ANY, TYPE_NIL | TYPE_FIBER, TYPE_ANY>),
    /*  3 */ native("Status", 0, 1, 0, fiber_status,
        sig<TYPE_INT, TYPE_FIBER>),
    /*  4 */ native("IsDone", 0, 1, 0, fiber_is_done,
        sig<TYPE_BOOL, TYPE_FIBER>),
    /*  5 */ native("Sleep", 0, 1, 0, fiber_sleep,
        sig<TYPE_NIL, TYPE_INT>),
    /*  6 */ native("Cancel", 0, 1, 0, fiber_cancel,
        sig<TYPE_BOOL, TYPE_FIBER>),
    /*  7 */ native("CancelIo", 0, 1, 0, fiber_cancel_io,
        sig<TYPE_BOOL, TYPE_FIBER>),
    /*  8 */ native("Id", 0, 0, 0, fiber_id,
        sig<TYPE_INT>),
    /*  9 */ native("FromId", 0, 1, 0, fiber_from_id,
        sig<TYPE_FIBER, TYPE_INT>),
    /* 10 */ native("SetQuantum", 0, 2, 0, fiber_set_quantum,
        sig<TYPE_BOOL, TYPE_FIBER, TYPE_INT>),
    /* 11 */ native("SendMessage", 0, 2, 0, fiber_send_message,
        sig<TYPE_BOOL, TYPE_FIBER, TYPE_ANY>),
    /* 12 */ native("HasMessage", 0, 1, 0, fiber_has_message,
        sig<TYPE_BOOL, TYPE_FIBER>),
    /* 13 */ native("GetMessage", 0, 1, 0, fiber_get_message,
        sig<TYPE_ANY, TYPE_FIBER>),
    /* 14 */ native("MessageCount", 0, 1, 0, fiber_message_count,
        sig<TYPE_INT, TYPE_FIBER>),
    /* 15 */ int_constant("Status.New", 0),
    /* 16 */ int_constant("Status.Running", 1),
    /* 17 */ int_constant("Status.Suspended", 2),
    /* 18 */ int_constant("Status.Finished", 3),
    /* 19 */ int_constant("Status.WaitIO", 4),
    /* 20 */ int_constant("Status.Yield", 5),
    /* 21 */ int_constant("Status.WaitFiber", 6),
};

}  // namespace

NativeModule MODULE_FIBER = native_module<MODULE_NUMBER_FIBER, rows>("Fiber");

}  // namespace tarvik
