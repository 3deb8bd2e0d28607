// The chunk validator: one table of malformed chunks with the exact first message each draws,
// the chunk-level checks, the stack-depth pass and stack_reserve, recursion into function
// bodies and into the method bodies of class constants, and the replay of fuzzer-found inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/values/memory.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/natives/registry.h"
#include "runtime/kinds/string.h"
#include "runtime/bytecode/validate.h"
#include "tests/unit/tasm.h"

using namespace tarvik;

namespace {

Value test_native(Value*, u32) { return NIL_VALUE; }

NativeSignature test_signature = {{TYPE_ANY, TYPE_ANY}};
NativeEntry test_math_entries[] = {
    {CELL_STATIC, 0, TYPE_BUILTIN, 1, reinterpret_cast<u64>(&test_native),
     reinterpret_cast<u64>(&test_signature)},
    {CELL_STATIC, 0, TYPE_FLOAT, 0, std::bit_cast<u64>(3.14159), 0},
};
const char* const test_math_names[] = {"Abs", "PI"};
NativeModule test_math = {"Math", test_math_entries, test_math_names, 2};
constexpr u32 TEST_MATH_ROW = 6;

struct Outcome {
    i32 result;
    std::string err;
};

Outcome validate(Chunk* c, i32 nesting = 0) {
    testing::internal::CaptureStderr();
    i32 r = validate_chunk(c, nesting);
    return {r, testing::internal::GetCapturedStderr()};
}

std::string message(const std::string& m) { return "Error: [Validate Chunk] : " + m + "\n"; }

// The registry holds the test table only while a test runs; the rows are restored after.
class Validator : public ::testing::Test {
protected:
    void SetUp() override {
        for (u32 i = 0; i < BUILTIN_MODULE_COUNT; i++) {
            saved_[i] = BuiltinModules[i];
            BuiltinModules[i] = nullptr;
        }
        BuiltinModules[TEST_MATH_ROW] = &test_math;
    }
    void TearDown() override {
        for (u32 i = 0; i < BUILTIN_MODULE_COUNT; i++) BuiltinModules[i] = saved_[i];
    }

