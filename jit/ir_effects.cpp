// What each IR row does (see ir_effects.h).
#include "jit/ir_effects.h"

#include <bit>

#include "runtime/natives/registry.h"

namespace tarvik {

namespace {

u32 plain(u32 mask) { return mask == TYPE_ANY ? TYPE_ANY : mask & ~u32(TYPE_OPTIONAL); }

// The register operands of every fixed operation, read off its operand list once: each one's
// offset from the opcode, its file, whether it is written, whether it is RET's.
struct RegisterOperand {
    u8 offset;
    u8 file;
    u8 writes;
    u8 ret;
};
struct RegisterOperands {
    u8 count;
    RegisterOperand of[6];
};
constexpr auto REGISTER_OPERANDS = [] {
    struct {
        RegisterOperands op[JIT_OP_COUNT];
    } table{};
    for (u32 op = 0; op < JIT_OP_COUNT; op++) {
        const JitOpOperands& ops = JIT_OP_OPERANDS[op];
        u32 offset = 1;
        for (u32 i = 0; i < ops.count; i++) {
            const JitOperand o = ops.operands[i];
            const JitOpKind kind = jit_operand_kind(o);
            if (kind == JIT_KIND_IREG || kind == JIT_KIND_FREG) {
                RegisterOperands& r = table.op[op];
                r.of[r.count++] = {u8(offset), u8(kind == JIT_KIND_FREG ? JIT_FILE_FLOAT : JIT_FILE_INT),
                                   u8(jit_operand_writes(o)), u8(o == JIT_OPND_RET)};
            }
            offset += JIT_KIND_SIZES[kind];
        }
    }
    return table;
}();

constexpr u64 bit(u32 call) { return u64(1) << call; }

// The calls of a CALL_GENERIC row: the trampoline of its result kind, the native, the cells made
// for its float and int arguments.
void generic_calls(const JitIrRow& row, JitRowEffects* out) {
    static constexpr u8 TRAMPOLINE[JIT_RESULT_KIND_COUNT] = {JIT_CALL_CALL_NATIVE_INT, JIT_CALL_CALL_NATIVE_FLOAT,
                                                              JIT_CALL_CALL_NATIVE_VALUE};
    u64 calls = bit(TRAMPOLINE[row.op[2]]) | bit(JIT_CALL_NATIVE);
    for (u32 i = 0; i < row.argc; i++) {
        if (row.kinds[i] == JIT_ARG_FLOAT) calls |= bit(JIT_CALL_NEW_FLOAT);
        if (row.kinds[i] == JIT_ARG_INT) calls |= bit(JIT_CALL_BOX_INT);
    }
    out->calls = calls & JIT_OP_CALLS[IR_CALL_GENERIC];
    out->effects = jit_calls_effects(out->calls & ~bit(JIT_CALL_NATIVE));
    // A native declared pure makes cells at most (its result, its temporaries); any other may
    // do anything.
    const NativeEntry* entry = builtin_entry(row.op[3], row.op[4]);
    const bool pure = entry && native_entry_is_function(entry) && (entry->flags & NATIVE_PURE);
    out->effects |= pure ? u8(JIT_EFFECT_ALLOCATES) : JIT_RUNTIME_ROWS[JIT_CALL_NATIVE].effects;
}

}  // namespace

u8 jit_calls_effects(u64 calls) {
    u8 effects = 0;
    calls &= (u64(1) << JIT_CALL_COUNT) - 1;
    for (; calls != 0; calls &= calls - 1) effects |= JIT_RUNTIME_ROWS[std::countr_zero(calls)].effects;
    return effects;
}

bool jit_row_effects(const JitIrRow& row, const JitRowContext& context, std::vector<JitRegOperand>* registers,
                     JitRowEffects* out) {
    const u8 op = row.code;
    if (out) *out = JitRowEffects{};
    if (op >= JIT_OP_COUNT) return false;
    const u32 at = row.at;
    if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) {
        const JitCallLayout layout = jit_call_layout(op);
        if (op == IR_CALL_GENERIC) {
            if (row.op[2] >= JIT_RESULT_KIND_COUNT) return false;
            if (out) generic_calls(row, out);
            if (registers) {
                const u32 args_at = at + layout.count_at + 2 + row.argc;  // after the result and argument kinds
                for (u32 i = 0; i < row.argc; i++)
                    registers->push_back(
                        {args_at + i, u8(row.kinds[i] == JIT_ARG_FLOAT ? JIT_FILE_FLOAT : JIT_FILE_INT), 0});
                registers->push_back({at + 1, u8(row.op[2] == JIT_RESULT_FLOAT ? JIT_FILE_FLOAT : JIT_FILE_INT), 1});
            }
            return true;
        }
        if (out) {
            out->calls = bit(JIT_CALL_SCRIPT_CODE) | bit(JIT_CALL_GENERIC_CALL);
            if (op == IR_THISCALL) out->calls |= bit(JIT_CALL_CALL_METHOD_RAW);
            out->calls &= JIT_OP_CALLS[op];
            out->effects = jit_calls_effects(out->calls);
        }
        if (registers) {
            const u32 args_at = at + layout.count_at + 1;
            if (op == IR_OBJCALL) registers->push_back({at + 2, JIT_FILE_INT, 0});
            for (u32 i = 0; i < row.argc; i++) {
                const bool f = context.callee_known && context.callee_params && i < context.callee_arity &&
                               plain(context.callee_params[i]) == TYPE_FLOAT;
                registers->push_back({args_at + i, u8(f ? JIT_FILE_FLOAT : JIT_FILE_INT), 0});
            }
            const bool f = context.callee_known && plain(context.callee_return) == TYPE_FLOAT;
            registers->push_back({at + 1, u8(f ? JIT_FILE_FLOAT : JIT_FILE_INT), 1});
        }
        return true;
    }
    u64 calls = JIT_OP_CALLS[op];
    if (calls & bit(JIT_CALL_HELPER)) {
        // The helper the U8 operand (after the arguments) names.
        const u32 n = op == IR_HELPER2 ? 2 : op == IR_HELPER3 ? 3 : 4;
        const u8 helper = row.op[n + 1];
        if (helper >= JIT_HELPER_COUNT) return false;
        calls = (calls & ~bit(JIT_CALL_HELPER)) | bit(helper);
    }
    if (out) {
        out->calls = calls;
        out->effects = jit_calls_effects(calls);
    }
    if (registers) {
        const RegisterOperands& r = REGISTER_OPERANDS.op[op];
        for (u32 i = 0; i < r.count; i++) {
            const RegisterOperand& o = r.of[i];
            // RET reads the file of the declared result.
            const u8 file = o.ret && plain(context.return_mask) == TYPE_FLOAT ? u8(JIT_FILE_FLOAT) : o.file;
            registers->push_back({at + o.offset, file, o.writes});
        }
    }
    return true;
}

}  // namespace tarvik
