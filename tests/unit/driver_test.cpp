// Compile driver: UTF-8 check, size limit, refusals and aborts with a clean state after them,
// the source-file loader with its script line, and the node limit on a real source.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/front/ast_print.h"
#include "compiler/diagnostics.h"
#include "compiler/driver.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"

using namespace tarvik;

namespace {

struct DriverOutcome {
    AstNode* root = nullptr;
    std::string err;
    u32 exit_status = 0;
};

DriverOutcome compile(const std::string& source, u32 mode = COMPILE_MODULE, const char* name = "t.tvs") {
    DriverOutcome r;
    color_enabled = 0;
    emoji_enabled = 0;
    testing::internal::CaptureStderr();
    r.exit_status = 99;  // the compilation always writes it
    r.root = CompileToAst(source.c_str(), name, mode, nullptr, &r.exit_status);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// A scratch file that is removed at the end of the test.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& bytes) {
        char name[] = "/tmp/tarvik_driver_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
};

struct Loaded {
    std::string text;
    bool ok = false;
    u32 script = 99;
    std::string err;
};

Loaded load(const std::string& path) {
    Loaded r;
    testing::internal::CaptureStderr();
    char* text = LoadSourceFile(path.c_str(), &r.script);
    r.err = testing::internal::GetCapturedStderr();
    if (text) {
        r.ok = true;
        r.text = text;
        free(text);
    }
    return r;
}

}  // namespace

TEST(DriverTest, Utf8Validation) {
    struct Case {
        std::string bytes;
        i32 valid;
    } cases[] = {
        {"", 1},
        {"plain ascii\n", 1},
        {"\xEF\xBB\xBF" "bom", 1},
        {"\xC2\x80", 1},
        {"\xDF\xBF", 1},
        {"\xE0\xA0\x80", 1},
        {"\xED\x9F\xBF", 1},
        {"\xEE\x80\x80", 1},
        {"\xF0\x9F\x98\x80", 1},
        {"\xF4\x8F\xBF\xBF", 1},
        {"\xC0\x80", 0},           // overlong
        {"\xC1\xBF", 0},           // overlong
        {"\xE0\x9F\xBF", 0},       // overlong three-byte form
        {"\xED\xA0\x80", 0},       // encoded surrogate
        {"\xED\xBF\xBF", 0},
        {"\xF0\x8F\xBF\xBF", 0},   // overlong four-byte form
        {"\xF4\x90\x80\x80", 0},   // above U+10FFFF
        {"\x80", 0},               // stray continuation byte
        {"a\xBF", 0},
        {"\xF8\x88\x80\x80\x80", 0},
        {"\xFF", 0},
        {"\xC3", 0},               // cut short
        {"\xE2\x89", 0},
        {"\xF0\x9F\x98", 0},
        {"\xC3\x28", 0},           // not a continuation
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidUtf8(reinterpret_cast<const u8*>(c.bytes.data()), c.bytes.size()), c.valid)
            << testing::PrintToString(c.bytes);
    // The length bounds the walk: a valid prefix of a longer buffer is valid.
    EXPECT_EQ(IsValidUtf8(reinterpret_cast<const u8*>("ab\xFF"), 2), 1);
}

TEST(DriverTest, AcceptsAndHandsOverTheTree) {
    u64 live = AstLiveAllocations();
    DriverOutcome r = compile("fn Main() { return 0; }");
    ASSERT_NE(r.root, nullptr);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(PrintAst(r.root), "(block (fn Main inline-candidate () (block (return 0)) 0))");
    EXPECT_EQ(compile_recovery_armed, 0);
    FreeAst(r.root);
    EXPECT_EQ(AstLiveAllocations(), live);

    // A byte-order mark is skipped and the first token is still at line 1, column 1.
    DriverOutcome bom = compile("\xEF\xBB\xBFx = 1;", COMPILE_SCRIPT);
    ASSERT_NE(bom.root, nullptr);
    EXPECT_EQ(PrintAst(bom.root, AST_PRINT_POSITIONS),
              "(block@0:0 (fn@0:0 Main () (block@0:0 (expr@1:3 (=@1:3 x@1:1 1@1:5)) (return@0:0 0@0:0))))");
    FreeAst(bom.root);

    // CRLF text compiles with the same lines as LF text.
    DriverOutcome crlf = compile("fn f() {\r\n  return 1;\r\n}\r\n", COMPILE_MODULE);
    ASSERT_NE(crlf.root, nullptr);
    EXPECT_EQ(PrintAst(crlf.root, AST_PRINT_POSITIONS),
              "(block@0:0 (fn@1:1-3:2 f inline-candidate () (block@1:8-3:2 (return@2:3-2:12 1@2:10)) 1@2:10))");
    FreeAst(crlf.root);
}

