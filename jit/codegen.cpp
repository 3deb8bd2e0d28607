// The code generator: JIT IR -> x86-64 (see codegen.h). One JitCompileContext per
// compilation, passed down explicitly: a compilation that resolves a callee compiles it with
// a context of its own, so nothing of the caller's state can change under it.
//
// Translation order: verify the IR again (it may come from a file), resolve every script call
// (compiling the callees first, so that the float results of calls are known before the frame
// is laid out), lay out the frame, emit the prologue, translate instruction by instruction
// while recording the code offset of every IR offset, emit the shared exits, patch the jumps,
// install.
//
// Exits. Every error and every pending error leaves through one shared exit that releases the
// function's owned locals and returns nil: the IR end (a body that falls off its end), the
// error exits (each raises its error first) and the test after every call out that can raise,
// so no store runs after an error and the first error is the one the script's catch sees.
#include "jit/codegen.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "jit/helpers.h"
#include "jit/inline.h"
#include "jit/intrinsics.h"
#include "jit/ir.h"
#include "jit/ir_decode.h"
#include "jit/ir_safety.h"
#include "jit/regalloc.h"
#include "jit/x64_emit.h"
#include "platform/exec_memory.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/exec/boundary.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/natives/registry.h"
#include "runtime/seams.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

namespace tarvik {

u64 JitCallDepth = 0;

namespace {

static_assert(offsetof(HeapCell, flags) == 0 && offsetof(HeapCell, count) == 12 && offsetof(HeapCell, type) == 8 &&
                  offsetof(HeapCell, word) == 16 && offsetof(HeapCell, payload) == 24,
              "generated code reads cells at these offsets");
constexpr i32 CELL_FLAGS = 0, CELL_TYPE = 8, CELL_COUNT = 12, CELL_WORD = 16, CELL_PAYLOAD = 24;
constexpr i32 INSTANCE_CLASS = i32(offsetof(InstanceRecord, class_value));
constexpr i32 INSTANCE_FIELDS = i32(offsetof(InstanceRecord, fields));
// An instance's field array follows its record in the one allocation new_instance makes, so a
// field lies at a fixed offset from the record: the record's address, then one load.
constexpr i32 INSTANCE_FIELD_ARRAY = i32(sizeof(InstanceRecord));
constexpr i32 field_offset(i32 slot) { return INSTANCE_FIELD_ARRAY + 8 * slot; }
constexpr i32 INSTANCE_FIELD_COUNT = i32(offsetof(InstanceRecord, field_count));
constexpr i32 FIBER_FLAGS = i32(offsetof(FiberRecord, flags));
static_assert(FIBER_RAISED < 0x100, "the raised test reads the low byte of the fiber flags");

// Raised by the check on an object register that holds no instance of the class the IR names.
void JIT_ABI jit_raise_not_instance() noexcept {
    raise_type_error(ERR_NULL_PTR, "Cannot get property of non-object", nil_value());
}
// The bounds exit: the index and the count the failed check compared, in rcx and rdx, give the
// interpreter's message.
void JIT_ABI jit_raise_index(i64 index, i64 count) noexcept { raise_index_error(index, count); }
// Raised by a compiled store into a frozen instance or array.
void JIT_ABI jit_raise_frozen() noexcept { raise_code(ERR_CONST_ASSIGN); }
// How compiled code passes one argument or result between compiled functions: ints, bools
// and chars as untagged words, floats as their double's bits, references as Values.
enum RawKind : u8 { RAW_INT, RAW_FLOAT, RAW_BOOL, RAW_CHAR, RAW_VALUE };

RawKind raw_kind_of_mask(u32 mask) {
    const u32 m = mask == TYPE_ANY ? TYPE_ANY : mask & ~u32(TYPE_OPTIONAL);
    if (m == TYPE_FLOAT) return RAW_FLOAT;
    if (m == TYPE_BOOL) return RAW_BOOL;
    if (m == TYPE_CHAR) return RAW_CHAR;
    if (m == TYPE_INT) return RAW_INT;
    return RAW_VALUE;
}

// A call site that may have to go through the interpreter (THISCALL on a receiver of another
// class than the method's own: a subclass may override the callee): what the slow path needs,
// kept in the code's pool.
struct JitSlowCall {
    u64 name_hash;  // the method, looked up on the receiver's class
    u32 argc;
    u8 result;      // RawKind
    u8 kinds[MAX_FUNCTION_PARAMS];  // RawKind per argument
};

// The slow path of such a call: the method the receiver's class links under the hash, called
// through the boundary with the raw arguments made Values (boxes released after); its result
// made raw again (a float's bits), the reference of a Value result handed over.
u64 JIT_ABI jit_call_method_raw(const JitSlowCall* call, const u64* raw, Value receiver) noexcept {
    Value args[MAX_FUNCTION_PARAMS];
    Value result = 0;
    u32 made = 0;
    try {
        for (; made < call->argc; made++) {
            const u64 w = raw[made];
            switch (call->kinds[made]) {
            case RAW_INT: args[made] = new_int(i64(w)); break;
            case RAW_FLOAT: args[made] = new_float(std::bit_cast<f64>(w)); break;
            case RAW_BOOL: args[made] = (w << 2) | TAG_BOOL; break;
            case RAW_CHAR: args[made] = (w << 2) | TAG_CHAR; break;
            default: args[made] = Value(w); break;
            }
        }
        ClassMember* m = is_instance(receiver) ? class_find_member(instance_record(receiver)->class_value, call->name_hash)
                                               : nullptr;
        if (!m || m->kind != MEMBER_METHOD) {
            raise_code(ERR_RUNTIME);
        } else {
            Value bound = new_bound_method(receiver, m->value);
            result = call_from_native(bound, args, i32(call->argc));
            release_value(bound);
        }
    } catch (...) {
        raise_code(ERR_OUT_OF_MEMORY);
    }
    for (u32 i = 0; i < made; i++)
        if (call->kinds[i] == RAW_INT || call->kinds[i] == RAW_FLOAT) release_value(args[i]);
    if (result == 0) result = nil_value();
    // A result of another kind than declared (an interpreted override returns what it computed
    // unconverted) raises, as at a call through the boundary.
    switch (call->result) {
    case RAW_VALUE: return result;
    case RAW_FLOAT: return std::bit_cast<u64>(jit_unbox_float(result));
    default: break;
    }
    if ((result & 3) != 0) return u64(i64(result) >> 2);
    const u64 type = call->result == RAW_INT ? TYPE_INT : call->result == RAW_BOOL ? TYPE_BOOL : TYPE_CHAR;
    return u64(jit_unbox_scalar(result, type));
}

// An int stored into a Value slot of compiled code (a field or an array element) that does not
// fit the immediate range, or over a cell (a boxed int): stored as the interpreter stores it,
// boxed, the old value released.
void JIT_ABI jit_store_int_slot(Value* slot, i64 v) noexcept {
    const Value old = *slot;
    *slot = new_int(v);
    release_value(old);
}

// Compiled callers enter a compiled function at this offset of its code (the direct entry):
// arguments and result untagged, unboxed. Offset 0 (the entry for everyone else, `jit_code`)
// jumps to the code that makes Values of the arguments into that form and the result back.
constexpr u32 JIT_DIRECT_ENTRY = 16;
// Calls from compiled code to compiled code in progress at most (the nesting limit).
constexpr u64 JIT_MAX_CALL_DEPTH = 4000;

// Raised at the entry of a method compiled from a file when its receiver is no instance of its
// class (the interpreter's answer to a method reaching a receiver it does not have).
void JIT_ABI jit_raise_receiver() noexcept { raise_code(ERR_RUNTIME); }

// Error exits, in emission order.
// An item of an int, char or bool array holds no such value (nil where a store past the end
// left a gap): the interpreter's arithmetic on it raises this.
void JIT_ABI jit_raise_item_type() noexcept { raise_code(ERR_INVALID_ARGUMENTS); }

enum ExitKind : u32 {
    EXIT_NESTING, EXIT_MODULO, EXIT_DIVISION, EXIT_BOUNDS, EXIT_FROZEN, EXIT_TYPE, EXIT_FOREIGN, EXIT_ITEM, EXIT_KINDS
};
constexpr u32 EXIT_LEAVE = EXIT_KINDS;  // a raised test: nothing to raise, only the leave
void (JIT_ABI* const EXIT_THUNKS[EXIT_KINDS])() noexcept = {
    jit_raise_nesting_too_deep, jit_raise_modulo_by_zero, jit_raise_division_by_zero,
    reinterpret_cast<void(JIT_ABI*)() noexcept>(&jit_raise_index), jit_raise_frozen, jit_raise_not_instance,
    jit_raise_foreign_value, jit_raise_item_type};

struct JumpFix {
    u32 position;  // the rel32 field
    u32 target;    // IR offset
};

// A branch to an error exit: the exit's kind (EXIT_LEAVE for the plain leave) and the
// temporaries holding references the function owns at the branch, released on the way out.
struct ExitFix {
    u32 position;  // the rel32 field
    u32 kind;
    JitRegSet temps;
};

// The longest chain of compiled functions each calling the next directly that compilation
// makes: the depth check before every such call lets 4000 be in progress, so a longer chain
// would stop with "Nesting-level too deep" where the interpreter runs it. A function that would
// head a longer chain stays interpreted (and so do its callers: they call it through the
// interpreter), which keeps every chain within the limit.
constexpr u32 JIT_MAX_COMPILED_CHAIN = 4000;
// The chain each installed function heads, by its code's address (unique while it lives; a
// new compilation at an old address writes its own).
std::unordered_map<uintptr_t, u32> compiled_chain;

// A script call resolved before translation.
struct CallSite {
    u32 offset;
    Value callee;
    bool self;
};

struct JitCompileContext {
    Value function = 0;
    FunctionRecord* rec = nullptr;
    Chunk* chunk = nullptr;
    const u8* ir = nullptr;
    u32 length = 0;
    Value method_class = 0;  // the receiver's class when the function reaches its receiver
    JitFrameLayout frame{};
    CodeBuffer buffer{};
    std::vector<u32> ir_map;
    std::vector<JumpFix> jumps;
    std::vector<ExitFix> exits;    // branches to the error exits and the shared leave
    std::vector<JitRegSet> owned_temps;  // per IR offset: temporaries owning a reference there
    JitRegSet exit_temps;                // those of the instruction being translated
    std::vector<CallSite> calls;
    std::vector<Value> guards;  // per parameter, empty until the first guard
    u64 owned = 0;              // owned-local registers released by every exit
    std::vector<u32> jump_target;  // per IR offset: how many jumps land there
    JitRegisterPlan plan;          // the renamed IR (c.ir once planned), places and liveness
    JitRegSet written;             // the int registers some operation of c.ir writes
    const u8* written_for = nullptr;  // the IR `written` was gathered from
    std::vector<u8> inlined_ir;    // the IR with small callees inlined (c.ir until planned)
    std::vector<u8> inline_depth_check;  // per IR offset: an inlined call starts here
    std::vector<u32> inline_guard_end;   // per IR offset: a guarded inlined call's continuation
    std::vector<std::pair<u32, u32>> inline_bodies;  // the IR ranges of the inlined bodies
    std::vector<u32> inline_groups;  // per inlined body: bodies of the same callee share a group
    std::vector<u8> inline_marker;       // per IR offset: a jump that only marks control flow
    struct ColdPath {
        std::vector<u32> entries;  // rel32 fields of the branches to it
        u32 resume;                // where it jumps back to
        std::function<void(JitCompileContext&)> body;
        bool runs_runtime;         // it calls into the runtime (which may run script code)
        JitRegSet temps;           // the owned temporaries of the instruction that added it
    };
    // Float field stores whose full test passed earlier in the current straight run of code
    // (see emit_float_field_store): the instance (0x100 for the receiver, else its int
    // register) and the field slot; the instances tested not frozen. Valid while the frame's
    // dirty byte (frame.extra_slot) is 0: every cold path that runs runtime code sets it.
    std::vector<std::pair<u32, i32>> tested_cells;
    std::vector<u32> tested_instances;
    std::vector<JitRegOperand> scratch_operands;
    std::vector<ColdPath> cold;    // code off the hot path, placed after the exits
    std::vector<u8> pool;          // constants the code reads RIP-relative, placed after the code
    std::vector<std::pair<u32, u32>> pool_refs;  // (the disp32 field, the offset in the pool)
    u32 consumed = 0;             // bytes of the next instruction a translation took over
    bool failed = false;
    // IR read from a file: checked for memory safety before translation, the run-time tests it
    // needs (by IR offset, in order) and the receiver's fields it reaches.
    bool from_file = false;
    std::vector<JitIrGuard> kind_guards;
    u32 receiver_fields = 0;
    u32 chain = 1;  // the compiled chain this function heads (JIT_MAX_COMPILED_CHAIN)
};

inline bool fits(const JitCompileContext& c, u32 at, u32 bytes) { return at + bytes <= c.length; }

u32 plain_mask(u32 mask) { return mask == TYPE_ANY ? TYPE_ANY : mask & ~u32(TYPE_OPTIONAL); }

// A parameter or result that travels as the Value itself (everything else is an untagged scalar
// or, for float, a double).
bool is_reference_mask(u32 m) {
    return m == TYPE_STRING || m == TYPE_OBJECT || m == TYPE_INSTANCE || (m & (TYPE_ARRAY | TYPE_BLOCK)) != 0;
}
// Parameter masks the entry knows how to load: one scalar kind, a float, or a reference.
bool is_loadable_param(u32 m) {
    return m == TYPE_INT || m == TYPE_BOOL || m == TYPE_CHAR || m == TYPE_FLOAT || is_reference_mask(m);
}
// Math table slots translated into instructions instead of calls.
constexpr u32 JIT_MATH_SLOT_SQRT = 3, JIT_MATH_SLOT_FABS = 4;
bool inline_math_slot(u32 slot) { return slot == JIT_MATH_SLOT_SQRT || slot == JIT_MATH_SLOT_FABS; }

// The register form of an element store (the constant forms have the same operand layout);
// 0 for any other operation.
u8 store_register_form(u8 op) {
    switch (op) {
    case IR_STORE_ARR: case IR_STORE_ARRC: return IR_STORE_ARR;
    case IR_STORE_CARR: case IR_STORE_CARRC: return IR_STORE_CARR;
    case IR_STORE_BARR: case IR_STORE_BARRC: return IR_STORE_BARR;
    case IR_STORE_FARR: case IR_STORE_FARRC: return IR_STORE_FARR;
    case IR_STORE_STR: case IR_STORE_STRC: return IR_STORE_STR;
    default: return 0;
    }
}

// ---- Resolution ----------------------------------------------------------------------------

// A name as the function's own scope chain resolves it. A function of a module is compiled
// before the module's top level defines its names: a name its own tables do not hold yet is
// not looked up in the root table (a root name could be another definition than the one the
// module is about to make), and the call or class stays unresolved.
Value lookup_name(const FunctionRecord* rec, u64 hash) {
    if (rec->scope == nullptr || rec->scope == root_globals) return var_table_lookup(root_globals, hash);
    for (const VarTable* t = rec->scope; t != nullptr && t != root_globals; t = t->parent)
        if (const VarEntry* e = var_table_find_own(t, hash)) return e->value;
    return 0;
}

Value find_class(const FunctionRecord* rec, u64 hash) {
    Value v = lookup_name(rec, hash);
    return is_class(v) && class_record(v) != nullptr ? v : 0;
}

// The first linked member with the hash, or null.
ClassMember* linked_member(Value cls, u64 hash) {
    ClassRecord* k = linked_class_record(cls);
    for (u16 i = 0; i < k->linked_count; i++)
        if (k->linked_members[i].name_hash == hash) return &k->linked_members[i];
    return nullptr;
}

i32 field_slot(Value cls, u64 hash) {
    ClassMember* m = linked_member(cls, hash);
    if (!m || m->kind != MEMBER_FIELD) return -1;
    return m->slot;
}

// A compiled callee the caller may enter directly with n arguments: compiled (after the one
// attempt), no forward target, no fiber function, and parameters of the kinds its entry loads.
bool callable_target(Value f, u32 n) {
    if (!is_function(f)) return false;
    FunctionRecord* r = function_record(f);
    if (r->forward != 0 || (r->flags & FN_ASYNC) || r->arity != n) return false;
    for (u32 i = 0; i < n; i++)
        if (!is_loadable_param(plain_mask(r->param_masks[i]))) return false;
    jit_compile_if_eligible(f);
    return r->jit_code != nullptr;
}

bool record_guard(JitCompileContext& c, u32 r, Value cls);

// True when no operation of the function writes IR int register r (a parameter keeps the
// argument it came with). The registers written are gathered once per IR.
bool never_written(const JitCompileContext& c, u32 r) {
    if (c.written_for != c.ir) {
        JitCompileContext& k = const_cast<JitCompileContext&>(c);
        k.written = JitRegSet{};
        k.written_for = c.ir;
        for (u32 at = 0; at < c.length;) {
            const u8 op = c.ir[at];
            const u32 len = jit_ir_instruction_length(c.ir, c.length, at);
            if (len == 0) {
                k.written = JitRegSet::all();
                break;
            }
            if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) {
                JitCallOperands call;
                if (!jit_decode_call(c.ir, c.length, at, &call)) {
                    k.written = JitRegSet::all();
                    break;
                }
                k.written.add(call.dst);
            } else {
                const JitOpOperands& ops = JIT_OP_OPERANDS[op];
                u32 pos = at + 1;
                for (u32 i = 0; i < ops.count; i++) {
                    const JitOperand o = ops.operands[i];
                    const bool writes = o == JIT_OPND_DST_INT || o == JIT_OPND_DST_REF || o == JIT_OPND_DST_IMM ||
                                        o == JIT_OPND_DST_COPY || o == JIT_OPND_DST_ZERO || o == JIT_OPND_DST_HELPER;
                    if (writes) k.written.add(c.ir[pos]);
                    pos += JIT_KIND_SIZES[jit_operand_kind(o)];
                }
            }
            at += len;
        }
    }
    return !c.written.has(r);
}

// How an int register of the translated IR stands to the parameters: it holds the argument of
// its parameter (the parameter's own register, never written by the function), it comes from
// no parameter, or it is a parameter's register the function writes (accesses through it are
// not compiled: its class is known neither from the entry nor from a check).
enum class ParamUse { ARGUMENT, OTHER, REWRITTEN };
ParamUse param_use(const JitCompileContext& c, u32 r) {
    const u32 origin = c.plan.int_origin[r & 255];
    if (origin >= c.rec->arity) return ParamUse::OTHER;
    return r == origin && never_written(c, r) ? ParamUse::ARGUMENT : ParamUse::REWRITTEN;
}

// A callee compiled with class guards on its parameters is entered directly only where each
// guarded argument is a parameter of the caller that keeps its argument: the caller takes the
// same guard at its own entry (one the interpreter checks), so the class holds at the call.
bool guards_carried(JitCompileContext& c, Value callee, const JitCallOperands& call) {
    const FunctionRecord* r = function_record(callee);
    if (r->jit_class_guards == nullptr) return true;
    for (u32 i = 0; i < call.argc && i < r->arity; i++) {
        const Value guard = r->jit_class_guards[i];
        if (guard == 0) continue;
        const u32 a = call.args[i];
        if (param_use(c, a) != ParamUse::ARGUMENT) return false;
        if (!record_guard(c, a, guard)) return false;
    }
    return true;
}

// A call of the function itself enters its compiled code directly, past the class guards the
// interpreter checks at the entry: each guarded parameter must get, at every such call, a
// parameter of its own that keeps its argument and carries the same guard (taken here when it
// has none yet, until nothing changes). Runs after the translation, when every guard is known.
bool self_calls_keep_guards(JitCompileContext& c) {
    for (bool changed = !c.guards.empty(); changed;) {
        changed = false;
        for (const CallSite& site : c.calls) {
            if (!site.self) continue;
            JitCallOperands call;
            if (!jit_decode_call(c.ir, c.length, site.offset, &call)) return false;
            for (u32 i = 0; i < call.argc && i < c.rec->arity; i++) {
                const Value guard = c.guards[i];
                if (guard == 0) continue;
                const u32 a = call.args[i];
                if (param_use(c, a) != ParamUse::ARGUMENT) return false;
                if (c.guards[a] == guard) continue;
                if (!record_guard(c, a, guard)) return false;
                changed = true;
            }
        }
    }
    return true;
}

Value method_member(Value cls, u64 hash, u32 mask, u32 want) {
    ClassMember* m = linked_member(cls, hash);
    if (!m || m->kind != MEMBER_METHOD || !is_function(m->value)) return 0;
    if ((function_record(m->value)->flags & mask) != want) return 0;
    return m->value;
}

// The function a script call names, as the calling function's scope and classes resolve it
// (`function` itself for a call of itself, with `self` set), before any test of whether
// compiled code may call it directly; 0 when the call names none. It compiles nothing.
Value find_callee(const FunctionRecord* rec, Value function, Value method_class, const JitCallOperands& call,
                  bool* self) {
    *self = false;
    const u32 n = call.argc;
    const u64 self_key = rec->name ? value_key(rec->name) : 0;
    switch (call.op) {
    case IR_CALL: {
        if (!(rec->flags & FN_METHOD) && self_key == call.name_hash) {
            *self = true;
            return function;
        }
        const Value f = lookup_name(rec, call.name_hash);
        return is_function(f) && !(function_record(f)->flags & FN_METHOD) ? f : 0;
    }
    case IR_THISCALL:
        if (!method_class) return 0;
        if (self_key == call.name_hash && n == rec->arity && !(rec->flags & FN_OVERRIDDEN)) {
            *self = true;
            return function;
        }
        return method_member(method_class, call.name_hash, FN_ASYNC | FN_METHOD | FN_OVERRIDDEN, FN_METHOD);
    case IR_SCALL: {
        const Value cls = find_class(rec, call.class_hash);
        const Value f = cls ? method_member(cls, call.name_hash, FN_ASYNC | FN_METHOD | FN_STATIC, FN_STATIC) : 0;
        *self = f != 0 && f == function;
        return f;
    }
    case IR_SUPERCALL: {
        if (!method_class) return 0;
        const Value base = class_record(method_class)->base;
        if (!is_class(base) || class_record(base) == nullptr) return 0;
        return method_member(base, call.name_hash, FN_ASYNC | FN_METHOD, FN_METHOD);
    }
    case IR_OBJCALL: {
        const Value cls = find_class(rec, call.class_hash);
        return cls ? method_member(cls, call.name_hash, FN_ASYNC | FN_METHOD | FN_OVERRIDDEN, FN_METHOD) : 0;
    }
    default: return 0;
    }
}

// Resolves the script call at `offset` into a CallSite; false to give up.
bool resolve_call(JitCompileContext& c, u32 offset, const JitCallOperands& call, CallSite* site) {
    FunctionRecord* rec = c.rec;
    site->offset = offset;
    const u32 n = call.argc;
    bool self = false;
    const Value f = find_callee(rec, c.function, c.method_class, call, &self);
    site->callee = f;
    site->self = self;
    if (!f) return false;
    // A static method calling itself is entered only once compiled, as any static callee.
    if (self && call.op != IR_SCALL) {
        if (n != rec->arity) return false;
    } else if (!callable_target(f, n)) {  // (the callee's guards: calls_carry_guards)
        return false;
    }
    const FunctionRecord* callee = function_record(f);
    if (call.op == IR_SCALL && callee->return_mask == TYPE_ANY) return false;
    if (call.op == IR_SUPERCALL) {
        const u32 m = plain_mask(callee->return_mask);
        if (m != TYPE_ANY && (m & (TYPE_STRING | TYPE_ARRAY | TYPE_BLOCK))) return false;
    }
    return true;
}

const CallSite* call_site(const JitCompileContext& c, u32 offset) {
    for (const CallSite& s : c.calls)
        if (s.offset == offset) return &s;
    return nullptr;
}

bool callee_returns_float(const CallSite& s) {
    return plain_mask(function_record(s.callee)->return_mask) == TYPE_FLOAT;
}

// The guards of every callee other than the function itself hold at its call sites (see
// guards_carried); read on the IR that is translated.
bool calls_carry_guards(JitCompileContext& c) {
    for (const CallSite& site : c.calls) {
        if (site.self) continue;
        JitCallOperands call;
        if (!jit_decode_call(c.ir, c.length, site.offset, &call) || !guards_carried(c, site.callee, call)) return false;
    }
    return true;
}

// The register operands of the instruction at `at`, with the file each lives in: a script
// call's arguments and result by its callee's declared types, RET's by the function's.
bool list_operands(const JitCompileContext& c, const u8* ir, u32 at, std::vector<JitRegOperand>& out) {
    const u8 op = ir[at];
    if (op >= JIT_OP_COUNT) return false;
    if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) {
        JitCallOperands call;
        if (!jit_decode_call(ir, c.length, at, &call)) return false;
        const u32 args_at = u32(call.args - ir);
        if (op == IR_CALL_GENERIC) {
            for (u32 i = 0; i < call.argc; i++)
                out.push_back({args_at + i, u8(call.arg_kinds[i] == JIT_ARG_FLOAT ? JIT_FILE_FLOAT : JIT_FILE_INT), 0});
            out.push_back({at + 1, u8(call.result_kind == JIT_RESULT_FLOAT ? JIT_FILE_FLOAT : JIT_FILE_INT), 1});
            return true;
        }
        const CallSite* site = call_site(c, at);
        const FunctionRecord* callee = site ? function_record(site->callee) : nullptr;
        if (op == IR_OBJCALL) out.push_back({at + 2, JIT_FILE_INT, 0});
        for (u32 i = 0; i < call.argc; i++) {
            const bool f = callee && i < callee->arity && plain_mask(callee->param_masks[i]) == TYPE_FLOAT;
            out.push_back({args_at + i, u8(f ? JIT_FILE_FLOAT : JIT_FILE_INT), 0});
        }
        out.push_back({at + 1, u8(site && callee_returns_float(*site) ? JIT_FILE_FLOAT : JIT_FILE_INT), 1});
        return true;
    }
    const bool returns_float = plain_mask(c.rec->return_mask) == TYPE_FLOAT;
    const JitOpOperands& ops = JIT_OP_OPERANDS[op];
    u32 pos = at + 1;
    for (u32 i = 0; i < ops.count; i++) {
        const JitOperand o = ops.operands[i];
        const JitOpKind kind = jit_operand_kind(o);
        const bool writes = o == JIT_OPND_DST_FLOAT || o == JIT_OPND_DST_INT || o == JIT_OPND_DST_REF ||
                            o == JIT_OPND_DST_IMM || o == JIT_OPND_DST_COPY || o == JIT_OPND_DST_ZERO ||
                            o == JIT_OPND_DST_HELPER;
        if (o == JIT_OPND_RET) out.push_back({pos, u8(returns_float ? JIT_FILE_FLOAT : JIT_FILE_INT), 0});
        else if (kind == JIT_KIND_FREG) out.push_back({pos, JIT_FILE_FLOAT, u8(writes)});
        else if (kind == JIT_KIND_IREG) out.push_back({pos, JIT_FILE_INT, u8(writes)});
        pos += JIT_KIND_SIZES[kind];
    }
    return true;
}

