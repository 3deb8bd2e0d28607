// The code generator's stages (see codegen.h) share this header: the compile context, the
// resolved call sites, the exits, the runtime helpers compiled code calls, and each stage's
// functions. Only jit/ files of the code generator include it.
//   resolve.cpp          finds the callees of script calls, resolves them, and walks the
//                        callees to compile them first (an explicit stack)
//   codegen.cpp          one compilation: the pre-scan, the file-IR check, inlining, the register
//                        plan, the entry and guards, the exits, patching and installing
//   translate_emit.cpp   the emission helpers the translation shares
//   translate.cpp        the translation of each IR operation
//   runtime_helpers.cpp  the functions compiled code calls into
#pragma once

#include "jit/codegen.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "jit/dependencies.h"
#include "jit/helpers.h"
#include "jit/inline.h"
#include "jit/intrinsics.h"
#include "jit/ir.h"
#include "jit/ir_decode.h"
#include "jit/ir_effects.h"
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

namespace tarvik::jit_codegen {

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
void JIT_ABI jit_raise_not_instance() noexcept;
// The bounds exit: the index and the count the failed check compared, in rcx and rdx, give the
// interpreter's message.
void JIT_ABI jit_raise_index(i64 index, i64 count) noexcept;
// Raised by a compiled store into a frozen instance or array.
void JIT_ABI jit_raise_frozen() noexcept;
// How compiled code passes one argument or result between compiled functions: ints, bools
// and chars as untagged words, floats as their double's bits, references as Values.
enum RawKind : u8 { RAW_INT, RAW_FLOAT, RAW_BOOL, RAW_CHAR, RAW_VALUE };

inline RawKind raw_kind_of_mask(u32 mask) {
    const u32 m = mask == TYPE_ANY ? TYPE_ANY : mask & ~u32(TYPE_OPTIONAL);
    if (m == TYPE_FLOAT) return RAW_FLOAT;
    if (m == TYPE_BOOL) return RAW_BOOL;
    if (m == TYPE_CHAR) return RAW_CHAR;
    if (m == TYPE_INT) return RAW_INT;
    return RAW_VALUE;
}

// A script call made through the interpreter, by name: THISCALL on a receiver of another class
// than the method's own (a subclass may override the callee), and every script call of the
// generic copy. What it needs, kept in the code's pool.
struct JitSlowCall {
    u64 name_hash;   // the function or member
    u64 class_hash;  // SCALL: the class's name
    const FunctionRecord* caller;  // the calling function: its names, its class (SUPERCALL)
    u32 argc;
    u8 op;          // IR_CALL, IR_THISCALL, IR_SCALL, IR_SUPERCALL or IR_OBJCALL
    u8 result;      // RawKind
    u8 kinds[MAX_FUNCTION_PARAMS];  // RawKind per argument
    char name[40];  // the member's name for the interpreter's message (cut short, NUL-ended)
};

// Such a call: the callable found as the interpreter's instruction for the call finds it (the
// method the receiver's class links under the name for THISCALL, the member by name for OBJCALL
// and SCALL, the base class's method for SUPERCALL, the global for CALL), called through the
// boundary with the raw arguments made Values (boxes released after); its result made raw again
// (a float's bits), the reference of a Value result handed over.
u64 JIT_ABI jit_call_method_raw(const JitSlowCall* call, const u64* raw, Value receiver) noexcept;

// The generic copy's field access and NEW, by name as the interpreter does them. A field read
// gives the member's Value borrowed (nil for none), linking the class without releasing
// anything; a store boxes numbers quietly (`kind`: TAG_INT, TAG_BOOL, TAG_CHAR, JIT_STORE_FLOAT for
// a double's bits, 0 for a Value) and releases the old value after.
constexpr u64 JIT_STORE_FLOAT = 4;
// Operations done by name through these so far (tests).
extern u64 jit_generic_operations;
Value JIT_ABI jit_generic_field_get(Value target, u64 hash) noexcept;
void JIT_ABI jit_generic_field_set(Value target, u64 hash, u64 raw, u64 kind) noexcept;
Value JIT_ABI jit_generic_new(const FunctionRecord* rec, u64 hash) noexcept;
// The public entry of a method given a receiver its code does not fit (no instance of its
// class, or one with fewer fields than the code reaches): the function run interpreted.
Value JIT_ABI jit_run_interpreted(Value function, Value* args, i64 argc) noexcept;

// An int stored into a Value slot of compiled code (a field or an array element) that does not
// fit the immediate range, or over a cell (a boxed int): stored as the interpreter stores it,
// boxed, the old value released.
void JIT_ABI jit_store_int_slot(Value* slot, i64 v) noexcept;
// A bool or char (an immediate Value) stored into a field over a cell: the old value released.
void JIT_ABI jit_store_immediate_slot(Value* slot, Value v) noexcept;

// Compiled callers enter a compiled function at this offset of its code (the direct entry):
// arguments and result untagged, unboxed. Offset 0 (the entry for everyone else, `jit_code`)
// jumps to the code that makes Values of the arguments into that form and the result back.
constexpr u32 JIT_DIRECT_ENTRY = 16;
// Calls from compiled code to compiled code in progress at most (the nesting limit).
constexpr u64 JIT_MAX_CALL_DEPTH = 4000;

// Raised at the entry of a method compiled from a file when its receiver is no instance of its
// class (the interpreter's answer to a method reaching a receiver it does not have).
void JIT_ABI jit_raise_receiver() noexcept;
// Whether class `cls` is `target` or derives from it, however deep the chain (the receiver
// test's levels past the 64 compiled code walks itself).
u64 JIT_ABI jit_class_derives(Value cls, Value target) noexcept;
// The last public entry returns while records of destroyed functions are kept (JitKeptRecords):
// they are freed now.
void JIT_ABI jit_release_kept() noexcept;
// A compiled call returned while the recheck bit is set and the activation it returned to is not
// stale (`frame`: its rbp): when no activation below it up to its chain's public entry is stale
// either, the bit is cleared (JitStalePending re-arms it where a nested entry returns).
void JIT_ABI jit_recheck_frames(const u64* frame) noexcept;

// Error exits, in emission order.
// An item of an int, char or bool array holds no such value (nil where a store past the end
// left a gap): the interpreter's arithmetic on it raises this.
void JIT_ABI jit_raise_item_type() noexcept;

// Raised when an activation of an invalidated function would go on in a generic copy that
// could not be made (no memory for it).
void JIT_ABI jit_raise_no_generic_copy() noexcept;

enum ExitKind : u32 {
    EXIT_NESTING, EXIT_MODULO, EXIT_DIVISION, EXIT_BOUNDS, EXIT_FROZEN, EXIT_TYPE, EXIT_FOREIGN, EXIT_ITEM, EXIT_MEMORY,
    EXIT_KINDS
};
constexpr u32 EXIT_LEAVE = EXIT_KINDS;  // a raised test: nothing to raise, only the leave
extern void (JIT_ABI* const EXIT_THUNKS[EXIT_KINDS])() noexcept;

struct JumpFix {
    u32 position;  // the rel32 field
    u32 target;    // IR offset
    bool slow;     // from a loop's second copy (see loop_fields.cpp): to that copy's code
    bool generic = false;  // to the generic copy's code (see codegen.cpp)
};

// A branch to an error exit: the exit's kind (EXIT_LEAVE for the plain leave) and the
// temporaries holding references the function owns at the branch, released on the way out.
struct ExitFix {
    u32 position;  // the rel32 field
    u32 kind;
    JitRegSet temps;
    u32 row = 0;   // the row whose translation (or guard, or code off the hot path) branches
};

// The longest chain of compiled functions each calling the next directly that compilation
// makes: the depth check before every such call lets 4000 be in progress, so a longer chain
// would stop with "Nesting-level too deep" where the interpreter runs it. A function that would
// head a longer chain stays interpreted (and so do its callers: they call it through the
// interpreter), which keeps every chain within the limit.
constexpr u32 JIT_MAX_COMPILED_CHAIN = 4000;
// The chain each installed function heads, by its code's address (unique while it lives; a
// new compilation at an old address writes its own).
extern std::unordered_map<uintptr_t, u32> compiled_chain;

// A script call resolved before translation.
struct CallSite {
    u32 offset;
    Value callee;
    bool self;
    u32 row;  // its row in JitCompileContext::decoded
    // The callee's record as the call was resolved (for a generic copy translated later, a copy
    // of it: the callee may be gone by then), and its name for messages.
    const FunctionRecord* callee_record = nullptr;
    const char* callee_name = nullptr;
};

struct JitCompileContext {
    Value function = 0;
    FunctionRecord* rec = nullptr;
    Chunk* chunk = nullptr;
    const u8* ir = nullptr;
    u32 length = 0;
    // c.ir decoded into rows, decoded again whenever c.ir is replaced (by inlining, then by
    // renaming): every pass walks these and reads operands from them.
    JitIrDecoded decoded;
    u32 row = 0;  // the row being translated; JIT_NO_ROW for the entries and the exits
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
        u32 row = 0;               // that instruction's row
        u32 slow_resume = UINT32_MAX;  // an IR offset: goes on in a loop's second copy there
        // An IR offset: when the function was invalidated while the path's runtime code ran, it
        // goes on in the generic copy there (UINT32_MAX: never).
        u32 transfer_at = UINT32_MAX;
    };
    // Float field stores whose full test passed earlier in the current straight run of code
    // (see emit_float_field_store): the instance (0x100 for the receiver, else its int
    // register) and the field slot; the instances tested not frozen. Valid while the frame's
    // dirty byte (frame.extra_slot) is 0: every cold path that runs runtime code sets it.
    std::vector<std::pair<u32, i32>> tested_cells;
    // Float fields loaded in full earlier in the run, so holding a float cell (instance key and
    // slot, as above): a store into one skips the test for an immediate or nil.
    std::vector<std::pair<u32, i32>> loaded_cells;
    std::vector<u32> tested_instances;
    // Float fields whose value a float register still holds in the current straight run of
    // code (stored from it or loaded into it): a later load of the field copies the register
    // while the dirty byte is 0. The instance key as above, the class, the slot, the register.
    struct HeldField {
        u32 key;
        Value cls;
        i32 slot;
        u32 reg;
    };
    std::vector<HeldField> held_fields;
    std::vector<HeldField> new_held_fields;  // those of the instruction being translated
    // Earlier in the current straight run of code the nesting limit was tested for an inlined
    // call, and the receiver was found of the method's own class (an inlined method's guard).
    // The call depth and the receiver's class are the same all through one call.
    bool depth_tested = false;
    bool receiver_class_tested = false;
    // Inner loops that keep the facts of the float fields they read and write (the tests of
    // loaded_cells, tested_cells and tested_instances) and the values of some in spare float
    // registers (see loop_fields.cpp): the instance key (as above), class and slot of each
    // field, its register (an IR number no row names, placed by loop_field_places) and
    // whether the loop loads and stores it.
    struct LoopField {
        u32 key;
        Value cls;
        i32 slot;
        u32 reg;  // NO_LOOP_REGISTER: the loop keeps only the facts of the field
        bool loaded;
        bool stored;
        bool is_int;  // an int, bool or char field (a float field else)
        u32 cell = UINT32_MAX;  // a float field's: the frame slot of its cell pointer, by index
    };
    struct FieldLoop {
        u32 head = 0;  // the IR offsets of its first row and past its last
        u32 end = 0;
        u32 registers = 0;
        bool depth_checks = false;  // inlined calls in it test the nesting limit
        std::vector<LoopField> fields;
    };
    std::vector<FieldLoop> field_loops;  // in IR order
    u32 loop_cells = 0;       // frame slots for cell pointers that the largest loop needs
    i32 loop_cells_at = 0;    // the rbp-relative offset of the first
    std::vector<std::pair<u32, u32>> loop_field_places;  // (IR float register, place)
    const FieldLoop* active_loop = nullptr;  // the loop being translated
    u32 next_field_loop = 0;
    // Each such loop is translated twice: first the copy that relies on what the code before
    // it tested, with no dirty byte tests (fast_loop), then the plain copy (slow_copy) that the
    // first one continues in wherever runtime code ran, whose code slow_map places.
    bool fast_loop = false;
    bool slow_copy = false;
    bool no_loop_copies = false;  // a retry without them (see compile_one)
    bool loop_copies_failed = false;
    // Why the compilation refused the function (the first reason met), for --verbose.
    const char* refusal = nullptr;
    const char* refused_op = nullptr;  // the operation whose translation failed
    u32 public_return = 0;  // the offset the public entry's call of the body returns to
    u32 loop_first_row = 0;
    std::vector<u32> slow_map;
    std::vector<u32> to_slow_head;  // rel32 fields of the branches to the second copy's start
    std::vector<JitRegOperand> scratch_operands;
    std::vector<ColdPath> cold;    // code off the hot path, placed after the exits
    std::vector<u8> pool;          // constants the code reads RIP-relative, placed after the code
    std::vector<std::pair<u32, u32>> pool_refs;  // (the disp32 field, the offset in the pool)
    u32 consumed = 0;             // bytes of the next instruction a translation took over
    bool failed = false;
    // IR read from a file: checked for memory safety before translation, the run-time tests it
    // needs (by row, in order) and the receiver's fields it reaches.
    bool from_file = false;
    std::vector<JitIrGuard> kind_guards;
    u32 receiver_fields = 0;
    JitIrDecoded file_rows;       // the IR as the file holds it (its register numbers)
    std::vector<u32> row_last;    // per row: the last row its translation took over (itself if none)
    // Every call of a runtime function emitted on behalf of a row (see runtime_call): after the
    // translation each must be one that its row, or a row translated with it, declares.
    std::vector<std::pair<u32, u8>> calls_made;  // (row, JitRuntimeCall)
    bool undeclared_call = false;  // a row's call outside any row, or an exit's call inside one
    u32 chain = 1;  // the compiled chain this function heads (JIT_MAX_COMPILED_CHAIN)
    // What the code relies on (jit/dependencies.h): noted where a fact is taken.
    JitDependencies deps;
    // The generic copy (see codegen.cpp): every row translated again with each operation that
    // relies on a fact of a class or a function done by name through the runtime. An activation
    // whose function was invalidated while it ran goes on in it at the next row.
    bool generic = false;          // the generic copy is being translated
    bool has_generic = false;      // the function has one
    std::vector<u32> generic_map;  // per IR offset: where its code starts in the generic copy
    std::vector<u8> facts_ahead;   // per IR offset: a row that relies on a fact may run from here
    std::vector<u8> runs_script;   // per row: its code may run script code (row_may_run_script)
    std::vector<u32> stale_refs;   // the disp32 fields of the stale byte tests
    u32 script_next = UINT32_MAX;  // a script call being translated: the IR offset after it, when
                                   // an activation invalidated in the call must go on elsewhere
    // A generic copy made when the function is invalidated (IR lowered here): the stale byte
    // tests jump through a slot each (in the page after the code) that then points into it;
    // until then at the stub that raises EXIT_MEMORY.
    std::vector<u32> slot_targets;                 // per slot: the IR offset it goes on at
    std::vector<std::pair<u32, u32>> slot_refs;    // (disp32 field of a stub's jump, slot)
    u32 no_copy_stub = 0;
};

