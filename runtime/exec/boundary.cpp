// Calls from natives into scripts beyond boundary_call: the direct native-code path, callback
// fibers, and the running of instance destructors at the moments they are due.
#include "runtime/exec/boundary.h"

#include <cstdio>
#include <vector>

#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/exec/call.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/destroy.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/heap.h"
#include "runtime/exec/interp.h"
#include "runtime/natives/registry.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/vartable.h"
#include "runtime/seams.h"

namespace tarvik {

namespace {

// Marks in an instance cell's word (which an instance does not use otherwise; new_instance
// sets it to 0): its destructors are running on the ordinary path (the exit pass must not
// start them again for an instance whose destructor ended the program), or the exit pass ran
// them (releasing it later runs none), or it was released after the end of the program was
// decided and before the pass ran, and waits for the pass alive (`waiting_for_pass`).
constexpr u64 DESTRUCTING_MARK = 0x44455354524F5953ULL;
constexpr u64 FINALISED_MARK = 0x46494E414C495345ULL;
constexpr u64 WAITING_MARK = 0x57414954494E4721ULL;

inline bool destructors_started(const HeapCell* c) {
    return c->word == DESTRUCTING_MARK || c->word == FINALISED_MARK;
}

bool exit_pass_started = false;
bool exit_pass_running = false;
bool exit_pass_done = false;
bool hook_closed = false;

// Instances released between the decision to end the program and the exit's destructor pass
// (an error raised in runtime code, whose pass runs where the first interpreter run returns;
// compiled frames and natives let go of what they hold on the way there). Each is kept alive by
// one reference here, so that the pass finds it in the heap and runs its destructors in heap
// order with the others, as it would had it not been released; after the pass the references
// go, and it is freed without running them again.
std::vector<Value> waiting_for_pass;

void push_retained(Value v) {
    OperandStack& s = operand_stack;
    if (s.depth < s.capacity || grow_operand_stack(u64(s.depth) + 1)) {
        retain_value(v);
        s.base[s.depth++] = v;
    } else {
        raise_error(ERR_STACK, RUNTIME_ERROR_MESSAGES[ERR_STACK]);
    }
}

// A fiber of its own for host code that has none to borrow: lifted slice, no handler.
Value new_host_fiber() {
    FiberRecord* rec = new_fiber_record(settings.max_frames, settings.stack_slots);
    if (rec == nullptr) return 0;
    Value cell = new_fiber_cell(rec);
    if (rec->frames == nullptr || rec->stack == nullptr) {
        release_value(cell);
        return 0;
    }
    rec->id = next_fiber_id++;
    rec->state = FIBER_STATE_RUNNING;
    rec->time_slice = LIFTED_TIME_SLICE;
    return cell;
}

// Makes a host fiber current for the span of one piece of host work, and puts back the fiber,
// operand stack and scope that were current before.
class HostFiberScope {
public:
    explicit HostFiberScope(Value host) : host_(host) {
        saved_fiber_ = current_fiber_value;
        retain_value(saved_fiber_);
        saved_stack_ = operand_stack;
        saved_globals_ = current_globals;
        if (host_ == 0) return;
        set_current_fiber(host_);
        FiberRecord* f = fiber_record(host_);
        install_fiber_stack(f, 0);
    }
    ~HostFiberScope() { restore(); }
    // Drops what the host work left on the host fiber (a destructor whose runtime error is
    // ending the program leaves its frames: no scheduler will ever run this fiber) and puts
    // back what was current. Once only.
    void restore() {
        if (restored_) return;
        restored_ = true;
        if (host_ != 0 && current_fiber_value == host_) {
            FiberRecord* f = fiber_record(host_);
            reset_fiber();
            release_value(f->pending_exception);
            f->pending_exception = 0;
            f->flags = 0;
            f->handler_top = -1;
        }
        set_current_fiber(saved_fiber_);
        release_value(saved_fiber_);
        operand_stack = saved_stack_;
        current_globals = saved_globals_;
    }
    HostFiberScope(const HostFiberScope&) = delete;
    HostFiberScope& operator=(const HostFiberScope&) = delete;

private:
    Value host_;
    Value saved_fiber_;
    OperandStack saved_stack_;
    VarTable* saved_globals_;
    bool restored_ = false;
};

// What the exit pass holds while a destructor runs, so that an exit entered again from inside
// that destructor can let go of it before the teardown (else --mem would count it as leaked).
struct ExitPassState {
    HostFiberScope* scope = nullptr;
    Value host = 0;
    Value instance = 0;
    Value cls = 0;
    Value bound = 0;
};
ExitPassState exit_pass;

// Destructor calls of the hook that are running, innermost last. When the process ends where
// it stands inside one (a failed Debug.Assert), its C++ frames never resume: what they hold
// (the bound method, an exception set aside, the count run_destructor pinned at 1) would stay
// counted forever, so the exit pass lets it go.
struct DestructorCall {
    Value instance;
    Value bound;
    Value set_aside;  // the exception that was in flight when the destructor started
};
std::vector<DestructorCall> running_calls;

// Whether a destructor of the instance may start now: not once the hook has closed or the
// exit pass has run the instance's destructors, and not while the end of the program is pending
// before the pass, when the instance waits for the pass alive instead (the reference taken here
// keeps it; run_destructor sees it kept; once per instance) unless its own chain is the one
// whose destructor ended the program.
bool destructor_may_start(Value instance) {
    if (hook_closed) return false;
    HeapCell* cell = as_cell(instance);
    if (cell->word == FINALISED_MARK) return false;
    if (program_end_pending() && !exit_pass_started) {
        // Its chain began on the ordinary path and a destructor of it ended the program: the
        // rest of the chain is cut short with it, and the pass does not start it again.
        if (cell->word == DESTRUCTING_MARK) return false;
        if (cell->word != WAITING_MARK) {
            cell->word = WAITING_MARK;
            retain_value(instance);
            waiting_for_pass.push_back(instance);
        }
        return false;
    }
    return true;
}

// Lets go of the bound method a destructor ran through. It holds a reference to the instance:
// queued as a released cell, it would keep it until its cell is reused, and the instance would
// look kept by its destructor, so its contents go now.
void let_go_of_bound(Value bound) {
    HeapCell* bound_cell = is_ptr(bound) ? as_cell(bound) : nullptr;
    release_value(bound);
    if (bound_cell != nullptr && (bound_cell->flags & (CELL_QUEUED | CELL_LIVE)) == CELL_QUEUED &&
        bound_cell->type == TYPE_BOUND_METHOD)
        destroy_cell_contents(bound_cell);
}

// Runs one destructor as a call of its own on the current fiber: what the fiber is in the
// middle of (an exception in flight, a switch) is set aside meanwhile, so the destructor's
// code neither meets nor swallows it.
void call_destructor_tracked(Value instance, Value method) {
    FiberRecord* fiber = current_fiber;
    if (fiber == nullptr || fiber->frames == nullptr || !fiber_frame_room(fiber)) return;
    // Made first: taking a cell may destroy a queued one whose release runs script code (another
    // destructor, which may end the program and run the exit pass meanwhile).
    Value bound = new_bound_method(instance, method);
    if (!destructor_may_start(instance)) {
        let_go_of_bound(bound);
        return;
    }
    as_cell(instance)->word = DESTRUCTING_MARK;
    const u8 saved_flags = fiber->flags & (FIBER_RAISED | FIBER_SWITCH);
    Value saved_exception = fiber->pending_exception;
    fiber->pending_exception = 0;
    fiber->flags &= u8(~(FIBER_RAISED | FIBER_SWITCH));
    VarTable* saved_scope = current_globals;

    running_calls.push_back({instance, bound, saved_exception});
    Value result = boundary_call(bound, nullptr, 0, "Destructor");
    // An end of the program decided inside the destructor (VM.Exit, an error no handler takes)
    // has cut the fiber short: the mark stays, so that the code that released the instance
    // returns at its next check and every run below unwinds. (boundary_call clears the mark
    // of an error it contains.)
    const bool cut_short = (fiber->flags & FIBER_RAISED) != 0;
    running_calls.pop_back();
    release_value(result);
    let_go_of_bound(bound);

    current_globals = saved_scope;
    // (The destructor ran as a callback run: it could not suspend the fiber, so its frames
    // are gone.)
    fiber->flags |= saved_flags;
    if (cut_short) {
        // The exception that was in flight is no one's to take any more.
        release_value(saved_exception);
        return;
    }
    if (saved_exception != 0) {
        release_value(fiber->pending_exception);
        fiber->pending_exception = saved_exception;
    }
}

// The references that kept the instances waiting for the pass, let go once it has run (the
// hook closed: they are freed without running their destructors again).
void release_waiting_for_pass() {
    std::vector<Value> waiting;
    waiting.swap(waiting_for_pass);
    for (Value v : waiting) release_value(v);
}

// Lets go of what destructor calls cut short by the end of the program still hold. Called
// with the hook closed, so that the instances freed here run no destructor again.
void release_cut_short_calls() {
    std::vector<DestructorCall> calls;
    calls.swap(running_calls);
    std::vector<Value> pinned;
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        release_value(it->bound);
        release_value(it->set_aside);
        bool seen = false;
        for (Value v : pinned) seen = seen || v == it->instance;
        if (!seen) pinned.push_back(it->instance);
    }
    for (Value v : pinned) release_value(v);
}

// Host calls that are running, innermost last. When the process ends where it stands inside
// one (a failed Debug.Assert in an I/O callback), its C++ frames never resume: the exit puts back what each one made
// current and lets go of what it holds.
struct HostCall {
    HostFiberScope* scope;
    Value host;
    Value callable;  // owned only when `owning`, as are the arguments
    Value* args;
    i32 argc;
    bool owning;
};
std::vector<HostCall> running_host_calls;

void release_host_call_values(const HostCall& c) {
    release_value(c.host);
    if (!c.owning) return;
    release_value(c.callable);
    for (i32 i = 0; i < c.argc; i++) release_value(c.args[i]);
}

Value host_call(Value callable, Value* args, i32 argc, const char* name, bool owning) {
    // While the program ends no callback of host code starts.
    Value host = program_end_pending() ? 0 : new_host_fiber();
    if (host == 0) {
        release_host_call_values({nullptr, 0, callable, args, argc, owning});
        return nil_value();
    }
    Value result;
    {
        HostFiberScope scope(host);
        running_host_calls.push_back({&scope, host, callable, args, argc, owning});
        result = boundary_call(callable, args, argc, name);
        running_host_calls.pop_back();
    }
    release_host_call_values({nullptr, host, callable, args, argc, owning});
    return result != 0 ? result : nil_value();
}

// The exit's part of the host calls cut short, innermost first: each puts back what was
// current before it (a host fiber it interrupted is reset there) and lets go of its values.
// No fiber is current afterwards (when there were any).
void release_cut_short_host_calls() {
    if (running_host_calls.empty()) return;
    while (!running_host_calls.empty()) {
        HostCall c = running_host_calls.back();
        running_host_calls.pop_back();
        // VM.Exit cleared the current fiber, the innermost host one: made current again so
        // that restore resets it.
        if (current_fiber_value == 0) set_current_fiber(c.host);
        c.scope->restore();
        release_host_call_values(c);
    }
    set_current_fiber(0);
}

// A cell that may still be run: live (or static, as the registry's natives are).
inline bool cell_usable(Value v) { return is_ptr(v) && (as_cell(v)->flags & (CELL_LIVE | CELL_STATIC)); }

inline bool destructor_callable(Value v) {
    if (!is_ptr(v)) return false;
    u32 t = as_cell(v)->type;
    return t == TYPE_FUNCTION || t == TYPE_BUILTIN || t == TYPE_BOUND_METHOD || t == TYPE_FFI_FUNCTION;
}

// The class chain walk of run_destructor, for an instance that stays alive: each class's own
// Destructor once, most derived first, without touching the instance's count (the caller
// holds a reference of its own). Runs on the exit pass's host fiber, where nothing is pending,
// so each call goes straight through boundary_call.
void run_chain_of_live_instance(Value instance) {
    InstanceRecord* rec = instance_record(instance);
    Value cls = rec->class_value;
    if (!is_class(cls) || !cell_usable(cls)) return;
    retain_value(cls);  // a destructor may drop the last other reference to the class
    exit_pass.cls = cls;
    for (Value k = cls; is_class(k) && cell_usable(k); k = class_record(k)->base) {
        Value method = 0;
        ClassRecord* crec = class_record(k);
        for (u16 i = 0; i < crec->member_count; i++) {
            if (crec->members[i].name_hash != HASH_DESTRUCTOR) continue;
            if (destructor_callable(crec->members[i].value)) method = crec->members[i].value;
            break;
        }
        if (method == 0) continue;
        Value bound = new_bound_method(instance, method);
        // Taking the cell may have let go of a queued cell's contents, whose destructors ran
        // here and may have ended the program again (the pass's fiber cut short): this one
        // still starts.
        if (FiberRecord* f = current_fiber) f->flags &= u8(~(FIBER_RAISED | FIBER_SWITCH));
        exit_pass.bound = bound;
        Value result = boundary_call(bound, nullptr, 0, "Destructor");
        exit_pass.bound = 0;
        release_value(result);
        release_value(bound);
        // A destructor that ended the program again (VM.Exit, an error no handler takes) left
        // the pass's fiber cut short, its own frames gone: the next destructor starts afresh.
        if (FiberRecord* f = current_fiber) f->flags &= u8(~(FIBER_RAISED | FIBER_SWITCH));
    }
    exit_pass.cls = 0;
    release_value(cls);
}

// The fibers with an OwnTermsRun open, innermost last (runs nest: a module imported by a module).
std::vector<FiberRecord*> own_terms_fibers;

// What the caller's frame below a callback run called, for the run's messages: the native a
// builtin call instruction names ("Array.Sort"), or the method a method call names ("the
// method Filter"), written into buf. False when the frame stopped after some other instruction
// (a call through a value, compiled code). Walks the caller's code from its start, which only
// a refused suspension pays for.
bool native_called_below(const FiberRecord* f, i32 floor, char* buf, size_t size) {
    if (floor < 1 || floor > f->frame_count || f->frames == nullptr) return false;
    const CallFrame* frame = f->frames[floor - 1];
    const Chunk* chunk = frame->chunk;
    if (chunk == nullptr || chunk->code == nullptr || frame->ip > chunk->code_length) return false;
    const u8* code = chunk->code;
    u32 at = 0;
    for (;;) {
        if (at >= frame->ip) return false;
        const u32 length = instruction_length(code, chunk->code_length, at);
        if (length == 0) return false;
        if (at + length == frame->ip) break;
        at += length;
    }
    const u8 op = code[at];
    if (op >= OP_CALL0_BUILTIN && op <= OP_CALL5_BUILTIN) {
        const NativeEntry* entry = builtin_entry(code[at + 1], code[at + 2]);
        if (entry == nullptr) return false;
        snprintf(buf, size, "%s", builtin_name(entry));
        return true;
    }
    u32 name_at;
    switch (op) {
    case OP_INVOKE:
    case OP_THIS_INVOKE:
    case OP_INVOKE_INSTANCE:
    case OP_SUPER_INVOKE: name_at = at + 1; break;
    case OP_INVOKE_GLOBAL: name_at = at + 3; break;
    default: return false;
    }
    const u16 index = read_u16_le(code + name_at);
    if (index >= chunk->constant_count || !is_string(chunk->constants[index])) return false;
    const Value name = chunk->constants[index];
    snprintf(buf, size, "the method %.*s", int(string_length(name) > 64 ? 64 : string_length(name)),
             string_chars(name));
    return true;
}

// Raises error 7 for a suspension of the current fiber inside its innermost callback run.
void raise_refused_suspension(FiberRecord* f, const char* operation) {
    char message[320];
    if (f->callback_label != nullptr) {
        snprintf(message, sizeof message, "A '%s' callback cannot suspend its fiber (%s)", f->callback_label,
                 operation);
    } else if (char callee[96]; native_called_below(f, f->callback_floor, callee, sizeof callee)) {
        snprintf(message, sizeof message, "A callback of %s cannot suspend its fiber (%s)", callee, operation);
    } else {
        snprintf(message, sizeof message, "A callback of a native cannot suspend its fiber (%s)", operation);
    }
    raise_error(ERR_INVALID_STATE, message);
}

// What a fiber found switched at the end of a callback run was waiting for, by the state the
// suspension left.
const char* suspension_of(const FiberRecord* f) {
    if (f->wait_mask != 0) return "a wait for events";
    switch (f->state) {
    case FIBER_STATE_WAIT_IO: return "a wait for I/O";
    case FIBER_STATE_WAIT_FIBER: return "a wait for a fiber";
    case FIBER_STATE_YIELD: return "yield";
    case FIBER_STATE_SUSPENDED: return f->wake_time > 0 ? "Fiber.Sleep" : "a switch to other fibers";
    default: return "a switch to other fibers";
    }
}

// The body of call_from_native, call_from_native_as_result and call_from_compiled, past the
// direct native path: the arguments and the function pushed, called, run nested with the slice
// lifted, the result popped (0 when there is none). held: the call is compiled code's outside
// any callback run, so a suspension is waited out above the machine frames (held_run_finisher)
// rather than left to the caller.
Value run_from_native(FiberRecord* fiber, Value function, Value* args, i32 argc, bool held = false) {
    // Room for the arguments and the callee first: a call after a failed push would take
    // its callee and arguments from values the interrupted code still owns.
    if (operand_stack.capacity - operand_stack.depth < u32(argc) + 1) {
        raise_error(ERR_STACK, RUNTIME_ERROR_MESSAGES[ERR_STACK]);
        return 0;
    }
    const u32 depth_before = operand_stack.depth;
    for (i32 i = 0; i < argc; i++) push_retained(args[i]);
    push_retained(function);
    const u32 saved_slice = fiber->time_slice;
    fiber->time_slice = LIFTED_TIME_SLICE;
    const i32 frames_before = fiber->frame_count;
    call_value(u32(argc));
    if (fiber->frame_count > frames_before && !(fiber->flags & (FIBER_RAISED | FIBER_SWITCH)))
        run_interpreter(true);
    // A suspension, or a run that stopped short of the function's return (a slice used up);
    // an error raised after a resumption may have handlers above the floor that the runs
    // entered higher up did not see. (The first run, entered at the floor, left none.)
    if (held && (fiber->flags & (FIBER_RAISED | FIBER_SWITCH)) != FIBER_RAISED &&
        (fiber->frame_count > frames_before || (fiber->flags & FIBER_SWITCH)))
        held_run_finisher(fiber, frames_before);
    // An exception no try handler on the fiber can take: reported now, before the native or
    // the compiled frames below let go of what they hold (their destructors wait for the exit's
    // pass, as the interpreter's frames do).
    if (fiber->flags & FIBER_RAISED) end_at_uncaught_exception();
    Value result = 0;
    if (!(fiber->flags & (FIBER_RAISED | FIBER_SWITCH))) {
        OperandStack& s = operand_stack;
        if (s.depth > 0) {
            result = s.base[--s.depth];
            s.base[s.depth] = 0;
        } else {
            raise_error(ERR_STACK, RUNTIME_ERROR_MESSAGES[ERR_STACK]);
        }
    }
    // A call refused before it made a frame (a value that cannot be called, a native that
    // raised) may leave the callee and its arguments behind: they are ours, not the
    // interrupted code's.
    if (fiber->frame_count == frames_before && !(fiber->flags & FIBER_SWITCH)) {
        OperandStack& s = operand_stack;
        while (s.depth > depth_before) {
            const Value v = s.base[--s.depth];
            s.base[s.depth] = 0;
            release_value(v);
        }
    }
    fiber->time_slice = saved_slice;
    return result;
}

}  // namespace

