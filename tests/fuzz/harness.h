// Runs an untrusted chunk under a step cap, shared by the fuzz targets and the unit test that
// replays their saved inputs.
//
// Set-up, once per process (prepare_harness): the registry rows are filled with harmless
// copies of the built-in modules (same entries, counts, flags and signatures, but every native
// returns nil and does nothing else), so that random code may call any builtin without
// touching files, sockets, the console or the process; the ready queue, the fiber and module
// tables and the Exception class exist as after VM start-up.
//
// Per input (run_chunk_capped / run_program_capped): fresh root globals and a fresh fiber
// whose bottom frame is a one-instruction sentinel chunk holding a catch-all try handler, so a
// raise never ends the process: it unwinds to the sentinel and the run finishes there. The
// chunk runs in a frame above it for at most a few time slices, then everything the run made
// is released: operand stack, frames, handlers, pending exception, the fiber itself, the
// queued fibers and the globals.
#pragma once

#include <cstdlib>
#include <cstring>

#include "runtime/natives/builtin_modules.h"
#include "runtime/exec/call.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/function.h"
#include "runtime/exec/interp.h"
#include "runtime/kinds/object_table.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/natives/registry.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/sched/vm.h"

namespace tarvik::fuzz {

// Ticks per slice and slices per run: a run executes at most this many jumps, loops and
// calls (straight-line code between them is bounded by the chunk's length).
constexpr u32 FUZZ_TIME_SLICE = 2000;
constexpr u32 FUZZ_SLICES = 4;
constexpr u32 FUZZ_FRAMES = 64;
constexpr u32 FUZZ_STACK_SLOTS = 1024;

inline Value harmless_native(Value*, u32) { return NIL_VALUE; }

namespace detail {
struct HarmlessRow {
    NativeModule module;
    NativeEntry* entries;
};
inline HarmlessRow harmless_rows[BUILTIN_MODULE_COUNT];
inline NativeModule* saved_rows[BUILTIN_MODULE_COUNT];
inline bool registry_swapped = false;
inline bool prepared = false;
inline Chunk* sentinel_chunk = nullptr;
inline i32 saved_quiet = 0;
inline bool made_queue = false, made_fiber_table = false, made_module_table = false;
}  // namespace detail

// Swaps every registry row for its harmless copy (idempotent). Constants keep their values.
inline void install_harmless_registry() {
    using namespace detail;
    if (registry_swapped) return;
    for (u32 i = 0; i < BUILTIN_MODULE_COUNT; i++) {
        saved_rows[i] = BuiltinModules[i];
        NativeModule* real = BuiltinModules[i] ? BuiltinModules[i] : BUILTIN_MODULE_TABLE[i];
        if (real == nullptr) {
            BuiltinModules[i] = nullptr;
            continue;
        }
        HarmlessRow& row = harmless_rows[i];
        if (row.entries == nullptr && real->count > 0) {
            row.entries = static_cast<NativeEntry*>(calloc(size_t(real->count), sizeof(NativeEntry)));
            for (i64 e = 0; e < real->count; e++) {
                row.entries[e] = real->entries[e];
                if (native_entry_is_function(&row.entries[e]))
                    row.entries[e].word = reinterpret_cast<u64>(&harmless_native);
            }
        }
        row.module = *real;
        row.module.entries = row.entries;
        BuiltinModules[i] = &row.module;
    }
    registry_swapped = true;
}

// Puts the rows back as they were before install_harmless_registry.
inline void restore_registry() {
    using namespace detail;
    if (!registry_swapped) return;
    for (u32 i = 0; i < BUILTIN_MODULE_COUNT; i++) BuiltinModules[i] = saved_rows[i];
    registry_swapped = false;
}

// The process-wide runtime structures a run needs; silent diagnostics. Idempotent.
inline void prepare_harness() {
    using namespace detail;
    install_harmless_registry();
    if (prepared) return;
    saved_quiet = quiet_diagnostics;
    quiet_diagnostics = 1;
    made_queue = ready_queue.slots == nullptr;
    if (made_queue) init_ready_queue(64);
    made_fiber_table = fiber_table == nullptr;
    if (made_fiber_table) fiber_table = object_table_new();
    made_module_table = module_table == nullptr;
    if (made_module_table) module_table = object_table_new();
    init_exception_class();
    sentinel_chunk = new_chunk();
    emit_byte(sentinel_chunk, OP_RETURN_NIL);
    prepared = true;
}

// Undoes prepare_harness (for a test process that goes on with other tests): the registry
// rows, the diagnostics setting, and the queue and tables it created.
inline void release_harness() {
    using namespace detail;
    restore_registry();
    if (!prepared) return;
    quiet_diagnostics = saved_quiet;
    if (made_queue) free_ready_queue();
    if (made_fiber_table) {
        object_table_free(fiber_table);
        fiber_table = nullptr;
    }
    if (made_module_table) {
        free_module_table();
    }
    free_chunk(sentinel_chunk);
    sentinel_chunk = nullptr;
    prepared = false;
}

// One capped run; construct, call run_* once, and let the destructor tear down.
class CappedRun {
public:
    CappedRun() {
        prepare_harness();
        saved_root_ = root_globals;
        saved_trap_ = error_trap;
        error_trap = {0, 0, 0};
        root_globals = var_table_new(nullptr);
        fiber_ = new_fiber_record(FUZZ_FRAMES, FUZZ_STACK_SLOTS);
        fiber_->id = next_fiber_id++;
        fiber_->state = FIBER_STATE_RUNNING;
        fiber_->time_slice = FUZZ_TIME_SLICE;
        Value cell = new_fiber_cell(fiber_);
        object_table_set(fiber_table, 0, fiber_->id, cell, 0);
        set_current_fiber(cell);
        release_value(cell);  // the current-fiber slot holds the reference
        install_fiber_stack(fiber_, 0);
        reset_to_sentinel();
    }