// What translating a function's generic copy later needs, kept with the record of its installed
// code (jit/dependencies.h): its renamed IR, frame, places and constants, the owned temporaries
// of the rows that have some, the float registers live after its calls of the maths library,
// its inlined calls, the callees of its calls as they were, and the rows its slots go on at.
struct JitGenericSource {
    Value function = 0;
    FunctionRecord* rec = nullptr;
    Value method_class = 0;
    u64 owned = 0;
    std::vector<u8> ir;
    JitFrameLayout frame{};
    JitRegSet int_constants, float_constants;
    std::vector<std::pair<u8, i64>> int_constant_values;
    std::vector<std::pair<u8, u64>> float_constant_bits;
    std::vector<std::pair<u32, JitRegSet>> owned_temps;
    std::vector<std::pair<u32, JitRegSet>> float_live;
    std::vector<std::pair<u32, u32>> inline_guards;  // (call offset, continuation)
    std::vector<u32> inline_markers, inline_depth_checks;
    struct Callee {
        u32 offset;
        bool self;
        FunctionRecord shape;  // arity, masks and flags of the callee then
        std::string name;
    };
    std::vector<Callee> callees;
    std::vector<u32> slot_targets;
    u64* slots = nullptr;  // in the page after the code
};

// Translates the generic copy of `s` into a mapping of its own; false when it cannot be made.
bool build_generic_copy(const JitGenericSource& s, void** map, size_t* size);

