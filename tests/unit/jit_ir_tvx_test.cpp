// JIT IR in .tvx files: the writer's IR block, the loader's structural check and the
// marking of IR read from a file, the --disasm listing of the IR, the memory-safety check such
// IR gets before it is compiled (crafted files, one per way the check closes, refused with the
// loader's message and run as without --jit), and the fuzzer's finds replayed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "bytecode_file/tvx_inspect.h"
#include "bytecode_file/tvx_reader.h"
#include "bytecode_file/tvx_writer.h"
#include "compiler/diagnostics.h"
#include "compiler/driver.h"
#include "jit/ir.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/string.h"
#include "runtime/natives/registry.h"
#include "runtime/text/hash.h"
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

TEST_F(JitIrTvx, IrOfAnUnsoundStructureIsDroppedWithItsMessage) {
    settings.jit_enabled = 1;
    struct Case {
        const char* what;
        Bytes add_ir;
    } cases[] = {
        {"a truncated instruction", {IR_IMM, 1, 2, 3}},
        {"a register of 64", jit_asm::ir_bytes("ARITH_II r64, ADD, r0, r1\nRET r64")},
        {"a jump past the end", jit_asm::ir_bytes("JUMP 9\nRET r0")},
        {"an operation above 75", {76, IR_RET_NIL}},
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
        const Chunk* bump = find_function(chunk, "Bump")->chunk;
        EXPECT_EQ(bump->jit_ir_length, 2u + 5u) << c.what << ": the other IR stays";
        EXPECT_EQ(bump->jit_ir_from_file, 1) << c.what;
        free_chunk(chunk);
    }
}