    static Chunk* assemble(const std::string& text) {
        std::string error;
        Chunk* c = tasm::assemble_chunk(text, &error);
        EXPECT_NE(c, nullptr) << error << "\n" << text;
        return c;
    }

private:
    NativeModule* saved_[BUILTIN_MODULE_COUNT] = {};
};

struct Case {
    const char* text;
    const char* error;  // null: the chunk is valid
};

// Each chunk breaks one rule (or none); the message is the first violation in the order of
// the checks.
const Case CASES[] = {
    // Opcodes and operand bytes.
    {"NOP\n.byte 200", "unknown opcode 200 at ip=1"},
    {"NOP\n.byte 173 0 0", "unknown opcode 173 at ip=1"},
    {"NIL\n.byte 1 0", "bytecode truncation at ip=1 (needed 2 bytes)"},
    {".byte 9 1 2 3", "bytecode truncation at ip=0 (needed 4 bytes)"},
    {".byte 43 1 0 0 0 2 0 0 0", "bytecode truncation at ip=0 (needed 11 bytes)"},
    {".byte 43 0 0 0 0 1 0 0 0 2 0 0", "bytecode truncation at ip=0 (needed 15 bytes)"},
    {".byte 101 0 0", "bytecode truncation at ip=0 (needed 3 bytes)"},
    {".byte 101 0 0 1 0", "bytecode truncation at ip=0 (needed 6 bytes)"},

    // Constant indexes.
    {".int 1\nCONSTANT 1\nRETURN", "const index 1 out of range 1 at ip=0 op=CONSTANT"},
    {".int 1\nCONSTANT 0\nRETURN", nullptr},
    {"GET_GLOBAL 0\nRETURN", "const index 0 out of range 0 at ip=0 op=GET_GLOBAL"},
    {".int 1\nFN 0\nFN_CAPTURE 0, 5, 1\nRETURN", "const index 5 out of range 1 at ip=3 op=FN_CAPTURE"},
    {"NIL\nFUNCNAME 0\nRETURN", "const index 0 out of range 0 at ip=1 op=FUNCNAME"},
    {".string \"g\"\nNIL\nINVOKE_GLOBAL 0, 1, 0\nRETURN",
     "const index 1 out of range 1 at ip=1 op=INVOKE_GLOBAL"},
    // Constant operands the interpreter reads unchecked are checked even where no rule names
    // them.
    {"GET_LOCAL_PROP 0, 3\nRETURN", "const index 3 out of range 0 at ip=0 op=GET_LOCAL_PROP"},
    {"GET_THIS_ARR_L 2, 0\nRETURN", "const index 2 out of range 0 at ip=0 op=GET_THIS_ARR_L"},
    // The constant rule comes before the register rule.
    {"NIL\nSET_OBJ_LL 128, 9, 0\nRETURN", "const index 9 out of range 0 at ip=1 op=SET_OBJ_LL"},

    // Member names are strings.
    {".int 5\nNIL\nGET_PROPERTY 0\nRETURN", "property key const[0] is not a string at ip=1 op=GET_PROPERTY"},
    {"NIL\nGET_PROPERTY 4\nRETURN", "property key const[4] is not a string at ip=1 op=GET_PROPERTY"},
    {".string \"g\"\n.int 2\nNIL\nINVOKE_GLOBAL 0, 1, 0\nRETURN",
     "property key const[1] is not a string at ip=1 op=INVOKE_GLOBAL"},
    {".string \"size\"\nNIL\nINVOKE 0, 0\nRETURN", nullptr},

    // Registers.
    {"GET_LOCAL 128\nRETURN", "local slot 128 out of range (MAX_LOCALS=128) at ip=0 op=GET_LOCAL"},
    {"GET_LOCAL 127\nRETURN", nullptr},
    {"NIL\nSET_INDEX_LOCAL 255\nRETURN_NONE", "local slot 255 out of range (MAX_LOCALS=128) at ip=1 op=SET_INDEX_LOCAL"},
    {"ARITH_LL 1, ADD, 128\nRETURN_NONE", "local slot 128 out of range (MAX_LOCALS=128) at ip=0 op=ARITH_LL"},
    {"ARITH_ELL 0, 1, ADD, 200\nRETURN_NONE", "local slot 200 out of range (MAX_LOCALS=128) at ip=0 op=ARITH_ELL"},
    {"CMP_JUMP_LL 0, 128, <, 0\nRETURN_NONE", "local slot 128 out of range (MAX_LOCALS=128) at ip=0 op=CMP_JUMP_LL"},
    {"CMP_JUMP_LC32 130, ==, 5, 0\nRETURN_NONE", "local slot 130 out of range (MAX_LOCALS=128) at ip=0 op=CMP_JUMP_LC32"},
    // Register operands the interpreter indexes unchecked, though no rule names them.
    {"GET_BLK_LC 200, 0\nRETURN", "local slot 200 out of range (MAX_LOCALS=128) at ip=0 op=GET_BLK_LC"},
    {"GET_BLK_LL 0, 128\nRETURN", "local slot 128 out of range (MAX_LOCALS=128) at ip=0 op=GET_BLK_LL"},
    {"NIL\nSET_BLK_LC 128, 0\nRETURN_NONE", "local slot 128 out of range (MAX_LOCALS=128) at ip=1 op=SET_BLK_LC"},
    {"SET_BLK_LLL 0, 1, 128\nRETURN_NONE", "local slot 128 out of range (MAX_LOCALS=128) at ip=0 op=SET_BLK_LLL"},
    {"SET_BLK_LLC 140, 1, 2\nRETURN_NONE", "local slot 140 out of range (MAX_LOCALS=128) at ip=0 op=SET_BLK_LLC"},
    {"LOCAL_BLK_LL 5, 6, 129\nRETURN_NONE", "local slot 129 out of range (MAX_LOCALS=128) at ip=0 op=LOCAL_BLK_LL"},
    {"LOCAL_BLK_LC 255, 6, 1\nRETURN_NONE", "local slot 255 out of range (MAX_LOCALS=128) at ip=0 op=LOCAL_BLK_LC"},
    {".string \"k\"\nGET_LOCAL_PROP 128, 0\nRETURN", "local slot 128 out of range (MAX_LOCALS=128) at ip=0 op=GET_LOCAL_PROP"},
    {"THIS_ARITH_SLOT_L 0, ADD, 130\nRETURN_NONE", "local slot 130 out of range (MAX_LOCALS=128) at ip=0 op=THIS_ARITH_SLOT_L"},
    {".string \"items\"\nGET_THIS_ARR_L 0, 128\nRETURN", "local slot 128 out of range (MAX_LOCALS=128) at ip=0 op=GET_THIS_ARR_L"},
    {"GET_THIS_ARR_SLOT_L 0, 128\nRETURN", "local slot 128 out of range (MAX_LOCALS=128) at ip=0 op=GET_THIS_ARR_SLOT_L"},
    {".string \"items\"\nGET_THIS_ARR_L 0, 127\nRETURN", nullptr},
    {".int 1\n.string \"x\"\nFN_CAPTURE 0, 1, 3, 1, 128\nRETURN",
     "local slot 128 out of range (MAX_LOCALS=128) at ip=0 op=FN_CAPTURE"},
    {".int 1\n.string \"x\"\nFN_CAPTURE 0, 1, 3, 1, 127\nRETURN", nullptr},

    // Registers with rules of their own.
    {"FOREACH 0, 255, 1, 2, end\nend: RETURN_NONE", nullptr},
    {"FOREACH 0, 128, 1, 2, end\nend: RETURN_NONE", "FOREACH local slot out of range at ip=0"},
    {"FOREACH 0, 1, 2, 200, end\nend: RETURN_NONE", "FOREACH local slot out of range at ip=0"},
    {"ITER_BEGIN 128, 1, end\nend: RETURN_NONE", "OP_ITER_BEGIN local slot out of range at ip=0"},
    {"top: ITER_NEXT 1, 128, top\nRETURN_NONE", "OP_ITER_NEXT local slot out of range at ip=0"},
    {"ARITH_FMA_LLL 0, 1, 2, 128\nRETURN_NONE", "ARITH_FMA_LLL slot out of range at ip=0"},
    {"ARITH_FMA_LLL 128, 1, 2, 3\nRETURN_NONE", "ARITH_FMA_LLL slot out of range at ip=0"},
    {"TRY_BEGIN c, 128, c\nc: RETURN_NONE", "OP_TRY_BEGIN catch_slot=128 out of range at ip=0"},

    // Argument counts.
    {"NIL\nCALL 17\nRETURN", "call arg count 17 exceeds MAX_CALL_ARGUMENTS=16 at ip=1 op=CALL"},
    {"NIL\nIMM8 1\nIMM8 2\nIMM8 3\nIMM8 4\nIMM8 5\nIMM8 6\nIMM8 7\nIMM8 8\nIMM8 9\nIMM8 10\n"
     "IMM8 11\nIMM8 12\nIMM8 13\nIMM8 14\nIMM8 15\nIMM8 16\nCALL 16\nRETURN",
     nullptr},
    {".string \"m\"\nNIL\nINVOKE 0, 20\nRETURN", "call arg count 20 exceeds MAX_CALL_ARGUMENTS=16 at ip=1 op=INVOKE"},
    {"NEW 255\nRETURN", "call arg count 255 exceeds MAX_CALL_ARGUMENTS=16 at ip=0 op=NEW"},

    // Builtin references (the test registry has Math at row 6: Abs, then the constant PI).
    {"PUSH_BUILTIN 38, 0\nRETURN", "invalid builtin ref mod=38 fn=0 at ip=0"},
    {"PUSH_BUILTIN 0, 0\nRETURN", "invalid builtin ref mod=0 fn=0 at ip=0"},
    {"CALL0_BUILTIN 6, 2\nRETURN", "invalid builtin ref mod=6 fn=2 at ip=0"},
    {"NIL\nNIL\nCALL2_BUILTIN 6, 1\nRETURN", "builtin ref mod=6 fn=1 is not a function at ip=2"},
    {"PUSH_BUILTIN 6, 1\nRETURN", nullptr},
    {"NIL\nCALL1_BUILTIN 6, 0\nRETURN", nullptr},

    // CONCAT_N.
    {"NIL\nCONCAT_N 1\nRETURN", "CONCAT_N operand count 1 outside 2..16 at ip=1"},
    {"NIL\nCONCAT_N 17\nRETURN", "CONCAT_N operand count 17 outside 2..16 at ip=1"},
    {"NIL\nNIL\nCONCAT_N 2\nRETURN", nullptr},
    {"NIL\nNIL\nNIL\nNIL\nNIL\nNIL\nNIL\nNIL\nNIL\nNIL\nNIL\nNIL\nNIL\nNIL\nNIL\nNIL\nCONCAT_N 16\nRETURN",
     nullptr},

    // Targets inside the code.
    {"JUMP 100\nRETURN_NONE", "jump target 103 out of range at ip=0 op=JUMP"},
    {"NOP\nLOOP 10", "jump target -6 out of range at ip=1 op=LOOP"},
    {"NIL\nJUMP_IF_TRUE 9\nRETURN_NONE", "jump target 13 out of range at ip=1 op=JUMP_IF_TRUE"},
    {"CMP_JUMP_LC 0, <, 5, 50\nRETURN_NONE", "CMP_JUMP_LC target 56 out of range at ip=0"},
    {"CMP_JUMP_LL 0, 1, ==, 50\nRETURN_NONE", "CMP_JUMP_LL target 56 out of range at ip=0"},
    {"CMP_JUMP_LC32 0, >=, 70000, 50\nRETURN_NONE", "CMP_JUMP_LC32 target 59 out of range at ip=0"},
    {"NIL\nJUMP_TABLE 5, 4, d\nd: RETURN_NONE", "OP_JUMP_TABLE max < min at ip=1"},
    {"NIL\nJUMP_TABLE 1, 2, 999, d\nd: RETURN_NONE", "OP_JUMP_TABLE case addr=999 out of range at ip=1"},
    {"NIL\nJUMP_TABLE 1, 1, d, 777\nd: RETURN_NONE", "OP_JUMP_TABLE default addr=777 out of range at ip=1"},
    {"NIL\nJUMP_TABLE 1, 1, d, 16\nd: RETURN_NONE", "OP_JUMP_TABLE default addr=16 out of range at ip=1"},
    {"NIL\nJUMP_TABLE -3, -2, a, b, d\na: RETURN_NONE\nb: RETURN_NONE\nd: RETURN_NONE", nullptr},
    {"TRY_BEGIN 100, 0, 0\nRETURN_NONE", "OP_TRY_BEGIN catch_ip=100/finally_ip=0 out of range at ip=0"},
    {"TRY_BEGIN 0, 0, 7\nRETURN_NONE", "OP_TRY_BEGIN catch_ip=0/finally_ip=7 out of range at ip=0"},
    {"TRY_LEAVE 0, 1, 300\nRETURN_NONE", "OP_TRY_LEAVE target=300 out of range at ip=0"},
    {"FOREACH 0, 1, 2, 3, 500\nRETURN_NONE", "FOREACH end=500 out of range at ip=0"},
    {"ITER_BEGIN 0, 1, 600\nRETURN_NONE", "OP_ITER_BEGIN target=600 out of range at ip=0"},
    {"ITER_NEXT 0, 1, 600\nRETURN_NONE", "OP_ITER_NEXT target=600 out of range at ip=0"},
    {".string \"a\"\nEXPORT 0, 1, 8\nRETURN_NONE", "OP_EXPORT const index out of range at ip=0"},
    {".string \"a\"\nEXPORT 0, 0, 8\nRETURN_NONE", nullptr},

    // Targets on instruction starts.
    {"JUMP 1\nRETURN_NONE", "jump target 4 out of range from ip=0"},
    {"NIL\nJUMP 0", "jump target 4 out of range from ip=1"},
    {".int 7\nJUMP 1\nCONSTANT 0\nRETURN", "jump target 4 is not an instruction boundary (from ip=0 kind=JUMP)"},
    {"NIL\nJUMP_IF_FALSE 1\nIMM8 1\nRETURN", "jump target 5 is not an instruction boundary (from ip=1 kind=JUMP_IF_FALSE)"},
    {"NOP\nIMM8 1\nLOOP 4", "jump target 2 is not an instruction boundary (from ip=3 kind=LOOP)"},
    {"NIL\nJUMP_TABLE 0, 0, 2, d\nd: RETURN_NONE", "jump target 2 is not an instruction boundary (from ip=1 kind=jump-table)"},
    {"NIL\nJUMP_TABLE 0, 0, d, 3\nd: RETURN_NONE", "jump target 3 is not an instruction boundary (from ip=1 kind=jump-table-default)"},
    {"CMP_JUMP_LL 0, 1, <, 1\nIMM8 1\nRETURN_NONE", "jump target 7 is not an instruction boundary (from ip=0 kind=cmp-jump-ll)"},
    {"CMP_JUMP_LC 0, <, 1, 1\nIMM8 1\nRETURN_NONE", "jump target 7 is not an instruction boundary (from ip=0 kind=cmp-jump-lc)"},
    {"CMP_JUMP_LC32 0, <, 1, 1\nIMM8 1\nRETURN_NONE", "jump target 10 is not an instruction boundary (from ip=0 kind=cmp-jump-lc32)"},
    {"TRY_BEGIN 1, 0, f\nf: RETURN_NONE", "jump target 1 is not an instruction boundary (from ip=0 kind=try-catch)"},
    {"TRY_BEGIN f, 0, 2\nf: RETURN_NONE", "jump target 2 is not an instruction boundary (from ip=0 kind=try-finally)"},
    {"TRY_LEAVE 0, 1, 1\nRETURN_NONE", "jump target 1 is not an instruction boundary (from ip=0 kind=try-leave)"},
    {"FOREACH 0, 1, 2, 3, 3\nRETURN_NONE", "jump target 3 is not an instruction boundary (from ip=0 kind=foreach-end)"},
    {"ITER_BEGIN 0, 1, 2\nRETURN_NONE", "jump target 2 is not an instruction boundary (from ip=0 kind=iter-begin-exit)"},
    {"ITER_NEXT 0, 1, 4\nRETURN_NONE", "jump target 4 is not an instruction boundary (from ip=0 kind=iter-next-body)"},

    // Stack depth.
    {"POP\nRETURN_NONE", "stack underflow at ip=0 (op pops past empty stack)"},
    {"NIL\nPOP\nADD\nRETURN_NONE", "stack underflow at ip=2 (op pops past empty stack)"},
    {"JUMP_IF_FALSE e\ne: RETURN_NONE", "stack underflow at ip=0 (op pops past empty stack)"},
    {"BUILD_OBJECT 1\nRETURN", "stack underflow at ip=0 (op pops past empty stack)"},
    {"NIL\nBUILD_ARRAY 3, 0\nRETURN", "stack underflow at ip=1 (op pops past empty stack)"},
    {"NIL\nNIL\nBUILD_OBJECT 1\nRETURN", nullptr},
    {"NIL\nNIL\nSET_PROPERTY 0\nRETURN_NONE", "property key const[0] is not a string at ip=2 op=SET_PROPERTY"},
    {".string \"p\"\nNIL\nNIL\nSET_PROPERTY 0\nRETURN_NONE", nullptr},
    {".string \"p\"\nNIL\nSET_PROPERTY 0\nRETURN_NONE", "stack underflow at ip=1 (op pops past empty stack)"},
    // A switch table pops its selector on every path.
    {"JUMP_TABLE 0, 0, d, d\nd: RETURN_NONE", "stack underflow at ip=0 (op pops past empty stack)"},
    {"NIL\nPOP", "code falls off end at ip=1"},
    {"NOP", "code falls off end at ip=0"},
    {"NIL\nRETURN", nullptr},
    {"RETURN_NONE", nullptr},
    {"THROW", nullptr},
    // Unreachable code is not followed.
    {"RETURN_NONE\nPOP\nPOP", nullptr},
    // Slot forms come only from rewriting at run time, reachable or not.
    {"GET_THIS_SLOT 0\nRETURN", "opcode 162 not modeled in stack-depth pass at ip=0"},
    {"NIL\nSET_THIS_SLOT 0\nRETURN_NONE", "opcode 163 not modeled in stack-depth pass at ip=1"},
    {"RETURN_NONE\nGET_THIS_CONST 1\nRETURN", "opcode 164 not modeled in stack-depth pass at ip=1"},
    {"THIS_ARITH_SLOT_C 0, ADD, 1\nRETURN_NONE", "opcode 166 not modeled in stack-depth pass at ip=0"},
    {"NIL\nTHIS_INVOKE_SLOT 0, 0\nRETURN", "opcode 167 not modeled in stack-depth pass at ip=1"},
    {"GET_THIS_ARR_SLOT_L 0, 1\nRETURN", nullptr},

    // The structural pass comes before the stack pass.
    {"POP\n.byte 250", "unknown opcode 250 at ip=1"},
};

}  // namespace

