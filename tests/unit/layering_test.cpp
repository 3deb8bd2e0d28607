// The layers of the source tree, checked on every #include "..." line. The top folders, lowest
// first: platform/, runtime/, lib/, jit/, then the compiler (compiler/) and the .tvx files
// (bytecode_file/) side by side, modules/, debugger/ and driver/ on top. Each folder names the
// folders it may include (TOP_FOLDERS); never one above it or beside it. Some folders see
// only part of a folder below them: library modules and the JIT reach the runtime through
// runtime/native_api.h (and the JIT through runtime/seams.h) plus the few headers listed with
// a reason; the JIT and the .tvx files see only the library engines listed. The runtime
// reaches what lies above it (the compiler, the module loader, the JIT, the debugger) only
// through its seams (runtime/seams.h), so no runtime file includes them.
//
// Inside runtime/ the sub-folders have an order of their own (RUNTIME_FLOORS, lowest first);
// a runtime file includes its own floor and the floors below it. The few includes that go up
// a floor are listed in RUNTIME_EXCEPTIONS, each with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#ifndef TARVIK_SOURCE_DIR
#error "TARVIK_SOURCE_DIR must name the source tree (set in tests/CMakeLists.txt)"
#endif

namespace fs = std::filesystem;

namespace {

// The folders that hold the system's sources, lowest first, and the folders each may include
// besides its own. A folder in `partly` is seen only through the headers its view lists.
struct Layer {
    const char* folder;
    std::set<std::string> below;   // folders it may include
    std::set<std::string> partly;  // of those, the ones seen only through a listed view
};
const Layer LAYERS[] = {
    {"platform", {}, {}},
    {"runtime", {"platform"}, {}},
    // The library modules, over the runtime's native API.
    {"lib", {"platform", "runtime"}, {"runtime"}},
    // The JIT: IR, code generation and the helpers its code calls; over the native API and
    // the seams, with the library's math functions for intrinsics.
    {"jit", {"platform", "runtime", "lib"}, {"runtime", "lib"}},
    // The compiler may lower functions into JIT IR; it reads no library module.
    {"compiler", {"platform", "runtime", "jit"}, {}},
    // The .tvx reader and writer may carry JIT IR; signatures use the library's EdDSA engine.
    {"bytecode_file", {"platform", "runtime", "jit", "lib"}, {"lib"}},
    // The module loader reads .tvx files, compiles nothing itself and downloads through the
    // library's HTTP client.
    {"modules", {"platform", "runtime", "lib", "jit", "compiler", "bytecode_file"}, {}},
    // The debugger reads frames and values, evaluates text with the compiler and loads
    // modules like a program.
    {"debugger", {"platform", "runtime", "lib", "jit", "compiler", "bytecode_file", "modules"}, {}},
    {"driver", {"platform", "runtime", "lib", "jit", "compiler", "bytecode_file", "modules", "debugger"}, {}},
};

const Layer* layer_of(const std::string& folder) {
    for (const Layer& l : LAYERS)
        if (folder == l.folder) return &l;
    return nullptr;
}

int layer_index(const std::string& folder) {
    for (size_t i = 0; i < std::size(LAYERS); i++)
        if (folder == LAYERS[i].folder) return int(i);
    return -1;
}

// Which top folders a file in `from` may include (partly seen folders are narrowed below).
bool layer_allows(const std::string& from, const std::string& to) {
    if (from == to) return true;
    const Layer* a = layer_of(from);
    return a != nullptr && a->below.count(to) != 0;
}

// runtime/'s floors, lowest first. A file directly in runtime/ is a floor of its own:
// runtime/seams.* (the seams' entry points, over the Value word) and runtime/native_api.*
// (the library modules' view, over everything but the runtime's own modules).
const char* const RUNTIME_FLOORS[] = {
    "values",      // the Value word and cells, counted allocation, the settings
    "native_api_core",  // records and inline accessors the native API shares with the kinds
    "seams",       // the entry points into what lies above the runtime
    "errors",      // the printers, exit statuses and process ends, error codes and the raise interface
    "text",        // hashing, string buffers, SHA-256, UTF-8, Unicode tables
    "kinds",       // the kinds of values, the heap of cells and their destruction
    "natives",     // the registry of native functions and the built-in module list
    "semantics",   // conversions, printing, comparison, operators
    "bytecode",    // opcodes, chunks, validation, disassembly
    "exec",        // the interpreter, calls, the raise and the Exception class
    "sched",       // the scheduler, timers, events, I/O, start-up and exit of the VM
    "native_api",  // what library modules see
    "vm_modules",  // the runtime's own modules (VM, Timers, Fiber, Scheduler, Event)
};

// The floor of a runtime path ("runtime/kinds/heap.h" -> "kinds", "runtime/seams.h" ->
// "seams"), or empty outside runtime/.
std::string runtime_floor(const std::string& path) {
    if (path.rfind("runtime/", 0) != 0) return {};
    const std::string rest = path.substr(8);
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) return rest.substr(0, slash);
    return rest.substr(0, rest.find('.'));
}

