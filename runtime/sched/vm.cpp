// Start-up, the exit sequence, the program runner and console control.
#include "runtime/sched/vm.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <vector>

#include "platform/platform.h"
#include "platform/signals.h"
#include "runtime/exec/boundary.h"
#include "runtime/natives/builtin_modules.h"
#include "runtime/exec/call.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/fiber.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/heap.h"
#include "runtime/exec/interp.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/object_table.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sched/services.h"
#include "runtime/seams.h"
#include "runtime/sched/tracked_files.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"

namespace tarvik {

u64 vm_start_time = 0;
ObjectTable* module_table = nullptr;
VmServices vm_services = {};

namespace {

void (*exit_releases[EXIT_RELEASE_SLOTS])() = {};
u32 exit_release_count = 0;

// Runs the registered releases once: the list is emptied first, so an exit that starts while
// they run does not run them again.
void run_exit_releases() {
    void (*run[EXIT_RELEASE_SLOTS])();
    const u32 n = exit_release_count;
    for (u32 i = 0; i < n; i++) run[i] = exit_releases[i];
    exit_release_count = 0;
    for (u32 i = 0; i < n; i++) run[i]();
}

}  // namespace

void add_exit_release(void (*release)()) {
    for (u32 i = 0; i < exit_release_count; i++) {
        if (exit_releases[i] == release) return;
    }
    if (exit_release_count < EXIT_RELEASE_SLOTS) exit_releases[exit_release_count++] = release;
}

namespace {

constexpr u64 HASH_IGFX = name_hash_const("IGfx");

HeapCell canvas_class_cell = {CELL_STATIC, 0, TYPE_CLASS, 0, 0, 0};
ClassRecord canvas_class_record;
HeapCell canvas_name_cell;
char canvas_name_bytes[8] = "IGfx";
bool canvas_class_built = false;

// Frees a table's slot storage and header without releasing anything.
void free_table_storage(ObjectTable* t) {
    if (t != nullptr) object_table_free(t);
}

// Every fiber still alive lets go of what it holds before the teardown (unwind_fiber), and
// the reference the scheduler keeps for a fiber waiting for I/O is dropped: the program ends
// while fibers wait (an exit from another fiber, an unhandled error), and nothing will run or
// deliver to them again. Values that fibers hold of each other (a fiber in its own registers,
// two fibers in each other's) then free one another as the tables below are released.
void unwind_fibers_at_exit() {
    if (fiber_table == nullptr) return;
    std::vector<u32> ids;
    ids.reserve(fiber_table->count);
    for (u32 i = 0; i < fiber_table->capacity; i++) {
        if (fiber_table->slots[i].state == SLOT_USED) ids.push_back(u32(fiber_table->slots[i].hash));
    }
    for (u32 id : ids) {
        // Looked up again: unwinding one fiber may have freed others. A cell already given
        // back (waiting in the free-object FIFO) is left to its destruction.
        Value v = fiber_table ? object_table_get(fiber_table, id) : 0;
        if (!is_live_fiber(v)) continue;
        FiberRecord* f = fiber_record(v);
        retain_value(v);  // kept whole while its own values are released
        const bool held = (f->flags & FIBER_IO_HELD) != 0;
        f->flags &= u8(~FIBER_IO_HELD);
        unwind_fiber(f);
        if (held) release_value(v);
        release_value(v);
    }
}

}  // namespace

Value default_canvas_class() {
    if (!canvas_class_built) {
        // A static string cell over writable static bytes, as the built-in classes use.
        canvas_name_cell = {CELL_STATIC | CELL_INLINE, 0, TYPE_STRING, 4, name_hash_const("IGfx"), 0};
        memcpy(&canvas_name_cell.payload, canvas_name_bytes, 4);
        init_static_class(&canvas_class_cell, &canvas_class_record, cell_value(&canvas_name_cell));
        canvas_class_built = true;
    }
    return cell_value(&canvas_class_cell);
}

void init_vm() {
    platform_block_console_signals();  // before any thread starts, so every thread inherits it
    // Memory the program stops using goes back to the system once it has stayed unused for the
    // decay time, and is reused meanwhile (the purging thread inherits the blocked signals).
    platform_start_memory_give_back();
    install_runtime_services();
    print_info("Initializing VM...\n");
    // The asynchronous-operation table starts out in its reset state (zero-filled static
    // storage, every slot free); resetting it again walks and dirties all of it. Only a VM
    // started again in the same process needs the reset.
    static bool started_before = false;
    if (started_before && vm_services.reset_async_io) vm_services.reset_async_io();
    started_before = true;
    if (vm_services.start_io_pool) vm_services.start_io_pool(settings.io_threads);
    root_globals = var_table_new(nullptr);
    vm_start_time = u64(now_milliseconds());
    init_free_fifo(settings.fifo_size);
    init_ready_queue(settings.max_fibers);
    if (fiber_table == nullptr) fiber_table = object_table_new();
    if (module_table == nullptr) module_table = object_table_new();
    if (root_globals) {
        Value canvas = vm_services.canvas_class ? vm_services.canvas_class() : default_canvas_class();
        var_table_define(root_globals, HASH_IGFX, canvas);
    }
    init_exception_class();
    seams.destructors.call = run_destructor_hook;
    reopen_destructors();
    platform_start_console_control(console_ctrl_handler);
    print_info(" Stack:  %d slots\n", int(settings.stack_slots));
    print_info(" Fifo:   %d slots\n", int(settings.fifo_size));
    print_info(" Slabs:  %d blocks (maximum allowed)\n", int(settings.max_slabs));
    print_info(" Fibers: %d\n", int(settings.max_fibers));
    print_info(" Timers: %d\n", 64);
    print_info(" Events: %d\n", 64);
    print_info(" Library-path: %s\n", settings.library_paths ? settings.library_paths : "(none)");
    if (trace_enabled) {
        printf(" Size of Object  %zu bytes\n", sizeof(HeapCell));
        printf(" Size of FIFO    %zu bytes\n", size_t(settings.fifo_size) * sizeof(HeapCell*));
        printf(" Size of Stack   %zu bytes\n", size_t(settings.stack_slots) * sizeof(Value));
        printf(" Size of Fiber   %zu kbytes\n", size_t(1));
        printf(" Max slabs size: %zu kbytes ...\n", size_t(settings.max_slabs) * 128);
    }
}

void free_module_table() {
    ObjectTable* t = module_table;
    module_table = nullptr;
    if (t == nullptr) return;
    for (u32 i = 0; i < t->capacity; i++) {
        ObjectSlot& slot = t->slots[i];
        if (slot.state != SLOT_USED) continue;
        Value v = slot.value;
        slot.value = 0;
        release_value(v);
    }
    free_table_storage(t);
}

void remove_ctrl_handler() {
    platform_stop_console_control();
    for (u32 i = 1; i < CONSOLE_SLOTS; i++) release_value(signal_handlers[i]);
}

bool set_signal_handler(u32 signal_number, Value handler) {
    u32 slot = signal_number == 2 ? 1 : signal_number == 15 ? 5 : signal_number;
    if (slot < 1 || slot >= CONSOLE_SLOTS) return false;
    retain_value(handler);
    Value old = signal_handlers[slot];
    __atomic_store_n(&signal_handlers[slot], handler, __ATOMIC_RELEASE);
    release_value(old);
    return true;
}

bool console_ctrl_handler(u32 control_type) {
    u32 slot;
    switch (control_type) {
    case CONTROL_INTERRUPT: slot = 1; break;
    case CONTROL_BREAK: slot = 2; break;
    case CONTROL_CLOSE: slot = 3; break;
    case CONTROL_LOGOFF: slot = 4; break;
    case CONTROL_SHUTDOWN: slot = 5; break;
    default: return false;
    }
    pending_control_mask.fetch_or(1u << slot);
    if (__atomic_load_n(&signal_handlers[slot], __ATOMIC_ACQUIRE) != 0) {
        platform_post_wakeup();
        return true;
    }
    // No script handler: the process ends here, on the control thread, without the teardown
    // that would race the VM thread still running.
    print_info("Caught unhandled Windows control event %d\n", int(slot));
    end_process_immediately(slot);
}

namespace {

// One handler run nested on a fiber of its own (see run_signal_handlers_nested); what was
// current (fiber, operand stack, scope) is current again afterwards.
void run_handler_nested(Value handler, u32 slot, const char* label) {
    const Value fv = new_fiber(handler);
    if (!is_fiber(fv)) return;
    FiberRecord* f = fiber_record(fv);
    f->flags |= FIBER_DETACHED;
    f->time_slice = LIFTED_TIME_SLICE;
    const Value saved_fiber = current_fiber_value;
    retain_value(saved_fiber);
    // The waiting fiber's depth as a parked fiber keeps it, should the exit walk its stack.
    if (FiberRecord* waiting = current_fiber; waiting != nullptr && operand_stack.owner == waiting)
        waiting->stack_depth = operand_stack.depth;
    const OperandStack saved_stack = operand_stack;
    VarTable* const saved_globals = current_globals;
    set_current_fiber(fv);
    install_fiber_stack(f, 0);
    {
        CallbackRun run(label);
        if (f->frames != nullptr && f->frame_capacity > 0) {
            // The handler's frame as a turn of the scheduler makes it: the argument in the
            // first register whatever the handler's parameters.
            retain_value(handler);
            CallFrame* frame = push_frame_on(f, handler);
            const u32 arity = function_record(handler)->arity;
            frame->registers[0] = make_immediate_int(console_handler_argument(slot));
            for (u32 i = 1; i < arity; i++) frame->registers[i] = nil_value();
            frame->registers_in_use = u8(arity > 0 ? arity : 1);
            f->state = FIBER_STATE_RUNNING;
            if (frame->globals != nullptr) current_globals = frame->globals;
            run_interpreter(true);
        }
    }
    // A thrown exception that no handler took ends the program, as it does in the handler's
    // fiber (an error raised with no handler at all has ended it already).
    if ((f->flags & FIBER_RAISED) && !program_end_pending())
        end_program_after_report(report_unhandled_exception_only());
    reset_fiber();
    fiber_finished(f, false);
    set_current_fiber(saved_fiber);
    release_value(saved_fiber);
    operand_stack = saved_stack;
    current_globals = saved_globals;
    release_value(fv);
}

}  // namespace

bool any_signal_handler() {
    for (u32 n = 1; n < CONSOLE_SLOTS; n++)
        if (signal_handlers[n] != 0) return true;
    return false;
}

bool run_signal_handlers_nested(const char* label) {
    if (program_end_pending()) return true;
    const u32 bits = pending_control_mask.exchange(0);
    for (u32 n = 1; n < CONSOLE_SLOTS && bits != 0; n++) {
        if (!(bits & (1u << n))) continue;
        if (program_end_pending()) break;  // a handler before ended the program: none starts
        print_trace_info("Caught Windows control event %d\n", int(n));
        const Value handler = signal_handlers[n];
        // Only script functions run as handlers, as the scheduler's turn starts them.
        if (!is_function(handler) || function_record(handler)->chunk == nullptr) continue;
        retain_value(handler);  // the handler may replace itself (VM.OnSignal)
        run_handler_nested(handler, n, label);
        release_value(handler);
    }
    if (!program_end_pending()) return true;
    // The end was decided in a handler: the waiting native's fiber unwinds too.
    continue_program_end();
    return false;
}

namespace {

// exit_runtime's way into the exit sequence: while the runtime runs (root globals exist), the
// one exit path that keeps the shutdown order.
void exit_if_running(u32 status) {
    if (root_globals != nullptr) exit_vm(status);
}

struct InstallExitSequence {
    InstallExitSequence() { running_program_exit = exit_if_running; }
} install_exit_sequence;

}  // namespace

void exit_vm(u32 status) {
    // Instances still alive run their destructors now, while everything they may use is
    // whole; what the teardown below releases runs none. One that ends the program again
    // decides the status.
    run_destructors_at_exit();
    if (program_end_pending()) status = program_end_status();
    // A debug client is told the status the process ends with, lost standard output included.
    status = status_after_output(status);
    seams.debugger.exited(i32(status));
    // The fiber the end came from lets go of its frames and operands (the others do below).
    reset_fiber();
    set_current_fiber(0);
    run_exit_releases();
    release_function_forwards();
    unwind_fibers_at_exit();
    if (seams.jit.frames_abandoned != nullptr) seams.jit.frames_abandoned();
    Value root = root_fiber, main = main_fiber;
    root_fiber = main_fiber = 0;
    release_value(root);
    release_value(main);
    release_scheduler_references();
    if (vm_services.stop_io_pool) vm_services.stop_io_pool();
    if (vm_services.shutdown_async_io) vm_services.shutdown_async_io();
    if (vm_services.free_timers) vm_services.free_timers();
    if (vm_services.free_events) vm_services.free_events();
    free_ready_queue();
    release_quietly_replaced_links();
    if (fiber_table != nullptr) {
        object_table_clear(fiber_table, 0);
        free_table_storage(fiber_table);
        fiber_table = nullptr;
    }
    if (main_chunk != nullptr) {
        Chunk* c = main_chunk;
        main_chunk = nullptr;
        free_chunk(c);
    }
    free_module_table();
    if (root_globals != nullptr) {
        VarTable* g = root_globals;
        root_globals = nullptr;
        current_globals = nullptr;
        var_table_free(g);
    }
    if (vm_services.ffi_unload_all) vm_services.ffi_unload_all();
    remove_ctrl_handler();
    heap_shutdown();
    CloseLeakedFiles();
    end_process(status);
}

void run_program(Chunk* chunk) {
    main_chunk = chunk;
    Value main_function = 0;
    for (u32 i = 0; chunk != nullptr && i < chunk->constant_count; i++) {
        Value c = chunk->constants[i];
        if (!is_function(c)) continue;
        Value name = function_record(c)->name;
        if (is_string(name) && string_hash(name) == HASH_MAIN) {
            main_function = c;
            break;
        }
    }
    if (main_function == 0) {
        printf("No entry-function declared or defined, exiting (0x%llX).\n",
               (unsigned long long)HASH_MAIN);
        exit_vm(EXIT_STATUS_LOAD_FAILED);
    }
    run_program_main(main_function);
}

void run_program_main(Value main_function) {
    const f64 started = now_milliseconds();
    // The root fiber runs the top level to completion: its slice is lifted, so only a
    // suspension ends a run early.
    FiberRecord* rec = new_fiber_record(settings.max_frames, settings.stack_slots);
    if (rec == nullptr || rec->frames == nullptr || rec->stack == nullptr || main_chunk == nullptr) exit_vm(EXIT_STATUS_NO_ROOM_FOR_FRAMES);
    rec->id = next_fiber_id++;
    rec->state = FIBER_STATE_RUNNING;
    rec->time_slice = LIFTED_TIME_SLICE;
    Value root = new_fiber_cell(rec);
    root_fiber = root;
    if (fiber_table) object_table_set(fiber_table, 0, rec->id, root, 0);
    CallFrame* frame = rec->frames[rec->frame_count++];
    frame->chunk = main_chunk;
    frame->ip = 0;
    frame->function = 0;
    frame->registers_in_use = 0;
    frame->globals = root_globals;
    frame->line = LINE_NONE;
    frame->function_name = nullptr;
    set_current_fiber(root);
    install_fiber_stack(rec, 0);
    // An end of the program decided in the top level (its own or a bundled dependency's) is
    // finished here, once the runs above have returned.
    ProgramEndOwner end_owner;
    // Dependencies packed into a bundle run and register before the program's own top level.
    if (const u32 end_status = seams.modules.load_bundled_deps()) exit_runtime(end_status);
    if (program_end_pending()) finish_program_end();
    bool handed_to_scheduler = false;
    while (rec->frame_count > 0) {
        rec->flags &= u8(~FIBER_SWITCH);
        rec->state = FIBER_STATE_RUNNING;
        run_interpreter(false);
        if (program_end_pending()) finish_program_end();
        if (rec->flags & FIBER_RAISED) report_unhandled_exception();
        if (rec->frame_count == 0 || rec->state == FIBER_STATE_FINISHED) break;
        if (rec->state == FIBER_STATE_SUSPENDED && rec->wake_time > 0) {
            // Its whole time, also when an I/O job of the program completing wakes the thread.
            scheduler_sleep_until(rec->wake_time);
            rec->wake_time = 0;
        } else if ((rec->state != FIBER_STATE_RUNNING && rec->state != FIBER_STATE_SUSPENDED) ||
                   rec->wait_mask != 0) {
            // Waiting for another fiber, for events or for I/O: only the scheduler can finish
            // that.
            rec->stack_depth = operand_stack.depth;
            if (requeue_after_slice(root)) {
                handed_to_scheduler = true;
                break;
            }
            requeue_refused(rec);  // error 18 raised on the fiber: its handler takes it now
            continue;
        }
        if (rec->resume_value != 0) {
            Value r = rec->resume_value;
            rec->resume_value = 0;
            if (operand_stack.depth < operand_stack.capacity || grow_operand_stack(u64(operand_stack.depth) + 1)) {
                operand_stack.base[operand_stack.depth++] = r;
            } else {
                release_value(r);
            }
        }
    }
    if (!handed_to_scheduler) {
        while (operand_stack.depth > 0) release_value(operand_stack.base[--operand_stack.depth]);
        rec->stack_depth = 0;
    }
    exit_status = 0;
    if (settings.jit_enabled) seams.jit.warm_chunk(main_chunk);
    main_fiber = new_fiber(main_function);
    // Main is no detached callback: a queue the top level has filled raises error 18 on the
    // root fiber rather than dropping it.
    enqueue_fiber(main_fiber);
    run_scheduler();
    if (settings.time_report_enabled)
        printf("[Time] Execution took %g ms. Idle time %dms\n", now_milliseconds() - started, int(idle_time_ms));
    exit_vm(u32(exit_status));
}

}  // namespace tarvik
