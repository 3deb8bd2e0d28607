// JIT IR in .tvx files: the writer's IR block, the loader's verification against the
// function's declared types, the --disasm listing of the IR, and a file whose IR is refused
// still running (interpreted) from the command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bytecode_file/tvx_inspect.h"
#include "bytecode_file/tvx_reader.h"
#include "bytecode_file/tvx_writer.h"
#include "compiler/driver.h"
#include "jit/ir.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/string.h"
#include "runtime/seams.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"
#include "tests/fuzz/harness.h"
#include "tests/unit/jit_ir_asm.h"
#include "tests/unit/test_helpers.h"

namespace tarvik {
namespace {

using Bytes = std::vector<u8>;

const char* const PROGRAM =
    "fn add(a: int, b: int): int { return a + b; }\n"
    "class Acc {\n"
    "    let total = 0;\n"
    "    fn Bump(n: int): int { return n + 1; }\n"
    "}\n"
    "fn Main() {\n"
    "    Console.WriteLine(add(2, 3));\n"
    "    var c = new Acc();\n"
    "    Console.WriteLine(c.Bump(41));\n"
    "    return 0;\n"
    "}\n";

// IR that agrees with the declared types of `add` and of `Bump`.
const char* const ADD_IR = "ARITH_II r2, ADD, r0, r1\nRET r2";
const char* const BUMP_IR = "ARITH_IMM8 r1, ADD, r0, 1\nRET r1";

std::string temp_path(const std::string& name) {
    return std::string(testing::TempDir()) + "/jitir_" + std::to_string(getpid()) + "_" + name;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The function constant of that name in the main chunk, or the method of that name of any
// class constant.
FunctionRecord* find_function(const Chunk* main, const char* name) {
    for (u32 i = 0; i < main->constant_count; i++) {
        const Value c = main->constants[i];
        if (is_function(c)) {
            FunctionRecord* rec = function_record(c);
            if (is_string(rec->name) && strcmp(string_chars(rec->name), name) == 0) return rec;
        }
        if (is_class(c)) {
            const ClassRecord* cls = class_record(c);
            for (u32 m = 0; m < cls->member_count; m++) {
                const Value v = cls->members[m].value;
                if (!is_function(v)) continue;
                FunctionRecord* rec = function_record(v);
                if (is_string(rec->name) && strcmp(string_chars(rec->name), name) == 0) return rec;
            }
        }
    }
    return nullptr;
}

// Gives the function's chunk these IR bytes and this stored register count.
void attach_ir(FunctionRecord* rec, const Bytes& ir, u8 registers) {
    Chunk* c = rec->chunk;
    counted_free(c->jit_ir);
    c->jit_ir = static_cast<u8*>(counted_calloc(i64(ir.size())));
    memcpy(c->jit_ir, ir.data(), ir.size());
    c->jit_ir_length = c->jit_ir_capacity = u32(ir.size());
    c->jit_register_count = registers;
    rec->flags |= FN_HAS_JIT_IR;
}

class JitIrTvx : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fuzz::prepare_harness(); }
    static void TearDownTestSuite() { fuzz::release_harness(); }
    void SetUp() override {
        saved_ = settings;
        quiet_diagnostics = 0;
    }
    void TearDown() override {
        settings = saved_;
        for (const std::string& p : made_) unlink(p.c_str());
        free_pending_dependencies();
    }

    // Compiles PROGRAM, gives `add` and `Bump` the IR texts (none for an empty text) and
    // writes the file; returns its path.
    std::string save_with_ir(const std::string& name, const Bytes& add_ir, const Bytes& bump_ir) {
        Chunk* c = CompileSource(PROGRAM, "t.tvs", COMPILE_MODULE, nullptr);
        EXPECT_NE(c, nullptr);
        if (!add_ir.empty()) attach_ir(find_function(c, "add"), add_ir, 50);
        if (!bump_ir.empty()) attach_ir(find_function(c, "Bump"), bump_ir, 50);
        const std::string path = temp_path(name);
        made_.push_back(path);
        EXPECT_EQ(save_tvx(c, path.c_str(), nullptr, nullptr), TvxWrite::PUBLISHED);
        free_chunk(c);
        return path;
    }

    Chunk* load(const std::string& path, std::string* err) {
        const Bytes image = read_file(path);
        TvxHeader h;
        testing::internal::CaptureStderr();
        Chunk* c = load_tvx_buffer(image.data(), image.size(), &h);
        *err = testing::internal::GetCapturedStderr();
        return c;
    }