TEST_F(Validator, MalformedChunksTable) {
    for (const Case& c : CASES) {
        Chunk* chunk = assemble(c.text);
        if (!chunk) continue;
        Outcome o = validate(chunk);
        if (c.error) {
            EXPECT_EQ(o.result, 0) << c.text;
            EXPECT_EQ(o.err, message(c.error)) << c.text;
            EXPECT_EQ(chunk->validated, 0u) << c.text;
        } else {
            EXPECT_EQ(o.result, 1) << c.text << "\n" << o.err;
            EXPECT_EQ(o.err, "") << c.text;
            EXPECT_EQ(chunk->validated, 1u) << c.text;
        }
        free_chunk(chunk);
    }
}

TEST_F(Validator, ChunkLevelChecks) {
    EXPECT_EQ(validate(nullptr).err, message("chunk is empty"));

    Chunk* c = new_chunk();
    Outcome o = validate(c);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, message("chunk has no code"));

    emit_byte(c, OP_RETURN_NONE);
    EXPECT_EQ(validate(c, 257).err, message("function nesting exceeds 256"));
    EXPECT_EQ(validate(c, 256).result, 1);

    Chunk* d = assemble("RETURN_NONE");
    d->constant_count = 3;
    EXPECT_EQ(validate(d).err, message("chunk has const_count=3 but constants is empty"));
    d->constant_count = 0;
    free_chunk(d);

    // A validated chunk is accepted at once, whatever its code.
    Chunk* bad = assemble("POP\n.byte 250");
    bad->validated = 1;
    o = validate(bad);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, "");
    free_chunk(bad);
    free_chunk(c);
}