CallbackRun::CallbackRun(const char* label, bool name_enclosing) : fiber_(current_fiber) {
    FiberRecord* f = fiber_;
    if (f == nullptr) return;
    saved_label_ = f->callback_label;
    saved_floor_ = f->callback_floor;
    floor_ = f->frame_count;
    handler_top_ = f->handler_top;
    depth_ = operand_stack.depth;
    switched_before_ = (f->flags & FIBER_SWITCH) != 0;
    if (!name_enclosing || f->callback_runs == 0) {
        f->callback_label = label;
        f->callback_floor = floor_;
    }
    f->callback_runs++;
}

void CallbackRun::close() {
    FiberRecord* f = fiber_;
    if (f == nullptr) return;
    fiber_ = nullptr;
    // A suspension no operation refused (a native that suspends, called by a native directly):
    // nothing could resume what it left on the fiber once the native has returned.
    if ((f->flags & (FIBER_RAISED | FIBER_SWITCH)) == FIBER_SWITCH && !switched_before_ && current_fiber == f) {
        const char* operation = suspension_of(f);
        fiber_give_up_wait(f);
        while (f->frame_count > floor_) {
            f->frames[f->frame_count - 1]->tail_return = 0;
            leave_top_frame(f);
        }
        while (operand_stack.owner == f && operand_stack.depth > depth_) {
            const Value v = operand_stack.base[--operand_stack.depth];
            operand_stack.base[operand_stack.depth] = 0;
            release_value(v);
        }
        while (f->handler_top > handler_top_) drop_top_handler(f);
        CallFrame* top = fiber_top_frame(f);
        current_globals = top != nullptr && top->globals != nullptr ? top->globals : root_globals;
        raise_refused_suspension(f, operation);
    }
    f->callback_runs--;
    f->callback_label = saved_label_;
    f->callback_floor = saved_floor_;
}

