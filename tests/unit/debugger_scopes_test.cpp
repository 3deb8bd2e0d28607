// The locals the debugger sees where a frame stands: the scopes the compiler records for each
// named local (a loop's variable in its body only, a block's declarations until its end, a
// declaration from the store that gives it its value on, a catch variable over a parameter
// of its name, the compiler's temporaries never, a variable named like an older compiler's
// temporary always), the same scopes after a .tvx file round trip, and the register names of
// a chunk without scopes. (The scopes block's refusals are
// with the file format's tests, tvx_file_test.cpp.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bytecode_file/tvx_format.h"
#include "bytecode_file/tvx_reader.h"
#include "bytecode_file/tvx_writer.h"
#include "compiler/diagnostics.h"
#include "compiler/driver.h"
#include "debugger/variables.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/text/hash.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

using namespace tarvik;

namespace {

using Bytes = std::vector<u8>;

// Each line's comment is what a stop at its start sees, in register order.
const char* const PROGRAM =
    "fn Main(arg) {\n"                      // 1  arg
    "    let a = arg;\n"                    // 2  arg (a is not stored yet)
    "    foreach (v in [1, 2]) {\n"         // 3  arg a
    "        a += v;\n"                     // 4  arg a v
    "    }\n"                               // 5
    "    foreach (v in [3]) {\n"            // 6  arg a (the first loop's v is gone)
    "        let w = v;\n"                  // 7  arg a v
    "        a += w;\n"                     // 8  arg a v w
    "    }\n"                               // 9
    "    iter (a from 1 to 2) {\n"          // 10 arg a
    "        let later = a;\n"              // 11 arg a: the loop's, over the outer a
    "        later += a;\n"                 // 12 arg a later
    "    }\n"                               // 13
    "    try {\n"                           // 14 arg a
    "        a += 1;\n"                     // 15 arg a
    "    } catch (arg) {\n"                 // 16
    "        a -= 1;\n"                     // 17 a arg: the catch variable over the parameter
    "    }\n"                               // 18
    "    for (let j = 0; j < 2; j++) {\n"   // 19 arg a
    "        a += j;\n"                     // 20 arg a j
    "    }\n"                               // 21
    "    return a + arg;\n"                 // 22 arg a: the parameter and the outer a again
    "}\n";

struct Stop {
    u32 line;
    const char* names;  // the visible names in register order, blank-separated
    // Names whose register must be the one a stop on the given line sees under that name: the
    // outer a is the one of line 3, the loop's a that of line 11, the parameter that of line 1.
    std::vector<std::pair<const char*, u32>> same_as;
};

// Where the first LINE of `line` ends: a stop on that line stands there.
u32 stop_offset(const Chunk* chunk, u32 line) {
    for (u32 at = 0; at < chunk->code_length;) {
        const u32 size = instruction_length(chunk->code, chunk->code_length, at);
        if (size == 0) break;
        if (chunk->code[at] == OP_LINE && u32(chunk->code[at + 1] | chunk->code[at + 2] << 8) == line) return at + size;
        at += size;
    }
    ADD_FAILURE() << "no LINE " << line;
    return 0;
}

CallFrame frame_at(Chunk* chunk, u32 line) {
    CallFrame frame{};
    frame.chunk = chunk;
    frame.ip = stop_offset(chunk, line);
    frame.registers_in_use = u8(MAX_LOCALS);
    return frame;
}

std::string visible(const CallFrame& frame) {
    FrameLocal locals[MAX_LOCALS];
    const u32 n = frame_locals(&frame, locals);
    std::string text;
    for (u32 i = 0; i < n; i++) text += (i ? " " : "") + std::string(locals[i].name ? locals[i].name : "?");
    return text;
}

i32 slot_of(const CallFrame& frame, const char* name) {
    FrameLocal locals[MAX_LOCALS];
    const u32 n = frame_locals(&frame, locals);
    for (u32 i = 0; i < n; i++)
        if (locals[i].name && strcmp(locals[i].name, name) == 0) return i32(locals[i].slot);
    return -1;
}

Chunk* main_body(Chunk* program) {
    for (u32 i = 0; i < program->constant_count; i++) {
        const Value v = program->constants[i];
        if (is_function(v) && value_key(v) == name_hash_const("Main")) return function_record(v)->chunk;
    }
    return nullptr;
}

std::string temp_path(const std::string& name) {
    return std::string(testing::TempDir()) + "/scopes_" + std::to_string(getpid()) + "_" + name;
}

Bytes saved_image(Chunk* chunk, const std::string& name) {
    const std::string path = temp_path(name);
    EXPECT_EQ(save_tvx(chunk, path.c_str(), nullptr, nullptr), TvxWrite::PUBLISHED);
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    return bytes;
}

Chunk* load_image(const Bytes& image) {
    TvxHeader header;
    testing::internal::CaptureStderr();
    Chunk* c = load_tvx_buffer(image.data(), image.size(), &header);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(c, nullptr) << err;
    return c;
}

class DebuggerScopes : public ::testing::Test {
protected:
    void SetUp() override { saved_ = settings; }
    void TearDown() override {
        for (Chunk* c : chunks_) free_chunk(c);
        settings = saved_;
    }
    // Compiles as the command line does: the analyzer's types guide the optimiser.
    Chunk* compile(const char* source) {
        const DiagnosticSettings diagnostics;
        testing::internal::CaptureStderr();
        Chunk* c = CompileSource(source, "t.tvs", COMPILE_MODULE, &diagnostics);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(c, nullptr) << err;
        if (c) chunks_.push_back(c);
        return c;
    }
    Chunk* keep(Chunk* c) {
        if (c) chunks_.push_back(c);
        return c;
    }
    Settings saved_;
    std::vector<Chunk*> chunks_;
};

// The table of stops, on the chunk as compiled (optimised, and as --debug compiles it) and as a
// .tvx file gives it back.
TEST_F(DebuggerScopes, EachStopSeesTheLocalsInScopeThere) {
    const std::vector<Stop> stops = {
        {1, "arg", {}},
        {2, "arg", {}},
        {3, "arg a", {}},
        {4, "arg a v", {}},
        {6, "arg a", {}},
        {7, "arg a v", {}},
        {8, "arg a v w", {}},
        {10, "arg a", {{"a", 3}}},
        {11, "arg a", {}},
        {12, "arg a later", {{"a", 11}}},
        {14, "arg a", {{"a", 3}}},
        {15, "arg a", {}},
        {17, "a arg", {{"a", 3}}},
        {19, "arg a", {}},
        {20, "arg a j", {{"a", 3}}},
        {22, "arg a", {{"a", 3}, {"arg", 1}}},
    };
    for (const bool debugging : {false, true}) {
        settings.debugger_enabled = debugging ? 1 : 0;
        Chunk* program = compile(PROGRAM);
        ASSERT_NE(program, nullptr);
        Chunk* compiled = main_body(program);
        Chunk* loaded_program = keep(load_image(saved_image(program, "stops.tvx")));
        ASSERT_NE(loaded_program, nullptr);
        Chunk* loaded = main_body(loaded_program);
        for (Chunk* body : {compiled, loaded}) {
            const char* which = body == compiled ? "compiled" : "loaded";
            ASSERT_NE(body, nullptr);
            ASSERT_NE(body->debug_names, nullptr);
            ASSERT_GT(body->debug_names->scope_count, 0u);
            for (const Stop& stop : stops) {
                const CallFrame frame = frame_at(body, stop.line);
                EXPECT_EQ(visible(frame), stop.names) << which << " debugging=" << debugging << " line " << stop.line;
                for (const auto& [name, line] : stop.same_as)
                    EXPECT_EQ(slot_of(frame, name), slot_of(frame_at(body, line), name))
                        << which << " line " << stop.line << ": " << name << " as on line " << line;
            }
            // The shadowing locals have registers of their own; a loop after another takes the
            // registers the first gave back.
            EXPECT_NE(slot_of(frame_at(body, 11), "a"), slot_of(frame_at(body, 3), "a")) << which;
            EXPECT_NE(slot_of(frame_at(body, 17), "arg"), slot_of(frame_at(body, 1), "arg")) << which;
            EXPECT_EQ(slot_of(frame_at(body, 7), "v"), slot_of(frame_at(body, 4), "v")) << which;
        }
        // The file gives back every scope as compiled.
        ASSERT_EQ(loaded->debug_names->scope_count, compiled->debug_names->scope_count);
        for (u32 i = 0; i < compiled->debug_names->scope_count; i++) {
            const LocalScope& a = compiled->debug_names->scopes[i];
            const LocalScope& b = loaded->debug_names->scopes[i];
            EXPECT_STREQ(a.name, b.name);
            EXPECT_EQ(a.slot, b.slot);
            EXPECT_EQ(a.start, b.start);
            EXPECT_EQ(a.end, b.end);
        }
    }
}

// A name not in scope at the stop is looked up among the globals; one in scope hides a global
// of its name.
TEST_F(DebuggerScopes, ANameNotYetInScopeIsTheGlobal) {
    Chunk* program = compile(
        "fn Main() {\n"
        "    let before = 1;\n"
        "    let later = before;\n"
        "    return later;\n"
        "}\n");
    ASSERT_NE(program, nullptr);
    Chunk* body = main_body(program);
    VarTable* globals = var_table_new(nullptr);
    var_table_define(globals, name_hash_const("later"), make_immediate_int(99));
    CallFrame frame = frame_at(body, 3);
    frame.globals = globals;
    const i32 before = slot_of(frame, "before");
    ASSERT_GE(before, 0);
    frame.registers[before] = make_immediate_int(1);
    frame.registers[before + 1] = make_immediate_int(7);  // what `later` held in an earlier run of these lines
    EXPECT_EQ(lookup_variable(&frame, "later"), make_immediate_int(99)) << "not stored yet: the global";
    EXPECT_EQ(lookup_variable(&frame, "before"), make_immediate_int(1));
    frame.ip = stop_offset(body, 4);
    EXPECT_EQ(lookup_variable(&frame, "later"), make_immediate_int(7)) << "stored: the local hides the global";
    var_table_free(globals);
}

// No temporary of the compiler has a scope: loop ends, loop invariants, inlined parameters.
TEST_F(DebuggerScopes, TemporariesHaveNoScope) {
    settings.optimize_enabled = 1;
    Chunk* program = compile(
        "fn inline twice(x: int) { let doubled = x * 2; return doubled; }\n"
        "fn Main() {\n"
        "    let scale = 3;\n"
        "    let total = 0;\n"
        "    iter (k from 1 to 3) { total += twice(k + 1) * (scale * scale + scale - scale); }\n"
        "    foreach (item in [1]) { total += item; }\n"
        "    return total;\n"
        "}\n");
    ASSERT_NE(program, nullptr);
    const ChunkDebugNames* d = main_body(program)->debug_names;
    std::vector<std::string> registers, scoped;
    for (u32 i = 0; i < d->count; i++)
        if (d->names[i]) registers.push_back(d->names[i]);
    for (u32 i = 0; i < d->scope_count; i++) scoped.push_back(d->scopes[i].name);
    for (const char* temporary : {"$tmp", "$cse", "$inl_x_"}) {
        EXPECT_TRUE(std::any_of(registers.begin(), registers.end(),
                                [&](const std::string& n) { return n.rfind(temporary, 0) == 0; }))
            << temporary << " is among the registers, so the test sees it left out";
        EXPECT_FALSE(std::any_of(scoped.begin(), scoped.end(),
                                 [&](const std::string& n) { return n.rfind(temporary, 0) == 0; }))
            << temporary;
    }
    EXPECT_NE(std::find(scoped.begin(), scoped.end(), "doubled"), scoped.end()) << "the inlined body's own local";
    // --strip records nothing, and the file then carries chunks of the older version only.
    settings.debug_info_enabled = 0;
    Chunk* stripped = compile("fn Main() { let a = 1; foreach (v in [a]) { a += v; } return a; }");
    ASSERT_NE(stripped, nullptr);
    EXPECT_EQ(main_body(stripped)->debug_names, nullptr);
    const Bytes image = saved_image(stripped, "stripped.tvx");
    for (size_t at = 0; at + 5 <= image.size(); at++)
        if (image[at] == TVX_CHUNK_MARKER && load_u32_le(image.data() + at + 1) == TVX_LOCAL_SCOPES_VERSION)
            ADD_FAILURE() << "a chunk of version 1.0.0.10 at " << at;
}

// The compiler names its temporaries with a mark no name of a program has: a variable of the
// program named like an older compiler's temporary is the program's own, in scope and listed,
// also after a .tvx file round trip.
TEST_F(DebuggerScopes, ProgramNamesLikeOlderTemporariesAreListed) {
    Chunk* program = compile(
        "fn Main() {\n"
        "    let __tmp_var_0 = 5;\n"
        "    let __cse_1 = 2;\n"
        "    iter (k from 1 to 2) {\n"
        "        __cse_1 += __tmp_var_0;\n"
        "    }\n"
        "    return __cse_1;\n"
        "}\n");
    ASSERT_NE(program, nullptr);
    Chunk* loaded_program = keep(load_image(saved_image(program, "names.tvx")));
    ASSERT_NE(loaded_program, nullptr);
    for (Chunk* body : {main_body(program), main_body(loaded_program)}) {
        ASSERT_NE(body, nullptr);
        CallFrame frame = frame_at(body, 5);
        EXPECT_EQ(visible(frame), "__tmp_var_0 __cse_1 k");
        frame.registers[slot_of(frame, "__tmp_var_0")] = make_immediate_int(5);
        EXPECT_EQ(lookup_variable(&frame, "__tmp_var_0"), make_immediate_int(5));
    }
}

TEST(DebuggerTemporaryNames, OnlyTheCompilersOwnForms) {
    struct Row {
        const char* name;
        bool temporary;
    };
    const Row rows[] = {
        {"$tmp0", true},        {"$cse3", true},        {"$inl_x_1", true},    {"$", true},
        {"__tmp_var_0", true},  {"__tmp_var_17", true}, {"__cse_3", true},     {"__inl_x_1", true},
        {"__inl_a_b_12", true}, {"__inl__4", true},     {"__tmp_var_", false}, {"__tmp_var_1a", false},
        {"__cse_", false},      {"__cse_x", false},     {"__inl_x", false},    {"__inl_x_", false},
        {"_tmp_var_1", false},  {"__other_1", false},   {"tmp", false},        {"", false},
        {nullptr, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(is_compiler_temporary_name(row.name), row.temporary) << (row.name ? row.name : "(null)");
}

// A chunk with register names but no scopes (from a file of an older compiler): every named
// register but the temporaries, and the first of a name twice is the one a path finds.
TEST(DebuggerOlderChunks, RegisterNamesWithoutScopes) {
    Chunk* chunk = new_chunk();
    ASSERT_NE(chunk->debug_names, nullptr);
    const char* names[] = {"items", "__tmp_var_0", "v", "__cse_2", "v"};
    for (u32 i = 0; i < 5; i++) chunk->debug_names->names[i] = counted_strdup(names[i]);
    chunk->debug_names->count = 5;
    CallFrame frame{};
    frame.chunk = chunk;
    frame.registers_in_use = 6;  // the last register has no name: a temporary dropped again
    for (u32 i = 0; i < 6; i++) frame.registers[i] = make_immediate_int(i);
    FrameLocal locals[MAX_LOCALS];
    ASSERT_EQ(frame_locals(&frame, locals), 3u);
    EXPECT_EQ(locals[0].slot, 0u);
    EXPECT_EQ(locals[1].slot, 2u);
    EXPECT_EQ(locals[2].slot, 4u);
    EXPECT_EQ(lookup_variable(&frame, "v"), make_immediate_int(2));
    EXPECT_EQ(lookup_variable(&frame, "__tmp_var_0"), NULL_VALUE);
    // Without names at all (--strip) every register in use is listed, unnamed.
    free_chunk(chunk);
    frame.chunk = nullptr;
    ASSERT_EQ(frame_locals(&frame, locals), 6u);
    EXPECT_EQ(locals[5].slot, 5u);
    EXPECT_EQ(locals[5].name, nullptr);
}

}  // namespace
