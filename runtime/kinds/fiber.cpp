// Fiber records: creation of the record and cell, the current fiber, reset after an
// unhandled error, destruction, and the location the diagnostics take from the running frame.
#include "runtime/kinds/fiber.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/heap.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/object_table.h"
#include "runtime/values/settings.h"

namespace tarvik {

FiberRecord* current_fiber = nullptr;
Value current_fiber_value = 0;
ObjectTable* fiber_table = nullptr;
u32 next_fiber_id = 1;
OperandStack operand_stack = {nullptr, 0, 0, nullptr};
ReadyQueue ready_queue = {nullptr, 0, 0, 0, 0};
VarTable* current_globals = nullptr;
Chunk* main_chunk = nullptr;

namespace {

// A full-size operand stack given back by the last fiber that parked, kept for the next one
// that starts to run: switching fibers then costs no large allocation. It lives as long as
// the process.
Value* spare_stack = nullptr;
u32 spare_stack_slots = 0;

// The frame a message is about: the top frame, or its caller while the top frame has not run
// its first instruction yet (a call refused at its arguments names the line of the call, which
// is also what a call of a compiled function, which makes no frame, names).
CallFrame* reporting_frame(FiberRecord* fiber) {
    CallFrame* frame = fiber_top_frame(fiber);
    if (frame != nullptr && frame->line == LINE_NONE && frame->ip == 0 && fiber->frame_count > 1)
        frame = fiber->frames[fiber->frame_count - 2];
    return frame;
}

// "[file:line] " or "[Line n] " for the diagnostics printers: the current fiber's top frame.
bool top_frame_location(const char** file, u32* line) {
    CallFrame* frame = reporting_frame(current_fiber);
    if (frame == nullptr) return false;
    *file = (frame->chunk && frame->chunk->file_name) ? frame->chunk->file_name : nullptr;
    *line = frame->line;
    return true;
}

// The memory guard's report names the running function and line.
bool top_frame_function(const char** function_name, u32* line) {
    CallFrame* frame = reporting_frame(current_fiber);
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
        const u32 slots = frame_count < FIRST_FRAME_SLOTS ? frame_count : FIRST_FRAME_SLOTS;
        auto** table = static_cast<CallFrame**>(counted_calloc_array(slots, sizeof(CallFrame*)));
        auto* first = table ? static_cast<CallFrame*>(counted_calloc(sizeof(CallFrame))) : nullptr;
        if (first != nullptr) {
            table[0] = first;
            rec->frames = table;
            rec->frames_made = 1;
            rec->frame_slots = slots;
            rec->frame_capacity = frame_count;
        } else {
            counted_free(table);
        }
    }
    // The whole stack the fiber may grow to must be a size the counted allocator accepts
    // (counted_calloc_array refuses 0 slots and 2^31 bytes or more with error 6); only its
    // first slots are made now.
    if (stack_slots == 0 || stack_slots > u32(MAX_COUNTED_ALLOC / sizeof(Value))) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
    } else {
        const u32 first = stack_slots < FIRST_STACK_SLOTS ? stack_slots : FIRST_STACK_SLOTS;
        rec->stack = static_cast<Value*>(counted_calloc_array(first, sizeof(Value)));
        if (rec->stack) {
            rec->stack_capacity = first;
            rec->stack_limit = stack_slots;
        }
    }
    return rec;
}

bool make_frame_room(FiberRecord* f) {
    const u32 index = u32(f->frame_count);
    if (index < f->frames_made) return true;
    if (f->frames == nullptr || index >= f->frame_capacity) return false;
    if (f->frames_made == f->frame_slots) {
        // The table holds pointers only: it may move, the frames stay where they are.
        u32 slots = f->frame_slots * 2;
        if (slots > f->frame_capacity) slots = f->frame_capacity;
        auto** table = static_cast<CallFrame**>(realloc(f->frames, sizeof(CallFrame*) * slots));
        if (table == nullptr) return false;
        heap_allocated_total += sizeof(CallFrame*) * (slots - f->frame_slots);
        f->frames = table;
        f->frame_slots = slots;
    }
    auto* frame = static_cast<CallFrame*>(calloc(1, sizeof(CallFrame)));
    if (frame == nullptr) return false;
    heap_allocated_total += sizeof(CallFrame);
    f->frames[f->frames_made++] = frame;
    return index < f->frames_made;
}