OwnTermsRun::OwnTermsRun() : fiber_(current_fiber), saved_label_(nullptr), saved_floor_(0), saved_runs_(0) {
    FiberRecord* f = fiber_;
    if (f == nullptr) return;
    own_terms_fibers.push_back(f);
    saved_label_ = f->callback_label;
    saved_floor_ = f->callback_floor;
    saved_runs_ = f->callback_runs;
    f->callback_label = nullptr;
    f->callback_floor = f->frame_count;
    f->callback_runs = 0;
}

OwnTermsRun::~OwnTermsRun() {
    FiberRecord* f = fiber_;
    if (f == nullptr) return;
    own_terms_fibers.pop_back();
    // Callback runs opened inside have all closed (they are scoped objects of the run's natives).
    f->callback_runs = saved_runs_;
    f->callback_label = saved_label_;
    f->callback_floor = saved_floor_;
}

bool on_own_terms(const FiberRecord* fiber) {
    for (const FiberRecord* f : own_terms_fibers)
        if (f == fiber) return true;
    return false;
}

bool refuse_suspension(const char* operation) {
    FiberRecord* f = current_fiber;
    if (f == nullptr || f->callback_runs == 0) return false;
    raise_refused_suspension(f, operation);
    return true;
}

namespace {

// The record of a function whose JIT-compiled body takes these arguments as they are, or null.
FunctionRecord* compiled_body_for(Value function, Value* args, i32 argc) {
    if (!is_function(function)) return nullptr;
    FunctionRecord* rec = function_record(function);
    return rec->jit_code != nullptr && jit_signature_matches(rec, args, u32(argc)) ? rec : nullptr;
}

// Its result (nil for none).
Value run_compiled_body(FunctionRecord* rec, Value* args, i32 argc) {
    const Value r = rec->jit_code(args, argc);
    return r != 0 ? r : nil_value();
}

// call_from_native and call_from_native_as_result. A JIT-compiled body whose signature the
// arguments match exactly is called as it is; otherwise the call runs nested, as a callback run
// unless the function's result is the caller's own (`may_suspend`).
Value call_script_from_native(Value function, Value* args, i32 argc, bool may_suspend) {
    if (argc < 0) argc = 0;
    if (FunctionRecord* rec = compiled_body_for(function, args, argc)) {
        // The script code the compiled body calls may suspend the fiber above it, unless
        // a callback run is open (call_from_compiled): this call is the native's callback.
        if (may_suspend) return run_compiled_body(rec, args, argc);
        CallbackRun run(nullptr);
        return run_compiled_body(rec, args, argc);
    }
    FiberRecord* fiber = current_fiber;
    if (fiber == nullptr || fiber->frames == nullptr) return nil_value();
    Value result;
    if (may_suspend) {
        result = run_from_native(fiber, function, args, argc);
    } else {
        CallbackRun run(nullptr);
        result = run_from_native(fiber, function, args, argc);
    }
    return result != 0 ? result : nil_value();
}

}  // namespace