TEST_F(Validator, ConstantPoolHashCollision) {
    // Two different texts stored under one hash would alias as names.
    Chunk* c = assemble("NIL\nRETURN");
    const u64 forged = 0x1234567890ABCDEFull;
    add_constant(c, new_string("first"));
    add_constant(c, new_string_bytes(reinterpret_cast<const u8*>("alpha"), 5, forged));
    add_constant(c, make_immediate_int(42));
    add_constant(c, new_string_bytes(reinterpret_cast<const u8*>("beta"), 4, forged));
    Outcome o = validate(c);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, message("const pool hash collision: 'alpha' vs 'beta'"));
    free_chunk(c);

    // Equal texts under one hash are fine (two entries that add_constant did not share).
    c = assemble("NIL\nRETURN");
    add_constant(c, new_string("same text"));
    add_constant(c, make_immediate_int(1));
    c->constants[1] = new_string("same text");
    EXPECT_EQ(validate(c).result, 1);
    free_chunk(c);

    // The hash check comes before the structural pass.
    c = assemble(".byte 250");
    add_constant(c, new_string_bytes(reinterpret_cast<const u8*>("a"), 1, 7));
    add_constant(c, new_string_bytes(reinterpret_cast<const u8*>("b"), 1, 7));
    EXPECT_EQ(validate(c).err, message("const pool hash collision: 'a' vs 'b'"));
    free_chunk(c);
}

