// The interpreter's inline fast paths give exactly what the general operations give: float
// arithmetic that writes into an operand cell only the stack owns, stores that take over such a
// cell, + and += that grow a string only the stack or one register owns, lazily hashed joined
// strings, the inline array stores and the FILENAME handler that skips an unchanged name.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/error.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/heap.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/semantics/operators.h"
#include "runtime/kinds/string.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

using test::text_of;

f64 float_value(Value v) { return is_float(v) ? float_of(v) : -12345.0; }

using PerfFastPaths = InterpTest;

TEST_F(PerfFastPaths, FloatArithmeticNeverChangesACellSomeoneElseHolds) {
    Chunk* c = assemble(R"(
        GET_LOCAL 0
        IMM_F32 2.0
        ADD
        SET_LOCAL 1
        GET_LOCAL 0
        GET_LOCAL 0
        MUL
        SET_LOCAL 2
        IMM8 3
        GET_LOCAL 0
        SUB
        SET_LOCAL 3
        GET_LOCAL 0
        IMM8 4
        DIV
        SET_LOCAL 4
        GET_LOCAL 1
        SET_LOCAL 5
        INC_LOCAL 5
        loop: LOOP loop
    )");
    ASSERT_NE(c, nullptr);
    CallFrame* f = push_frame(c);
    set_reg(f, 0, new_float(1.5));
    fiber_->time_slice = 1;
    run_interpreter(false);
    EXPECT_EQ(float_value(f->registers[0]), 1.5);
    EXPECT_EQ(as_cell(f->registers[0])->ref_count, 1u);
    EXPECT_EQ(float_value(f->registers[1]), 3.5);
    EXPECT_EQ(float_value(f->registers[2]), 2.25);
    EXPECT_EQ(float_value(f->registers[3]), 1.5);
    EXPECT_EQ(float_value(f->registers[4]), 0.375);
    // r5 was stored from r1 (a shared cell, so copied) and then incremented in place.
    EXPECT_EQ(float_value(f->registers[5]), 4.5);
    for (u8 a = 0; a < 6; a++)
        for (u8 b = u8(a + 1); b < 6; b++) EXPECT_NE(f->registers[a], f->registers[b]) << int(a) << " " << int(b);
    for (u8 r = 0; r < 6; r++) EXPECT_EQ(as_cell(f->registers[r])->ref_count, 1u) << int(r);
    EXPECT_EQ(depth(), 0u);
    clear_registers(f);
}

TEST_F(PerfFastPaths, FloatResultsMatchTheGeneralOperator) {
    // Each case: a op b computed by the handler and by apply_binary_operator.
    struct Case {
        const char* op;
        u32 arith;
        Value (*a)();
        Value (*b)();
    };
    const Case cases[] = {
        {"ADD", ARITH_ADD, [] { return new_float(0.1); }, [] { return new_float(0.2); }},
        {"SUB", ARITH_SUB, [] { return make_immediate_int(1); }, [] { return new_float(-0.0); }},
        {"MUL", ARITH_MUL, [] { return new_float(1e308); }, [] { return make_immediate_int(10); }},
        {"DIV", ARITH_DIV, [] { return new_float(1.0); }, [] { return new_float(3.0); }},
        {"DIV", ARITH_DIV, [] { return make_immediate_int(-7); }, [] { return new_float(2.0); }},
        {"ADD", ARITH_ADD, [] { return new_float(std::bit_cast<f64>(0x7FF8000000000000ull)); },
         [] { return make_immediate_int(1); }},
    };
    for (const Case& k : cases) {
        Chunk* c = assemble(std::string("GET_LOCAL 0\nGET_LOCAL 1\n") + k.op + "\nloop: LOOP loop\n");
        ASSERT_NE(c, nullptr);
        CallFrame* f = push_frame(c);
        set_reg(f, 0, k.a());
        set_reg(f, 1, k.b());
        fiber_->time_slice = 1;
    run_interpreter(false);
        ASSERT_EQ(depth(), 1u) << k.op;
        Value got = pop();
        Value want = apply_binary_operator(f->registers[0], f->registers[1], k.arith);
        ASSERT_TRUE(is_float(got)) << k.op;
        EXPECT_EQ(as_cell(got)->word, as_cell(want)->word) << k.op;
        EXPECT_NE(got, f->registers[0]);
        EXPECT_NE(got, f->registers[1]);
        release_value(got);
        release_value(want);
        clear_registers(f);
        fiber_->frame_count = 0;
    }
}