HeldRunFinisher held_run_finisher = nullptr;

void HeldByCaller::release_all_open() {
    // Taken off first: a release may run a destructor that calls compiled code, which opens
    // (and closes) objects of its own.
    const HeldByCaller* open = innermost_;
    innermost_ = nullptr;
    for (; open != nullptr; open = open->outer_)
        for (u32 i = 0; i < open->count_; i++) release_value(open->values_[i]);
}

Value call_from_native(Value function, Value* args, i32 argc) {
    return call_script_from_native(function, args, argc, false);
}

Value call_from_compiled(Value function, Value* args, i32 argc) {
    if (argc < 0) argc = 0;
    if (FunctionRecord* rec = compiled_body_for(function, args, argc)) return run_compiled_body(rec, args, argc);
    FiberRecord* fiber = current_fiber;
    if (fiber == nullptr || fiber->frames == nullptr) return nil_value();
    Value result;
    if (fiber->callback_runs != 0 || held_run_finisher == nullptr) {
        CallbackRun run(nullptr, true);
        result = run_from_native(fiber, function, args, argc);
    } else {
        result = run_from_native(fiber, function, args, argc, true);
    }
    return result != 0 ? result : nil_value();
}

Value call_from_native_as_result(Value function, Value* args, i32 argc) {
    return call_script_from_native(function, args, argc, true);
}