TEST(DriverTest, EachCompilationCountsItsOwnNodes) {
    DriverOutcome a = compile("fn f() { return 1 + 2; }");
    u32 first = ast_node_count;
    DriverOutcome b = compile("fn f() { return 1 + 2; }");
    EXPECT_EQ(ast_node_count, first);
    EXPECT_EQ(first, 9u);  // seven parsed nodes, the folded literal 3 and its copy kept for inlining
    FreeAst(a.root);
    FreeAst(b.root);
}

TEST(DriverTest, RefusalsAndTheirMessages) {
    u64 live = AstLiveAllocations();
    DriverOutcome syntax = compile("fn f( {}");
    EXPECT_EQ(syntax.root, nullptr);
    EXPECT_EQ(syntax.err,
              "\xE2\x9D\x8C Error: t.tvs:1:7: Expected parameter name.\n"
              "\xE2\x9D\x8C Error: t.tvs:1:7: Expected ')' after parameters.\n"
              "Error: Compilation stopped due to non-recoverable errors\n");

    DriverOutcome empty = compile("");
    EXPECT_EQ(empty.root, nullptr);
    EXPECT_EQ(empty.err,
              "\xE2\x9D\x8C Error: t.tvs:1:1: Code contains no valid statements\n\n"
              "Error: Compilation stopped due to non-recoverable errors\n");

    // An empty script is a valid (empty) program.
    DriverOutcome empty_script = compile("", COMPILE_SCRIPT);
    ASSERT_NE(empty_script.root, nullptr);
    EXPECT_EQ(PrintAst(empty_script.root), "(block)");
    FreeAst(empty_script.root);

    // Invalid UTF-8 is refused without a message; the loader has its own.
    DriverOutcome bad = compile("fn f() {}\xC0\x80");
    EXPECT_EQ(bad.root, nullptr);
    EXPECT_EQ(bad.err, "");

    testing::internal::CaptureStderr();
    EXPECT_EQ(CompileToAst(nullptr, "t.tvs", COMPILE_MODULE, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: No source provided\n");

    // The name may be missing: parser messages say "unknown".
    testing::internal::CaptureStderr();
    EXPECT_EQ(CompileToAst("fn", nullptr, COMPILE_MODULE, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\xE2\x9D\x8C Error: unknown:1:3: Expected function name.\n"
              "\xE2\x9D\x8C Error: unknown:1:3: Expected '(' after function name.\n"
              "\xE2\x9D\x8C Error: unknown:1:3: Expected parameter name.\n"
              "\xE2\x9D\x8C Error: unknown:1:3: Expected ')' after parameters.\n"
              "\xE2\x9D\x8C Error: unknown:1:3: Expected '{'.\n"
              "Error: Compilation stopped due to non-recoverable errors\n");
    EXPECT_EQ(AstLiveAllocations(), live);
    EXPECT_EQ(compile_recovery_armed, 0);
}

TEST(DriverTest, AbortsLeaveACleanState) {
    u64 live = AstLiveAllocations();
    // A lexical error in the middle of a class body, with a partly built tree behind it.
    DriverOutcome lexical = compile("fn g() { return [1, 2]; }\nclass C { let a = 1; fn m() { return \"open\n; } }");
    EXPECT_EQ(lexical.root, nullptr);
    EXPECT_EQ(lexical.err,
              "Error: unterminated string literal (newline before closing quote) at line 2.\n"
              "Error: Compilation aborted\n");
    EXPECT_EQ(AstLiveAllocations(), live);
    EXPECT_EQ(compile_recovery_armed, 0);

    // The nesting limit aborts too.
    DriverOutcome nested = compile("fn f() { x = " + std::string(300, '[') + std::string(300, ']') + "; }");
    EXPECT_EQ(nested.root, nullptr);
    EXPECT_EQ(nested.err, "Error: Too much nesting (depth=258, limit=256)\nError: Compilation aborted\n");
    EXPECT_EQ(AstLiveAllocations(), live);

    // An abort in the very first token.
    DriverOutcome first = compile("\"\\0\"");
    EXPECT_EQ(first.root, nullptr);
    EXPECT_EQ(AstLiveAllocations(), live);

    // The next compilation starts clean and succeeds.
    DriverOutcome next = compile("class C { let a = 1; fn m() { return \"closed\"; } }");
    ASSERT_NE(next.root, nullptr) << next.err;
    EXPECT_EQ(next.err, "");
    FreeAst(next.root);
    EXPECT_EQ(AstLiveAllocations(), live);
}

TEST(DriverTest, SizeLimit) {
    // A text one byte under the limit compiles; one at the limit is refused.
    std::string program = "fn Main() {}\n//";
    std::string under = program + std::string(MAX_SOURCE_BYTES - 1 - program.size(), 'c');
    ASSERT_EQ(under.size(), size_t(MAX_SOURCE_BYTES - 1));
    DriverOutcome ok = compile(under);
    ASSERT_NE(ok.root, nullptr) << ok.err;
    FreeAst(ok.root);
    DriverOutcome too_large = compile(under + "c");
    EXPECT_EQ(too_large.root, nullptr);
    EXPECT_EQ(too_large.err, "Error: Source file too large (10485760 > 10485760)\n");
}

TEST(DriverTest, VerboseProgressLines) {
    verbose_enabled = 1;
    DriverOutcome r = compile("fn Main() {}", COMPILE_MODULE, "v.tvs");
    verbose_enabled = 0;
    ASSERT_NE(r.root, nullptr);
    FreeAst(r.root);
    EXPECT_EQ(r.err.rfind("Info: Parsing source: v.tvs (12 bytes)...\nInfo: Parsing complete in ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nInfo: Total processing-time of 12 bytes: "), std::string::npos) << r.err;
}

TEST(DriverTest, NodeLimitOnASource) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A script "x = [0, 0, ...];" makes root, Main, body, statement, assignment, x, the array,
    // one node per element, the return and its 0: elements + 9 nodes.
    auto source = [](u32 elements) {
        std::string s = "x = [0";
        for (u32 i = 1; i < elements; ++i) s += ",0";
        return s + "];";
    };
    DriverOutcome exact = compile(source(MAX_AST_NODES - 9), COMPILE_SCRIPT);
    ASSERT_NE(exact.root, nullptr) << exact.err.substr(0, 200);
    EXPECT_EQ(ast_node_count, MAX_AST_NODES);
    FreeAst(exact.root);
    std::string over = source(MAX_AST_NODES - 8);
    // One node more: the compilation fails with the limit's message alone (no "Compilation
    // aborted") and asks the command line for exit status 3; the next one asks for none.
    DriverOutcome beyond = compile(over, COMPILE_SCRIPT);
    EXPECT_EQ(beyond.root, nullptr);
    EXPECT_EQ(beyond.err, "Error: Too many AST nodes (limit 100000).\n");
    EXPECT_EQ(beyond.exit_status, u32(EXIT_STATUS_AST_NODE_LIMIT));
    DriverOutcome next = compile("fn Main() {}\n");
    ASSERT_NE(next.root, nullptr) << next.err;
    FreeAst(next.root);
    EXPECT_EQ(next.exit_status, 0u);
}

TEST(DriverTest, LoadSourceFile) {
    {
        TempFile f("fn Main() {}\n");
        Loaded r = load(f.path);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.text, "fn Main() {}\n");
        EXPECT_EQ(r.script, 0u);
        EXPECT_EQ(r.err, "");
    }
    {
        // A "#!" first line is emptied and makes the text a script; the next line stays line 2.
        TempFile f("#!/usr/bin/env tarvikvm\nx = ;\n");
        Loaded r = load(f.path);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.script, 1u);
        EXPECT_EQ(r.text, "\nx = ;\n");
        DriverOutcome c = compile(r.text, r.script);
        EXPECT_EQ(c.err,
                  "\xE2\x9D\x8C Error: t.tvs:2:5: Unexpected token in expression.\n"
                  "Error: Compilation stopped due to non-recoverable errors\n");
    }
    {
        TempFile f("#!only a script line");
        Loaded r = load(f.path);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.script, 1u);
        EXPECT_EQ(r.text, "");
    }
    {
        // CR before LF is dropped; a lone CR stays.
        TempFile f("#!x\r\nlet a = \"\"\"l1\r\nl2\"\"\";\r\nb\rc\r\n");
        Loaded r = load(f.path);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.script, 1u);
        EXPECT_EQ(r.text, "\nlet a = \"\"\"l1\nl2\"\"\";\nb\rc\n");
    }
    {
        TempFile f("fn Main() {}\xED\xA0\x80");
        Loaded r = load(f.path);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "Error: Input is not valid UTF-8 text.\n");
    }
    {
        TempFile f("");
        Loaded r = load(f.path);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.script, 0u);
    }
    Loaded missing = load("/nonexistent/dir/x.tvs");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.err, "Could not open file: /nonexistent/dir/x.tvs\n");
    Loaded directory = load("/tmp");
    EXPECT_FALSE(directory.ok);
    EXPECT_EQ(directory.err, "Could not open file: /tmp\n");
}