namespace {

// Copies the values of a stack being moved. Parked stacks hold a few values, so a plain loop
// serves them better than a library call.
inline void move_slots(Value* to, const Value* from, u32 n) {
#pragma GCC unroll 1
    for (u32 i = 0; i < n; i++) to[i] = from[i];
}

}  // namespace

bool grow_operand_stack(u64 slots) {
    OperandStack& s = operand_stack;
    FiberRecord* f = s.owner;
    if (f == nullptr || f->stack != s.base || f->active_runs != 0 || slots <= s.capacity || slots > f->stack_limit)
        return false;
    u64 grown = u64(s.capacity) * 2;
    if (grown < slots) grown = slots;
    if (grown > f->stack_limit) grown = f->stack_limit;
    // A resize of the one stack the fiber was made with (counted then); nothing above the depth
    // is ever read, so the new slots are not cleared.
    Value* base = nullptr;
    if (grown == f->stack_limit && f->small_stack == nullptr) {
        // To full size: the small block stays with the fiber to park in again, and a full-size
        // block that a parked fiber gave back is taken when there is one.
        if (spare_stack != nullptr && spare_stack_slots == grown) {
            base = spare_stack;
            spare_stack = nullptr;
        } else {
            base = static_cast<Value*>(malloc(size_t(grown) * sizeof(Value)));
            if (base == nullptr) return false;
        }
        move_slots(base, s.base, s.depth);
        f->small_stack = s.base;
        f->small_capacity = s.capacity;
    } else {
        base = static_cast<Value*>(realloc(s.base, size_t(grown) * sizeof(Value)));
        if (base == nullptr) return false;
    }
    s.base = base;
    s.capacity = u32(grown);
    f->stack = base;
    f->stack_capacity = u32(grown);
    return true;
}

void park_fiber_stack(FiberRecord* f) {
    if (f == nullptr || f->stack == nullptr || f->active_runs != 0) return;
    const bool running = operand_stack.owner == f && operand_stack.base == f->stack;
    const u32 depth = running ? operand_stack.depth : f->stack_depth;
    // Back into the fiber's small block (made larger when it holds more now); the large one is
    // kept whole for the next fiber that runs (fibers run one at a time, so one spare serves
    // them all).
    Value* small = f->small_stack;
    u32 small_capacity = f->small_capacity;
    if (small == nullptr || small_capacity < depth) {
        u32 keep = FIRST_STACK_SLOTS;
        while (keep < depth) keep *= 2;
        if (keep > f->stack_limit) keep = f->stack_limit;
        if (keep >= f->stack_capacity) return;  // small enough already
        small = static_cast<Value*>(realloc(small, size_t(keep) * sizeof(Value)));
        if (small == nullptr) return;
        small_capacity = keep;
    }
    move_slots(small, f->stack, depth);
    if (spare_stack == nullptr && f->stack_capacity == f->stack_limit) {
        spare_stack = f->stack;
        spare_stack_slots = f->stack_capacity;
    } else {
        free(f->stack);
    }
    f->stack = small;
    f->stack_capacity = small_capacity;
    f->small_stack = nullptr;
    f->small_capacity = 0;
    if (running) {
        operand_stack.base = small;
        operand_stack.capacity = small_capacity;
    }
}

Value new_fiber_cell(FiberRecord* record) {
    return new_record_cell(TYPE_FIBER, record);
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

namespace {

// Pops and releases every value of a fiber's operand stack (the live one when it is installed)
// and every frame's registers and function; saved depth and frame count become 0.
void empty_stack_and_frames(FiberRecord* f) {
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
        for (i32 i = 0; i < f->frame_count; i++) clear_frame(f->frames[i]);
    }
    f->frame_count = 0;
}

}  // namespace