constexpr u32 NO_LOOP_REGISTER = UINT32_MAX;
// JitCompileContext::row while no row's code is emitted (the entries, the shared leave, the exits).
constexpr u32 JIT_NO_ROW = UINT32_MAX;

// The address of a runtime function the code is about to call, noted against the row whose code
// calls it (c.row): the only way the code generator reaches a runtime function. `address` is the
// target of a group (a math or intrinsic slot, a native, a compiled callee), whose row gives it.
u64 runtime_call(JitCompileContext& c, JitRuntimeCall call, u64 address = 0);
// After the translation: every call noted against a row is declared by that row or by a row its
// translation took over (jit_row_effects), and none of the entries' and exits' calls stood in a
// row. False otherwise: the function is not compiled (a fault of the code generator, which a
// debug build stops at).
bool calls_declared(const JitCompileContext& c);
constexpr u32 JIT_LOOP_FIELDS_MAX = 64;  // fields one loop keeps the facts of

inline bool fits(const JitCompileContext& c, u32 at, u32 bytes) { return at + bytes <= c.length; }

// Decodes c.ir into c.decoded: with the rules of IR from files, or for IR this compilation
// wrote (inlined bodies and renamed webs number registers up to 255).
inline bool decode_ir(JitCompileContext& c, bool written_here) {
    return jit_ir_decode(c.ir, c.length, &c.decoded, written_here ? JIT_PLAN_REGISTERS : JIT_IR_MAX_REGISTERS);
}
// A script call's operands, from its row.
inline JitCallOperands site_call(const JitCompileContext& c, const CallSite& site) {
    return jit_row_call(c.decoded.rows[site.row]);
}