// Every message of the lexer, the parser and the driver reaches the message listener as a
// record (severity, place, text without label or line end), also while nothing is printed.
TEST(DriverTest, MessagesReachTheListenerAsRecords) {
    std::vector<CompilerMessage> got;
    struct Listening {
        explicit Listening(std::vector<CompilerMessage>* into) {
            SetCompilerMessageListener(
                [](const CompilerMessage& m, void* c) { static_cast<std::vector<CompilerMessage>*>(c)->push_back(m); },
                into);
        }
        ~Listening() { SetCompilerMessageListener(nullptr, nullptr); }
    } listening(&got);
    auto texts = [&] {
        std::string all;
        for (const CompilerMessage& m : got) all += m.text + "\n";
        return all;
    };
    struct Expected {
        u32 severity, line, column;
        const char* text;
    };
    struct Case {
        std::string source;
        std::vector<Expected> records;
    } cases[] = {
        {"fn f( {}",
         {{0, 1, 7, "Expected parameter name."},
          {0, 1, 7, "Expected ')' after parameters."},
          {0, 0, 0, "Compilation stopped due to non-recoverable errors"}}},
        {"fn g() {}\nfn m() { return \"open\n; }",
         {{0, 2, 0, "unterminated string literal (newline before closing quote) at line 2."},
          {0, 0, 0, "Compilation aborted"}}},
        {"fn f() { x = " + std::string(300, '[') + std::string(300, ']') + "; }",
         {{0, 0, 0, "Too much nesting (depth=258, limit=256)"}, {0, 0, 0, "Compilation aborted"}}},
        {"class C { let a = 1; fn m() { return \"closed\"; } }\n/* open",
         {{1, 2, 8, "Unterminated multi-line comment; reached end of input at line 2, column 8."}}},
    };
    for (int quiet = 0; quiet <= 1; ++quiet) {
        for (const Case& c : cases) {
            got.clear();
            quiet_diagnostics = quiet;
            DriverOutcome r = compile(c.source);
            quiet_diagnostics = 0;
            FreeAst(r.root);
            if (quiet) {
                EXPECT_EQ(r.err.find("Error: Compilation"), std::string::npos) << r.err;
            } else {
                EXPECT_NE(r.err, "");
            }
            ASSERT_EQ(got.size(), c.records.size()) << c.source << "\n" << r.err << "records:\n" << texts();
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].severity, c.records[i].severity) << c.records[i].text;
                EXPECT_EQ(got[i].line, c.records[i].line) << c.records[i].text;
                EXPECT_EQ(got[i].column, c.records[i].column) << c.records[i].text;
                EXPECT_EQ(got[i].text, c.records[i].text);
            }
        }
    }
    // The loader's refusals are records too.
    got.clear();
    Loaded missing = load("/nonexistent/tarvik_driver_missing.tvs");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.err, "Could not open file: /nonexistent/tarvik_driver_missing.tvs\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "Could not open file: /nonexistent/tarvik_driver_missing.tvs");
}