TEST_F(Validator, StackReserveIsTheDeepestPoint) {
    struct Reserve {
        const char* text;
        u16 reserve;
    } cases[] = {
        {"RETURN_NONE", 0},
        {"NIL\nRETURN", 1},
        // Seven values at once, then one array.
        {"NIL\nONE\nTRUE\nFALSE\nIMM8 4\nIMM16 500\nNEG_ONE\nBUILD_ARRAY 7, 0\nRETURN", 7},
        // The deeper of two merging paths counts.
        {"NIL\nJUMP_IF_FALSE skip\nNIL\nNIL\nNIL\nPOP\nPOP\nskip: RETURN_NONE", 3},
        // A caught exception adds one at the catch target.
        {"TRY_BEGIN c, 0, f\nTRY_END\nc: CATCH_BEGIN\nCATCH_END\nf: FINALLY_BEGIN\nFINALLY_END\nRETURN_NONE", 1},
        // Calls: the callee and its arguments leave one result.
        {"NIL\nNIL\nNIL\nCALL 2\nRETURN", 3},
        {".string \"m\"\nNIL\nNIL\nINVOKE 0, 1\nRETURN", 2},
        {".string \"f\"\nNIL\nNIL\nCALL_GLOBAL 0, 2\nRETURN", 2},
        {"NIL\nNIL\nNIL\nNIL\nBUILD_OBJECT 2\nRETURN", 4},
    };
    for (const Reserve& r : cases) {
        Chunk* c = assemble(r.text);
        Outcome o = validate(c);
        EXPECT_EQ(o.result, 1) << r.text << o.err;
        EXPECT_EQ(c->stack_reserve, r.reserve) << r.text;
        free_chunk(c);
    }
}