    Settings saved_;
    std::vector<std::string> made_;
};

TEST_F(JitIrTvx, IrTravelsByteForByteAndTheVerifierCountsItsRegisters) {
    const Bytes add_ir = jit_asm::ir_bytes(ADD_IR);
    const Bytes bump_ir = jit_asm::ir_bytes(BUMP_IR);
    const std::string path = save_with_ir("roundtrip.tvx", add_ir, bump_ir);
    std::string err;

    // Without the JIT and the debugger the IR is skipped.
    Chunk* c = load(path, &err);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(find_function(c, "add")->chunk->jit_ir_length, 0u);
    free_chunk(c);

    for (int mode = 0; mode < 2; mode++) {
        settings = saved_;
        (mode == 0 ? settings.jit_enabled : settings.debugger_enabled) = 1;
        c = load(path, &err);
        ASSERT_NE(c, nullptr) << err;
        EXPECT_EQ(err, "");
        const Chunk* add = find_function(c, "add")->chunk;
        ASSERT_EQ(add->jit_ir_length, add_ir.size());
        EXPECT_EQ(Bytes(add->jit_ir, add->jit_ir + add->jit_ir_length), add_ir);
        EXPECT_EQ(add->jit_register_count, 3) << "the verifier's count, not the stored 50";
        const Chunk* bump = find_function(c, "Bump")->chunk;
        ASSERT_EQ(bump->jit_ir_length, bump_ir.size());
        EXPECT_EQ(bump->jit_register_count, 2);
        EXPECT_EQ(find_function(c, "Main")->chunk->jit_ir_length, 0u);
        free_chunk(c);
    }
}

TEST_F(JitIrTvx, RefusedIrIsDroppedWithItsMessage) {
    settings.jit_enabled = 1;
    struct Case {
        const char* what;
        Bytes add_ir;
    } cases[] = {
        {"a truncated instruction", {IR_IMM, 1, 2, 3}},
        {"a register of 64", jit_asm::ir_bytes("ARITH_II r64, ADD, r0, r1\nRET r64")},
        {"a jump past the end", jit_asm::ir_bytes("JUMP 9\nRET r0")},
        {"an int parameter read as a Value", jit_asm::ir_bytes("LEN r2, r0\nRET r2")},
        {"a float returned from an int function", jit_asm::ir_bytes("I2F f2, r0\nRET f2")},
        {"a constant the pool does not have", jit_asm::ir_bytes("CONST r2, 200, 0\nLEN r3, r2\nRET r3")},
    };
    for (const Case& c : cases) {
        const std::string path = save_with_ir("refused.tvx", c.add_ir, jit_asm::ir_bytes(BUMP_IR));
        std::string err;
        Chunk* chunk = load(path, &err);
        ASSERT_NE(chunk, nullptr) << c.what << ": " << err;
        EXPECT_EQ(err, "Error: Ignoring invalid JIT IR (" + std::to_string(c.add_ir.size()) +
                           " bytes) - function will run interpreted\n")
            << c.what;
        const Chunk* add = find_function(chunk, "add")->chunk;
        EXPECT_EQ(add->jit_ir, nullptr) << c.what;
        EXPECT_EQ(add->jit_ir_length, 0u) << c.what;
        EXPECT_EQ(add->jit_register_count, 0) << c.what;
        EXPECT_EQ(find_function(chunk, "Bump")->chunk->jit_ir_length, 2u + 5u) << c.what << ": the other IR stays";
        free_chunk(chunk);
    }
}

// IR longer than the code generator takes is never compiled: it is kept for listing once its
// structure is sound, without its register classes followed.
TEST_F(JitIrTvx, IrTooLongToCompileIsKeptOnItsStructure) {
    settings.jit_enabled = 1;
    Bytes long_ir = jit_asm::ir_bytes("LEN r2, r0");  // an int parameter read as a Value
    long_ir.insert(long_ir.end(), JIT_IR_MAX_COMPILE_BYTES, IR_NOP);
    long_ir.push_back(IR_RET_NIL);
    Bytes short_ir = jit_asm::ir_bytes("LEN r2, r0\nRET_NIL");
    for (const Bytes* ir : {&short_ir, &long_ir}) {
        const std::string path = save_with_ir("long.tvx", *ir, {});
        std::string err;
        Chunk* c = load(path, &err);
        ASSERT_NE(c, nullptr) << err;
        const bool kept = ir == &long_ir;
        EXPECT_EQ(find_function(c, "add")->chunk->jit_ir_length, kept ? ir->size() : 0u);
        EXPECT_EQ(err.empty(), kept) << err;
        free_chunk(c);
    }
}

TEST_F(JitIrTvx, AnIrBlockOverTheLimitIsRefused) {
    settings.jit_enabled = 1;
    const std::string path = save_with_ir("limit.tvx", jit_asm::ir_bytes(ADD_IR), {});
    Bytes image = read_file(path);
    // The IR block is the last thing of add's chunk: register count, u32 length, the bytes.
    const Bytes ir = jit_asm::ir_bytes(ADD_IR);
    size_t at = 0;
    for (size_t i = 0; i + 5 + ir.size() <= image.size(); i++)
        if (memcmp(image.data() + i + 5, ir.data(), ir.size()) == 0 && image[i + 1] == ir.size()) at = i;
    ASSERT_NE(at, 0u);
    const u32 over = 0xA00001;
    memcpy(image.data() + at + 1, &over, 4);
    TvxHeader h;
    testing::internal::CaptureStderr();
    Chunk* c = load_tvx_buffer(image.data(), image.size(), &h);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "Error: JIT IR length 10485761 exceeds limit\n") << err;
    // The limit itself is only a length: 0xA00000 is not refused for its size (the bytes
    // are missing here, which is a different message).
    const u32 limit = 0xA00000;
    memcpy(image.data() + at + 1, &limit, 4);
    testing::internal::CaptureStderr();
    c = load_tvx_buffer(image.data(), image.size(), &h);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("exceeds limit"), std::string::npos);
    free_chunk(c);
}