// Every script call's arguments come from the register file of its parameter: a float
// parameter's from a register written as a double, any other's from one not written only as a
// double (IR from a file may mix them; the function then stays interpreted).
bool call_arguments_consistent(const JitCompileContext& c) {
    JitRegSet ints, floats;
    for (u32 i = 0; i < c.rec->arity; i++)
        (plain_mask(c.rec->param_masks[i]) == TYPE_FLOAT ? floats : ints).add(i);
    std::vector<JitRegOperand> ops;
    for (u32 at = 0; at < c.length;) {
        const u32 len = jit_ir_instruction_length(c.ir, c.length, at);
        if (len == 0) return false;
        ops.clear();
        if (!list_operands(c, c.ir, at, ops)) return false;
        for (const JitRegOperand& o : ops)
            if (o.writes) (o.file == JIT_FILE_FLOAT ? floats : ints).add(c.ir[o.position]);
        at += len;
    }
    for (u32 at = 0; at < c.length; at += jit_ir_instruction_length(c.ir, c.length, at)) {
        const u8 op = c.ir[at];
        if (!(JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) || op == IR_CALL_GENERIC) continue;
        JitCallOperands call;
        const CallSite* site = call_site(c, at);
        if (!site || !jit_decode_call(c.ir, c.length, at, &call)) continue;
        const FunctionRecord* callee = function_record(site->callee);
        for (u32 i = 0; i < call.argc && i < callee->arity; i++) {
            const u32 r = call.args[i];
            if (plain_mask(callee->param_masks[i]) == TYPE_FLOAT ? !floats.has(r) : !ints.has(r) && floats.has(r))
                return false;
        }
    }
    return true;
}

// ---- Pre-scan ------------------------------------------------------------------------------

struct Prescan {
    bool calls = false;
    i32 highest_int = -1;
    i32 highest_float = -1;
    bool receiver = false;
};

void note(i32* highest, u32 r) {
    if (i32(r) > *highest) *highest = i32(r);
}

bool prescan(JitCompileContext& c, Prescan* p) {
    for (u32 at = 0; at < c.length;) {
        const u8 op = c.ir[at];
        const u32 len = jit_ir_instruction_length(c.ir, c.length, at);
        if (op >= JIT_OP_COUNT || len == 0) return false;
        if ((JIT_OP_TABLE[op].flags & JIT_OPF_CALLS) && !(op == IR_CALL_BUILTIN && inline_math_slot(c.ir[at + 3])))
            p->calls = true;
        // An int store may box its value or release a boxed int it overwrites.
        // An element store outside its container goes through jit_store_element.
        if (store_register_form(op) != 0 || (op == IR_STORE_THIS && c.ir[at + 2] == TAG_INT) ||
            (op == IR_STORE_OBJ && c.ir[at + 3] == TAG_INT))
            p->calls = true;
        switch (op) {
        case IR_LOAD_THIS_I: case IR_LOAD_THIS_F: case IR_LOAD_THIS_OBJ: case IR_STORE_THIS:
        case IR_STORE_THIS_F: case IR_STORE_THIS_BOX: case IR_THISCALL: case IR_SUPERCALL:
            p->receiver = true;
            break;
        default: break;
        }
        if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) {
            JitCallOperands call;
            if (!jit_decode_call(c.ir, c.length, at, &call)) return false;
            if (op == IR_CALL_GENERIC) {
                note(call.result_kind == JIT_RESULT_FLOAT ? &p->highest_float : &p->highest_int, call.dst);
                for (u32 i = 0; i < call.argc; i++)
                    note(call.arg_kinds[i] == JIT_ARG_FLOAT ? &p->highest_float : &p->highest_int, call.args[i]);
            } else {
                note(&p->highest_int, call.dst);
                if (op == IR_OBJCALL) note(&p->highest_int, call.object);
                for (u32 i = 0; i < call.argc; i++) note(&p->highest_int, call.args[i]);
            }
        } else {
            u32 pos = at + 1;
            for (u8 kind : JIT_OP_TABLE[op].kinds) {
                if (kind == JIT_KIND_NONE) break;
                if (kind == JIT_KIND_IREG) note(&p->highest_int, c.ir[pos]);
                if (kind == JIT_KIND_FREG) note(&p->highest_float, c.ir[pos]);
                pos += JIT_KIND_SIZES[kind];
            }
        }
        at += len;
    }
    return true;
}

// Owned locals: the registers the body starts by clearing (IMM8 r, 0 at the very start) and
// releases somewhere (HELPER2 RELEASE r, r). They hold 0 or a reference the function owns at
// every point, because the translation clears a register right after releasing it.
u64 find_owned_locals(const JitCompileContext& c) {
    u64 cleared = 0, released = 0;
    u32 at = 0;
    while (at + 3 <= c.length && c.ir[at] == IR_IMM8 && c.ir[at + 2] == 0) {
        if (c.ir[at + 1] >= c.rec->arity) cleared |= u64(1) << c.ir[at + 1];
        at += 3;
    }
    for (at = 0; at < c.length;) {
        const u32 len = jit_ir_instruction_length(c.ir, c.length, at);
        if (len == 0) break;
        if (c.ir[at] == IR_HELPER2 && c.ir[at + 4] == JIT_HELPER_RELEASE && c.ir[at + 2] == c.ir[at + 3])
            released |= u64(1) << c.ir[at + 2];
        at += len;
    }
    return cleared & released;
}

// ---- Constants in the code ------------------------------------------------------------------

// The offset in the pool of an 8-byte constant (each value once).
u32 pool_u64(JitCompileContext& c, u64 bits) {
    for (u32 at = 0; at + 8 <= c.pool.size(); at += 8) {
        u64 v;
        memcpy(&v, c.pool.data() + at, 8);
        if (v == bits) return at;
    }
    const u32 at = u32(c.pool.size());
    c.pool.resize(at + 8);
    memcpy(c.pool.data() + at, &bits, 8);
    return at;
}

// The offset in the pool of a 16-byte constant, 16-byte aligned (the pool starts aligned).
u32 pool_u128(JitCompileContext& c, u64 low, u64 high) {
    for (u32 at = 0; at + 16 <= c.pool.size(); at += 16) {
        u64 v[2];
        memcpy(v, c.pool.data() + at, 16);
        if (v[0] == low && v[1] == high) return at;
    }
    while (c.pool.size() % 16) c.pool.push_back(0);
    const u32 at = u32(c.pool.size());
    const u64 v[2] = {low, high};
    c.pool.resize(at + 16);
    memcpy(c.pool.data() + at, v, 16);
    return at;
}

// A float operand: its XMM register, or a constant that lives in the pool.
struct FloatOperand {
    bool constant;
    u32 xmm;
    u64 bits;
};

// op dst, src: src from its register or from the pool.
void emit_sse_operand(JitCompileContext& c, u8 prefix, u8 opcode, u32 dst, const FloatOperand& src) {
    if (!src.constant) {
        x64_sse_rr(&c.buffer, prefix, opcode, dst, src.xmm);
        return;
    }
    const u32 field = x64_sse_rip(&c.buffer, prefix, opcode, dst);
    c.pool_refs.push_back({field, pool_u64(c, src.bits)});
}

// dst = src: nothing when src is dst itself; xorpd for the constant +0.0.
void emit_float_load(JitCompileContext& c, u32 dst, const FloatOperand& src) {
    if (!src.constant) {
        if (src.xmm != dst) x64_movaps(&c.buffer, dst, src.xmm);
        return;
    }
    if (src.bits == 0) {
        x64_sse_rr(&c.buffer, 0x66, 0x57, dst, dst);
        return;
    }
    emit_sse_operand(c, 0xF2, X64_MOVSD, dst, src);
}

// ---- Emission helpers ----------------------------------------------------------------------

u32 host(JitCompileContext& c, u32 r, u32 scratch) { return jit_map_register(&c.buffer, &c.frame, r, scratch); }
void store(JitCompileContext& c, u32 r, u32 source) { jit_move_int(&c.buffer, &c.frame, r, source); }
u32 xmm(const JitCompileContext& c, u32 f) { return jit_float_register(&c.frame, f); }
FloatOperand float_operand(const JitCompileContext& c, u32 f) {
    if (c.plan.float_constants.has(f)) return {true, 0, c.plan.float_constant_bits[f & 255]};
    return {false, xmm(c, f), 0};
}

void jump_to_exit(JitCompileContext& c, ExitKind kind, u8 cc) {
    c.exits.push_back({x64_jcc_rel32(&c.buffer, cc), kind, c.exit_temps});
}

// After a call out that can raise: leave through the shared exit when the current fiber has
// an exception in flight.
void emit_raised_check(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&current_fiber));
    x64_load64(b, X64_R11, X64_R11, 0);
    x64_alu_rr(b, X64_TEST, X64_R11, X64_R11);
    const u32 no_fiber = x64_jcc_rel32(b, X64_CC_E);
    // test byte [r11 + flags], FIBER_RAISED
    code_emit_byte(b, 0x41);
    code_emit_byte(b, 0xF6);
    x64_mem_operand(b, 0, X64_R11, FIBER_FLAGS);
    code_emit_byte(b, u8(FIBER_RAISED));
    c.exits.push_back({x64_jcc_rel32(b, X64_CC_NE), EXIT_LEAVE, c.exit_temps});
    code_patch_rel32(b, no_fiber, b->length);
}

// test dword [base + flags], CELL_FROZEN; jnz to the frozen exit.
void emit_frozen_check(JitCompileContext& c, u32 base) {
    CodeBuffer* b = &c.buffer;
    if (base >= 8) code_emit_byte(b, 0x41);
    code_emit_byte(b, 0xF6);
    x64_mem_operand(b, 0, base, CELL_FLAGS);
    code_emit_byte(b, u8(CELL_FROZEN));
    jump_to_exit(c, EXIT_FROZEN, X64_CC_NE);
}

// The Value in `source` must be an instance of exactly `cls` (or the type exit is taken);
// leaves the instance's record in `reg` (its fields at field_offset). `reg` is rax or r11.
void emit_instance_record(JitCompileContext& c, u32 reg, u32 source, Value cls, bool checked) {
    CodeBuffer* b = &c.buffer;
    if (checked) {
        // A cell (low tag bits clear, not null) of type instance with a record of this class.
        if (reg != source) x64_alu_rr(b, X64_MOV, reg, source);
        code_emit_byte(b, reg >= 8 ? 0x41 : 0x40);
        code_emit_byte(b, 0xF6);
        code_emit_byte(b, u8(0xC0 + (reg & 7)));
        code_emit_byte(b, 0x03);  // test reg8, 3
        jump_to_exit(c, EXIT_TYPE, X64_CC_NE);
        x64_alu_rr(b, X64_TEST, reg, reg);
        jump_to_exit(c, EXIT_TYPE, X64_CC_E);
        x64_load32(b, X64_RCX, reg, CELL_TYPE);
        x64_mov_imm64(b, X64_RDX, TYPE_INSTANCE);
        x64_alu_rr(b, X64_CMP, X64_RCX, X64_RDX);
        jump_to_exit(c, EXIT_TYPE, X64_CC_NE);
        x64_load64(b, reg, reg, CELL_PAYLOAD);
        x64_alu_rr(b, X64_TEST, reg, reg);
        jump_to_exit(c, EXIT_TYPE, X64_CC_E);
        x64_load64(b, X64_RCX, reg, INSTANCE_CLASS);
        x64_mov_imm64(b, X64_RDX, cls);
        x64_alu_rr(b, X64_CMP, X64_RCX, X64_RDX);
        jump_to_exit(c, EXIT_TYPE, X64_CC_NE);
    } else {
        x64_load64(b, reg, source, CELL_PAYLOAD);
    }
}

bool record_guard(JitCompileContext& c, u32 r, Value cls) {
    if (c.guards.empty()) c.guards.assign(c.rec->arity, 0);
    // Code compiled for one class of a parameter is wrong for another: two classes give up.
    if (c.guards[r] != 0 && c.guards[r] != cls) return false;
    c.guards[r] = cls;
    return true;
}

// Code off the hot path: the branches whose rel32 fields are `entries` lead to what `body`
// emits after the function's exits, which then jumps back to `resume`. It runs at body level
// (rsp as in the body) with the body's registers.
// `runs_runtime`: the path calls into the runtime, which may run script code (a destructor,
// say) that changes instances the hot path has tested; it then marks the frame dirty first.
void add_cold(JitCompileContext& c, std::vector<u32> entries, u32 resume, std::function<void(JitCompileContext&)> body,
              bool runs_runtime = true) {
    c.cold.push_back({std::move(entries), resume, std::move(body), runs_runtime, c.exit_temps});
}

