// The one walk over the jump targets of bytecode: every pass that needs to know where control
// can land (validation, the disassembler's targets, the tail-call and peephole passes, the
// debugger) reads them here, so a new branching instruction is taught in one place.
#pragma once

#include "runtime/bytecode/opcodes.h"

namespace tarvik {

// One jump target of an instruction.
struct BranchTarget {
    i64 target;        // code offset; a corrupt LOOP may point below 0
    const char* kind;  // what the target is, for messages
    int delta;         // stack depth at the target relative to the depth before the instruction
    bool gives_depth;  // a forward stack-depth sweep carries the depth to this target
};

// Calls f(BranchTarget) for every target of the instruction at ip, in operand order; nothing
// for an instruction that does not branch. The whole instruction must lie inside the code.
template <typename F>
void for_each_branch_target(const u8* code, u32 len, u32 ip, F&& f) {
    const u8* p = code + ip + 1;
    u8 op = code[ip];
    u32 next = ip + instruction_length(code, len, ip);
    switch (op) {
    case OP_JUMP_IF_FALSE:
    case OP_JUMP_IF_TRUE:
        f(BranchTarget{i64(next) + read_u16_le(p), OPCODE_TABLE[op].name, -1, true});
        break;
    case OP_JUMP:
        f(BranchTarget{i64(next) + read_u16_le(p), "JUMP", 0, true});
        break;
    case OP_LOOP:
        f(BranchTarget{i64(next) - read_u16_le(p), "LOOP", 0, false});
        break;
    case OP_CMP_JUMP_LL:
        f(BranchTarget{i64(next) + read_u16_le(p + 3), "cmp-jump-ll", 0, true});
        break;
    case OP_CMP_JUMP_LC:
        f(BranchTarget{i64(next) + read_u16_le(p + 3), "cmp-jump-lc", 0, true});
        break;
    case OP_CMP_JUMP_LC32:
        f(BranchTarget{i64(next) + read_u16_le(p + 6), "cmp-jump-lc32", 0, true});
        break;
    case OP_JUMP_TABLE: {
        u32 n = p[8];
        for (u32 i = 0; i < n; i++) f(BranchTarget{read_u16_le(p + 9 + 2 * i), "jump-table", -1, true});
        f(BranchTarget{read_u16_le(p + 9 + 2 * n), "jump-table-default", -1, true});
        break;
    }
    case OP_TRY_BEGIN:
        f(BranchTarget{read_u16_le(p), "try-catch", 1, true});
        f(BranchTarget{read_u16_le(p + 3), "try-finally", 0, false});
        break;
    case OP_TRY_LEAVE:
        f(BranchTarget{read_u16_le(p + 2), "try-leave", 0, true});
        break;
    case OP_FOREACH:
        f(BranchTarget{read_u16_le(p + 4), "foreach-end", 0, true});
        break;
    case OP_ITER_BEGIN:
        f(BranchTarget{read_u16_le(p + 2), "iter-begin-exit", 0, true});
        break;
    case OP_ITER_NEXT:
        f(BranchTarget{read_u16_le(p + 2), "iter-next-body", 0, false});
        break;
    default:
        break;
    }
}

// The first target of the instruction at ip (the only one of a jump, a loop or a compare-jump),
// or -1 when it does not branch. The whole instruction must lie inside the code.
inline i64 first_branch_target(const u8* code, u32 len, u32 ip) {
    i64 first = -1;
    bool seen = false;
    for_each_branch_target(code, len, ip, [&](const BranchTarget& t) {
        if (!seen) first = t.target;
        seen = true;
    });
    return first;
}

// Calls f(ip, BranchTarget) for every target of every instruction from offset 0 while the
// instructions decode and fit. Returns false when the walk stops early at an instruction that
// does not decode or runs past the end.
template <typename F>
bool for_each_branch_in_code(const u8* code, u32 len, F&& f) {
    for (u32 ip = 0; ip < len;) {
        const u32 n = instruction_length(code, len, ip);
        if (n == 0 || u64(ip) + n > len) return false;
        if (OPCODE_TABLE[code[ip]].flags & OPF_BRANCH)
            for_each_branch_target(code, len, ip, [&](const BranchTarget& t) { f(ip, t); });
        ip += n;
    }
    return true;
}

}  // namespace tarvik
