// Chunks: creation, code growth and its limit, the constant pool with string sharing and its
// limits, file names and release.
#include <gtest/gtest.h>

#include <string>

#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/function.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"

using namespace tarvik;

namespace {

// Runs f inside an armed compile recovery point and reports whether the compilation was
// aborted, with what standard error received.
template <typename F>
bool aborts(F&& f, std::string* err) {
    int32_t saved = compile_recovery_armed;
    compile_recovery_armed = 1;
    bool aborted = false;
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (const CompileAbort&) {
        aborted = true;
    }
    *err = testing::internal::GetCapturedStderr();
    compile_recovery_armed = saved;
    return aborted;
}

}  // namespace

TEST(Chunk, NewChunkAndDebugNames) {
    Chunk* c = new_chunk();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->code, nullptr);
    EXPECT_EQ(c->code_length, 0u);
    EXPECT_EQ(c->constants, nullptr);
    EXPECT_EQ(c->constant_count, 0u);
    EXPECT_EQ(c->validated, 0u);
    EXPECT_EQ(c->stack_reserve, 0u);
    ASSERT_NE(c->debug_names, nullptr);
    EXPECT_EQ(c->debug_names->count, 0u);
    // Names the compiler fills are owned by the chunk and freed with it.
    c->debug_names->names[0] = counted_strdup("this");
    c->debug_names->names[1] = counted_strdup("count");
    c->debug_names->count = 2;
    free_chunk(c);

    // With debug information off (--strip) there is no name block.
    u32 saved = settings.debug_info_enabled;
    settings.debug_info_enabled = 0;
    c = new_chunk();
    settings.debug_info_enabled = saved;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->debug_names, nullptr);
    free_chunk(c);
    free_chunk(nullptr);  // ignored
}

TEST(Chunk, CodeGrowsByDoubling) {
    Chunk* c = new_chunk();
    u64 total = heap_allocated_total;
    emit_byte(c, 1);
    EXPECT_EQ(c->code_capacity, 8u);
    EXPECT_EQ(heap_allocated_total, total + 8);
    for (u8 b = 2; b <= 8; b++) emit_byte(c, b);
    EXPECT_EQ(c->code_capacity, 8u);
    emit_bytes(c, 9, 10);
    EXPECT_EQ(c->code_capacity, 16u);
    EXPECT_EQ(heap_allocated_total, total + 8 + 16);
    ASSERT_EQ(c->code_length, 10u);
    for (u32 i = 0; i < 10; i++) EXPECT_EQ(c->code[i], i + 1);
    free_chunk(c);
}

TEST(Chunk, CodeLimit) {
    Chunk* c = new_chunk();
    for (u32 i = 0; i < CHUNK_MAX_CODE_BYTES; i++) emit_byte(c, u8(i));
    EXPECT_EQ(c->code_length, 10485760u);
    std::string err;
    EXPECT_TRUE(aborts([&] { emit_byte(c, 0); }, &err));
    EXPECT_EQ(err, "Error: Bytecode too large. 10485760 : 10485760\n");
    EXPECT_EQ(c->code_length, 10485760u);
    free_chunk(c);

    // emit_bytes stops at its second byte when only one fits.
    c = new_chunk();
    for (u32 i = 0; i + 1 < CHUNK_MAX_CODE_BYTES; i++) emit_byte(c, 0);
    EXPECT_TRUE(aborts([&] { emit_bytes(c, 7, 8); }, &err));
    EXPECT_EQ(c->code_length, CHUNK_MAX_CODE_BYTES);
    EXPECT_EQ(c->code[CHUNK_MAX_CODE_BYTES - 1], 7);
    free_chunk(c);
}

TEST(Chunk, EqualStringsShareOneConstant) {
    Chunk* c = new_chunk();
    Value a = new_string("a longer name");
    Value b = new_string("a longer name");
    Value shorter = new_string("a longer nam");
    ASSERT_NE(a, b);
    EXPECT_EQ(add_constant(c, a), 0);
    EXPECT_EQ(add_constant(c, shorter), 1);
    EXPECT_EQ(add_constant(c, b), 0);  // b's reference was dropped
    EXPECT_EQ(c->constant_count, 2u);
    EXPECT_EQ(as_cell(a)->ref_count, 1u);
    // The same cell added again: the pool keeps one reference.
    retain_value(a);
    EXPECT_EQ(add_constant(c, a), 0);
    EXPECT_EQ(as_cell(a)->ref_count, 1u);
    // Inline strings share too; other kinds never.
    EXPECT_EQ(add_constant(c, new_string("x")), 2);
    EXPECT_EQ(add_constant(c, new_string("x")), 2);
    EXPECT_EQ(add_constant(c, new_float(2.5)), 3);
    EXPECT_EQ(add_constant(c, new_float(2.5)), 4);
    EXPECT_EQ(add_constant(c, make_immediate_int(3)), 5);
    EXPECT_EQ(add_constant(c, make_immediate_int(3)), 6);
    EXPECT_EQ(c->constant_count, 7u);
    free_chunk(c);
}

