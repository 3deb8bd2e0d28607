// The JIT IR decoded once into rows: one row per instruction with its opcode, its operands in
// plain fields and, for a jump, the row it lands on. Whatever walks an IR more than once (the
// verifier of IR from files, the code generator) reads the rows instead of the bytes: the
// operand layout of every operation is applied here and nowhere else.
#pragma once

#include <vector>

#include "jit/ir.h"

namespace tarvik {

// One instruction.
//   Fixed operations: op[i] is the i-th one-byte operand in encoding order (registers, U8,
//   OPER and I8 operands; the two index bytes of CONST are op[1] and op[2]); wide[i] the i-th
//   U64 operand; a D16 operand becomes `target`.
//   Call operations: op[0] the destination, op[1] OBJCALL's object register, op[2]
//   CALL_GENERIC's result kind, op[3] and op[4] its module and function numbers; wide[0] the
//   class hash (SCALL, OBJCALL), wide[1] the name hash; args and kinds point into the IR.
struct JitIrRow {
    u32 at;            // offset of the opcode
    u16 length;        // bytes of the whole instruction
    u8 code;           // the JitOp
    u8 argc;           // call operations: the argument count
    i32 target;        // jumps: the row the jump lands on (rows.size() for the IR end); else -1
    u8 op[6];
    u64 wide[2];
    const u8* args;    // call operations: the argc argument registers
    const u8* kinds;   // CALL_GENERIC: the argc JitArgKind bytes
};

// What op[i] of a fixed operation's row holds: its one-byte operands in encoding order.
inline constexpr auto JIT_ROW_OPERANDS = [] {
    struct {
        JitOpOperands of[JIT_OP_COUNT];
    } table{};
    for (u32 op = 0; op < JIT_OP_COUNT; op++) {
        const JitOpOperands& all = JIT_OP_OPERANDS[op];
        JitOpOperands& bytes = table.of[op];
        for (u32 i = 0; i < all.count; i++) {
            const JitOpKind kind = jit_operand_kind(all.operands[i]);
            if (kind != JIT_KIND_U64 && kind != JIT_KIND_D16) bytes.operands[bytes.count++] = all.operands[i];
        }
    }
    return table;
}();

struct JitIrDecoded {
    const u8* ir = nullptr;
    u32 length = 0;
    std::vector<JitIrRow> rows;  // in offset order
    u16 registers = 0;           // the highest register number named + 1 (0 when none)
};

// The jump target of a row as an IR offset (the IR's length for its end); -1 for no jump.
inline i64 jit_row_target_offset(const JitIrDecoded& d, const JitIrRow& row) {
    if (row.target < 0) return -1;
    return u32(row.target) < d.rows.size() ? i64(d.rows[u32(row.target)].at) : i64(d.length);
}

// A call row's operands in the form the call emitters take.
JitCallOperands jit_row_call(const JitIrRow& row);

// Decodes the IR and applies the structural rules of verify_jit_ir on the way: known
// operations, every instruction whole, registers below `register_limit` (64 for IR from a
// file; the code generator's own rewritten IR numbers up to 256), helper numbers at most 14,
// every jump onto an instruction start or the end. False for an empty IR or when a rule fails;
// `rows` then still holds the whole instructions before the first that is not (their jump
// targets unresolved). Reads nothing past `length`.
bool jit_ir_decode(const u8* ir, u32 length, JitIrDecoded* out, u32 register_limit = JIT_IR_MAX_REGISTERS);

// verify_jit_ir_classes over IR decoded with the rules of IR from files.
bool verify_jit_ir_classes(const JitIrDecoded& ir, const JitIrSignature& signature);

}  // namespace tarvik