int runtime_floor_index(const std::string& floor) {
    for (size_t i = 0; i < std::size(RUNTIME_FLOORS); i++)
        if (floor == RUNTIME_FLOORS[i]) return int(i);
    return -1;
}

// The one runtime header a library file includes: the native API. Whatever a module needs of
// the runtime is declared there or in the headers it includes (NATIVE_API_VIEW).
const char* const LIB_API_HEADER = "runtime/native_api.h";

// What the native API itself includes of the runtime, each with its reason: the API's own
// types and pure helpers that hold no runtime state. Anything else a module needs is declared
// in the API, so a library file never sees the interpreter, the fibers, the heap or the
// scheduler behind it.
const std::set<std::string> NATIVE_API_VIEW = {
    // The Value word, cells and type bits.
    "runtime/values/value.h",
    // Counted allocation and the size limits every constructor keeps.
    "runtime/values/memory.h",
    // The error codes and the records and inline accessors of arrays, blocks, strings, object
    // tables and classes, shared with the runtime's own headers (element access stays inline
    // on the hot library paths).
    "runtime/native_api_core.h",
    // The module table types: rows, signatures, the list of built-in modules.
    "runtime/natives/registry.h",
    "runtime/natives/builtin_modules.h",
    // The kernel callback entry points of ProcessCallback and ProcessEvent: declarations over
    // the Value word alone.
    "runtime/sched/kernels.h",
    // Pure helpers: name hashing, string buffers, SHA-256, UTF-8 and the Unicode tables.
    "runtime/text/hash.h",
    "runtime/text/strbuf.h",
    "runtime/text/sha256.h",
    "runtime/text/utf8.h",
    "runtime/text/unicode_case.h",
    "runtime/text/unicode_class.h",
};
bool is_api_header(const std::string& path) {
    return path == LIB_API_HEADER || path == "runtime/native_api_core.h";
}

// What the JIT may include of the runtime besides runtime/native_api.h, runtime/seams.h and
// the library's view above.
const std::set<std::string> JIT_RUNTIME_SANCTIONED = {
    // The Value word and integer names for the IR and its encoders, and the value-free
    // Unicode case functions the string intrinsics call.
    "runtime/values/value.h",
    "runtime/text/unicode_case.h",
    "runtime/text/unicode_class.h",
    // The helpers that compiled code calls do what the interpreter's handlers do, by the same
    // functions: index access and the operators on values.
    "runtime/exec/element.h",
    "runtime/semantics/operators.h",
    // Calls of built-in natives: the registry rows and the list of natives the JIT calls
    // directly.
    "runtime/natives/registry.h",
    "runtime/natives/jit_builtins.def",
    // Counted allocation for the IR and the code buffers.
    "runtime/values/memory.h",
};

// What the code generator alone may include besides (in jit/codegen_internal.h, the header its
// stages share): the machine code it emits reads and writes runtime records at their offsets
// (chunks, fibers and their flags, function and class records, strings, globals), checks the
// settings it was compiled under, and on a failure reports and raises as the interpreter does.
const std::set<std::string> JIT_CODEGEN_SANCTIONED = {
    "runtime/bytecode/chunk.h", "runtime/errors/diag.h",  "runtime/errors/error.h",
    "runtime/exec/boundary.h",  "runtime/kinds/class.h",  "runtime/kinds/fiber.h",
    "runtime/kinds/function.h", "runtime/kinds/string.h", "runtime/kinds/vartable.h",
    "runtime/values/settings.h",
};