void reset_fiber() {
    FiberRecord* f = current_fiber;
    if (f == nullptr) return;
    empty_stack_and_frames(f);
}

void link_await(FiberRecord* self, FiberRecord* target) {
    unlink_await(self);
    self->awaited = target;
    self->prev_awaiter = nullptr;
    self->next_awaiter = target->awaiter;
    if (target->awaiter != nullptr) target->awaiter->prev_awaiter = self;
    target->awaiter = self;
}

void unlink_await(FiberRecord* self) {
    FiberRecord* target = self->awaited;
    if (target == nullptr) return;
    if (self->prev_awaiter != nullptr) {
        self->prev_awaiter->next_awaiter = self->next_awaiter;
    } else if (target->awaiter == self) {
        target->awaiter = self->next_awaiter;
    }
    if (self->next_awaiter != nullptr) self->next_awaiter->prev_awaiter = self->prev_awaiter;
    self->awaited = self->next_awaiter = self->prev_awaiter = nullptr;
}

void unlink_awaiters(FiberRecord* target) {
    while (FiberRecord* a = target->awaiter) {
        if (a->awaited != target) {
            target->awaiter = nullptr;  // never so while every change goes through link_await
            break;
        }
        unlink_await(a);
    }
}

void fiber_drop_wait(FiberRecord* f) {
    f->wake_time = 0;
    f->wait_mask = 0;
    f->flags &= u8(~FIBER_WAIT_ALL);
    unlink_await(f);
    Value r = f->resume_value;
    f->resume_value = 0;
    release_value(r);
}

void fiber_give_up_wait(FiberRecord* f) {
    f->flags &= u8(~FIBER_SWITCH);
    if (f->state == FIBER_STATE_FINISHED) return;
    fiber_drop_wait(f);
    if (f->flags & FIBER_AWAITING_IO) {
        f->flags &= u8(~FIBER_AWAITING_IO);
        fiber_io_done(f, f->io_awaiting);
    }
    f->state = FIBER_STATE_RUNNING;
}

void unwind_fiber(FiberRecord* f) {
    unlink_await(f);
    unlink_awaiters(f);
    empty_stack_and_frames(f);
    while (f->handler_top >= 0) {
        if (f->handler_top < i32(MAX_TRY_HANDLERS)) {
            Value v = f->handlers[f->handler_top].pending_value;
            f->handlers[f->handler_top].pending_value = 0;
            release_value(v);
        }
        f->handler_top--;
    }
    Value held[3] = {f->resume_value, f->pending_exception, f->function};
    f->resume_value = f->pending_exception = f->function = 0;
    f->flags &= u8(~FIBER_RAISED);
    for (Value v : held) release_value(v);
    fiber_io_clear(f);
    while (f->mailbox != nullptr && f->mailbox_count > 0) {
        Value m = f->mailbox[f->mailbox_head];
        f->mailbox[f->mailbox_head] = 0;
        f->mailbox_head = u16((f->mailbox_head + 1) & (MAILBOX_SLOTS - 1));
        f->mailbox_count--;
        release_value(m);
    }
}

namespace {

inline IoResultSlot& io_slot(FiberRecord* f, u32 sequence) { return f->io_results[sequence & (f->io_capacity - 1)]; }
// Whether `sequence` is a call of the fiber whose result it has not taken (wrapping counts).
inline bool io_call_open(const FiberRecord* f, u32 sequence) {
    return sequence - f->io_taken < f->io_issued - f->io_taken;
}

// Call `sequence` is over for the awaits: the oldest moves io_taken on (past the calls taken
// ahead of it), a younger one is passed over when io_taken reaches it.
void io_call_over(FiberRecord* f, u32 sequence) {
    IoResultSlot& slot = io_slot(f, sequence);
    slot.value = 0;
    if (sequence != f->io_taken) {
        slot.state = IO_RESULT_GONE;
        return;
    }
    slot.state = IO_RESULT_WAITING;
    f->io_taken++;
    while (f->io_taken != f->io_issued && io_slot(f, f->io_taken).state == IO_RESULT_GONE) {
        io_slot(f, f->io_taken).state = IO_RESULT_WAITING;
        f->io_taken++;
    }
}

}  // namespace

