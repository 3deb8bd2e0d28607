// The debugger's core and value access: the breakpoint table and its limits, file matching,
// the stop decision of the line hook, the marker walks over bytecode, the path resolver's
// errors and the value texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "debugger/prompt.h"
#include "debugger/debugger.h"
#include "debugger/variables.h"
#include "jit/ir.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/seams.h"
#include "runtime/text/hash.h"
#include "runtime/values/memory.h"
#include "tasm.h"
#include "test_helpers.h"

using namespace tarvik;

namespace {

// Stops print their stop line and go on: standard input is not a terminal (it reads from
// /dev/null while a test runs) and the debugger's option is off.
class DebuggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_debugger_state();
        set_stop_handler(debugger_prompt);
        saved_stdin = dup(0);
        const int null_input = open("/dev/null", O_RDONLY);
        dup2(null_input, 0);
        close(null_input);
    }
    void TearDown() override {
        reset_debugger_state();
        dup2(saved_stdin, 0);
        close(saved_stdin);
    }
    int saved_stdin = -1;
};

// ---- The breakpoint table ---------------------------------------------------------------

TEST_F(DebuggerTest, BreakpointSpecsSplitAtTheLastColonAndCheckTheLine) {
    struct Case {
        const char* spec;
        bool added;
        const char* file;
        u32 line;
    };
    const Case cases[] = {
        {"12", true, "", 12},
        {":12", true, "", 12},
        {"app.tvs:7", true, "app.tvs", 7},
        {"C:\\work\\app.tvs:7", true, "C:\\work\\app.tvs", 7},
        {"a.tvs: 9", true, "a.tvs", 9},
        {"a.tvs:+9", true, "a.tvs", 9},
        {"a.tvs:65535", true, "a.tvs", 65535},
        {"a.tvs:1", true, "a.tvs", 1},
        {"a.tvs:0", false, "", 0},
        {"a.tvs:65536", false, "", 0},
        {"a.tvs:-3", false, "", 0},
        {"a.tvs:12x", false, "", 0},
        {"a.tvs:12 ", false, "", 0},
        {"a.tvs:", false, "", 0},
        {"a.tvs:x12", false, "", 0},
        {"a.tvs:99999999999999999999", false, "", 0},
        {"", false, "", 0},
        {"app.tvs", false, "", 0},
    };
    for (const Case& c : cases) {
        reset_debugger_state();
        const u32 id = set_breakpoint_from_spec(c.spec);
        EXPECT_EQ(id != 0, c.added) << c.spec;
        if (!c.added) {
            EXPECT_EQ(debugger.breakpoint_count, 0) << c.spec;
            EXPECT_EQ(debug_hook_enabled, 0u) << c.spec;
            continue;
        }
        ASSERT_EQ(debugger.breakpoint_count, 1) << c.spec;
        const BreakpointEntry& b = debugger.breakpoints[0];
        EXPECT_EQ(b.id, id);
        EXPECT_STREQ(b.file, c.file) << c.spec;
        EXPECT_EQ(b.line, c.line) << c.spec;
        EXPECT_EQ(b.enabled, 1u);
        EXPECT_EQ(b.hits, 0u);
        EXPECT_EQ(debug_hook_enabled, 1u) << "a new breakpoint arms the hook: " << c.spec;
    }
    EXPECT_EQ(set_breakpoint_from_spec(nullptr), 0u);
    // The table takes a file and a line: the line must be 1..65535, an empty file or none
    // means any file.
    reset_debugger_state();
    for (const i64 line : {i64(0), i64(-1), i64(65536), i64(1) << 40, i64(INT64_MIN)})
        EXPECT_EQ(add_breakpoint("a.tvs", line), 0u) << line;
    EXPECT_EQ(debugger.next_breakpoint_id, 1u) << "a refused line uses up no id";
    EXPECT_EQ(add_breakpoint(nullptr, 7), 1u);
    EXPECT_EQ(add_breakpoint("", 65535), 2u);
    EXPECT_STREQ(debugger.breakpoints[0].file, "");
    EXPECT_STREQ(debugger.breakpoints[1].file, "");
}

