// What each IR row does besides computing its result, in one description that the code
// generator and the safety check of IR from files both read: the registers it reads and writes
// in each register file, the runtime functions its code may call, and what those calls may do.
//
// The facts come from three lists: the operations (jit/ir.def: operands and the calls column),
// the helper table (jit/helpers.def: how each helper reads its arguments, what it gives back,
// what it may do) and the other runtime functions compiled code calls (jit/runtime_calls.def).
// jit_row_effects applies them to one decoded row. The code generator lists a row's register
// operands through it (the register planner's view), and emits no call of a runtime function
// the row does not declare (it refuses the function instead); the safety check reads through it
// which registers of which file a row reads and writes and whether it may run script code.
#pragma once

#include <vector>

#include "jit/ir_decode.h"

namespace tarvik {

// ---- The two register files ---------------------------------------------------------------

// Register r of the int file (untagged ints, Values) and register r of the float file
// (doubles) are two registers: an operation that writes one leaves the other as it was.
enum JitRegFile : u8 { JIT_FILE_INT = 0, JIT_FILE_FLOAT = 1 };

// One register operand of an instruction: the position of its byte in the IR, its file, and
// whether the instruction writes it (reads come before writes).
struct JitRegOperand {
    u32 position;
    u8 file;
    u8 writes;
};

// ---- What a call may do -------------------------------------------------------------------

enum JitEffect : u8 {
    JIT_EFFECT_ALLOCATES = 1,  // makes a cell: a queued cell's old contents are released then
    JIT_EFFECT_RELEASES = 2,   // releases a reference (a last release runs a destructor)
    JIT_EFFECT_SCRIPT = 4,     // runs script code itself
};
// Any of them may run script code (a destructor at least).
constexpr u8 JIT_EFFECT_MAY_RUN_SCRIPT = JIT_EFFECT_ALLOCATES | JIT_EFFECT_RELEASES | JIT_EFFECT_SCRIPT;

enum JitCallCategory : u8 {
    JIT_CALLS_ROW,    // called on behalf of an IR row, which declares it
    JIT_CALLS_EXIT,   // called by the entries and the error exits only
    JIT_CALLS_GUARD,  // a run-time test the safety check asks for (no effect)
};

// Every runtime function compiled code calls: the helper slots first (JIT_CALL_x == slot x),
// then the other runtime functions.
enum JitRuntimeCall : u8 {
#define JIT_HELPER(slot, name, ...) JIT_CALL_##name,
#include "jit/helpers.def"
#define JIT_RUNTIME(name, ...) JIT_CALL_##name,
#include "jit/runtime_calls.def"
    JIT_CALL_COUNT,
    // In the calls column of ir.def only: the helper the row's U8 operand names.
    JIT_CALL_HELPER = JIT_CALL_COUNT,
};
static_assert(JIT_CALL_COUNT < 64, "a row's calls are a 64-bit mask");

// The slots of the helper table, in slot order.
#define JIT_HELPER(slot, name, ...) static_assert(JIT_CALL_##name == slot, "helper " #name " moved");
#include "jit/helpers.def"
constexpr u32 JIT_HELPER_COUNT = 0
#define JIT_HELPER(...) +1
#include "jit/helpers.def"
    ;

namespace jit_effects_detail {
template <typename... E>
constexpr u8 effects(E... e) {
    return u8((0 | ... | int(e)));
}
}  // namespace jit_effects_detail

#define JIT_EFFECT_PREFIX1(a) JIT_EFFECT_##a
#define JIT_EFFECT_PREFIX2(a, b) JIT_EFFECT_##a, JIT_EFFECT_##b
#define JIT_EFFECT_PREFIX3(a, b, c) JIT_EFFECT_##a, JIT_EFFECT_##b, JIT_EFFECT_##c
#define JIT_EFFECT_PICK(a1, a2, a3, n, ...) n
#define JIT_EFFECTS(...) \
    jit_effects_detail::effects(__VA_OPT__(JIT_EFFECT_PICK(__VA_ARGS__, JIT_EFFECT_PREFIX3, JIT_EFFECT_PREFIX2, JIT_EFFECT_PREFIX1, )(__VA_ARGS__)))

struct JitRuntimeRow {
    const char* name;
    u8 category;  // JitCallCategory
    u8 effects;   // JitEffect bits
};
inline constexpr JitRuntimeRow JIT_RUNTIME_ROWS[JIT_CALL_COUNT] = {
#define JIT_HELPER(slot, name, function, arguments, result, effects, meaning) {#name, JIT_CALLS_ROW, JIT_EFFECTS effects},
#include "jit/helpers.def"
#define JIT_RUNTIME(name, address, category, effects, meaning) {#name, JIT_CALLS_##category, JIT_EFFECTS effects},
#include "jit/runtime_calls.def"
};

// ---- The helper table's rows ----------------------------------------------------------------

// How a helper reads an argument (see jit/helpers.def).
enum JitHelperArgument : u8 {
    JIT_HELPER_ARG_INT,      // an untagged int
    JIT_HELPER_ARG_ADDRESS,  // a raw address: any int-file word as lowered, an untagged int from a file
    JIT_HELPER_ARG_VALUE,    // a Value it tests (the null word included)
    JIT_HELPER_ARG_LIVE,     // a Value that is not the null word
    JIT_HELPER_ARG_HELD,     // a reference or 0 (retained)
    JIT_HELPER_ARG_RELEASE,  // a reference or 0, released; its register reads 0 afterwards
};
// What a helper gives back.
enum JitHelperResult : u8 {
    JIT_HELPER_RESULT_INT,       // an untagged int
    JIT_HELPER_RESULT_BLOCK,     // a new block, or nil (owned)
    JIT_HELPER_RESULT_ARRAY,     // a new array, or nil (owned; of doubles for the float mask)
    JIT_HELPER_RESULT_ANY,       // any Value (owned)
    JIT_HELPER_RESULT_RETAINED,  // its argument, taken once more (owned)
    JIT_HELPER_RESULT_RELEASED,  // 0
};
struct JitHelperRow {
    u8 argc;
    u8 arguments[4];  // JitHelperArgument
    u8 result;        // JitHelperResult
};

namespace jit_effects_detail {
template <typename... A>
constexpr JitHelperRow helper_row(u8 result, A... a) {
    return JitHelperRow{u8(sizeof...(a)), {u8(a)...}, result};
}
}  // namespace jit_effects_detail

#define JIT_HELPER_ARG_PREFIX1(a) JIT_HELPER_ARG_##a
#define JIT_HELPER_ARG_PREFIX2(a, b) JIT_HELPER_ARG_##a, JIT_HELPER_ARG_##b
#define JIT_HELPER_ARG_PREFIX3(a, b, c) JIT_HELPER_ARG_##a, JIT_HELPER_ARG_##b, JIT_HELPER_ARG_##c
#define JIT_HELPER_ARG_PREFIX4(a, b, c, d) JIT_HELPER_ARG_##a, JIT_HELPER_ARG_##b, JIT_HELPER_ARG_##c, JIT_HELPER_ARG_##d
#define JIT_HELPER_ARG_PICK(a1, a2, a3, a4, n, ...) n
#define JIT_HELPER_ARGS(...)                                                                                   \
    JIT_HELPER_ARG_PICK(__VA_ARGS__, JIT_HELPER_ARG_PREFIX4, JIT_HELPER_ARG_PREFIX3, JIT_HELPER_ARG_PREFIX2, \
                        JIT_HELPER_ARG_PREFIX1, )(__VA_ARGS__)

inline constexpr JitHelperRow JIT_HELPER_ROWS[JIT_HELPER_COUNT] = {
#define JIT_HELPER(slot, name, function, arguments, result, effects, meaning) \
    jit_effects_detail::helper_row(JIT_HELPER_RESULT_##result, JIT_HELPER_ARGS arguments),
#include "jit/helpers.def"
};

// ---- The calls column of ir.def -------------------------------------------------------------

namespace jit_effects_detail {
template <typename... C>
constexpr u64 calls(C... c) {
    return (u64(0) | ... | (u64(1) << u32(c)));
}
}  // namespace jit_effects_detail

#define JIT_CALL_PREFIX1(a) JIT_CALL_##a
#define JIT_CALL_PREFIX2(a, b) JIT_CALL_##a, JIT_CALL_##b
#define JIT_CALL_PREFIX3(a, b, c) JIT_CALL_##a, JIT_CALL_##b, JIT_CALL_##c
#define JIT_CALL_PREFIX4(a, b, c, d) JIT_CALL_##a, JIT_CALL_##b, JIT_CALL_##c, JIT_CALL_##d
#define JIT_CALL_PREFIX5(a, b, c, d, e) JIT_CALL_##a, JIT_CALL_##b, JIT_CALL_##c, JIT_CALL_##d, JIT_CALL_##e
#define JIT_CALL_PREFIX6(a, b, c, d, e, f) \
    JIT_CALL_##a, JIT_CALL_##b, JIT_CALL_##c, JIT_CALL_##d, JIT_CALL_##e, JIT_CALL_##f
#define JIT_CALL_PICK(a1, a2, a3, a4, a5, a6, n, ...) n
#define JIT_CALLS(...)                                                                                          \
    jit_effects_detail::calls(__VA_OPT__(JIT_CALL_PICK(__VA_ARGS__, JIT_CALL_PREFIX6, JIT_CALL_PREFIX5,      \
                                                       JIT_CALL_PREFIX4, JIT_CALL_PREFIX3, JIT_CALL_PREFIX2, \
                                                       JIT_CALL_PREFIX1, )(__VA_ARGS__)))

// Per operation: the runtime functions its code may call (bit JIT_CALL_HELPER: the named helper).
inline constexpr u64 JIT_OP_CALLS[JIT_OP_COUNT] = {
#define JIT_OP(number, name, length, operands, flags, calls, meaning) JIT_CALLS calls,
#include "jit/ir.def"
};

// Every declared call is one an IR row may make, and an operation whose straight path calls
// out declares what it calls.
consteval bool jit_op_calls_consistent() {
    for (u32 op = 0; op < JIT_OP_COUNT; op++) {
        const u64 calls = JIT_OP_CALLS[op];
        if ((JIT_OP_TABLE[op].flags & JIT_OPF_CALLS) && calls == 0) return false;
        for (u32 k = 0; k < JIT_CALL_COUNT; k++)
            if ((calls >> k & 1) && JIT_RUNTIME_ROWS[k].category != JIT_CALLS_ROW) return false;
    }
    return true;
}
static_assert(jit_op_calls_consistent(), "ir.def: a calls column names a call no row may make");

// ---- One row --------------------------------------------------------------------------------

// What a row is read against: the function's declared result (RET reads the float file for
// float) and, for a script call, the callee the code generator resolved.
struct JitRowContext {
    u32 return_mask = TYPE_ANY;
    bool callee_known = false;  // a script call's callee (below) is resolved
    u32 callee_arity = 0;
    const u32* callee_params = nullptr;
    u32 callee_return = TYPE_ANY;
};

struct JitRowEffects {
    u64 calls = 0;    // JitRuntimeCall bits: every runtime function the row's code may call
    u8 effects = 0;   // JitEffect bits: what those calls may do
};

// The register operands of a row, in encoding order (appended to `registers` when not null),
// and the calls it may make with their effects. Calls: the operation's calls column narrowed by
// the operands (the helper a HELPER row names; for CALL_GENERIC the trampoline of its result
// kind, the native, and the boxing of its float and int arguments). A native declared pure may
// make cells but runs no script code of its own; releasing what it gave back may still run a
// destructor. False when the row cannot be read (a helper slot or result kind out of range).
// Either output may be null.
bool jit_row_effects(const JitIrRow& row, const JitRowContext& context, std::vector<JitRegOperand>* registers,
                     JitRowEffects* out);

// The effects of a set of calls.
u8 jit_calls_effects(u64 calls);

}  // namespace tarvik