bool fiber_io_begin(FiberRecord* f, u32* sequence) {
    const u32 need = f->io_issued - f->io_taken + 1;
    if (need > f->io_capacity) {
        if (f->io_capacity == 0) {
            f->io_first = {};
            f->io_results = &f->io_first;
            f->io_capacity = 1;
        }
        if (need > f->io_capacity) {
            u32 capacity = f->io_capacity < 8 ? 8 : f->io_capacity * 2;
            while (capacity < need) capacity *= 2;
            auto* grown = static_cast<IoResultSlot*>(counted_calloc_array(capacity, sizeof(IoResultSlot)));
            if (grown == nullptr) return false;
            for (u32 s = f->io_taken; s != f->io_issued; s++) grown[s & (capacity - 1)] = io_slot(f, s);
            if (f->io_results != &f->io_first) counted_free(f->io_results);
            f->io_results = grown;
            f->io_capacity = capacity;
        }
    }
    *sequence = f->io_issued++;
    return true;
}

void fiber_io_keep(FiberRecord* f, u32 sequence, Value value, u8 status) {
    if (!io_call_open(f, sequence) || io_slot(f, sequence).state != IO_RESULT_WAITING) {
        release_value(value);
        return;
    }
    io_slot(f, sequence) = {value, status, IO_RESULT_HELD};
}

bool fiber_io_take(FiberRecord* f, u32 sequence, Value* value, u8* status) {
    if (!io_call_open(f, sequence) || io_slot(f, sequence).state != IO_RESULT_HELD) return false;
    *value = io_slot(f, sequence).value;
    *status = io_slot(f, sequence).status;
    io_call_over(f, sequence);
    return true;
}

void fiber_io_done(FiberRecord* f, u32 sequence) {
    if (io_call_open(f, sequence) && io_slot(f, sequence).state == IO_RESULT_WAITING) io_call_over(f, sequence);
}

void fiber_io_clear(FiberRecord* f) {
    for (u32 s = f->io_taken; s != f->io_issued; s++) {
        IoResultSlot& slot = io_slot(f, s);
        if (slot.state == IO_RESULT_HELD) release_value(slot.value);
        slot = {};
    }
    f->io_taken = f->io_issued;
    if (f->io_results != &f->io_first) counted_free(f->io_results);
    f->io_results = nullptr;
    f->io_capacity = 0;
}

bool init_ready_queue(u32 capacity) {
    free_ready_queue();
    if (capacity == 0) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return false;
    }
    u32 size = 1;
    while (size < capacity) size <<= 1;
    auto* slots = static_cast<Value*>(counted_calloc_array(size, sizeof(Value)));
    if (slots == nullptr) return false;
    ready_queue = {slots, size, 0, 0, 0};
    return true;
}

void free_ready_queue() {
    ReadyQueue& q = ready_queue;
    if (q.slots == nullptr) return;
    for (u32 i = 0; i < q.capacity; i++) {
        Value v = q.slots[i];
        q.slots[i] = 0;
        if (is_fiber(v)) fiber_record(v)->flags &= u8(~FIBER_QUEUED);
        release_value(v);
    }
    counted_free(q.slots);
    q = {nullptr, 0, 0, 0, 0};
}

Value new_fiber(Value function) {
    if (!is_cell_of(function, TYPE_FUNCTION)) {
        raise_error(ERR_INVALID_ARGUMENTS, RUNTIME_ERROR_MESSAGES[ERR_INVALID_ARGUMENTS]);
        return nil_value();
    }
    FiberRecord* rec = new_fiber_record(settings.max_frames, settings.stack_slots);
    if (rec == nullptr) return nil_value();
    retain_value(function);
    rec->function = function;
    rec->id = next_fiber_id++;
    rec->state = FIBER_STATE_NEW;
    Value cell = new_fiber_cell(rec);
    if (fiber_table == nullptr) fiber_table = object_table_new();
    if (fiber_table) object_table_set(fiber_table, 0, rec->id, cell, 0);
    return cell;
}