TEST_F(DebuggerTest, TableHoldsSixtyFourAndIdsAreNeverReused) {
    for (u32 i = 1; i <= 64; i++) ASSERT_EQ(add_breakpoint("f.tvs", i), i);
    EXPECT_EQ(add_breakpoint("f.tvs", 100), 0u) << "a 65th entry is refused";
    EXPECT_EQ(debugger.breakpoint_count, 64);
    EXPECT_EQ(debugger.breakpoints[63].line, 64u) << "the table is unchanged by the refusal";

    // Deleting keeps the order of the others; new entries take new ids.
    EXPECT_TRUE(delete_breakpoint(3));
    EXPECT_FALSE(delete_breakpoint(3));
    EXPECT_FALSE(delete_breakpoint(777));
    EXPECT_EQ(debugger.breakpoints[2].id, 4u);
    EXPECT_EQ(add_breakpoint("f.tvs", 3), 65u);
    delete_all_breakpoints();
    EXPECT_EQ(debugger.breakpoint_count, 0);
    EXPECT_EQ(debug_hook_enabled, 0u) << "nothing left to stop at";
    EXPECT_EQ(add_breakpoint("f.tvs", 3), 66u);
}

TEST_F(DebuggerTest, LongFilePartsFailButUseUpAnId) {
    const std::string longest(255, 'd');
    const std::string too_long(256, 'd');
    EXPECT_EQ(add_breakpoint(longest.c_str(), 4), 1u);
    EXPECT_EQ(strlen(debugger.breakpoints[0].file), 255u);
    EXPECT_EQ(add_breakpoint(too_long.c_str(), 4), 0u);
    EXPECT_EQ(debugger.breakpoint_count, 1);
    EXPECT_EQ(add_breakpoint("a.tvs", 4), 3u) << "the failed file consumed id 2";
    // A file or a spec much longer than any buffer still fails cleanly.
    const std::string huge(100000, 'x');
    EXPECT_EQ(add_breakpoint(huge.c_str(), 4), 0u);
    EXPECT_EQ(set_breakpoint_from_spec((huge + ":4").c_str()), 0u);
    EXPECT_EQ(set_breakpoint_from_spec((too_long + ":4").c_str()), 0u);
    EXPECT_EQ(debugger.breakpoint_count, 2);
    EXPECT_EQ(debugger.next_breakpoint_id, 7u) << "each over-long file used up an id";
}

