// The fuzz harness (tests/fuzz/harness.h) and the replay of saved fuzzer inputs through it:
// source inputs are compiled and, when they compile, run under the step cap; validator inputs
// that the validator accepts are run the same way. A replay passes when it returns: no crash,
// no sanitizer report, no endless loop, no exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compiler/driver.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/function.h"
#include "runtime/values/heap.h"
#include "runtime/natives/registry.h"
#include "runtime/bytecode/validate.h"
#include "tests/fuzz/harness.h"
#include "tests/unit/tasm.h"
#include "tests/unit/test_helpers.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

fs::path regression_dir(const char* name) {
    return fs::path(TARVIK_SOURCE_DIR "/tests") / "fuzz" / "regressions" / name;
}

std::vector<fs::path> regression_files(const char* name) {
    std::vector<fs::path> files;
    fs::path dir = regression_dir(name);
    if (!fs::exists(dir)) return files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
    return files;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Compiles text as the source fuzzer does ("#!" first line: script mode) and runs it under
// the cap. Returns the slice count of the last run (Main when there is one), or -1 when the
// text did not compile.
i32 compile_and_run(const std::string& text) {
    u32 mode = COMPILE_MODULE;
    size_t start = 0;
    if (text.rfind("#!", 0) == 0) {
        mode = COMPILE_SCRIPT;
        size_t eol = text.find('\n');
        start = eol == std::string::npos ? text.size() : eol + 1;
    }
    std::string source = text.substr(start);
    Chunk* chunk = CompileSource(source.c_str(), "fuzz.tvs", mode, nullptr);
    if (chunk == nullptr) return -1;
    i32 slices;
    {
        fuzz::CappedRun run;
        run.run_program(chunk);
        slices = i32(run.slices_run());
    }
    free_chunk(chunk);
    return slices;
}

class FuzzHarness : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fuzz::prepare_harness(); }
    static void TearDownTestSuite() { fuzz::release_harness(); }
};

TEST_F(FuzzHarness, RegistryIsHarmlessWithTheSameShape) {
    // Same rows, counts and signatures as the modules' own tables; natives do nothing.
    for (u32 m = 0; m < BUILTIN_MODULE_COUNT; m++) {
        const NativeModule* real = BUILTIN_MODULE_TABLE[m];
        const NativeModule* row = builtin_module(m);
        if (real == nullptr) continue;
        ASSERT_NE(row, nullptr) << m;
        ASSERT_NE(row, real) << m;
        EXPECT_STREQ(row->name, real->name);
        ASSERT_EQ(row->count, real->count) << real->name;
        for (i64 e = 0; e < real->count; e++) {
            const NativeEntry& a = real->entries[e];
            const NativeEntry& b = row->entries[e];
            EXPECT_EQ(a.flags, b.flags);
            EXPECT_EQ(a.type, b.type);
            EXPECT_EQ(a.count, b.count);
            EXPECT_EQ(a.payload, b.payload);
            if (native_entry_is_function(&a)) {
                EXPECT_EQ(native_function(&b), &fuzz::harmless_native) << real->names[e];
            } else {
                EXPECT_EQ(a.word, b.word) << real->names[e];
            }
        }
    }
    i32 console = find_builtin_module("Console");
    ASSERT_GE(console, 0);
    ASSERT_GE(find_builtin_function(console, "WriteLine"), 0);
}

TEST_F(FuzzHarness, ProgramRunsWithoutSideEffects) {
    testing::internal::CaptureStdout();
    i32 slices = compile_and_run("fn Main() {\n    Console.WriteLine(\"Hello, world!\");\n    return 0;\n}\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(slices, 1);
    EXPECT_EQ(out, "");
}

TEST_F(FuzzHarness, EndlessLoopsStopAtTheCap) {
    // A plain loop, a loop closed by a continue out of a try block, and endless recursion.
    const char* const programs[] = {
        "fn Main() {\n    var i = 0;\n    while (true) { i = i + 1; }\n    return 0;\n}\n",
        "fn Main() {\n    var i = 0;\n    while (true) {\n        try {\n            i = i + 1;\n"
        "            continue;\n        } catch (e) {\n            i = 2;\n        }\n    }\n    return 0;\n}\n",
        "fn f(n) {\n    return f(n + 1);\n}\nfn Main() {\n    return f(0);\n}\n",
    };
    for (const char* text : programs) {
        const double t0 = test::thread_cpu_ms();
        i32 slices = compile_and_run(text);
        const double ms = test::thread_cpu_ms() - t0;
        EXPECT_EQ(slices, i32(fuzz::FUZZ_SLICES)) << text;
        EXPECT_LT(ms, 5000.0) << text;
    }
}

TEST_F(FuzzHarness, UncaughtErrorsEndTheRunNotTheProcess) {
    const char* const programs[] = {
        "fn Main() {\n    var a = [1, 2];\n    return a[5];\n}\n",
        "fn Main() {\n    throw new Exception();\n}\n",
        "fn Main() {\n    try {\n        throw new Exception();\n    } catch (e) {\n        throw e;\n    }\n}\n",
    };
    for (const char* text : programs) {
        i32 slices = compile_and_run(text);
        EXPECT_GE(slices, 1) << text;
    }
}

// A chain of a million bound methods, each binding the previous one as receiver and method,
// is released at a constant native stack depth (it used to recurse once per link).
TEST_F(FuzzHarness, DeepBoundMethodChainIsReleasedWithoutRecursion) {
    const i32 live_before = live_cell_count;
    Value chain = new_bound_method(nil_value(), nil_value());
    for (u32 i = 0; i < 1000000; i++) {
        Value next = new_bound_method(chain, chain);
        release_value(chain);
        chain = next;
    }
    release_value(chain);
    EXPECT_EQ(live_cell_count, live_before);
}

TEST_F(FuzzHarness, SourceRegressionsReplay) {
    std::vector<fs::path> files = regression_files("source");
    ASSERT_FALSE(files.empty());
    for (const fs::path& p : files) {
        SCOPED_TRACE(p.string());
        const double t0 = test::thread_cpu_ms();
        i32 slices = compile_and_run(read_all(p));
        const double ms = test::thread_cpu_ms() - t0;
        EXPECT_LE(slices, i32(fuzz::FUZZ_SLICES));
        EXPECT_LT(ms, 5000.0);
    }
}

TEST_F(FuzzHarness, ValidatorRegressionsRunWhenAccepted) {
    std::vector<fs::path> files = regression_files("validator");
    ASSERT_FALSE(files.empty());
    u32 ran = 0;
    for (const fs::path& p : files) {
        SCOPED_TRACE(p.string());
        std::string bytes = read_all(p);
        Chunk* c = tasm::fuzz_input_chunk(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
        ASSERT_NE(c, nullptr);
        const bool accepted = validate_chunk(c, 0) == 1;
        const std::string name = p.filename().string();
        if (name.rfind("refused-", 0) == 0) {
            EXPECT_FALSE(accepted);
        }
        if (name.rfind("run-", 0) == 0) {
            EXPECT_TRUE(accepted);
        }
        if (accepted) {
            const double t0 = test::thread_cpu_ms();
            {
                fuzz::CappedRun run;
                run.run_chunk(c);
                EXPECT_LE(run.slices_run(), fuzz::FUZZ_SLICES);
            }
            const double ms = test::thread_cpu_ms() - t0;
            EXPECT_LT(ms, 5000.0);
            ran++;
        }
        free_chunk(c);
    }
    EXPECT_GT(ran, 0u);
}

}  // namespace
}  // namespace tarvik
