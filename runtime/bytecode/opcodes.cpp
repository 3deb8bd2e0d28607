#include "runtime/bytecode/opcodes.h"

#include <cstdio>

namespace tarvik {

const char* opcode_name(u32 op) {
    if (op >= OPCODE_COUNT) {
        printf("unknown %d\n", int(op));
        return "UNKNOWN_OP";
    }
    return OPCODE_TABLE[op].name;
}

const char* arith_op_name(u8 op) {
    static const char* const NAMES[ARITH_OP_COUNT] = {"ADD", "SUB", "MUL", "DIV", "MOD", "POW",
                                                      "AND", "OR",  "XOR", "SHL", "SHR"};
    return op < ARITH_OP_COUNT ? NAMES[op] : "?";
}

const char* compare_kind_text(u8 kind) {
    static const char* const TEXTS[COMPARE_KIND_COUNT] = {"==", "!=", "<", ">", "<=", ">="};
    return kind < COMPARE_KIND_COUNT ? TEXTS[kind] : "?";
}

}  // namespace tarvik