inline u32 plain_mask(u32 mask) { return mask == TYPE_ANY ? TYPE_ANY : mask & ~u32(TYPE_OPTIONAL); }

// A parameter or result that travels as the Value itself (everything else is an untagged scalar
// or, for float, a double).
inline bool is_reference_mask(u32 m) {
    return m == TYPE_STRING || m == TYPE_OBJECT || m == TYPE_INSTANCE || (m & (TYPE_ARRAY | TYPE_BLOCK)) != 0;
}
// Parameter masks the entry knows how to load: one scalar kind, a float, or a reference.
inline bool is_loadable_param(u32 m) {
    return m == TYPE_INT || m == TYPE_BOOL || m == TYPE_CHAR || m == TYPE_FLOAT || is_reference_mask(m);
}
// Math table slots translated into instructions instead of calls.
constexpr u32 JIT_MATH_SLOT_SQRT = 3, JIT_MATH_SLOT_FABS = 4;
inline bool inline_math_slot(u32 slot) { return slot == JIT_MATH_SLOT_SQRT || slot == JIT_MATH_SLOT_FABS; }

// The register form of an element store (the constant forms have the same operand layout);
// 0 for any other operation.
inline u8 store_register_form(u8 op) {
    switch (op) {
    case IR_STORE_ARR: case IR_STORE_ARRC: return IR_STORE_ARR;
    case IR_STORE_CARR: case IR_STORE_CARRC: return IR_STORE_CARR;
    case IR_STORE_BARR: case IR_STORE_BARRC: return IR_STORE_BARR;
    case IR_STORE_FARR: case IR_STORE_FARRC: return IR_STORE_FARR;
    case IR_STORE_STR: case IR_STORE_STRC: return IR_STORE_STR;
    default: return 0;
    }
}