void emit_cold_paths(JitCompileContext& c) {
    // A cold path may add others; each is emitted once, in order.
    for (size_t i = 0; i < c.cold.size(); i++) {
        CodeBuffer* b = &c.buffer;
        for (u32 pos : c.cold[i].entries) code_patch_rel32(b, pos, b->length);
        auto body = std::move(c.cold[i].body);
        const u32 resume = c.cold[i].resume;
        c.exit_temps = c.cold[i].temps;  // its error exits release what its instruction's would
        if (c.cold[i].runs_runtime && c.frame.extra_slot != 0) x64_mov_mem8_imm8(b, X64_RBP, c.frame.extra_slot, 1);
        body(c);
        x64_jmp_to(b, i32(resume) - i32(b->length + 5));
    }
}

// cmp dword [rax + type], imm8; jne to the field exit: the cell in rax is of the given type.
void emit_field_cell_test(JitCompileContext& c, u8 type) {
    CodeBuffer* b = &c.buffer;
    x64_alu_rr(b, X64_TEST, X64_RAX, X64_RAX);
    jump_to_exit(c, EXIT_FOREIGN, X64_CC_E);
    code_emit_byte(b, 0x83);
    code_emit_byte(b, 0x78);
    code_emit_byte(b, u8(CELL_TYPE));
    code_emit_byte(b, type);
    jump_to_exit(c, EXIT_FOREIGN, X64_CC_NE);
}

// The double of a float field's Value in rax into xmm(f). Only a float cell has one: any other
// value (an int stored there, nil) takes the field exit.
void emit_field_to_float(JitCompileContext& c, u32 f) {
    CodeBuffer* b = &c.buffer;
    code_emit_byte(b, 0xA8);
    code_emit_byte(b, 0x03);  // test al, 3
    jump_to_exit(c, EXIT_FOREIGN, X64_CC_NE);
    emit_field_cell_test(c, u8(TYPE_FLOAT));
    x64_movsd_load(b, xmm(c, f), X64_RAX, CELL_WORD);
}

// Stores float register v into field `slot` of an instance: in place, into the float cell the
// field holds, when nothing else references that cell (the common store); through
// jit_store_field_float off the hot path otherwise (no float cell, a shared or static one, a
// frozen instance). `load_instance(reg)` puts the instance Value into a machine register (not
// rax or rdx) and returns it, or returns the register that holds it; `fields_from_slot` says
// the receiver's fields pointer slot holds its fields.
//
// Within a straight run of code, once the full test has passed for a field, a later store into
// it only needs the frame's dirty byte clear (no runtime code ran since, so the cell is still
// the field's own float cell and the instance still not frozen); likewise the frozen test of
// an instance. `key` names the instance for this: 0x100 for the receiver, else its int register.
void emit_float_field_store(JitCompileContext& c, u32 key, const std::function<u32(u32)>& load_instance,
                            bool fields_from_slot, i32 slot, u32 v) {
    CodeBuffer* b = &c.buffer;
    const u32 value = xmm(c, v);
    std::vector<u32> slow;
    const bool tracked = c.frame.extra_slot != 0;
    const bool cell_tested =
        tracked && std::find(c.tested_cells.begin(), c.tested_cells.end(), std::make_pair(key, slot)) != c.tested_cells.end();
    const bool instance_tested =
        tracked && std::find(c.tested_instances.begin(), c.tested_instances.end(), key) != c.tested_instances.end();
    if (cell_tested || instance_tested) {
        x64_cmp_mem8_imm8(b, X64_RBP, c.frame.extra_slot, 0);
        slow.push_back(x64_jcc_rel32(b, X64_CC_NE));
    }
    const u32 instance = load_instance(X64_R11);
    if (!instance_tested) {
        x64_test_mem8_imm8(b, instance, CELL_FLAGS, u8(CELL_FROZEN));
        slow.push_back(x64_jcc_rel32(b, X64_CC_NE));
    }
    if (fields_from_slot) {
        x64_load64(b, X64_R11, X64_RBP, c.frame.receiver_fields_slot);
        x64_load64(b, X64_RAX, X64_R11, 8 * slot);
    } else {
        x64_load64(b, X64_R11, instance, CELL_PAYLOAD);
        x64_load64(b, X64_RAX, X64_R11, field_offset(slot));
    }
    if (cell_tested) {
        x64_sse_mem(b, 0xF2, 0x11, value, X64_RAX, CELL_WORD);  // movsd [rax + word], value
        add_cold(c, std::move(slow), b->length, [load_instance, slot, value](JitCompileContext& k) {
            const u32 again = load_instance(X64_RCX);
            if (again != X64_RCX) x64_alu_rr(&k.buffer, X64_MOV, X64_RCX, again);
            x64_mov_imm64(&k.buffer, X64_RDX, u64(slot));
            x64_movaps(&k.buffer, 2, value);
            x64_call_absolute(&k.buffer, reinterpret_cast<u64>(&jit_store_field_float));
            emit_raised_check(k);
        });
        return;
    }
    code_emit_byte(b, 0xA8);
    code_emit_byte(b, 0x03);  // test al, 3: an immediate
    slow.push_back(x64_jcc_rel32(b, X64_CC_NE));
    x64_alu_rr(b, X64_TEST, X64_RAX, X64_RAX);
    slow.push_back(x64_jcc_rel32(b, X64_CC_E));
    // The reference count (1) and the type (float) in one compare; then not static.
    static_assert(offsetof(HeapCell, ref_count) + 4 == offsetof(HeapCell, type), "ref_count, then type");
    x64_mov_imm64(b, X64_RDX, u64(1) | (u64(TYPE_FLOAT) << 32));
    code_emit_byte(b, 0x48);
    code_emit_byte(b, 0x3B);
    x64_mem_operand(b, X64_RDX, X64_RAX, i32(offsetof(HeapCell, ref_count)));  // cmp rdx, [rax + 4]
    slow.push_back(x64_jcc_rel32(b, X64_CC_NE));
    x64_test_mem8_imm8(b, X64_RAX, CELL_FLAGS, u8(CELL_STATIC));
    slow.push_back(x64_jcc_rel32(b, X64_CC_NE));
    x64_sse_mem(b, 0xF2, 0x11, value, X64_RAX, CELL_WORD);  // movsd [rax + word], value
    if (tracked) {
        c.tested_cells.push_back({key, slot});
        if (!instance_tested) c.tested_instances.push_back(key);
    }
    add_cold(c, std::move(slow), b->length, [load_instance, slot, value](JitCompileContext& k) {
        const u32 instance = load_instance(X64_RCX);
        if (instance != X64_RCX) x64_alu_rr(&k.buffer, X64_MOV, X64_RCX, instance);
        x64_mov_imm64(&k.buffer, X64_RDX, u64(slot));
        x64_movaps(&k.buffer, 2, value);
        x64_call_absolute(&k.buffer, reinterpret_cast<u64>(&jit_store_field_float));
        emit_raised_check(k);
    });
}

// The untagged number of an int, char or bool field's Value in rax: an immediate shifted, a
// boxed int's word. Any other value (a float stored there, nil) takes the field exit.
void emit_field_to_int(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    code_emit_byte(b, 0xA8);
    code_emit_byte(b, 0x03);  // test al, 3
    const u32 to_cell = x64_jcc_rel32(b, X64_CC_E);
    x64_sar_imm(b, X64_RAX, 2);
    const u32 to_end = x64_jmp_rel32(b);
    code_patch_rel32(b, to_cell, b->length);
    emit_field_cell_test(c, u8(TYPE_INT));
    x64_load64(b, X64_RAX, X64_RAX, CELL_WORD);
    code_patch_rel32(b, to_end, b->length);
}

// The byte pointer of the string in `s` into r11 (inline bytes live in the payload word).
void emit_string_bytes(JitCompileContext& c, u32 s) {
    CodeBuffer* b = &c.buffer;
    x64_load32(b, X64_RAX, s, CELL_FLAGS);
    code_emit_byte(b, 0xA9);
    code_emit_u32(b, CELL_INLINE);  // test eax, CELL_INLINE
    const u32 to_pointer = x64_jcc_rel32(b, X64_CC_E);
    x64_lea(b, X64_R11, s, CELL_PAYLOAD);
    const u32 to_end = x64_jmp_rel32(b);
    code_patch_rel32(b, to_pointer, b->length);
    x64_load64(b, X64_R11, s, CELL_PAYLOAD);
    code_patch_rel32(b, to_end, b->length);
}

// Stores the untagged int in rax into the Value slot at r11 (uses rcx and rdx): tagged in place
// when it fits the immediate range and the slot holds no cell, through jit_store_int_slot
// otherwise (the prescan lays out the frame of a function with such stores for calls).
void emit_int_slot_store(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    x64_alu_rr(b, X64_MOV, X64_RDX, X64_RAX);
    x64_shl_imm(b, X64_RDX, 3);
    x64_sar_imm(b, X64_RDX, 3);
    x64_alu_rr(b, X64_CMP, X64_RDX, X64_RAX);
    const u32 to_box = x64_jcc_rel32(b, X64_CC_NE);
    code_emit_byte(b, 0x41);
    code_emit_byte(b, 0xF6);
    x64_mem_operand(b, 0, X64_R11, 0);
    code_emit_byte(b, 0x03);  // test byte [r11], 3: the old value is a cell
    const u32 to_release = x64_jcc_rel32(b, X64_CC_E);
    x64_shl_imm(b, X64_RAX, 2);
    x64_or_imm8(b, X64_RAX, i8(TAG_INT));
    x64_store64(b, X64_RAX, X64_R11, 0);
    // A value to box or a cell to release: the runtime's store, off the hot path.
    add_cold(c, {to_box, to_release}, b->length, [](JitCompileContext& k) {
        CodeBuffer* kb = &k.buffer;
        x64_alu_rr(kb, X64_MOV, X64_RCX, X64_R11);
        x64_alu_rr(kb, X64_MOV, X64_RDX, X64_RAX);
        x64_call_absolute(kb, reinterpret_cast<u64>(&jit_store_int_slot));
    });
}

// r11 += index * 8: the address of element `index` of the Value items at r11 (index in rcx,
// which is changed).
void emit_element_address(JitCompileContext& c, u32 index) {
    CodeBuffer* b = &c.buffer;
    if (index != X64_RCX) x64_alu_rr(b, X64_MOV, X64_RCX, index);
    x64_shl_imm(b, X64_RCX, 3);
    x64_alu_rr(b, X64_ADD, X64_R11, X64_RCX);
}

// The Value of an array item in `reg` made its untagged int: an immediate shifted, a boxed int
// cell's word (the cell stays where it is). Anything else (nil in a gap a store past the end
// left, a cell of another type) raises 3, as the interpreter's arithmetic on it does: no
// register can hold it.
void emit_item_to_int(JitCompileContext& c, u32 reg) {
    CodeBuffer* b = &c.buffer;
    code_emit_byte(b, reg >= 8 ? 0x41 : 0x40);
    code_emit_byte(b, 0xF6);
    code_emit_byte(b, u8(0xC0 + (reg & 7)));
    code_emit_byte(b, 0x03);  // test reg8, 3
    const u32 to_cell = x64_jcc_rel32(b, X64_CC_E);
    x64_sar_imm(b, reg, 2);
    // A cell off the hot path: a boxed int's word; anything else raises.
    add_cold(
        c, {to_cell}, b->length,
        [reg](JitCompileContext& k) {
            CodeBuffer* kb = &k.buffer;
            x64_alu_rr(kb, X64_TEST, reg, reg);
            jump_to_exit(k, EXIT_ITEM, X64_CC_E);
            if (reg >= 8) code_emit_byte(kb, 0x41);
            code_emit_byte(kb, 0x83);
            x64_mem_operand(kb, 7, reg, CELL_TYPE);
            code_emit_byte(kb, u8(TYPE_INT));  // cmp dword [reg + type], TYPE_INT
            jump_to_exit(k, EXIT_ITEM, X64_CC_NE);
            x64_load64(kb, reg, reg, CELL_WORD);
        },
        false);
}

void emit_releases(JitCompileContext& c, const JitRegSet& registers) {
    for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++) {
        if (!registers.has(r)) continue;
        x64_alu_rr(&c.buffer, X64_MOV, X64_RCX, host(c, r, X64_RCX));
        x64_call_absolute(&c.buffer, reinterpret_cast<u64>(&jit_release));
    }
}

// A return from the direct entry: the result as compiled callers take it (a Value for a
// reference, the double in xmm0, any other scalar untagged in rax) with edx 0; or, for r < 0,
// nil with edx 1, which the public entry turns into the nil Value whatever the declared type.
void emit_return(JitCompileContext& c, i32 r) {
    CodeBuffer* b = &c.buffer;
    const RawKind kind = raw_kind_of_mask(c.rec->return_mask);
    if (r < 0) {
        x64_mov_imm64(b, X64_RAX, nil_value());
        if (kind == RAW_FLOAT) x64_sse_rr(b, 0x66, 0x57, 0, 0);  // xorpd xmm0, xmm0
        x64_mov_imm64(b, X64_RDX, 1);
    } else {
        if (kind == RAW_FLOAT) {
            emit_float_load(c, 0, float_operand(c, u32(r)));
        } else {
            const u32 v = host(c, u32(r), X64_RAX);
            if (v != X64_RAX) x64_alu_rr(b, X64_MOV, X64_RAX, v);
        }
        x64_mov_imm64(b, X64_RDX, 0);
    }
    jit_emit_epilogue(b, &c.frame);
}

// Releases the owned locals and returns nil: the shared exit.
void emit_leave(JitCompileContext& c) {
    JitRegSet owned;
    owned.w[0] = c.owned;
    emit_releases(c, owned);
    emit_return(c, -1);
}

// The error exits, one per kind and set of owned temporaries: raise the error (the thunk takes
// the arguments the branch left in rcx and rdx), release the temporaries, then the shared leave.
void emit_exits(JitCompileContext& c, u32 leave_at) {
    CodeBuffer* b = &c.buffer;
    std::vector<ExitFix> done;  // one per stub emitted: its kind, temporaries and position
    for (const ExitFix& fix : c.exits) {
        u32 target = UINT32_MAX;
        if (fix.kind == EXIT_LEAVE && fix.temps.empty()) target = leave_at;
        for (const ExitFix& d : done)
            if (d.kind == fix.kind && d.temps == fix.temps) target = d.position;
        if (target == UINT32_MAX) {
            target = b->length;
            done.push_back({target, fix.kind, fix.temps});
            if (fix.kind != EXIT_LEAVE) x64_call_absolute(b, reinterpret_cast<u64>(EXIT_THUNKS[fix.kind]));
            emit_releases(c, fix.temps);
            x64_jmp_to(b, i32(leave_at) - i32(b->length + 5));
        }
        code_patch_rel32(b, fix.position, target);
    }
}

// Which temporaries own a reference at each instruction: those written by an operation whose
// result the function owns (a concatenation, a new array, block or instance, a retain, a
// native's or a script function's reference result) until they are released, handed to a local
// or returned. An error inside an instruction releases those of them still live after it (and
// not written by it) before leaving; where paths meet only the ones owned on every path count.
JitRegSet both(const JitRegSet& a, const JitRegSet& b) {
    JitRegSet s;
    for (u32 i = 0; i < 4; i++) s.w[i] = a.w[i] & b.w[i];
    return s;
}

void find_owned_temps(JitCompileContext& c) {
    const JitRegSet ALL = JitRegSet::all();
    JitRegSet owned;
    owned.w[0] = c.owned;
    c.owned_temps.assign(c.length + 1, JitRegSet{});
    std::vector<JitRegSet> joined(c.length + 1, ALL);
    JitRegSet s;
    bool reachable = true;
    for (u32 at = 0; at < c.length;) {
        const u32 len = jit_ir_instruction_length(c.ir, c.length, at);
        if (len == 0) return;
        const u8 op = c.ir[at];
        if (c.jump_target[at]) s = both(reachable ? s : ALL, joined[at]);
        else if (!reachable) s = JitRegSet{};
        if (s == ALL) s = JitRegSet{};
        const i64 target = jit_ir_jump_target(c.ir, c.length, at);
        JitRegSet written, produced, consumed;
        if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) {
            JitCallOperands call;
            if (jit_decode_call(c.ir, c.length, at, &call)) {
                written.add(call.dst);
                if (op == IR_CALL_GENERIC) {
                    if (call.result_kind == JIT_RESULT_VALUE) produced = written;
                } else if (const CallSite* site = call_site(c, at)) {
                    if (is_reference_mask(plain_mask(function_record(site->callee)->return_mask))) produced = written;
                }
            }
        } else {
            const JitOpOperands& ops = JIT_OP_OPERANDS[op];
            u32 pos = at + 1;
            for (u32 i = 0; i < ops.count; i++) {
                const JitOperand o = ops.operands[i];
                if (o == JIT_OPND_DST_INT || o == JIT_OPND_DST_REF || o == JIT_OPND_DST_IMM || o == JIT_OPND_DST_COPY ||
                    o == JIT_OPND_DST_ZERO || o == JIT_OPND_DST_HELPER)
                    written.add(c.ir[pos]);
                pos += JIT_KIND_SIZES[jit_operand_kind(o)];
            }
            const u8* p = c.ir + at + 1;
            if (op == IR_HELPER2 || op == IR_HELPER3 || op == IR_HELPER4) {
                const u8 helper = op == IR_HELPER2 ? p[3] : op == IR_HELPER3 ? p[4] : p[5];
                if (helper == JIT_HELPER_RELEASE) consumed.add(p[1]);
                if (helper == JIT_HELPER_ADD_VALUES || helper == JIT_HELPER_ARRAY_CREATE ||
                    helper == JIT_HELPER_BLOCK_CREATE || helper == JIT_HELPER_RETAIN)
                    produced = written;
            } else if (op == IR_NEW) {
                produced = written;
            } else if (op == IR_MOV && s.has(p[1])) {
                consumed.add(p[1]);
                produced = written;  // the copy takes the reference over
            } else if (op == IR_RET) {
                consumed.add(p[0]);
            }
        }
        c.owned_temps[at] = both(s, c.plan.int_live_after[at]).minus(written).minus(owned);
        s = s.minus(written).minus(consumed);
        s |= produced;
        s = s.minus(owned);
        reachable = op != IR_JUMP && op != IR_LOOP && op != IR_RET && op != IR_RET_NIL;
        if (target > i64(at) && u64(target) <= c.length) joined[u32(target)] = both(joined[u32(target)], s);
        at += len;
    }
}

// An element access right after the bounds check of the same container and index (register,
// or constant for the constant forms): translated together, so that a negative index counts
// from the end as the interpreter's does, and a store outside the array takes the
// interpreter's way. Returns false when the instruction at `at` is no such access.
bool access_operands(const JitCompileContext& c, u32 at, u32 container, u32 index, bool constant) {
    if (at >= c.length || c.jump_target[at]) return false;
    const u8* q = c.ir + at + 1;
    switch (c.ir[at]) {
    case IR_LOAD_ARR: case IR_LOAD_FARR: case IR_LOAD_STR: return !constant && q[1] == container && q[2] == index;
    case IR_STORE_ARR: case IR_STORE_CARR: case IR_STORE_BARR: case IR_STORE_FARR: case IR_STORE_STR:
        return !constant && q[0] == container && q[1] == index;
    case IR_STORE_ARRC: case IR_STORE_CARRC: case IR_STORE_BARRC: case IR_STORE_FARRC: case IR_STORE_STRC:
        return constant && q[0] == container && q[1] == index;
    default: return false;
    }
}

// movq r8, xmm
void emit_movq_r8_xmm(CodeBuffer* b, u32 x) {
    code_emit_byte(b, 0x66);
    code_emit_byte(b, u8(0x49 | (x >= 8 ? 0x04 : 0)));
    code_emit_byte(b, 0x0F);
    code_emit_byte(b, 0x7E);
    code_emit_byte(b, u8(0xC0 | ((x & 7) << 3)));
}