// The safety check of IR from files reads the function's flags and bytecode (does it reach
// `this`) and checks native arguments as the call boundary does.
const std::set<std::string> JIT_IR_SAFETY_SANCTIONED = {
    "runtime/bytecode/opcodes.h",
    "runtime/exec/call.h",
    "runtime/kinds/function.h",
};

// The library engines the JIT and the .tvx files use.
const std::set<std::string> JIT_LIB_SANCTIONED = {
    // Math intrinsics compute exactly what the Math natives compute.
    "lib/mathcrypto/math_functions.h",
};
const std::set<std::string> BYTECODE_FILE_LIB_SANCTIONED = {
    // Package signatures share the Crypto natives' EdDSA engine.
    "lib/mathcrypto/eddsa.h",
};

struct Exception {
    const char* file;      // the including file, relative to the source tree
    const char* included;  // the included path
    const char* reason;
};

// Sanctioned crossings of the top folders by single files. Keep this list short: each entry
// is a debt or has a reason. There are none today: the runtime reaches the compiler, the
// module loader, the JIT and the debugger only through its seams (runtime/seams.h).
const std::vector<Exception> EXCEPTIONS = {
};

// The runtime includes that go up a floor, each with its reason.
const std::vector<Exception> RUNTIME_EXCEPTIONS = {
    // Counted allocation raises out-of-memory and guard errors through the raise interface and
    // ends the process when its own registry cannot grow; the raise interface in turn is
    // written in terms of the Value word of values/.
    {"runtime/values/counted_memory.cpp", "runtime/errors/diag.h", "the allocator reports and ends"},
    {"runtime/values/counted_memory.cpp", "runtime/errors/error.h", "the allocator raises error 8"},
    {"runtime/values/counted_memory.cpp", "runtime/errors/exit_status.h", "the allocator ends with status 8"},
    // A function record owns its compiled body and frees it; a frame names its chunk's file.
    // The chunk holds constants of every kind, so it sits with the instruction set above.
    {"runtime/kinds/function.cpp", "runtime/bytecode/chunk.h", "a function frees the chunk it owns"},
    {"runtime/kinds/fiber.cpp", "runtime/bytecode/chunk.h", "a frame's position names its chunk's file"},
    // The heap's shutdown and --mem reports print each leaked value with the value printer.
    {"runtime/kinds/heap.cpp", "runtime/semantics/convert.h", "the memory report prints leaked values"},
    // YIELD, AWAIT and the end of a fiber's run hand the fiber to the scheduler, which in turn
    // runs the interpreter: one loop between two floors, kept as direct calls on the
    // interpreter's path.
    {"runtime/exec/interp.cpp", "runtime/sched/scheduler.h", "the interpreter yields to the scheduler"},
};

bool listed(const std::vector<Exception>& list, const std::string& file, const std::string& included) {
    for (const Exception& e : list)
        if (file == e.file && included == e.included) return true;
    return false;
}

std::string top_folder(const std::string& path) {
    const size_t slash = path.find('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// lib/<module folder>/: a library file may include the lib/ files of its own folder (its
// module's engines) but not another folder's.
std::string lib_folder(const std::string& path) {
    const size_t first = path.find('/');
    const size_t second = path.find('/', first + 1);
    return second == std::string::npos ? std::string() : path.substr(0, second);
}

bool is_source(const fs::path& p) {
    const std::string ext = p.extension().string();
    return ext == ".h" || ext == ".cpp" || ext == ".inc" || ext == ".def" || ext == ".hpp" || ext == ".c";
}

struct Include {
    std::string file;  // relative to the source tree
    int line;
    std::string included;
};

std::vector<Include> scan_includes(const fs::path& root) {
    static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<Include> found;
    for (const Layer& layer : LAYERS) {
        const fs::path dir = root / layer.folder;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file() || !is_source(entry.path())) continue;
            const std::string rel = fs::relative(entry.path(), root).generic_string();
            std::ifstream in(entry.path());
            std::string text;
            int number = 0;
            while (std::getline(in, text)) {
                number++;
                std::smatch m;
                if (std::regex_search(text, m, include_line)) found.push_back({rel, number, m[1].str()});
            }
        }
    }
    return found;
}