TEST(Chunk, ConstantCapacityAndLimit) {
    Chunk* c = new_chunk();
    EXPECT_EQ(c->constant_capacity, 0u);
    u32 expected_capacity[] = {8, 8, 8, 8, 8, 8, 8, 8, 16};
    for (u32 i = 0; i < 9; i++) {
        EXPECT_EQ(add_constant(c, make_immediate_int(i)), i32(i));
        EXPECT_EQ(c->constant_capacity, expected_capacity[i]);
    }
    for (u32 i = 9; i < CHUNK_MAX_CONSTANTS; i++) ASSERT_EQ(add_constant(c, make_immediate_int(i)), i32(i));
    EXPECT_EQ(c->constant_count, 16384u);
    EXPECT_EQ(c->constant_capacity, 16384u);
    std::string err;
    EXPECT_TRUE(aborts([&] { add_constant(c, new_float(1.0)); }, &err));
    EXPECT_EQ(err, "Error: Too many constants 16384 : 16384.\n");
    EXPECT_EQ(c->constant_count, 16384u);
    // A string equal to one in a full pool is still shared.
    free_chunk(c);
    c = new_chunk();
    add_constant(c, new_string("shared"));
    for (u32 i = 1; i < CHUNK_MAX_CONSTANTS; i++) add_constant(c, make_immediate_int(i));
    EXPECT_FALSE(aborts([&] { EXPECT_EQ(add_constant(c, new_string("shared")), 0); }, &err));
    free_chunk(c);
}

TEST(Chunk, StringConstantLimit) {
    Chunk* c = new_chunk();
    std::string text(CHUNK_MAX_STRING_CONSTANT, 'q');
    EXPECT_EQ(add_constant(c, new_string(text.c_str())), 0);
    text.push_back('q');
    std::string err;
    Value big = new_string(text.c_str());
    EXPECT_TRUE(aborts([&] { add_constant(c, big); }, &err));
    EXPECT_EQ(err, "Error: String constant too large (4194305 bytes, max 4194304)\n");
    EXPECT_EQ(c->constant_count, 1u);
    free_chunk(c);
}

TEST(Chunk, FileNameIsAnOwnedCopy) {
    Chunk* c = new_chunk();
    EXPECT_EQ(c->file_name, nullptr);
    std::string name = "main.tvs";
    chunk_set_file_name(c, name.c_str());
    ASSERT_NE(c->file_name, nullptr);
    EXPECT_NE(c->file_name, name.c_str());
    name[0] = 'X';
    EXPECT_STREQ(c->file_name, "main.tvs");
    // The same text again keeps the copy (FILENAME runs at every call of a body).
    char* first = c->file_name;
    chunk_set_file_name(c, "main.tvs");
    EXPECT_EQ(c->file_name, first);
    chunk_set_file_name(c, "lib.tvs");
    EXPECT_STREQ(c->file_name, "lib.tvs");
    chunk_set_file_name(c, nullptr);
    EXPECT_EQ(c->file_name, nullptr);
    chunk_set_file_name(c, "again.tvs");
    free_chunk(c);  // frees the name too
}

// The FILENAME handler reads the held name a whole word at a time, up to the word that holds
// its NUL: the copy's allocation is a whole number of words, zero after the name.
TEST(Chunk, FileNameCopyIsPaddedToWholeWordsWithZeros) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (u32 length = 0; length <= 25; length++) {
        SCOPED_TRACE(length);
        Chunk* c = new_chunk();
        const u64 before = heap_allocated_total;
        chunk_set_file_name(c, letters.substr(0, length).c_str());
        const u64 size = heap_allocated_total - before;
        EXPECT_EQ(size, (length + 8) / 8 * 8);
        ASSERT_NE(c->file_name, nullptr);
        EXPECT_EQ(std::string(c->file_name), letters.substr(0, length));
        for (u64 i = length; i < size; i++) EXPECT_EQ(c->file_name[i], 0) << i;
        free_chunk(c);
    }
}

TEST(Chunk, FreeReleasesConstants) {
    Chunk* c = new_chunk();
    Value s = new_string("kept by someone else");
    retain_value(s);
    add_constant(c, s);
    EXPECT_EQ(as_cell(s)->ref_count, 2u);
    c->jit_ir = static_cast<u8*>(counted_calloc(16));
    c->jit_ir_length = 4;
    c->jit_ir_capacity = 16;
    free_chunk(c);
    EXPECT_EQ(as_cell(s)->ref_count, 1u);
    release_value(s);
}

TEST(Chunk, FunctionConstantChunk) {
    Chunk* body = new_chunk();
    Value fn = new_function("f", 0, body);
    EXPECT_EQ(function_constant_chunk(fn), body);
    Value bodiless = new_function("g", 0, nullptr);
    EXPECT_EQ(function_constant_chunk(bodiless), nullptr);
    HeapCell no_record = {CELL_STATIC, 0, TYPE_FUNCTION, 0, 0, 0};
    EXPECT_EQ(function_constant_chunk(cell_value(&no_record)), nullptr);
    EXPECT_EQ(function_constant_chunk(make_immediate_int(4)), nullptr);
    EXPECT_EQ(function_constant_chunk(NIL_VALUE), nullptr);
    EXPECT_EQ(function_constant_chunk(NULL_VALUE), nullptr);
    Value s = new_string("function");
    EXPECT_EQ(function_constant_chunk(s), nullptr);
    release_value(s);
    release_value(bodiless);
    release_value(fn);  // frees the body with it
}
