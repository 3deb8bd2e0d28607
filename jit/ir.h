// The JIT IR: the byte-coded register form of one typed function. The lowering writes it into
// the function's chunk, .tvx files carry it byte for byte, the loader verifies it, the code
// generator translates it and --disasm and the debugger list it. The list of operations is
// jit/ir.def; from it come the JitOp enum, JIT_OP_TABLE (the operand kinds and flags of every
// operation), the names, the meanings and the operand uses here, which every reader of the
// format shares.
//
// Layout: one opcode byte 0..75, then the operands, little-endian, with no gap between
// instructions. 70 operations have fixed operands (their JIT_OP_TABLE row); the six call
// operations have a count byte n and the layouts of JitCallLayout. Registers are bytes 0..63;
// int registers hold untagged ints (bools as 0/1, chars as code points) or Values, float
// registers hold doubles; parameter i arrives in register i (a float register for a float
// parameter). Jumps carry a u16 displacement counted from the end of the instruction: forward
// for JUMP, CMP_JUMP and FCMP_JUMP, backward for LOOP and CMP_LOOP; a target is an instruction
// start or the IR length itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/values/value.h"

namespace tarvik {

enum JitOp : u8 {
#define JIT_OP(number, name, ...) IR_##name,
#include "jit/ir.def"
};

constexpr u32 JIT_OP_COUNT = 0
#define JIT_OP(...) +1
#include "jit/ir.def"
    ;

// The numbers are stored: every entry's number is its position in the list.
#define JIT_OP(number, name, ...) static_assert(IR_##name == number, "JIT IR operation " #name " moved");
#include "jit/ir.def"
static_assert(JIT_OP_COUNT == 76, "the JIT IR operation count is part of the stored format");

// The operand kinds of JIT_OP_TABLE and their sizes in bytes.
enum JitOpKind : u8 {
    JIT_KIND_NONE = 0,  // no operand; ends a row
    JIT_KIND_IREG = 1,  // int register number
    JIT_KIND_FREG = 2,  // float register number
    JIT_KIND_U8 = 3,    // unsigned byte: constant index, slot, helper number, tag, width, half a u16
    JIT_KIND_OPER = 4,  // JitArithOp or JitCondCode
    JIT_KIND_I8 = 5,    // signed 8-bit immediate
    JIT_KIND_U64 = 6,   // integer immediate, bits of a double, or a name hash
    JIT_KIND_D16 = 7,   // u16 jump displacement
};
constexpr u32 JIT_KIND_COUNT = 8;
inline constexpr u8 JIT_KIND_SIZES[JIT_KIND_COUNT] = {0, 1, 1, 1, 1, 1, 8, 2};

// What an operand is and, for a register, how its operation uses it (see jit/ir.def). The
// register-class check of the verifier reads the uses; everything else reads the kinds.
enum JitOperand : u8 {
    JIT_OPND_DST_INT,     // writes an untagged int, bool or char
    JIT_OPND_DST_OWNED,   // writes a Value the function owns (a new reference)
    JIT_OPND_DST_FIELD,   // writes a Value borrowed from a field
    JIT_OPND_DST_CONST,   // writes a Value of the constant pool (borrowed for the whole call)
    JIT_OPND_DST_FLOAT,   // writes a double
    JIT_OPND_DST_IMM,     // writes the immediate: the word 0 (also the null Value) or an int
    JIT_OPND_DST_COPY,    // writes the class of the register it copies
    JIT_OPND_DST_ZERO,    // writes the word 0
    JIT_OPND_DST_HELPER,  // writes the result of the helper named by the U8 operand
    JIT_OPND_INT,         // reads an untagged scalar
    JIT_OPND_WORD,        // reads any int-file word (compared or copied, never dereferenced)
    JIT_OPND_REF,         // reads a Value it dereferences or hands on
    JIT_OPND_FLOAT,       // reads a double
    JIT_OPND_RET,         // the returned register, read by the declared return type
    JIT_OPND_HELPER_ARG,  // an argument of the helper named by the U8 operand
    JIT_OPND_U8,
    JIT_OPND_OPER,
    JIT_OPND_I8,
    JIT_OPND_U64,
    JIT_OPND_D16,
};

// A destination: the operation writes the register.
constexpr bool jit_operand_writes(JitOperand o) {
    return o == JIT_OPND_DST_INT || o == JIT_OPND_DST_OWNED || o == JIT_OPND_DST_FIELD || o == JIT_OPND_DST_CONST ||
           o == JIT_OPND_DST_FLOAT || o == JIT_OPND_DST_IMM || o == JIT_OPND_DST_COPY || o == JIT_OPND_DST_ZERO ||
           o == JIT_OPND_DST_HELPER;
}

// A destination of a Value (a reference, or an immediate Value).
constexpr bool jit_operand_writes_value(JitOperand o) {
    return o == JIT_OPND_DST_OWNED || o == JIT_OPND_DST_FIELD || o == JIT_OPND_DST_CONST;
}

constexpr JitOpKind jit_operand_kind(JitOperand operand) {
    switch (operand) {
    case JIT_OPND_DST_FLOAT: case JIT_OPND_FLOAT: return JIT_KIND_FREG;
    case JIT_OPND_U8: return JIT_KIND_U8;
    case JIT_OPND_OPER: return JIT_KIND_OPER;
    case JIT_OPND_I8: return JIT_KIND_I8;
    case JIT_OPND_U64: return JIT_KIND_U64;
    case JIT_OPND_D16: return JIT_KIND_D16;
    default: return JIT_KIND_IREG;
    }
}

// Flags of a JIT_OP_TABLE row.
enum : u8 {
    JIT_OPF_CALLS = 0x1,     // calls out of the generated code
    JIT_OPF_VARIABLE = 0x2,  // length given by a count byte; all six kinds 0
};

// A row of JIT_OP_TABLE: six kind bytes (a 0 ends the list) and the flags byte.
struct JitOpRow {
    u8 kinds[6];
    u8 flags;
};
static_assert(sizeof(JitOpRow) == 7, "a JIT_OP_TABLE row is 7 bytes");

// A row's operand uses, in encoding order.
struct JitOpOperands {
    u8 count;
    JitOperand operands[6];
};

template <typename... Flag>
constexpr u8 jit_op_flags(Flag... flag) {
    return u8((0 | ... | int(flag)));
}

// The list's short names with their prefix: JIT_PREFIX_EACH(JIT_OPND_, INT, REF) is
// JIT_OPND_INT, JIT_OPND_REF; JIT_ARG_COUNT(INT, REF) is 2. Up to six names.
#define JIT_SEVENTH(a1, a2, a3, a4, a5, a6, n, ...) n
#define JIT_ARG_COUNT(...) JIT_SEVENTH(__VA_ARGS__ __VA_OPT__(,) 6, 5, 4, 3, 2, 1, 0)
#define JIT_PREFIX1(p, a) p##a
#define JIT_PREFIX2(p, a, b) p##a, p##b
#define JIT_PREFIX3(p, a, b, c) p##a, p##b, p##c
#define JIT_PREFIX4(p, a, b, c, d) p##a, p##b, p##c, p##d
#define JIT_PREFIX5(p, a, b, c, d, e) p##a, p##b, p##c, p##d, p##e
#define JIT_PREFIX6(p, a, b, c, d, e, f) p##a, p##b, p##c, p##d, p##e, p##f
#define JIT_PREFIX_EACH(p, ...)                                                                \
    __VA_OPT__(JIT_SEVENTH(__VA_ARGS__, JIT_PREFIX6, JIT_PREFIX5, JIT_PREFIX4, JIT_PREFIX3, \
                           JIT_PREFIX2, JIT_PREFIX1, )(p, __VA_ARGS__))
#define JIT_OPERANDS(...) {JIT_ARG_COUNT(__VA_ARGS__), {JIT_PREFIX_EACH(JIT_OPND_, __VA_ARGS__)}}
#define JIT_FLAGS(...) jit_op_flags(JIT_PREFIX_EACH(JIT_OPF_, __VA_ARGS__))

#define JIT_OP(number, name, length, operands, flags, calls, meaning) JIT_OPERANDS operands,
inline constexpr JitOpOperands JIT_OP_OPERANDS[JIT_OP_COUNT] = {
#include "jit/ir.def"
};

namespace jit_ir_detail {
constexpr JitOpRow op_row(const JitOpOperands& operands, u8 flags) {
    JitOpRow row{};
    for (u32 i = 0; i < operands.count; i++) row.kinds[i] = u8(jit_operand_kind(operands.operands[i]));
    row.flags = flags;
    return row;
}
}  // namespace jit_ir_detail

// JIT_OP_TABLE: 76 rows of 7 bytes, indexed by opcode.
#define JIT_OP(number, name, length, operands, flags, calls, meaning) \
    jit_ir_detail::op_row(JIT_OPERANDS operands, JIT_FLAGS flags),
inline constexpr JitOpRow JIT_OP_TABLE[JIT_OP_COUNT] = {
#include "jit/ir.def"
};

#undef JIT_FLAGS
#undef JIT_OPERANDS
#undef JIT_PREFIX_EACH
#undef JIT_PREFIX6
#undef JIT_PREFIX5
#undef JIT_PREFIX4
#undef JIT_PREFIX3
#undef JIT_PREFIX2
#undef JIT_PREFIX1
#undef JIT_ARG_COUNT
#undef JIT_SEVENTH

// The operation names of the listing.
#define JIT_OP(number, name, ...) #name,
inline constexpr const char* JIT_OP_NAMES[JIT_OP_COUNT] = {
#include "jit/ir.def"
};

// Every operation's meaning in one line.
#define JIT_OP(number, name, length, operands, flags, calls, meaning) meaning,
inline constexpr const char* JIT_OP_MEANINGS[JIT_OP_COUNT] = {
#include "jit/ir.def"
};

// Whole instruction lengths; for a VARIABLE operation the length with a count of 0.
#define JIT_OP(number, name, length, ...) length,
inline constexpr u8 JIT_OP_LENGTHS[JIT_OP_COUNT] = {
#include "jit/ir.def"
};

// Every fixed row's operand sizes add up to its length; the variable rows list no operands,
// carry CALLS and VARIABLE and have the base length of their call layout.
consteval bool jit_op_table_consistent() {
    for (u32 op = 0; op < JIT_OP_COUNT; op++) {
        const JitOpRow& row = JIT_OP_TABLE[op];
        u32 size = 1;
        bool ended = false;
        for (u8 kind : row.kinds) {
            if (kind == JIT_KIND_NONE) ended = true;
            else if (ended) return false;  // a kind after the end of the list
            size += JIT_KIND_SIZES[kind];
        }
        if (row.flags & JIT_OPF_VARIABLE) {
            if (JIT_OP_OPERANDS[op].count != 0 || row.flags != (JIT_OPF_CALLS | JIT_OPF_VARIABLE)) return false;
        } else if (size != JIT_OP_LENGTHS[op]) {
            return false;
        }
    }
    return true;
}
static_assert(jit_op_table_consistent(), "JIT IR table: operand sizes disagree with lengths");

// Operators (kind 4 of ARITH_II, ARITH_IMM8 and ARITH_FF).
enum JitArithOp : u8 {
    JIT_ADD = 0,
    JIT_SUB = 1,
    JIT_MUL = 2,
    JIT_DIV = 3,
    JIT_MOD = 4,
    JIT_POW = 5,
    JIT_AND = 6,
    JIT_OR = 7,
    JIT_XOR = 8,
    JIT_SHL = 9,
    JIT_SHR = 10,
};
constexpr u32 JIT_ARITH_OP_COUNT = 11;
inline constexpr const char* JIT_ARITH_OP_NAMES[JIT_ARITH_OP_COUNT] = {
    "ADD", "SUB", "MUL", "DIV", "MOD", "POW", "AND", "OR", "XOR", "SHL", "SHR"};

// Conditions (kind 4 of the compare-and-jump operations); integer comparisons are signed.
enum JitCondCode : u8 {
    JIT_EQ = 0,
    JIT_NEQ = 1,
    JIT_LT = 2,
    JIT_GT = 3,
    JIT_LE = 4,
    JIT_GE = 5,
};
constexpr u32 JIT_COND_COUNT = 6;
inline constexpr const char* JIT_COND_NAMES[JIT_COND_COUNT] = {"EQ", "NEQ", "LT", "GT", "LE", "GE"};

// Register numbers the verifier admits: 0 .. JIT_IR_MAX_REGISTERS - 1.
constexpr u32 JIT_IR_MAX_REGISTERS = 64;
// Helper numbers the verifier admits: 0 .. JIT_IR_MAX_HELPER (the helper table's 15 slots).
constexpr u32 JIT_IR_MAX_HELPER = 14;
// The placeholder of a forward jump whose target is not known yet.
constexpr u16 JIT_JUMP_PLACEHOLDER = 0xFFFF;

// The layouts of the six call operations, after the opcode:
//   CALL, THISCALL, SUPERCALL  dst, n, n argument registers, u64 name hash          n + 11
//   SCALL                      dst, n, n registers, u64 class hash, u64 method hash n + 19
//   OBJCALL                    dst, object, n, n registers, class hash, method hash n + 20
//   CALL_GENERIC               dst, n, result kind, n argument kinds, n registers,
//                              u8 module number, u8 function number                  2n + 6
// count_at is the offset of the count byte from the opcode; an instruction is
// fixed + per_argument * n bytes long.
struct JitCallLayout {
    u8 count_at;
    u8 fixed;
    u8 per_argument;
};
constexpr JitCallLayout jit_call_layout(u8 op) {
    switch (op) {
    case IR_CALL: case IR_THISCALL: case IR_SUPERCALL: return {2, 11, 1};
    case IR_SCALL: return {2, 19, 1};
    case IR_OBJCALL: return {3, 20, 1};
    case IR_CALL_GENERIC: return {2, 6, 2};
    default: return {0, 0, 0};
    }
}
consteval bool jit_call_layouts_consistent() {
    for (u32 op = 0; op < JIT_OP_COUNT; op++)
        if ((JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) && jit_call_layout(u8(op)).fixed != JIT_OP_LENGTHS[op])
            return false;
    return true;
}
static_assert(jit_call_layouts_consistent(), "JIT IR table: a call layout disagrees with its length");

// CALL_GENERIC argument kinds: how register i becomes the Value handed to the native.
enum JitArgKind : u8 {
    JIT_ARG_VALUE = 0,  // the register holds a Value, passed unchanged
    JIT_ARG_INT = 1,    // untagged int, tagged (r << 2) | 1
    JIT_ARG_BOOL = 2,   // untagged bool, tagged (r << 2) | 2
    JIT_ARG_CHAR = 3,   // untagged code point, tagged (r << 2) | 3
    JIT_ARG_FLOAT = 4,  // a float register, boxed for the call and released after it
};
constexpr u32 JIT_ARG_KIND_COUNT = 5;
// CALL_GENERIC result kinds: which trampoline converts the native's result.
enum JitResultKind : u8 {
    JIT_RESULT_INT = 0,    // untagged integer in an int register
    JIT_RESULT_FLOAT = 1,  // double in a float register
    JIT_RESULT_VALUE = 2,  // an owned Value in an int register
};
constexpr u32 JIT_RESULT_KIND_COUNT = 3;

// The operands of one call operation, decoded.
struct JitCallOperands {
    u8 op;
    u8 dst;
    u8 object;            // OBJCALL's object register, else 0
    u8 argc;
    const u8* args;       // argc argument registers
    const u8* arg_kinds;  // CALL_GENERIC: argc JitArgKind bytes, else null
    u8 result_kind;       // CALL_GENERIC
    u8 module;            // CALL_GENERIC: registry module number
    u8 function;          // CALL_GENERIC: registry function number
    u64 class_hash;       // SCALL, OBJCALL
    u64 name_hash;        // the callee's (method's) name hash; 0 for CALL_GENERIC
    u32 length;           // the whole instruction
};

inline u16 jit_read_u16(const u8* p) { return u16(p[0] | (p[1] << 8)); }
inline u64 jit_read_u64(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
    return v;  // little-endian hosts only (as the bytecode readers)
}

// The number of operand bytes of the instruction whose opcode is `op` and whose first operand
// byte is at `operand_position` (the opcode's offset + 1): the sum of a fixed operation's
// kind sizes, or n + 10 (CALL, THISCALL, SUPERCALL), n + 18 (SCALL), 2n + 5 (CALL_GENERIC),
// n + 19 (OBJCALL) with n the count byte. -1 for an opcode above 75 or when the count byte
// lies at or beyond `length`. Does not check that the rest of the instruction fits.
i32 jit_ir_operand_bytes(u8 op, const u8* ir, u32 operand_position, u32 length);

// The length of the instruction at `offset`, or 0 when the opcode is above 75 or the
// instruction does not fit in `length` bytes.
u32 jit_ir_instruction_length(const u8* ir, u32 length, u32 offset);

// The target of the jump at `offset` (JUMP, LOOP, CMP_JUMP, FCMP_JUMP, CMP_LOOP): the end of
// the instruction plus the displacement, minus it for LOOP and CMP_LOOP. -1 when the
// instruction is no jump, does not fit, or jumps back past offset 0.
i64 jit_ir_jump_target(const u8* ir, u32 length, u32 offset);

// Decodes the call operation at `offset`: false when it is none or does not fit.
bool jit_decode_call(const u8* ir, u32 length, u32 offset, JitCallOperands* out);

// The highest register number named by any register operand (the kind-1 and kind-2 operands
// of the fixed operations; the destination, OBJCALL's object and every argument register of
// the calls, CALL_GENERIC's kind bytes excluded), or -1 when none is. The walk stops at a
// malformed instruction.
i32 jit_ir_highest_register(const u8* ir, u32 length);

// ---- Verifier and listing (jit/ir_verify.cpp, jit/ir_dump.cpp) ----------------------------

// Checks the structure of IR that comes from outside the compiler: every instruction fits,
// opcodes are at most 75, registers below 64, helper numbers at most 14, and every jump
// lands on an instruction start or on the end. 1 when well formed, else 0 (also for a null
// IR or a length of 0). `registers`, when not null, is set to 0 first and on success to the
// highest register number + 1 (0 when the IR names none). Safe on any bytes: it never reads
// past `length`.
i32 verify_jit_ir(const u8* ir, u32 length, u8* registers);

// What an IR is checked against: the declared types of its function (parameter i arrives in
// register i by param_masks[i], RET reads its register by return_mask) and, when known, the
// chunk's constant pool that CONST loads from.
struct JitIrSignature {
    u32 arity;               // parameters, at most 16
    const u32* param_masks;  // arity TypeMasks (TYPE_OPTIONAL allowed); may be null when arity is 0
    u32 return_mask;         // TYPE_ANY when not declared
    const Value* constants = nullptr;  // the pool; null: CONST gives a Value of unknown kind
    u32 constant_count = 0;
};

// The register-class check of well-formed IR (call verify_jit_ir first): follows every path
// and refuses IR in which a register is read as a class other than the one its writers (or
// the parameter's declared type) gave it on every path to the read: an untagged int or a
// float where a Value is dereferenced or handed on, a Value where an untagged int or a float
// is read, a register that some path leaves unwritten where a Value is read. With the pool
// given, a CONST must name one of its constants, and an immediate constant (an int, bool or
// char Value, no cell) counts as no reference. Classes that the
// IR alone cannot tell (the results of script calls, parameters of mixed scalar and
// reference types) are left to the code generator, which resolves the callee and the
// parameters.
bool verify_jit_ir_classes(const u8* ir, u32 length, const JitIrSignature& signature);

// Prints the IR listing to `out`, every line after `prefix`: the header
// "── JIT IR  (regs=%u  ir_bytes=%u) ──", then one line per instruction with its offset, name
// and operands, and a size cross-check line wherever the listing's decoding of an instruction
// and jit_ir_operand_bytes disagree. Nothing for a null IR or a length of 0. Never reads past
// `length`: a truncated last instruction ends the listing with a truncation line.
void dump_jit_ir(const u8* ir, u32 length, u8 registers, FILE* out, const char* prefix);

}  // namespace tarvik