// The store at `at` whose index is outside its container, through jit_store_element with the
// index as the IR gives it (`index` is a register, or the constant itself).
void emit_outside_store(JitCompileContext& c, u32 at, bool constant, u32 index) {
    CodeBuffer* b = &c.buffer;
    const u8 op = store_register_form(c.ir[at]);
    const u8* q = c.ir + at + 1;
    if (op == IR_STORE_FARR) emit_movq_r8_xmm(b, xmm(c, q[2]));
    else x64_alu_rr(b, X64_MOV, X64_R8, host(c, q[2], X64_R8));
    x64_alu_rr(b, X64_MOV, X64_RCX, host(c, q[0], X64_RCX));
    if (constant) x64_mov_imm64(b, X64_RDX, index);
    else x64_alu_rr(b, X64_MOV, X64_RDX, host(c, index, X64_RDX));
    const u8 kind = op == IR_STORE_FARR ? u8(0) : op == IR_STORE_CARR ? u8(TAG_CHAR) : op == IR_STORE_BARR ? u8(TAG_BOOL) : u8(TAG_INT);
    x64_mov_imm64(b, X64_R9, kind);
    x64_call_absolute(b, reinterpret_cast<u64>(&jit_store_element));
    emit_raised_check(c);
}

// The access at `at` with its (resolved, checked) index in rcx.
void emit_access_rcx(JitCompileContext& c, u32 at) {
    CodeBuffer* b = &c.buffer;
    const u8 op = store_register_form(c.ir[at]) ? store_register_form(c.ir[at]) : c.ir[at];
    const u8* q = c.ir + at + 1;
    switch (op) {
    case IR_LOAD_ARR: {
        x64_load64(b, X64_RAX, host(c, q[1], X64_R11), CELL_PAYLOAD);
        const i32 h = jit_host_register(&c.frame, q[0]);
        const u32 t = h >= 0 ? u32(h) : X64_R11;
        x64_load64_index8(b, t, X64_RCX);
        emit_item_to_int(c, t);
        store(c, q[0], t);
        return;
    }
    case IR_STORE_ARR: case IR_STORE_CARR: case IR_STORE_BARR: {
        const u8 tag = op == IR_STORE_ARR ? TAG_INT : op == IR_STORE_CARR ? TAG_CHAR : TAG_BOOL;
        emit_frozen_check(c, host(c, q[0], X64_RDX));
        if (op == IR_STORE_ARR) {
            x64_alu_rr(b, X64_MOV, X64_RAX, host(c, q[2], X64_R11));
            x64_load64(b, X64_R11, host(c, q[0], X64_RDX), CELL_PAYLOAD);
            emit_element_address(c, X64_RCX);
            emit_int_slot_store(c);
            return;
        }
        x64_alu_rr(b, X64_MOV, X64_RAX, host(c, q[2], X64_R11));
        x64_shl_imm(b, X64_RAX, 2);
        x64_or_imm8(b, X64_RAX, i8(tag));
        x64_load64(b, X64_R11, host(c, q[0], X64_RDX), CELL_PAYLOAD);
        x64_store_rax_index8(b, X64_RCX);
        return;
    }
    case IR_LOAD_FARR:
        x64_load64(b, X64_RAX, host(c, q[1], X64_R11), CELL_PAYLOAD);
        x64_movsd_load_index8(b, xmm(c, q[0]), X64_RCX);
        return;
    case IR_STORE_FARR:
        emit_frozen_check(c, host(c, q[0], X64_R11));
        x64_load64(b, X64_RDX, host(c, q[0], X64_R11), CELL_PAYLOAD);
        x64_movsd_store_index8(b, xmm(c, q[2]), X64_RCX);
        return;
    case IR_LOAD_STR: {
        emit_string_bytes(c, host(c, q[1], X64_R11));
        const i32 h = jit_host_register(&c.frame, q[0]);
        const u32 t = h >= 0 ? u32(h) : X64_RAX;
        x64_movzx8_index(b, t, X64_RCX);
        store(c, q[0], t);
        return;
    }
    default: {  // IR_STORE_STR
        const u32 str = host(c, q[0], X64_R11);
        emit_frozen_check(c, str);
        x64_load32(b, X64_RAX, str, CELL_FLAGS);
        code_emit_byte(b, 0x0D);
        code_emit_u32(b, CELL_HASH_STALE);  // or eax, CELL_HASH_STALE
        if (str >= 8) code_emit_byte(b, 0x41);
        code_emit_byte(b, 0x89);
        x64_mem_operand(b, X64_RAX, str, CELL_FLAGS);
        emit_string_bytes(c, str);
        x64_store8_index(b, host(c, q[2], X64_RDX), X64_RCX);
        return;
    }
    }
}

// ---- Translation ---------------------------------------------------------------------------

bool emit_arith_imm8(JitCompileContext& c, u32 d, u32 op, u32 a, i8 imm) {
    CodeBuffer* b = &c.buffer;
    if (op == JIT_POW || op > JIT_SHR) return false;
    if (op == JIT_DIV || op == JIT_MOD) {
        x64_mov_imm64(b, X64_R11, u64(i64(imm)));
        x64_alu_rr(b, X64_TEST, X64_R11, X64_R11);
        jump_to_exit(c, op == JIT_MOD ? EXIT_MODULO : EXIT_DIVISION, X64_CC_E);
        const u32 va = host(c, a, X64_RAX);
        if (va != X64_RAX) x64_alu_rr(b, X64_MOV, X64_RAX, va);
        jit_emit_idiv_guarded(b, X64_R11);
        store(c, d, op == JIT_DIV ? X64_RAX : X64_RDX);
        return true;
    }
    const i32 dh = jit_host_register(&c.frame, d);
    const u32 target = dh >= 0 ? u32(dh) : X64_R11;
    const u32 va = host(c, a, X64_R11);
    if (va != target) x64_alu_rr(b, X64_MOV, target, va);
    switch (op) {
    case JIT_ADD: x64_add_imm8(b, target, imm); break;
    case JIT_SUB:
        x64_mov_imm64(b, X64_RDX, u64(i64(imm)));
        x64_alu_rr(b, X64_SUB, target, X64_RDX);
        break;
    case JIT_SHL: x64_shl_imm(b, target, u8(imm & 63)); break;
    case JIT_SHR: x64_sar_imm(b, target, u8(imm & 63)); break;
    default:
        x64_mov_imm64(b, X64_RDX, u64(i64(imm)));
        if (op == JIT_MUL) x64_imul_rr(b, target, X64_RDX);
        else x64_alu_rr(b, op == JIT_AND ? X64_AND : op == JIT_OR ? X64_OR : X64_XOR, target, X64_RDX);
        break;
    }
    store(c, d, target);
    return true;
}

void emit_forward_jump(JitCompileContext& c, i32 cc, u32 target) {
    const u32 pos = cc < 0 ? x64_jmp_rel32(&c.buffer) : x64_jcc_rel32(&c.buffer, u8(cc));
    c.jumps.push_back({pos, target});
}

// jmp / jcc backward to an IR offset already translated.
bool emit_backward_jump(JitCompileContext& c, i32 cc, i64 target) {
    if (target < 0 || u64(target) >= c.length || c.ir_map[u32(target)] == UINT32_MAX) return false;
    const i32 to = i32(c.ir_map[u32(target)]);
    const i32 here = i32(c.buffer.length);
    if (cc < 0) x64_jmp_to(&c.buffer, to - (here + 5));
    else x64_jcc_to(&c.buffer, u8(cc), to - (here + 6));
    return true;
}

// ucomisd a, b with a float operand of either kind on each side (a constant first side goes
// through xmm3).
void emit_ucomisd(JitCompileContext& c, FloatOperand a, const FloatOperand& b) {
    if (a.constant) {
        emit_float_load(c, 3, a);
        a = FloatOperand{false, 3, 0};
    }
    emit_sse_operand(c, 0x66, 0x2E, a.xmm, b);
}

// Float compare-and-jump taken when `a cc b` is false, unordered operands counting as false
// for every condition but NEQ (as the interpreter compares).
bool emit_fcmp_jump(JitCompileContext& c, u32 a, u32 b, u32 cc, u32 target) {
    const FloatOperand xa = float_operand(c, a), xb = float_operand(c, b);
    CodeBuffer* buf = &c.buffer;
    switch (cc) {
    case JIT_EQ:
        emit_ucomisd(c, xa, xb);
        emit_forward_jump(c, X64_CC_NE, target);
        emit_forward_jump(c, X64_CC_P, target);
        return true;
    case JIT_NEQ: {
        emit_ucomisd(c, xa, xb);
        const u32 unordered = x64_jcc_rel32(buf, X64_CC_P);
        emit_forward_jump(c, X64_CC_E, target);
        code_patch_rel32(buf, unordered, buf->length);
        return true;
    }
    case JIT_LT: emit_ucomisd(c, xb, xa); emit_forward_jump(c, X64_CC_BE, target); return true;
    case JIT_LE: emit_ucomisd(c, xb, xa); emit_forward_jump(c, X64_CC_B, target); return true;
    case JIT_GT: emit_ucomisd(c, xa, xb); emit_forward_jump(c, X64_CC_BE, target); return true;
    case JIT_GE: emit_ucomisd(c, xa, xb); emit_forward_jump(c, X64_CC_B, target); return true;
    default: return false;
    }
}

// Float compare-and-jump taken when `a cc b` holds: unordered operands hold only NEQ.
void emit_fcmp_true_jump(JitCompileContext& c, u32 a, u32 b, u32 cc, u32 target) {
    const FloatOperand xa = float_operand(c, a), xb = float_operand(c, b);
    CodeBuffer* buf = &c.buffer;
    switch (cc) {
    case JIT_EQ: {
        emit_ucomisd(c, xa, xb);
        const u32 unordered = x64_jcc_rel32(buf, X64_CC_P);
        emit_forward_jump(c, X64_CC_E, target);
        code_patch_rel32(buf, unordered, buf->length);
        return;
    }
    case JIT_NEQ:
        emit_ucomisd(c, xa, xb);
        emit_forward_jump(c, X64_CC_P, target);
        emit_forward_jump(c, X64_CC_NE, target);
        return;
    case JIT_LT: emit_ucomisd(c, xb, xa); emit_forward_jump(c, X64_CC_A, target); return;
    case JIT_LE: emit_ucomisd(c, xb, xa); emit_forward_jump(c, X64_CC_AE, target); return;
    case JIT_GT: emit_ucomisd(c, xa, xb); emit_forward_jump(c, X64_CC_A, target); return;
    default: emit_ucomisd(c, xa, xb); emit_forward_jump(c, X64_CC_AE, target); return;  // GE
    }
}

constexpr u8 CMP_FALSE_CC[JIT_COND_COUNT] = {X64_CC_NE, X64_CC_E, X64_CC_GE, X64_CC_LE, X64_CC_G, X64_CC_L};
constexpr u8 CMP_TRUE_CC[JIT_COND_COUNT] = {X64_CC_E, X64_CC_NE, X64_CC_L, X64_CC_G, X64_CC_LE, X64_CC_GE};

// The value of an int register that is a constant (see JitRegisterPlan::int_constants).
bool int_constant(const JitCompileContext& c, u32 r, i64* value) {
    if (!c.plan.int_constants.has(r)) return false;
    *value = c.plan.int_constant_value[r & 255];
    return true;
}

void emit_cmp(JitCompileContext& c, u32 a, u32 b) {
    i64 k;
    const u32 va = int_constant(c, a, &k) ? (x64_mov_imm64(&c.buffer, X64_R11, u64(k)), u32(X64_R11)) : host(c, a, X64_R11);
    if (int_constant(c, b, &k)) {
        x64_group1_imm(&c.buffer, 7, va, i32(k));
        return;
    }
    const u32 vb = host(c, b, X64_RDX);
    x64_alu_rr(&c.buffer, X64_CMP, va, vb);
}

// ARITH_II d = a op k for a constant k (an operator with an immediate form).
void emit_arith_constant(JitCompileContext& c, u32 d, u32 op, u32 a, i32 k) {
    CodeBuffer* b = &c.buffer;
    const i32 dh = jit_host_register(&c.frame, d);
    const u32 target = dh >= 0 ? u32(dh) : X64_R11;
    const u32 va = host(c, a, X64_R11);
    if (op == JIT_MUL) {
        x64_imul_imm(b, target, va, k);
    } else {
        if (va != target) x64_alu_rr(b, X64_MOV, target, va);
        switch (op) {
        case JIT_ADD: x64_group1_imm(b, 0, target, k); break;
        case JIT_SUB: x64_group1_imm(b, 5, target, k); break;
        case JIT_AND: x64_group1_imm(b, 4, target, k); break;
        case JIT_OR: x64_group1_imm(b, 1, target, k); break;
        case JIT_XOR: x64_group1_imm(b, 6, target, k); break;
        case JIT_SHL: x64_shl_imm(b, target, u8(k & 63)); break;
        default: x64_sar_imm(b, target, u8(k & 63)); break;  // SHR
        }
    }
    store(c, d, target);
}

// The depth check and count before a compiled-to-compiled call, and the count after it.
void emit_depth_enter(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&JitCallDepth));
    x64_cmp_mem64_imm32(b, X64_R11, 0, i32(JIT_MAX_CALL_DEPTH));
    jump_to_exit(c, EXIT_NESTING, X64_CC_G);
    x64_inc_mem64(b, X64_R11, 0);
}
void emit_depth_leave(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&JitCallDepth));
    x64_dec_mem64(b, X64_R11, 0);
}

// The depth check alone, for a call made inline: the nesting error where the call would fail.
void emit_depth_check(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&JitCallDepth));
    x64_cmp_mem64_imm32(b, X64_R11, 0, i32(JIT_MAX_CALL_DEPTH));
    jump_to_exit(c, EXIT_NESTING, X64_CC_G);
}

u32 area_size(u32 slots) { return 32 + ((8 * slots + 15) & ~u32(15)); }

// The offset in the pool of `size` bytes, 8-byte aligned.
u32 pool_bytes(JitCompileContext& c, const void* data, u32 size) {
    while (c.pool.size() % 8) c.pool.push_back(0);
    const u32 at = u32(c.pool.size());
    c.pool.resize(at + size);
    memcpy(c.pool.data() + at, data, size);
    return at;
}

// The arguments of a script call into the outgoing area (rsp + 32 on), as the callee's
// direct entry takes them: doubles, untagged scalars, Values.
void emit_raw_arguments(JitCompileContext& c, const JitCallOperands& call, const FunctionRecord* callee) {
    CodeBuffer* b = &c.buffer;
    for (u32 i = 0; i < call.argc; i++) {
        const i32 slot = i32(32 + 8 * i);
        if (raw_kind_of_mask(callee->param_masks[i]) == RAW_FLOAT) {
            x64_sse_mem(b, 0xF2, 0x11, xmm(c, call.args[i]), X64_RSP, slot);  // movsd [rsp + slot], xmm
            continue;
        }
        x64_store64(b, host(c, call.args[i], X64_R11), X64_RSP, slot);
    }
}

// The pool offset of the description of a THISCALL's slow path (jit_call_method_raw).
u32 slow_call_descriptor(JitCompileContext& c, const JitCallOperands& call, const FunctionRecord* callee) {
    JitSlowCall slow{};
    slow.name_hash = call.name_hash;
    slow.argc = call.argc;
    slow.result = raw_kind_of_mask(callee->return_mask);
    for (u32 i = 0; i < call.argc; i++) slow.kinds[i] = raw_kind_of_mask(callee->param_masks[i]);
    return pool_bytes(c, &slow, sizeof slow);
}

// The slow path's call, inside the outgoing area that holds the raw arguments: the result as
// the direct call gives it (a double in xmm0).
void emit_slow_method_call(JitCompileContext& c, u32 descriptor, RawKind result) {
    CodeBuffer* b = &c.buffer;
    c.pool_refs.push_back({x64_lea_rip(b, X64_RCX), descriptor});
    x64_lea(b, X64_RDX, X64_RSP, 32);
    x64_load64(b, X64_R8, X64_RBP, c.frame.receiver_slot);
    x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&jit_call_method_raw));
    x64_call_r11(b);
    if (result == RAW_FLOAT) {
        // movq xmm0, rax
        code_emit_byte(b, 0x66);
        code_emit_byte(b, 0x48);
        code_emit_byte(b, 0x0F);
        code_emit_byte(b, 0x6E);
        code_emit_byte(b, 0xC0);
    }
}

// A THISCALL whose callee is inlined after it: the body holds for a receiver of the method's
// own class; any other receiver takes the slow path off the hot path (the call through the
// interpreter, its result into the destination, on to the continuation `end`).
bool emit_inline_guard(JitCompileContext& c, u32 at, u32 end) {
    const CallSite* site = call_site(c, at);
    JitCallOperands call;
    if (!site || !c.frame.has_receiver || !jit_decode_call(c.ir, c.length, at, &call)) return false;
    const FunctionRecord* callee = function_record(site->callee);
    if (call.argc != callee->arity || call.argc > MAX_FUNCTION_PARAMS) return false;
    CodeBuffer* b = &c.buffer;
    x64_load64(b, X64_RAX, X64_RBP, c.frame.receiver_slot);
    x64_load64(b, X64_RAX, X64_RAX, CELL_PAYLOAD);
    x64_load64(b, X64_RAX, X64_RAX, INSTANCE_CLASS);
    x64_mov_imm64(b, X64_R11, c.method_class);
    x64_alu_rr(b, X64_CMP, X64_RAX, X64_R11);
    const u32 to_slow = x64_jcc_rel32(b, X64_CC_NE);
    const u32 descriptor = slow_call_descriptor(c, call, callee);
    const RawKind result = raw_kind_of_mask(callee->return_mask);
    const u32 area = area_size(call.argc + 1);
    add_cold(c, {to_slow}, b->length, [call, callee, descriptor, result, area, end](JitCompileContext& k) {
        CodeBuffer* kb = &k.buffer;
        emit_depth_enter(k);
        x64_sub_imm(kb, X64_RSP, i32(area));
        emit_raw_arguments(k, call, callee);
        emit_slow_method_call(k, descriptor, result);
        x64_alu_imm32(kb, X64_RSP, area);
        emit_depth_leave(k);
        emit_raised_check(k);
        if (result == RAW_FLOAT) jit_store_float_result(kb, &k.frame, call.dst);
        else store(k, call.dst, X64_RAX);
        emit_forward_jump(k, -1, end);
    });
    return true;
}