// The reason an include breaks the layering, or empty when it is allowed.
std::string violation(const Include& inc) {
    const std::string from = top_folder(inc.file);
    const std::string to = top_folder(inc.included);
    if (to == "tests" || to == "bench" || to == "examples") return "the system includes a test or sample file";
    if (layer_of(to) == nullptr) return {};  // a library's own header
    if (listed(EXCEPTIONS, inc.file, inc.included)) return {};
    if (!layer_allows(from, to)) {
        const int a = layer_index(from);
        const int b = layer_index(to);
        if (a >= 0 && b >= 0 && a > b) return from + "/ may not include " + to + "/";
        return from + "/ is below " + to + "/";
    }
    const bool api = inc.included == LIB_API_HEADER;
    if (from == "lib" && to == "runtime" && !api)
        return "a library file reaches the runtime past its API (include runtime/native_api.h only)";
    if (is_api_header(inc.file) && to == "runtime" && !is_api_header(inc.included) &&
        !NATIVE_API_VIEW.count(inc.included))
        return "the native API header exposes a runtime header not in NATIVE_API_VIEW (declare what modules need)";
    if (from == "lib" && to == "lib" && lib_folder(inc.file) != lib_folder(inc.included))
        return "a library file includes another library folder's file";
    if (from == "jit" && to == "runtime" && !api && inc.included != "runtime/seams.h" &&
        !JIT_RUNTIME_SANCTIONED.count(inc.included) &&
        !(inc.file == "jit/codegen_internal.h" && JIT_CODEGEN_SANCTIONED.count(inc.included)) &&
        !(inc.file == "jit/ir_safety.cpp" && JIT_IR_SAFETY_SANCTIONED.count(inc.included)))
        return "the JIT reaches runtime internals (use runtime/native_api.h or runtime/seams.h)";
    if (from == "jit" && to == "lib" && !JIT_LIB_SANCTIONED.count(inc.included))
        return "the JIT includes a library file not listed for it";
    if (from == "bytecode_file" && to == "lib" && !BYTECODE_FILE_LIB_SANCTIONED.count(inc.included))
        return "the .tvx files include a library file not listed for them";
    if (from == "runtime" && to == "runtime") {
        const std::string a = runtime_floor(inc.file);
        const std::string b = runtime_floor(inc.included);
        const int ia = runtime_floor_index(a);
        const int ib = runtime_floor_index(b);
        if (ia < 0) return "runtime/" + a + " has no floor in RUNTIME_FLOORS";
        if (ib < 0) return "runtime/" + b + " has no floor in RUNTIME_FLOORS";
        if (ib > ia && !listed(RUNTIME_EXCEPTIONS, inc.file, inc.included))
            return "runtime/" + a + " is below runtime/" + b;
    }
    return {};
}

TEST(Layering, NoLayerIncludesAHigherOne) {
    const fs::path root = TARVIK_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(root / "runtime")) << root;
    const std::vector<Include> includes = scan_includes(root);
    // The scan must see the tree: a handful of lines would mean a wrong root.
    ASSERT_GT(includes.size(), 500u);
    std::string report;
    for (const Include& inc : includes) {
        const std::string why = violation(inc);
        if (!why.empty())
            report += inc.file + ":" + std::to_string(inc.line) + ": #include \"" + inc.included + "\": " + why + "\n";
    }
    EXPECT_TRUE(report.empty()) << report;
}

