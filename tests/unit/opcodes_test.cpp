// The instruction set table: names, lengths, operand layouts, and the readers of bytecode.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "runtime/bytecode/opcodes.h"
#include "tests/unit/tasm.h"

using namespace tarvik;

namespace {

// The opcode numbers, names and lengths as the instruction set defines them (for JUMP_TABLE
// and FN_CAPTURE the length with a count of 0), transcribed independently of OPCODE_TABLE.
struct Row {
    u32 op;
    const char* name;
    u32 length;
};
const Row ROWS[] = {
    {0, "NOP", 1}, {1, "CONSTANT", 3}, {2, "NIL", 1}, {3, "TRUE", 1}, {4, "FALSE", 1},
    {5, "ONE", 1}, {6, "NEG_ONE", 1}, {7, "IMM8", 2}, {8, "IMM16", 3}, {9, "IMM32", 5},
    {10, "IMM_F32", 5}, {11, "IMM_CHAR", 5}, {12, "POP", 1}, {13, "DUP", 1}, {14, "NEG", 1},
    {15, "NOT", 1}, {16, "BITNOT", 1}, {17, "ADD", 1}, {18, "SUB", 1}, {19, "MUL", 1},
    {20, "DIV", 1}, {21, "MOD", 1}, {22, "POW", 1}, {23, "AND", 1}, {24, "OR", 1}, {25, "XOR", 1},
    {26, "SHL", 1}, {27, "SHR", 1}, {28, "IS_NIL", 1}, {29, "IS_NOT_NIL", 1}, {30, "EQUAL", 1},
    {31, "NOT_EQUAL", 1}, {32, "LESS", 1}, {33, "LESS_EQUAL", 1}, {34, "GREATER", 1},
    {35, "GREATER_EQUAL", 1}, {36, "APPROX_EQ", 1}, {37, "CMP_IS", 1}, {38, "JUMP_IF_FALSE", 3},
    {39, "JUMP_IF_TRUE", 3}, {40, "JUMP", 3}, {41, "LOOP", 3}, {42, "NULL_COALESCING", 1},
    {43, "JUMP_TABLE", 12}, {44, "CMP_JUMP_LL", 6}, {45, "CMP_JUMP_LC", 6},
    {46, "DEFINE_GLOBAL", 3}, {47, "GET_GLOBAL", 3}, {48, "SET_GLOBAL", 3}, {49, "GET_LOCAL", 2},
    {50, "SET_LOCAL", 2}, {51, "GET_LOCAL0", 1}, {52, "GET_LOCAL1", 1}, {53, "GET_LOCAL2", 1},
    {54, "GET_LOCAL3", 1}, {55, "SET_LOCAL0", 1}, {56, "SET_LOCAL1", 1}, {57, "SET_LOCAL2", 1},
    {58, "SET_LOCAL3", 1}, {59, "INC_LOCAL", 2}, {60, "DEC_LOCAL", 2}, {61, "ARITH_LC", 4},
    {62, "ARITH_LL", 4}, {63, "ARITH_L", 3}, {64, "ARITH_IMM8", 3}, {65, "GET_PROPERTY", 3},
    {66, "SET_PROPERTY", 3}, {67, "GET_INDEX", 1}, {68, "SET_INDEX", 1}, {69, "GET_ARR_LC", 3},
    {70, "GET_ARR_LL", 3}, {71, "GET_ARR_LI", 2}, {72, "GET_INDEX_LOCAL", 2},
    {73, "SET_ARR_LC", 3}, {74, "SET_ARR_LL", 3}, {75, "SET_ARR_LLC", 4}, {76, "SET_ARR_LLL", 4},
    {77, "SET_INDEX_LOCAL", 2}, {78, "ARITH_ELC", 5}, {79, "ARITH_ELL", 5}, {80, "SET_OBJ_L", 4},
    {81, "SET_OBJ_LL", 5}, {82, "GET_THIS_PROP", 3}, {83, "SET_THIS_PROP", 3},
    {84, "THIS_ARITH_L", 5}, {85, "THIS_ARITH_C", 5}, {86, "LOCAL_ARR_LC", 4},
    {87, "LOCAL_ARR_LL", 4}, {88, "BUILD_OBJECT", 3}, {89, "BUILD_ARRAY", 5},
    {90, "MAKE_CONST", 1}, {91, "CALL", 2}, {92, "CALL_TYPED", 2}, {93, "CALL_SELF", 2},
    {94, "TAIL_SELF", 2}, {95, "TAIL_CALL", 2}, {96, "RETURN", 1}, {97, "RETURN_NONE", 1},
    {98, "RETURN_NIL", 1}, {99, "RETURN_L", 2}, {100, "FN", 3}, {101, "FN_CAPTURE", 4},
    {102, "YIELD", 1}, {103, "AWAIT", 1}, {104, "INVOKE", 4}, {105, "THIS_INVOKE", 4},
    {106, "BIND_THIS", 1}, {107, "PUSH_BUILTIN", 3}, {108, "CALL0_BUILTIN", 3},
    {109, "CALL1_BUILTIN", 3}, {110, "CALL2_BUILTIN", 3}, {111, "CALL3_BUILTIN", 3},
    {112, "CALL4_BUILTIN", 3}, {113, "CALL5_BUILTIN", 3}, {114, "TRY_BEGIN", 6},
    {115, "TRY_END", 1}, {116, "CATCH_BEGIN", 1}, {117, "CATCH_END", 1}, {118, "FINALLY_BEGIN", 1},
    {119, "FINALLY_END", 1}, {120, "TRY_LEAVE", 5}, {121, "THROW", 1}, {122, "FOREACH", 7},
    {123, "ITER_BEGIN", 5}, {124, "ITER_NEXT", 5}, {125, "LEN", 1}, {126, "TYPE", 1},
    {127, "IS_ARRAY", 1}, {128, "IS_OBJECT", 1}, {129, "HAS_KEY", 1}, {130, "TO_STRING", 1},
    {131, "TO_INT", 1}, {132, "TO_FLOAT", 1}, {133, "TO_CHAR", 1}, {134, "TO_I8", 1},
    {135, "TO_U8", 1}, {136, "TO_I16", 1}, {137, "TO_U16", 1}, {138, "TO_I32", 1},
    {139, "TO_U32", 1}, {140, "EXPORT", 9}, {141, "NEW", 2}, {142, "SUPER", 1}, {143, "GUARD", 1},
    {144, "LINE", 3}, {145, "FUNCNAME", 3}, {146, "FILENAME", 3}, {147, "BREAKPOINT", 3},
    {148, "GET_BLK_LC", 3}, {149, "GET_BLK_LL", 3}, {150, "SET_BLK_LC", 3}, {151, "SET_BLK_LL", 3},
    {152, "SET_BLK_LLC", 4}, {153, "SET_BLK_LLL", 4}, {154, "LOCAL_BLK_LC", 4},
    {155, "LOCAL_BLK_LL", 4}, {156, "CONCAT", 1}, {157, "ARITH_FMA_LLL", 5},
    {158, "INVOKE_INSTANCE", 6}, {159, "CMP_JUMP_LC32", 9}, {160, "INVOKE_GLOBAL", 6},
    {161, "GET_LOCAL_PROP", 4}, {162, "GET_THIS_SLOT", 3}, {163, "SET_THIS_SLOT", 3},
    {164, "GET_THIS_CONST", 3}, {165, "THIS_ARITH_SLOT_L", 5}, {166, "THIS_ARITH_SLOT_C", 5},
    {167, "THIS_INVOKE_SLOT", 4}, {168, "GET_THIS_ARR_L", 4}, {169, "GET_THIS_ARR_SLOT_L", 4},
    {170, "SUPER_INVOKE", 4}, {171, "CALL_GLOBAL", 4}, {172, "CONCAT_N", 2},
};

std::string capture_stdout(u32 op, const char** result) {
    testing::internal::CaptureStdout();
    *result = opcode_name(op);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Opcodes, TableAgreesWithTheInstructionSet) {
    ASSERT_EQ(sizeof ROWS / sizeof ROWS[0], size_t(OPCODE_COUNT));
    EXPECT_EQ(OPCODE_COUNT, 173u);
    EXPECT_EQ(sizeof OPCODE_TABLE / sizeof OPCODE_TABLE[0], size_t(173));
    std::set<std::string> names;
    for (u32 i = 0; i < OPCODE_COUNT; i++) {
        const Row& r = ROWS[i];
        ASSERT_EQ(r.op, i);
        EXPECT_STREQ(OPCODE_TABLE[i].name, r.name) << i;
        EXPECT_STREQ(opcode_name(i), r.name) << i;
        EXPECT_EQ(OPCODE_TABLE[i].length, r.length) << r.name;
        names.insert(r.name);
        // A buffer of the opcode followed by zeros: every count operand is 0.
        u8 code[32] = {u8(i)};
        EXPECT_EQ(instruction_length(code, sizeof code, 0), r.length) << r.name;
    }
    EXPECT_EQ(names.size(), size_t(173));
    // A few numbers pinned by name.
    EXPECT_EQ(OP_CONCAT_N, 172);
    EXPECT_EQ(OP_CALL_GLOBAL, 171);
    EXPECT_EQ(OP_EXPORT, 140);
    EXPECT_EQ(OP_TRY_BEGIN, 114);
}

TEST(Opcodes, LengthDistribution) {
    // 74 one-byte, 16 two-byte, 39 three-byte, 19 four-byte, 15 five-byte, 5 six-byte,
    // 1 seven-byte, 2 nine-byte opcodes and 2 of variable length.
    u32 by_length[16] = {};
    u32 variable = 0;
    for (u32 i = 0; i < OPCODE_COUNT; i++) {
        if (OPCODE_TABLE[i].flags & OPF_VARIABLE)
            variable++;
        else
            by_length[OPCODE_TABLE[i].length]++;
    }
    EXPECT_EQ(by_length[1], 74u);
    EXPECT_EQ(by_length[2], 16u);
    EXPECT_EQ(by_length[3], 39u);
    EXPECT_EQ(by_length[4], 19u);
    EXPECT_EQ(by_length[5], 15u);
    EXPECT_EQ(by_length[6], 5u);
    EXPECT_EQ(by_length[7], 1u);
    EXPECT_EQ(by_length[9], 2u);
    EXPECT_EQ(variable, 2u);
}

TEST(Opcodes, UnknownOpcodeName) {
    for (u32 op : {173u, 200u, 255u, 1000u}) {
        const char* name = nullptr;
        std::string out = capture_stdout(op, &name);
        EXPECT_STREQ(name, "UNKNOWN_OP");
        EXPECT_EQ(out, "unknown " + std::to_string(op) + "\n");
    }
    const char* name = nullptr;
    EXPECT_EQ(capture_stdout(172, &name), "");
    EXPECT_STREQ(name, "CONCAT_N");
}

TEST(Opcodes, VariableLengthsAndTheEdges) {
    std::vector<u8> code(1024, 0);
    code[0] = OP_JUMP_TABLE;
    code[9] = 0;
    EXPECT_EQ(instruction_length(code.data(), 1024, 0), 12u);
    code[9] = 255;
    EXPECT_EQ(instruction_length(code.data(), 1024, 0), 522u);
    code[9] = 3;
    // The count byte must lie inside the code; the rest is not checked.
    EXPECT_EQ(instruction_length(code.data(), 9, 0), 0u);
    EXPECT_EQ(instruction_length(code.data(), 10, 0), 18u);

    code[0] = OP_FN_CAPTURE;
    code[3] = 0;
    EXPECT_EQ(instruction_length(code.data(), 1024, 0), 4u);
    code[3] = 2;
    EXPECT_EQ(instruction_length(code.data(), 1024, 0), 10u);
    EXPECT_EQ(instruction_length(code.data(), 3, 0), 0u);
    EXPECT_EQ(instruction_length(code.data(), 4, 0), 10u);

    // At or past the end, and unknown opcodes.
    code[0] = OP_NOP;
    EXPECT_EQ(instruction_length(code.data(), 1, 1), 0u);
    EXPECT_EQ(instruction_length(code.data(), 1, 7), 0u);
    EXPECT_EQ(instruction_length(code.data(), 0, 0), 0u);
    for (u32 op = 173; op <= 255; op++) {
        code[0] = u8(op);
        EXPECT_EQ(instruction_length(code.data(), 16, 0), 0u) << op;
    }
    // A fixed-length instruction reports its length even when cut short.
    code[0] = OP_IMM32;
    EXPECT_EQ(instruction_length(code.data(), 2, 0), 5u);
}

TEST(Opcodes, ArithAndCompareNames) {
    const char* arith[] = {"ADD", "SUB", "MUL", "DIV", "MOD", "POW", "AND", "OR", "XOR", "SHL", "SHR"};
    for (u32 i = 0; i < 11; i++) {
        EXPECT_STREQ(arith_op_name(u8(i)), arith[i]);
        // Same order as the binary operator opcodes.
        EXPECT_STREQ(arith_op_name(u8(i)), OPCODE_TABLE[OP_ADD + i].name);
    }
    EXPECT_STREQ(arith_op_name(11), "?");
    EXPECT_STREQ(arith_op_name(255), "?");
    const char* kinds[] = {"==", "!=", "<", ">", "<=", ">="};
    for (u32 i = 0; i < 6; i++) EXPECT_STREQ(compare_kind_text(u8(i)), kinds[i]);
    EXPECT_STREQ(compare_kind_text(6), "?");
}

TEST(Opcodes, LittleEndianReaders) {
    const u8 code[] = {OP_CONSTANT, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(read_u16_le(code + 1), 0x1234);
    EXPECT_EQ(read_u32_le(code + 3), 0x12345678u);
    i32 ip = 7;
    EXPECT_EQ(read_i32_le(code, &ip), -2);
    EXPECT_EQ(ip, 11);
    EXPECT_EQ(read_operand(OPND_I8, code + 7), -2);
    EXPECT_EQ(read_operand(OPND_I16, code + 7), -2);
    EXPECT_EQ(read_operand(OPND_CONST, code + 7), 0xFFFE);
    EXPECT_EQ(read_operand(OPND_REG, code + 7), 0xFE);
}

// Every opcode assembled with sample operands: the walk by instruction_length visits exactly
// the assembled instructions, and every operand reads back as written.
TEST(Opcodes, AssembleAndWalkEveryOpcode) {
    auto sample = [](OperandKind k) -> std::string {
        switch (k) {
        case OPND_ARITH: return "MUL";
        case OPND_CMP: return "<=";
        case OPND_I8: return "-5";
        case OPND_I16: return "-300";
        case OPND_I32: return "-70000";
        case OPND_F32: return "1.5";
        case OPND_CHAR32: return "'A'";
        case OPND_MASK32: return "0x12345";
        default: return operand_kind_size(k) == 2 ? "513" : "7";
        }
    };
    auto expected = [](OperandKind k) -> i64 {
        switch (k) {
        case OPND_ARITH: return ARITH_MUL;
        case OPND_CMP: return CMP_LE;
        case OPND_I8: return -5;
        case OPND_I16: return -300;
        case OPND_I32: return -70000;
        case OPND_F32: return 0x3FC00000;
        case OPND_CHAR32: return 'A';
        case OPND_MASK32: return 0x12345;
        default: return operand_kind_size(k) == 2 ? 513 : 7;
        }
    };
    std::string text;
    for (u32 op = 0; op < OPCODE_COUNT; op++) {
        const OpcodeInfo& info = OPCODE_TABLE[op];
        text += info.name;
        if (op == OP_JUMP_TABLE)
            text += " 1, 3, 10, 11, 12";  // two cases and the default
        else if (op == OP_FN_CAPTURE)
            text += " 4, 5, 6, 7, 8";  // two captures
        else
            for (u32 i = 0; i < info.operand_count; i++) text += " " + sample(info.operands[i]);
        text += "\n";
    }
    tasm::Assembly a = tasm::assemble(text);
    ASSERT_TRUE(a.ok) << a.error;
    const u8* code = a.code.data();
    const u32 len = u32(a.code.size());
    u32 ip = 0;
    for (u32 op = 0; op < OPCODE_COUNT; op++) {
        ASSERT_LT(ip, len);
        ASSERT_EQ(code[ip], op) << "at " << ip;
        const OpcodeInfo& info = OPCODE_TABLE[op];
        u32 size = instruction_length(code, len, ip);
        if (op == OP_JUMP_TABLE) {
            EXPECT_EQ(size, 16u);
            EXPECT_EQ(read_i32_le(code + ip + 1), 1);
            EXPECT_EQ(read_i32_le(code + ip + 5), 3);
            EXPECT_EQ(code[ip + 9], 2);
            EXPECT_EQ(read_u16_le(code + ip + 10), 10);
            EXPECT_EQ(read_u16_le(code + ip + 14), 12);
        } else if (op == OP_FN_CAPTURE) {
            EXPECT_EQ(size, 10u);
            EXPECT_EQ(read_u16_le(code + ip + 1), 4);
            EXPECT_EQ(code[ip + 3], 2);
            EXPECT_EQ(read_u16_le(code + ip + 4), 5);
            EXPECT_EQ(code[ip + 6], 6);
            EXPECT_EQ(read_u16_le(code + ip + 7), 7);
            EXPECT_EQ(code[ip + 9], 8);
        } else {
            EXPECT_EQ(size, info.length) << info.name;
            const u8* p = code + ip + 1;
            for (u32 i = 0; i < info.operand_count; i++) {
                EXPECT_EQ(read_operand(info.operands[i], p), expected(info.operands[i]))
                    << info.name << " operand " << i;
                p += operand_kind_size(info.operands[i]);
            }
        }
        ip += size;
    }
    EXPECT_EQ(ip, len);
}

TEST(Opcodes, AssemblerLabelsAndErrors) {
    tasm::Assembly a = tasm::assemble(
        "start: NIL\n"
        "  JUMP_IF_FALSE done   ; forward\n"
        "  LOOP start\n"
        "done: ITER_BEGIN 1, 2, start\n"
        "  RETURN_NONE\n");
    ASSERT_TRUE(a.ok) << a.error;
    const std::vector<u8> want = {OP_NIL, OP_JUMP_IF_FALSE, 3, 0, OP_LOOP, 7, 0,
                                  OP_ITER_BEGIN, 1, 2, 0, 0, OP_RETURN_NONE};
    EXPECT_EQ(a.code, want);
    EXPECT_EQ(a.labels["done"], 7u);

    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"FROB 1", "line 1: unknown mnemonic 'FROB'"},
        {"NIL\nGET_LOCAL", "line 2: GET_LOCAL takes 1 operand(s), got 0"},
        {"JUMP nowhere", "line 1: undefined label 'nowhere'"},
        {"GET_LOCAL 256", "line 1: number 256 out of range"},
        {"x: NIL\nx: NIL", "line 2: label 'x' defined twice"},
    };
    for (const Bad& b : bad) {
        tasm::Assembly r = tasm::assemble(b.text);
        EXPECT_FALSE(r.ok) << b.text;
        EXPECT_EQ(r.error, b.error);
    }
}