TEST_F(PerfFastPaths, FloatDivisionByZeroStillRaises) {
    ScopedErrorTrap trap;
    run_text("IMM_F32 1.0\nIMM_F32 0.0\nDIV\nRETURN_NONE");
    EXPECT_EQ(trap.code(), u32(ERR_DIV_BY_ZERO));
    EXPECT_EQ(depth(), 0u);
}

TEST_F(PerfFastPaths, StoreOfAFreshFloatKeepsItsCellAndASharedOneIsCopied) {
    Chunk* c = assemble(R"(
        IMM_F32 2.5
        IMM_F32 1.0
        ADD
        SET_LOCAL 1
        GET_LOCAL 0
        SET_LOCAL 2
        loop: LOOP loop
    )");
    ASSERT_NE(c, nullptr);
    CallFrame* f = push_frame(c);
    set_reg(f, 0, new_float(7.0));
    fiber_->time_slice = 1;
    run_interpreter(false);
    EXPECT_EQ(float_value(f->registers[1]), 3.5);
    EXPECT_EQ(as_cell(f->registers[1])->ref_count, 1u);
    EXPECT_EQ(float_value(f->registers[2]), 7.0);
    EXPECT_NE(f->registers[2], f->registers[0]);
    EXPECT_EQ(as_cell(f->registers[0])->ref_count, 1u);
    clear_registers(f);
}

TEST_F(PerfFastPaths, PlusGrowsOnlyAStringNobodyElseHolds) {
    // s + "ab" + 7: the first + must copy (the register holds s), the second may append.
    Chunk* c = assemble(R"(
        GET_LOCAL 0
        CONSTANT 0
        ADD
        IMM8 7
        ADD
        SET_LOCAL 1
        GET_LOCAL 1
        GET_LOCAL 0
        ADD
        SET_LOCAL 2
        loop: LOOP loop
        .string "ab"
    )");
    ASSERT_NE(c, nullptr);
    CallFrame* f = push_frame(c);
    set_reg(f, 0, new_string("start of a text"));
    fiber_->time_slice = 1;
    run_interpreter(false);
    EXPECT_EQ(text_of(f->registers[0]), "start of a text");
    EXPECT_EQ(text_of(f->registers[1]), "start of a textab7");
    EXPECT_EQ(text_of(f->registers[2]), "start of a textab7start of a text");
    EXPECT_EQ(string_hash(f->registers[1]), hash_cstring("start of a textab7"));
    EXPECT_EQ(string_hash(f->registers[2]), hash_cstring("start of a textab7start of a text"));
    EXPECT_EQ(string_hash(f->registers[0]), hash_cstring("start of a text"));
    // The constant itself is untouched.
    EXPECT_EQ(text_of(c->constants[0]), "ab");
    for (u8 r = 0; r < 3; r++) EXPECT_EQ(as_cell(f->registers[r])->ref_count, 1u) << int(r);
    clear_registers(f);
}

