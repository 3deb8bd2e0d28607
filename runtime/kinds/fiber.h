// Fibers: green threads with their own call frames, operand stack, exception handlers and
// mailbox, scheduled cooperatively on the VM thread. A fiber is a TYPE_FIBER cell whose
// payload is a FiberRecord.
#pragma once

#include "runtime/kinds/frame.h"
#include "runtime/values/value.h"

namespace tarvik {

struct ObjectTable;

constexpr u32 DEFAULT_TIME_SLICE = 10000;  // ticks per slice when a fiber sets none
constexpr u32 MAX_TRY_HANDLERS = 24;       // active try blocks per fiber
constexpr u32 MAILBOX_SLOTS = 64;          // messages a fiber's mailbox holds

// FiberState values are also the script-visible Fiber.Status constants.
enum FiberState : u32 {
    FIBER_STATE_NEW = 0,         // created, never run
    FIBER_STATE_RUNNING = 1,     // set when a slice starts; stays while pre-empted or waiting for events
    FIBER_STATE_SUSPENDED = 2,   // gave up the processor (sleep, message wake-up, Fiber.Run, detached resume)
    FIBER_STATE_FINISHED = 3,    // returned from its entry function or was cancelled
    FIBER_STATE_WAIT_IO = 4,     // waits for an asynchronous operation
    FIBER_STATE_YIELD = 5,       // executed YIELD
    FIBER_STATE_WAIT_FIBER = 6,  // waits for another fiber
};

// Fiber flags (one byte).
enum : u8 {
    FIBER_RAISED = 0x01,    // an exception is in flight
    FIBER_SWITCH = 0x02,    // leave the interpreter at the next check
    FIBER_DETACHED = 0x04,  // nobody waits for the result
    FIBER_QUEUED = 0x08,    // in the ready queue
    FIBER_AWAITED = 0x10,   // another fiber executed AWAIT on it
    FIBER_WAIT_ALL = 0x20,  // waits for all events of its wait_mask rather than one
    // The scheduler holds a reference of a fiber whose slice ended waiting for I/O; the I/O
    // delivery (or a cancel) drops it, once.
    FIBER_IO_HELD = 0x40,
    // The fiber executed AWAIT on the nil of an asynchronous native and waits for the result
    // (of call io_awaiting); the delivery pushes it. A result delivered while the fiber does
    // not wait for one is kept for its next such AWAIT instead.
    FIBER_AWAITING_IO = 0x80,
};

// A result of one of the fiber's asynchronous calls, delivered and kept until the fiber takes
// it (see the FiberRecord fields io_issued .. io_first).
struct IoResultSlot {
    Value value;  // owned while state is IO_RESULT_HELD
    u8 status;    // the completion status (an IoStatus of runtime/sched/async_io.h)
    u8 state;     // an IoResultState
};
enum IoResultState : u8 {
    IO_RESULT_WAITING = 0,  // the call's result has not arrived
    IO_RESULT_HELD = 1,     // arrived, not taken yet
    IO_RESULT_GONE = 2,     // taken ahead of older calls (by a native waiting for its own), or
                            // the call armed nothing: the next awaits pass over it
};

// One active try block.
struct TryHandler {
    u32 catch_ip;          // code offset of the catch body in the handler frame's chunk
    u32 finally_ip;        // code offset of the finally body
    u32 frame_count;       // the fiber's frame count at TRY_BEGIN (the frame is frame_count - 1)
    u32 stack_depth;       // operand-stack depth at TRY_BEGIN
    u8 catch_register;     // register that receives the exception
    u8 registers_in_use;   // the frame's registers-in-use count at TRY_BEGIN
    u8 state;              // 0 in the try body, 1 in the catch body, 2 in the finally body
    u8 pending_action;     // for FINALLY_END: 0 nothing, 1 rethrow, 2 return, 3 break, 4 continue
    u8 levels;             // enclosing handlers' finally bodies still to run first
    u32 pending_target;    // code offset for break and continue
    Value pending_value;   // the exception to rethrow or the value to return; owned
};

struct FiberRecord {
    u32 id;                    // unique, from next_fiber_id
    u32 time_slice;            // ticks per slice; 0 means DEFAULT_TIME_SLICE
    CallFrame** frames;        // the call frames made so far (see frames_made), in call order
    i32 frame_count;           // frames in use; the top frame is *frames[frame_count - 1]
    Value* mailbox;            // MAILBOX_SLOTS message ring, allocated on the first message
    u16 mailbox_head;          // index of the oldest message
    u16 mailbox_count;         // messages waiting
    Value function;            // the entry function; retained
    TryHandler handlers[MAX_TRY_HANDLERS];
    i32 handler_top;           // index of the innermost handler, -1 when none
    Value pending_exception;   // the exception in flight; owned
    u8 flags;                  // FIBER_* flags
    u32 state;                 // a FiberState
    f64 wake_time;             // monotonic milliseconds when a sleep or timed wait ends; 0 = none
    u64 wait_mask;             // bit n: waiting for event n
    FiberRecord* awaited;      // the fiber this one waits for; not a counted reference
    FiberRecord* awaiter;      // the newest of the fibers waiting for this one; not counted
    FiberRecord* next_awaiter; // the next older fiber waiting for the same fiber as this one
    FiberRecord* prev_awaiter; // the next newer one; null for the newest
    Value resume_value;        // owned value pushed when the fiber next runs; null = none
    u8 io_status;              // status of the last asynchronous I/O delivery
    Value* stack;              // this fiber's operand stack; grows up to stack_limit slots
    u32 stack_capacity;        // slots allocated
    u32 stack_depth;           // depth saved while the fiber is not running
    u32 frame_capacity;        // the most frames (the --frames= setting at creation)
    u32 frames_made;           // frames allocated: frames[0 .. frames_made - 1], zero-filled when made
    u32 frame_slots;           // entries of the frames table
    u32 stack_limit;           // the most stack slots (the --stack= setting at creation)
    u32 active_runs;           // runs of the interpreter live on this fiber (nested ones included)
    // Callbacks that a native (or host code) runs on this fiber and waits for: the native's
    // own C++ frame sits under them, so the fiber must not be suspended until they return
    // (see CallbackRun, runtime/exec/boundary.h).
    u32 callback_runs;             // such runs live on the fiber, nested ones included
    i32 callback_floor;            // the innermost one's start: frames below it are its caller's
    const char* callback_label;    // the innermost one's name when host code gave one, else null
    Value* small_stack;        // while the stack has full size: the small block it parks in again
    u32 small_capacity;        // slots of small_stack
    u32 timer_serial;          // the arming of the repeating timer that started it; 0 = none
    // The results of the fiber's asynchronous calls (pool jobs and socket operations), handed
    // to its awaits in the order of the calls, whatever order they complete in. Each call takes
    // the sequence number io_issued (then increased); the next `await` of an asynchronous
    // native receives the result of call io_taken. Results that arrive before their await are
    // kept in io_results, a ring indexed by sequence number modulo its capacity (a power of
    // two, at least the number of calls not yet taken): io_first while one suffices, so that a
    // fiber awaiting each call before the next allocates nothing.
    u32 io_issued;
    u32 io_taken;
    u32 io_awaiting;           // with FIBER_AWAITING_IO: the call whose result the fiber waits for
    u32 io_capacity;           // slots of io_results; 0 until the first call
    IoResultSlot* io_results;
    IoResultSlot io_first;
};

// A fiber costs memory for what it uses, not for what it may use: its first call frame and a
// small operand stack come with it, and both grow on demand up to the --frames= and --stack=
// settings it was made with. A frame, once made, never moves (pointers to it and to its
// registers stay valid while the fiber lives) and is kept for the next call at that depth.
// The operand stack takes its full --stack= size when the interpreter starts running the fiber
// and goes back to the size of what it holds when the fiber parks between slices; it moves
// only then, or when something pushes onto it while no run of the interpreter is live on the
// fiber. While a run is live it stays put, so the interpreter holds its base in a local.
constexpr u32 FIRST_STACK_SLOTS = 32;  // operand-stack slots a new fiber starts with
constexpr u32 FIRST_FRAME_SLOTS = 4;   // entries of a new fiber's frames table

inline FiberRecord* fiber_record(Value f) { return reinterpret_cast<FiberRecord*>(as_cell(f)->payload); }
inline bool is_fiber(Value v) { return is_cell_of(v, TYPE_FIBER) && as_cell(v)->payload != 0; }
// For values read from the fiber table, which holds no references: after the last reference
// of a fiber has gone, its cell may wait in the free-object FIFO for its destruction and the
// table still names it. Such a cell must be neither used nor taken up again.
inline bool is_live_fiber(Value v) { return is_fiber(v) && (as_cell(v)->flags & CELL_LIVE); }

// The top frame of a fiber, or null when it has none.
inline CallFrame* fiber_top_frame(FiberRecord* f) {
    return (f && f->frames && f->frame_count > 0) ? f->frames[f->frame_count - 1] : nullptr;
}

// Makes frames[frame_count] exist (allocated on first use). False when the fiber already has
// frame_capacity frames in use, has no frames table, or the memory is not there; nothing is
// raised: the caller reports the full frame stack.
bool make_frame_room(FiberRecord* f);
// Whether the fiber can take one more frame: true when frames[frame_count] exists, making it
// when needed.
inline bool fiber_frame_room(FiberRecord* f) {
    return u32(f->frame_count) < f->frames_made || make_frame_room(f);
}

// Installs a fiber's operand stack as the running one, with `depth` values on it; it grows up
// to the fiber's stack_limit.
inline void install_fiber_stack(FiberRecord* f, u32 depth) {
    operand_stack = {f->stack, depth, f->stack_capacity, f};
}

// Gives a fiber that no run of the interpreter is live on an operand stack the size of what
// it holds (its stack_depth values, at least FIRST_STACK_SLOTS slots); the running stack
// follows when it is this fiber's. Called when the fiber parks between slices.
void park_fiber_stack(FiberRecord* f);

// The fiber whose slice runs now, and its Value (which holds one reference). The scheduler
// sets both before each slice and leaves them set afterwards.
extern FiberRecord* current_fiber;
extern Value current_fiber_value;

// Every fiber by id (the id is the hash, with no key); holds no references.
extern ObjectTable* fiber_table;
// The id the next fiber takes; 1 at start.
extern u32 next_fiber_id;

// The ready queue: a ring of fiber values, each holding one reference owned by the queue.
// The capacity (the --fibers= setting) is a power of two.
struct ReadyQueue {
    Value* slots;
    u32 capacity;
    u32 head;   // next to take
    u32 tail;   // next free
    u32 count;
};
extern ReadyQueue ready_queue;

// Allocates the queue's slots (capacity rounded up to a power of two). 0 raises error 6 and
// leaves no queue; a failed allocation raises 8. True when the queue exists.
bool init_ready_queue(u32 capacity);
// Releases every queued fiber and frees the slots.
void free_ready_queue();

// A new fiber for a script function (one owned reference): state New, not queued, no frame
// yet, entered in fiber_table under its id. Anything but a function raises 3 and gives nil.
Value new_fiber(Value function);

// Appends to the ready queue (the caller keeps its own reference). A full queue raises 18 on
// the current fiber, or prints the warning "Ready queue full (%d fibers); dropped a detached
// callback" when there is none. A fiber already queued, or waiting for I/O with no result
// yet, is not queued.
void enqueue_fiber(Value fiber);
// The same for the scheduler's own queuing (timers, console events, re-queuing between
// slices): a full queue always gives the warning, since no fiber is running to take the error.
void enqueue_fiber_quietly(Value fiber);
// Takes the head of the queue (the queue's reference passes to the caller); 0 when empty.
Value dequeue_fiber();

// The fiber with this id (owned reference), or nil when there is none or it has finished
// (the current fiber is returned whatever its state).
Value fiber_by_id(u32 id);

// A zero-filled fiber record with no handler (handler_top -1), room for `frame_count` call
// frames (the first one made) and an operand stack that may grow to `stack_slots` slots
// (FIRST_STACK_SLOTS of them made). A frame count of 0 raises error 6 and leaves frames null;
// a stack of 0 slots or of 2^31 bytes or more raises error 6, and a failed allocation error 8,
// leaving stack null. Null (after error 8) when the record itself cannot be allocated. The
// id, function and state are the caller's.
FiberRecord* new_fiber_record(u32 frame_count, u32 stack_slots);

// A fiber cell over `record` (one owned reference).
Value new_fiber_cell(FiberRecord* record);

// Empties the current fiber's operand stack and call frames: every value popped and
// released, the saved depth 0, every frame's registers and function released and the frame
// count 0. Handlers, pending exception and mailbox stay. Without a current fiber: nothing.
void reset_fiber();

// The links between waiting and awaited fibers (AWAIT and Fiber.Resume). Several fibers may
// wait for one: they form a list from the awaited fiber's `awaiter` (the newest) through
// next_awaiter. A fiber is in that list exactly while its `awaited` names the fiber, and every
// change goes through these three functions, so destroying either side (at any time, in any
// order, also at exit) takes the other side's pointer away with it: no link outlives a record.
//
// `self` starts waiting for `target`, as its newest awaiter; a wait it had before is dropped.
void link_await(FiberRecord* self, FiberRecord* target);
// `self` stops waiting: it leaves the awaiters of the fiber it waited for. Nothing without one.
void unlink_await(FiberRecord* self);
// Every fiber waiting for `target` stops waiting for it (each resumes with nil, as for a
// fiber that finished without handing a result over).
void unlink_awaiters(FiberRecord* target);

// The wait a fiber began is dropped: no sleep, no events, no awaited or resumed fiber, no resume
// value (released). Its state is the caller's to set.
void fiber_drop_wait(FiberRecord* f);

// A suspension the fiber began is given up before it took effect (the fiber never left its
// slice): it goes on in state Running with FIBER_SWITCH clear and no wait left behind (a sleep,
// events, an awaited or resumed fiber, a resume value, an await for an asynchronous call's
// result, whose call is given up so that its result is dropped when it comes). A finished
// fiber only loses the switch.
void fiber_give_up_wait(FiberRecord* f);

// Lets go of everything a fiber that will never run again holds, keeping its record: the
// values on its operand stack (the live one when it is the installed stack), its frames'
// registers and functions, its handlers' pending values, its resume value, pending exception,
// mailbox messages and entry function, and its await links. The exit sequence does this to
// every fiber before the teardown, so that values held across fibers free each other and
// a fiber stopped in the middle of an expression is not reported as a stack left full.
void unwind_fiber(FiberRecord* f);

// The ordered results of a fiber's asynchronous calls (VM thread).
//
// A new call: its sequence number in *sequence, true; false after error 8 when the ring of
// kept results cannot grow to hold every call not yet taken.
bool fiber_io_begin(FiberRecord* f, u32* sequence);
// Whether the fiber has calls whose results it has not taken.
inline bool fiber_io_outstanding(const FiberRecord* f) { return f->io_taken != f->io_issued; }
// Keeps the result of call `sequence` (its reference moves) until it is taken. A sequence
// number that is no call of the fiber still waiting releases the value.
void fiber_io_keep(FiberRecord* f, u32 sequence, Value value, u8 status);
// Takes the kept result of call `sequence` (owned) with its status: true when it had arrived.
// Taking call io_taken moves io_taken on past every call already taken or given up.
bool fiber_io_take(FiberRecord* f, u32 sequence, Value* value, u8* status);
// Marks call `sequence` as received directly (handed to the fiber without being kept), or as
// one that will never deliver (its operation was not armed): awaits pass over it.
void fiber_io_done(FiberRecord* f, u32 sequence);
// Releases every kept result and frees the ring (the fiber will never take them).
void fiber_io_clear(FiberRecord* f);

// Makes `fiber` current (taking a reference of its own) or, with 0, clears the current
// fiber; the previous current fiber's reference is released.
void set_current_fiber(Value fiber);

// Releases what a fiber cell owns and frees its record (destruction of cell contents
// dispatches here): the fiber-table entry when it still maps to this cell, the function,
// the mailbox messages, the pending exception, the resume value, the frames' registers and
// functions, and the saved stack (reported with an error line when not empty).
void destroy_fiber_contents(HeapCell* cell);

}  // namespace tarvik