TEST_F(Validator, FunctionBodiesAreValidatedRecursively) {
    // A function constant owns its body; freeing the enclosing chunk frees it.
    Chunk* body = assemble("POP\nRETURN_NONE");
    Chunk* main = assemble("FN 0\nPOP\nRETURN_NONE");
    add_constant(main, new_function("broken", 0, body));
    Outcome o = validate(main);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, message("stack underflow at ip=0 (op pops past empty stack)"));
    // The enclosing chunk itself was valid and stays marked.
    EXPECT_EQ(main->validated, 1u);
    EXPECT_EQ(body->validated, 0u);
    free_chunk(main);

    Chunk* good = assemble("GET_LOCAL0\nRETURN");
    main = assemble("FN 0\nPOP\nRETURN_NONE");
    add_constant(main, new_function("good", 1, good));
    EXPECT_EQ(validate(main).result, 1);
    EXPECT_EQ(good->validated, 1u);
    EXPECT_EQ(good->stack_reserve, 1u);
    free_chunk(main);

    // A function without a body is no chunk to follow.
    main = assemble("FN 0\nPOP\nRETURN_NONE");
    add_constant(main, new_function("bodiless", 0, nullptr));
    EXPECT_EQ(validate(main).result, 1);
    free_chunk(main);

    // Nesting deeper than 256 functions is refused; 256 is accepted.
    for (u32 depth : {256u, 257u}) {
        std::vector<Chunk*> chunks;
        for (u32 i = 0; i <= depth; i++) chunks.push_back(assemble("RETURN_NONE"));
        for (u32 i = 0; i < depth; i++) add_constant(chunks[i], new_function("f", 0, chunks[i + 1]));
        o = validate(chunks[0]);
        if (depth == 256) {
            EXPECT_EQ(o.result, 1) << o.err;
        } else {
            EXPECT_EQ(o.result, 0);
            EXPECT_EQ(o.err, message("function nesting exceeds 256"));
        }
        free_chunk(chunks[0]);  // each function frees the next chunk
    }
}

