// The instruction set: 173 one-byte opcodes with packed little-endian operands. The list of
// opcodes is runtime/bytecode/opcodes.def; from it come the Opcode enum, OPCODE_TABLE (every opcode's
// name, operand layout, length and operand-stack effect) and OPCODE_MEANINGS, which the
// validator, the disassembler, the test assembler and later the compiler, the loader, the JIT
// and the debugger all read. Opcode numbers and operand layouts are a stored format (bytecode
// files): neither may move.
#pragma once

#include <bit>
#include <cstring>

#include <cstdint>
#include "runtime/values/value.h"

namespace tarvik {

enum Opcode : u8 {
#define TV_OPCODE(number, name, ...) OP_##name,
#include "runtime/bytecode/opcodes.def"
};

constexpr u32 OPCODE_COUNT = 0
#define TV_OPCODE(...) +1
#include "runtime/bytecode/opcodes.def"
    ;

// The numbers are stored: every entry's number is its position in the list, and the count
// and a few numbers are pinned here besides.
#define TV_OPCODE(number, name, ...) static_assert(OP_##name == number, "opcode " #name " moved");
#include "runtime/bytecode/opcodes.def"
static_assert(OPCODE_COUNT == 173, "the opcode count is part of the stored format");
static_assert(OP_NOP == 0 && OP_ADD == 17 && OP_JUMP_TABLE == 43 && OP_CALL == 91 &&
              OP_TRY_BEGIN == 114 && OP_EXPORT == 140 && OP_FILENAME == 146 &&
              OP_CONCAT == 156 && OP_CALL_GLOBAL == 171 && OP_CONCAT_N == 172);

// Operand of the fused arithmetic forms; same order as the binary operator opcodes ADD..SHR.
enum ArithOp : u8 {
    ARITH_ADD = 0,
    ARITH_SUB = 1,
    ARITH_MUL = 2,
    ARITH_DIV = 3,
    ARITH_MOD = 4,
    ARITH_POW = 5,
    ARITH_AND = 6,
    ARITH_OR = 7,
    ARITH_XOR = 8,
    ARITH_SHL = 9,
    ARITH_SHR = 10,
};
constexpr u32 ARITH_OP_COUNT = 11;

// Operand of the compare-and-jump forms; same order as apply_comparison's operator numbers.
enum CompareKind : u8 {
    CMP_EQ = 0,
    CMP_NE = 1,
    CMP_LT = 2,
    CMP_GT = 3,
    CMP_LE = 4,
    CMP_GE = 5,
};
constexpr u32 COMPARE_KIND_COUNT = 6;

constexpr u32 MAX_CALL_ARGUMENTS = 16;  // arguments of one call, a receiver counted
constexpr u32 CONCAT_N_MIN = 2;
constexpr u32 CONCAT_N_MAX = 16;
constexpr u8 FOREACH_NO_KEY = 255;  // FOREACH key register meaning "no key register"

// What one operand is. The kind fixes its size and how readers treat it.
enum OperandKind : u8 {
    OPND_REG,        // u8 register (below MAX_LOCALS)
    OPND_REG_OPT,    // u8 register, or 255 for none (FOREACH key)
    OPND_ARGC,       // u8 argument count (at most MAX_CALL_ARGUMENTS)
    OPND_COUNT8,     // u8 operand count (CONCAT_N)
    OPND_ARITH,      // u8 ArithOp
    OPND_CMP,        // u8 CompareKind
    OPND_MODULE,     // u8 builtin module number
    OPND_FUNCTION,   // u8 builtin function number
    OPND_INDEX8,     // u8 immediate element index (the *_LC array and block forms)
    OPND_U8,         // u8 plain number (TRY_LEAVE kind and levels)
    OPND_I8,         // i8 immediate
    OPND_I16,        // i16 immediate
    OPND_I32,        // i32 immediate
    OPND_F32,        // f32 immediate
    OPND_CHAR32,     // u32 code point
    OPND_CONST,      // u16 index into the constant pool
    OPND_COUNT16,    // u16 count (BUILD_OBJECT pairs, BUILD_ARRAY elements)
    OPND_MASK16,     // u16 element TypeMask (BUILD_ARRAY)
    OPND_MASK32,     // i32 TypeMask (EXPORT)
    OPND_LINE,       // u16 source line
    OPND_CODE16,     // u16 breakpoint code
    OPND_SLOT,       // u16 field, member or constant slot of a class
    OPND_JUMP_FWD,   // u16 offset forward from the next instruction
    OPND_JUMP_BACK,  // u16 offset backward from the next instruction (LOOP)
    OPND_JUMP_ABS,   // u16 absolute offset from the start of the code
    OPND_CASES,      // u8 n, n x u16 absolute case target, u16 absolute default (JUMP_TABLE)
    OPND_CAPTURES,   // u8 n, n x (u16 name constant, u8 register) (FN_CAPTURE)
    OPERAND_KIND_COUNT
};

// Bytes of a fixed-size operand; for OPND_CASES and OPND_CAPTURES the size of the count
// byte plus the fixed tail (the default target of a table).
constexpr u32 operand_kind_size(OperandKind k) {
    switch (k) {
    case OPND_REG: case OPND_REG_OPT: case OPND_ARGC: case OPND_COUNT8: case OPND_ARITH:
    case OPND_CMP: case OPND_MODULE: case OPND_FUNCTION: case OPND_INDEX8: case OPND_U8:
    case OPND_I8:
        return 1;
    case OPND_I16: case OPND_CONST: case OPND_COUNT16: case OPND_MASK16: case OPND_LINE:
    case OPND_CODE16: case OPND_SLOT: case OPND_JUMP_FWD: case OPND_JUMP_BACK:
    case OPND_JUMP_ABS:
        return 2;
    case OPND_I32: case OPND_F32: case OPND_CHAR32: case OPND_MASK32:
        return 4;
    case OPND_CASES:
        return 3;  // count byte and default target
    case OPND_CAPTURES:
        return 1;  // count byte
    default:
        return 0;
    }
}

// How an instruction changes the operand-stack depth when it falls through.
enum StackEffectKind : u8 {
    EFFECT_FIXED,          // by `stack_effect`
    EFFECT_ONE_MINUS_2N,   // 1 - 2n (BUILD_OBJECT, n = the pair count)
    EFFECT_ONE_MINUS_N,    // 1 - n (BUILD_ARRAY, CONCAT_N)
    EFFECT_MINUS_ARGC,     // -argc (the callee or receiver and the arguments give one result)
    EFFECT_ONE_MINUS_ARGC, // 1 - argc (the arguments give one result)
};

// Opcode properties.
enum : u8 {
    OPF_NO_FALLTHROUGH = 0x1,  // control never reaches the next instruction
    OPF_SLOT_FORM = 0x2,       // a slot form that only run-time rewriting of validated code
                               // makes; the validator refuses it
    OPF_VARIABLE = 0x4,        // length depends on a count operand
    OPF_BRANCH = 0x8,          // carries jump targets
};

struct OpcodeInfo {
    const char* name;
    u8 length;         // total bytes; for OPF_VARIABLE opcodes the length with a count of 0
    u8 operand_count;
    OperandKind operands[5];
    int8_t stack_effect;  // for EFFECT_FIXED
    StackEffectKind effect_kind;
    u8 flags;
};

// The OR of an entry's flags (0 for none).
template <typename... Flag>
constexpr u8 opcode_flags(Flag... flag) {
    return u8((0 | ... | int(flag)));
}

// The list's short names with their prefix: TV_PREFIX_EACH(OPND_, REG, CMP) is OPND_REG,
// OPND_CMP; TV_ARG_COUNT(REG, CMP) is 2. Up to five names.
#define TV_SIXTH(a1, a2, a3, a4, a5, n, ...) n
#define TV_ARG_COUNT(...) TV_SIXTH(__VA_ARGS__ __VA_OPT__(,) 5, 4, 3, 2, 1, 0)
#define TV_PREFIX1(p, a) p##a
#define TV_PREFIX2(p, a, b) p##a, p##b
#define TV_PREFIX3(p, a, b, c) p##a, p##b, p##c
#define TV_PREFIX4(p, a, b, c, d) p##a, p##b, p##c, p##d
#define TV_PREFIX5(p, a, b, c, d, e) p##a, p##b, p##c, p##d, p##e
#define TV_PREFIX_EACH(p, ...)                                                             \
    __VA_OPT__(TV_SIXTH(__VA_ARGS__, TV_PREFIX5, TV_PREFIX4, TV_PREFIX3, TV_PREFIX2, \
                        TV_PREFIX1, )(p, __VA_ARGS__))
#define TV_OPERANDS(...) TV_ARG_COUNT(__VA_ARGS__), {TV_PREFIX_EACH(OPND_, __VA_ARGS__)}
#define TV_FLAGS(...) opcode_flags(TV_PREFIX_EACH(OPF_, __VA_ARGS__))
#define TV_OPCODE(number, name, meaning, length, operands, effect, kind, flags) \
    {#name, length, TV_OPERANDS operands, effect, EFFECT_##kind, TV_FLAGS flags},
inline constexpr OpcodeInfo OPCODE_TABLE[OPCODE_COUNT] = {
#include "runtime/bytecode/opcodes.def"
};
#undef TV_FLAGS
#undef TV_OPERANDS
#undef TV_PREFIX_EACH
#undef TV_PREFIX5
#undef TV_PREFIX4
#undef TV_PREFIX3
#undef TV_PREFIX2
#undef TV_PREFIX1
#undef TV_ARG_COUNT
#undef TV_SIXTH

// Every opcode's meaning in one line, for listings, the debugger and documentation. Apart from
// OPCODE_TABLE so that the table the validator walks stays small.
#define TV_OPCODE(number, name, meaning, ...) meaning,
inline constexpr const char* OPCODE_MEANINGS[OPCODE_COUNT] = {
#include "runtime/bytecode/opcodes.def"
};

// Every row's operand sizes add up to its length: the layouts and the lengths cannot drift.
consteval bool opcode_table_consistent() {
    for (u32 op = 0; op < OPCODE_COUNT; op++) {
        const OpcodeInfo& info = OPCODE_TABLE[op];
        u32 size = 1;
        for (u32 i = 0; i < info.operand_count; i++) size += operand_kind_size(info.operands[i]);
        if (size != info.length) return false;
        bool variable = false;
        for (u32 i = 0; i < info.operand_count; i++)
            if (info.operands[i] == OPND_CASES || info.operands[i] == OPND_CAPTURES) variable = true;
        if (variable != ((info.flags & OPF_VARIABLE) != 0)) return false;
    }
    return true;
}
static_assert(opcode_table_consistent(), "opcode table: operand sizes disagree with lengths");
static_assert(OPCODE_TABLE[OP_CONCAT_N].length == 2 && OPCODE_TABLE[OP_FOREACH].length == 7);

// Byte offsets of the count bytes of the two variable-length instructions.
constexpr u32 JUMP_TABLE_COUNT_OFFSET = 9;
constexpr u32 FN_CAPTURE_COUNT_OFFSET = 3;

// The opcode's name; for 173 and above prints "unknown %d\n" on standard output and returns
// "UNKNOWN_OP".
const char* opcode_name(u32 op);

// The byte length of the instruction at ip: 0 when ip >= length, for an opcode above 172, and
// for JUMP_TABLE or FN_CAPTURE whose count byte lies at or beyond length. It does not check
// that the rest of the instruction fits; callers compare ip + result with length.
inline u32 instruction_length(const u8* code, u32 length, u32 ip) {
    if (ip >= length) return 0;
    u8 op = code[ip];
    if (op >= OPCODE_COUNT) return 0;
    if (op == OP_JUMP_TABLE) {
        if (u64(ip) + JUMP_TABLE_COUNT_OFFSET >= length) return 0;
        return 12 + 2 * u32(code[ip + JUMP_TABLE_COUNT_OFFSET]);
    }
    if (op == OP_FN_CAPTURE) {
        if (u64(ip) + FN_CAPTURE_COUNT_OFFSET >= length) return 0;
        return 4 + 3 * u32(code[ip + FN_CAPTURE_COUNT_OFFSET]);
    }
    return OPCODE_TABLE[op].length;
}

// ADD .. SHR for 0..10, "?" above.
const char* arith_op_name(u8 op);
// "==", "!=", "<", ">", "<=", ">=" for 0..5, "?" above.
const char* compare_kind_text(u8 kind);

// Little-endian operand readers (unaligned): one load each, shared by the interpreter, the
// disassembler and the validator.
static_assert(std::endian::native == std::endian::little, "operands are read as native words");
inline u16 read_u16_le(const u8* p) {
    u16 v;
    memcpy(&v, p, 2);
    return v;
}
inline u32 read_u32_le(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
inline int16_t read_i16_le(const u8* p) { return int16_t(read_u16_le(p)); }
inline i32 read_i32_le(const u8* p) { return i32(read_u32_le(p)); }
// The value of one fixed-size operand at p: registers, counts and indexes unsigned,
// immediates sign-extended, an f32 as its bit pattern. The count byte of OPND_CASES and
// OPND_CAPTURES is read as a u8.
inline i64 read_operand(OperandKind kind, const u8* p) {
    switch (kind) {
    case OPND_I8: return int8_t(p[0]);
    case OPND_I16: return int16_t(read_u16_le(p));
    case OPND_I32: case OPND_MASK32: return read_i32_le(p);
    case OPND_F32: case OPND_CHAR32: return read_u32_le(p);
    default:
        return operand_kind_size(kind) == 2 ? i64(read_u16_le(p)) : i64(p[0]);
    }
}
// Reads four bytes little-endian at *ip and advances *ip by 4 (the disassembler's reader).
inline i32 read_i32_le(const u8* code, i32* ip) {
    i32 v = read_i32_le(code + *ip);
    *ip += 4;
    return v;
}

}  // namespace tarvik