TEST_F(JitIrTvx, DisasmListsTheIrUnderTheBytecode) {
    settings.jit_enabled = 1;
    const std::string path = save_with_ir("listing.tvx", jit_asm::ir_bytes(ADD_IR), jit_asm::ir_bytes(BUMP_IR));
    testing::internal::CaptureStdout();
    const bool listed = inspect_tvx(path.c_str());
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(listed);
    EXPECT_NE(out.find("  [has JIT IR]"), std::string::npos) << out;
    EXPECT_NE(out.find("┌─ fn add  (arity=2  hash="), std::string::npos) << out;
    // add at the top level: the prefix is the indent and "│  "; Bump inside its class one level deeper.
    EXPECT_NE(out.find("  │  ── JIT IR  (regs=3  ir_bytes=7) ──\n"
                       "  │    0000  ARITH_II       r2, ADD, r0, r1\n"
                       "  │    0005  RET            r2\n"
                       "  └─────────────────────────────────\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  │  │  ── JIT IR  (regs=2  ir_bytes=7) ──\n"
                       "  │  │    0000  ARITH_IMM8     r1, ADD, r0, 1\n"
                       "  │  │    0005  RET            r1\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("── JIT IR", out.find("fn Main")), std::string::npos) << "Main has no IR";
}

// The file runs from the command line with --jit whether its IR is accepted or refused: the
// functions run interpreted either way until compiled code exists.
TEST_F(JitIrTvx, AFileWithRefusedIrRunsInterpreted) {
    const std::string exe = test::tarvikvm_path();
    if (exe.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const std::string good = save_with_ir("good.tvx", jit_asm::ir_bytes(ADD_IR), jit_asm::ir_bytes(BUMP_IR));
    const Bytes refused = jit_asm::ir_bytes("LEN r2, r0\nRET r2");
    const std::string bad = save_with_ir("bad.tvx", refused, jit_asm::ir_bytes(BUMP_IR));
    const std::string err = temp_path("stderr.txt");
    made_.push_back(err);
    for (const std::string& path : {good, bad}) {
        const test::ChildRun run = test::run_child(exe + " --jit --exec " + path + " 2>" + err);
        EXPECT_EQ(run.status, 0) << path;
        EXPECT_EQ(run.out, "5\n42\n") << path;
        const Bytes e = read_file(err);
        const std::string text(e.begin(), e.end());
        if (path == bad) {
            EXPECT_NE(text.find("Ignoring invalid JIT IR (" + std::to_string(refused.size()) +
                                " bytes) - function will run interpreted\n"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(text, "") << path;
        }
    }
}

}  // namespace
}  // namespace tarvik