// The code generator reaches the runtime functions compiled code calls only through
// runtime_call, which notes each call against the row whose code makes it (jit/ir_effects.h):
// no function address of its own, and every emitted call goes through it. (The address table
// itself is jit/runtime_helpers.cpp's.)
TEST(Layering, TheCodeGeneratorCallsRuntimeFunctionsThroughTheirRows) {
    const fs::path root = TARVIK_SOURCE_DIR;
    const char* const files[] = {"jit/codegen.cpp",  "jit/translate.cpp", "jit/translate_emit.cpp",
                                 "jit/loop_fields.cpp", "jit/inline.cpp", "jit/resolve.cpp",
                                 "jit/regalloc.cpp", "jit/x64_emit.cpp"};
    std::string report;
    unsigned calls = 0;
    for (const char* name : files) {
        std::ifstream in(root / name);
        ASSERT_TRUE(in.good()) << name;
        std::string line;
        for (unsigned n = 1; std::getline(in, line); n++) {
            const size_t comment = line.find("//");
            const std::string code = comment == std::string::npos ? line : line.substr(0, comment);
            const bool through_rows = code.find("runtime_call(") != std::string::npos;
            if (code.find("(&jit_") != std::string::npos || code.find("JIT_HELPER_TABLE[") != std::string::npos ||
                code.find("EXIT_THUNKS[") != std::string::npos) {
                if (!through_rows) report += std::string(name) + ":" + std::to_string(n) + ": " + line + "\n";
            }
            if (code.find("x64_call_absolute(") != std::string::npos && code.find("void x64_call") == std::string::npos) {
                calls++;
                // x64_emit.cpp's emitters call what their caller hands them.
                const bool handed = std::string(name) == "jit/x64_emit.cpp";
                if (!through_rows && !handed) report += std::string(name) + ":" + std::to_string(n) + ": " + line + "\n";
            }
        }
    }
    EXPECT_GT(calls, 10u);  // the scan sees the emitted calls
    EXPECT_TRUE(report.empty()) << report;
}

// Every top folder that holds the system's sources has a layer, and each layer names only
// folders listed before it.
TEST(Layering, EveryTopFolderHasALayer) {
    const fs::path root = TARVIK_SOURCE_DIR;
    const std::set<std::string> outside = {"tests", "bench", "examples", "include", "cmake", "scripts", "docs"};
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_directory() || name[0] == '.' || name.rfind("build", 0) == 0 || outside.count(name)) continue;
        bool sources = false;
        for (const auto& f : fs::recursive_directory_iterator(entry.path())) {
            if (f.is_regular_file() && is_source(f.path())) sources = true;
        }
        if (sources) {
            EXPECT_NE(layer_of(name), nullptr) << name << "/ has no layer in LAYERS";
        }
    }
    for (size_t i = 0; i < std::size(LAYERS); i++) {
        for (const std::string& b : LAYERS[i].below)
            EXPECT_LT(layer_index(b), int(i)) << LAYERS[i].folder << " names " << b << ", which is not below it";
        for (const std::string& p : LAYERS[i].partly) EXPECT_TRUE(LAYERS[i].below.count(p)) << p;
    }
}

// Every runtime sub-folder and file directly in runtime/ has a floor, and every listed
// exception still names a real include (a stale entry would hide a new one).
TEST(Layering, RuntimeFloorsCoverTheTreeAndTheExceptionsAreReal) {
    const fs::path root = TARVIK_SOURCE_DIR;
    for (const auto& entry : fs::directory_iterator(root / "runtime")) {
        const std::string name = entry.path().filename().string();
        const std::string floor = entry.is_directory() ? name : name.substr(0, name.find('.'));
        EXPECT_GE(runtime_floor_index(floor), 0) << "runtime/" << name << " has no floor";
    }
    const std::vector<Include> includes = scan_includes(root);
    for (const Exception& e : RUNTIME_EXCEPTIONS) {
        bool found = false;
        for (const Include& inc : includes) found = found || (inc.file == e.file && inc.included == e.included);
        EXPECT_TRUE(found) << "stale exception: " << e.file << " -> " << e.included;
        EXPECT_GT(runtime_floor_index(runtime_floor(e.included)), runtime_floor_index(runtime_floor(e.file)))
            << "not upward: " << e.file << " -> " << e.included;
    }
}