namespace {

// The listing of a main chunk with every body beneath it.
std::string Listing(Chunk* chunk) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    DisasmOptions options = {1, 1, 0};
    disassemble_function(chunk, -1, out, &options);
    fclose(out);
    std::string listing(text, size);
    free(text);
    return listing;
}

// Programs a message listener compiles while the compilation that delivered the message is
// still under way, as VM.Compile and VM.Eval do when reached from inside one: one with classes
// and inline candidates, one the parser aborts, one the code generator aborts, one the
// analyzer refuses.
const char* const NESTED_PROGRAMS[] = {
    "class Q { let y = 2; fn n() { return this.y + 1; } }\nfn three() { return 3; }\n"
    "fn Main() { let q = new Q(); return q.n() + three(); }\n",
    "fn f() { x = [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
    "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
    "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[; }\n",
    "fn Main() { let a = 1; let b = a-- * 2; return b; }\n",
    "fn Main() { return undefined_name; }\n",
};

struct NestedCompiler {
    u32 depth = 0;
    u32 nested = 0;     // compilations started from the listener
    u32 succeeded = 0;  // of which produced a chunk
    static void Hear(const CompilerMessage&, void* context) {
        auto* self = static_cast<NestedCompiler*>(context);
        if (self->depth > 0) return;  // the nested ones' own messages start nothing
        ++self->depth;
        for (const char* program : NESTED_PROGRAMS) {
            ++self->nested;
            if (Chunk* chunk = CompileSource(program, "nested.tvs", COMPILE_MODULE, nullptr)) {
                ++self->succeeded;
                free_chunk(chunk);
            }
        }
        --self->depth;
    }
};

}  // namespace