void start_callback_fiber(Value function, Value arg1, Value arg2, bool from_host) {
    if (!is_function(function) || function_record(function)->chunk == nullptr) {
        release_value(arg2);
        return;
    }
    FunctionRecord* rec = function_record(function);
    Value fiber = new_fiber(function);
    FiberRecord* f = is_fiber(fiber) ? fiber_record(fiber) : nullptr;
    if (f == nullptr || f->frames == nullptr || f->frame_capacity == 0) {
        release_value(fiber);
        release_value(arg2);
        return;
    }
    f->flags |= FIBER_DETACHED;
    retain_value(function);
    VarTable* running_scope = current_globals;  // the frame is not entered now
    CallFrame* frame = push_frame_on(f, function);
    current_globals = running_scope;
    const u32 arity = rec->arity;
    for (u32 i = 0; i < frame->registers_in_use; i++) frame->registers[i] = nil_value();
    if (arity >= 1) {
        retain_value(arg1);
        frame->registers[0] = arg1;
    }
    if (arity >= 2) {
        frame->registers[1] = arg2;  // the reference moves
    } else {
        release_value(arg2);
    }
    if (from_host) {
        enqueue_fiber_quietly(fiber);
    } else {
        enqueue_fiber(fiber);
    }
    release_value(fiber);
}