// A script call, into the callee's direct entry: the arguments go into the outgoing area as
// the callee takes them (untagged scalars, the bits of doubles, Values), the receiver after
// them, and the result comes back the same way (rax, or xmm0 for a double).
bool emit_script_call(JitCompileContext& c, u32 offset, const JitCallOperands& call) {
    const CallSite* site = call_site(c, offset);
    if (!site) return false;
    CodeBuffer* b = &c.buffer;
    FunctionRecord* callee = function_record(site->callee);
    const bool receiver = call.op == IR_THISCALL || call.op == IR_SUPERCALL || call.op == IR_OBJCALL;
    if (receiver && call.op != IR_OBJCALL && !c.frame.has_receiver) return false;
    Value object_class = 0;
    if (call.op == IR_OBJCALL) {
        object_class = find_class(c.rec, call.class_hash);
        if (!object_class) return false;
    }
    const u32 n = call.argc;
    if (n > MAX_FUNCTION_PARAMS || n != callee->arity) return false;
    const u32 k = n + (receiver ? 1 : 0);
    const u32 area = area_size(k);

    // The object of OBJCALL: a parameter is guarded at the entry, any other register is
    // checked here.
    const ParamUse object_use = call.op == IR_OBJCALL ? param_use(c, call.object) : ParamUse::OTHER;
    if (object_use == ParamUse::REWRITTEN) return false;
    if (call.op == IR_OBJCALL && object_use == ParamUse::OTHER) {
        emit_instance_record(c, X64_RAX, host(c, call.object, X64_RAX), object_class, true);
    } else if (call.op == IR_OBJCALL) {
        if (!record_guard(c, call.object, object_class)) return false;
    }

    emit_depth_enter(c);
    x64_sub_imm(b, X64_RSP, i32(area));
    emit_raw_arguments(c, call, callee);
    if (receiver) {
        if (call.op == IR_OBJCALL) x64_alu_rr(b, X64_MOV, X64_R11, host(c, call.object, X64_R11));
        else x64_load64(b, X64_R11, X64_RBP, c.frame.receiver_slot);
        x64_store64(b, X64_R11, X64_RSP, i32(32 + 8 * n));
    }
    u32 to_dynamic = 0;
    if (call.op == IR_THISCALL) {
        // The direct call holds for a receiver of the method's own class only.
        x64_load64(b, X64_RAX, X64_RBP, c.frame.receiver_slot);
        x64_load64(b, X64_RAX, X64_RAX, CELL_PAYLOAD);
        x64_load64(b, X64_RAX, X64_RAX, INSTANCE_CLASS);
        x64_mov_imm64(b, X64_R11, c.method_class);
        x64_alu_rr(b, X64_CMP, X64_RAX, X64_R11);
        to_dynamic = x64_jcc_rel32(b, X64_CC_NE);
    }
    x64_lea(b, X64_RCX, X64_RSP, 32);
    if (site->self) {
        code_emit_byte(b, 0xE8);
        code_emit_u32(b, u32(i32(JIT_DIRECT_ENTRY) - i32(b->length + 4)));
    } else {
        x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(callee->jit_code) + JIT_DIRECT_ENTRY);
        x64_call_r11(b);
    }
    const RawKind result = raw_kind_of_mask(callee->return_mask);
    if (call.op == IR_THISCALL) {
        // Entered inside the outgoing area; comes back to the same place as the direct call.
        const u32 descriptor = slow_call_descriptor(c, call, callee);
        add_cold(c, {to_dynamic}, b->length, [descriptor, result](JitCompileContext& k) {
            emit_slow_method_call(k, descriptor, result);
        });
    }
    x64_alu_imm32(b, X64_RSP, area);
    emit_depth_leave(c);
    emit_raised_check(c);  // an error inside the callee: nothing more of this function runs
    if (result == RAW_FLOAT) jit_store_float_result(b, &c.frame, call.dst);
    else store(c, call.dst, X64_RAX);
    return true;
}

bool emit_generic_call(JitCompileContext& c, const JitCallOperands& call) {
    const u32 n = call.argc;
    if (n > 6 || call.result_kind > JIT_RESULT_VALUE) return false;
    NativeEntry* entry = builtin_entry(call.module, call.function);
    if (!entry || !native_entry_is_function(entry) || native_function(entry) == nullptr) return false;
    CodeBuffer* b = &c.buffer;
    const u32 area = area_size(n);
    x64_sub_imm(b, X64_RSP, i32(area));
    u64 release_mask = 0;
    for (u32 i = 0; i < n; i++) {
        const u8 kind = call.arg_kinds[i];
        if (kind > JIT_ARG_FLOAT) return false;
        if (kind == JIT_ARG_FLOAT) {
            x64_movaps(b, 0, xmm(c, call.args[i]));
            x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(&jit_new_float));
            x64_call_r11(b);  // the area's first 32 bytes are its home area
            x64_store64(b, X64_RAX, X64_RSP, i32(32 + 8 * i));
            release_mask |= u64(1) << i;
            continue;
        }
        const i32 h = jit_host_register(&c.frame, call.args[i]);
        if (h >= 0) x64_alu_rr(b, X64_MOV, X64_R11, u32(h));
        else x64_load64(b, X64_R11, X64_RBP, jit_spill_offset(&c.frame, call.args[i]));
        if (kind == JIT_ARG_INT) {
            // Boxed outside the immediate range; released after the call like a boxed float
            // (releasing an immediate does nothing).
            jit_emit_int_to_value(&c.buffer, X64_R11, X64_RDX);
            release_mask |= u64(1) << i;
        } else if (kind != JIT_ARG_VALUE) {
            x64_shl_imm(b, X64_R11, 2);
            x64_or_imm8(b, X64_R11, i8(kind));
        }
        x64_store64(b, X64_R11, X64_RSP, i32(32 + 8 * i));
    }
    x64_mov_imm64(b, X64_RCX, reinterpret_cast<u64>(native_function(entry)));
    if (n == 0) x64_mov_imm64(b, X64_RDX, 0);
    else x64_lea(b, X64_RDX, X64_RSP, 32);
    x64_mov_imm64(b, X64_R8, n);
    // A nil answer of a native declared to answer a number has no register form.
    const NativeSignature* signature = native_signature(entry);
    if (signature && (signature->masks[0] & ~u32(TYPE_OPTIONAL)) != TYPE_NIL) release_mask |= JIT_NATIVE_NUMBER_RESULT;
    x64_mov_imm64(b, X64_R9, release_mask);
    const u64 trampoline = call.result_kind == JIT_RESULT_INT     ? reinterpret_cast<u64>(&jit_call_native_int)
                           : call.result_kind == JIT_RESULT_FLOAT ? reinterpret_cast<u64>(&jit_call_native_float)
                                                                  : reinterpret_cast<u64>(&jit_call_native_value);
    x64_mov_imm64(b, X64_R11, trampoline);
    x64_call_r11(b);
    x64_alu_imm32(b, X64_RSP, area);
    if (call.result_kind == JIT_RESULT_FLOAT) {
        // Keep the double across the raised test (which uses only r11).
        jit_store_float_result(b, &c.frame, call.dst);
        emit_raised_check(c);
    } else {
        store(c, call.dst, X64_RAX);
        emit_raised_check(c);
    }
    return true;
}

// Helper calls of HELPER2/3/4: the words into rcx, rdx, r8, r9.
bool emit_helper(JitCompileContext& c, u32 d, const u8* args, u32 count, u32 helper) {
    if (helper >= JIT_HELPER_COUNT) return false;
    CodeBuffer* b = &c.buffer;
    static constexpr u32 ARG_REGS[4] = {X64_RCX, X64_RDX, X64_R8, X64_R9};
    static constexpr u32 SCRATCH[4] = {X64_R11, X64_R10, X64_RAX, X64_R11};
    for (u32 i = 0; i < count; i++) {
        const u32 v = host(c, args[i], SCRATCH[i]);
        if (v != ARG_REGS[i]) x64_alu_rr(b, X64_MOV, ARG_REGS[i], v);
    }
    x64_call_absolute(b, reinterpret_cast<u64>(JIT_HELPER_TABLE[helper]));
    store(c, d, X64_RAX);
    if (helper == JIT_HELPER_RELEASE) {
        // The released register is dead until rewritten; clearing it keeps the exits' releases
        // of owned locals from releasing it twice.
        if (args[0] != d) {
            x64_mov_imm64(b, X64_R11, 0);
            store(c, args[0], X64_R11);
        }
    } else if (helper != JIT_HELPER_RETAIN && helper != JIT_HELPER_BYTE_SWAP) {
        emit_raised_check(c);
    }
    return true;
}

// IR register r = value (nothing for a constant register, which has no place).
void emit_imm(JitCompileContext& c, u32 r, u64 value) {
    if (c.plan.int_constants.has(r)) return;
    const i32 h = jit_host_register(&c.frame, r);
    const u32 t = h >= 0 ? u32(h) : X64_R11;
    x64_mov_imm64(&c.buffer, t, value);
    store(c, r, t);
}

// A tested comparison comes as
//     IMM8 t, 0; CMP_JUMP a, b, cc, +3 (or FCMP_JUMP); IMM8 t, 1; IMM8 z, 0; CMP_JUMP t, z, NEQ, target
// that is, the comparison's truth value in t, then a jump when it is 0. Translated as one
// compare and branch to the target; t and z still get the values the sequence leaves in them
// (both cleared before the compare, t set to 1 on the way through), so nothing later depends
// on the shortcut. Taken only when no other jump lands inside the sequence.
bool emit_fused_condition(JitCompileContext& c, u32 at) {
    const u32 cmp_at = at + 3, set_at = cmp_at + 6, zero_at = set_at + 3, test_at = zero_at + 3, end = test_at + 6;
    if (end > c.length) return false;
    const u8* q = c.ir;
    const u32 t = q[at + 1];
    if (q[at + 2] != 0 || (q[cmp_at] != IR_CMP_JUMP && q[cmp_at] != IR_FCMP_JUMP)) return false;
    const u32 a = q[cmp_at + 1], b = q[cmp_at + 2], cc = q[cmp_at + 3];
    if (cc >= JIT_COND_COUNT || jit_read_u16(q + cmp_at + 4) != 3) return false;
    if (q[set_at] != IR_IMM8 || q[set_at + 1] != t || q[set_at + 2] != 1) return false;
    const u32 z = q[zero_at + 1];
    if (q[zero_at] != IR_IMM8 || q[zero_at + 2] != 0 || z == t || z == a || z == b) return false;
    if (q[test_at] != IR_CMP_JUMP || q[test_at + 1] != t || q[test_at + 2] != z || q[test_at + 3] != JIT_NEQ)
        return false;
    if (c.jump_target[cmp_at] || c.jump_target[set_at] || c.jump_target[zero_at] != 1 || c.jump_target[test_at])
        return false;
    const u32 target = end + jit_read_u16(q + test_at + 4);
    const bool is_float = q[cmp_at] == IR_FCMP_JUMP;
    // t and z matter only when something reads them later.
    const JitRegSet& after = c.plan.int_live_after[test_at];
    const bool keep_t = after.has(t), keep_z = after.has(z);
    // z is written before the compare here, so it must not share a's or b's machine register.
    if (keep_z && !is_float && (c.frame.int_place[z] == c.frame.int_place[a] || c.frame.int_place[z] == c.frame.int_place[b]))
        return false;
    // `if (c) break;` and its kind: the test jumps over a lone JUMP. Then one branch to the
    // JUMP's target, taken when the comparison holds, replaces both (t is 1 there, 0 after).
    if (target == end + 3 && end + 3 <= c.length && q[end] == IR_JUMP && !c.jump_target[end]) {
        const u32 far = end + 3 + jit_read_u16(q + end + 1);
        if (keep_t) emit_imm(c, t, 1);
        if (keep_z) emit_imm(c, z, 0);
        if (is_float) {
            emit_fcmp_true_jump(c, a, b, cc, far);
        } else {
            emit_cmp(c, a, b);
            emit_forward_jump(c, CMP_TRUE_CC[cc], far);
        }
        if (keep_t) emit_imm(c, t, 0);
        c.consumed = end + 3 - (at + 3);
        return true;
    }
    if (keep_t) emit_imm(c, t, 0);
    if (keep_z) emit_imm(c, z, 0);
    if (is_float) {
        if (!emit_fcmp_jump(c, a, b, cc, target)) return false;
    } else {
        emit_cmp(c, a, b);
        emit_forward_jump(c, CMP_FALSE_CC[cc], target);
    }
    if (keep_t) emit_imm(c, t, 1);
    c.consumed = end - (at + 3);
    return true;
}