// The loader keeps IR of a sound structure whatever it says: what it may do is decided when it
// is compiled, against the function, its callees and its classes.
TEST_F(JitIrTvx, IrOfASoundStructureIsKeptForItsCompilation) {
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
        EXPECT_EQ(err, "");
        const Chunk* add = find_function(c, "add")->chunk;
        EXPECT_EQ(add->jit_ir_length, ir->size());
        EXPECT_EQ(add->jit_ir_from_file, 1);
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
    EXPECT_TRUE(listed) << out;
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

// ---- Crafted files ---------------------------------------------------------------------------

// A program whose typed functions each compile from the file as the writer stores them; every
// crafted file below replaces one function's IR.
const char* const WAYS =
    "class Box {\n"
    "    let n: int = 41;\n"
    "    let name: string = \"box\";\n"
    "    fn Get(k: int): int { return this.n + k; }\n"
    "    fn static Twice(k: int): int { return k * 2; }\n"
    "}\n"
    "fn first(xs: [int], i: int): int { return xs[i]; }\n"
    "fn clen(s: string): int { return len(s); }\n"
    "fn even(n: int): bool { return Math.IsEven(n); }\n"
    "fn ident(s: string): string { return s; }\n"
    "fn noop(n: int) { }\n"
    "fn tag(s: string): string { return \"hi \" + s; }\n"
    "fn Main() {\n"
    "    let xs = [10, 20, 30, 40];\n"
    "    Console.WriteLine(first(xs, 2));\n"
    "    Console.WriteLine(clen(\"hello\"));\n"
    "    Console.WriteLine(even(4));\n"
    "    let t = ident(\"same \" + clen(\"abc\"));\n"
    "    Console.WriteLine(t);\n"
    "    Console.WriteLine(noop(1));\n"
    "    let b = new Box();\n"
    "    Console.WriteLine(b.Get(1));\n"
    "    Console.WriteLine(b.n);\n"
    "    Console.WriteLine(Box.Twice(21));\n"
    "    Console.WriteLine(tag(\"x\"));\n"
    "    return 0;\n"
    "}\n";

// The image with the IR block holding `old_ir` (its register count, u32 length and bytes; one
// such block) made to hold `new_ir`: the length rewritten and the header's code_end and
// main_end moved by the difference (the format has no other checksum).
Bytes splice_ir(const Bytes& image, const Bytes& old_ir, const Bytes& new_ir) {
    size_t at = 0, found = 0;
    for (size_t i = 0; i + 5 + old_ir.size() <= image.size(); i++) {
        u32 length;
        memcpy(&length, image.data() + i + 1, 4);
        if (length == old_ir.size() && memcmp(image.data() + i + 5, old_ir.data(), old_ir.size()) == 0) {
            at = i;
            found++;
        }
    }
    EXPECT_EQ(found, 1u) << "the function's IR block is not unique in the file";
    Bytes out(image.begin(), image.begin() + i64(at) + 1);
    const u32 length = u32(new_ir.size());
    out.insert(out.end(), reinterpret_cast<const u8*>(&length), reinterpret_cast<const u8*>(&length) + 4);
    out.insert(out.end(), new_ir.begin(), new_ir.end());
    out.insert(out.end(), image.begin() + i64(at + 5 + old_ir.size()), image.end());
    const i64 delta = i64(new_ir.size()) - i64(old_ir.size());
    for (size_t field : {size_t(72), size_t(76)}) {  // code_end, main_end
        u32 v;
        memcpy(&v, out.data() + field, 4);
        v = u32(i64(v) + delta);
        memcpy(out.data() + field, &v, 4);
    }
    return out;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string text_of(const std::string& path) {
    const Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

std::string hex(u64 v) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

class JitIrCrafted : public JitIrTvx {
protected:
    // WAYS compiled with the JIT on and written to a file, with `function`'s IR replaced by
    // `ir` and, when given, flags added to its record.
    std::string craft(const std::string& name, const char* function, const Bytes& ir, u32 flags = 0,
                      const char* program = WAYS, u32 return_mask = 0) {
        settings.jit_enabled = 1;
        const u32 saved_analysis = default_diagnostic_settings.analysis_enabled;
        default_diagnostic_settings.analysis_enabled = 1;  // the lowering reads the types the analyzer infers
        Chunk* c = CompileSource(program, "ways.tvs", COMPILE_MODULE, nullptr);
        default_diagnostic_settings.analysis_enabled = saved_analysis;
        EXPECT_NE(c, nullptr);
        if (!c) return "";
        FunctionRecord* rec = find_function(c, function);
        EXPECT_NE(rec, nullptr) << function;
        EXPECT_GT(rec->chunk->jit_ir_length, 0u) << function << " has no IR of its own";
        const Bytes old_ir(rec->chunk->jit_ir, rec->chunk->jit_ir + rec->chunk->jit_ir_length);
        rec->flags |= flags;
        if (return_mask) rec->return_mask = return_mask;
        const std::string compiled = temp_path(name + ".orig.tvx");
        made_.push_back(compiled);
        EXPECT_EQ(save_tvx(c, compiled.c_str(), nullptr, nullptr), TvxWrite::PUBLISHED);
        free_chunk(c);
        settings = saved_;
        const std::string path = temp_path(name);
        made_.push_back(path);
        write_file(path, ir.empty() ? read_file(compiled) : splice_ir(read_file(compiled), old_ir, ir));
        return path;
    }

    struct Run {
        int status;
        std::string out, err;
    };
    Run run(const std::string& options, const std::string& path) {
        const std::string err = temp_path("crafted_stderr.txt");
        made_.push_back(err);
        const test::ChildRun r = test::run_child(exe_ + " " + options + " " + path + " 2>" + err);
        return {r.status, r.out, text_of(err)};
    }

    void SetUp() override {
        JitIrTvx::SetUp();
        exe_ = test::tarvikvm_path();
    }
    std::string exe_;
};

u64 hash_of(const char* name) { return xxhash64(name, strlen(name), 0); }

// Each way in: IR that passes the structural check, and that compiled code would follow into
// memory it must not touch, is refused with the loader's message, and the program prints
// what it prints without --jit.
TEST_F(JitIrCrafted, UnsafeIrIsRefusedAndTheProgramRunsAsInterpreted) {
    if (exe_.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const std::string n = hex(hash_of("n")), name = hex(hash_of("name"));
    struct Case {
        const char* what;
        const char* function;
        std::string ir;
        u32 flags;
        u32 return_mask = 0;  // replaces the record's result type when not 0
    } cases[] = {
        // 1. Accesses without their check.
        {"an index the check did not check", "first",
         "BOUNDS_CHECK r0, r1\nIMM r3, 0x10000000\nLOAD_ARR r2, r0, r3\nRET r2", 0},
        {"an access with no check", "first", "LOAD_ARR r2, r0, r1\nRET r2", 0},
        {"a store at a negative index the load counted from the end", "first",
         "IMM8 r1, -1\nBOUNDS_CHECK r0, r1\nLOAD_ARR r2, r0, r1\nSTORE_ARR r0, r1, r2\nRET r2", 0},
        {"a double stored with no check", "first", "FIMM f3, 1.5\nSTORE_FARR r0, r1, f3\nRET r1", 0},
        {"a constant index with no check", "first", "STORE_ARRC r0, 3, r1\nRET r1", 0},
        // 2. A string, an array of ints and an instance are not one class.
        {"a string's bytes written as array items", "clen",
         "IMM8 r1, 30\nBOUNDS_CHECK r0, r1\nSTORE_ARR r0, r1, r1\nLEN r2, r0\nRET r2", 0},
        {"an int array's items read as doubles", "first", "BOUNDS_CHECK r0, r1\nLOAD_FARR f2, r0, r1\nRET r1", 0},
        {"a double stored into an int array", "first",
         "FIMM f3, 1.5\nBOUNDS_CHECK r0, r1\nSTORE_FARR r0, r1, f3\nRET r1", 0},
        {"a string constant's bytes written as doubles", "tag",
         "CONST r1, 0, 0\nFIMM f2, 1.5\nBOUNDS_CHECKC r1, 0\nSTORE_FARRC r1, 0, f2\nHELPER2 r3, r0, r0, 14\nRET r3", 0},
        {"a string constant's bytes read as items", "tag",
         "CONST r1, 0, 0\nBOUNDS_CHECKC r1, 0\nLOAD_ARRC r2, r1, 0\nHELPER2 r3, r0, r0, 14\nRET r3", 0},
        {"a string constant's bytes read as an item pointer", "clen",
         "CONST r1, 0, 0\nBOUNDS_CHECKC r1, 0\nLOAD_ARRC r2, r1, 0\nRET r2", 0},
        // 3. Forged Values.
        {"an int returned as a Value", "noop", "IMM r1, 0x414141414140\nRET r1", 0},
        {"a pointer stored as a field", "Get", "STORE_THIS r0, 0, " + n + "\nRET r0", 0},
        {"an int returned through a result of any type", "first", "IMM r2, 0x414141414140\nRET r2", 0, 0xFFFFFFFFu},
        {"an int returned through a union with a reference", "first", "IMM r2, 0x414141414140\nRET r2", 0,
         TYPE_INT | TYPE_STRING},
        {"a native's int result taken as a Value", "noop",
         "CALL_GENERIC r1, 2, (r0:1), " + std::to_string(find_builtin_module("Math")) + ", " +
             std::to_string(find_builtin_function(find_builtin_module("Math"), "Abs")) + "\nRET r1",
         0},
        {"a Value's address compared bit by bit", "clen", "IMM8 r2, 0\nCMP_JUMP r0, r2, LT, end\nIMM8 r2, 1\nend:\nRET r2",
         0},
        // 4. A native called off its registry row.
        {"a native called without its argument", "even",
         "CALL_GENERIC r1, 0, (), " + std::to_string(find_builtin_module("Math")) + ", " +
             std::to_string(find_builtin_function(find_builtin_module("Math"), "IsEven")) + "\nRET r1",
         0},
        // 5. References the function does not own.
        {"the caller's string returned without its retain", "ident", "RET r0", 0},
        {"the caller's string released", "ident", "HELPER2 r1, r0, r0, 10\nHELPER2 r2, r0, r0, 14\nRET r2", 0},
        {"an owned local set to the caller's string and released by the error exit", "ident",
         "IMM8 r1, 0\nMOV r1, r0\nIMM8 r2, 100\nBOUNDS_CHECK r0, r2\nLOAD_STR r3, r0, r2\nHELPER2 r4, r1, r1, 10\n"
         "HELPER2 r5, r0, r0, 14\nRET r5",
         0},
        // 6. A receiver a static method does not have.
        {"a static method marked as a method", "Twice", "LOAD_THIS_I r1, " + n + "\nRET r1", FN_METHOD},
    };
    const std::string plain = craft("plain.tvx", "first", {});
    const Run expected = run("--exec", plain);
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_EQ(expected.out, "30\n5\ntrue\nsame 3\nnil\n42\n41\n42\nhi x\n");
    const Run compiled = run("--jit --exec", plain);
    EXPECT_EQ(compiled.status, 0);
    EXPECT_EQ(compiled.out, expected.out);
    EXPECT_EQ(compiled.err, "") << "the writer's IR is accepted";
    for (const Case& c : cases) {
        const Bytes ir = jit_asm::ir_bytes(c.ir);
        const std::string path = craft("crafted.tvx", c.function, ir, c.flags, WAYS, c.return_mask);
        const Run interpreted = run("--exec", path);
        const Run jit = run("--jit --exec", path);
        EXPECT_NE(jit.err.find("Error: Ignoring invalid JIT IR (" + std::to_string(ir.size()) +
                               " bytes) - function will run interpreted\n"),
                  std::string::npos)
            << c.what << ": " << jit.err;
        EXPECT_EQ(jit.status, interpreted.status) << c.what;
        EXPECT_EQ(jit.out, interpreted.out) << c.what;
    }
}

// An int register written on some paths only would hold whatever word the machine register
// held (an address, say): a read of it is refused, and the program runs as without --jit.
TEST_F(JitIrCrafted, AnIndexWrittenOnOnePathOnlyIsRefused) {
    if (exe_.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const std::string ir =
        "IMM8 r3, 0\nCMP_JUMP r1, r3, NEQ, skip\nIMM8 r4, 1\nskip:\nBOUNDS_CHECK r0, r4\nLOAD_ARR r2, r0, r4\nRET r2";
    const Bytes bytes = jit_asm::ir_bytes(ir);
    const std::string path = craft("unset.tvx", "first", bytes);
    const Run interpreted = run("--exec", path);
    const Run jit = run("--jit --exec", path);
    EXPECT_NE(jit.err.find("Ignoring invalid JIT IR (" + std::to_string(bytes.size()) + " bytes)"), std::string::npos)
        << jit.err;
    const Run verbose = run("--jit --verbose --exec", path);
    EXPECT_EQ(verbose.err.find("[JIT] compiled 'first'"), std::string::npos) << verbose.err;
    EXPECT_EQ(jit.status, interpreted.status);
    EXPECT_EQ(jit.out, interpreted.out);
}

// Where only a Value's kind is unknown (a field holds any Value), compiled code tests it: the
// field array indexed runs compiled from the file, and a field holding something else raises
// instead of being read as an array.
TEST_F(JitIrCrafted, AFieldsKindIsTestedBeforeItIsIndexed) {
    if (exe_.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const std::string n = hex(hash_of("n")), name = hex(hash_of("name"));
    // Get(k) reading name[k] (a string field) as bytes, then n[k] as array items.
    const std::string bytes = "LOAD_THIS_OBJ r1, " + name + "\nBOUNDS_CHECK r1, r0\nLOAD_STR r2, r1, r0\nRET r2";
    const std::string items = "LOAD_THIS_OBJ r1, " + n + "\nBOUNDS_CHECK r1, r0\nLOAD_ARR r2, r1, r0\nRET r2";
    const Run ok = run("--jit --verbose --exec", craft("bytes.tvx", "Get", jit_asm::ir_bytes(bytes)));
    EXPECT_NE(ok.err.find("[JIT] compiled 'Get'"), std::string::npos) << ok.err;
    EXPECT_NE(ok.out.find("\n111\n"), std::string::npos) << ok.out;  // "box"[1] is 'o'
    // The length of an int field: no address is read from the int.
    const std::string length = "LOAD_THIS_OBJ r1, " + n + "\nLEN r2, r1\nRET r2";
    for (const std::string& ir : {items, length}) {
        const Run bad = run("--jit --verbose --exec", craft("items.tvx", "Get", jit_asm::ir_bytes(ir)));
        EXPECT_NE(bad.err.find("[JIT] compiled 'Get'"), std::string::npos) << ir << bad.err;
        EXPECT_NE(bad.out.find("Code: 3, Message: 'Invalid argument(s)"), std::string::npos) << ir << bad.out;
        EXPECT_EQ(bad.status, 3) << ir << bad.out;
    }
}

// A method compiled from a file is entered only with a receiver of its class: called through
// the class itself it raises as the interpreter does, and reads nothing of the class as fields.
TEST_F(JitIrCrafted, AMethodTestsItsReceiver) {
    if (exe_.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const char* const program =
        "class Box {\n"
        "    let n: int = 41;\n"
        "    fn Get(k: int): int { return this.n + k; }\n"
        "}\n"
        "fn Main() {\n"
        "    let b = new Box();\n"
        "    Console.WriteLine(b.Get(1));\n"
        "    Console.WriteLine(Box.Get(1));\n"
        "    return 0;\n"
        "}\n";
    const std::string path = craft("receiver.tvx", "Get", {}, 0, program);
    const Run interpreted = run("--exec", path);
    EXPECT_EQ(interpreted.status, 6) << interpreted.out;
    EXPECT_NE(interpreted.out.find("42\nUnhandled exception! IP=0 Line: 3 Code: 6"), std::string::npos)
        << interpreted.out;
    const Run jit = run("--jit --verbose --exec", path);
    EXPECT_NE(jit.err.find("[JIT] compiled 'Get'"), std::string::npos) << jit.err;
    EXPECT_EQ(jit.status, 6);
    EXPECT_NE(jit.out.find("42\nUnhandled exception! IP="), std::string::npos) << jit.out;
    EXPECT_NE(jit.out.find("Code: 6, Message: 'Runtime-error'"), std::string::npos) << jit.out;
}

// ---- The fuzzer's finds ------------------------------------------------------------------
// tests/fuzz/jit_ir_tvx_fuzz.py keeps each find as NAME.tvx with NAME.txt. The host programs it
// makes print marked lines: "H|" values made after the calls to the compiled victims, "P|" the
// type (and a string's length) of what the host handed to them, "C|" the contents of those,
// "V|name|result" a victim's result. NAME.txt names the functions whose IR was changed
// ("--- IR of NAME (N bytes):") and says what to compare ("check: host lines",
// then ", contents" when the changed IR stores nothing and calls nothing, ", results" when the
// find was a result that depends on where things lie in memory, ", small results" when the
// changed IR has no means to compute an integer as large as an address); a line "options: ..."
// gives the VM options every run of the file takes (-u for a host that patches functions); a line
// "with the IR refused: host lines" says that a run with the changed IR refused is compared by the
// host's lines and status only (a host whose other lines may differ with --jit unchanged).

// The lines of `out` that begin with one of `markers`.
std::vector<std::string> marked_lines(const std::string& out, std::initializer_list<const char*> markers) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        for (const char* m : markers)
            if (line.rfind(m, 0) == 0) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The integer of a "V|name|123" line, when it holds one.
bool victim_integer(const std::string& line, long long* value) {
    const size_t bar = line.rfind('|');
    if (bar == std::string::npos || bar + 1 >= line.size()) return false;
    const std::string digits = line.substr(bar + 1);
    char* end = nullptr;
    errno = 0;
    *value = strtoll(digits.c_str(), &end, 10);
    return *end == '\0' && errno == 0 && end != digits.c_str();
}

struct FindChecks {
    u32 changed_functions = 1;
    bool contents = false;  // compare the C| lines
    bool results = false;   // the V| lines must not depend on the memory layout
    bool small = false;     // no V| integer as large as an address
    std::string options;    // VM options of every run, each followed by a space
    bool refused_host_lines = false;  // with the IR refused, compare the host's lines, not all
};

FindChecks checks_of(const std::string& txt) {
    FindChecks c;
    u32 changed = 0;
    for (size_t at = txt.find("--- IR of "); at != std::string::npos; at = txt.find("--- IR of ", at + 1)) changed++;
    if (changed) c.changed_functions = changed;
    const size_t check = txt.find("\ncheck: ");
    if (check != std::string::npos) {
        const std::string line = txt.substr(check + 1, txt.find('\n', check + 1) - check - 1);
        c.contents = line.find("contents") != std::string::npos;
        c.results = line.find(", results") != std::string::npos;
        c.small = line.find("small results") != std::string::npos;
    }
    c.refused_host_lines = txt.find("\nwith the IR refused: host lines\n") != std::string::npos;
    const size_t options = txt.find("\noptions: ");
    if (options != std::string::npos) {
        const size_t from = options + 10;
        c.options = txt.substr(from, txt.find('\n', from) - from) + " ";
    }
    return c;
}

u32 count_of(const std::string& text, const std::string& what) {
    u32 n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class JitIrFinds : public JitIrCrafted {
protected:
    // The same run laid out otherwise: without address randomization (when setarch is there)
    // and, under ASan, with other heap redzones, so that a native address comes out different.
    Run run_laid_out_otherwise(const std::string& options, const std::string& path) {
        static const bool setarch = system("command -v setarch >/dev/null 2>&1") == 0;
        const std::string prefix = std::string("ASAN_OPTIONS=\"${ASAN_OPTIONS}${ASAN_OPTIONS:+:}redzone=256\" ") +
                                   (setarch ? "setarch \"$(uname -m)\" -R " : "");
        const std::string err = temp_path("laid_out_stderr.txt");
        made_.push_back(err);
        const test::ChildRun r = test::run_child(prefix + exe_ + " " + options + " " + path + " 2>" + err);
        return {r.status, r.out, text_of(err)};
    }

    // Each file of `dir` run with --jit as the fuzzer judged it: no crash and no sanitizer
    // report; with the changed IR refused, what the interpreter prints; with it accepted, the
    // host's lines as the interpreter prints them and no native address in a victim's result.
    void replay(const std::string& dir) {
        std::vector<std::string> files;
        if (FILE* p = popen(("ls " + dir + "/*.tvx 2>/dev/null").c_str(), "r")) {
            char line[4096];
            while (fgets(line, sizeof line, p)) {
                std::string f(line);
                if (!f.empty() && f.back() == '\n') f.pop_back();
                files.push_back(f);
            }
            pclose(p);
        }
        for (const std::string& f : files) {
            const FindChecks checks = checks_of(text_of(f.substr(0, f.size() - 4) + ".txt"));
            const Run interpreted = run(checks.options + "--exec", f);
            const Run jit = run(checks.options + "--jit --exec", f);
            EXPECT_GE(jit.status, 0) << f << ": ended by a signal";
            EXPECT_LT(jit.status, 128) << f;
            EXPECT_EQ(jit.err.find("AddressSanitizer"), std::string::npos) << f << jit.err;
            EXPECT_EQ(jit.err.find("runtime error:"), std::string::npos) << f << jit.err;
            if (count_of(jit.err, "Ignoring invalid JIT IR") >= checks.changed_functions) {
                if (checks.refused_host_lines) {
                    EXPECT_EQ(marked_lines(jit.out, {"H|", "P|", "C|"}), marked_lines(interpreted.out, {"H|", "P|", "C|"}))
                        << f;
                } else {
                    EXPECT_EQ(jit.out, interpreted.out) << f;
                }
                EXPECT_EQ(jit.status, interpreted.status) << f;
                continue;
            }
            // The host's own values print as they do interpreted (a run that ended otherwise
            // agrees on the lines it printed).
            std::vector<std::string> want = marked_lines(interpreted.out, {"H|", "P|"});
            std::vector<std::string> got = marked_lines(jit.out, {"H|", "P|"});
            if (checks.contents) {
                want = marked_lines(interpreted.out, {"H|", "P|", "C|"});
                got = marked_lines(jit.out, {"H|", "P|", "C|"});
            }
            if (jit.status != interpreted.status && got.size() < want.size()) want.resize(got.size());
            EXPECT_EQ(got, want) << f << "\n" << jit.out;
            // A victim's result is the same however memory is laid out.
            const std::vector<std::string> results = marked_lines(jit.out, {"V|"});
            bool suspect = checks.results;
            for (const std::string& line : results) {
                long long v;
                if (victim_integer(line, &v) && v >= (1LL << 40) && v < (1LL << 50)) {
                    suspect = true;
                    EXPECT_FALSE(checks.small) << f << ": " << line;
                }
            }
            if (suspect) {
                EXPECT_EQ(marked_lines(run_laid_out_otherwise(checks.options + "--jit --exec", f).out, {"V|"}), results)
                    << f;
            }
        }
    }
};

// The finds kept as regressions. TARVIK_JIT_IR_FINDS names another folder to replay instead
// (the fuzzer's new finds, before they become regressions).
TEST_F(JitIrFinds, FuzzerFindsReplay) {
    if (exe_.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const char* other = getenv("TARVIK_JIT_IR_FINDS");
    replay(other && *other ? other : TARVIK_SOURCE_DIR "/tests/fuzz/regressions/jit_ir_tvx");
}

}  // namespace
}  // namespace tarvik