// How an int register of the translated IR stands to the parameters: it holds the argument of
// its parameter (the parameter's own register, never written by the function), it comes from
// no parameter, or it is a parameter's register the function writes (accesses through it are
// not compiled: its class is known neither from the entry nor from a check).
enum class ParamUse { ARGUMENT, OTHER, REWRITTEN };

struct Prescan {
    bool calls = false;
    i32 highest_int = -1;
    i32 highest_float = -1;
    bool receiver = false;
};

// A float operand: its XMM register, or a constant that lives in the pool.
struct FloatOperand {
    bool constant;
    u32 xmm;
    u64 bits;
};

inline constexpr u8 CMP_FALSE_CC[JIT_COND_COUNT] = {X64_CC_NE, X64_CC_E, X64_CC_GE, X64_CC_LE, X64_CC_G, X64_CC_L};
inline constexpr u8 CMP_TRUE_CC[JIT_COND_COUNT] = {X64_CC_E, X64_CC_NE, X64_CC_L, X64_CC_G, X64_CC_LE, X64_CC_GE};

// ---- The stages' functions ------------------------------------------------------------------

Value lookup_name(const FunctionRecord* rec, u64 hash);
Value find_class(const FunctionRecord* rec, u64 hash);
ClassMember* linked_member(Value cls, u64 hash);
i32 field_slot(Value cls, u64 hash);
bool callable_target(Value f, u32 n);
bool never_written(const JitCompileContext& c, u32 r);
ParamUse param_use(const JitCompileContext& c, u32 r);
bool guards_carried(JitCompileContext& c, Value callee, const JitCallOperands& call);
bool self_calls_keep_guards(JitCompileContext& c);
Value method_member(Value cls, u64 hash, u32 mask, u32 want);
Value find_callee(const FunctionRecord* rec, Value function, Value method_class, const JitCallOperands& call,
                  bool* self);