bool translate(JitCompileContext& c, u32 at, u32 len) {
    CodeBuffer* b = &c.buffer;
    const u8* p = c.ir + at + 1;
    const u8 op = c.ir[at];
    const u32 end = at + len;
    switch (op) {
    case IR_NOP: case IR_QUANTUM: return true;
    case IR_IMM8:
        if (emit_fused_condition(c, at)) return true;
        emit_imm(c, p[0], u64(i64(i8(p[1]))));
        return true;
    case IR_IMM: {
        if (c.plan.int_constants.has(p[0])) return true;
        const i32 h = jit_host_register(&c.frame, p[0]);
        const u32 t = h >= 0 ? u32(h) : X64_R11;
        x64_mov_imm64(b, t, jit_read_u64(p + 1));
        store(c, p[0], t);
        return true;
    }
    case IR_FIMM:
        // A constant read only where memory operands serve lives in the pool alone.
        if (!c.plan.float_constants.has(p[0])) emit_float_load(c, xmm(c, p[0]), {true, 0, jit_read_u64(p + 1)});
        return true;
    case IR_MOV: {
        i64 k;
        if (int_constant(c, p[1], &k)) emit_imm(c, p[0], u64(k));
        else if (c.frame.int_place[p[0]] != c.frame.int_place[p[1]]) store(c, p[0], host(c, p[1], X64_R11));
        return true;
    }
    case IR_FMOV: emit_float_load(c, xmm(c, p[0]), float_operand(c, p[1])); return true;
    case IR_CONST: {
        const u32 index = u32(p[1]) | (u32(p[2]) << 8);
        if (index >= c.chunk->constant_count) return false;
        x64_mov_imm64(b, X64_R11, c.chunk->constants[index]);
        store(c, p[0], X64_R11);
        return true;
    }
    case IR_ARITH_II: {
        i64 k;
        if (int_constant(c, p[3], &k)) {
            emit_arith_constant(c, p[0], p[1], p[2], i32(k));
            return true;
        }
        if (p[1] == JIT_DIV || p[1] == JIT_MOD) {
            const u32 divisor = host(c, p[3], X64_R11);
            x64_alu_rr(b, X64_TEST, divisor, divisor);
            jump_to_exit(c, p[1] == JIT_MOD ? EXIT_MODULO : EXIT_DIVISION, X64_CC_E);
        }
        return jit_emit_int_arith(b, &c.frame, p[0], p[1], p[2], p[3]) == 0;
    }
    case IR_ARITH_IMM8: return emit_arith_imm8(c, p[0], p[1], p[2], i8(p[3]));
    case IR_MULHI:
        x64_alu_rr(b, X64_MOV, X64_R11, host(c, p[1], X64_R11));
        x64_alu_rr(b, X64_MOV, X64_RAX, host(c, p[2], X64_RAX));
        x64_imul_r11(b);
        store(c, p[0], X64_RDX);
        return true;
    case IR_FMA:
        x64_alu_rr(b, X64_MOV, X64_R11, host(c, p[1], X64_R11));
        x64_imul_rr(b, X64_R11, host(c, p[2], X64_RDX));
        x64_alu_rr(b, X64_ADD, X64_R11, host(c, p[3], X64_RDX));
        store(c, p[0], X64_R11);
        return true;
    case IR_ARITH_FF: {
        static constexpr u8 SSE[4] = {X64_ADDSD, X64_SUBSD, X64_MULSD, X64_DIVSD};
        if (p[1] > JIT_DIV) return false;
        const u32 f = xmm(c, p[0]);
        const FloatOperand a = float_operand(c, p[2]), g = float_operand(c, p[3]);
        if (p[1] == JIT_DIV) {
            // A zero divisor of either sign raises "Division by zero", as the interpreter's
            // division does; a NaN divisor (unordered) divides. A constant divisor is known now.
            if (g.constant) {
                if (std::bit_cast<f64>(g.bits) == 0.0) c.exits.push_back({x64_jmp_rel32(b), EXIT_DIVISION, c.exit_temps});
            } else {
                x64_xorpd_xmm2(b);
                x64_ucomisd(b, g.xmm, 2);
                const u32 unordered = x64_jcc_rel32(b, X64_CC_P);
                jump_to_exit(c, EXIT_DIVISION, X64_CC_E);
                code_patch_rel32(b, unordered, b->length);
            }
        }
        if (!g.constant && f == g.xmm && (a.constant || f != a.xmm)) {
            // a stays the first operand for ADD and MUL too: with two NaN operands the result
            // is the first one's NaN (its sign shows in the printed "-nan"), as the
            // interpreter's a op b gives. A constant that is no NaN may change sides.
            const bool commutes = p[1] == JIT_ADD || p[1] == JIT_MUL;
            if (a.constant && commutes && !std::isnan(std::bit_cast<f64>(a.bits))) {
                emit_sse_operand(c, 0xF2, SSE[p[1]], f, a);
            } else {
                x64_movaps(b, 3, f);
                emit_float_load(c, f, a);
                x64_sse2_rr(b, SSE[p[1]], f, 3);
            }
        } else {
            emit_float_load(c, f, a);
            emit_sse_operand(c, 0xF2, SSE[p[1]], f, g);
        }
        return true;
    }
    case IR_FFMA: {
        // Two IEEE operations, (a * b) + c, computed in the destination unless it holds b or c.
        const FloatOperand a = float_operand(c, p[1]), m = float_operand(c, p[2]), s = float_operand(c, p[3]);
        const u32 d = xmm(c, p[0]);
        const bool clash = (!m.constant && m.xmm == d) || (!s.constant && s.xmm == d);
        const u32 t = clash ? 2 : d;
        emit_float_load(c, t, a);
        emit_sse_operand(c, 0xF2, X64_MULSD, t, m);
        emit_sse_operand(c, 0xF2, X64_ADDSD, t, s);
        if (t != d) x64_movaps(b, d, t);
        return true;
    }
    case IR_NEG_I: {
        const i32 h = jit_host_register(&c.frame, p[0]);
        const u32 t = h >= 0 ? u32(h) : X64_R11;
        const u32 s = host(c, p[1], X64_R11);
        if (s != t) x64_alu_rr(b, X64_MOV, t, s);
        x64_neg(b, t);
        store(c, p[0], t);
        return true;
    }
    case IR_NEG_F: {
        // The sign bit flipped, as the interpreter negates: -(0.0) is -0.0 (0.0 - x would give
        // +0.0 and print differently).
        const u32 d = xmm(c, p[0]);
        emit_float_load(c, d, float_operand(c, p[1]));
        const u32 field = x64_sse_rip(b, 0x66, 0x57, d);  // xorpd d, [the sign bit]
        c.pool_refs.push_back({field, pool_u128(c, u64(1) << 63, 0)});
        return true;
    }
    case IR_I2F: x64_cvtsi2sd(b, xmm(c, p[0]), host(c, p[1], X64_R11)); return true;
    case IR_F2I: {
        const i32 h = jit_host_register(&c.frame, p[0]);
        const u32 t = h >= 0 ? u32(h) : X64_R11;
        x64_cvttsd2si(b, t, xmm(c, p[1]));
        store(c, p[0], t);
        return true;
    }
    case IR_CMP_JUMP:
        if (p[2] >= JIT_COND_COUNT) return false;
        emit_cmp(c, p[0], p[1]);
        emit_forward_jump(c, CMP_FALSE_CC[p[2]], end + jit_read_u16(p + 3));
        return true;
    case IR_FCMP_JUMP: return emit_fcmp_jump(c, p[0], p[1], p[2], end + jit_read_u16(p + 3));
    case IR_JUMP: emit_forward_jump(c, -1, end + jit_read_u16(p)); return true;
    case IR_LOOP: return emit_backward_jump(c, -1, i64(end) - jit_read_u16(p));
    case IR_CMP_LOOP:
        if (p[2] >= JIT_COND_COUNT) return false;
        emit_cmp(c, p[0], p[1]);
        return emit_backward_jump(c, CMP_TRUE_CC[p[2]], i64(end) - jit_read_u16(p + 3));
    case IR_RET: emit_return(c, p[0]); return true;
    case IR_RET_NIL: emit_return(c, -1); return true;

    // Arrays, strings, lengths.
    case IR_BOUNDS_CHECK: case IR_BOUNDS_CHECKC: {
        // The index in rcx, counted from the end when negative and the check is followed by
        // its access (translated here as well); compared unsigned against the count in rax.
        // A failing load hands the index and the count to the exit for the message; a failing
        // store is made as the interpreter makes it (an array grows, or the error it raises).
        const bool constant = op == IR_BOUNDS_CHECKC;
        const bool fused = access_operands(c, end, p[0], p[1], constant);
        const bool storing = fused && store_register_form(c.ir[end]) != 0;
        const u32 a = host(c, p[0], X64_R11);
        x64_load32(b, X64_RAX, a, CELL_COUNT);
        if (!constant) x64_alu_rr(b, X64_MOV, X64_RCX, host(c, p[1], X64_RDX));
        else x64_mov_imm64(b, X64_RCX, p[1]);
        if (fused && !constant) {
            x64_alu_rr(b, X64_TEST, X64_RCX, X64_RCX);
            const u32 to_check = x64_jcc_rel32(b, X64_CC_NS);
            x64_alu_rr(b, X64_ADD, X64_RCX, X64_RAX);
            code_patch_rel32(b, to_check, b->length);
        }
        x64_alu_rr(b, X64_CMP, X64_RCX, X64_RAX);
        const u32 to_ok = x64_jcc_rel32(b, X64_CC_B);
        u32 to_after = 0;
        if (storing) {
            emit_outside_store(c, end, constant, p[1]);
            to_after = x64_jmp_rel32(b);
        } else {
            x64_alu_rr(b, X64_MOV, X64_RDX, X64_RAX);
            c.exits.push_back({x64_jmp_rel32(b), EXIT_BOUNDS, c.exit_temps});
        }
        code_patch_rel32(b, to_ok, b->length);
        if (fused) {
            c.ir_map[end] = b->length;
            emit_access_rcx(c, end);
            c.consumed = jit_ir_instruction_length(c.ir, c.length, end);
        }
        if (storing) code_patch_rel32(b, to_after, b->length);
        return true;
    }
    case IR_LOAD_ARR: case IR_LOAD_ARRC: {
        x64_load64(b, X64_RAX, host(c, p[1], X64_R11), CELL_PAYLOAD);
        const i32 h = jit_host_register(&c.frame, p[0]);
        const u32 t = h >= 0 ? u32(h) : X64_R11;
        if (op == IR_LOAD_ARR) x64_load64_index8(b, t, host(c, p[2], X64_RDX));
        else x64_load64(b, t, X64_RAX, 8 * i32(p[2]));
        emit_item_to_int(c, t);
        store(c, p[0], t);
        return true;
    }
    // An element store is translated with the bounds check right before it; one without
    // (IR from elsewhere) would store at an index nothing checked: the function stays interpreted.
    case IR_STORE_ARR: case IR_STORE_ARRC: case IR_STORE_CARR: case IR_STORE_CARRC:
    case IR_STORE_BARR: case IR_STORE_BARRC: case IR_STORE_FARR: case IR_STORE_FARRC:
    case IR_STORE_STR: case IR_STORE_STRC:
        return false;
    case IR_LOAD_FARR: case IR_LOAD_FARRC:
        x64_load64(b, X64_RAX, host(c, p[1], X64_R11), CELL_PAYLOAD);
        if (op == IR_LOAD_FARR) x64_movsd_load_index8(b, xmm(c, p[0]), host(c, p[2], X64_RDX));
        else x64_movsd_load(b, xmm(c, p[0]), X64_RAX, 8 * i32(p[2]));
        return true;
    case IR_LEN: {
        const i32 h = jit_host_register(&c.frame, p[0]);
        const u32 t = h >= 0 ? u32(h) : X64_R11;
        x64_load32(b, t, host(c, p[1], X64_R11), CELL_COUNT);
        store(c, p[0], t);
        return true;
    }
    case IR_LOAD_STR: case IR_LOAD_STRC: {
        emit_string_bytes(c, host(c, p[1], X64_R11));
        const i32 h = jit_host_register(&c.frame, p[0]);
        const u32 t = h >= 0 ? u32(h) : X64_RAX;
        if (op == IR_LOAD_STR) x64_movzx8_index(b, t, host(c, p[2], X64_RDX));
        else x64_movzx8_load(b, t, i32(p[2]));
        store(c, p[0], t);
        return true;
    }
    // Table and helper calls.
    case IR_CALL_BUILTIN: case IR_CALL_BUILTIN2: {
        const u32 slot = op == IR_CALL_BUILTIN ? p[2] : p[3];
        if (slot >= JIT_MATH_SLOT_COUNT) return false;
        const u32 arity = op == IR_CALL_BUILTIN ? 1 : 2;
        if (jit_math_slot_arity(slot) != arity) return false;
        if (inline_math_slot(slot)) {
            // sqrt and fabs are single instructions: sqrtsd, and andpd with the mask that
            // clears the sign bit.
            const u32 d = xmm(c, p[0]);
            emit_float_load(c, d, float_operand(c, p[1]));
            if (slot == JIT_MATH_SLOT_SQRT) {
                x64_sse_rr(b, 0xF2, 0x51, d, d);
            } else {
                const u32 field = x64_sse_rip(b, 0x66, 0x54, d);
                c.pool_refs.push_back({field, pool_u128(c, ~(u64(1) << 63), ~(u64(1) << 63))});
            }
            return true;
        }
        if (const void* library = jit_math_slot_library_function(slot)) {
            // The library function itself, in the platform's convention, which may change
            // every vector register: the float registers still to be read after the call are
            // kept below rsp meanwhile (int registers live in ones it keeps).
            std::vector<u32> kept;
            const JitRegSet& live = c.plan.float_live_after[at];
            for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++) {
                if (!live.has(r) || r == p[0] || c.plan.float_constants.has(r)) continue;
                const u32 x = xmm(c, r);
                if (std::find(kept.begin(), kept.end(), x) == kept.end()) kept.push_back(x);
            }
            const u32 area = (8 * u32(kept.size()) + 15) & ~u32(15);
            if (area) x64_sub_imm(b, X64_RSP, i32(area));
            for (u32 k = 0; k < kept.size(); k++) x64_sse_mem(b, 0xF2, 0x11, kept[k], X64_RSP, i32(8 * k));
            emit_float_load(c, 0, float_operand(c, p[1]));
            if (arity == 2) emit_float_load(c, 1, float_operand(c, p[2]));
            x64_mov_imm64(b, X64_R11, reinterpret_cast<u64>(library));
            x64_call_r11(b);
            for (u32 k = 0; k < kept.size(); k++) x64_sse_mem(b, 0xF2, 0x10, kept[k], X64_RSP, i32(8 * k));
            if (area) x64_alu_imm32(b, X64_RSP, area);
            jit_store_float_result(b, &c.frame, p[0]);
            return true;
        }
        emit_float_load(c, 0, float_operand(c, p[1]));
        if (arity == 2) emit_float_load(c, 1, float_operand(c, p[2]));
        x64_call_absolute(b, reinterpret_cast<u64>(jit_math_slot_address(slot)));
        jit_store_float_result(b, &c.frame, p[0]);
        return true;
    }
    case IR_CALL_BUILTIN_I: {
        if (p[2] >= JIT_INTRINSIC_COUNT) return false;
        const u32 v = host(c, p[1], X64_R11);
        if (v != X64_RCX) x64_alu_rr(b, X64_MOV, X64_RCX, v);
        x64_call_absolute(b, reinterpret_cast<u64>(JIT_INTRINSIC_TABLE[p[2]]));
        code_emit_byte(b, 0x48);
        code_emit_byte(b, 0x63);
        code_emit_byte(b, 0xC0);  // movsxd rax, eax
        store(c, p[0], X64_RAX);
        return true;
    }
    case IR_HELPER2: return emit_helper(c, p[0], p + 1, 2, p[3]);
    case IR_HELPER3: return emit_helper(c, p[0], p + 1, 3, p[4]);
    case IR_HELPER4: return emit_helper(c, p[0], p + 1, 4, p[5]);
    case IR_MEM_READF: case IR_MEM_WRITEF: {
        // READF f, base, offset, width; WRITEF d, base, offset, f, width
        const u8* q = p + 1;
        x64_alu_rr(b, X64_MOV, X64_RCX, host(c, q[0], X64_R11));
        x64_alu_rr(b, X64_MOV, X64_RDX, host(c, q[1], X64_R10));
        const u32 width = op == IR_MEM_READF ? q[2] : q[3];
        x64_alu_rr(b, X64_MOV, X64_R8, host(c, width, X64_RAX));
        if (op == IR_MEM_READF) {
            x64_call_absolute(b, reinterpret_cast<u64>(&jit_mem_read_float));
            jit_store_float_result(b, &c.frame, p[0]);
        } else {
            x64_movaps(b, 3, xmm(c, q[2]));
            x64_call_absolute(b, reinterpret_cast<u64>(&jit_mem_write_float));
            store(c, p[0], X64_RAX);
        }
        emit_raised_check(c);
        return true;
    }
    // Receiver fields.
    case IR_LOAD_THIS_I: case IR_LOAD_THIS_F: case IR_LOAD_THIS_OBJ: {
        if (!c.frame.has_receiver) return false;
        const i32 slot = field_slot(c.method_class, jit_read_u64(p + 1));
        if (slot < 0) return false;
        x64_load64(b, X64_RAX, X64_RBP, c.frame.receiver_fields_slot);
        x64_load64(b, X64_RAX, X64_RAX, 8 * slot);
        if (op == IR_LOAD_THIS_F) {
            emit_field_to_float(c, p[0]);
        } else {
            if (op == IR_LOAD_THIS_I) emit_field_to_int(c);
            store(c, p[0], X64_RAX);
        }
        return true;
    }
    case IR_STORE_THIS: {
        if (!c.frame.has_receiver || p[1] > 3) return false;
        const i32 slot = field_slot(c.method_class, jit_read_u64(p + 2));
        if (slot < 0) return false;
        x64_load64(b, X64_R11, X64_RBP, c.frame.receiver_slot);
        emit_frozen_check(c, X64_R11);
        x64_alu_rr(b, X64_MOV, X64_RAX, host(c, p[0], X64_RAX));
        if (p[1] == TAG_INT) {
            x64_load64(b, X64_R11, X64_RBP, c.frame.receiver_fields_slot);
            x64_lea(b, X64_R11, X64_R11, 8 * slot);
            emit_int_slot_store(c);
            return true;
        }
        x64_shl_imm(b, X64_RAX, 2);
        x64_or_imm8(b, X64_RAX, i8(p[1]));
        x64_load64(b, X64_R11, X64_RBP, c.frame.receiver_fields_slot);
        x64_store64(b, X64_RAX, X64_R11, 8 * slot);
        return true;
    }
    case IR_STORE_THIS_F: case IR_STORE_THIS_BOX: {
        if (!c.frame.has_receiver) return false;
        const i32 slot = field_slot(c.method_class, jit_read_u64(p + 1));
        if (slot < 0) return false;
        if (op == IR_STORE_THIS_F) {
            const i32 receiver = c.frame.receiver_slot;
            emit_float_field_store(
                c, 0x100,
                [&c, receiver](u32 reg) {
                    x64_load64(&c.buffer, reg, X64_RBP, receiver);
                    return reg;
                },
                true, slot, p[0]);
            return true;
        }
        x64_load64(b, X64_RCX, X64_RBP, c.frame.receiver_slot);
        x64_mov_imm64(b, X64_RDX, u64(slot));
        x64_alu_rr(b, X64_MOV, X64_R8, host(c, p[0], X64_RAX));
        x64_call_absolute(b, reinterpret_cast<u64>(&jit_store_field_value));
        emit_raised_check(c);
        return true;
    }

    // Fields of other instances.
    case IR_LOAD_OBJ_I: case IR_LOAD_OBJ_F: case IR_LOAD_OBJ_OBJ: {
        const Value cls = find_class(c.rec, jit_read_u64(p + 2));
        if (!cls) return false;
        const i32 slot = field_slot(cls, jit_read_u64(p + 10));
        if (slot < 0) return false;
        // A parameter's guard covers only a parameter that keeps its argument.
        const ParamUse use = param_use(c, p[1]);
        if (use == ParamUse::REWRITTEN) return false;
        const bool parameter = use == ParamUse::ARGUMENT;
        if (parameter && !record_guard(c, p[1], cls)) return false;
        emit_instance_record(c, X64_RAX, host(c, p[1], X64_RAX), cls, !parameter);
        x64_load64(b, X64_RAX, X64_RAX, field_offset(slot));
        if (op == IR_LOAD_OBJ_F) {
            emit_field_to_float(c, p[0]);
        } else {
            if (op == IR_LOAD_OBJ_I) emit_field_to_int(c);
            store(c, p[0], X64_RAX);
        }
        return true;
    }
    case IR_STORE_OBJ: {
        if (p[2] > 3) return false;
        const Value cls = find_class(c.rec, jit_read_u64(p + 3));
        if (!cls) return false;
        const i32 slot = field_slot(cls, jit_read_u64(p + 11));
        if (slot < 0) return false;
        const ParamUse use = param_use(c, p[0]);
        if (use == ParamUse::REWRITTEN) return false;
        const bool parameter = use == ParamUse::ARGUMENT;
        if (parameter && !record_guard(c, p[0], cls)) return false;
        // The class first (a register that holds no instance has no flags to test), then
        // frozenness; the field's address into r11 and the value into rax.
        const u32 object = host(c, p[0], X64_R11);
        if (!parameter) emit_instance_record(c, X64_RAX, object, cls, true);
        emit_frozen_check(c, object);
        if (parameter) x64_load64(b, X64_RAX, object, CELL_PAYLOAD);
        x64_lea(b, X64_R11, X64_RAX, field_offset(slot));
        x64_alu_rr(b, X64_MOV, X64_RAX, host(c, p[1], X64_RAX));
        if (p[2] == TAG_INT) {
            emit_int_slot_store(c);
            return true;
        }
        x64_shl_imm(b, X64_RAX, 2);
        x64_or_imm8(b, X64_RAX, i8(p[2]));
        x64_store64(b, X64_RAX, X64_R11, 0);
        return true;
    }
    case IR_STORE_OBJ_F: case IR_STORE_OBJ_BOX: {
        const Value cls = find_class(c.rec, jit_read_u64(p + 2));
        if (!cls) return false;
        const i32 slot = field_slot(cls, jit_read_u64(p + 10));
        if (slot < 0) return false;
        // A parameter's guard covers only a parameter that keeps its argument; any other
        // register's instance is checked to be of the class here, since the slot is that class's.
        const ParamUse use = param_use(c, p[0]);
        const bool parameter = use == ParamUse::ARGUMENT;
        if (use == ParamUse::REWRITTEN || (parameter && !record_guard(c, p[0], cls))) return false;
        if (!parameter) emit_instance_record(c, X64_R11, host(c, p[0], X64_R11), cls, true);
        if (op == IR_STORE_OBJ_F) {
            const u32 object = p[0];
            emit_float_field_store(
                c, object,
                [&c, object](u32 reg) { return host(c, object, reg); },
                false, slot, p[1]);
            return true;
        }
        // The helper checks the instance, its fields and frozenness itself.
        x64_alu_rr(b, X64_MOV, X64_RCX, host(c, p[0], X64_RAX));
        x64_mov_imm64(b, X64_RDX, u64(slot));
        {
            x64_alu_rr(b, X64_MOV, X64_R8, host(c, p[1], X64_RAX));
            x64_call_absolute(b, reinterpret_cast<u64>(&jit_store_field_value));
        }
        emit_raised_check(c);
        return true;
    }
    case IR_NEW: {
        const Value cls = find_class(c.rec, jit_read_u64(p + 1));
        if (!cls) return false;
        x64_mov_imm64(b, X64_RCX, cls);
        x64_call_absolute(b, reinterpret_cast<u64>(&jit_new_instance));
        store(c, p[0], X64_RAX);
        emit_raised_check(c);
        return true;
    }

    // Blocks.
    case IR_BLOCK_LD: case IR_BLOCK_LDH: {
        const u32 block = p[1], index = op == IR_BLOCK_LD ? p[2] : p[4];
        x64_alu_rr(b, X64_MOV, X64_RCX, host(c, block, X64_R11));
        x64_alu_rr(b, X64_MOV, X64_RDX, host(c, index, X64_R10));
        x64_call_absolute(b, reinterpret_cast<u64>(&jit_block_get));
        store(c, p[0], X64_RAX);
        emit_raised_check(c);
        return true;
    }
    case IR_BLOCK_ST: case IR_BLOCK_STH: {
        const u32 block = p[0], index = op == IR_BLOCK_ST ? p[1] : p[3], value = op == IR_BLOCK_ST ? p[2] : p[4];
        x64_alu_rr(b, X64_MOV, X64_RCX, host(c, block, X64_R11));
        x64_alu_rr(b, X64_MOV, X64_RDX, host(c, index, X64_R10));
        x64_alu_rr(b, X64_MOV, X64_R8, host(c, value, X64_RAX));
        x64_call_absolute(b, reinterpret_cast<u64>(&jit_block_set));
        emit_raised_check(c);
        return true;
    }
    case IR_BLK_HOIST:
        x64_mov_imm64(b, X64_R11, 0);
        store(c, p[0], X64_R11);
        store(c, p[1], X64_R11);
        return true;

    // Calls.
    case IR_CALL: case IR_THISCALL: case IR_SCALL: case IR_SUPERCALL: case IR_OBJCALL: case IR_CALL_GENERIC: {
        JitCallOperands call;
        if (!jit_decode_call(c.ir, c.length, at, &call)) return false;
        return op == IR_CALL_GENERIC ? emit_generic_call(c, call) : emit_script_call(c, at, call);
    }
    default: return false;
    }
}

// Helpers whose arguments (all, or the first only) are Values they look into.
bool helper_reads_value(u32 helper, u32 argument) {
    switch (helper) {
    case JIT_HELPER_RELEASE: case JIT_HELPER_ORDER_VALUES_TEST: case JIT_HELPER_ADD_VALUES: case JIT_HELPER_RETAIN:
        return true;
    case JIT_HELPER_BLOCK_GET: case JIT_HELPER_BLOCK_SET: case JIT_HELPER_BUFFER_READ_INT:
    case JIT_HELPER_BUFFER_WRITE_INT: case JIT_HELPER_BLOCK_FILL:
        return argument == 0;
    default: return false;
    }
}

// A script call's destination read as a Value where its callee gives a scalar would make the
// code dereference an integer: refuse such IR (it can only come from a damaged or foreign
// file; the lowering never writes it).
bool call_results_consistent(const JitCompileContext& c) {
    u64 scalar = 0;
    for (const CallSite& s : c.calls) {
        const u32 m = plain_mask(function_record(s.callee)->return_mask);
        JitCallOperands call;
        if (!jit_decode_call(c.ir, c.length, s.offset, &call)) return false;
        if (m != TYPE_ANY && !is_reference_mask(m) && m != TYPE_OBJECT && m != TYPE_FLOAT) scalar |= u64(1) << call.dst;
    }
    if (!scalar) return true;
    auto is_scalar = [&](u32 r) { return r < 64 && (scalar & (u64(1) << r)) != 0; };
    const u32 ret = plain_mask(c.rec->return_mask);
    const bool returns_reference = ret == TYPE_ANY || is_reference_mask(ret) || ret == TYPE_OBJECT;
    for (u32 at = 0; at < c.length;) {
        const u8 op = c.ir[at];
        const u32 len = jit_ir_instruction_length(c.ir, c.length, at);
        if (len == 0) return false;
        const u8* p = c.ir + at + 1;
        if (op == IR_HELPER2 || op == IR_HELPER3 || op == IR_HELPER4) {
            const u32 n = op == IR_HELPER2 ? 2 : op == IR_HELPER3 ? 3 : 4;
            for (u32 i = 0; i < n; i++)
                if (is_scalar(p[1 + i]) && helper_reads_value(p[1 + n], i)) return false;
        } else if (op == IR_RET) {
            if (returns_reference && is_scalar(p[0])) return false;
        } else if (!(JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE)) {
            const JitOpOperands& ops = JIT_OP_OPERANDS[op];
            u32 pos = at + 1;
            for (u32 i = 0; i < ops.count; i++) {
                const JitOperand o = ops.operands[i];
                if (o == JIT_OPND_REF && is_scalar(c.ir[pos])) return false;
                pos += JIT_KIND_SIZES[jit_operand_kind(o)];
            }
        } else {
            JitCallOperands call;
            if (!jit_decode_call(c.ir, c.length, at, &call)) return false;
            if (op == IR_OBJCALL && is_scalar(call.object)) return false;
            if (op == IR_CALL_GENERIC) {
                for (u32 i = 0; i < call.argc; i++)
                    if (call.arg_kinds[i] == JIT_ARG_VALUE && is_scalar(call.args[i])) return false;
            } else if (const CallSite* site = call_site(c, at)) {
                const FunctionRecord* callee = function_record(site->callee);
                for (u32 i = 0; i < call.argc; i++)
                    if (is_reference_mask(plain_mask(callee->param_masks[i])) && is_scalar(call.args[i])) return false;
            }
        }
        at += len;
    }
    return true;
}

