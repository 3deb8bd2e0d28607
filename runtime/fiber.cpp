// Fiber records: creation of the record and cell, the current fiber, reset after an
// unhandled error, destruction, and the location the diagnostics take from the running frame.
#include "runtime/fiber.h"

#include <cstdio>

#include "runtime/chunk.h"
#include "runtime/diag.h"
#include "runtime/error.h"
#include "runtime/heap.h"
#include "runtime/memory.h"
#include "runtime/object_table.h"

namespace tarvik {

FiberRecord* current_fiber = nullptr;
Value current_fiber_value = 0;
ObjectTable* fiber_table = nullptr;
u32 next_fiber_id = 1;
OperandStack operand_stack = {nullptr, 0, 0};
VarTable* current_globals = nullptr;
Chunk* main_chunk = nullptr;

namespace {

// "[file:line] " or "[Line n] " for the diagnostics printers: the current fiber's top frame.
bool top_frame_location(const char** file, u32* line) {
    CallFrame* frame = fiber_top_frame(current_fiber);
    if (frame == nullptr) return false;
    *file = (frame->chunk && frame->chunk->file_name) ? frame->chunk->file_name : nullptr;
    *line = frame->line;
    return true;
}

// The memory guard's report names the running function and line.
bool top_frame_function(const char** function_name, u32* line) {
    CallFrame* frame = fiber_top_frame(current_fiber);
    if (frame == nullptr) return false;
    *function_name = frame->function_name;
    *line = frame->line;
    return true;
}

struct InstallFiberHooks {
    InstallFiberHooks() {
        diag_location_hook = top_frame_location;
        mem_guard_location_hook = top_frame_function;
    }
} install_fiber_hooks;

// Releases a frame's registers in use and its function.
void clear_frame(CallFrame* frame) {
    for (u32 r = 0; r < frame->registers_in_use; r++) {
        release_value(frame->registers[r]);
        frame->registers[r] = 0;
    }
    frame->registers_in_use = 0;
    release_value(frame->function);
    frame->function = 0;
}

}  // namespace

FiberRecord* new_fiber_record(u32 frame_count, u32 stack_slots) {
    auto* rec = static_cast<FiberRecord*>(counted_calloc(sizeof(FiberRecord)));
    if (rec == nullptr) return nullptr;
    rec->handler_top = -1;
    if (frame_count == 0) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
    } else {
        rec->frames = static_cast<CallFrame*>(counted_calloc_array(frame_count, sizeof(CallFrame)));
    }
    // counted_calloc_array refuses 0 slots and 2^31 bytes or more with error 6 and reports a
    // failed allocation with error 8.
    rec->stack = static_cast<Value*>(counted_calloc_array(stack_slots, sizeof(Value)));
    if (rec->stack) rec->stack_capacity = stack_slots;
    return rec;
}

Value new_fiber_cell(FiberRecord* record) {
    HeapCell* c = alloc_cell();
    c->type = TYPE_FIBER;
    c->count = 0;
    c->word = 0;
    c->payload = reinterpret_cast<u64>(record);
    return cell_value(c);
}

void set_current_fiber(Value fiber) {
    Value old = current_fiber_value;
    if (is_fiber(fiber)) {
        retain_value(fiber);
        current_fiber_value = fiber;
        current_fiber = fiber_record(fiber);
    } else {
        current_fiber_value = 0;
        current_fiber = nullptr;
    }
    release_value(old);
}

void reset_fiber() {
    FiberRecord* f = current_fiber;
    if (f == nullptr) return;
    if (operand_stack.base != nullptr && operand_stack.base == f->stack) {
        // The fiber runs: its values are on the live operand stack.
        while (operand_stack.depth > 0) {
            Value v = operand_stack.base[--operand_stack.depth];
            operand_stack.base[operand_stack.depth] = 0;
            release_value(v);
        }
    } else if (f->stack) {
        while (f->stack_depth > 0) {
            Value v = f->stack[--f->stack_depth];
            f->stack[f->stack_depth] = 0;
            release_value(v);
        }
    }
    f->stack_depth = 0;
    if (f->frames) {
        for (i32 i = 0; i < f->frame_count; i++) clear_frame(&f->frames[i]);
    }
    f->frame_count = 0;
}

void destroy_fiber_contents(HeapCell* cell) {
    auto* f = reinterpret_cast<FiberRecord*>(cell->payload);
    if (f == nullptr) return;
    if (fiber_table && object_table_get(fiber_table, f->id) == cell_value(cell))
        object_table_remove(fiber_table, f->id, 0);
    release_value(f->function);
    f->function = 0;
    if (f->mailbox) {
        for (u32 i = 0; i < f->mailbox_count; i++)
            release_value(f->mailbox[(f->mailbox_head + i) % MAILBOX_SLOTS]);
        counted_free(f->mailbox);
        f->mailbox = nullptr;
    }
    release_value(f->pending_exception);
    f->pending_exception = 0;
    release_value(f->resume_value);
    f->resume_value = 0;
    // Values a handler still holds (a pending return value or rethrow) are owned as well.
    for (i32 h = 0; h <= f->handler_top && h < i32(MAX_TRY_HANDLERS); h++) {
        release_value(f->handlers[h].pending_value);
        f->handlers[h].pending_value = 0;
    }
    if (f->frames) {
        for (i32 i = 0; i < f->frame_count; i++) clear_frame(&f->frames[i]);
    }
    if (f->stack) {
        if (f->stack_depth != 0) {
            print_error("Fiber stck not empty! Found %d items on fiber %d's stack.\n",
                        int(f->stack_depth), int(f->id));
            u32 n = f->stack_depth < f->stack_capacity ? f->stack_depth : f->stack_capacity;
            for (u32 i = 0; i < n; i++) release_value(f->stack[i]);
        }
        counted_free(f->stack);
    }
    if (f->frames) counted_free(f->frames);
    if (current_fiber == f) {
        current_fiber = nullptr;
        current_fiber_value = 0;
    }
    counted_free(f);
    cell->payload = 0;
}

}  // namespace tarvik
