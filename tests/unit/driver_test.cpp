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
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"

using namespace tarvik;

namespace {

struct DriverOutcome {
    AstNode* root = nullptr;
    std::string err;
};

DriverOutcome compile(const std::string& source, u32 mode = COMPILE_MODULE, const char* name = "t.tvs") {
    DriverOutcome r;
    color_enabled = 0;
    emoji_enabled = 0;
    testing::internal::CaptureStderr();
    r.root = CompileToAst(source.c_str(), name, mode, nullptr);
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
    EXPECT_EQ(compile_published_root, nullptr);
    EXPECT_EQ(compile_published_source, nullptr);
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
              "(block@0:0 (fn@1:1-3:2 f inline-candidate () (block@1:8 (return@2:3-2:12 1@2:10)) 1@2:10))");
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
    EXPECT_EQ(compile_published_root, nullptr);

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
    // aborted") and asks the command line for exit status 3; the next compilation clears it.
    DriverOutcome beyond = compile(over, COMPILE_SCRIPT);
    EXPECT_EQ(beyond.root, nullptr);
    EXPECT_EQ(beyond.err, "Error: Too many AST nodes (limit 100000).\n");
    EXPECT_EQ(CompileExitStatus(), u32(EXIT_STATUS_AST_NODE_LIMIT));
    DriverOutcome next = compile("fn Main() {}\n");
    ASSERT_NE(next.root, nullptr) << next.err;
    FreeAst(next.root);
    EXPECT_EQ(CompileExitStatus(), 0u);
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