bool resolve_call(JitCompileContext& c, u32 offset, const JitCallOperands& call, CallSite* site);
bool resolve_calls(JitCompileContext& c);
const CallSite* call_site(const JitCompileContext& c, u32 offset);
bool callee_returns_float(const CallSite& s);
bool calls_carry_guards(JitCompileContext& c);
bool list_operands(const JitCompileContext& c, const JitIrRow& row, std::vector<JitRegOperand>& out);
bool call_arguments_consistent(const JitCompileContext& c);
void note(i32* highest, u32 r);
void prescan(JitCompileContext& c, Prescan* p);
u64 find_owned_locals(const JitCompileContext& c);
u32 pool_u64(JitCompileContext& c, u64 bits);
u32 pool_u128(JitCompileContext& c, u64 low, u64 high);
void emit_sse_operand(JitCompileContext& c, u8 prefix, u8 opcode, u32 dst, const FloatOperand& src);
void emit_float_load(JitCompileContext& c, u32 dst, const FloatOperand& src);
u32 host(JitCompileContext& c, u32 r, u32 scratch);
void store(JitCompileContext& c, u32 r, u32 source);
u32 xmm(const JitCompileContext& c, u32 f);
FloatOperand float_operand(const JitCompileContext& c, u32 f);
void add_exit(JitCompileContext& c, u32 position, u32 kind);
void jump_to_exit(JitCompileContext& c, ExitKind kind, u8 cc);
void emit_raised_check(JitCompileContext& c);
void emit_frozen_check(JitCompileContext& c, u32 base);
void emit_instance_record(JitCompileContext& c, u32 reg, u32 source, Value cls, bool checked);
bool record_guard(JitCompileContext& c, u32 r, Value cls);
void add_cold(JitCompileContext& c, std::vector<u32> entries, u32 resume, std::function<void(JitCompileContext&)> body,
              bool runs_runtime = true);
