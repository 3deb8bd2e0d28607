// The Scheduler module (module 22): the ready queue.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include "runtime/natives/builtin_modules.h"
#include "runtime/kinds/fiber.h"

namespace tarvik {

namespace {

Value scheduler_has_ready_fibers(Value*, u32) { return make_bool(ready_queue.count > 0); }

Value scheduler_schedule(Value* args, u32) {
    enqueue_fiber(args[0]);
    return nil_value();
}

constexpr NativeRow rows[] = {
    /* 0 */ native("HasReadyFibers", 0, 0, 0, scheduler_has_ready_fibers,
        sig<TYPE_BOOL>),
    /* 1 */ native("Schedule", 0, 1, 0, scheduler_schedule,
        sig<TYPE_NIL, TYPE_FIBER>),
};

}  // namespace

NativeModule MODULE_SCHEDULER = native_module<MODULE_NUMBER_SCHEDULER, rows>("Scheduler");

}  // namespace tarvik