namespace {

void enqueue(Value fiber, bool quietly) {
    if (!is_fiber(fiber)) return;
    ReadyQueue& q = ready_queue;
    FiberRecord* f = fiber_record(fiber);
    if (q.slots == nullptr || q.count >= q.capacity) {
        if (quietly || current_fiber == nullptr) {
            print_warning("Ready queue full (%d fibers); dropped a detached callback\n", int(q.capacity));
        } else {
            raise_error(ERR_OUT_OF_FIBERS, RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_FIBERS]);
        }
        return;
    }
    if (f->flags & FIBER_QUEUED) return;
    if (f->state == FIBER_STATE_WAIT_IO && f->resume_value == 0) return;
    retain_value(fiber);
    f->flags |= FIBER_QUEUED;
    q.slots[q.tail] = fiber;
    q.tail = (q.tail + 1) & (q.capacity - 1);
    q.count++;
}

}  // namespace

void enqueue_fiber(Value fiber) { enqueue(fiber, false); }
void enqueue_fiber_quietly(Value fiber) { enqueue(fiber, true); }

Value dequeue_fiber() {
    ReadyQueue& q = ready_queue;
    if (q.slots == nullptr || q.count == 0) return 0;
    Value v = q.slots[q.head];
    q.slots[q.head] = 0;
    q.head = (q.head + 1) & (q.capacity - 1);
    q.count--;
    if (is_fiber(v)) fiber_record(v)->flags &= u8(~FIBER_QUEUED);
    return v;
}

Value fiber_by_id(u32 id) {
    if (current_fiber != nullptr && current_fiber->id == id && current_fiber_value != 0) {
        retain_value(current_fiber_value);
        return current_fiber_value;
    }
    Value v = fiber_table ? object_table_get(fiber_table, id) : 0;
    if (!is_live_fiber(v) || fiber_record(v)->state == FIBER_STATE_FINISHED) return nil_value();
    retain_value(v);
    return v;
}

void destroy_fiber_contents(HeapCell* cell) {
    auto* f = reinterpret_cast<FiberRecord*>(cell->payload);
    if (f == nullptr) return;
    if (fiber_table && object_table_get(fiber_table, f->id) == cell_value(cell))
        object_table_remove(fiber_table, f->id, 0);
    // The links between waiting and awaited fibers are not counted references: no partner
    // may keep a pointer to this record once it is gone.
    unlink_await(f);
    unlink_awaiters(f);
    release_value(f->function);
    f->function = 0;
    if (f->mailbox) {
        for (u32 i = 0; i < f->mailbox_count; i++)
            release_value(f->mailbox[(f->mailbox_head + i) % MAILBOX_SLOTS]);
        counted_free(f->mailbox);
        f->mailbox = nullptr;
    }
    fiber_io_clear(f);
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
        for (i32 i = 0; i < f->frame_count; i++) clear_frame(f->frames[i]);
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
    free(f->small_stack);
    if (f->frames) {
        for (u32 i = 0; i < f->frames_made; i++) counted_free(f->frames[i]);
        counted_free(f->frames);
    }
    if (operand_stack.owner == f) operand_stack.owner = nullptr;
    if (current_fiber == f) {
        current_fiber = nullptr;
        current_fiber_value = 0;
    }
    counted_free(f);
    cell->payload = 0;
}

void store_register(CallFrame* frame, Value* registers, u8 index, Value v) {
    if (frame->registers_in_use < u32(index) + 1) frame->registers_in_use = u8(index + 1);
    Value old = registers[index];
    if (old == v) {
        release_value(v);  // the register keeps its own reference
        return;
    }
    registers[index] = v;
    release_value(old);
}

}  // namespace tarvik
