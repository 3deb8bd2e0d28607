// The instruction set: 173 one-byte opcodes with packed little-endian operands. One table
// (OPCODE_TABLE) gives every opcode's name, operand layout, length and operand-stack effect;
// the validator, the disassembler, the test assembler and later the compiler, the loader,
// the JIT and the debugger all read it. Opcode numbers and operand layouts are a stored
// format (bytecode files): neither may move.
#pragma once

#include <cstdint>
#include "runtime/value.h"

namespace tarvik {

enum Opcode : u8 {
    OP_NOP = 0,
    OP_CONSTANT = 1,
    OP_NIL = 2,
    OP_TRUE = 3,
    OP_FALSE = 4,
    OP_ONE = 5,
    OP_NEG_ONE = 6,
    OP_IMM8 = 7,
    OP_IMM16 = 8,
    OP_IMM32 = 9,
    OP_IMM_F32 = 10,
    OP_IMM_CHAR = 11,
    OP_POP = 12,
    OP_DUP = 13,
    OP_NEG = 14,
    OP_NOT = 15,
    OP_BITNOT = 16,
    OP_ADD = 17,
    OP_SUB = 18,
    OP_MUL = 19,
    OP_DIV = 20,
    OP_MOD = 21,
    OP_POW = 22,
    OP_AND = 23,
    OP_OR = 24,
    OP_XOR = 25,
    OP_SHL = 26,
    OP_SHR = 27,
    OP_IS_NIL = 28,
    OP_IS_NOT_NIL = 29,
    OP_EQUAL = 30,
    OP_NOT_EQUAL = 31,
    OP_LESS = 32,
    OP_LESS_EQUAL = 33,
    OP_GREATER = 34,
    OP_GREATER_EQUAL = 35,
    OP_APPROX_EQ = 36,
    OP_CMP_IS = 37,
    OP_JUMP_IF_FALSE = 38,
    OP_JUMP_IF_TRUE = 39,
    OP_JUMP = 40,
    OP_LOOP = 41,
    OP_NULL_COALESCING = 42,
    OP_JUMP_TABLE = 43,
    OP_CMP_JUMP_LL = 44,
    OP_CMP_JUMP_LC = 45,
    OP_DEFINE_GLOBAL = 46,
    OP_GET_GLOBAL = 47,
    OP_SET_GLOBAL = 48,
    OP_GET_LOCAL = 49,
    OP_SET_LOCAL = 50,
    OP_GET_LOCAL0 = 51,
    OP_GET_LOCAL1 = 52,
    OP_GET_LOCAL2 = 53,
    OP_GET_LOCAL3 = 54,
    OP_SET_LOCAL0 = 55,
    OP_SET_LOCAL1 = 56,
    OP_SET_LOCAL2 = 57,
    OP_SET_LOCAL3 = 58,
    OP_INC_LOCAL = 59,
    OP_DEC_LOCAL = 60,
    OP_ARITH_LC = 61,
    OP_ARITH_LL = 62,
    OP_ARITH_L = 63,
    OP_ARITH_IMM8 = 64,
    OP_GET_PROPERTY = 65,
    OP_SET_PROPERTY = 66,
    OP_GET_INDEX = 67,
    OP_SET_INDEX = 68,
    OP_GET_ARR_LC = 69,
    OP_GET_ARR_LL = 70,
    OP_GET_ARR_LI = 71,
    OP_GET_INDEX_LOCAL = 72,
    OP_SET_ARR_LC = 73,
    OP_SET_ARR_LL = 74,
    OP_SET_ARR_LLC = 75,
    OP_SET_ARR_LLL = 76,
    OP_SET_INDEX_LOCAL = 77,
    OP_ARITH_ELC = 78,
    OP_ARITH_ELL = 79,
    OP_SET_OBJ_L = 80,
    OP_SET_OBJ_LL = 81,
    OP_GET_THIS_PROP = 82,
    OP_SET_THIS_PROP = 83,
    OP_THIS_ARITH_L = 84,
    OP_THIS_ARITH_C = 85,
    OP_LOCAL_ARR_LC = 86,
    OP_LOCAL_ARR_LL = 87,
    OP_BUILD_OBJECT = 88,
    OP_BUILD_ARRAY = 89,
    OP_MAKE_CONST = 90,
    OP_CALL = 91,
    OP_CALL_TYPED = 92,
    OP_CALL_SELF = 93,
    OP_TAIL_SELF = 94,
    OP_TAIL_CALL = 95,
    OP_RETURN = 96,
    OP_RETURN_NONE = 97,
    OP_RETURN_NIL = 98,
    OP_RETURN_L = 99,
    OP_FN = 100,
    OP_FN_CAPTURE = 101,
    OP_YIELD = 102,
    OP_AWAIT = 103,
    OP_INVOKE = 104,
    OP_THIS_INVOKE = 105,
    OP_BIND_THIS = 106,
    OP_PUSH_BUILTIN = 107,
    OP_CALL0_BUILTIN = 108,
    OP_CALL1_BUILTIN = 109,
    OP_CALL2_BUILTIN = 110,
    OP_CALL3_BUILTIN = 111,
    OP_CALL4_BUILTIN = 112,
    OP_CALL5_BUILTIN = 113,
    OP_TRY_BEGIN = 114,
    OP_TRY_END = 115,
    OP_CATCH_BEGIN = 116,
    OP_CATCH_END = 117,
    OP_FINALLY_BEGIN = 118,
    OP_FINALLY_END = 119,
    OP_TRY_LEAVE = 120,
    OP_THROW = 121,
    OP_FOREACH = 122,
    OP_ITER_BEGIN = 123,
    OP_ITER_NEXT = 124,
    OP_LEN = 125,
    OP_TYPE = 126,
    OP_IS_ARRAY = 127,
    OP_IS_OBJECT = 128,
    OP_HAS_KEY = 129,
    OP_TO_STRING = 130,
    OP_TO_INT = 131,
    OP_TO_FLOAT = 132,
    OP_TO_CHAR = 133,
    OP_TO_I8 = 134,
    OP_TO_U8 = 135,
    OP_TO_I16 = 136,
    OP_TO_U16 = 137,
    OP_TO_I32 = 138,
    OP_TO_U32 = 139,
    OP_EXPORT = 140,
    OP_NEW = 141,
    OP_SUPER = 142,
    OP_GUARD = 143,
    OP_LINE = 144,
    OP_FUNCNAME = 145,
    OP_FILENAME = 146,
    OP_BREAKPOINT = 147,
    OP_GET_BLK_LC = 148,
    OP_GET_BLK_LL = 149,
    OP_SET_BLK_LC = 150,
    OP_SET_BLK_LL = 151,
    OP_SET_BLK_LLC = 152,
    OP_SET_BLK_LLL = 153,
    OP_LOCAL_BLK_LC = 154,
    OP_LOCAL_BLK_LL = 155,
    OP_CONCAT = 156,
    OP_ARITH_FMA_LLL = 157,
    OP_INVOKE_INSTANCE = 158,
    OP_CMP_JUMP_LC32 = 159,
    OP_INVOKE_GLOBAL = 160,
    OP_GET_LOCAL_PROP = 161,
    OP_GET_THIS_SLOT = 162,
    OP_SET_THIS_SLOT = 163,
    OP_GET_THIS_CONST = 164,
    OP_THIS_ARITH_SLOT_L = 165,
    OP_THIS_ARITH_SLOT_C = 166,
    OP_THIS_INVOKE_SLOT = 167,
    OP_GET_THIS_ARR_L = 168,
    OP_GET_THIS_ARR_SLOT_L = 169,
    OP_SUPER_INVOKE = 170,
    OP_CALL_GLOBAL = 171,
    OP_CONCAT_N = 172,
};

constexpr u32 OPCODE_COUNT = 173;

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

#define TARVIK_OPS(...) {__VA_ARGS__}
// clang-format off
inline constexpr OpcodeInfo OPCODE_TABLE[OPCODE_COUNT] = {
    {"NOP", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"CONSTANT", 3, 1, TARVIK_OPS(OPND_CONST), 1, EFFECT_FIXED, 0},
    {"NIL", 1, 0, {}, 1, EFFECT_FIXED, 0},
    {"TRUE", 1, 0, {}, 1, EFFECT_FIXED, 0},
    {"FALSE", 1, 0, {}, 1, EFFECT_FIXED, 0},
    {"ONE", 1, 0, {}, 1, EFFECT_FIXED, 0},
    {"NEG_ONE", 1, 0, {}, 1, EFFECT_FIXED, 0},
    {"IMM8", 2, 1, TARVIK_OPS(OPND_I8), 1, EFFECT_FIXED, 0},
    {"IMM16", 3, 1, TARVIK_OPS(OPND_I16), 1, EFFECT_FIXED, 0},
    {"IMM32", 5, 1, TARVIK_OPS(OPND_I32), 1, EFFECT_FIXED, 0},
    {"IMM_F32", 5, 1, TARVIK_OPS(OPND_F32), 1, EFFECT_FIXED, 0},
    {"IMM_CHAR", 5, 1, TARVIK_OPS(OPND_CHAR32), 1, EFFECT_FIXED, 0},
    {"POP", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"DUP", 1, 0, {}, 1, EFFECT_FIXED, 0},
    {"NEG", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"NOT", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"BITNOT", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"ADD", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"SUB", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"MUL", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"DIV", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"MOD", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"POW", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"AND", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"OR", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"XOR", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"SHL", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"SHR", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"IS_NIL", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"IS_NOT_NIL", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"EQUAL", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"NOT_EQUAL", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"LESS", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"LESS_EQUAL", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"GREATER", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"GREATER_EQUAL", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"APPROX_EQ", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"CMP_IS", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"JUMP_IF_FALSE", 3, 1, TARVIK_OPS(OPND_JUMP_FWD), -1, EFFECT_FIXED, OPF_BRANCH},
    {"JUMP_IF_TRUE", 3, 1, TARVIK_OPS(OPND_JUMP_FWD), -1, EFFECT_FIXED, OPF_BRANCH},
    {"JUMP", 3, 1, TARVIK_OPS(OPND_JUMP_FWD), 0, EFFECT_FIXED, OPF_BRANCH | OPF_NO_FALLTHROUGH},
    {"LOOP", 3, 1, TARVIK_OPS(OPND_JUMP_BACK), 0, EFFECT_FIXED, OPF_BRANCH | OPF_NO_FALLTHROUGH},
    {"NULL_COALESCING", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"JUMP_TABLE", 12, 3, TARVIK_OPS(OPND_I32, OPND_I32, OPND_CASES), -1, EFFECT_FIXED,
     OPF_BRANCH | OPF_NO_FALLTHROUGH | OPF_VARIABLE},
    {"CMP_JUMP_LL", 6, 4, TARVIK_OPS(OPND_REG, OPND_REG, OPND_CMP, OPND_JUMP_FWD), 0, EFFECT_FIXED, OPF_BRANCH},
    {"CMP_JUMP_LC", 6, 4, TARVIK_OPS(OPND_REG, OPND_CMP, OPND_I8, OPND_JUMP_FWD), 0, EFFECT_FIXED, OPF_BRANCH},
    {"DEFINE_GLOBAL", 3, 1, TARVIK_OPS(OPND_CONST), -1, EFFECT_FIXED, 0},
    {"GET_GLOBAL", 3, 1, TARVIK_OPS(OPND_CONST), 1, EFFECT_FIXED, 0},
    {"SET_GLOBAL", 3, 1, TARVIK_OPS(OPND_CONST), -1, EFFECT_FIXED, 0},
    {"GET_LOCAL", 2, 1, TARVIK_OPS(OPND_REG), 1, EFFECT_FIXED, 0},
    {"SET_LOCAL", 2, 1, TARVIK_OPS(OPND_REG), -1, EFFECT_FIXED, 0},
    {"GET_LOCAL0", 1, 0, {}, 1, EFFECT_FIXED, 0},
    {"GET_LOCAL1", 1, 0, {}, 1, EFFECT_FIXED, 0},
    {"GET_LOCAL2", 1, 0, {}, 1, EFFECT_FIXED, 0},
    {"GET_LOCAL3", 1, 0, {}, 1, EFFECT_FIXED, 0},
    {"SET_LOCAL0", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"SET_LOCAL1", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"SET_LOCAL2", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"SET_LOCAL3", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"INC_LOCAL", 2, 1, TARVIK_OPS(OPND_REG), 0, EFFECT_FIXED, 0},
    {"DEC_LOCAL", 2, 1, TARVIK_OPS(OPND_REG), 0, EFFECT_FIXED, 0},
    {"ARITH_LC", 4, 3, TARVIK_OPS(OPND_REG, OPND_ARITH, OPND_I8), 0, EFFECT_FIXED, 0},
    {"ARITH_LL", 4, 3, TARVIK_OPS(OPND_REG, OPND_ARITH, OPND_REG), 0, EFFECT_FIXED, 0},
    {"ARITH_L", 3, 2, TARVIK_OPS(OPND_REG, OPND_ARITH), -1, EFFECT_FIXED, 0},
    {"ARITH_IMM8", 3, 2, TARVIK_OPS(OPND_ARITH, OPND_I8), 0, EFFECT_FIXED, 0},
    {"GET_PROPERTY", 3, 1, TARVIK_OPS(OPND_CONST), 0, EFFECT_FIXED, 0},
    {"SET_PROPERTY", 3, 1, TARVIK_OPS(OPND_CONST), -2, EFFECT_FIXED, 0},
    {"GET_INDEX", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"SET_INDEX", 1, 0, {}, -3, EFFECT_FIXED, 0},
    {"GET_ARR_LC", 3, 2, TARVIK_OPS(OPND_REG, OPND_INDEX8), 1, EFFECT_FIXED, 0},
    {"GET_ARR_LL", 3, 2, TARVIK_OPS(OPND_REG, OPND_REG), 1, EFFECT_FIXED, 0},
    {"GET_ARR_LI", 2, 1, TARVIK_OPS(OPND_REG), 0, EFFECT_FIXED, 0},
    {"GET_INDEX_LOCAL", 2, 1, TARVIK_OPS(OPND_REG), 0, EFFECT_FIXED, 0},
    {"SET_ARR_LC", 3, 2, TARVIK_OPS(OPND_REG, OPND_INDEX8), -1, EFFECT_FIXED, 0},
    {"SET_ARR_LL", 3, 2, TARVIK_OPS(OPND_REG, OPND_REG), -1, EFFECT_FIXED, 0},
    {"SET_ARR_LLC", 4, 3, TARVIK_OPS(OPND_REG, OPND_INDEX8, OPND_REG), 0, EFFECT_FIXED, 0},
    {"SET_ARR_LLL", 4, 3, TARVIK_OPS(OPND_REG, OPND_REG, OPND_REG), 0, EFFECT_FIXED, 0},
    {"SET_INDEX_LOCAL", 2, 1, TARVIK_OPS(OPND_REG), -2, EFFECT_FIXED, 0},
    {"ARITH_ELC", 5, 4, TARVIK_OPS(OPND_REG, OPND_REG, OPND_ARITH, OPND_I8), 0, EFFECT_FIXED, 0},
    {"ARITH_ELL", 5, 4, TARVIK_OPS(OPND_REG, OPND_REG, OPND_ARITH, OPND_REG), 0, EFFECT_FIXED, 0},
    {"SET_OBJ_L", 4, 2, TARVIK_OPS(OPND_REG, OPND_CONST), -1, EFFECT_FIXED, 0},
    {"SET_OBJ_LL", 5, 3, TARVIK_OPS(OPND_REG, OPND_CONST, OPND_REG), 0, EFFECT_FIXED, 0},
    {"GET_THIS_PROP", 3, 1, TARVIK_OPS(OPND_CONST), 1, EFFECT_FIXED, 0},
    {"SET_THIS_PROP", 3, 1, TARVIK_OPS(OPND_CONST), -1, EFFECT_FIXED, 0},
    {"THIS_ARITH_L", 5, 3, TARVIK_OPS(OPND_CONST, OPND_ARITH, OPND_REG), 0, EFFECT_FIXED, 0},
    {"THIS_ARITH_C", 5, 3, TARVIK_OPS(OPND_CONST, OPND_ARITH, OPND_I8), 0, EFFECT_FIXED, 0},
    {"LOCAL_ARR_LC", 4, 3, TARVIK_OPS(OPND_REG, OPND_REG, OPND_INDEX8), 0, EFFECT_FIXED, 0},
    {"LOCAL_ARR_LL", 4, 3, TARVIK_OPS(OPND_REG, OPND_REG, OPND_REG), 0, EFFECT_FIXED, 0},
    {"BUILD_OBJECT", 3, 1, TARVIK_OPS(OPND_COUNT16), 0, EFFECT_ONE_MINUS_2N, 0},
    {"BUILD_ARRAY", 5, 2, TARVIK_OPS(OPND_COUNT16, OPND_MASK16), 0, EFFECT_ONE_MINUS_N, 0},
    {"MAKE_CONST", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"CALL", 2, 1, TARVIK_OPS(OPND_ARGC), 0, EFFECT_MINUS_ARGC, 0},
    {"CALL_TYPED", 2, 1, TARVIK_OPS(OPND_ARGC), 0, EFFECT_MINUS_ARGC, 0},
    {"CALL_SELF", 2, 1, TARVIK_OPS(OPND_ARGC), 0, EFFECT_ONE_MINUS_ARGC, 0},
    {"TAIL_SELF", 2, 1, TARVIK_OPS(OPND_ARGC), 0, EFFECT_FIXED, OPF_NO_FALLTHROUGH},
    {"TAIL_CALL", 2, 1, TARVIK_OPS(OPND_ARGC), 0, EFFECT_FIXED, OPF_NO_FALLTHROUGH},
    {"RETURN", 1, 0, {}, 0, EFFECT_FIXED, OPF_NO_FALLTHROUGH},
    {"RETURN_NONE", 1, 0, {}, 0, EFFECT_FIXED, OPF_NO_FALLTHROUGH},
    {"RETURN_NIL", 1, 0, {}, 0, EFFECT_FIXED, OPF_NO_FALLTHROUGH},
    {"RETURN_L", 2, 1, TARVIK_OPS(OPND_REG), 0, EFFECT_FIXED, OPF_NO_FALLTHROUGH},
    {"FN", 3, 1, TARVIK_OPS(OPND_CONST), 1, EFFECT_FIXED, 0},
    {"FN_CAPTURE", 4, 2, TARVIK_OPS(OPND_CONST, OPND_CAPTURES), 1, EFFECT_FIXED, OPF_VARIABLE},
    {"YIELD", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"AWAIT", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"INVOKE", 4, 2, TARVIK_OPS(OPND_CONST, OPND_ARGC), 0, EFFECT_MINUS_ARGC, 0},
    {"THIS_INVOKE", 4, 2, TARVIK_OPS(OPND_CONST, OPND_ARGC), 0, EFFECT_ONE_MINUS_ARGC, 0},
    {"BIND_THIS", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"PUSH_BUILTIN", 3, 2, TARVIK_OPS(OPND_MODULE, OPND_FUNCTION), 1, EFFECT_FIXED, 0},
    {"CALL0_BUILTIN", 3, 2, TARVIK_OPS(OPND_MODULE, OPND_FUNCTION), 1, EFFECT_FIXED, 0},
    {"CALL1_BUILTIN", 3, 2, TARVIK_OPS(OPND_MODULE, OPND_FUNCTION), 0, EFFECT_FIXED, 0},
    {"CALL2_BUILTIN", 3, 2, TARVIK_OPS(OPND_MODULE, OPND_FUNCTION), -1, EFFECT_FIXED, 0},
    {"CALL3_BUILTIN", 3, 2, TARVIK_OPS(OPND_MODULE, OPND_FUNCTION), -2, EFFECT_FIXED, 0},
    {"CALL4_BUILTIN", 3, 2, TARVIK_OPS(OPND_MODULE, OPND_FUNCTION), -3, EFFECT_FIXED, 0},
    {"CALL5_BUILTIN", 3, 2, TARVIK_OPS(OPND_MODULE, OPND_FUNCTION), -4, EFFECT_FIXED, 0},
    {"TRY_BEGIN", 6, 3, TARVIK_OPS(OPND_JUMP_ABS, OPND_REG, OPND_JUMP_ABS), 0, EFFECT_FIXED, OPF_BRANCH},
    {"TRY_END", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"CATCH_BEGIN", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"CATCH_END", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"FINALLY_BEGIN", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"FINALLY_END", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"TRY_LEAVE", 5, 3, TARVIK_OPS(OPND_U8, OPND_U8, OPND_JUMP_ABS), 0, EFFECT_FIXED,
     OPF_BRANCH | OPF_NO_FALLTHROUGH},
    {"THROW", 1, 0, {}, 0, EFFECT_FIXED, OPF_NO_FALLTHROUGH},
    {"FOREACH", 7, 5, TARVIK_OPS(OPND_REG, OPND_REG_OPT, OPND_REG, OPND_REG, OPND_JUMP_ABS), 0,
     EFFECT_FIXED, OPF_BRANCH},
    {"ITER_BEGIN", 5, 3, TARVIK_OPS(OPND_REG, OPND_REG, OPND_JUMP_ABS), 0, EFFECT_FIXED, OPF_BRANCH},
    {"ITER_NEXT", 5, 3, TARVIK_OPS(OPND_REG, OPND_REG, OPND_JUMP_ABS), 0, EFFECT_FIXED, OPF_BRANCH},
    {"LEN", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"TYPE", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"IS_ARRAY", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"IS_OBJECT", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"HAS_KEY", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"TO_STRING", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"TO_INT", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"TO_FLOAT", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"TO_CHAR", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"TO_I8", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"TO_U8", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"TO_I16", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"TO_U16", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"TO_I32", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"TO_U32", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"EXPORT", 9, 3, TARVIK_OPS(OPND_CONST, OPND_CONST, OPND_MASK32), 0, EFFECT_FIXED, 0},
    {"NEW", 2, 1, TARVIK_OPS(OPND_ARGC), 0, EFFECT_MINUS_ARGC, 0},
    {"SUPER", 1, 0, {}, 1, EFFECT_FIXED, 0},
    {"GUARD", 1, 0, {}, 0, EFFECT_FIXED, 0},
    {"LINE", 3, 1, TARVIK_OPS(OPND_LINE), 0, EFFECT_FIXED, 0},
    {"FUNCNAME", 3, 1, TARVIK_OPS(OPND_CONST), 0, EFFECT_FIXED, 0},
    {"FILENAME", 3, 1, TARVIK_OPS(OPND_CONST), 0, EFFECT_FIXED, 0},
    {"BREAKPOINT", 3, 1, TARVIK_OPS(OPND_CODE16), 0, EFFECT_FIXED, 0},
    {"GET_BLK_LC", 3, 2, TARVIK_OPS(OPND_REG, OPND_INDEX8), 1, EFFECT_FIXED, 0},
    {"GET_BLK_LL", 3, 2, TARVIK_OPS(OPND_REG, OPND_REG), 1, EFFECT_FIXED, 0},
    {"SET_BLK_LC", 3, 2, TARVIK_OPS(OPND_REG, OPND_INDEX8), -1, EFFECT_FIXED, 0},
    {"SET_BLK_LL", 3, 2, TARVIK_OPS(OPND_REG, OPND_REG), -1, EFFECT_FIXED, 0},
    {"SET_BLK_LLC", 4, 3, TARVIK_OPS(OPND_REG, OPND_INDEX8, OPND_REG), 0, EFFECT_FIXED, 0},
    {"SET_BLK_LLL", 4, 3, TARVIK_OPS(OPND_REG, OPND_REG, OPND_REG), 0, EFFECT_FIXED, 0},
    {"LOCAL_BLK_LC", 4, 3, TARVIK_OPS(OPND_REG, OPND_REG, OPND_INDEX8), 0, EFFECT_FIXED, 0},
    {"LOCAL_BLK_LL", 4, 3, TARVIK_OPS(OPND_REG, OPND_REG, OPND_REG), 0, EFFECT_FIXED, 0},
    {"CONCAT", 1, 0, {}, -1, EFFECT_FIXED, 0},
    {"ARITH_FMA_LLL", 5, 4, TARVIK_OPS(OPND_REG, OPND_REG, OPND_REG, OPND_REG), 0, EFFECT_FIXED, 0},
    {"INVOKE_INSTANCE", 6, 3, TARVIK_OPS(OPND_CONST, OPND_ARGC, OPND_SLOT), 0, EFFECT_MINUS_ARGC, 0},
    {"CMP_JUMP_LC32", 9, 4, TARVIK_OPS(OPND_REG, OPND_CMP, OPND_I32, OPND_JUMP_FWD), 0, EFFECT_FIXED, OPF_BRANCH},
    {"INVOKE_GLOBAL", 6, 3, TARVIK_OPS(OPND_CONST, OPND_CONST, OPND_ARGC), 0, EFFECT_ONE_MINUS_ARGC, 0},
    {"GET_LOCAL_PROP", 4, 2, TARVIK_OPS(OPND_REG, OPND_CONST), 1, EFFECT_FIXED, 0},
    {"GET_THIS_SLOT", 3, 1, TARVIK_OPS(OPND_SLOT), 1, EFFECT_FIXED, OPF_SLOT_FORM},
    {"SET_THIS_SLOT", 3, 1, TARVIK_OPS(OPND_SLOT), -1, EFFECT_FIXED, OPF_SLOT_FORM},
    {"GET_THIS_CONST", 3, 1, TARVIK_OPS(OPND_SLOT), 1, EFFECT_FIXED, OPF_SLOT_FORM},
    {"THIS_ARITH_SLOT_L", 5, 3, TARVIK_OPS(OPND_SLOT, OPND_ARITH, OPND_REG), 0, EFFECT_FIXED, OPF_SLOT_FORM},
    {"THIS_ARITH_SLOT_C", 5, 3, TARVIK_OPS(OPND_SLOT, OPND_ARITH, OPND_I8), 0, EFFECT_FIXED, OPF_SLOT_FORM},
    {"THIS_INVOKE_SLOT", 4, 2, TARVIK_OPS(OPND_SLOT, OPND_ARGC), 0, EFFECT_ONE_MINUS_ARGC, OPF_SLOT_FORM},
    {"GET_THIS_ARR_L", 4, 2, TARVIK_OPS(OPND_CONST, OPND_REG), 1, EFFECT_FIXED, 0},
    {"GET_THIS_ARR_SLOT_L", 4, 2, TARVIK_OPS(OPND_SLOT, OPND_REG), 1, EFFECT_FIXED, 0},
    {"SUPER_INVOKE", 4, 2, TARVIK_OPS(OPND_CONST, OPND_ARGC), 0, EFFECT_ONE_MINUS_ARGC, 0},
    {"CALL_GLOBAL", 4, 2, TARVIK_OPS(OPND_CONST, OPND_ARGC), 0, EFFECT_ONE_MINUS_ARGC, 0},
    {"CONCAT_N", 2, 1, TARVIK_OPS(OPND_COUNT8), 0, EFFECT_ONE_MINUS_N, 0},
};
// clang-format on
#undef TARVIK_OPS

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

// Little-endian operand readers (unaligned).
inline u16 read_u16_le(const u8* p) { return u16(p[0] | (u16(p[1]) << 8)); }
inline u32 read_u32_le(const u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}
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