TEST_F(PerfFastPaths, FusedPlusAssignAppendsToAStringOnlyItsRegisterHolds) {
    // r0 += "ab"; r0 += 7; r0 += r3; r0 += r0; then r1 += "ab" where r2 holds r1's string too.
    Chunk* c = assemble(R"(
        CONSTANT 0
        ARITH_L 0 0
        ARITH_LC 0 0 7
        ARITH_LL 0 0 3
        ARITH_LL 0 0 0
        CONSTANT 0
        ARITH_L 1 0
        GET_LOCAL 4
        ARITH_IMM8 0 -5
        SET_LOCAL 4
        loop: LOOP loop
        .string "ab"
    )");
    ASSERT_NE(c, nullptr);
    CallFrame* f = push_frame(c);
    set_reg(f, 0, new_string("start of a text"));
    set_reg(f, 1, new_string("shared text"));
    retain_value(f->registers[1]);
    set_reg(f, 2, f->registers[1]);
    set_reg(f, 3, new_string(" tail"));
    set_reg(f, 4, new_string("popped"));
    const Value grown = f->registers[0];
    fiber_->time_slice = 1;
    run_interpreter(false);
    // The register alone held r0: the same cell took every append, its hash follows the text.
    EXPECT_EQ(f->registers[0], grown);
    const std::string once = "start of a textab7 tail";
    EXPECT_EQ(text_of(f->registers[0]), once + once);
    EXPECT_EQ(string_hash(f->registers[0]), hash_cstring((once + once).c_str()));
    // r1's string has a second owner: r1 gets a new string and r2 keeps the old text.
    EXPECT_NE(f->registers[1], f->registers[2]);
    EXPECT_EQ(text_of(f->registers[1]), "shared textab");
    EXPECT_EQ(text_of(f->registers[2]), "shared text");
    EXPECT_EQ(text_of(f->registers[4]), "popped-5");
    EXPECT_EQ(text_of(c->constants[0]), "ab");
    for (u8 r = 0; r < 5; r++) EXPECT_EQ(as_cell(f->registers[r])->ref_count, 1u) << int(r);
    clear_registers(f);
}

TEST_F(PerfFastPaths, JoinedStringsHashLikeTheirText) {
    const Value parts[2] = {new_string("a longer left part"), make_immediate_int(-42)};
    Value joined = concat_values(parts, 2, true);
    ASSERT_TRUE(is_string(joined));
    EXPECT_EQ(text_of(joined), "a longer left part-42");
    EXPECT_EQ(string_hash(joined), hash_cstring("a longer left part-42"));
    Value same = new_string("a longer left part-42");
    EXPECT_EQ(string_hash(joined), string_hash(same));
    release_value(same);
    release_value(joined);
    release_value(parts[0]);
}

TEST_F(PerfFastPaths, RegisterIndexStoresOverwriteAppendAndFallBack) {
    // flags[i] = v for i = 0 (overwrite), 2 (append within capacity), 5 (growth: index_set).
    Chunk* c = assemble(R"(
        TRUE
        SET_ARR_LL 0 1
        SET_ARR_LLL 0 2 3
        FALSE
        SET_ARR_LL 0 4
        loop: LOOP loop
    )");
    ASSERT_NE(c, nullptr);
    CallFrame* f = push_frame(c);
    Value array = new_array(4);
    array_push(array, make_immediate_int(10), 0);
    array_push(array, make_immediate_int(11), 0);
    set_reg(f, 0, array);
    set_reg(f, 1, make_immediate_int(0));
    set_reg(f, 2, make_immediate_int(2));
    set_reg(f, 3, new_float(0.5));
    set_reg(f, 4, make_immediate_int(5));
    fiber_->time_slice = 1;
    run_interpreter(false);
    ASSERT_EQ(as_cell(array)->count, 6u);
    const Value* items = array_items(array);
    EXPECT_EQ(items[0], TRUE_VALUE);
    EXPECT_EQ(items[1], make_immediate_int(11));
    ASSERT_TRUE(is_float(items[2]));
    EXPECT_EQ(float_of(items[2]), 0.5);
    EXPECT_NE(items[2], f->registers[3]);  // the stored float is a copy
    EXPECT_EQ(items[3], Value(0));
    EXPECT_EQ(items[4], Value(0));
    EXPECT_EQ(items[5], FALSE_VALUE);
    clear_registers(f);
}