// Method bodies live in class constants, not among the chunk's function constants; they are
// run like any function body, so a bad one (here the unpatched jump of a stray break) must
// be refused wherever the class stands.
TEST_F(Validator, MethodBodiesOfClassConstantsAreValidated) {
    auto class_with = [](const char* method, Chunk* body) {
        Value klass = new_class();
        Value fn = new_function(method, 0, body);
        function_record(fn)->flags |= FN_METHOD;
        set_member(klass, new_string(method), fn);
        class_record(klass)->name = new_string("K");
        return klass;
    };
    const std::string stray = message("jump target 65538 out of range at ip=0 op=JUMP");

    // A class constant of the main chunk.
    Chunk* bad = assemble("JUMP 65535\nRETURN_NIL");
    Chunk* main = assemble("CONSTANT 0\nPOP\nRETURN_NONE");
    add_constant(main, class_with("M", bad));
    Outcome o = validate(main);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, stray);
    EXPECT_EQ(bad->validated, 0u);
    free_chunk(main);

    // A class declared inside a function body.
    bad = assemble("JUMP 65535\nRETURN_NIL");
    Chunk* outer = assemble("CONSTANT 0\nPOP\nRETURN_NONE");
    add_constant(outer, class_with("M", bad));
    main = assemble("FN 0\nPOP\nRETURN_NONE");
    add_constant(main, new_function("outer", 0, outer));
    o = validate(main);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, stray);
    free_chunk(main);

    // A good method body is validated and gets its stack reserve; fields and constants are
    // no bodies to follow.
    Chunk* good = assemble("GET_LOCAL0\nRETURN");
    main = assemble("CONSTANT 0\nPOP\nRETURN_NONE");
    Value klass = class_with("Get", good);
    class_set_member(klass, hash_cstring("n"), MEMBER_FIELD, make_immediate_int(3), new_string("n"));
    add_constant(main, klass);
    o = validate(main);
    EXPECT_EQ(o.result, 1) << o.err;
    EXPECT_EQ(good->validated, 1u);
    EXPECT_EQ(good->stack_reserve, 1u);
    free_chunk(main);

    // Methods count as one function level deeper than the chunk holding the class.
    for (i32 nesting : {255, 256}) {
        good = assemble("RETURN_NONE");
        main = assemble("CONSTANT 0\nPOP\nRETURN_NONE");
        add_constant(main, class_with("M", good));
        o = validate(main, nesting);
        EXPECT_EQ(o.result, nesting == 255 ? 1 : 0) << nesting;
        if (nesting == 256) {
            EXPECT_EQ(o.err, message("function nesting exceeds 256"));
        }
        free_chunk(main);
    }
}

// Inputs kept for the validator fuzzer (tests/fuzz/validator_fuzz.cpp, same input format):
// each must be refused or accepted without a fault (the sanitizer build turns any
// out-of-bounds access into a failure); inputs named refused-* must be refused.
TEST_F(Validator, FuzzRegressionsReplay) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(TARVIK_SOURCE_DIR "/tests") / "fuzz" / "regressions" / "validator";
    if (!fs::exists(dir)) GTEST_SKIP() << "no regression inputs";
    u32 replayed = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Chunk* c = tasm::fuzz_input_chunk(bytes.data(), bytes.size());
        testing::internal::CaptureStderr();
        i32 r = validate_chunk(c, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE((r == 1 && err.empty()) || (r == 0 && !err.empty())) << entry.path();
        if (entry.path().filename().string().rfind("refused-", 0) == 0) {
            EXPECT_EQ(r, 0) << entry.path();
        }
        free_chunk(c);
        replayed++;
    }
    EXPECT_GT(replayed, 0u);
}