void emit_cold_paths(JitCompileContext& c);
void emit_field_cell_test(JitCompileContext& c, u8 type);
bool emit_held_field(JitCompileContext& c, u32 key, Value cls, i32 slot, u32 dst,
                     std::function<void(JitCompileContext&)> full_load);
bool emit_loaded_field(JitCompileContext& c, u32 key, i32 slot, u32 dst,
                       const std::function<void(JitCompileContext&)>& value_to_rax,
                       std::function<void(JitCompileContext&)> full_load);
void hold_field(JitCompileContext& c, u32 key, Value cls, i32 slot, u32 reg);
void forget_field_slot(JitCompileContext& c, i32 slot);
void forget_loaded_slot(JitCompileContext& c, i32 slot);
void emit_field_to_float(JitCompileContext& c, u32 f);
void emit_own_float_cell_test(JitCompileContext& c, std::vector<u32>& failed);
void emit_float_field_store(JitCompileContext& c, u32 key, const std::function<u32(u32)>& load_instance,
                            bool fields_from_slot, i32 slot, u32 v);
void emit_field_to_int(JitCompileContext& c);
void emit_string_bytes(JitCompileContext& c, u32 s);
void emit_int_slot_store(JitCompileContext& c, bool old_immediate = false);
void emit_immediate_slot_store(JitCompileContext& c);
void emit_element_address(JitCompileContext& c, u32 index);
void emit_item_to_int(JitCompileContext& c, u32 reg);
void emit_releases(JitCompileContext& c, const JitRegSet& registers);
void emit_return(JitCompileContext& c, i32 r);
void emit_leave(JitCompileContext& c);
void emit_exits(JitCompileContext& c, u32 leave_at);
JitRegSet both(const JitRegSet& a, const JitRegSet& b);
// Into `temps`, by IR offset of each row of `ir`: the temporaries (no owned local) that own a
// reference on every path into the row, are live after it (`live_after`, by IR offset) and are
// not written by it: what an error exit inside the row releases. `result_owned` says whether a
// call row's result is a reference the function owns.
void owned_temporaries(const JitIrDecoded& ir, u64 owned_locals, const std::vector<JitRegSet>& live_after,
                       const std::function<bool(const JitIrRow&)>& result_owned, std::vector<JitRegSet>* temps);
void find_owned_temps(JitCompileContext& c);
bool access_operands(const JitCompileContext& c, u32 at, u32 container, u32 index, bool constant);
void emit_movq_r8_xmm(CodeBuffer* b, u32 x);
void emit_outside_store(JitCompileContext& c, u32 at, bool constant, u32 index);
void emit_access_rcx(JitCompileContext& c, u32 at);
bool emit_arith_imm8(JitCompileContext& c, u32 d, u32 op, u32 a, i8 imm);
void emit_forward_jump(JitCompileContext& c, i32 cc, u32 target);
bool emit_backward_jump(JitCompileContext& c, i32 cc, i64 target);
void emit_ucomisd(JitCompileContext& c, FloatOperand a, const FloatOperand& b);
bool emit_fcmp_jump(JitCompileContext& c, u32 a, u32 b, u32 cc, u32 target);
void emit_fcmp_true_jump(JitCompileContext& c, u32 a, u32 b, u32 cc, u32 target);
bool int_constant(const JitCompileContext& c, u32 r, i64* value);
void emit_cmp(JitCompileContext& c, u32 a, u32 b);
void emit_arith_constant(JitCompileContext& c, u32 d, u32 op, u32 a, i32 k);
void emit_depth_enter(JitCompileContext& c);
void emit_depth_leave(JitCompileContext& c);
void emit_depth_check(JitCompileContext& c);
u32 emit_depth_test(JitCompileContext& c);
u32 area_size(u32 slots);
u32 pool_bytes(JitCompileContext& c, const void* data, u32 size);
void emit_raw_arguments(JitCompileContext& c, const JitCallOperands& call, const FunctionRecord* callee);
u32 slow_call_descriptor(JitCompileContext& c, const JitCallOperands& call, const FunctionRecord* callee,
                         const char* name);