Value host_boundary_call(Value callable, Value* args, i32 argc, const char* name) {
    return host_call(callable, args, argc, name, false);
}

Value host_boundary_call_owning(Value callable, Value* args, i32 argc, const char* name) {
    return host_call(callable, args, argc, name, true);
}

void run_destructor_hook(Value instance, Value method) {
    if (hook_closed || !is_instance(instance)) return;
    // A class that is no longer live may be torn down under the destructor's feet.
    Value cls = instance_record(instance)->class_value;
    if (!is_class(cls) || !cell_usable(cls) || !cell_usable(method)) return;
    if (!destructor_may_start(instance)) return;
    if (current_fiber != nullptr) {
        call_destructor_tracked(instance, method);
        return;
    }
    Value host = new_host_fiber();
    if (host == 0) return;
    {
        HostFiberScope scope(host);
        call_destructor_tracked(instance, method);
    }
    release_value(host);
}

void run_destructors_at_exit() {
    release_cut_short_host_calls();
    // The frames of calls from compiled code cut short by the end never return.
    HeldByCaller::release_all_open();
    if (exit_pass_running) {
        // The exit path was entered again from inside the pass (a destructor ends the process
        // where it stands: a failed Debug.Assert): the teardown that follows runs no
        // destructor, and what the pass holds is let go, since the pass never resumes.
        hook_closed = true;
        exit_pass_running = false;
        exit_pass_done = true;
        if (exit_pass.scope != nullptr) exit_pass.scope->restore();
        ExitPassState held = exit_pass;
        exit_pass = ExitPassState{};
        release_value(held.bound);
        release_value(held.cls);
        release_value(held.instance);
        release_value(held.host);
        release_cut_short_calls();
        release_waiting_for_pass();
        return;
    }
    run_exit_destructor_pass();
    release_cut_short_calls();
}

