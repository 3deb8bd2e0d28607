// The command line: option parsing into the settings, the messages and statuses of refused
// options, the usage text, --sha256, the --eval limit and standard input as source.
#include <gtest/gtest.h>

#include "tests/unit/test_helpers.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "compiler/diagnostics.h"
#include "driver/embedded.h"
#include "driver/options.h"
#include "driver/run.h"
#include "runtime/errors/diag.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

using namespace tarvik;

namespace {

// Owns the words of one command line and hands out argc/argv.
struct Words {
    std::vector<std::string> text;
    std::vector<char*> ptrs;
    explicit Words(std::vector<std::string> w) : text(std::move(w)) {
        text.insert(text.begin(), "tarvikvm");
        for (auto& s : text) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return int(text.size()); }
    char** argv() { return ptrs.data(); }
};

struct ParseRun {
    ParseOutcome outcome;
    ParsedCommandLine parsed;
    std::string out, err;
};

ParseRun run_parse(Words& words) {
    install_compiler_command_line();  // as tarvikvm does before its option loop
    reset_command_line_settings();
    ParseRun r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.outcome = parse_command_line(words.argc(), words.argv(), &r.parsed);
    fflush(stdout);
    fflush(stderr);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

std::string usage_text(int fifo, int stack, int slabs, int fibers, int frames) {
    char vm[1024];
    snprintf(vm, sizeof vm,
             "  --fifo=<n>    Set free-object FIFO size       (default %d)\n"
             "  --stack=<n>   Set VM stack size               (default %d)\n"
             "  --slabs=<n>   Set max memory slabs            (default %d)\n"
             "  --fibers=<n>  Set max concurrent fibers       (3 to 1024, default %d)\n"
             "  --frames=<n>  Set max call frames per fiber   (default %d)\n",
             fifo, stack, slabs, fibers, frames);
    return std::string("Tarvik VM \xF0\x9F\x94\xA5 v1.0.0.9 (x86_64, 64-bit)\n\n") +
           "Usage:\n"
           " Compile and run source: tarvikvm <source.tvs> [options] <args>\n"
           " Compile and run stdin:  tarvikvm - [options] <args>\n"
           " Compile source to bin:  tarvikvm --compile <source.tvs> <output.tvx> [options]\n"
           " Compile stdin to bin:   tarvikvm --compile - <output.tvx> [options]\n"
           " Self-contained binary:  tarvikvm --embed <app.tvs|app.tvx> <output> [--bundle=... --sign=... options]\n"
           " Execute compiled code:  tarvikvm --exec <bytecode.tvx> [options] <args>\n"
           " Execute bytecode stdin: tarvikvm --exec - [options] <args>\n"
           " Disassemble code:       tarvikvm --disasm <bytecode.tvx>\n"
           " Run code directly:      tarvikvm --eval '<code>' [options] <args>\n"
           " Calc SHA256 for file:   tarvikvm --sha256 <file>\n"
           " Analyze without running:tarvikvm --check <source.tvs>\n"
           " This help / version:    tarvikvm --help | --version\n"
           "\n Disablers (default on):\n"
           "  --no-opt      disable optimizations\n"
           "  --no-verify   disable hash-pin checks of plugin libraries\n"
           "  --strip       strip debug symbols from bytecode\n"
           "\n Enablers (default off):\n"
           "  -u, --unsafe  allow FFI and unsafe (raw memory access etc.) code\n"
           "  --mem         memory report at shutdown\n"
           "  --stats       statistics (implies --time)\n"
           "  --time        timing report\n"
           "  --verbose     verbose output\n"
           "  --trace       very verbose output (bytecode, compilation detail)\n"
           "  --small       size optimizations (removes string symbols)\n"
           "  --jit         enable JIT compilation (x86_64)\n"
           "  --debug       stop at the start of Main and open the debugger prompt (disables --jit)\n"
           "  --dap=<port>  serve the Debug Adapter Protocol on loopback for an editor (implies --debug)\n"
           "  --bundle='<f1.tvx>;<f2.tvx>;...'  statically link modules\n"
           "  --min-version=<ver>   package version written into emitted .tvx\n"
           "\n Analyzer diagnostics:\n"
           "  -Wno-<name>           silence one warning (e.g. -Wno-unused-symbol)\n"
           "  -Werror               treat analyzer warnings as errors\n"
           "  -w                    silence all analyzer warnings\n"
           "  --diagnostics <fmt>   diagnostic format: text (default) or json\n"
           "\n Package signing (EdDSA on edwards25519 with BLAKE2b-512):\n"
           "  --sign=<hex|keyfile>  embed signature when compiling (--compile)\n"
           "  --require-signed      refuse unsigned/untrusted .tvx at load\n"
           "  --sig-info <file.tvx> print signature status (machine-readable)\n"
           "  --import-key <name> <pubkey>  add a key to ~/.tarvik/trusted_keys\n"
           "  --list-keys           list built-in and trusted keys\n"
           "\n VM configuration:\n" +
           vm +
           "  --io-threads=<n>  Set I/O thread-pool workers (max 16, default: CPUs/2, at least 4)\n"
           "  --libs='<path1>;<path2>...'  Set library search path (default ~/.tarvik/libs)\n"
           "\n";
}

class OptionsTest : public testing::Test {
protected:
    void SetUp() override {
        saved_color = color_enabled;
        saved_emoji = emoji_enabled;
        saved_diagnostics = default_diagnostic_settings;
        color_enabled = 0;  // plain message heads
        emoji_enabled = 0;
    }
    // The option loop starts from the command line's defaults, analysis on among them; the
    // tests that run after these compile fragments with the analysis the process started with.
    void TearDown() override {
        reset_command_line_settings();
        default_diagnostic_settings = saved_diagnostics;
        color_enabled = saved_color;
        emoji_enabled = saved_emoji;
    }
    int32_t saved_color = 0, saved_emoji = 0;
    DiagnosticSettings saved_diagnostics;
};

}  // namespace

// Options that end the run at their word or are refused: status, stdout and stderr exactly.
TEST_F(OptionsTest, RefusalsAndToolModesEndWithTheirStatusAndMessage) {
    struct Row {
        std::vector<std::string> words;
        int status;
        std::string out, err;
    };
    const std::string range_stack = "Invalid value for --stack= (must be 65..65535)\n";
    const std::string bad_dap = "Invalid --dap port (expected --dap=<1-65535>).\n";
    const std::vector<Row> rows = {
        {{"--version"}, 0, "1.0.0.9\n", ""},
        {{"--version", "--fifo=8"}, 0, "1.0.0.9\n", ""},
        {{"--fifo=8", "--version"}, 1, "", "Invalid value for --fifo= (must be 9..1024)\n"},
        {{"--fibers=2"}, 1, "", "Invalid value for --fibers= (must be 3..1024)\n"},
        {{"--fibers=1025"}, 1, "", "Invalid value for --fibers= (must be 3..1024)\n"},
        {{"--stack="}, 1, "", range_stack},
        {{"--stack=12x"}, 1, "", range_stack},
        {{"--stack=64"}, 1, "", range_stack},
        {{"--stack=65536"}, 1, "", range_stack},
        {{"--stack=99999999999999999999999"}, 1, "", range_stack},
        {{"--slabs=0"}, 1, "", "Invalid value for --slabs= (must be 1..65535)\n"},
        {{"--frames=7"}, 1, "", "Invalid value for --frames= (must be 8..1024)\n"},
        {{"--frames=1025"}, 1, "", "Invalid value for --frames= (must be 8..1024)\n"},
        {{"--io-threads=17"}, 1, "", "Invalid value for --io-threads= (must be 1..16)\n"},
        {{"--io-threads=0"}, 1, "", "Invalid value for --io-threads= (must be 1..16)\n"},
        {{"--dap=0"}, 1, "", bad_dap},
        {{"--dap=70000"}, 1, "", bad_dap},
        {{"--dap=-1"}, 1, "", bad_dap},
        {{"--dap="}, 1, "", bad_dap},
        {{"--diagnostics", "xml"}, 1, "", "Unknown diagnostics format 'xml' (expected text or json).\n"},
        {{"app.tvs", "--sign"}, 1, "", "Invalid --sign key (expected 128 hex chars or a keyfile path)\n"},
        {{"--min-version=bad", "app.tvs"}, 1, "", "Invalid --min-version= requirement 'bad'\n"},
        {{"--min-version="}, 1, "", "Invalid --min-version= requirement ''\n"},
        {{"--min-version===1"}, 1, "", "Invalid --min-version= requirement '==1'\n"},
        {{"--min-version=1.256"}, 1, "", "Invalid --min-version= requirement '1.256'\n"},
        {{"--min-version=>=1 <x"}, 1, "", "Invalid --min-version= requirement '>=1 <x'\n"},
    };
    for (const Row& row : rows) {
        Words w(row.words);
        ParseRun r = run_parse(w);
        std::string line = testing::PrintToString(row.words);
        EXPECT_TRUE(r.outcome.finished) << line;
        EXPECT_EQ(r.outcome.status, row.status) << line;
        EXPECT_EQ(r.out, row.out) << line;
        EXPECT_EQ(r.err, row.err) << line;
    }
}

// Modes whose machinery is not built yet are parsed and refused with status 1 and a message.
// The bytecode-file tool modes act at their word: with missing or refused operands they
// answer with their own messages and statuses.
TEST_F(OptionsTest, BytecodeToolModesActWhereTheyStand) {
    setenv("TARVIK_TRUSTED_KEYS", "/nonexistent/trusted_keys", 1);
    struct Row {
        std::vector<std::string> words;
        int status;
        std::string out, err;
    };
    const std::vector<Row> rows = {
        {{"--disasm", "/nonexistent/a.tvx"}, 0, "", "Failed to open bytecode file: /nonexistent/a.tvx\n"},
        {{"--sig-info", "/nonexistent/a.tvx"}, 1, "error\n", ""},
        {{"--import-key", "me", "abcd"}, 1, "", "Key must be 64 hex chars (Ed25519 public key)\n"},
        {{"--sign=00", "--compile", "a.tvs", "b.tvx"}, 1, "",
         "Invalid --sign key (expected 128 hex chars or a keyfile path)\n"},
        {{"--compile", "a.tvs", "b.tvx", "--sign"}, 1, "",
         "Invalid --sign key (expected 128 hex chars or a keyfile path)\n"},
    };
    for (const Row& row : rows) {
        Words w(row.words);
        ParseRun r = run_parse(w);
        EXPECT_TRUE(r.outcome.finished) << row.words[0];
        EXPECT_EQ(r.outcome.status, row.status) << row.words[0];
        EXPECT_EQ(r.out, row.out) << row.words[0];
        EXPECT_EQ(r.err, row.err) << row.words[0];
    }
    Words keys({"--list-keys", "--version"});
    ParseRun r = run_parse(keys);
    EXPECT_TRUE(r.outcome.finished);
    EXPECT_EQ(r.outcome.status, 0);
    EXPECT_EQ(r.out.rfind("Built-in keys:\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("No trusted-key file (looked in /nonexistent/trusted_keys)"), std::string::npos);
    unsetenv("TARVIK_TRUSTED_KEYS");
}

// Command lines that go on to a mode: what they leave in the settings.
TEST_F(OptionsTest, AcceptedLinesFillTheSettings) {
    struct Row {
        std::vector<std::string> words;
        std::string err;  // exact standard error
        std::function<void(const ParsedCommandLine&)> check;
    };
    const std::vector<Row> rows = {
        {{"app.tvs", "a", "b", "c"}, "",
         [](const ParsedCommandLine& p) {
             EXPECT_STREQ(p.input_path, "app.tvs");
             ASSERT_EQ(settings.script_argc, 3u);
             EXPECT_STREQ(settings.script_argv[0], "a");
             EXPECT_STREQ(settings.script_argv[2], "c");
         }},
        {{"-"}, "",
         [](const ParsedCommandLine& p) {
             EXPECT_STREQ(p.input_path, "-");
             EXPECT_EQ(settings.script_argc, 0u);
         }},
        // Options after the input path are still options; the next bare word starts the
        // script arguments, and everything after it is passed on untouched.
        {{"app.tvs", "--time", "x", "--stack=100"}, "",
         [](const ParsedCommandLine&) {
             EXPECT_EQ(settings.time_report_enabled, 1u);
             ASSERT_EQ(settings.script_argc, 2u);
             EXPECT_STREQ(settings.script_argv[1], "--stack=100");
             EXPECT_EQ(settings.stack_slots, STACK_SLOTS_DEFAULT);
         }},
        {{"--exec", "app.tvx", "-x"}, "",
         [](const ParsedCommandLine& p) {
             EXPECT_STREQ(p.exec_path, "app.tvx");
             EXPECT_EQ(p.input_path, nullptr);
             ASSERT_EQ(settings.script_argc, 1u);
             EXPECT_STREQ(settings.script_argv[0], "-x");
         }},
        {{"--exec"}, "", [](const ParsedCommandLine& p) {
             EXPECT_STREQ(p.input_path, "--exec");
             EXPECT_EQ(p.exec_path, nullptr);
         }},
        {{"--eval", "return 3", "a"}, "",
         [](const ParsedCommandLine& p) {
             EXPECT_STREQ(p.eval_text, "return 3");
             ASSERT_EQ(settings.script_argc, 1u);
         }},
        {{"--compile", "a.tvs", "b.tvx", "c"}, "",
         [](const ParsedCommandLine& p) {
             EXPECT_STREQ(p.compile_input, "a.tvs");
             EXPECT_STREQ(p.compile_output, "b.tvx");
             EXPECT_EQ(settings.script_argc, 1u);
         }},
        {{"--compile", "a.tvs"}, "",
         [](const ParsedCommandLine& p) {
             EXPECT_EQ(p.compile_input, nullptr);
             EXPECT_STREQ(p.input_path, "--compile");
             EXPECT_EQ(settings.script_argc, 1u);  // "a.tvs" follows the input path
         }},
        // --embed and --check name no input path: a later bare word becomes it.
        {{"--embed", "a.tvs", "out", "x"}, "",
         [](const ParsedCommandLine& p) {
             EXPECT_STREQ(p.embed_input, "a.tvs");
             EXPECT_STREQ(p.embed_output, "out");
             EXPECT_STREQ(p.input_path, "x");
         }},
        {{"--check", "-"}, "",
         [](const ParsedCommandLine& p) {
             EXPECT_STREQ(p.check_path, "-");
             EXPECT_EQ(settings.check_mode_enabled, 1u);
             EXPECT_EQ(settings.jit_enabled, 1u);
         }},
        {{"--fifo=1000"}, "Warning: Note: FIFO size 1000 rounded up to 1024 (must be a power of two)\n",
         [](const ParsedCommandLine&) { EXPECT_EQ(settings.fifo_size, 1024u); }},
        {{"--fifo=9"}, "Warning: Note: FIFO size 9 rounded up to 16 (must be a power of two)\n",
         [](const ParsedCommandLine&) { EXPECT_EQ(settings.fifo_size, 16u); }},
        {{"--fibers=256"}, "", [](const ParsedCommandLine&) { EXPECT_EQ(settings.max_fibers, 256u); }},
        // A valid version request keeps its first version; the operator does not matter.
        {{"--min-version=>=2.1 <3", "app.tvs"}, "",
         [](const ParsedCommandLine& p) {
             EXPECT_EQ(settings.package_version, 0x02010000u);
             EXPECT_STREQ(p.input_path, "app.tvs");
         }},
        {{"--min-version=1.2.3.4"}, "",
         [](const ParsedCommandLine&) { EXPECT_EQ(settings.package_version, 0x01020304u); }},
        {{"--fibers=100"}, "Warning: Note: max fibers 100 rounded up to 128 (must be a power of two)\n",
         [](const ParsedCommandLine&) { EXPECT_EQ(settings.max_fibers, 128u); }},
        {{"--stack=100", "--stack=65535", "--slabs=65535", "--frames=8", "--io-threads=16"}, "",
         [](const ParsedCommandLine&) {
             EXPECT_EQ(settings.stack_slots, 65535u);
             EXPECT_EQ(settings.max_slabs, 65535u);
             EXPECT_EQ(settings.max_frames, 8u);
             EXPECT_EQ(settings.io_threads, 16u);
         }},
        {{"--verbose"}, "",
         [](const ParsedCommandLine&) {
             EXPECT_EQ(verbose_enabled, 1);
             EXPECT_EQ(settings.time_report_enabled, 1u);
             EXPECT_EQ(trace_enabled, 0);
         }},
        {{"--trace"}, "",
         [](const ParsedCommandLine&) {
             EXPECT_EQ(verbose_enabled, 1);
             EXPECT_EQ(trace_enabled, 1);
             EXPECT_EQ(settings.time_report_enabled, 0u);
         }},
        {{"--stats", "--mem", "--unsafe", "--small", "--no-opt", "--strip", "--no-verify", "--require-signed"},
         "",
         [](const ParsedCommandLine&) {
             EXPECT_EQ(settings.time_report_enabled, 1u);
             EXPECT_EQ(settings.stats_enabled, 1u);
             EXPECT_EQ(settings.mem_report_enabled, 1u);
             EXPECT_EQ(settings.unsafe_enabled, 1u);
             EXPECT_EQ(settings.small_output_enabled, 1u);
             EXPECT_EQ(settings.optimize_enabled, 0u);
             EXPECT_EQ(settings.debug_info_enabled, 0u);
             EXPECT_EQ(settings.plugin_verify_enabled, 0u);
             EXPECT_EQ(settings.require_signed, 1u);
             EXPECT_EQ(verbose_enabled, 0);
         }},
        // "-u" is "--unsafe", before the input path or after it; after the first script
        // argument it is a script argument, as every word there is; "-uu" and "--u" are no
        // options.
        {{"-u", "app.tvs"}, "",
         [](const ParsedCommandLine& p) {
             EXPECT_EQ(settings.unsafe_enabled, 1u);
             EXPECT_STREQ(p.input_path, "app.tvs");
             EXPECT_EQ(settings.script_argc, 0u);
         }},
        {{"app.tvs", "-u", "a"}, "",
         [](const ParsedCommandLine& p) {
             EXPECT_EQ(settings.unsafe_enabled, 1u);
             EXPECT_STREQ(p.input_path, "app.tvs");
             ASSERT_EQ(settings.script_argc, 1u);
             EXPECT_STREQ(settings.script_argv[0], "a");
         }},
        {{"app.tvs", "a", "-u"}, "",
         [](const ParsedCommandLine&) {
             EXPECT_EQ(settings.unsafe_enabled, 0u);
             ASSERT_EQ(settings.script_argc, 2u);
             EXPECT_STREQ(settings.script_argv[1], "-u");
         }},
        {{"-uu", "--u"}, "",
         [](const ParsedCommandLine& p) {
             EXPECT_EQ(settings.unsafe_enabled, 0u);
             EXPECT_STREQ(p.input_path, "-uu");
         }},
        {{"--time"}, "", [](const ParsedCommandLine&) { EXPECT_EQ(settings.time_report_enabled, 1u); }},
        {{"--diagnostics", "json"}, "", [](const ParsedCommandLine&) { EXPECT_EQ(settings.diagnostics_json, 1u); }},
        {{"--diagnostics", "json", "--diagnostics", "text"}, "",
         [](const ParsedCommandLine&) { EXPECT_EQ(settings.diagnostics_json, 0u); }},
        // --diagnostics without its word is a bare word.
        {{"--diagnostics"}, "", [](const ParsedCommandLine& p) { EXPECT_STREQ(p.input_path, "--diagnostics"); }},
        {{"-w", "-Werror", "-Wno-unused-symbol", "-Wno-2001"}, "",
         [](const ParsedCommandLine&) {
             EXPECT_EQ(command_line.warnings_disabled, 1u);
             EXPECT_EQ(command_line.warnings_as_errors, 1u);
             ASSERT_EQ(command_line.suppressed_warnings.size(), 2u);
             EXPECT_EQ(command_line.suppressed_warnings[0], "unused-symbol");
         }},
        {{"-wx"}, "", [](const ParsedCommandLine& p) { EXPECT_STREQ(p.input_path, "-wx"); }},
        {{"--libs=a;b", "--libs=c"}, "", [](const ParsedCommandLine&) { EXPECT_STREQ(settings.library_paths, "c"); }},
        {{"--bundle=a.tvx;;b.tvx", "--bundle=c.tvx;"}, "",
         [](const ParsedCommandLine&) {
             std::vector<std::string> want = {"a.tvx", "", "b.tvx", "c.tvx"};
             ASSERT_EQ(settings.bundle_path_count, 4);
             for (int i = 0; i < 4; i++) EXPECT_EQ(settings.bundle_paths[i], want[size_t(i)]);
         }},
        {{"--bundle="}, "", [](const ParsedCommandLine&) { EXPECT_EQ(settings.bundle_path_count, 0); }},
        {{"--debug", "--jit", "a.tvs"},
         "Note: --debug disables the JIT so all code runs in the VM (JIT-compiled functions never execute "
         "line events).\n",
         [](const ParsedCommandLine&) {
             EXPECT_EQ(settings.jit_enabled, 0u);
             EXPECT_EQ(settings.debugger_enabled, 1u);
             EXPECT_EQ(command_line.debug_stop_at_entry, 1u);
             EXPECT_EQ(command_line.line_hook_enabled, 1u);
         }},
        {{"--debug", "--strip", "a.tvs"},
         "Note: --strip removes the line information the debugger stops on; line breakpoints and stepping "
         "will not fire.\n",
         [](const ParsedCommandLine&) {
             EXPECT_EQ(command_line.debug_stop_at_entry, 0u);
             EXPECT_EQ(command_line.line_hook_enabled, 0u);
         }},
        {{"--dap=4711", "a.tvs"}, "",
         [](const ParsedCommandLine&) {
             EXPECT_EQ(command_line.dap_port, 4711u);
             EXPECT_EQ(settings.debugger_enabled, 1u);
             EXPECT_EQ(command_line.debug_stop_at_entry, 1u);
         }},
        {{"--jit", "a.tvs"}, "", [](const ParsedCommandLine&) { EXPECT_EQ(settings.jit_enabled, 1u); }},
    };
    for (const Row& row : rows) {
        Words w(row.words);
        ParseRun r = run_parse(w);
        SCOPED_TRACE(testing::PrintToString(row.words));
        EXPECT_FALSE(r.outcome.finished);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
        row.check(r.parsed);
    }
}

TEST_F(OptionsTest, AtMost128ScriptArguments) {
    std::vector<std::string> words = {"app.tvs"};
    for (int i = 0; i < 200; i++) {
        char word[16];
        snprintf(word, sizeof word, "a%d", i);
        words.emplace_back(word);
    }
    Words w(words);
    ParseRun r = run_parse(w);
    EXPECT_FALSE(r.outcome.finished);
    EXPECT_EQ(settings.script_argc, MAX_SCRIPT_ARGS);
    EXPECT_STREQ(settings.script_argv[127], "a127");
}

// A word starting with "-" that reached a mode as the file to open, and names no file, is
// refused after the option loop with a message that names it as an option: unknown, short of
// its operand words, or put where an option takes its file. Script arguments, "-" and files
// whose names start with "-" are left alone.
TEST_F(OptionsTest, OptionWordsWhereAFileStandsAreNamed) {
    const std::string dash_file = "-tarvik_options_" + std::to_string(getpid()) + ".tvs";
    FILE* f = fopen(dash_file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    const std::string unknown = " (tarvikvm --help lists the options)\n";
    struct Row {
        std::vector<std::string> words;
        int status;
        std::string err;
    };
    const std::vector<Row> rows = {
        {{"--jitt", "app.tvs"}, 1, "Unknown option: --jitt" + unknown},
        {{"-x"}, 1, "Unknown option: -x" + unknown},
        {{"-uu", "--u"}, 1, "Unknown option: -uu" + unknown},
        {{"--check", "--jitt", "app.tvs"}, 1, "Unknown option: --jitt" + unknown},
        {{"--check", "app.tvs", "--jitt"}, 1, "Unknown option: --jitt" + unknown},
        {{"--check", "--jit", "app.tvs"}, 1,
         "Misplaced option --jit: the words after --check are its operands (write --jit before --check).\n"},
        {{"--exec", "--no-opt", "app.tvx"}, 1,
         "Misplaced option --no-opt: the words after --exec are its operands (write --no-opt before --exec).\n"},
        {{"--compile", "app.tvs", "--strip"}, 1,
         "Misplaced option --strip: the words after --compile are its operands (write --strip before --compile).\n"},
        {{"--embed", "--slabs=9", "app.tvs", "out"}, 1,
         "Misplaced option --slabs=9: the words after --embed are its operands (write --slabs=9 before --embed).\n"},
        {{"--compile", "--exec", "app.tvs"}, 1,
         "Misplaced option --exec: the words after --compile are its operands (write --exec before --compile).\n"},
        {{"--exec"}, 1, "Option --exec needs 1 word after it.\n"},
        {{"--compile", "app.tvs"}, 1, "Option --compile needs 2 words after it.\n"},
        {{"--diagnostics"}, 1, "Option --diagnostics needs 1 word after it.\n"},
        // Left alone.
        {{"app.tvs", "--jitt", "-x"}, 0, ""},
        {{"--exec", "app.tvx", "--jitt"}, 0, ""},
        {{"--eval", "--x;", "-y"}, 0, ""},
        {{"-"}, 0, ""},
        {{"--check", "-"}, 0, ""},
        {{"--compile", "-", "out.tvx"}, 0, ""},
        {{dash_file, "--jitt"}, 0, ""},
        {{"--check", dash_file}, 0, ""},
    };
    for (const Row& row : rows) {
        Words w(row.words);
        ParseRun r = run_parse(w);
        SCOPED_TRACE(testing::PrintToString(row.words));
        ASSERT_FALSE(r.outcome.finished);
        testing::internal::CaptureStderr();
        const int status = refuse_option_words_as_files(r.parsed);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    }
    unlink(dash_file.c_str());
}

TEST_F(OptionsTest, UsageTextShowsTheSettingsAsTheyStand) {
    {
        Words w({});
        ParseRun r = run_parse(w);
        EXPECT_TRUE(r.outcome.finished);
        EXPECT_EQ(r.outcome.status, 1);
        EXPECT_EQ(r.err, usage_text(1024, 4096, 1024, 256, 64));
    }
    {
        Words w({"--help"});
        ParseRun r = run_parse(w);
        EXPECT_EQ(r.outcome.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_text(1024, 4096, 1024, 256, 64));
    }
    {
        Words w({"--stack=100", "--fifo=16", "--slabs=7", "--fibers=8", "--frames=9", "--help", "--stack=200"});
        ParseRun r = run_parse(w);
        EXPECT_EQ(r.outcome.status, 0);
        EXPECT_EQ(r.err, usage_text(16, 100, 7, 8, 9));
    }
}

TEST_F(OptionsTest, RangedIntOptionAndPowerOfTwo) {
    long v = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_ranged_int_option("--other", "--stack=", 65, 65535, &v), 0);
    EXPECT_EQ(parse_ranged_int_option("--stack=65", "--stack=", 65, 65535, &v), 1);
    EXPECT_EQ(v, 65);
    EXPECT_EQ(parse_ranged_int_option("--stack= 70", "--stack=", 65, 65535, &v), 1);  // strtol skips blanks
    EXPECT_EQ(parse_ranged_int_option("--stack=70 ", "--stack=", 65, 65535, &v), -1);
    EXPECT_EQ(round_up_power_of_two(1024, "x"), 1024u);
    EXPECT_EQ(round_up_power_of_two(1, "x"), 1u);
    EXPECT_EQ(round_up_power_of_two(513, "x"), 1024u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Invalid value for --stack= (must be 65..65535)\n"
              "Warning: Note: x 513 rounded up to 1024 (must be a power of two)\n");
}

namespace {

std::string temp_path(const char* name) {
    return std::string(testing::TempDir()) + "/h10_" + std::to_string(getpid()) + "_" + name;
}

std::string shell_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

}  // namespace

TEST_F(OptionsTest, Sha256MatchesTheSystemTool) {
    for (size_t size : {size_t(0), size_t(3), size_t(64), size_t(1000003)}) {
        std::string path = temp_path("sha.bin");
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (size_t i = 0; i < size; i++) fputc(int((i * 7 + i / 251) & 0xFF), f);
        fclose(f);
        std::string tool = shell_output("sha256sum '" + path + "'");
        ASSERT_GE(tool.size(), 64u);
        Words w({"--sha256", path, "--version"});
        ParseRun r = run_parse(w);
        EXPECT_TRUE(r.outcome.finished);
        EXPECT_EQ(r.outcome.status, 0);
        EXPECT_EQ(r.out, tool.substr(0, 64) + "\n") << size;
        EXPECT_EQ(r.err, "");
        unlink(path.c_str());
    }
}

// Anything but a readable regular file ends with status 1 and says why; a FIFO without a
// writer is refused at once instead of waiting for one.
TEST_F(OptionsTest, Sha256OfAnythingButARegularFileIsStatusOneWithAMessage) {
    const std::string dir = temp_path("dir");
    const std::string fifo = temp_path("fifo");
    mkdir(dir.c_str(), 0700);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path, reason;
    } rows[] = {
        {temp_path("missing"), "No such file or directory"},
        {dir, "is a directory"},
        {fifo, "not a regular file"},
        {"/dev/null", "not a regular file"},
    };
    for (const auto& row : rows) {
        Words w({"--sha256", row.path});
        ParseRun r = run_parse(w);
        EXPECT_TRUE(r.outcome.finished);
        EXPECT_EQ(r.outcome.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: Failed to open file: " + row.path + " (" + row.reason + ")\n");
    }
    unlink(fifo.c_str());
    rmdir(dir.c_str());
    // As the last word it is a bare word.
    Words w({"--sha256"});
    ParseRun r = run_parse(w);
    EXPECT_FALSE(r.outcome.finished);
    EXPECT_STREQ(r.parsed.input_path, "--sha256");
}

TEST_F(OptionsTest, EvalTextIsWrappedUpTo10240Bytes) {
    static char out[EVAL_BUFFER_SIZE];
    EXPECT_TRUE(wrap_eval_text("return 3", out));
    EXPECT_STREQ(out, "fn Main() { return 3 }");
    std::string longest(EVAL_TEXT_MAX, 'x');
    EXPECT_TRUE(wrap_eval_text(longest.c_str(), out));
    EXPECT_EQ(strlen(out), EVAL_TEXT_MAX + 14);
    std::string too_long(EVAL_TEXT_MAX + 1, 'x');
    EXPECT_FALSE(wrap_eval_text(too_long.c_str(), out));
}

TEST_F(OptionsTest, EvalOverTheLimitExitsWithOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string too_long(EVAL_TEXT_MAX + 1, 'x');
    EXPECT_EXIT(eval_command_line(too_long.c_str()), testing::ExitedWithCode(1),
                "Expression too long for --eval.");
}

namespace {

// A stream holding the given bytes, read from the start.
FILE* stream_of(const std::string& bytes) {
    FILE* f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

}  // namespace

TEST_F(OptionsTest, SourceFromAStream) {
    struct Row {
        std::string input;
        const char* text;  // null: refused
        u32 script_flag;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"fn Main() { return 3 }", "fn Main() { return 3 }", 0, ""},
        {"#!/usr/bin/env tarvikvm\nreturn 3\n", "\nreturn 3\n", 1, ""},
        {"#!only one line", "#!only one line", 1, ""},
        {"#", "#", 0, ""},
        {"", "", 0, ""},
        {"ok \xC3\xA9", "ok \xC3\xA9", 0, ""},
        {"bad \xC0\xAF", nullptr, 0, "Error: stdin input is not valid UTF-8\n"},
        {"bad \xED\xA0\x80", nullptr, 0, "Error: stdin input is not valid UTF-8\n"},
    };
    for (const Row& row : rows) {
        FILE* in = stream_of(row.input);
        u32 flag = 99;
        testing::internal::CaptureStderr();
        char* text = read_source_stream(in, &flag);
        std::string err = testing::internal::GetCapturedStderr();
        fclose(in);
        EXPECT_EQ(err, row.err) << row.input;
        if (!row.text) {
            EXPECT_EQ(text, nullptr) << row.input;
            continue;
        }
        ASSERT_NE(text, nullptr) << row.input;
        EXPECT_STREQ(text, row.text);
        EXPECT_EQ(flag, row.script_flag) << row.input;
        counted_free(text);
    }
}

TEST_F(OptionsTest, StandardInputCapRefusesExactlyTheCap) {
    // A small cap shows the rule; the real cap is checked once at its size as well.
    for (u64 cap : {u64(100), u64(64 * 1024), u64(64 * 1024 + 1), STDIN_SOURCE_CAP}) {
        for (u64 size : {cap - 1, cap}) {
            FILE* in = stream_of(std::string(size, 'a'));
            u64 got = 0;
            testing::internal::CaptureStderr();
            u8* bytes = read_all_stream(in, cap, &got);
            std::string err = testing::internal::GetCapturedStderr();
            fclose(in);
            if (size < cap) {
                ASSERT_NE(bytes, nullptr) << cap;
                EXPECT_EQ(got, size);
                EXPECT_EQ(err, "");
                counted_free(bytes);
            } else {
                EXPECT_EQ(bytes, nullptr) << cap;
                EXPECT_EQ(err, "Error: stdin input exceeds " + std::to_string(cap) + " bytes\n");
            }
        }
    }
}

// ---- The executable as a child process --------------------------------------------------

namespace {

using test::ChildRun;
using test::run_child;
using test::tarvikvm_path;

}  // namespace

TEST(CommandLineProcess, StatusesOfWholeRuns) {
    const std::string exe = tarvikvm_path();
    if (exe.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const std::string q = "'" + exe + "'";
    struct Row {
        std::string args;  // shell text after the executable
        int status;
        std::string out;   // standard output (with standard error when `merged`)
        bool merged;
    };
    const std::string too_long(EVAL_TEXT_MAX + 1, 'x');
    const std::string longest = "return 4;" + std::string(EVAL_TEXT_MAX - 9, ' ');
    const std::string src = std::string(testing::TempDir()) + "/h10_run_" + std::to_string(getpid()) + ".tvs";
    {
        FILE* f = fopen(src.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("fn Main() {\n    Console.WriteLine(\"ran\");\n    return 9;\n}\n", f);
        fclose(f);
    }
    const std::vector<Row> rows = {
        {"", 1, "", false},
        {"--help", 0, "", false},
        {"--version", 0, "1.0.0.9\n", true},
        {"--stack=12x app.tvs", 1, "Invalid value for --stack= (must be 65..65535)\n", true},
        {"--dap=70000 app.tvs", 1, "Invalid --dap port (expected --dap=<1-65535>).\n", true},
        {"--eval " + too_long, 1, "Expression too long for --eval.\n", true},
        {"--eval '" + longest + "'", 4, "", true},
        {"--eval 'Console.WriteLine(\"hi\"); return 7;' a b", 7, "hi\n", false},
        {"--eval 'return (;'", 2, "", false},
        // Diagnostics of an --eval text give its own columns, not those of the wrapper around
        // it; lines after the first are untouched.
        {"--eval '6 * 7'", 2,
         "\xE2\x9D\x8C Error: unknown:1:7: Expected ';' after expression.\n"
         "Error: Compilation stopped due to non-recoverable errors\nCompile error.\n",
         true},
        {"--eval 'let unused = 1; return 3;'", 3,
         "\xE2\x9A\xA0\xEF\xB8\x8F Warning: <source>:1:1: 2000: Local 'unused' is never read (prefix with '_' to "
         "suppress).\nWarnings detected: 1\n",
         true},
        {"--eval \"$(printf 'let a = 1;\\n  a +* 2;')\"", 2,
         "\xE2\x9D\x8C Error: unknown:2:6: Unexpected token in expression.\n"
         "Error: Compilation stopped due to non-recoverable errors\nCompile error.\n",
         true},
        {"'" + src + "' a b", 9, "ran\n", false},
        {"--stack=100 --time '" + src + "'", 9, "ran\n[Time]", false},
        // The check prints the JIT eligibility table before its verdict; Main's result type is
        // inferred as int, so its signature is eligible, but its body calls a native the JIT
        // cannot call.
        {"--check '" + src + "'", 0,
         "\nJIT eligibility  (\x1b[32m\xE2\x9C\x93\x1b[0m native with --jit   \x1b[90m\xC2\xB7\x1b[0m interpreted):\n\n"
         "  \x1b[90m\xC2\xB7\x1b[0m Main                         (line 1) - call to a function the JIT did not "
         "compile (or a non-lowered builtin)\n\n  0 of 1 functions are JIT-eligible.\n\nSyntax OK\n",
         false},
        {"--check /nonexistent/app.tvs", 1, "", false},
        {"- < /dev/null", 2, "", false},
        {"/nonexistent/app.tvs", 4, "", false},
        // No machine code is made yet: with --jit the program is lowered and every function runs
        // interpreted.
        {"--jit '" + src + "'", 9, "ran\n", false},
        // The entry stop; the end of the input continues the program.
        {"--debug '" + src + "' < /dev/null", 9, "\n[Entry] Main (" + src + ":1) [fiber 2]\n(tdb) \nran\n", true},
        {"--debug --strip '" + src + "' a", 9,
         "Note: --strip removes the line information the debugger stops on; line breakpoints and stepping "
         "will not fire.\nran\n",
         true},
        {"--compile /nonexistent/app.tvs out.tvx", 1, "", false},
        // An option word where a file stands is named as such, status 1, before anything runs;
        // after the source path a word that is no option is a script argument.
        {"--jitt '" + src + "'", 1, "Unknown option: --jitt (tarvikvm --help lists the options)\n", true},
        {"--check --jit '" + src + "'", 1,
         "Misplaced option --jit: the words after --check are its operands (write --jit before --check).\n", true},
        {"'" + src + "' --jitt -x", 9, "ran\n", true},
        {"--exec - < /dev/null", 4,
         "Error: stdin bytecode too small to be valid\nError: Invalid bytecode file (too small)\n", true},
        {"--compile '" + src + "' /nonexistent/out.tvx", 1, "", false},
    };
    for (const Row& row : rows) {
        ChildRun r = run_child(q + " " + row.args + (row.merged ? " 2>&1" : " 2>/dev/null"));
        EXPECT_EQ(r.status, row.status) << row.args.substr(0, 60);
        if (row.out.rfind("\n[Time]") != std::string::npos)
            EXPECT_EQ(r.out.substr(0, row.out.size()), row.out) << r.out;
        else
            EXPECT_EQ(r.out, row.out) << row.args.substr(0, 60);
    }
    // The time report keeps the fraction of a millisecond.
    ChildRun timed = run_child(q + " --time '" + src + "' 2>/dev/null");
    const std::regex report("\\[Time\\] Execution took [0-9]+\\.[0-9]+ ms\\. Idle time [0-9]+ms\n$");
    EXPECT_TRUE(std::regex_search(timed.out, report)) << timed.out;
    unlink(src.c_str());
    // A script from standard input: the "#!" line is dropped and the top level becomes Main.
    ChildRun script = run_child("printf '#!/usr/bin/env tarvikvm\\nConsole.WriteLine(\"s\");\\nreturn 5;\\n' | " + q +
                                " - 2>&1");
    EXPECT_EQ(script.status, 5);
    EXPECT_EQ(script.out, "s\n");
    // Standard input that is not UTF-8 ends a run with 4.
    ChildRun r = run_child("printf '\\300\\257' | " + q + " - 2>&1");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "Error: stdin input is not valid UTF-8\n");
    // The usage goes to standard error only.
    r = run_child(q + " --help 2>/dev/null");
    EXPECT_EQ(r.out, "");
}

TEST(EmbeddedPayload, TrailerMustFitTheFile) {
    struct Row {
        u64 stub, payload, claimed_offset, claimed_size;
        const char* magic;
        bool found;
    };
    const std::vector<Row> rows = {
        {100, 192, 100, 192, "TVXEMBD1", true},
        {0, 500, 0, 500, "TVXEMBD1", true},
        {100, 300, 100, 200, "TVXEMBD1", true},   // a shorter payload inside the file is read
        {100, 192, 100, 192, "TVXEMBD2", false},  // wrong magic
        {100, 191, 100, 191, "TVXEMBD1", false},  // under 192 bytes
        {100, 192, 101, 192, "TVXEMBD1", false},  // runs into the trailer
        {100, 192, 5000, 192, "TVXEMBD1", false}, // offset beyond the file
        {100, 192, 100, u64(-1), "TVXEMBD1", false},
        {100, 192, u64(-1), 192, "TVXEMBD1", false},
    };
    const std::string path = std::string(testing::TempDir()) + "/h10_embedded_" + std::to_string(getpid());
    for (const Row& row : rows) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (u64 i = 0; i < row.stub; i++) fputc('S', f);
        for (u64 i = 0; i < row.payload; i++) fputc(int(i & 0xFF), f);
        EmbeddedTrailer t;
        memcpy(t.magic, row.magic, 8);
        t.payload_offset = row.claimed_offset;
        t.payload_size = row.claimed_size;
        fwrite(&t, sizeof t, 1, f);
        fclose(f);
        u8* payload = nullptr;
        u64 size = 0;
        bool found = read_embedded_payload(path.c_str(), &payload, &size);
        EXPECT_EQ(found, row.found) << row.claimed_offset << " " << row.claimed_size;
        if (found) {
            EXPECT_EQ(size, row.claimed_size);
            EXPECT_EQ(payload[0], 0);
            EXPECT_EQ(payload[191], 191);
            counted_free(payload);
        }
    }
    unlink(path.c_str());
    // The test binary itself carries no payload.
    char self[4096];
    ASSERT_TRUE(running_executable_path(self, sizeof self));
    u8* payload = nullptr;
    u64 size = 0;
    EXPECT_FALSE(read_embedded_payload(self, &payload, &size));
}

TEST(CommandLineProcess, ExecutableWithPayloadReadsNoOptions) {
    const std::string exe = tarvikvm_path();
    if (exe.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const std::string copy = std::string(testing::TempDir()) + "/h10_selfcontained_" + std::to_string(getpid());
    for (bool valid : {true, false}) {
        ASSERT_EQ(run_child("cp '" + exe + "' '" + copy + "'").status, 0);
        FILE* f = fopen(copy.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        fseeko(f, 0, SEEK_END);
        const u64 stub = u64(ftello(f));
        for (int i = 0; i < 256; i++) fputc(i, f);
        EmbeddedTrailer t;
        memcpy(t.magic, "TVXEMBD1", 8);
        t.payload_offset = valid ? stub : stub + 1000;  // an offset beyond the file is ignored
        t.payload_size = 256;
        fwrite(&t, sizeof t, 1, f);
        fclose(f);
        ChildRun r = run_child("'" + copy + "' --version 2>/dev/null");
        if (valid) {
            EXPECT_EQ(r.status, 4);  // the payload is run, not the option (and it does not load)
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "1.0.0.9\n");
        }
    }
    unlink(copy.c_str());
}

TEST(CommandLineProcess, ConsoleInputFromAPipeAndColourOnlyOnATerminal) {
    const std::string exe = tarvikvm_path();
    if (exe.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const std::string q = "'" + exe + "'";
    ChildRun r = run_child(
        "printf 'abc\\r\\n  42  \\n4x\\n' | " + q +
        " --eval 'Console.WriteLine(Console.ReadLine(), \"|\", Console.ReadInt(), \"|\", Console.ReadInt(), \"|\", "
        "Console.ReadLine()); return 0;' 2>&1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "abc|42|nil|nil\n");
    const std::string src = std::string(testing::TempDir()) + "/h10_colour_" + std::to_string(getpid()) + ".tvs";
    FILE* f = fopen(src.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("fn Main() {\n    Console.SetColor(Console.ConsoleColor.Red);\n    Console.Write(\"r\");\n"
          "    Console.SetColor(Console.ConsoleColor.Default);\n    return 0;\n}\n",
          f);
    fclose(f);
    const std::string program = " '" + src + "'";
    // Captured output: no escapes.
    r = run_child(q + program + " 2>&1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "r");
    // On a terminal (util-linux script gives the program a pseudo-terminal): the escapes.
    const bool have_script = run_child("command -v script >/dev/null 2>&1").status == 0;
    if (have_script) r = run_child("script -qec \"" + q + program + "\" /dev/null");
    unlink(src.c_str());
    if (!have_script) GTEST_SKIP() << "no script(1)";
    EXPECT_NE(r.out.find("\x1b[31mr\x1b[0m"), std::string::npos) << r.out;
}