// ---- IR from files ---------------------------------------------------------------------------

// The memory-safety check of IR read from a file (jit/ir_safety.h), against the function, its
// constants and bytecode, the callees its calls resolved to and the owned locals the shared
// exit releases. On success the guards it asks for are kept by IR offset, and the receiver's
// field count that the entry must find is known.
bool check_file_ir(JitCompileContext& c) {
    JitIrDecoded decoded;
    if (!jit_ir_decode(c.ir, c.length, &decoded)) return false;
    std::vector<JitFileCallee> callees(decoded.rows.size(), JitFileCallee{0, nullptr, 0});
    for (const CallSite& site : c.calls) {
        const i32 row = decoded.row_at(site.offset);
        if (row < 0) return false;
        const FunctionRecord* r = function_record(site.callee);
        callees[size_t(row)] = {r->arity, r->param_masks, r->return_mask};
    }
    const JitFileFunction function{c.rec->arity,          c.rec->param_masks,       c.rec->return_mask,
                                   c.rec->flags,          c.chunk->constants,       c.chunk->constant_count,
                                   c.chunk->code,         c.chunk->code_length,     find_owned_locals(c),
                                   callees.data()};
    if (!verify_file_jit_ir(decoded, function, &c.kind_guards)) return false;
    for (JitIrGuard& g : c.kind_guards) g.row = decoded.rows[g.row].at;
    for (const JitIrRow& row : decoded.rows) {
        switch (row.code) {
        case IR_LOAD_THIS_I: case IR_LOAD_THIS_F: case IR_LOAD_THIS_OBJ: case IR_STORE_THIS:
        case IR_STORE_THIS_F: case IR_STORE_THIS_BOX: {
            const i32 slot = c.method_class ? field_slot(c.method_class, row.wide[0]) : -1;
            if (slot >= 0 && u32(slot) + 1 > c.receiver_fields) c.receiver_fields = u32(slot) + 1;
            break;
        }
        default: break;
        }
    }
    return true;
}

// After the instruction at `at`: the tests emit_float_field_store relies on end where runtime
// code may have run on the hot path, and those of an instance end when its register is written.
void update_tested_stores(JitCompileContext& c, u32 at) {
    if (c.tested_cells.empty() && c.tested_instances.empty()) return;
    const u8 op = c.ir[at];
    const bool pure_or_cold_calls = op == IR_STORE_THIS_F || op == IR_STORE_OBJ_F || op == IR_CALL_BUILTIN ||
                                    op == IR_CALL_BUILTIN2 || op == IR_CALL_BUILTIN_I;
    if ((JIT_OP_TABLE[op].flags & JIT_OPF_CALLS) && !pure_or_cold_calls) {
        c.tested_cells.clear();
        c.tested_instances.clear();
        return;
    }
    c.scratch_operands.clear();
    if (!list_operands(c, c.ir, at, c.scratch_operands)) {
        c.tested_cells.clear();
        c.tested_instances.clear();
        return;
    }
    for (const JitRegOperand& o : c.scratch_operands) {
        if (!o.writes || o.file != JIT_FILE_INT) continue;
        const u32 r = c.ir[o.position];
        std::erase_if(c.tested_cells, [r](const std::pair<u32, i32>& t) { return t.first == r; });
        std::erase(c.tested_instances, r);
    }
}

// ---- Inlining ----------------------------------------------------------------------------

// Callees whose IR is at most this long are inlined into their callers.
constexpr u32 JIT_INLINE_MAX_CALLEE = 1024;
// Nor does inlining make a function's IR longer than this.
constexpr u32 JIT_INLINE_MAX_RESULT = 16384;

// Replaces the calls of small compiled callees by their bodies (see jit/inline.h); the calls
// left are resolved again on the new IR. Nothing changes when nothing qualifies or the new
// IR cannot be built.
bool inline_small_callees(JitCompileContext& c) {
    // IR from a file is translated as it was checked, with the run-time tests the check asked
    // for at its own offsets; nor is such IR copied into another function without those tests.
    if (c.from_file) return true;
    std::vector<JitInlineCall> inlines;
    u32 grown = c.length;
    for (const CallSite& site : c.calls) {
        if (site.self) continue;
        const FunctionRecord* r = function_record(site.callee);
        const Chunk* ch = r->chunk;
        if (!r->jit_code || !ch || !ch->jit_ir || ch->jit_ir_length == 0 || ch->jit_ir_length > JIT_INLINE_MAX_CALLEE ||
            ch->jit_ir_from_file)
            continue;
        if (r->arity > MAX_FUNCTION_PARAMS || !jit_inlinable(ch->jit_ir, ch->jit_ir_length, r->arity)) continue;
        JitCallOperands call;
        if (!jit_decode_call(c.ir, c.length, site.offset, &call) || call.argc != r->arity) continue;
        if (grown + ch->jit_ir_length * 2 > JIT_INLINE_MAX_RESULT) break;
        JitInlineCall in;
        in.offset = site.offset;
        in.ir = ch->jit_ir;
        in.length = ch->jit_ir_length;
        in.arity = r->arity;
        for (u32 i = 0; i < r->arity; i++) in.param_float[i] = raw_kind_of_mask(r->param_masks[i]) == RAW_FLOAT;
        in.result_float = raw_kind_of_mask(r->return_mask) == RAW_FLOAT;
        in.result_nil_is_value = !in.result_float;
        in.object_receiver = call.op == IR_OBJCALL;
        in.object_class_hash = call.class_hash;
        in.receiver_guard = call.op == IR_THISCALL;
        in.constants = ch->constants;
        in.constant_count = ch->constant_count;
        inlines.push_back(in);
        grown += ch->jit_ir_length * 2;
    }
    if (inlines.empty()) return true;
    std::vector<u8> combined;
    std::vector<JitInlineBlock> blocks;
    if (!jit_inline_calls(c.ir, c.length, inlines, &combined, &blocks)) return true;
    c.inlined_ir = std::move(combined);
    c.ir = c.inlined_ir.data();
    c.length = u32(c.inlined_ir.size());
    c.inline_depth_check.assign(c.length + 1, 0);
    c.inline_guard_end.assign(c.length + 1, UINT32_MAX);
    c.inline_marker.assign(c.length + 1, 0);
    std::vector<const u8*> bodies;  // the callee IR of each group
    for (const JitInlineBlock& b : blocks) {
        c.inline_bodies.push_back({b.body, b.end});
        const u8* callee = inlines[b.call].ir;
        const auto known = std::find(bodies.begin(), bodies.end(), callee);
        c.inline_groups.push_back(u32(known - bodies.begin()));
        if (known == bodies.end()) bodies.push_back(callee);
        c.inline_depth_check[b.start] = 1;
        if (b.guard_call != UINT32_MAX) {
            c.inline_guard_end[b.guard_call] = b.end;
            c.inline_marker[b.guard_marker] = 1;
        }
    }
    // The calls left, and the guarded ones, where they are now.
    c.calls.clear();
    for (u32 at = 0; at < c.length;) {
        const u32 len = jit_ir_instruction_length(c.ir, c.length, at);
        if (len == 0) return false;
        const u8 op = c.ir[at];
        if ((JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) && op != IR_CALL_GENERIC) {
            JitCallOperands call;
            CallSite site;
            if (!jit_decode_call(c.ir, c.length, at, &call) || !resolve_call(c, at, call, &site)) return false;
            c.calls.push_back(site);
        }
        at += len;
    }
    return true;
}

// test reg8, 3; jnz to the exit; test reg, reg; jz to it: the word in `reg` is a cell pointer.
void emit_not_immediate(JitCompileContext& c, u32 reg, ExitKind exit) {
    CodeBuffer* b = &c.buffer;
    code_emit_byte(b, reg >= 8 ? 0x41 : 0x40);
    code_emit_byte(b, 0xF6);
    code_emit_byte(b, u8(0xC0 + (reg & 7)));
    code_emit_byte(b, 0x03);
    jump_to_exit(c, exit, X64_CC_NE);
    x64_alu_rr(b, X64_TEST, reg, reg);
    jump_to_exit(c, exit, X64_CC_E);
}

// test r32, imm32 (ecx or edx).
void emit_test_imm32(CodeBuffer* b, u32 reg, u32 imm) {
    code_emit_byte(b, 0xF7);
    code_emit_byte(b, u8(0xC0 + (reg & 7)));
    code_emit_u32(b, imm);
}

// A guard of IR from a file, before the instruction it protects: the register holds a Value of
// the kind the guard names, or the item exit raises "Invalid argument(s)" (what the
// interpreter answers a value of the wrong type with).
void emit_kind_guard(JitCompileContext& c, const JitIrGuard& g) {
    CodeBuffer* b = &c.buffer;
    if (g.kind == JIT_GUARD_NATIVE) {
        // The native argument check's own test (a call: the guard stands before a native call
        // or a helper of two Values, so the frame keeps its registers across calls).
        x64_alu_rr(b, X64_MOV, X64_RCX, host(c, g.reg, X64_RCX));
        x64_mov_imm64(b, X64_RDX, g.mask);
        x64_call_absolute(b, reinterpret_cast<u64>(&jit_native_argument_fits));
        x64_alu_rr(b, X64_TEST, X64_RAX, X64_RAX);
        jump_to_exit(c, EXIT_ITEM, X64_CC_E);
        return;
    }
    if (g.kind == JIT_GUARD_BOUNDS) {
        // The unsigned test of the bounds check: the exit's message takes the index in rcx
        // and the count in rdx.
        const u32 a = host(c, g.reg, X64_RAX);
        x64_load32(b, X64_RDX, a, CELL_COUNT);
        if (g.mask & 0x100) {
            x64_mov_imm64(b, X64_RCX, g.mask & 0xFF);
        } else {
            const u32 i = host(c, g.mask & 0xFF, X64_RCX);
            if (i != X64_RCX) x64_alu_rr(b, X64_MOV, X64_RCX, i);
        }
        x64_alu_rr(b, X64_CMP, X64_RCX, X64_RDX);
        jump_to_exit(c, EXIT_BOUNDS, X64_CC_AE);
        return;
    }
    const u32 v = host(c, g.reg, X64_RAX);
    if (v != X64_RAX) x64_alu_rr(b, X64_MOV, X64_RAX, v);
    if (g.kind == JIT_GUARD_NOT_NULL) {
        x64_alu_rr(b, X64_TEST, X64_RAX, X64_RAX);
        jump_to_exit(c, EXIT_ITEM, X64_CC_E);
        return;
    }
    emit_not_immediate(c, X64_RAX, EXIT_ITEM);
    if (g.kind == JIT_GUARD_CELL) return;
    x64_load32(b, X64_RCX, X64_RAX, CELL_TYPE);
    x64_load32(b, X64_RDX, X64_RAX, CELL_FLAGS);
    auto type_is = [&](u32 type, u8 cc_fail) {
        x64_mov_imm64(b, X64_R11, type);
        x64_alu_rr(b, X64_CMP, X64_RCX, X64_R11);
        jump_to_exit(c, EXIT_ITEM, cc_fail);
    };
    switch (g.kind) {
    case JIT_GUARD_STRING: case JIT_GUARD_WRITABLE_STRING:
        type_is(TYPE_STRING, X64_CC_NE);
        if (g.kind == JIT_GUARD_WRITABLE_STRING) {
            emit_test_imm32(b, X64_RDX, CELL_STATIC);
            jump_to_exit(c, EXIT_ITEM, X64_CC_NE);
        }
        return;
    case JIT_GUARD_VALUE_ARRAY: case JIT_GUARD_FLOAT_ARRAY:
        emit_test_imm32(b, X64_RCX, TYPE_ARRAY);
        jump_to_exit(c, EXIT_ITEM, X64_CC_E);
        emit_test_imm32(b, X64_RDX, CELL_TYPED);
        jump_to_exit(c, EXIT_ITEM, g.kind == JIT_GUARD_FLOAT_ARRAY ? X64_CC_E : X64_CC_NE);
        return;
    default:  // JIT_GUARD_ARGUMENT: what a compiled callee's entry takes for its parameter
        if (g.mask == (TYPE_STRING | TYPE_BLOCK)) {
            x64_mov_imm64(b, X64_R11, TYPE_STRING);
            x64_alu_rr(b, X64_CMP, X64_RCX, X64_R11);
            const u32 to_ok = x64_jcc_rel32(b, X64_CC_E);
            type_is(TYPE_BLOCK, X64_CC_NE);
            code_patch_rel32(b, to_ok, b->length);
            return;
        }
        type_is(g.mask, X64_CC_NE);
        if (g.mask & TYPE_ARRAY) {
            emit_test_imm32(b, X64_RDX, CELL_TYPED);
            jump_to_exit(c, EXIT_ITEM, g.mask == (TYPE_ARRAY | TYPE_FLOAT) ? X64_CC_E : X64_CC_NE);
        }
        if (g.mask == TYPE_INSTANCE) {
            x64_load64(b, X64_R11, X64_RAX, CELL_PAYLOAD);
            x64_alu_rr(b, X64_TEST, X64_R11, X64_R11);
            jump_to_exit(c, EXIT_ITEM, X64_CC_E);
        }
        return;
    }
}

// The entry of a method compiled from a file: the receiver in rax (also in its slot) must be an
// instance of the method's class or of a class derived from it, with the fields the body
// reaches. Otherwise the entry raises and returns nil before the body runs (its owned locals
// hold nothing yet). Uses rcx, r8, r9 and r11; rdx (the arguments) is kept; rax is the
// receiver again afterwards.
void emit_receiver_test(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    std::vector<u32> fails;
    auto fail_if = [&](u8 cc) { fails.push_back(x64_jcc_rel32(b, cc)); };
    // The word in `cell` is a cell of `type` (neither null nor an immediate) with a record: the
    // record into `record` (r8 and r9 are scratch).
    auto record_of = [&](u32 cell, u32 record, u32 type) {
        code_emit_byte(b, cell >= 8 ? 0x41 : 0x40);
        code_emit_byte(b, 0xF6);
        code_emit_byte(b, u8(0xC0 + (cell & 7)));
        code_emit_byte(b, 0x03);  // test cell8, 3
        fail_if(X64_CC_NE);
        x64_alu_rr(b, X64_TEST, cell, cell);
        fail_if(X64_CC_E);
        x64_load32(b, X64_R8, cell, CELL_TYPE);
        x64_mov_imm64(b, X64_R9, type);
        x64_alu_rr(b, X64_CMP, X64_R8, X64_R9);
        fail_if(X64_CC_NE);
        x64_load64(b, record, cell, CELL_PAYLOAD);
        x64_alu_rr(b, X64_TEST, record, record);
        fail_if(X64_CC_E);
    };
    record_of(X64_RAX, X64_R11, TYPE_INSTANCE);
    // movzx ecx, word [r11 + field count]; the fields the body reaches must be there.
    code_emit_byte(b, 0x41);
    code_emit_byte(b, 0x0F);
    code_emit_byte(b, 0xB7);
    x64_mem_operand(b, X64_RCX, X64_R11, INSTANCE_FIELD_COUNT);
    x64_mov_imm64(b, X64_R8, c.receiver_fields);
    x64_alu_rr(b, X64_CMP, X64_RCX, X64_R8);
    fail_if(X64_CC_B);
    // The class, then its bases (at most 64 levels), until the method's own class.
    x64_load64(b, X64_R11, X64_R11, INSTANCE_CLASS);
    x64_mov_imm64(b, X64_RCX, 64);
    const u32 loop = b->length;
    x64_mov_imm64(b, X64_R8, c.method_class);
    x64_alu_rr(b, X64_CMP, X64_R11, X64_R8);
    const u32 to_ok = x64_jcc_rel32(b, X64_CC_E);
    record_of(X64_R11, X64_R11, TYPE_CLASS);
    x64_load64(b, X64_R11, X64_R11, i32(offsetof(ClassRecord, base)));
    x64_add_imm8(b, X64_RCX, -1);
    x64_jcc_to(b, X64_CC_NE, i32(loop) - i32(b->length + 6));
    fails.push_back(x64_jmp_rel32(b));  // more than 64 levels
    code_patch_rel32(b, to_ok, b->length);
    x64_load64(b, X64_RAX, X64_RBP, c.frame.receiver_slot);
    const u32 to_body = x64_jmp_rel32(b);
    for (u32 at : fails) code_patch_rel32(b, at, b->length);
    x64_call_absolute(b, reinterpret_cast<u64>(&jit_raise_receiver));
    emit_return(c, -1);
    code_patch_rel32(b, to_body, b->length);
}

// The registers of the guards of IR from a file, as the renamed IR numbers them: each guard's
// register is an operand its instruction reads (same offset in both IRs), renamed at the same
// byte. False (not compiled) when it is not found there or the planner made it a constant.
bool rename_guards(JitCompileContext& c) {
    if (c.kind_guards.empty()) return true;
    if (c.plan.ir.size() != c.length) return false;
    const u8* renamed = c.plan.ir.data();
    std::vector<JitRegOperand> ops;
    auto rename = [&](u32 at, u32 r, u32* out) {
        ops.clear();
        if (!list_operands(c, c.ir, at, ops)) return false;
        for (const JitRegOperand& o : ops) {
            if (o.writes || o.file != JIT_FILE_INT || c.ir[o.position] != r) continue;
            const u32 n = renamed[o.position];
            if (c.plan.int_constants.has(n)) return false;
            *out = n;
            return true;
        }
        return false;
    };
    for (JitIrGuard& g : c.kind_guards) {
        u32 reg;
        if (!rename(g.row, g.reg, &reg)) return false;
        if (g.kind == JIT_GUARD_BOUNDS && !(g.mask & 0x100)) {
            u32 index;
            if (!rename(g.row, g.mask & 0xFF, &index) || index > 0xFF) return false;
            g.mask = (g.mask & ~u32(0xFF)) | index;
        }
        g.reg = u8(reg);
    }
    return true;
}

// Refuses IR read from a file with the reader's message: the function runs interpreted.
bool refuse_file_ir(const JitCompileContext& c) {
    print_error("Ignoring invalid JIT IR (%u bytes) - function will run interpreted\n", c.length);
    return false;
}