TEST(Layering, TheRulesCatchWhatTheyShould) {
    struct Case {
        const char* file;
        const char* included;
        bool allowed;
    } cases[] = {
        {"platform/raw_console.cpp", "platform/platform.h", true},
        {"platform/terminal.cpp", "runtime/errors/diag.h", false},
        {"runtime/sched/vm.cpp", "platform/signals.h", true},
        {"runtime/sched/vm.cpp", "driver/options.h", false},
        {"runtime/vm_modules/natives_vm.cpp", "compiler/driver.h", false},  // the compile seam instead
        {"runtime/natives/registry.cpp", "lib/core/regex_engine.h", false},
        {"runtime/exec/interp.cpp", "jit/ir.h", false},  // the JIT seam instead
        {"runtime/sched/vm.cpp", "debugger/debugger.h", false},  // the debugger seam instead
        {"compiler/codegen.cpp", "runtime/bytecode/opcodes.h", true},
        {"compiler/codegen.cpp", "jit/ir.h", true},
        {"compiler/driver.cpp", "driver/run.h", false},
        {"compiler/driver.cpp", "lib/core/regex_engine.h", false},  // the compiler reads no library module
        {"compiler/driver.cpp", "bytecode_file/tvx_reader.h", false},  // side by side
        {"bytecode_file/tvx_reader.cpp", "compiler/ast.h", false},
        {"bytecode_file/tvx_reader.cpp", "jit/ir.h", true},
        {"bytecode_file/tvx_signature.cpp", "lib/mathcrypto/eddsa.h", true},
        {"bytecode_file/tvx_writer.cpp", "modules/module_loader.h", false},
        {"jit/ir.cpp", "runtime/values/value.h", true},
        {"jit/intrinsics.cpp", "lib/mathcrypto/math_functions.h", true},
        {"jit/intrinsics.cpp", "lib/mathcrypto/hash_digest.h", false},
        {"jit/helpers.cpp", "runtime/native_api.h", true},
        {"jit/helpers.cpp", "runtime/exec/element.h", true},
        {"jit/codegen_internal.h", "runtime/kinds/fiber.h", true},
        {"jit/ir.cpp", "runtime/kinds/fiber.h", false},  // only the code generator reads records
        {"jit/helpers.cpp", "runtime/semantics/operators.h", true},
        {"jit/compile.cpp", "runtime/seams.h", true},
        {"jit/helpers.cpp", "runtime/exec/interp.h", false},
        {"jit/helpers.cpp", "runtime/kinds/fiber.h", false},
        {"jit/ir.cpp", "debugger/debugger.h", false},
        {"jit/ir.cpp", "modules/module_loader.h", false},
        {"runtime/kinds/function.h", "jit/ir.h", false},
        {"runtime/bytecode/chunk.h", "debugger/debugger.h", false},
        {"bytecode_file/tvx_reader.cpp", "lib/core/json_reader.h", false},
        {"bytecode_file/tvx_reader.cpp", "runtime/bytecode/validate.h", true},
        {"platform/raw_console.cpp", "lib/core/regex_engine.h", false},
        {"platform/raw_console.cpp", "jit/ir.h", false},
        {"debugger/variables.cpp", "runtime/kinds/frame.h", true},
        {"debugger/prompt.cpp", "platform/raw_console.h", true},
        {"jit/ir.cpp", "compiler/ast.h", false},
        {"jit/ir.cpp", "bytecode_file/tvx_reader.h", false},
        {"lib/core/array.cpp", "jit/ir.h", false},
        {"lib/core/regex.cpp", "runtime/native_api.h", true},
        {"lib/core/regex.cpp", "lib/core/regex_engine.h", true},
        {"lib/core/regex.cpp", "runtime/text/strbuf.h", false},
        {"lib/core/regex.cpp", "runtime/exec/interp.h", false},
        {"lib/core/regex.cpp", "lib/mathcrypto/hash_digest.h", false},
        {"lib/mathcrypto/crypto_hmac.cpp", "runtime/native_api.h", true},
        {"lib/mathcrypto/crypto_hmac.cpp", "runtime/text/sha256.h", false},  // through the API
        {"lib/core/string.cpp", "runtime/text/unicode_case.h", false},
        {"lib/core/regex_engine.h", "runtime/values/value.h", false},
        {"lib/core/array.cpp", "runtime/native_api_core.h", false},  // only through native_api.h
        {"lib/core/array_sort.cpp", "runtime/kinds/array.h", false},
        {"lib/core/object.cpp", "runtime/kinds/object_table.h", false},
        {"lib/core/class.cpp", "runtime/kinds/class.h", false},
        {"lib/core/json.cpp", "runtime/semantics/compare.h", false},
        {"lib/system/file.cpp", "runtime/sched/tracked_files.h", false},
        {"lib/system/net.cpp", "runtime/sched/io_pool.h", false},
        {"lib/system/debug.cpp", "runtime/errors/diag.h", false},
        {"lib/system/debug.cpp", "runtime/kinds/heap.h", false},
        // The API header sees its own types and pure helpers, nothing behind them.
        {"runtime/native_api.h", "runtime/native_api_core.h", true},
        {"runtime/native_api.h", "runtime/values/value.h", true},
        {"runtime/native_api.h", "runtime/text/utf8.h", true},
        {"runtime/native_api.h", "runtime/kinds/array.h", false},
        {"runtime/native_api.h", "runtime/errors/error.h", false},
        {"runtime/native_api.h", "runtime/sched/io_pool.h", false},
        {"runtime/native_api_core.h", "runtime/kinds/heap.h", false},
        {"runtime/native_api.cpp", "runtime/exec/interp.h", true},  // the API's implementation
        {"runtime/kinds/array.h", "runtime/native_api_core.h", true},
        {"runtime/errors/error.h", "runtime/native_api_core.h", true},
        {"lib/system/file.cpp", "compiler/ast.h", false},
        {"lib/system/file.cpp", "driver/options.h", false},
        {"modules/module_loader.cpp", "lib/system/http_get.h", true},
        {"modules/module_loader.cpp", "bytecode_file/tvx_reader.h", true},
        {"modules/module_loader.cpp", "driver/run.h", false},
        {"modules/module_loader.cpp", "debugger/debugger.h", false},
        {"runtime/vm_modules/natives_vm.cpp", "modules/module_loader.h", false},
        {"compiler/analyzer.cpp", "modules/module_loader.h", false},
        {"debugger/debugger.cpp", "compiler/driver.h", true},
        {"debugger/debugger.cpp", "modules/module_loader.h", true},
        {"debugger/debugger.cpp", "driver/run.h", false},
        {"driver/run.cpp", "compiler/driver.h", true},
        {"driver/run.cpp", "runtime/sched/vm.h", true},
        {"driver/run.cpp", "lib/mathcrypto/eddsa.h", true},
        {"driver/run.cpp", "modules/module_loader.h", true},
        {"driver/run.cpp", "debugger/debugger.h", true},
        {"runtime/kinds/heap.cpp", "tests/unit/tasm.h", false},
        {"lib/mathcrypto/crypto_hmac.cpp", "sodium.h", true},
        // Floors inside the runtime.
        {"runtime/kinds/string_cells.cpp", "runtime/text/hash.h", true},
        {"runtime/text/hash_functions.cpp", "runtime/errors/error.h", true},
        {"runtime/errors/error.cpp", "runtime/kinds/fiber.h", false},
        {"runtime/errors/exit_status.cpp", "runtime/sched/vm.h", false},
        {"runtime/values/value.cpp", "runtime/kinds/heap.h", false},
        {"runtime/kinds/class_records.cpp", "runtime/semantics/convert.h", false},
        {"runtime/kinds/heap.cpp", "runtime/semantics/convert.h", true},  // a listed exception
        {"runtime/kinds/function.h", "runtime/bytecode/chunk.h", false},  // only the .cpp is listed
        {"runtime/bytecode/validate.cpp", "runtime/natives/registry.h", true},
        {"runtime/semantics/value_conversions.cpp", "runtime/natives/registry.h", true},
        {"runtime/exec/raise.cpp", "runtime/kinds/fiber.h", true},
        {"runtime/sched/vm.cpp", "runtime/native_api.h", false},
        {"runtime/vm_modules/natives_vm.cpp", "runtime/native_api.h", true},
        {"runtime/native_api.cpp", "runtime/vm_modules/natives_vm.cpp", false},
        {"runtime/kinds/class_records.cpp", "runtime/seams.h", true},
        {"runtime/seams.cpp", "runtime/errors/error.h", false},
        {"runtime/newfloor/x.cpp", "runtime/values/value.h", false},  // every folder needs a floor
    };
    for (const Case& c : cases)
        EXPECT_EQ(violation({c.file, 1, c.included}).empty(), c.allowed) << c.file << " -> " << c.included;
}

}  // namespace
