// The JIT IR format: the operation table, operand sizes of the call layouts, the structural
// verifier's refusals, the register-class check and the listing of every operand form.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jit/ir.h"
#include "jit/ir_decode.h"
#include "runtime/values/value.h"
#include "tests/fuzz/jit_ir_checks.h"
#include "tests/unit/jit_ir_asm.h"
#include "tests/unit/test_helpers.h"

namespace tarvik {
namespace {

using jit_asm::ir_bytes;

// The listing of an IR, prefixed as given.
std::string dump_text(const std::vector<u8>& ir, u8 registers = 0, const char* prefix = "") {
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    dump_jit_ir(ir.empty() ? nullptr : ir.data(), u32(ir.size()), registers, out, prefix);
    fclose(out);
    std::string text(buf, size);
    free(buf);
    return text;
}

// The bytes exactly, in a buffer of their own size (so that a read past the end is caught by
// the address sanitizer).
struct ExactBytes {
    u8* data;
    u32 size;
    explicit ExactBytes(const std::vector<u8>& bytes) : data(static_cast<u8*>(malloc(bytes.size() + !bytes.size()))), size(u32(bytes.size())) {
        if (size) memcpy(data, bytes.data(), size);
    }
    ~ExactBytes() { free(data); }
};

i32 verify(const std::vector<u8>& ir, u8* registers = nullptr) {
    ExactBytes exact(ir);
    return verify_jit_ir(exact.size ? exact.data : nullptr, exact.size, registers);
}

// ---- The table ---------------------------------------------------------------------------

TEST(JitIrTable, RowsCarryTheKindsAndFlagsOfTheFormat) {
    struct Row {
        JitOp op;
        std::vector<u8> kinds;
        u8 flags;
    } rows[] = {
        {IR_NOP, {}, 0},
        {IR_IMM8, {1, 5}, 0},
        {IR_FIMM, {2, 6}, 0},
        {IR_ARITH_FF, {2, 4, 2, 2}, 0},
        {IR_CMP_JUMP, {1, 1, 4, 7}, 0},
        {IR_FCMP_JUMP, {2, 2, 4, 7}, 0},
        {IR_RET, {1}, 0},
        {IR_CALL_BUILTIN, {2, 2, 3}, 1},
        {IR_LOAD_FARR, {2, 1, 1}, 0},
        {IR_STORE_FARRC, {1, 3, 2}, 0},
        {IR_HELPER4, {1, 1, 1, 1, 1, 3}, 1},
        {IR_MEM_READF, {2, 1, 1, 1}, 1},
        {IR_MEM_WRITEF, {1, 1, 1, 2, 1}, 1},
        {IR_STORE_THIS, {1, 3, 6}, 0},
        {IR_STORE_OBJ, {1, 1, 3, 6, 6}, 0},
        {IR_STORE_OBJ_F, {1, 2, 6, 6}, 1},
        {IR_CALL, {}, 3},
        {IR_CALL_GENERIC, {}, 3},
        {IR_OBJCALL, {}, 3},
        {IR_BLK_HOIST, {1, 1, 1, 3}, 0},
        {IR_BLOCK_STH, {1, 1, 1, 1, 1, 3}, 1},
        {IR_CONST, {1, 3, 3}, 0},
        {IR_CMP_LOOP, {1, 1, 4, 7}, 0},
    };
    for (const Row& r : rows) {
        std::vector<u8> kinds(JIT_OP_TABLE[r.op].kinds, JIT_OP_TABLE[r.op].kinds + 6);
        std::vector<u8> want = r.kinds;
        want.resize(6, 0);
        EXPECT_EQ(kinds, want) << JIT_OP_NAMES[r.op];
        EXPECT_EQ(JIT_OP_TABLE[r.op].flags, r.flags) << JIT_OP_NAMES[r.op];
    }
    // Exactly these operations call out of the generated code.
    const std::vector<u8> calling = {37, 38, 39, 45, 46, 47, 48, 49, 54, 55, 60, 61, 62, 63, 64,
                                     65, 66, 67, 68, 69, 70, 72, 73};
    for (u32 op = 0; op < JIT_OP_COUNT; op++) {
        const bool calls = std::find(calling.begin(), calling.end(), op) != calling.end();
        EXPECT_EQ((JIT_OP_TABLE[op].flags & JIT_OPF_CALLS) != 0, calls) << JIT_OP_NAMES[op];
    }
    EXPECT_STREQ(JIT_OP_NAMES[IR_RET_NIL], "RET_NIL");
    EXPECT_EQ(IR_RET_NIL, '#');
    EXPECT_EQ(IR_QUANTUM, '$');
}

TEST(JitIrTable, OperandBytesOfTheCallLayouts) {
    struct Case {
        const char* what;
        std::vector<u8> ir;
        i32 operand_bytes;  // from jit_ir_operand_bytes
    } cases[] = {
        {"CALL n=0", {IR_CALL, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 10},
        {"CALL n=3", ir_bytes("CALL r9, (r0, r1, r2), 7"), 13},
        {"THISCALL n=2", ir_bytes("THISCALL r9, (r0, r1), 7"), 12},
        {"SUPERCALL n=1", ir_bytes("SUPERCALL r9, (r0), 7"), 11},
        {"SCALL n=2", ir_bytes("SCALL r9, (r0, r1), 7, 8"), 20},
        {"OBJCALL n=2 (count after the object)", ir_bytes("OBJCALL r9, r4, (r0, r1), 7, 8"), 21},
        {"CALL_GENERIC n=3", ir_bytes("CALL_GENERIC r9, 2, (r0:0, r1:1, f2:4), 6, 3"), 11},
        {"CALL whose count claims more than the bytes left", {IR_CALL, 1, 200, 0, 0}, 210},
        {"CALL without its count byte", {IR_CALL, 1}, -1},
        {"OBJCALL without its count byte", {IR_OBJCALL, 1, 2}, -1},
        {"opcode 76", {76, 0, 0}, -1},
        {"opcode 255", {255}, -1},
        {"NOP", {IR_NOP}, 0},
        {"QUANTUM", {IR_QUANTUM}, 0},
        {"STORE_OBJ", ir_bytes("STORE_OBJ r1, r2, 1, 5, 6"), 19},
    };
    for (const Case& c : cases) {
        ExactBytes exact(c.ir);
        EXPECT_EQ(jit_ir_operand_bytes(exact.data[0], exact.data, 1, exact.size), c.operand_bytes) << c.what;
        const u32 whole = c.operand_bytes < 0 || u64(c.operand_bytes) + 1 > exact.size ? 0 : u32(c.operand_bytes) + 1;
        EXPECT_EQ(jit_ir_instruction_length(exact.data, exact.size, 0), whole) << c.what;
    }
}

TEST(JitIrTable, EncodingsOfTheFormatsExamples) {
    // A CONST with index 0x0102 is 74, dst, 0x02, 0x01.
    EXPECT_EQ(ir_bytes("CONST r5, 2, 1"), (std::vector<u8>{74, 5, 0x02, 0x01}));
    // A CALL with n = 0 is 11 bytes: 63, dst, 0, then the eight hash bytes.
    EXPECT_EQ(ir_bytes("CALL r3, (), 0x0807060504030201"),
              (std::vector<u8>{63, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // CALL_GENERIC with n = 2 and kinds 1 and 4: 67, dst, n, result kind, 1, 4, the two
    // registers, module, function.
    EXPECT_EQ(ir_bytes("CALL_GENERIC r7, 1, (r2:1, f3:4), 6, 40"),
              (std::vector<u8>{67, 7, 2, 1, 1, 4, 2, 3, 6, 40}));

    std::vector<u8> ir = ir_bytes("CALL_GENERIC r7, 1, (r2:1, f3:4), 6, 40");
    JitCallOperands c;
    ASSERT_TRUE(jit_decode_call(ir.data(), u32(ir.size()), 0, &c));
    EXPECT_EQ(c.dst, 7);
    EXPECT_EQ(c.argc, 2);
    EXPECT_EQ(c.result_kind, 1);
    EXPECT_EQ(c.arg_kinds[1], 4);
    EXPECT_EQ(c.args[0], 2);
    EXPECT_EQ(c.args[1], 3);
    EXPECT_EQ(c.module, 6);
    EXPECT_EQ(c.function, 40);
    EXPECT_EQ(c.length, 10u);

    ir = ir_bytes("OBJCALL r1, r2, (r3), 0x1111, 0x2222");
    ASSERT_TRUE(jit_decode_call(ir.data(), u32(ir.size()), 0, &c));
    EXPECT_EQ(c.object, 2);
    EXPECT_EQ(c.class_hash, 0x1111u);
    EXPECT_EQ(c.name_hash, 0x2222u);
    EXPECT_EQ(c.length, 21u);
    ir.pop_back();
    EXPECT_FALSE(jit_decode_call(ir.data(), u32(ir.size()), 0, &c)) << "a call one byte short";
}

TEST(JitIrTable, HighestRegisterCountsEveryRegisterOperand) {
    struct Case {
        const char* ir;
        i32 highest;
    } cases[] = {
        {"RET_NIL", -1},
        {"QUANTUM\nJUMP 0\nRET_NIL", -1},
        {"IMM8 r4, 1\nRET r4", 4},
        {"FIMM f9, 1.5\nRET f9", 9},
        {"MEM_WRITEF r1, r2, r3, f4, r12", 12},   // the width register counts
        {"OBJCALL r1, r30, (r2), 1, 2", 30},      // the object register
        {"CALL r1, (r2, r40, r3), 7", 40},        // an argument
        {"CALL_GENERIC r5, 0, (r6:8), 50, 60", 6},  // the kind bytes and numbers do not count
        {"CONST r2, 200, 200", 2},
    };
    for (const Case& c : cases) {
        const std::vector<u8> ir = ir_bytes(c.ir);
        EXPECT_EQ(jit_ir_highest_register(ir.data(), u32(ir.size())), c.highest) << c.ir;
    }
}

// ---- The structural verifier ---------------------------------------------------------------

TEST(JitIrVerifier, AcceptsAndRefusesByTheFormatsRules) {
    struct Case {
        const char* what;
        std::vector<u8> ir;
        i32 ok;
        u8 registers;  // the count written on success
    } cases[] = {
        {"a lone RET_NIL names no register", {IR_RET_NIL}, 1, 0},
        {"empty IR", {}, 0, 0},
        {"helper 14", ir_bytes("HELPER2 r0, r1, r2, 14\nRET_NIL"), 1, 3},
        {"helper 15", ir_bytes("HELPER2 r0, r1, r2, 15\nRET_NIL"), 0, 0},
        {"HELPER4 with helper 200", ir_bytes("HELPER4 r0, r1, r2, r3, r4, 200"), 0, 0},
        {"register 63", ir_bytes("IMM8 r63, 1"), 1, 64},
        {"register 64 as a destination", ir_bytes("IMM8 r64, 1"), 0, 0},
        {"register 64 as a float source", ir_bytes("FMOV f1, f64"), 0, 0},
        {"register 64 as MEM_WRITEF's width", ir_bytes("MEM_WRITEF r1, r2, r3, f4, r64"), 0, 0},
        {"register 64 as a call argument", ir_bytes("CALL r1, (r2, r64), 9"), 0, 0},
        {"register 64 as OBJCALL's object", ir_bytes("OBJCALL r1, r64, (), 9, 9"), 0, 0},
        {"register 64 as a call destination", ir_bytes("SCALL r64, (), 9, 9"), 0, 0},
        {"register 64 in CALL_GENERIC's registers", ir_bytes("CALL_GENERIC r1, 0, (r64:0), 1, 1"), 0, 0},
        {"64 in CALL_GENERIC's kinds is no register", ir_bytes("CALL_GENERIC r1, 0, (r2:64), 64, 64"), 1, 3},
        {"LOOP at 0 back to 0", ir_bytes("LOOP 3"), 1, 0},
        {"LOOP at 0 back past the start", ir_bytes("LOOP 4"), 0, 0},
        {"CMP_LOOP back to its own start", ir_bytes("CMP_LOOP r0, r1, LT, 6"), 1, 2},
        {"CMP_LOOP one past its own start", ir_bytes("CMP_LOOP r0, r1, LT, 7"), 0, 0},
        {"forward jump to the end", ir_bytes("JUMP end\nIMM r1, 5\nend:"), 1, 2},
        {"forward jump past the end", ir_bytes("JUMP 11\nIMM r1, 5"), 0, 0},
        {"forward jump into an instruction", ir_bytes("JUMP 1\nIMM r1, 5\nRET_NIL"), 0, 0},
        {"compare-jump onto an instruction", ir_bytes("CMP_JUMP r0, r1, EQ, next\nIMM8 r2, 1\nnext: RET_NIL"), 1, 3},
        {"truncated IMM", {IR_IMM, 1, 0, 0, 0, 0}, 0, 0},
        {"truncated jump displacement", {IR_NOP, IR_JUMP, 0}, 0, 0},
        {"CALL counting more arguments than there are bytes", {IR_CALL, 1, 3, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"CALL one hash byte short", {IR_CALL, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"CALL_GENERIC one byte short", {IR_CALL_GENERIC, 1, 1, 0, 0, 2, 6}, 0, 0},
        {"OBJCALL complete", ir_bytes("OBJCALL r1, r2, (r3), 9, 9"), 1, 4},
        {"opcode 76", {76}, 0, 0},
        {"opcode 76 after valid code", {IR_NOP, IR_RET_NIL, 76}, 0, 0},
    };
    for (const Case& c : cases) {
        u8 registers = 0xEE;
        EXPECT_EQ(verify(c.ir, &registers), c.ok) << c.what;
        EXPECT_EQ(registers, c.registers) << c.what;
        EXPECT_EQ(verify(c.ir, nullptr), c.ok) << c.what << " (no count wanted)";
        // The decoder the code generator's passes share applies the same rules.
        ExactBytes exact(c.ir);
        JitIrDecoded decoded;
        EXPECT_EQ(jit_ir_decode(exact.size ? exact.data : nullptr, exact.size, &decoded), c.ok == 1) << c.what;
        if (c.ok) {
            EXPECT_EQ(decoded.registers, c.registers) << c.what;
        }
    }
    u8 registers = 0xEE;
    EXPECT_EQ(verify_jit_ir(nullptr, 5, &registers), 0);
    EXPECT_EQ(registers, 0);
}

TEST(JitIrDecode, RegisterLimitAndTheRowsBeforeAFault) {
    // IR the code generator wrote itself (inlined bodies, renamed webs) numbers registers up to
    // 255: decoded with that limit, refused with the rule of IR from files.
    const std::vector<u8> high = ir_bytes("IMM8 r64, 1\nFMOV f255, f3\nCMP_JUMP r64, r64, EQ, end\nRET r64\nend:");
    ExactBytes exact(high);
    JitIrDecoded d;
    EXPECT_FALSE(jit_ir_decode(exact.data, exact.size, &d));
    ASSERT_TRUE(jit_ir_decode(exact.data, exact.size, &d, 256));
    EXPECT_EQ(d.registers, 256);
    ASSERT_EQ(d.rows.size(), 4u);
    EXPECT_EQ(d.rows[2].target, 4) << "a jump to the end lands on rows.size()";
    EXPECT_EQ(jit_row_target_offset(d, d.rows[2]), i64(high.size()));
    EXPECT_EQ(jit_row_target_offset(d, d.rows[0]), -1);
    // A malformed instruction ends the rows: those before it stay (what a lenient walk sees).
    std::vector<u8> cut = ir_bytes("IMM8 r1, 1\nCALL r2, (r1), 9\nRET r2");
    cut.push_back(IR_IMM);
    cut.push_back(1);
    ExactBytes cut_exact(cut);
    EXPECT_FALSE(jit_ir_decode(cut_exact.data, cut_exact.size, &d, 256));
    ASSERT_EQ(d.rows.size(), 3u);
    EXPECT_EQ(d.rows[1].code, IR_CALL);
    const JitCallOperands call = jit_row_call(d.rows[1]);
    EXPECT_EQ(call.dst, 2);
    EXPECT_EQ(call.argc, 1);
    EXPECT_EQ(call.args[0], 1);
    EXPECT_EQ(call.length, d.rows[1].length);
}

TEST(JitIrVerifier, ManyJumpTargetsAreAllChecked) {
    // More targets than the list's first capacity; the last one is wrong.
    std::string text;
    for (int i = 0; i < 40; i++) text += "JUMP l" + std::to_string(i) + "\nl" + std::to_string(i) + ":\n";
    text += "RET_NIL\n";
    std::vector<u8> ir = ir_bytes(text);
    EXPECT_EQ(verify(ir), 1);
    ir[ir.size() - 3] = 2;  // the last JUMP now lands one byte past the end
    EXPECT_EQ(verify(ir), 0);
}

// ---- The register-class check --------------------------------------------------------------

constexpr u32 INT_ARRAY = TYPE_ARRAY | TYPE_INT;

struct ClassCase {
    const char* what;
    const char* ir;
    std::vector<u32> params;
    u32 returns;
    bool ok;
};

TEST(JitIrClasses, EachRegisterIsReadAsTheClassItsWritersGaveIt) {
    const ClassCase cases[] = {
        {"an int dereferenced as an array",
         "IMM r0, 0x41414141\nIMM8 r2, 0\nLOAD_ARR r1, r0, r2\nRET r1", {}, TYPE_INT, false},
        {"an int parameter dereferenced as an array",
         "IMM8 r2, 0\nLOAD_ARR r1, r0, r2\nRET r1", {TYPE_INT}, TYPE_INT, false},
        {"an int-array parameter indexed",
         "IMM8 r2, 0\nBOUNDS_CHECK r0, r2\nLOAD_ARR r1, r0, r2\nRET r1", {INT_ARRAY}, TYPE_INT, true},
        {"a string parameter's length", "LEN r1, r0\nRET r1", {TYPE_STRING | TYPE_OPTIONAL}, TYPE_INT, true},
        // Register r of the int file and register r of the float file are two registers: a
        // write of one leaves the other unwritten, which no Value read takes.
        {"a float register's number read as a Value",
         "FIMM f3, 1.5\nLEN r4, r3\nRET r4", {}, TYPE_INT, false},
        {"a float register's number read as an int (no writer: any int)",
         "FIMM f3, 1.5\nARITH_II r4, ADD, r3, r3\nRET r4", {}, TYPE_INT, true},
        {"an int register's number read as a float (no writer: any double)", "IMM8 r3, 1\nFMOV f4, f3\nRET f4", {},
         TYPE_FLOAT, true},
        {"both files of one register", "IMM8 r3, 1\nFIMM f3, 2.0\nI2F f4, r3\nARITH_FF f5, ADD, f4, f3\nRET f5", {},
         TYPE_FLOAT, true},
        {"a float parameter added", "ARITH_FF f1, ADD, f0, f0\nRET f1", {TYPE_FLOAT}, TYPE_FLOAT, true},
        {"one number first a float, then an int (temporaries of two statements)",
         "FIMM f5, 2.0\nF2I r6, f5\nIMM8 r5, 1\nARITH_II r6, ADD, r5, r5\nRET r6", {}, TYPE_INT, true},
        {"an unset register dereferenced", "LEN r1, r9\nRET r1", {}, TYPE_INT, false},
        {"an unset register read as an int", "ARITH_IMM8 r1, ADD, r9, 1\nRET r1", {}, TYPE_INT, true},
        {"a Value copied, then dereferenced", "CONST r1, 0, 0\nMOV r2, r1\nLEN r3, r2\nRET r3", {}, TYPE_INT, true},
        {"an int copied, then dereferenced", "IMM8 r1, 3\nMOV r2, r1\nLEN r3, r2\nRET r3", {}, TYPE_INT, false},
        {"a Value used in integer arithmetic",
         "CONST r1, 0, 0\nARITH_IMM8 r2, ADD, r1, 4\nRET r2", {}, TYPE_INT, false},
        {"a Value compared with 0 (a truth test)",
         "IMM8 r9, 0\nCMP_JUMP r0, r9, NEQ, out\nIMM8 r1, 1\nout: RET_NIL", {TYPE_STRING}, TYPE_ANY, true},
        {"paths that join with an int and a Value",
         "IMM8 r9, 0\nCMP_JUMP r0, r9, NEQ, other\nCONST r1, 0, 0\nJUMP join\nother: IMM r1, 77\njoin: LEN r2, r1\nRET r2",
         {TYPE_INT}, TYPE_INT, false},
        {"paths that join with two Values",
         "IMM8 r9, 0\nCMP_JUMP r0, r9, NEQ, other\nCONST r1, 0, 0\nJUMP join\nother: CONST r1, 1, 0\njoin: LEN r2, r1\nRET r2",
         {TYPE_INT}, TYPE_INT, true},
        {"a path that leaves the Value unset",
         "IMM8 r9, 0\nCMP_JUMP r0, r9, NEQ, join\nCONST r1, 0, 0\njoin: LEN r2, r1\nRET r2", {TYPE_INT}, TYPE_INT, false},
        {"a loop whose body turns the Value into an int before the head reads it",
         "CONST r1, 0, 0\nhead: QUANTUM\nLEN r2, r1\nIMM8 r1, 5\nLOOP head", {}, TYPE_ANY, false},
        {"a loop whose body keeps the Value", "CONST r1, 0, 0\nhead: QUANTUM\nLEN r2, r1\nCONST r1, 1, 0\nLOOP head", {},
         TYPE_ANY, true},
        {"an owned local: zeroed, released and reassigned in a loop, released at the end",
         "IMM8 r1, 0\n"
         "IMM8 r2, 0\n"
         "head: QUANTUM\n"
         "CMP_JUMP r2, r0, LT, out\n"
         "HELPER2 r5, r1, r1, 10\n"
         "CONST r6, 0, 0\n"
         "HELPER2 r5, r6, r6, 13\n"
         "MOV r1, r5\n"
         "ARITH_IMM8 r2, ADD, r2, 1\n"
         "LOOP head\n"
         "out: HELPER2 r5, r1, r1, 10\n"
         "RET_NIL",
         {TYPE_INT}, TYPE_ANY, true},
        {"a Value that is still 0 on one path returned",
         "IMM8 r1, 0\nIMM8 r9, 0\nCMP_JUMP r0, r9, EQ, out\nCONST r1, 0, 0\nout: HELPER2 r5, r1, r1, 14\nRET r5",
         {TYPE_INT}, TYPE_STRING, false},
        {"a possibly zero Value dereferenced",
         "IMM8 r1, 0\nIMM8 r9, 0\nCMP_JUMP r0, r9, EQ, join\nCONST r1, 0, 0\njoin: LEN r2, r1\nRET r2", {TYPE_INT},
         TYPE_INT, false},
        {"code after a jump that no path reaches is not judged",
         "JUMP end\nLEN r1, r9\nend: RET_NIL", {}, TYPE_ANY, true},
        {"a script call's result used as an array (its class is the callee's)",
         "CALL r1, (r0), 0x99\nLEN r2, r1\nRET r2", {TYPE_INT}, TYPE_INT, true},
        {"a script call passed a float register (for a float parameter)", "FIMM f1, 1.0\nCALL r2, (r1), 0x99\nRET_NIL", {},
         TYPE_ANY, true},
        {"OBJCALL on an int", "IMM8 r1, 9\nOBJCALL r2, r1, (), 1, 2\nRET_NIL", {}, TYPE_ANY, false},
        {"OBJCALL on an instance parameter", "OBJCALL r2, r0, (), 1, 2\nRET_NIL", {TYPE_INSTANCE}, TYPE_ANY, true},
        {"a generic native given an int where a Value goes",
         "IMM8 r1, 9\nCALL_GENERIC r2, 0, (r1:0), 9, 1\nRET r2", {}, TYPE_INT, false},
        {"a generic native given an int to tag", "IMM8 r1, 9\nCALL_GENERIC r2, 0, (r1:1), 9, 1\nRET r2", {}, TYPE_INT,
         true},
        {"a generic native given a double's register number where a Value goes",
         "FIMM f1, 9.0\nCALL_GENERIC r2, 0, (r1:0), 9, 1\nRET r2", {}, TYPE_INT, false},
        {"a generic native argument kind above 4",
         "IMM8 r1, 9\nCALL_GENERIC r2, 0, (r1:5), 9, 1\nRET r2", {}, TYPE_INT, false},
        {"a generic native's float result", "CALL_GENERIC f2, 1, (r0:1), 6, 6\nRET f2", {TYPE_INT}, TYPE_FLOAT, true},
        {"a generic native's Value result dereferenced",
         "CALL_GENERIC r2, 2, (r0:0), 9, 1\nLEN r3, r2\nRET r3", {TYPE_STRING}, TYPE_INT, true},
        {"a generic native's int result dereferenced",
         "CALL_GENERIC r2, 0, (r0:0), 9, 1\nLEN r3, r2\nRET r3", {TYPE_STRING}, TYPE_INT, false},
        {"a helper called with fewer arguments than it reads",
         "HELPER2 r2, r0, r1, 12\nRET r2", {TYPE_STRING, TYPE_STRING}, TYPE_INT, false},
        {"string comparison through the helper",
         "IMM8 r2, 0\nHELPER3 r3, r0, r1, r2, 12\nRET r3", {TYPE_STRING, TYPE_STRING}, TYPE_INT, true},
        {"concatenation of an int", "IMM8 r2, 1\nHELPER2 r3, r0, r2, 13\nRET r3", {TYPE_STRING}, TYPE_STRING, false},
        {"a new block dereferenced",
         "IMM8 r1, 8\nIMM8 r2, 1\nIMM8 r3, 0\nHELPER3 r4, r1, r2, r3, 8\nIMM8 r5, 0\nBLOCK_LD r6, r4, r5, 1\nHELPER2 r7, r4, r4, 10\nRET r6",
         {}, TYPE_INT, true},
        {"raw memory at an int address", "IMM8 r1, 0\nIMM8 r2, 1\nHELPER3 r3, r0, r1, r2, 2\nRET r3", {TYPE_INT},
         TYPE_INT, true},
        {"a float returned for a declared string", "FIMM f1, 1.0\nRET r1", {}, TYPE_STRING, false},
        {"an int returned for a declared string", "IMM8 r1, 1\nRET r1", {}, TYPE_STRING, false},
        {"a retained string parameter returned", "HELPER2 r1, r0, r0, 14\nRET r1", {TYPE_STRING}, TYPE_STRING, true},
        {"an int returned for a mixed declared type", "IMM8 r1, 1\nRET r1", {}, TYPE_INT | TYPE_STRING, true},
        {"a field's Value stored into another field",
         "LOAD_THIS_OBJ r1, 0x10\nSTORE_THIS_BOX r1, 0x20\nRET_NIL", {}, TYPE_ANY, true},
        {"an int stored as a field's Value", "IMM8 r1, 3\nSTORE_THIS_BOX r1, 0x20\nRET_NIL", {}, TYPE_ANY, false},
        {"a hoisted block read",
         "BLK_HOIST r3, r4, r0, 1\nIMM8 r5, 0\nBLOCK_LDH r6, r0, r3, r4, r5, 1\nRET r6", {TYPE_BLOCK}, TYPE_INT, true},
        {"a parameter of mixed scalar and reference types", "LEN r1, r0\nRET r1", {TYPE_INT | TYPE_STRING}, TYPE_INT,
         true},
    };
    for (const ClassCase& c : cases) {
        const std::vector<u8> ir = ir_bytes(c.ir);
        ASSERT_EQ(verify(ir), 1) << c.what;
        const JitIrSignature signature{u32(c.params.size()), c.params.data(), c.returns};
        ExactBytes exact(ir);
        EXPECT_EQ(verify_jit_ir_classes(exact.data, exact.size, signature), c.ok) << c.what;
    }
}

// With the chunk's pool at hand, CONST names one of its constants, and an immediate (no
// cell) is no Value to dereference.
TEST(JitIrClasses, ConstantsComeFromThePool) {
    const Value pool[] = {Value((5 << 2) | 1), Value(0x10000)};  // an immediate int; a cell address
    struct Case {
        const char* ir;
        bool ok;               // with the pool
        bool ok_without_pool;  // every constant a Value of unknown kind
    } cases[] = {
        {"CONST r1, 1, 0\nLEN r2, r1\nRET r2", true, true},
        {"CONST r1, 0, 0\nLEN r2, r1\nRET r2", false, true},
        {"CONST r1, 0, 0\nARITH_IMM8 r2, ADD, r1, 1\nRET r2", true, false},
        {"CONST r1, 2, 0\nRET_NIL", false, true},
        {"CONST r1, 1, 1\nRET_NIL", false, true},  // index 257
    };
    for (const Case& c : cases) {
        const std::vector<u8> ir = ir_bytes(c.ir);
        ExactBytes exact(ir);
        JitIrSignature signature{0, nullptr, TYPE_INT, pool, 2};
        EXPECT_EQ(verify_jit_ir_classes(exact.data, exact.size, signature), c.ok) << c.ir;
        signature.constants = nullptr;
        signature.constant_count = 0;
        EXPECT_EQ(verify_jit_ir_classes(exact.data, exact.size, signature), c.ok_without_pool) << c.ir;
    }
}

TEST(JitIrClasses, MalformedIrIsRefusedBeforeAnyClassIsFollowed) {
    const std::vector<u8> ir = {IR_LEN, 1};
    ExactBytes exact(ir);
    EXPECT_FALSE(verify_jit_ir_classes(exact.data, exact.size, JitIrSignature{0, nullptr, TYPE_ANY}));
}

// ---- The listing ---------------------------------------------------------------------------

TEST(JitIrDump, EveryOperandFormHasItsLine) {
    struct Case {
        const char* ir;
        const char* line;  // the instruction's line after "  0000  "
    } cases[] = {
        {"NOP", "NOP           \n"},
        {"RET_NIL", "RET_NIL       \n"},
        {"QUANTUM", "QUANTUM       \n"},
        {"IMM8 r3, -5", "IMM8           r3, -5\n"},
        {"IMM r3, -1234567890123", "IMM            r3, -1234567890123\n"},
        {"FIMM f2, 1.5", "FIMM           r2, 1.5\n"},
        {"MOV r1, r2", "MOV            r1, r2\n"},
        {"F2I r1, f2", "F2I            r1, r2\n"},
        {"LEN r1, r2", "LEN            r1, r2\n"},
        {"BOUNDS_CHECK r1, r2", "BOUNDS_CHECK   r1, r2\n"},
        {"BOUNDS_CHECKC r1, 7", "BOUNDS_CHECKC  r1, #7\n"},
        {"ARITH_II r1, SHL, r2, r3", "ARITH_II       r1, SHL, r2, r3\n"},
        {"ARITH_FF f1, DIV, f2, f3", "ARITH_FF       r1, DIV, r2, r3\n"},
        {"ARITH_II r1, 11, r2, r3", "ARITH_II       r1, ?, r2, r3\n"},
        {"ARITH_IMM8 r1, SHR, r2, -1", "ARITH_IMM8     r1, SHR, r2, -1\n"},
        {"MULHI r1, r2, r3", "MULHI          r1, mulhi(r2, r3)\n"},
        {"FFMA f1, f2, f3, f4", "FFMA           r1, r2*r3+r4\n"},
        {"CMP_JUMP r1, r2, GE, 3", "CMP_JUMP       r1, r2, GE, +3  -0009\n"},
        {"FCMP_JUMP f1, f2, 6, 0", "FCMP_JUMP      r1, r2, ?, +0  -0006\n"},
        {"CMP_LOOP r1, r2, LT, 6", "CMP_LOOP       r1, r2, LT, -6  -0000\n"},
        {"JUMP 5", "JUMP           +5  -0008\n"},
        {"LOOP 3", "LOOP           -3  -0000\n"},
        {"LOAD_ARR r1, r2, r3", "LOAD_ARR       r1, r2[r3]\n"},
        {"LOAD_STRC r1, r2, 200", "LOAD_STRC      r1, r2[#200]\n"},
        {"STORE_CARR r1, r2, r3", "STORE_CARR     r1[r2] = r3\n"},
        {"STORE_BARRC r1, 4, r3", "STORE_BARRC    r1[#4] = r3\n"},
        {"RET r4", "RET            r4\n"},
        {"CALL_BUILTIN f1, f2, 48", "CALL_BUILTIN   r1, r2, #48\n"},
        {"CALL_BUILTIN_I r1, r2, 25", "CALL_BUILTIN_I r1, r2, #25\n"},
        {"CALL_BUILTIN2 f1, f2, f3, 21", "CALL_BUILTIN2  r1, r2, r3, #21\n"},
        {"LOAD_FARR f1, r2, r3", "LOAD_FARR      fr1, r2[r3]\n"},
        {"LOAD_FARRC f1, r2, 9", "LOAD_FARRC     fr1, r2[#9]\n"},
        {"STORE_FARR r1, r2, f3", "STORE_FARR     r1[r2] = fr3\n"},
        {"STORE_FARRC r1, 9, f3", "STORE_FARRC    r1[#9] = fr3\n"},
        {"HELPER2 r1, r2, r3, 10", "HELPER2        r1 = hlp#10(r2, r3)\n"},
        {"HELPER3 r1, r2, r3, r4, 12", "HELPER3        r1 = hlp#12(r2, r3, r4)\n"},
        {"HELPER4 r1, r2, r3, r4, r5, 6", "HELPER4        r1 = hlp#6(r2, r3, r4, r5)\n"},
        {"MEM_READF f1, r2, r3, r4", "MEM_READF      f1 = readf(r2, r3, w4)\n"},
        {"MEM_WRITEF r1, r2, r3, f4, r5", "MEM_WRITEF     r1 = writef(r2, r3, f4, w5)\n"},
        {"LOAD_THIS_I r1, 0xABCDEF", "LOAD_THIS_I    r1, this.<0000000000abcdef>\n"},
        {"LOAD_THIS_F f1, 0x1", "LOAD_THIS_F    f1, this.<0000000000000001>\n"},
        {"LOAD_THIS_OBJ r1, 0x1", "LOAD_THIS_OBJ  r1, this.<0000000000000001>\n"},
        {"STORE_THIS r4, 3, 0x22", "STORE_THIS     this.<0000000000000022> = tag3(r4)\n"},
        {"STORE_THIS_F f4, 0x22", "STORE_THIS_F   this.<0000000000000022> = f4\n"},
        {"STORE_THIS_BOX r4, 0x22", "STORE_THIS_BOX this.<0000000000000022> = r4\n"},
        {"LOAD_OBJ_F f1, r2, 0xC, 0xF", "LOAD_OBJ_F     f1, r2.<class 000000000000000c>.<000000000000000f>\n"},
        {"LOAD_OBJ_OBJ r1, r2, 0xC, 0xF", "LOAD_OBJ_OBJ   r1, r2.<class 000000000000000c>.<000000000000000f>\n"},
        {"STORE_OBJ r1, r2, 2, 0xC, 0xF", "STORE_OBJ      r1.<class 000000000000000c>.<000000000000000f> = tag2(r2)\n"},
        {"STORE_OBJ_F r1, f2, 0xC, 0xF", "STORE_OBJ_F    r1.<class 000000000000000c>.<000000000000000f> = f2\n"},
        {"STORE_OBJ_BOX r1, r2, 0xC, 0xF", "STORE_OBJ_BOX  r1.<class 000000000000000c>.<000000000000000f> = r2\n"},
        {"NEW r1, 0xC", "NEW            r1 = new <class 000000000000000c>\n"},
        {"CALL r1, (r2, r3), 0x77", "CALL           r1 = call(r2, r3) hash=0x0000000000000077\n"},
        {"THISCALL r1, (), 0x77", "THISCALL       r1 = this.call() hash=0x0000000000000077\n"},
        {"SCALL r1, (r2), 1, 2", "SCALL          r1 = static.call(r2) +16 hash bytes\n"},
        {"SUPERCALL r1, (r2, r3), 1", "SUPERCALL      r1 = super.call(r2, r3) +8 hash bytes\n"},
        {"OBJCALL r1, r9, (r2), 1, 2", "OBJCALL        r1 = r9.method(r2) +16 hash bytes\n"},
        {"CALL_GENERIC r1, 2, (r2:0, f3:4), 9, 14", "CALL_GENERIC   r1 = builtin(r2:k0, r3:k4) mod=9 fn=14 ret=2\n"},
        {"CALL_GENERIC r1, 0, (), 6, 7", "CALL_GENERIC   r1 = builtin() mod=6 fn=7 ret=0\n"},
        {"BLOCK_LD r1, r2, r3, 4", "BLOCK_LD       r1 = block r2[r3]  width=4\n"},
        {"BLOCK_ST r1, r2, r3, 8", "BLOCK_ST       block r1[r2] = r3  width=8\n"},
        {"BLK_HOIST r5, r6, r1, 1", "BLK_HOIST      hoist blk r1 -> ptr r5, len r6  width=1\n"},
        {"BLOCK_LDH r1, r2, r5, r6, r3, 1", "BLOCK_LDH      r1 = block r2[r3]  ptr=r5 len=r6 width=1\n"},
        {"BLOCK_STH r2, r5, r6, r3, r4, 1", "BLOCK_STH      block r2[r3] = r4  ptr=r5 len=r6 width=1\n"},
        {"CONST r1, 2, 1", "CONST          r1 = const[258]  (chunk pool Object*)\n"},
    };
    for (const auto& c : cases) {
        const std::vector<u8> ir = ir_bytes(c.ir);
        const std::string want = "── JIT IR  (regs=7  ir_bytes=" + std::to_string(ir.size()) + ") ──\n  0000  " + c.line;
        EXPECT_EQ(dump_text(ir, 7), want) << c.ir;
    }
}

TEST(JitIrDump, ListingLayoutPrefixesOffsetsAndEnds) {
    // The lone RET_NIL: header and one line; every line after the prefix.
    EXPECT_EQ(dump_text({IR_RET_NIL}, 0, "  "), "  ── JIT IR  (regs=0  ir_bytes=1) ──\n    0000  RET_NIL       \n");
    // A JUMP at offset 0x10 with displacement 5 shows +5 and the target 0018.
    std::vector<u8> ir(16, IR_NOP);
    ir.push_back(IR_JUMP);
    ir.push_back(5);
    ir.push_back(0);
    const std::string text = dump_text(ir, 0, "│  ");
    EXPECT_NE(text.find("│    0010  JUMP           +5  -0018\n"), std::string::npos) << text;
    EXPECT_NE(text.find("│    000f  NOP           \n"), std::string::npos) << text;
    // An unknown opcode ends the listing with its line.
    EXPECT_EQ(dump_text({IR_NOP, 76, IR_NOP}),
              "── JIT IR  (regs=0  ir_bytes=3) ──\n  0000  NOP           \n  0001  ???            <unknown op 76>\n");
    // Nothing at all for no IR.
    EXPECT_EQ(dump_text({}), "");
}

TEST(JitIrDump, TruncatedInstructionsEndTheListingWithoutReadingPastTheBlock) {
    struct Case {
        std::vector<u8> ir;
        const char* last_line;
    } cases[] = {
        {{IR_NOP, IR_IMM, 1, 2, 3}, "  0001  IMM            <truncated: 4 of 10 bytes present>\n"},
        {{IR_CALL, 1, 200, 0}, "  0000  CALL           <truncated: 4 of 211 bytes present>\n"},
        {{IR_CALL_GENERIC, 1, 2, 0, 1}, "  0000  CALL_GENERIC   <truncated: 5 of 10 bytes present>\n"},
        {{IR_OBJCALL, 1}, "  0000  OBJCALL        <truncated: 2 of 20 bytes present>\n"},
        {{IR_JUMP}, "  0000  JUMP           <truncated: 1 of 3 bytes present>\n"},
    };
    for (const Case& c : cases) {
        ExactBytes exact(c.ir);
        char* buf = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buf, &size);
        dump_jit_ir(exact.data, exact.size, 0, out, "");
        fclose(out);
        const std::string text(buf, size);
        free(buf);
        ASSERT_GE(text.size(), strlen(c.last_line));
        EXPECT_EQ(text.substr(text.size() - strlen(c.last_line)), c.last_line) << text;
    }
}

// ---- Fuzzer inputs ------------------------------------------------------------------------

// The seeds are IR as the lowering writes it: both checks accept them (all but the one
// written to be refused), and they pass the fuzz target's checks; the inputs the fuzzer kept
// replay without a crash.
TEST(JitIrFuzz, SeedsAndSavedInputs) {
    namespace fs = std::filesystem;
    const fs::path corpus = fs::path(TARVIK_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / "jit_ir";
    u32 seeds = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(bytes.size(), 2u) << name;
        seeds++;
        const auto input = fuzz::jit_ir_input_signature(bytes.data());
        const std::vector<u8> ir(bytes.begin() + 2, bytes.end());
        EXPECT_EQ(verify(ir), 1) << name;
        ExactBytes exact(ir);
        EXPECT_EQ(verify_jit_ir_classes(exact.data, exact.size, input.signature), name != "bad_class") << name;
        fuzz::check_jit_ir_input(bytes.data(), bytes.size());
    }
    EXPECT_GE(seeds, 8u);
    for (const test::SavedInput& saved : test::saved_fuzz_inputs("jit_ir"))
        fuzz::check_jit_ir_input(saved.bytes(), saved.data.size());
}

}  // namespace
}  // namespace tarvik