// The public entry (jit_code), for the interpreter and natives: a frame of its own with the
// arguments (Values, each of its parameter's declared type, as the callers check) made into what
// the direct entry takes, the receiver after them; the call; the result made a Value by the
// declared type, or nil when the body returned nil or left through an error.
void emit_public_entry(JitCompileContext& c) {
    CodeBuffer* b = &c.buffer;
    const FunctionRecord* rec = c.rec;
    const u32 n = rec->arity;
    const u32 area = area_size(n + 1);
    code_emit_byte(b, 0x55);  // push rbp
    x64_alu_rr(b, X64_MOV, X64_RBP, X64_RSP);
    x64_sub_imm(b, X64_RSP, i32(area));
    for (u32 i = 0; i < n; i++) {
        x64_load64(b, X64_RAX, X64_RCX, 8 * i32(i));
        const RawKind kind = raw_kind_of_mask(rec->param_masks[i]);
        if (kind == RAW_FLOAT) x64_load64(b, X64_RAX, X64_RAX, CELL_WORD);
        else if (kind != RAW_VALUE) x64_sar_imm(b, X64_RAX, 2);
        x64_store64(b, X64_RAX, X64_RSP, i32(32 + 8 * i));
    }
    if (c.frame.has_receiver) {
        x64_load64(b, X64_RAX, X64_RCX, 8 * i32(n));
        x64_store64(b, X64_RAX, X64_RSP, i32(32 + 8 * n));
    }
    x64_lea(b, X64_RCX, X64_RSP, 32);
    code_emit_byte(b, 0xE8);
    code_emit_u32(b, u32(i32(JIT_DIRECT_ENTRY) - i32(b->length + 4)));
    x64_alu_rr(b, X64_TEST, X64_RDX, X64_RDX);
    const u32 to_nil = x64_jcc_rel32(b, X64_CC_NE);
    switch (raw_kind_of_mask(rec->return_mask)) {
    case RAW_VALUE: break;
    case RAW_FLOAT: x64_call_absolute(b, reinterpret_cast<u64>(&jit_new_float)); break;
    case RAW_BOOL: case RAW_CHAR:
        x64_shl_imm(b, X64_RAX, 2);
        x64_or_imm8(b, X64_RAX, i8(raw_kind_of_mask(rec->return_mask) == RAW_BOOL ? TAG_BOOL : TAG_CHAR));
        break;
    default: jit_emit_int_to_value(b, X64_RAX, X64_R11); break;
    }
    const u32 to_end = x64_jmp_rel32(b);
    code_patch_rel32(b, to_nil, b->length);
    x64_mov_imm64(b, X64_RAX, nil_value());
    code_patch_rel32(b, to_end, b->length);
    code_emit_byte(b, 0xC9);  // leave
    code_emit_byte(b, 0xC3);  // ret
}

bool compile(JitCompileContext& c) {
    FunctionRecord* rec = c.rec;
    // IR from a file is untrusted: its structure first, its declared types before anything
    // resolves, and its safety once its calls are resolved. IR lowered in this run has its
    // structure and register classes checked again (a cheap guard against lowering faults).
    u8 registers = 0;
    if (!verify_jit_ir(c.ir, c.length, &registers)) return c.from_file ? refuse_file_ir(c) : false;
    if (rec->arity > MAX_FUNCTION_PARAMS) return false;
    if (c.from_file) {
        if (!jit_file_return_mask(rec->return_mask)) return refuse_file_ir(c);
        for (u32 i = 0; i < rec->arity; i++)
            if (!jit_file_param_mask(rec->param_masks[i])) return refuse_file_ir(c);
    }
    for (u32 i = 0; i < rec->arity; i++)
        if (!is_loadable_param(plain_mask(rec->param_masks[i]))) return false;
    if (!c.from_file) {
        JitIrSignature signature{rec->arity, rec->param_masks, rec->return_mask, c.chunk->constants,
                                 c.chunk->constant_count};
        if (!verify_jit_ir_classes(c.ir, c.length, signature)) return false;
    }

    Prescan scan;
    if (!prescan(c, &scan)) return false;
    if (scan.receiver) {
        if (!(rec->flags & FN_METHOD) || !is_class(rec->defining_class) || class_record(rec->defining_class) == nullptr)
            return false;
        c.method_class = rec->defining_class;
    }
    // Resolve every script call first: callees are compiled now, and the float results of
    // calls join the float registers the frame saves.
    for (u32 at = 0; at < c.length;) {
        const u32 len = jit_ir_instruction_length(c.ir, c.length, at);
        const u8 op = c.ir[at];
        if ((JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) && op != IR_CALL_GENERIC) {
            JitCallOperands call;
            CallSite site;
            if (!jit_decode_call(c.ir, c.length, at, &call) || !resolve_call(c, at, call, &site)) return false;
            c.calls.push_back(site);
        }
        at += len;
    }
    for (const CallSite& site : c.calls) {
        if (site.self) continue;
        const auto found = compiled_chain.find(reinterpret_cast<uintptr_t>(function_record(site.callee)->jit_code));
        const u32 below = found != compiled_chain.end() ? found->second : 1;
        if (below + 1 > c.chain) c.chain = below + 1;
    }
    if (c.chain > JIT_MAX_COMPILED_CHAIN) return false;
    if (c.from_file && !check_file_ir(c)) return refuse_file_ir(c);
    if (!call_results_consistent(c)) return false;
    c.owned = find_owned_locals(c);

    u32 register_count = c.chunk->jit_register_count;
    if (i32(register_count) < scan.highest_int + 1) register_count = u32(scan.highest_int + 1);
    if (register_count < rec->arity) register_count = rec->arity;
    if (register_count > c.chunk->jit_register_count) c.chunk->jit_register_count = u8(register_count);

    // The frame holds only the registers the function uses: each register split into its webs,
    // the webs packed busiest first (the hot registers of inner loops get host registers),
    // parameters holding their values from the prologue on and owned locals until the shared
    // exit. The renamed IR is what is translated, with small callees inlined first.
    if (!inline_small_callees(c)) return false;
    if (!c.inlined_ir.empty()) {
        Prescan again;
        if (!prescan(c, &again)) return false;
        scan.calls = again.calls;
    }
    if (!call_arguments_consistent(c)) return false;
    JitPlanInput plan_input;
    plan_input.ir = c.ir;
    plan_input.length = c.length;
    plan_input.operands = [&c](const u8* ir, u32 at, std::vector<JitRegOperand>& out) {
        return list_operands(c, ir, at, out);
    };
    for (u32 i = 0; i < rec->arity; i++)
        (plain_mask(rec->param_masks[i]) == TYPE_FLOAT ? plan_input.float_params : plan_input.int_params).add(i);
    for (u32 r = 0; r < 64; r++)
        if (c.owned >> r & 1) plan_input.fixed_ints.add(r);
    plan_input.regions = c.inline_bodies;
    plan_input.region_groups = c.inline_groups;
    if (!jit_plan_registers(plan_input, &c.plan)) return false;
    if (!rename_guards(c)) return false;
    c.ir = c.plan.ir.data();
    if (!calls_carry_guards(c)) return false;
    if (!jit_frame_layout_init(&c.frame, scan.calls, c.plan.int_places, i32(c.plan.float_places) - 1, scan.receiver))
        return false;
    // A function that stores float fields keeps a byte that says runtime code ran on one of its
    // cold paths (see emit_float_field_store).
    for (u32 at = 0; at < c.length; at += jit_ir_instruction_length(c.ir, c.length, at)) {
        if (c.ir[at] == IR_STORE_THIS_F || c.ir[at] == IR_STORE_OBJ_F) {
            jit_frame_add_extra_slot(&c.frame);
            break;
        }
        if (jit_ir_instruction_length(c.ir, c.length, at) == 0) return false;
    }
    memcpy(c.frame.int_place, c.plan.int_place, sizeof c.plan.int_place);
    memcpy(c.frame.float_place, c.plan.float_place, sizeof c.plan.float_place);
    c.jump_target.assign(c.length + 1, 0);
    for (u32 at = 0; at < c.length;) {
        const i64 target = jit_ir_jump_target(c.ir, c.length, at);
        if (target >= 0 && u64(target) <= c.length) c.jump_target[u32(target)]++;
        at += jit_ir_instruction_length(c.ir, c.length, at);
    }
    find_owned_temps(c);

    if (!code_buffer_init(&c.buffer, c.length)) return false;
    c.ir_map.assign(c.length + 1, UINT32_MAX);
    CodeBuffer* b = &c.buffer;
    const JitFrameLayout& f = c.frame;

    // Offset 0, the public entry: a jump to the code that adapts its arguments and result;
    // the direct entry's prologue at JIT_DIRECT_ENTRY.
    const u32 to_public = x64_jmp_rel32(b);
    while (b->length < JIT_DIRECT_ENTRY) code_emit_byte(b, 0xCC);
    code_emit_byte(b, 0x55);  // push rbp
    x64_alu_rr(b, X64_MOV, X64_RBP, X64_RSP);
    if (f.frame_size > 0) x64_sub_imm(b, X64_RSP, i32(f.frame_size));
    for (u32 i = 0; i < f.saved_count; i++) x64_store64(b, f.saved[i], X64_RBP, -8 * i32(i + 1));
    for (u32 i = 0; i < f.vector_count; i++) {
        const u32 v = f.first_vector + i;
        if (v >= 8) code_emit_byte(b, 0x44);
        code_emit_byte(b, 0x0F);
        code_emit_byte(b, 0x29);  // movaps [rbp - save_area - 16 * (i + 1)], xmm
        x64_mem_operand(b, v, X64_RBP, -i32(f.save_area) - 16 * i32(i + 1));
    }
    x64_alu_rr(b, X64_MOV, X64_RDX, X64_RCX);
    if (f.has_receiver) {
        x64_load64(b, X64_RAX, X64_RDX, 8 * i32(rec->arity));
        x64_store64(b, X64_RAX, X64_RBP, f.receiver_slot);
        if (c.from_file) emit_receiver_test(c);
        x64_load64(b, X64_RAX, X64_RAX, CELL_PAYLOAD);
        x64_load64(b, X64_RAX, X64_RAX, INSTANCE_FIELDS);
        x64_store64(b, X64_RAX, X64_RBP, f.receiver_fields_slot);
    }
    if (f.extra_slot != 0) x64_mov_mem8_imm8(b, X64_RBP, f.extra_slot, 0);
    // The parameters, as compiled callers pass them: untagged scalars, doubles, Values.
    for (u32 i = 0; i < rec->arity; i++) {
        if (raw_kind_of_mask(rec->param_masks[i]) == RAW_FLOAT) {
            x64_movsd_load(b, xmm(c, i), X64_RDX, 8 * i32(i));
            continue;
        }
        const i32 h = jit_host_register(&f, i);
        const u32 t = h >= 0 ? u32(h) : X64_RAX;
        x64_load64(b, t, X64_RDX, 8 * i32(i));
        if (h < 0) x64_store64(b, X64_RAX, X64_RBP, jit_spill_offset(&f, i));
    }

    // Body. The guards of IR from a file come first, where every path into the instruction
    // meets them.
    size_t next_guard = 0;
    for (u32 at = 0; at < c.length;) {
        const u32 len = jit_ir_instruction_length(c.ir, c.length, at);
        if (len == 0) return false;
        c.ir_map[at] = b->length;
        for (; next_guard < c.kind_guards.size() && c.kind_guards[next_guard].row == at; next_guard++) {
            const JitIrGuard& g = c.kind_guards[next_guard];
            if (g.kind == JIT_GUARD_NATIVE && !c.frame.calls) return false;
            emit_kind_guard(c, g);
        }
        c.consumed = 0;
        c.exit_temps = c.owned_temps[at];
        if (c.jump_target[at]) {
            c.tested_cells.clear();
            c.tested_instances.clear();
        }
        if (!c.inline_depth_check.empty()) {
            // An inlined call still counts against the nesting limit: it would fail here.
            if (c.inline_depth_check[at]) emit_depth_check(c);
            if (c.inline_marker[at]) {
                at += len;
                continue;
            }
            if (c.inline_guard_end[at] != UINT32_MAX) {
                if (!emit_inline_guard(c, at, c.inline_guard_end[at])) return false;
                at += len;
                continue;
            }
        }
        if (!translate(c, at, len)) return false;
        const u32 next = at + len + c.consumed;
        for (u32 done = at; done < next; done += jit_ir_instruction_length(c.ir, c.length, done))
            update_tested_stores(c, done);
        at = next;
        // A guard of an instruction another one's translation took over would not run.
        if (next_guard < c.kind_guards.size() && c.kind_guards[next_guard].row < at) return false;
    }
    if (!self_calls_keep_guards(c)) return false;
    // The IR end and the shared exit: release the owned locals, return nil.
    c.ir_map[c.length] = b->length;
    const u32 leave_at = b->length;
    emit_leave(c);
    // Cold paths before the exits: their error branches lead to the exits too.
    emit_cold_paths(c);
    emit_exits(c, leave_at);
    code_patch_rel32(b, to_public, b->length);
    emit_public_entry(c);
    for (const JumpFix& j : c.jumps) {
        if (j.target > c.length || c.ir_map[j.target] == UINT32_MAX) return false;
        code_patch_rel32(b, j.position, c.ir_map[j.target]);
    }
    // The constant pool after the code, 16-byte aligned.
    if (!c.pool.empty()) {
        while (b->length % 16) code_emit_byte(b, 0xCC);
        const u32 pool_at = b->length;
        for (u8 byte : c.pool) code_emit_byte(b, byte);
        for (const auto& [field, offset] : c.pool_refs) code_patch_rel32(b, field, pool_at + offset);
    }
    if (!b->ok) return false;

    // Installation.
    const size_t size = platform_exec_size(b->length);
    void* code = platform_exec_map(size);
    if (!code) return false;
    memcpy(code, b->bytes, b->length);
    if (!platform_exec_protect(code, size)) {
        platform_exec_release(code, size);
        return false;
    }
    Value* guards = nullptr;
    if (!c.guards.empty()) {
        guards = static_cast<Value*>(counted_calloc_array(rec->arity, sizeof(Value)));
        if (!guards) {
            platform_exec_release(code, size);
            return false;
        }
        for (u32 i = 0; i < rec->arity; i++) guards[i] = c.guards[i];
    }
    rec->jit_code = reinterpret_cast<JitEntryFn>(code);
    compiled_chain[reinterpret_cast<uintptr_t>(code)] = c.chain;
    rec->jit_code_size = u32(size);
    rec->jit_class_guards = guards;
    rec->jit_register_count = c.chunk->jit_register_count;
    return true;
}

void warm(Chunk* chunk, u32 depth) {
    if (!chunk || depth > 64) return;
    for (u32 i = 0; i < chunk->constant_count; i++) {
        Value v = chunk->constants[i];
        if (is_function(v)) {
            FunctionRecord* r = function_record(v);
            if ((r->flags & FN_HAS_JIT_IR) && !(r->flags & FN_JIT_TRIED)) jit_compile_if_eligible(v);
            if (r->chunk && r->chunk != chunk) warm(r->chunk, depth + 1);
        } else if (is_class(v) && class_record(v) != nullptr) {
            ClassRecord* k = class_record(v);
            for (u32 m = 0; m < k->member_count; m++) {
                Value mv = k->members[m].value;
                if (!is_function(mv)) continue;
                FunctionRecord* r = function_record(mv);
                if ((r->flags & FN_HAS_JIT_IR) && !(r->flags & FN_JIT_TRIED)) jit_compile_if_eligible(mv);
                if (r->chunk && r->chunk != chunk) warm(r->chunk, depth + 1);
            }
        }
    }
}

}  // namespace

namespace {

// One compilation: the function's own IR into machine code (its callees are resolved, and
// compiled already when the walk of jit_compile_function found them).
bool compile_one(Value function) {
    FunctionRecord* rec = function_record(function);
    Chunk* chunk = rec->chunk;
    if (!chunk || !chunk->jit_ir || chunk->jit_ir_length == 0 || chunk->jit_ir_length > JIT_IR_MAX_COMPILE_BYTES)
        return false;
    if (rec->jit_code != nullptr) return false;
    bool ok = false;
    JitCompileContext c;
    c.function = function;
    c.rec = rec;
    c.chunk = chunk;
    c.ir = chunk->jit_ir;
    c.length = chunk->jit_ir_length;
    c.from_file = chunk->jit_ir_from_file != 0;
    try {
        ok = compile(c);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (ok) {
        const char* name = rec->name && is_string(rec->name) ? string_chars(rec->name) : "<anonymous>";
        print_info("[JIT] compiled '%s' (%u bytes of machine code)\n", name, c.buffer.length);
    }
    code_buffer_free(&c.buffer);
    return ok;
}

// A compilation that still starts another in its middle (a callee the walk below did not
// find ahead) goes no deeper than this; beyond it the callee stays interpreted.
constexpr u32 MAX_COMPILE_NESTING = 8;
u32 compile_nesting = 0;

bool has_compilable_ir(const FunctionRecord* r) {
    return r->chunk && r->chunk->jit_ir && r->chunk->jit_ir_length >= 1 &&
           r->chunk->jit_ir_length <= JIT_IR_MAX_COMPILE_BYTES;
}

// A function on the walk: its script calls (IR offsets) and how many of them were visited.
struct PendingCompile {
    Value function;
    std::vector<u32> calls;
    size_t next;
};

PendingCompile pending_compile(Value function) {
    PendingCompile p{function, {}, 0};
    const FunctionRecord* rec = function_record(function);
    if (!has_compilable_ir(rec)) return p;
    const u8* ir = rec->chunk->jit_ir;
    const u32 length = rec->chunk->jit_ir_length;
    // IR from a file is walked only once its structure is known to be sound.
    if (rec->chunk->jit_ir_from_file && !verify_jit_ir(ir, length, nullptr)) return p;
    // IR lowered in this run is walked as it is; a malformed instruction ends the walk (the
    // compilation refuses it).
    for (u32 at = 0, size; at < length; at += size) {
        size = jit_ir_instruction_length(ir, length, at);
        const u8 op = ir[at];
        if (size == 0 || op >= JIT_OP_COUNT) break;
        if ((JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) && op != IR_CALL_GENERIC) p.calls.push_back(at);
    }
    return p;
}

// The callee of the call at `offset` of the function's IR that gets its one attempt now: untried
// and with IR (it is marked tried here, as jit_compile_if_eligible would); 0 otherwise.
Value callee_to_try(Value function, u32 offset) {
    FunctionRecord* rec = function_record(function);
    JitCallOperands call;
    if (!jit_decode_call(rec->chunk->jit_ir, rec->chunk->jit_ir_length, offset, &call)) return 0;
    const Value method_class = (rec->flags & FN_METHOD) && is_class(rec->defining_class) &&
                                       class_record(rec->defining_class) != nullptr
                                   ? rec->defining_class
                                   : 0;
    bool self = false;
    const Value f = find_callee(rec, function, method_class, call, &self);
    if (!f || self || !settings.jit_enabled) return 0;
    FunctionRecord* r = function_record(f);
    if (r->flags & FN_JIT_TRIED) return 0;
    r->flags |= FN_JIT_TRIED;
    return has_compilable_ir(r) ? f : 0;
}

}  // namespace

// Compiles the function after the callees its calls resolve to, in the order the calls come
// and depth first, as compiling each callee at its call would, but with an explicit stack: a
// chain of thousands of functions each calling the next compiles without a compilation nested
// in another.
bool jit_compile_function(Value function) {
    if (!is_function(function) || compile_nesting >= MAX_COMPILE_NESTING) return false;
    compile_nesting++;
    bool ok = false;
    try {
        std::vector<PendingCompile> stack;
        stack.push_back(pending_compile(function));
        while (!stack.empty()) {
            PendingCompile& top = stack.back();
            if (top.next < top.calls.size()) {
                const Value callee = callee_to_try(top.function, top.calls[top.next++]);
                if (callee) stack.push_back(pending_compile(callee));
                continue;
            }
            const Value f = top.function;
            stack.pop_back();
            const bool compiled = compile_one(f);
            if (stack.empty()) ok = compiled;
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    compile_nesting--;
    return ok;
}

void jit_compile_if_eligible(Value function) {
    if (!is_function(function) || !settings.jit_enabled) return;
    FunctionRecord* rec = function_record(function);
    if (rec->flags & FN_JIT_TRIED) return;
    rec->flags |= FN_JIT_TRIED;
    Chunk* chunk = rec->chunk;
    if (chunk && chunk->jit_ir && chunk->jit_ir_length >= 1 && chunk->jit_ir_length <= JIT_IR_MAX_COMPILE_BYTES)
        jit_compile_function(function);
}

void jit_warm_chunk(Chunk* chunk) {
    if (!settings.jit_enabled) return;
    warm(chunk, 0);
}

void install_jit() {
    seams.jit.compile_function = [](Value function) { jit_compile_function(function); };
    seams.jit.warm_chunk = jit_warm_chunk;
}

}  // namespace tarvik