TEST_F(DebuggerTest, FileMatching) {
    struct Case {
        const char* breakpoint;
        const char* chunk;
        bool matches;
    };
    const Case cases[] = {
        {"", nullptr, true},
        {"", "x.tvs", true},
        {"app.tvs", nullptr, false},
        {"app.tvs", "app.tvs", true},
        {"app.tvs", "C:\\work\\app.tvs", true},
        {"app.tvs", "./src/app.tvs", true},
        {"app.tvs", "/home/u/src/app.tvs", true},
        {"./app.tvs", "app.tvs", true},
        {"././.\\app.tvs", "app.tvs", true},
        {"src/app.tvs", "app.tvs", true},
        {"pp.tvs", "app.tvs", false},
        {"App.tvs", "app.tvs", false},
        {"src/a.tvs", "src\\a.tvs", false},
        {"a.tvs", "src\\a.tvs", true},
        {"../a.tvs", "a.tvs", true},  // "../" stays, and a.tvs is its tail after a '/'
        {"../a.tvs", "../b/a.tvs", false},
        {".a.tvs", "a.tvs", false},
        {"./", "a.tvs", false},
        {"a.tvs", "./", false},
        {"b/a.tvs", "c/a.tvs", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(breakpoint_file_matches(c.breakpoint, c.chunk), c.matches)
            << "'" << c.breakpoint << "' against '" << (c.chunk ? c.chunk : "(unset)") << "'";
}

// ---- The stop decision ------------------------------------------------------------------

// A frame of a function named `function` in a chunk whose file is `file`, at `line`.
struct HookFrame {
    Chunk* chunk;
    CallFrame frame{};
    HookFrame(const char* file, const char* function, u32 line) : chunk(new_chunk()) {
        chunk_set_file_name(chunk, file);
        frame.chunk = chunk;
        frame.function_name = function;
        frame.line = line;
    }
    ~HookFrame() { free_chunk(chunk); }
};

// Runs the line hook with standard input not a terminal and without --debug: a stop prints
// its stop line and the program goes on. Returns what it printed.
std::string run_hook(CallFrame* frame) {
    testing::internal::CaptureStdout();
    debug_line_hook(frame);
    return testing::internal::GetCapturedStdout();
}

TEST_F(DebuggerTest, EntryStopTakesPrecedenceButCountsTheHit) {
    HookFrame main_frame("app.tvs", "Main", 3);
    HookFrame top_level("app.tvs", nullptr, 1);
    arm_debugger();
    ASSERT_EQ(add_breakpoint("app.tvs", 3), 1u);
    EXPECT_EQ(run_hook(&top_level.frame), "") << "lines outside Main leave the entry stop pending";
    EXPECT_EQ(debugger.stop_at_entry, 1u);
    const std::string out = run_hook(&main_frame.frame);
    EXPECT_NE(out.find("[Entry] Main (app.tvs:3)"), std::string::npos) << out;
    EXPECT_EQ(out.find("Breakpoint"), std::string::npos) << "one stop only: " << out;
    EXPECT_EQ(debugger.breakpoints[0].hits, 1u);
    EXPECT_EQ(debugger.stop_at_entry, 0u);
    EXPECT_EQ(debug_hook_enabled, 1u) << "the breakpoint keeps the hook armed";
    EXPECT_NE(run_hook(&main_frame.frame).find("[Breakpoint 1] Main (app.tvs:3)"), std::string::npos);
    EXPECT_EQ(debugger.breakpoints[0].hits, 2u);
}

TEST_F(DebuggerTest, OnlyTheFirstMatchingBreakpointCountsAndStops) {
    HookFrame f("src/app.tvs", "work", 9);
    ASSERT_EQ(add_breakpoint("app.tvs", 9), 1u);
    ASSERT_EQ(add_breakpoint(nullptr, 9), 2u);
    ASSERT_EQ(add_breakpoint("other.tvs", 9), 3u);
    const std::string out = run_hook(&f.frame);
    EXPECT_NE(out.find("[Breakpoint 1] work (src/app.tvs:9)"), std::string::npos) << out;
    EXPECT_EQ(debugger.breakpoints[0].hits, 1u);
    EXPECT_EQ(debugger.breakpoints[1].hits, 0u);
    EXPECT_EQ(debugger.breakpoints[2].hits, 0u);
    f.frame.line = 10;
    EXPECT_EQ(run_hook(&f.frame), "");
}

TEST_F(DebuggerTest, StepsFollowTheirFiberAndDepth) {
    FiberRecord* record = new_fiber_record(8, 16);
    ASSERT_NE(record, nullptr);
    record->id = 41;
    Value fiber = new_fiber_cell(record);
    set_current_fiber(fiber);
    release_value(fiber);
    HookFrame f("app.tvs", "work", 5);

    struct Case {
        u32 mode;
        i32 depth_at_start, depth_at_line;
        bool stops;
    };
    const Case cases[] = {
        {STEP_INTO, 2, 3, true},  {STEP_INTO, 2, 1, true},  {STEP_OVER, 2, 3, false}, {STEP_OVER, 2, 2, true},
        {STEP_OVER, 2, 1, true},  {STEP_OUT, 2, 2, false},  {STEP_OUT, 2, 3, false},  {STEP_OUT, 2, 1, true},
    };
    for (const Case& c : cases) {
        record->frame_count = c.depth_at_start;
        start_stepping(c.mode);
        EXPECT_EQ(debug_hook_enabled, 1u);
        EXPECT_EQ(debugger.step_fiber_id, 41u);
        record->frame_count = c.depth_at_line;
        const std::string out = run_hook(&f.frame);
        EXPECT_EQ(out.find("[Step] work (app.tvs:5) [fiber 41]") != std::string::npos, c.stops)
            << "mode " << c.mode << " from depth " << c.depth_at_start << " at " << c.depth_at_line << ": " << out;
        EXPECT_EQ(debugger.step_mode == STEP_NONE, c.stops);
        EXPECT_EQ(debug_hook_enabled, c.stops ? 0u : 1u) << "a stop with nothing else pending drops the hook";
        continue_execution();
    }

    // A step started on one fiber ignores the lines of another.
    record->frame_count = 1;
    start_stepping(STEP_INTO);
    record->id = 42;
    EXPECT_EQ(run_hook(&f.frame), "");
    EXPECT_EQ(debugger.step_mode, u32(STEP_INTO));
    record->id = 41;
    EXPECT_NE(run_hook(&f.frame).find("[Step]"), std::string::npos);
    record->frame_count = 0;
    set_current_fiber(0);
}

TEST_F(DebuggerTest, BreakpointStatementEndsAStepAndDropsTheIdleHook) {
    install_debugger(debugger_prompt);
    HookFrame f("app.tvs", "work", 5);
    start_stepping(STEP_OVER);
    testing::internal::CaptureStdout();
    seams.debugger.prompt(&f.frame, STOP_BREAKPOINT, "Breakpoint:3");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Breakpoint:3] work (app.tvs:5)"), std::string::npos) << out;
    EXPECT_NE(out.find("(not a terminal - continuing; use --debug to open the prompt)"), std::string::npos);
    EXPECT_EQ(debugger.step_mode, u32(STEP_NONE));
    EXPECT_EQ(debug_hook_enabled, 0u);
    seams.debugger = default_seams.debugger;
}

// `dis ir` lists the frame's JIT IR with the IR dump, and says so when there is none.
TEST_F(DebuggerTest, DisIrListsTheFramesJitIr) {
    HookFrame f("app.tvs", "work", 5);
    emit_byte(f.chunk, OP_RETURN_NONE);
    auto dis_ir = [&] {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(run_debugger_command(&f.frame, "dis ir"));
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(dis_ir(), "work has no JIT IR (not JIT-eligible - a function containing a breakpoint never is)\n");
    const u8 ir[] = {IR_IMM8, 6, 0, IR_RET_NIL};  // IMM8 r6, 0; RET_NIL
    f.chunk->jit_ir = static_cast<u8*>(counted_calloc(i64(sizeof ir)));
    memcpy(f.chunk->jit_ir, ir, sizeof ir);
    f.chunk->jit_ir_length = f.chunk->jit_ir_capacity = u32(sizeof ir);
    f.chunk->jit_register_count = 7;
    const std::string out = dis_ir();
    EXPECT_EQ(out.rfind("JIT IR for work:\n  ", 0), 0u) << out;
    EXPECT_NE(out.find("regs=7"), std::string::npos) << out;
    EXPECT_NE(out.find("IMM8"), std::string::npos) << out;
    EXPECT_NE(out.find("RET_NIL"), std::string::npos) << out;
}

// ---- Walks over bytecode ----------------------------------------------------------------

TEST_F(DebuggerTest, FirstLineOfAFunctionAndTheFileBeforeIt) {
    struct Case {
        const char* code;
        bool found;
        const char* file;
        u32 line;
    };
    const Case cases[] = {
        {"FILENAME 0\nFUNCNAME 1\nLINE 12\nNOP\nLINE 13\n", true, "app.tvs", 12},
        {"NOP\nLINE 4\n", true, nullptr, 4},
        {"FILENAME 2\nLINE 4\n", true, nullptr, 4},  // the constant is no string
        {"FILENAME 0\nNOP\nNOP\n", false, nullptr, 0},
        {"NOP\n.byte 144 7\n", false, nullptr, 0},    // a LINE cut off by the end of the code
        {"NOP\n.byte 250\nLINE 4\n", false, nullptr, 0},  // an instruction of no length
    };
    for (const Case& c : cases) {
        std::string error;
        Chunk* chunk = tasm::assemble_chunk(std::string(c.code) + ".string \"app.tvs\"\n.string \"f\"\n.int 5\n", &error);
        ASSERT_NE(chunk, nullptr) << error;
        const char* file = "untouched";
        u32 line = 99;
        EXPECT_EQ(function_first_line(chunk, &file, &line), c.found) << c.code;
        if (c.found) {
            EXPECT_EQ(line, c.line) << c.code;
            if (c.file)
                EXPECT_STREQ(file, c.file) << c.code;
            else
                EXPECT_EQ(file, nullptr) << c.code;
        }
        free_chunk(chunk);
    }
    Chunk* empty = new_chunk();
    const char* file = nullptr;
    u32 line = 0;
    EXPECT_FALSE(function_first_line(empty, &file, &line));
    free_chunk(empty);
}

TEST_F(DebuggerTest, CurrentInstructionSkipsMarkers) {
    // 0 FILENAME, 3 FUNCNAME, 6 LINE, 9 NOP, 10 LINE, 13 NOP, 14 NOP
    std::string error;
    Chunk* chunk = tasm::assemble_chunk("FILENAME 0\nFUNCNAME 0\nLINE 1\nNOP\nLINE 2\nNOP\nNOP\n.string \"a\"\n", &error);
    ASSERT_NE(chunk, nullptr) << error;
    CallFrame frame{};
    frame.chunk = chunk;
    struct Case {
        u32 ip, expected;
    };
    const Case cases[] = {
        {0, 0},   {3, 0},   {6, 3},   {9, 6},   {10, 9},  {13, 9},
        {14, 13}, {15, 14}, {16, 14}, {12, 9},  {1000, 14},
    };
    for (const Case& c : cases) {
        frame.ip = c.ip;
        EXPECT_EQ(frame_current_instruction(&frame), c.expected) << "ip " << c.ip;
    }
    free_chunk(chunk);

    // An instruction that cannot be measured: the ip itself.
    Chunk* bad = tasm::assemble_chunk("NOP\n.byte 250 0 0\n", &error);
    ASSERT_NE(bad, nullptr) << error;
    frame.chunk = bad;
    frame.ip = 3;
    EXPECT_EQ(frame_current_instruction(&frame), 3u);
    free_chunk(bad);
    frame.chunk = nullptr;
    EXPECT_EQ(frame_current_instruction(&frame), 0u);
}

// ---- Paths and value texts --------------------------------------------------------------

// A frame with named registers and a globals table, holding one value of each shape the
// paths reach into.
struct ValueFrame {
    Chunk* chunk = new_chunk();
    VarTable* globals = var_table_new(nullptr);
    CallFrame frame{};
    Value point_class = 0;

    void reg(u32 i, const char* name, Value v) {
        chunk->debug_names->names[i] = static_cast<char*>(counted_calloc(strlen(name) + 1));
        strcpy(chunk->debug_names->names[i], name);
        if (chunk->debug_names->count <= i) chunk->debug_names->count = u8(i + 1);
        frame.registers[i] = v;
        if (frame.registers_in_use <= i) frame.registers_in_use = u8(i + 1);
    }

    ValueFrame() {
        frame.chunk = chunk;
        frame.globals = globals;
        point_class = new_class();
        class_record(point_class)->name = new_string("Point");
        class_set_member(point_class, name_hash_const("x"), MEMBER_FIELD, make_immediate_int(0), new_string("x"));
        class_set_member(point_class, name_hash_const("tag"), MEMBER_FIELD, NIL_VALUE, new_string("tag"));
        Value inst = new_instance(point_class);
        instance_set_field(inst, name_hash_const("x"), make_immediate_int(3));

        Value typed = new_typed_array(2);
        typed_array_items(typed)[0] = 1.5;
        typed_array_items(typed)[1] = 2.0;
        as_cell(typed)->count = 2;

        Value inner = new_object();
        set_member(inner, new_string("label"), new_string("deep"));
        Value obj = new_object();
        set_member(obj, new_string("depth"), make_immediate_int(2));
        set_member(obj, new_string("inner"), inner);
        set_member(obj, new_string("list"), tarvik::test::int_array({7, 8}));

        Value items = tarvik::test::int_array({10, 20});
        array_push(items, tarvik::test::int_array({30, 40}), 0);
        array_push(items, NULL_VALUE, 0);

        reg(0, "n", make_immediate_int(42));
        reg(1, "s", new_string("hey"));
        reg(2, "items", items);
        reg(3, "typed", typed);
        reg(4, "obj", obj);
        reg(5, "p", inst);
        reg(6, "hidden", NULL_VALUE);  // a register holding the null word reads as missing
        reg(7, "b", FALSE_VALUE);
        reg(8, "nl", new_string("a\nb"));
        var_table_define(globals, name_hash_const("hidden"), make_immediate_int(5));
        var_table_define(globals, name_hash_const("n"), make_immediate_int(-1));
        var_table_define(globals, name_hash_const("g"), new_string("global"));
        retain_value(point_class);
        var_table_define(globals, name_hash_const("Point"), point_class);
    }
    ~ValueFrame() {
        for (u32 i = 0; i < frame.registers_in_use; i++)
            if (frame.registers[i]) release_value(frame.registers[i]);
        var_table_free(globals);
        release_value(point_class);
        free_chunk(chunk);
    }
};

std::string text_of(const DebugValue& v) {
    char buffer[512];
    debug_value_text(&v, buffer, sizeof buffer);
    return buffer;
}

TEST_F(DebuggerTest, PathsResolveOrNameTheirError) {
    ValueFrame vf;
    struct Case {
        const char* path;
        const char* error;  // null: resolves
        const char* text;   // the value text when it resolves
        const char* type;
    };
    const Case cases[] = {
        {"n", nullptr, "42", "int"},
        {"hidden", "no such variable in this frame", nullptr, nullptr},
        {"g", nullptr, "\"global\"", "string"},
        {"missing", "no such variable in this frame", nullptr, nullptr},
        {"9a", "expected a variable name", nullptr, nullptr},
        {"", "expected a variable name", nullptr, nullptr},
        {".x", "expected a variable name", nullptr, nullptr},
        {"s[2]", nullptr, "'y'", "char"},
        {"s[0]", nullptr, "'h'", "char"},
        {"s[3]", "index out of range", nullptr, nullptr},
        {"s[-1]", "index out of range", nullptr, nullptr},
        {"nl[1]", nullptr, "\\u{A}", "char"},
        {"s[0].x", "value has no members", nullptr, nullptr},
        {"items[1]", nullptr, "20", "int"},
        {"items[2]", nullptr, "array(2)", "array"},
        {"items[2][1]", nullptr, "40", "int"},
        {"items[ 2][0]", nullptr, "30", "int"},
        {"items[3]", nullptr, "nil", "nil"},
        {"items[3].x", "value has no members", nullptr, nullptr},
        {"items[4]", "index out of range", nullptr, nullptr},
        {"items[-1]", "index out of range", nullptr, nullptr},
        {"items[x]", "expected '[<integer>]'", nullptr, nullptr},
        {"items[]", "expected '[<integer>]'", nullptr, nullptr},
        {"items[1", "expected '[<integer>]'", nullptr, nullptr},
        {"items.x", "value has no fields", nullptr, nullptr},
        {"typed[1]", nullptr, "2", "float"},
        {"typed[0].b", "value has no members", nullptr, nullptr},
        {"typed[2]", "index out of range", nullptr, nullptr},
        {"n.b", "value has no fields", nullptr, nullptr},
        {"n[0]", "value is not indexable", nullptr, nullptr},
        {"b[0]", "value is not indexable", nullptr, nullptr},
        {"obj[0]", "value is not indexable", nullptr, nullptr},
        {"obj.depth", nullptr, "2", "int"},
        {"obj.inner.label", nullptr, "\"deep\"", "string"},
        {"obj.list[1]", nullptr, "8", "int"},
        {"obj.missing", "no such field", nullptr, nullptr},
        {"obj..x", "expected a field name after '.'", nullptr, nullptr},
        {"obj.9", "expected a field name after '.'", nullptr, nullptr},
        {"obj x", "unexpected character in path", nullptr, nullptr},
        {"obj-x", "unexpected character in path", nullptr, nullptr},
        {"p", nullptr, "Point {2 fields}", "instance"},
        {"p.x", nullptr, "3", "int"},
        {"p.tag", nullptr, "nil", "nil"},
        {"p.nothing", "no such field", nullptr, nullptr},
        {"Point", nullptr, "class Point", "class"},
        {"b", nullptr, "false", "bool"},
    };
    for (const Case& c : cases) {
        const char* error = "not set";
        const DebugValue v = resolve_variable_path(&vf.frame, c.path, &error);
        if (c.error) {
            EXPECT_STREQ(error, c.error) << c.path;
            EXPECT_EQ(v.kind, u32(DEBUG_VALUE_NONE)) << c.path;
            continue;
        }
        EXPECT_EQ(error, nullptr) << c.path << ": " << error;
        EXPECT_EQ(text_of(v), c.text) << c.path;
        EXPECT_STREQ(debug_type_name(&v), c.type) << c.path;
    }
}

// Paths made of the grammar's pieces in random order: every one either resolves or fails with
// one of the resolver's messages, and none reads outside a value (the sanitizer runs watch).
TEST_F(DebuggerTest, RandomPathsResolveOrFailWithAKnownMessage) {
    ValueFrame vf;
    const std::vector<std::string> messages = {
        "expected a variable name", "no such variable in this frame", "value has no members",
        "expected a field name after '.'", "value has no fields", "no such field", "expected '[<integer>]'",
        "index out of range", "value is not indexable", "unexpected character in path"};
    const char* const pieces[] = {"n", "s", "items", "typed", "obj", "p", "b", "nl", "g", "x", "inner", "label",
                                  "list", "depth", ".", "[", "]", "0", "1", "2", "-1", "99999999999999999999",
                                  " ", "..", "[1]", "[2]", "[0]", "_", "tag"};
    u64 state = 0x9E3779B97F4A7C15ull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 20000; round++) {
        std::string path;
        const u64 count = 1 + next() % 6;
        for (u64 i = 0; i < count; i++) path += pieces[next() % (sizeof pieces / sizeof pieces[0])];
        const char* error = nullptr;
        const DebugValue v = resolve_variable_path(&vf.frame, path.c_str(), &error);
        if (error) {
            EXPECT_EQ(v.kind, u32(DEBUG_VALUE_NONE)) << path;
            EXPECT_NE(std::find(messages.begin(), messages.end(), error), messages.end()) << path << ": " << error;
        } else {
            EXPECT_NE(v.kind, u32(DEBUG_VALUE_NONE)) << path;
            char text[64];
            debug_value_text(&v, text, sizeof text);
            EXPECT_LT(strlen(text), sizeof text);
        }
        // The same pieces as breakpoint specs: refused, or an entry within the limits.
        reset_debugger_state();
        const u32 id = set_breakpoint_from_spec(path.c_str());
        if (id != 0) {
            EXPECT_GE(debugger.breakpoints[0].line, 1u) << path;
            EXPECT_LE(debugger.breakpoints[0].line, BREAKPOINT_MAX_LINE) << path;
        }
    }
}

TEST_F(DebuggerTest, NamesCountUpToTheirLimit) {
    ValueFrame vf;
    const std::string name(DEBUG_NAME_MAX, 'v');
    var_table_define(vf.globals, xxhash64(name.data(), name.size(), 0), make_immediate_int(1));
    const char* error = nullptr;
    EXPECT_EQ(text_of(resolve_variable_path(&vf.frame, (name + "www").c_str(), &error)), "1")
        << "a longer name is looked up by its first characters";
    EXPECT_EQ(error, nullptr);
    // The registers in use bound the named registers.
    vf.frame.registers_in_use = 1;
    EXPECT_EQ(lookup_variable(&vf.frame, "s"), NULL_VALUE);
    vf.frame.registers_in_use = 9;
    CallFrame bare{};
    EXPECT_EQ(lookup_variable(&bare, "no_variable_has_this_name"), NULL_VALUE);
    EXPECT_EQ(lookup_variable(nullptr, "n"), NULL_VALUE);
}

TEST_F(DebuggerTest, ValueTexts) {
    HeapCell bool_cell{CELL_STATIC, 0xFFFFFFFFu, TYPE_BOOL, 0, 1, 0};
    HeapCell int_cell{CELL_STATIC, 0xFFFFFFFFu, TYPE_INT, 0, u64(i64(1) << 62), 0};
    HeapCell mixed{CELL_STATIC, 0xFFFFFFFFu, TYPE_INT | TYPE_STRING, 0, 0, 0};
    HeapCell block_cell{CELL_STATIC, 0xFFFFFFFFu, TYPE_BLOCK, 0, 0, 0};
    HeapCell fiber_cell{CELL_STATIC, 0xFFFFFFFFu, TYPE_FIBER, 0, 0, 0};
    HeapCell stream_cell{CELL_STATIC, 0xFFFFFFFFu, TYPE_STREAM, 0, 0, 0};
    HeapCell class_cell{CELL_STATIC, 0xFFFFFFFFu, TYPE_CLASS, 0, 0, 0};
    Value s = new_string_from("with\0nul", 8);
    Value empty = new_string("");
    Value f = new_float(2.5);
    Value obj = new_object();
    struct Case {
        DebugValue v;
        const char* text;
        const char* type;
    };
    auto val = [](Value v) { return DebugValue{DEBUG_VALUE_VALUE, v, 0.0, 0}; };
    const Case cases[] = {
        {DebugValue{}, "<unavailable>", ""},
        {DebugValue{7, 0, 0.0, 0}, "<unavailable>", ""},
        {DebugValue{DEBUG_VALUE_NUMBER, 0, 0.25, 0}, "0.25", "float"},
        {DebugValue{DEBUG_VALUE_NUMBER, 0, 1e300, 0}, "1e+300", "float"},
        {DebugValue{DEBUG_VALUE_BYTE, 0, 0.0, 'y'}, "'y'", "char"},
        {DebugValue{DEBUG_VALUE_BYTE, 0, 0.0, 10}, "\\u{A}", "char"},
        {DebugValue{DEBUG_VALUE_BYTE, 0, 0.0, 255}, "\\u{FF}", "char"},
        {val(NULL_VALUE), "nil", "nil"},
        {val(NIL_VALUE), "nil", "nil"},
        {val(make_immediate_int(-17)), "-17", "int"},
        {val(cell_value(&int_cell)), "4611686018427387904", "int"},
        {val(TRUE_VALUE), "true", "bool"},
        {val(FALSE_VALUE), "false", "bool"},
        {val(cell_value(&bool_cell)), "true", "bool"},
        {val(make_char('A')), "'A'", "char"},
        {val(make_char(0xE9)), "'\xC3\xA9'", "char"},  // a char shows as its UTF-8 text
        {val(make_char(0x141)), "'\xC5\x81'", "char"},
        {val(make_char(0x1F600)), "'\xF0\x9F\x98\x80'", "char"},
        {val(make_char(0xD800)), "'\\u{D800}'", "char"},  // no Unicode scalar: its number
        {val(tarvik::test::boxed_char('z')), "'z'", "char"},
        {val(f), "2.5", "float"},
        {val(s), "\"with\"", "string"},
        {val(empty), "\"\"", "string"},
        {val(obj), "object", "object"},
        {val(cell_value(&block_cell)), "block", "block"},
        {val(cell_value(&fiber_cell)), "fiber 0", "fiber"},
        {val(cell_value(&class_cell)), "class ?", "class"},
        {val(cell_value(&stream_cell)), "<unknown>", "<unknown>"},
        {val(cell_value(&mixed)), "<unknown>", "<unknown>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_of(c.v), c.text) << c.text;
        EXPECT_STREQ(debug_type_name(&c.v), c.type) << c.text;
    }
    // Cut to the buffer, always terminated; no buffer, nothing written.
    char small[4] = "xxx";
    const DebugValue long_text = val(s);
    debug_value_text(&long_text, small, sizeof small);
    EXPECT_STREQ(small, "\"wi");
    debug_value_text(&long_text, small, 0);
    debug_value_text(&long_text, nullptr, 10);
    EXPECT_STREQ(small, "\"wi");
    // A cut never ends inside a UTF-8 sequence.
    Value accented = new_string("a\xC3\xA9\xE2\x82\xAC");
    const DebugValue accented_text = val(accented);
    for (const auto& [size, text] : std::vector<std::pair<size_t, const char*>>{
             {3, "\"a"}, {4, "\"a"}, {5, "\"a\xC3\xA9"}, {6, "\"a\xC3\xA9"}, {7, "\"a\xC3\xA9"},
             {8, "\"a\xC3\xA9\xE2\x82\xAC"}, {9, "\"a\xC3\xA9\xE2\x82\xAC\""}}) {
        char buffer[16];
        debug_value_text(&accented_text, buffer, size);
        EXPECT_STREQ(buffer, text) << size;
    }
    release_value(accented);
    release_value(s);
    release_value(empty);
    release_value(f);
    release_value(obj);
}

TEST_F(DebuggerTest, ChildrenOfStructuredValues) {
    ValueFrame vf;
    char name[64];
    const DebugValue items = {DEBUG_VALUE_VALUE, vf.frame.registers[2], 0.0, 0};
    EXPECT_EQ(debug_child_count(&items), 4u);
    std::vector<std::string> names;
    for (i32 i = 0; i < 5; i++) {
        const DebugValue child = debug_child_name(&items, i, name, sizeof name);
        names.push_back(child.kind ? name : "-");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"[0]", "[1]", "[2]", "[3]", "-"}));
    EXPECT_EQ(debug_child_name(&items, -1, name, sizeof name).kind, u32(DEBUG_VALUE_NONE));
    EXPECT_STREQ(name, "");

    const DebugValue typed = {DEBUG_VALUE_VALUE, vf.frame.registers[3], 0.0, 0};
    const DebugValue element = debug_child_name(&typed, 0, name, sizeof name);
    EXPECT_EQ(text_of(element), "1.5");
    EXPECT_STREQ(name, "[0]");

    const DebugValue obj = {DEBUG_VALUE_VALUE, vf.frame.registers[4], 0.0, 0};
    EXPECT_EQ(debug_child_count(&obj), 3u);
    std::vector<std::string> keys;
    for (i32 i = 0; i < 3; i++) {
        debug_child_name(&obj, i, name, sizeof name);
        keys.push_back(name);
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"depth", "inner", "list"}));
    EXPECT_EQ(debug_child_name(&obj, 3, name, sizeof name).kind, u32(DEBUG_VALUE_NONE));

    const DebugValue p = {DEBUG_VALUE_VALUE, vf.frame.registers[5], 0.0, 0};
    EXPECT_EQ(debug_child_count(&p), 2u);
    EXPECT_EQ(text_of(debug_child_name(&p, 0, name, sizeof name)), "3");
    EXPECT_STREQ(name, "x");
    debug_child_name(&p, 1, name, sizeof name);
    EXPECT_STREQ(name, "tag");
    EXPECT_EQ(debug_child_name(&p, 2, name, sizeof name).kind, u32(DEBUG_VALUE_NONE));

    const DebugValue n = {DEBUG_VALUE_VALUE, vf.frame.registers[0], 0.0, 0};
    const DebugValue cls = {DEBUG_VALUE_VALUE, vf.point_class, 0.0, 0};
    const DebugValue nil = {DEBUG_VALUE_VALUE, NIL_VALUE, 0.0, 0};
    for (const DebugValue* leaf : {&n, &cls, &nil}) {
        EXPECT_EQ(debug_child_count(leaf), 0u);
        EXPECT_EQ(debug_child_name(leaf, 0, name, sizeof name).kind, u32(DEBUG_VALUE_NONE));
    }
}

}  // namespace