// A compilation started while another one runs (from its message listener, where VM.Compile
// and VM.Eval can be reached) has a state of its own: the outer one's tree, code generator,
// recovery point and result are untouched, whether the inner ones succeed or abort, and the
// outer one still ends cleanly when it aborts after them.
TEST(DriverTest, CompilationInsideACompilationLeavesItUntouched) {
    color_enabled = 0;
    emoji_enabled = 0;
    // A warning of the lexer while parsing, then code generation with classes, fields, methods
    // and inline expansion.
    const std::string program =
        "class P { let x = 1; fn m() { return this.x + twice(this.x); } }\n"
        "fn twice(n) { return n * 2; }\n"
        "fn Main() { let p = new P(); let s = 0; for (let i = 0; i < 3; i++) { s += p.m() + twice(i); } "
        "return s; }\n/* open";
    auto compile_chunk = [](const std::string& text, std::string* err) {
        testing::internal::CaptureStderr();
        Chunk* chunk = CompileSource(text.c_str(), "outer.tvs", COMPILE_MODULE, nullptr);
        *err = testing::internal::GetCapturedStderr();
        return chunk;
    };
    std::string err;
    Chunk* alone = compile_chunk(program, &err);
    ASSERT_NE(alone, nullptr) << err;
    const std::string expected = Listing(alone);
    free_chunk(alone);

    // Each program alone first: how many of them give a chunk.
    u32 alone_succeed = 0;
    testing::internal::CaptureStderr();
    for (const char* nested_program : NESTED_PROGRAMS) {
        if (Chunk* chunk = CompileSource(nested_program, "nested.tvs", COMPILE_MODULE, nullptr)) {
            ++alone_succeed;
            free_chunk(chunk);
        }
    }
    testing::internal::GetCapturedStderr();
    ASSERT_GT(alone_succeed, 0u);
    ASSERT_LT(alone_succeed, std::size(NESTED_PROGRAMS));

    const u64 live = AstLiveAllocations();
    NestedCompiler nested;
    SetCompilerMessageListener(NestedCompiler::Hear, &nested);
    Chunk* outer = compile_chunk(program, &err);
    EXPECT_GT(nested.nested, 0u);
    EXPECT_EQ(nested.succeeded, nested.nested / std::size(NESTED_PROGRAMS) * alone_succeed);
    ASSERT_NE(outer, nullptr) << err;
    EXPECT_EQ(Listing(outer), expected);
    free_chunk(outer);
    EXPECT_EQ(compile_recovery_armed, 0);

    // The outer compilation's code generator aborts after inner ones ran inside its parse and
    // inside its own code generation (the abort's message reaches the listener before the
    // abort), and once more at its "Compilation aborted".
    nested = {};
    Chunk* aborted = compile_chunk(
        "fn Main() { let a = 1; let b = a++ + 1; return b; }\n/* open", &err);
    EXPECT_EQ(aborted, nullptr);
    EXPECT_EQ(nested.nested, 3 * std::size(NESTED_PROGRAMS));
    EXPECT_EQ(nested.succeeded, 3 * alone_succeed);
    EXPECT_NE(err.find("Error: [Compiler] ++/-- cannot be used as a value (line 1)."), std::string::npos) << err;
    EXPECT_NE(err.find("Error: Compilation aborted"), std::string::npos) << err;
    EXPECT_EQ(compile_recovery_armed, 0);
    SetCompilerMessageListener(nullptr, nullptr);
    EXPECT_EQ(AstLiveAllocations(), live);
}

