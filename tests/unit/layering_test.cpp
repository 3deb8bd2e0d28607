// The layers of the source tree, checked on every #include "..." line: platform/ at the bottom,
// then runtime/, then lib/, then jit/, then compiler/ and bytecode_file/ side by side, then
// modules/, and driver/ on top. A file may include its own layer and the layers below it,
// never one above; library modules reach the runtime through runtime/native_api.h only, and
// the runtime reaches the JIT only through its seam (runtime/seams.h). The few sanctioned
// exceptions are listed below with the reason for each.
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

// The folders that hold the system's sources, lowest layer first.
const char* const LAYERS[] = {"platform", "runtime", "lib", "jit", "compiler", "bytecode_file", "modules", "driver"};

// Which top folders a file in `from` may include.
bool layer_allows(const std::string& from, const std::string& to) {
    if (from == to) return true;
    if (from == "platform") return false;
    if (from == "runtime") return to == "platform";
    if (from == "compiler") return to == "runtime" || to == "platform" || to == "jit";
    if (from == "lib") return to == "platform";  // the runtime only through the sanctioned headers
    // The JIT reads chunks, values and the registry, and calls the library's engines.
    if (from == "jit") return to == "runtime" || to == "platform" || to == "lib";
    // The .tvx reader verifies and lists JIT IR; signatures use the library's EdDSA engine.
    if (from == "bytecode_file") return to == "runtime" || to == "platform" || to == "lib" || to == "jit";
    // The module loader reads files, compiles nothing and downloads through the library's
    // HTTP client; the runtime and the compiler reach it through hooks only.
    if (from == "modules")
        return to == "runtime" || to == "platform" || to == "compiler" || to == "lib" || to == "jit" ||
               to == "bytecode_file";
    if (from == "driver")
        return to == "runtime" || to == "platform" || to == "compiler" || to == "lib" || to == "modules" ||
               to == "jit" || to == "bytecode_file";
    return false;
}

// What a library file may include of the runtime besides runtime/native_api.h.
const std::set<std::string> LIB_RUNTIME_SANCTIONED = {
    // Fixed-width integer names and the Value word; engine headers that hold no Values use the
    // integer names the rest of the tree uses.
    "runtime/values/value.h",
    // The SHA-256 engine, shared with the fingerprints of files: engine files that take no
    // Values (HMAC) use it without the native API. Module files get it through native_api.h.
    "runtime/text/sha256.h",
    // Value-free Unicode tables and case functions, shared by the String and Char natives and
    // by generated code: one copy of the data for everyone.
    "runtime/text/unicode_case.h",
    "runtime/text/unicode_class.h",
};

struct Exception {
    const char* file;      // the including file, relative to the source tree
    const char* included;  // the included path
    const char* reason;
};

// Sanctioned crossings of the layers by single files. Keep this list short: each entry is a
// debt or has a reason. There are none today: the runtime reaches the compiler, the module
// loader, the JIT and the debugger only through its seams (runtime/seams.h).
const std::vector<Exception> EXCEPTIONS = {
};

bool sanctioned(const std::string& file, const std::string& included) {
    for (const Exception& e : EXCEPTIONS)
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
    for (const char* layer : LAYERS) {
        const fs::path dir = root / layer;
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
    if (std::find(std::begin(LAYERS), std::end(LAYERS), to) == std::end(LAYERS)) return {};  // a library's own header
    if (sanctioned(inc.file, inc.included)) return {};
    if (from == "lib" && to == "runtime") {
        if (inc.included == "runtime/native_api.h" || LIB_RUNTIME_SANCTIONED.count(inc.included)) return {};
        return "a library file reaches runtime internals (use runtime/native_api.h)";
    }
    if (from == "lib" && to == "lib" && lib_folder(inc.file) != lib_folder(inc.included))
        return "a library file includes another library folder's file";
    if (!layer_allows(from, to)) return from + "/ is below " + to + "/";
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

TEST(Layering, TheRulesCatchWhatTheyShould) {
    struct Case {
        const char* file;
        const char* included;
        bool allowed;
    } cases[] = {
        {"platform/console.cpp", "platform/platform.h", true},
        {"platform/terminal.cpp", "runtime/errors/diag.h", false},
        {"runtime/sched/vm.cpp", "platform/signals.h", true},
        {"runtime/sched/vm.cpp", "driver/tracked_files.h", false},
        {"runtime/natives/natives_vm.cpp", "compiler/driver.h", false},  // the compile hook instead
        {"runtime/natives/scheduler_natives.cpp", "compiler/driver.h", false},
        {"runtime/natives/registry.cpp", "lib/core/regex_engine.h", false},
        {"compiler/codegen.cpp", "runtime/bytecode/opcodes.h", true},
        {"compiler/driver.cpp", "driver/run.h", false},
        {"compiler/driver.cpp", "lib/core/regex_engine.h", false},
        {"lib/core/regex.cpp", "runtime/native_api.h", true},
        {"lib/core/regex.cpp", "lib/core/regex_engine.h", true},
        {"lib/core/regex.cpp", "runtime/text/strbuf.h", false},
        {"lib/core/regex.cpp", "runtime/exec/interp.h", false},
        {"lib/core/regex.cpp", "lib/mathcrypto/hash_digest.h", false},
        {"lib/mathcrypto/crypto_hmac.cpp", "runtime/text/sha256.h", true},
        {"lib/system/file.cpp", "compiler/ast.h", false},
        {"lib/system/file.cpp", "driver/options.h", false},
        {"driver/run.cpp", "compiler/driver.h", true},
        {"driver/run.cpp", "runtime/sched/vm.h", true},
        {"driver/run.cpp", "lib/mathcrypto/eddsa.h", true},
        {"runtime/values/heap.cpp", "tests/unit/tasm.h", false},
        {"modules/module_loader.cpp", "lib/system/http_get.h", true},
        {"modules/module_loader.cpp", "driver/run.h", false},
        {"runtime/natives/natives_vm.cpp", "modules/module_loader.h", false},
        {"compiler/analyzer.cpp", "modules/module_loader.h", false},
        {"driver/run.cpp", "modules/module_loader.h", true},
        {"lib/mathcrypto/crypto_hmac.cpp", "sodium.h", true},
        {"runtime/bytecode/chunk.cpp", "jit/ir.h", false},  // the runtime reaches the JIT through its seam
        {"lib/core/array.cpp", "jit/ir.h", false},
        {"jit/ir.cpp", "runtime/values/value.h", true},
        {"jit/ir.cpp", "compiler/ast.h", false},
        {"jit/ir.cpp", "bytecode_file/tvx_reader.h", false},
        {"compiler/codegen.cpp", "jit/ir.h", true},
        {"bytecode_file/tvx_reader.cpp", "jit/ir.h", true},
        {"bytecode_file/tvx_reader.cpp", "compiler/ast.h", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(violation({c.file, 1, c.included}).empty(), c.allowed) << c.file << " -> " << c.included;
}

}  // namespace