// The opcode list (runtime/bytecode/opcodes.def) read as text, entry by entry, against the table made
// from it: positions, names, meanings, operand kinds, flags and stack effects, and every
// length against its layout.
namespace {

struct ListEntry {
    u32 number;
    const char* name;
    const char* meaning;
    u32 length;
    const char* operands;  // "(REG, CMP)"
    int effect;
    const char* kind;
    const char* flags;  // "(BRANCH, NO_FALLTHROUGH)"
};
const ListEntry LIST[] = {
#define TV_OPCODE(number, name, meaning, length, operands, effect, kind, flags) \
    {number, #name, meaning, length, #operands, effect, #kind, #flags},
#include "runtime/bytecode/opcodes.def"
};

// "(A, B)" -> {"A", "B"}; "()" -> {}.
std::vector<std::string> split_list(const char* text) {
    std::string s(text);
    EXPECT_TRUE(s.size() >= 2 && s.front() == '(' && s.back() == ')') << text;
    std::vector<std::string> out;
    std::string item;
    for (char c : s.substr(1, s.size() - 2)) {
        if (c == ',') {
            out.push_back(item);
            item.clear();
        } else if (c != ' ') {
            item += c;
        }
    }
    if (!item.empty()) out.push_back(item);
    return out;
}

const char* const OPERAND_NAMES[OPERAND_KIND_COUNT] = {
    "REG",   "REG_OPT", "ARGC",  "COUNT8",  "ARITH",  "CMP",    "MODULE",   "FUNCTION",  "INDEX8",
    "U8",    "I8",      "I16",   "I32",     "F32",    "CHAR32", "CONST",    "COUNT16",   "MASK16",
    "MASK32", "LINE",   "CODE16", "SLOT",   "JUMP_FWD", "JUMP_BACK", "JUMP_ABS", "CASES", "CAPTURES",
};

u8 flag_bit(const std::string& name) {
    if (name == "NO_FALLTHROUGH") return OPF_NO_FALLTHROUGH;
    if (name == "SLOT_FORM") return OPF_SLOT_FORM;
    if (name == "VARIABLE") return OPF_VARIABLE;
    if (name == "BRANCH") return OPF_BRANCH;
    ADD_FAILURE() << "unknown flag " << name;
    return 0;
}

const char* effect_kind_name(StackEffectKind k) {
    switch (k) {
    case EFFECT_FIXED: return "FIXED";
    case EFFECT_ONE_MINUS_2N: return "ONE_MINUS_2N";
    case EFFECT_ONE_MINUS_N: return "ONE_MINUS_N";
    case EFFECT_MINUS_ARGC: return "MINUS_ARGC";
    case EFFECT_ONE_MINUS_ARGC: return "ONE_MINUS_ARGC";
    }
    return "?";
}

}  // namespace

TEST(Opcodes, ListAgreesWithTheTable) {
    ASSERT_EQ(sizeof LIST / sizeof LIST[0], size_t(OPCODE_COUNT));
    std::set<std::string> names;
    for (u32 i = 0; i < OPCODE_COUNT; i++) {
        const ListEntry& e = LIST[i];
        const OpcodeInfo& info = OPCODE_TABLE[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.number, i);
        EXPECT_STREQ(info.name, e.name);
        EXPECT_TRUE(names.insert(e.name).second) << "name used twice";
        for (const char* c = e.name; *c; c++)
            EXPECT_TRUE((*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '_');

        // The meaning: present, one short line.
        EXPECT_STREQ(OPCODE_MEANINGS[i], e.meaning);
        size_t n = strlen(e.meaning);
        EXPECT_GT(n, 0u);
        EXPECT_LE(n, 80u);
        EXPECT_EQ(strchr(e.meaning, '\n'), nullptr);

        // Operands by name, and the length they add up to.
        std::vector<std::string> ops = split_list(e.operands);
        ASSERT_EQ(ops.size(), size_t(info.operand_count));
        u32 size = 1;
        bool variable = false, jumps = false, counted = false, argc = false;
        for (u32 k = 0; k < ops.size(); k++) {
            OperandKind kind = info.operands[k];
            ASSERT_LT(u32(kind), u32(OPERAND_KIND_COUNT));
            EXPECT_EQ(ops[k], OPERAND_NAMES[kind]) << "operand " << k;
            size += operand_kind_size(kind);
            variable |= kind == OPND_CASES || kind == OPND_CAPTURES;
            jumps |= kind == OPND_JUMP_FWD || kind == OPND_JUMP_BACK || kind == OPND_JUMP_ABS ||
                     kind == OPND_CASES;
            counted |= kind == OPND_COUNT8 || kind == OPND_COUNT16;
            argc |= kind == OPND_ARGC;
        }
        EXPECT_EQ(e.length, size);
        EXPECT_EQ(u32(info.length), size);

        // Flags by name, and what the operands imply of them.
        u8 flags = 0;
        for (const std::string& f : split_list(e.flags)) flags |= flag_bit(f);
        EXPECT_EQ(info.flags, flags);
        EXPECT_EQ((flags & OPF_VARIABLE) != 0, variable);
        EXPECT_EQ((flags & OPF_BRANCH) != 0, jumps);

        // Stack effects: a count for the counted kinds, an argument count for the call kinds.
        EXPECT_STREQ(effect_kind_name(info.effect_kind), e.kind);
        EXPECT_EQ(int(info.stack_effect), e.effect);
        if (info.effect_kind != EFFECT_FIXED) {
            EXPECT_EQ(e.effect, 0);
        }
        if (info.effect_kind == EFFECT_ONE_MINUS_2N || info.effect_kind == EFFECT_ONE_MINUS_N) {
            EXPECT_TRUE(counted);
        }
        if (info.effect_kind == EFFECT_MINUS_ARGC || info.effect_kind == EFFECT_ONE_MINUS_ARGC) {
            EXPECT_TRUE(argc);
        }

        // The walkers' length: fixed, or growing with the count byte of a variable opcode.
        std::vector<u8> code(64, 0);
        code[0] = u8(i);
        EXPECT_EQ(instruction_length(code.data(), u32(code.size()), 0), size);
        if (variable) {
            u32 at = i == OP_JUMP_TABLE ? JUMP_TABLE_COUNT_OFFSET : FN_CAPTURE_COUNT_OFFSET;
            code[at] = 5;
            u32 per_item = i == OP_JUMP_TABLE ? 2 : 3;
            EXPECT_EQ(instruction_length(code.data(), u32(code.size()), 0), size + 5 * per_item);
        }
    }
}
