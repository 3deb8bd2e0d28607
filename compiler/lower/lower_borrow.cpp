// The references compiled code reads from fields: what a field load gives is borrowed from the
// instance, not counted, and stays valid only while no script code can run, which could
// replace the field. A store into any field may run it (a destructor of what the field held),
// as may a call of script code, a release, and anything that allocates a cell: a cell is
// taken from the queue of released cells, whose old contents are released then (a queued
// array holding the last reference to an instance runs its destructor). The interpreter
// keeps such a value alive on its stack for as long as it uses it; compiled code that reads
// it after such an operation, or hands it to a script call (which holds it while it runs),
// would read a freed cell. This walk over a function's lowered IR finds that, and the
// function then stays interpreted.
#include <bitset>
#include <vector>

#include "compiler/lower/lower_internal.h"
#include "jit/ir_decode.h"
#include "jit/ir_effects.h"

namespace tarvik {

namespace {

// The helper that makes a block (Buffer.Create).
constexpr u8 HELPER_BLOCK_CREATE = 8;

using Registers = std::bitset<256>;

// At a program point: the registers holding a reference read from a field, and of those the
// ones whose field may have been released since.
struct BorrowState {
    Registers held;
    Registers stale;
    bool reached = false;
};

bool IsScriptCall(u8 op) {
    return op == IR_CALL || op == IR_THISCALL || op == IR_SCALL || op == IR_SUPERCALL || op == IR_OBJCALL;
}

// An operation that may run script code: a store into a field (an int or float field too, which
// may hold a value of another kind), a script call, a release, or an allocation: `new`, the
// helpers that make a block, an array or a string, a native call (which boxes its arguments
// and its result). Element stores replace an int, char, bool, float or byte; the other helpers
// and the table calls allocate nothing.
bool MayRelease(const JitIrRow& row) {
    switch (row.code) {
    case IR_STORE_THIS: case IR_STORE_THIS_F: case IR_STORE_THIS_BOX: case IR_STORE_OBJ: case IR_STORE_OBJ_F:
    case IR_STORE_OBJ_BOX: case IR_NEW: case IR_CALL_GENERIC:
        return true;
    case IR_HELPER2: case IR_HELPER3: case IR_HELPER4: {
        const u8 helper = row.code == IR_HELPER2 ? row.op[3] : row.code == IR_HELPER3 ? row.op[4] : row.op[5];
        return helper == JIT_HELPER_RELEASE || helper == JIT_HELPER_ARRAY_CREATE || helper == JIT_HELPER_ADD_VALUES ||
               helper == HELPER_BLOCK_CREATE;
    }
    default: return IsScriptCall(row.code);
    }
}

// Whether the row's calls may run script code while they still use its operands (an
// allocation, script code itself), as the rows of jit/ir_effects.h say: a field's reference
// must not be one of them.
bool RunsScriptWhileReading(const JitIrRow& row) {
    JitRowEffects effects;
    if (!jit_row_effects(row, JitRowContext{}, nullptr, &effects)) return true;
    return (effects.effects & (JIT_EFFECT_ALLOCATES | JIT_EFFECT_SCRIPT)) != 0;
}

// Applies one row to the state; false when it reads a reference whose field may be gone, or
// hands a field's reference to a call that may run script code while it holds it.
bool Step(const JitIrRow& row, bool during, BorrowState& s) {
    const u8 op = row.code;
    if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) {
        for (u32 i = 0; i < row.argc; i++) {
            const u8 a = row.args[i];
            if (s.stale[a] || (during && s.held[a])) return false;
        }
        if (op == IR_OBJCALL && (s.stale[row.op[1]] || s.held[row.op[1]])) return false;
        if (MayRelease(row)) {
            s.stale |= s.held;
            s.held.reset();
        }
        s.held.reset(row.op[0]);
        s.stale.reset(row.op[0]);
        return true;
    }
    const JitOpOperands& ops = JIT_ROW_OPERANDS.of[op];
    for (u32 i = 0; i < ops.count; i++) {
        const JitOperand o = ops.operands[i];
        const JitOpKind kind = jit_operand_kind(o);
        if ((kind != JIT_KIND_IREG && kind != JIT_KIND_FREG) || jit_operand_writes(o)) continue;
        // A copy is no use of the value: the copy is followed instead.
        if (s.stale[row.op[i]] && op != IR_MOV) return false;
        if (during && kind == JIT_KIND_IREG && s.held[row.op[i]]) return false;
    }
    const bool held = op == IR_MOV && s.held[row.op[1]];
    const bool stale = op == IR_MOV && s.stale[row.op[1]];
    if (MayRelease(row)) {
        s.stale |= s.held;
        s.held.reset();
    }
    for (u32 i = 0; i < ops.count; i++) {
        if (!jit_operand_writes(ops.operands[i])) continue;
        s.held.reset(row.op[i]);
        s.stale.reset(row.op[i]);
    }
    if (op == IR_LOAD_THIS_OBJ || op == IR_LOAD_OBJ_OBJ || held) s.held.set(row.op[0]);
    if (stale) s.stale.set(row.op[0]);
    return true;
}

void Join(BorrowState& into, const BorrowState& from, bool* changed) {
    if (!from.reached) return;
    const Registers held = into.held | from.held, stale = into.stale | from.stale;
    if (!into.reached || held != into.held || stale != into.stale) *changed = true;
    into.held = held;
    into.stale = stale;
    into.reached = true;
}

}  // namespace

const char* const JIT_REASON_FIELD_READ_OUTLIVED =
    "a reference read from a field is used after a store or call that may release it";

bool JitFieldReadOutlivesRelease(const u8* ir, u32 length) {
    JitIrDecoded d;
    if (length == 0 || !jit_ir_decode(ir, length, &d, 256)) return false;
    const size_t n = d.rows.size();
    std::vector<BorrowState> in(n + 1);
    in[0].reached = true;
    std::vector<u8> during(n);
    for (size_t k = 0; k < n; k++) during[k] = RunsScriptWhileReading(d.rows[k]);
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t k = 0; k < n; k++) {
            if (!in[k].reached) continue;
            BorrowState s = in[k];
            const JitIrRow& row = d.rows[k];
            if (!Step(row, during[k] != 0, s)) return true;
            if (row.target >= 0) Join(in[size_t(row.target)], s, &changed);
            const u8 op = row.code;
            if (op != IR_JUMP && op != IR_LOOP && op != IR_RET && op != IR_RET_NIL) Join(in[k + 1], s, &changed);
        }
    }
    return false;
}

}  // namespace tarvik