void emit_call_by_name(JitCompileContext& c, u32 descriptor, RawKind result, JitRuntimeCall which);
void emit_slow_method_call(JitCompileContext& c, u32 descriptor, RawKind result);
bool emit_inline_guard(JitCompileContext& c, u32 at, u32 end);
bool emit_script_call(JitCompileContext& c, u32 offset, const JitCallOperands& call);
bool emit_generic_call(JitCompileContext& c, const JitCallOperands& call);
bool emit_helper(JitCompileContext& c, u32 d, const u8* args, u32 count, u32 helper);
void emit_imm(JitCompileContext& c, u32 r, u64 value);
bool emit_fused_condition(JitCompileContext& c, u32 at);
bool translate(JitCompileContext& c, u32 at, u32 len);
bool helper_reads_value(u32 helper, u32 argument);
bool call_results_consistent(const JitCompileContext& c);
bool check_file_ir(JitCompileContext& c);
bool check_file_exits(const JitCompileContext& c);
void update_tested_stores(JitCompileContext& c, const JitIrRow& row);
void clear_run_facts(JitCompileContext& c);
bool calls_library(const JitIrRow& row);
void pin_loop_registers(JitCompileContext& c);
void keep_loop_registers(const JitCompileContext& c, std::vector<u32>& xmms);
u32 plan_loop_fields(JitCompileContext& c, u32 float_places, bool calls);
bool enter_field_loop(JitCompileContext& c, u32 at, u32 k);
void pin_loop_fields(JitCompileContext& c);
void leave_field_loop(JitCompileContext& c, u32 at);
void follow_loop_field(JitCompileContext& c, u32 key, i32 slot, u32 v);
bool loop_immediate_field(const JitCompileContext& c, u32 key, i32 slot);
i32 loop_cell_slot(const JitCompileContext& c, u32 key, i32 slot);
bool end_of_fast_copy(JitCompileContext& c, u32 next_at, u8 last_code);
void fast_copy_resumes(JitCompileContext& c, size_t cold_before, u32 row_end, u32 next_at);
// Where the code of IR offset `at` starts, in the copy being translated.
inline u32& code_map(JitCompileContext& c, u32 at) {
    return c.generic ? c.generic_map[at] : c.slow_copy ? c.slow_map[at] : c.ir_map[at];
}
// The stale byte test: the function was invalidated (jit/dependencies.h) -> on in the generic copy
// at IR offset `at`.
void emit_stale_test(JitCompileContext& c, u32 at);
// Whether an activation invalidated after the row ending at `next` must go on in the generic copy.
inline bool transfer_needed(const JitCompileContext& c, u32 next) {
    return c.has_generic && !c.generic && next < c.facts_ahead.size() && c.facts_ahead[next];
}
// The operations that rely on what a class or function held when the code was compiled.
bool relies_on_facts(u8 op);
// The generic copy's translations of those operations.
bool emit_generic_field(JitCompileContext& c, const JitIrRow& row);
bool emit_generic_new(JitCompileContext& c, const JitIrRow& row);
bool emit_generic_script_call(JitCompileContext& c, const JitCallOperands& call, const CallSite& site, u32 end);
bool inline_small_callees(JitCompileContext& c);
void emit_not_immediate(JitCompileContext& c, u32 reg, ExitKind exit);
void emit_test_imm32(CodeBuffer* b, u32 reg, u32 imm);
void emit_kind_guard(JitCompileContext& c, const JitIrGuard& g);
void emit_receiver_test(JitCompileContext& c);
bool rename_guards(JitCompileContext& c);
bool refuse_file_ir(const JitCompileContext& c);
void emit_public_entry(JitCompileContext& c);
bool compile(JitCompileContext& c);
void warm(Chunk* chunk, u32 depth);

}  // namespace tarvik::jit_codegen