    ~CappedRun() {
        clear_fiber();
        fiber_->state = FIBER_STATE_FINISHED;
        operand_stack = {nullptr, 0, 0, nullptr};
        // Fibers the code queued, then the current one (its cell goes with the last reference).
        for (Value q = dequeue_fiber(); q != 0; q = dequeue_fiber()) release_value(q);
        set_current_fiber(0);
        current_globals = nullptr;
        main_chunk = nullptr;
        var_table_free(root_globals);
        root_globals = saved_root_;
        error_trap = saved_trap_;
    }

    // Runs chunk as a module top level (ip 0, the root globals) under the cap.
    void run_chunk(Chunk* chunk) {
        reset_to_sentinel();
        push_raw_frame(chunk, root_globals);
        run_slices();
    }

    // Calls a function with nil arguments under the cap.
    void run_function(Value function) {
        reset_to_sentinel();
        CallFrame* f = push_call_frame(function);
        if (f == nullptr) return;
        for (u32 r = 0; r < f->registers_in_use; r++)
            if (f->registers[r] == 0) f->registers[r] = NIL_VALUE;
        run_slices();
    }

    // The compiled program's way: the top level, then Main when the chunk defines one.
    void run_program(Chunk* chunk) {
        main_chunk = chunk;
        run_chunk(chunk);
        for (u32 i = 0; i < chunk->constant_count; i++) {
            Value c = chunk->constants[i];
            if (!is_function(c)) continue;
            Value name = function_record(c)->name;
            if (is_string(name) && string_hash(name) == HASH_MAIN) {
                run_function(c);
                break;
            }
        }
    }

    // Slices the last run_chunk or run_function used (a test may check that a loop was cut off).
    u32 slices_run() const { return slices_; }
    bool alive() const {
        return fiber_->frame_count > 0 && fiber_->state != FIBER_STATE_FINISHED && !(fiber_->flags & FIBER_RAISED);
    }

private:
    // Empties the fiber: operand stack, frames, handlers, pending exception, resume value, flags.
    void clear_fiber() {
        while (operand_stack.depth > 0) release_value(operand_stack.base[--operand_stack.depth]);
        fiber_->stack_depth = 0;
        reset_fiber();
        for (TryHandler& h : fiber_->handlers) {
            release_value(h.pending_value);
            h.pending_value = 0;
        }
        fiber_->handler_top = -1;
        release_value(fiber_->pending_exception);
        fiber_->pending_exception = 0;
        release_value(fiber_->resume_value);
        fiber_->resume_value = 0;
        fiber_->flags = 0;
    }

    // Leaves the fiber holding only the sentinel frame and its catch-all handler: an
    // exception nobody else takes lands on the sentinel's RETURN_NIL, which ends the fiber.
    void reset_to_sentinel() {
        clear_fiber();
        fiber_->state = FIBER_STATE_RUNNING;
        push_raw_frame(detail::sentinel_chunk, root_globals);
        TryHandler& h = fiber_->handlers[++fiber_->handler_top];
        h = TryHandler{};
        h.frame_count = u32(fiber_->frame_count);
        h.stack_depth = 0;
        h.catch_register = 0;
    }

    CallFrame* push_raw_frame(Chunk* chunk, VarTable* globals) {
        if (!fiber_frame_room(fiber_)) abort();  // the harness's own frames always fit
        CallFrame* f = fiber_->frames[fiber_->frame_count++];
        f->chunk = chunk;
        f->ip = 0;
        f->registers_in_use = 0;
        f->defining_class = 0;
        f->function = 0;
        f->globals = globals;
        f->line = LINE_NONE;
        f->function_name = nullptr;
        current_globals = globals;
        return f;
    }

    // Runs slices until the code is back on the sentinel frame, the fiber ends or an
    // exception escapes, or the slice budget is spent. Suspensions (YIELD, sleeps, waits)
    // count as the end of a slice: nothing else would ever resume them here.
    void run_slices() {
        u32 base = 1;
        slices_ = 0;
        for (u32 s = 0; s < FUZZ_SLICES; s++) {
            if (!alive() || u32(fiber_->frame_count) <= base) return;
            fiber_->flags &= u8(~FIBER_SWITCH);
            fiber_->state = FIBER_STATE_RUNNING;
            fiber_->time_slice = FUZZ_TIME_SLICE;
            if (fiber_->resume_value != 0) {
                Value r = fiber_->resume_value;
                fiber_->resume_value = 0;
                if (operand_stack_room())
                    operand_stack.base[operand_stack.depth++] = r;
                else
                    release_value(r);
            }
            slices_++;
            run_interpreter(false);
            // A run that stopped on the sentinel's own return leaves no frame.
        }
    }

    FiberRecord* fiber_ = nullptr;
    VarTable* saved_root_ = nullptr;
    ErrorTrap saved_trap_{};
    u32 slices_ = 0;
};

}  // namespace tarvik::fuzz