TEST_F(PerfFastPaths, RegisterIndexStoreIntoAFrozenArrayRaises) {
    ScopedErrorTrap trap;
    Chunk* c = assemble("TRUE\nSET_ARR_LL 0 1\nloop: LOOP loop");
    ASSERT_NE(c, nullptr);
    CallFrame* f = push_frame(c);
    Value array = new_array(4);
    array_push(array, make_immediate_int(1), 0);
    as_cell(array)->flags |= CELL_FROZEN;
    set_reg(f, 0, array);
    set_reg(f, 1, make_immediate_int(0));
    fiber_->time_slice = 1;
    run_interpreter(false);
    EXPECT_EQ(trap.code(), u32(ERR_CONST_ASSIGN));
    EXPECT_EQ(array_items(array)[0], make_immediate_int(1));
    clear_registers(f);
}

TEST_F(PerfFastPaths, FilenameSetsANewNameAndKeepsAnEqualOne) {
    Chunk* c = assemble("FILENAME 0\nFILENAME 1\nFILENAME 1\nRETURN_NONE\n.string \"first.tvs\"\n.string \"first.tvs2\"");
    ASSERT_NE(c, nullptr);
    chunk_set_file_name(c, "first.tvs");
    push_frame(c);
    run_interpreter(false);
    ASSERT_NE(c->file_name, nullptr);
    EXPECT_STREQ(c->file_name, "first.tvs2");
    // Held name, constant: every pair ends with the constant's text.
    const char* pairs[][2] = {
        {"a.tvsx", "a.tvs"},
        {"a.tvs", "a.tvsx"},
        {"/long/path/to/the/script.tvs", "/long/path/to/the/script.tvs"},
        {"/long/path/to/the/script.tvs", "/long/path/to/the/scrip.tvs"},
        {"/long/path/to/the/scrip.tvs", "/long/path/to/the/script.tvs"},
        {"/long/path/to/thX/script.tvs", "/long/path/to/the/script.tvs"},
        {"12345678", "1234567"},
        {"1234567", "12345678"},
        {"12345678", "12345678"},
        {"", "x"},
    };
    for (const auto& p : pairs) {
        Chunk* d = assemble(std::string("FILENAME 0\nRETURN_NONE\n.string \"") + p[1] + "\"");
        ASSERT_NE(d, nullptr);
        chunk_set_file_name(d, p[0]);
        fiber_->frame_count = 0;
        push_frame(d);
        run_interpreter(false);
        EXPECT_STREQ(d->file_name, p[1]) << p[0];
    }
}

// The word-at-a-time comparison against every length around the word size, with the two names
// differing at the first byte, the last byte, the last byte of a word and the NUL (one name a
// prefix of the other), and with a constant holding a NUL inside (compared up to it).
TEST_F(PerfFastPaths, FilenameComparesEveryLengthAndPosition) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
    auto run_filename = [&](const std::string& held, Value name) {
        Chunk* d = assemble("FILENAME 0\nRETURN_NONE");
        if (d == nullptr) return std::string("<no chunk>");
        add_constant(d, name);
        chunk_set_file_name(d, held.c_str());
        fiber_->frame_count = 0;
        push_frame(d);
        run_interpreter(false);
        return d->file_name ? std::string(d->file_name) : std::string("<none>");
    };
    for (u32 length = 0; length <= 33; length++) {
        const std::string text = letters.substr(0, length);
        std::vector<std::string> helds = {text, text + "x", letters.substr(0, length + 8)};
        if (length > 0) {
            helds.push_back(text.substr(0, length - 1));
            std::string first = text, last = text;
            first[0] = '#';
            last[length - 1] = '#';
            helds.push_back(first);
            helds.push_back(last);
            if (length > 8) {
                std::string word_end = text;
                word_end[7] = '#';
                helds.push_back(word_end);
            }
        }
        for (const std::string& held : helds) {
            EXPECT_EQ(run_filename(held, new_string(text.c_str())), text) << "held '" << held << "'";
        }
    }
    // A constant with a NUL inside names the text before it.
    const char inner[] = "abcdefghij\0klm";
    for (const char* held : {"abcdefghij", "abcdefghijk", "abcdefgh", "abcdefghij\0"}) {
        Value name = new_string_from(inner, sizeof inner - 1);
        EXPECT_EQ(run_filename(held, name), "abcdefghij") << held;
    }
}

}  // namespace
}  // namespace tarvik::interp_test