// The analyzer's diagnostics belong to one compilation: inner compilations (with analysis on,
// one of them refused by the analyzer) started from the listener while the outer one's
// analysis is still under way leave its records, counts and settings as they were. The outer
// one prints its own records afterwards and its -Werror still refuses it.
TEST(DriverTest, AnalysisInsideAnAnalysisLeavesItsDiagnosticsUntouched) {
    color_enabled = 0;
    emoji_enabled = 0;
    const u32 saved_analysis = default_diagnostic_settings.analysis_enabled;
    default_diagnostic_settings.analysis_enabled = 1;
    struct Outcome {
        bool accepted;
        std::string err;
        u32 errors, warnings, nested;
    };
    auto analyze = [](const std::string& text, const DiagnosticSettings* diag) {
        NestedCompiler nested;
        SetCompilerMessageListener(NestedCompiler::Hear, &nested);
        CompileJob job;
        testing::internal::CaptureStdout();  // the counts of the inner ones' analyses
        testing::internal::CaptureStderr();
        const bool accepted = RunCompile(&job, text.c_str(), "outer.tvs", COMPILE_MODULE, diag);
        std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        SetCompilerMessageListener(nullptr, nullptr);
        FreeAst(job.root);
        return Outcome{accepted, err, job.diagnostics.ErrorCount(), job.diagnostics.WarningCount(), nested.nested};
    };
    auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size()) ++n;
        return n;
    };
    // 150 type errors: the inner compilations run at "Too many errors, stopping analysis.",
    // before the outer one prints.
    std::string many = "fn Main() {\n";
    for (int i = 0; i < 150; ++i) many += "    let v" + std::to_string(i) + ": int = \"s\";\n";
    many += "    return 0;\n}\n";
    DiagnosticSettings no_warnings;
    no_warnings.warnings_enabled = 0;
    Outcome r = analyze(many, &no_warnings);
    EXPECT_FALSE(r.accepted);
    EXPECT_GT(r.nested, 0u);
    EXPECT_EQ(count(r.err, "outer.tvs:"), 100u) << r.err;
    EXPECT_EQ(count(r.err, "Too many errors; 50 further diagnostic(s) suppressed."), 1u) << r.err;
    EXPECT_EQ(r.errors, 150u);
    // One warning under -Werror: the inner compilations run at the "Warnings detected" line,
    // after the outer one printed and before it applies -Werror.
    DiagnosticSettings werror;
    werror.warnings_as_errors = 1;
    r = analyze("fn Main() {\n    let unread = 1;\n    return 0;\n}\n", &werror);
    EXPECT_GT(r.nested, 0u);
    EXPECT_FALSE(r.accepted) << r.err;
    EXPECT_EQ(count(r.err, "outer.tvs:2:5: 2000: Local 'unread' is never read"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "1 warning(s) treated as errors (-Werror)."), 1u) << r.err;
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.warnings, 1u);
    default_diagnostic_settings.analysis_enabled = saved_analysis;
}