void run_exit_destructor_pass() {
    if (exit_pass_started) return;
    exit_pass_started = true;
    if (seams.destructors.call == default_seams.destructors.call) {
        hook_closed = true;
        exit_pass_done = true;
        release_waiting_for_pass();
        return;
    }
    exit_pass_running = true;
    Value host = new_host_fiber();
    if (host != 0) {
        HostFiberScope scope(host);
        exit_pass.scope = &scope;
        exit_pass.host = host;
        std::vector<HeapCell*> found;
        // Destructors may make new instances; those are taken in later rounds. The bound keeps
        // a destructor that makes one instance per run from holding the exit up forever.
        for (int round = 0; round < 8; round++) {
            found.clear();
            if (instance_records_alive == 0) break;  // no instance anywhere: no scan
            for (Slab* s = slab_list; s; s = s->next) {
                for (u32 i = 0; i < s->capacity; i++) {
                    HeapCell* c = &s->cells[i];
                    if ((c->flags & (CELL_LIVE | CELL_STATIC)) != CELL_LIVE) continue;
                    if (c->type != TYPE_INSTANCE || c->payload == 0 || destructors_started(c)) continue;
                    found.push_back(c);
                }
            }
            if (found.empty()) break;
            for (HeapCell* c : found) {
                // An earlier destructor may have freed it (and its cell may hold another
                // instance by now, which is as due as this one was).
                if (!(c->flags & CELL_LIVE) || c->type != TYPE_INSTANCE || c->payload == 0) continue;
                if (destructors_started(c)) continue;
                c->word = FINALISED_MARK;
                Value instance = cell_value(c);
                retain_value(instance);
                exit_pass.instance = instance;
                run_chain_of_live_instance(instance);
                exit_pass.instance = 0;
                release_value(instance);
            }
        }
    }
    exit_pass = ExitPassState{};
    hook_closed = true;
    exit_pass_running = false;
    exit_pass_done = true;
    release_value(host);
    release_waiting_for_pass();
}

bool exit_destructor_pass_running() { return exit_pass_running; }

bool exit_destructor_pass_done() { return exit_pass_done; }

bool destructors_closed() { return hook_closed; }

void reopen_destructors() {
    hook_closed = false;
    exit_pass_started = false;
    exit_pass_running = false;
    exit_pass_done = false;
}

}  // namespace tarvik
