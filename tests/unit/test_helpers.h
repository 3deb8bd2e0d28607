// Helpers shared by the unit tests: reading values back as text, building values from
// literals, looking up a native by module and function number, hex fixtures, the thread's CPU
// time.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "lib/mathcrypto/util_encoding.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/natives/builtin_modules.h"
#include "runtime/semantics/convert.h"
#include "runtime/text/hash.h"
#include "runtime/exec/exception.h"
#include "runtime/values/value.h"

namespace tarvik::test {

// CPU time of the calling thread in milliseconds. Bounds on the work a call does use it rather
// than the wall clock, which also counts the time a busy machine kept the thread waiting for a
// processor.
inline double thread_cpu_ms() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// A small seeded generator (xorshift64) for tests that build random cases reproducibly:
// next(bound) gives a number below bound.
struct XorShift {
    u64 seed;
    u32 operator()(u32 bound) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return u32(seed % bound);
    }
};

// An array nested `depth` levels deep, made by appends alone: [[[...[]...]]].
inline Value nested_array(u32 depth) {
    Value inner = new_array(0);
    for (u32 i = 1; i < depth; i++) {
        Value outer = new_array(1);
        array_push(outer, inner, 0);
        inner = outer;
    }
    return inner;
}

// The bytes of a string value; "<not a string>" for anything else, so a comparison with the
// expected text fails and shows why.
inline std::string text_of(Value v) {
    return is_string(v) ? std::string(string_chars(v), string_length(v)) : std::string("<not a string>");
}

// A new string value (owned).
inline Value str(const char* s) { return new_string(s); }

// The type name and printed form of a value, for failure messages.
inline std::string describe(Value v) {
    char buffer[64];
    return std::string(type_name_of(v)) + " " + value_to_cstring(v, buffer, sizeof buffer);
}

// The message of an exception instance (its Error member); empty when it has none.
inline std::string error_text(Value exception) {
    Value t = get_member_by_hash(exception, HASH_ERROR);
    return is_string(t) ? std::string(string_chars(t), string_length(t)) : std::string();
}

// A character in a boxed cell, as values arrive from places that box them. The cells are
// static and reused in turn, so at most eight are alive at once.
inline Value boxed_char(u32 cp) {
    static HeapCell cells[8];
    static int next = 0;
    HeapCell* c = &cells[next++ % 8];
    *c = HeapCell{CELL_STATIC, 0xFFFFFFFFu, TYPE_CHAR, 0, cp, 0};
    return cell_value(c);
}

// An array of these integers (owned).
inline Value int_array(std::initializer_list<i64> items) {
    Value a = new_array(i32(items.size()));
    for (i64 v : items) array_push(a, new_int(v), 0);
    return a;
}

// A module's own row for function number fn (usable before the runtime fills its lookups).
inline NativeEntry* native_entry(u32 module, u32 fn) { return &BUILTIN_MODULE_TABLE[module]->entries[fn]; }

using Bytes = std::vector<uint8_t>;

// The bytes of a hex text (the test fails on a malformed fixture).
inline Bytes from_hex(const std::string& s) {
    Bytes b(s.size() / 2);
    EXPECT_TRUE(hex_decode(s.data(), s.size(), b.data()));
    return b;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
    std::string s(2 * n, '\0');
    hex_encode(p, n, s.data(), false);
    return s;
}

// Clears a raised state left on a fiber by a test: the flag and the pending exception.
inline void clear_raised(FiberRecord* f) {
    f->flags &= u8(~FIBER_RAISED);
    release_value(f->pending_exception);
    f->pending_exception = 0;
}

// A fiber record made the current fiber for a test, with its stack as the operand stack.
// handler_top 0 stands for an active try block, so raises become pending exceptions instead
// of ending the test process; -1 is a fiber without any handler.
struct CurrentFiber {
    FiberRecord* rec;
    explicit CurrentFiber(i32 handler_top = 0, u32 id = 42) {
        rec = new_fiber_record(8, 64);
        rec->id = id;
        rec->handler_top = handler_top;
        rec->state = FIBER_STATE_RUNNING;
        Value fiber = new_fiber_cell(rec);
        set_current_fiber(fiber);
        release_value(fiber);  // the current-fiber reference keeps it
        install_fiber_stack(rec, 0);
    }
    CurrentFiber(const CurrentFiber&) = delete;
    CurrentFiber& operator=(const CurrentFiber&) = delete;
    CallFrame* push_frame(Chunk* chunk, u32 ip, u32 line, const char* name) {
        EXPECT_TRUE(fiber_frame_room(rec));
        CallFrame* f = rec->frames[rec->frame_count++];
        f->chunk = chunk;
        f->ip = ip;
        f->line = line;
        f->function_name = name;
        return f;
    }
    Value pending() const { return rec->pending_exception; }
    ~CurrentFiber() {
        release_value(rec->pending_exception);
        rec->pending_exception = 0;
        reset_fiber();
        set_current_fiber(0);
        operand_stack = {nullptr, 0, 0, nullptr};
    }
};

// Short makers for tables of operand values: each returns an owned value; containers take
// over the values they are given.
namespace make {

inline Value I(i64 n) { return new_int(n); }
inline Value F(f64 d) { return new_float(d); }
inline Value S(const char* s) { return new_string(s); }
inline Value C(u32 cp) { return make_char(cp); }
inline Value B(bool b) { return make_bool(b); }

// An array of these values.
inline Value A(std::initializer_list<Value> items) {
    Value a = new_array(i32(items.size()));
    for (Value v : items) array_push(a, v, 0);
    return a;
}

// A typed array of these numbers.
inline Value T(std::initializer_list<f64> items) {
    Value a = new_typed_array(i32(items.size()));
    for (f64 d : items) array_push(a, new_float(d), 0);
    return a;
}

// An object with these keys and values, in order.
inline Value O(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value o = new_object();
    for (const auto& [key, value] : entries) {
        Value k = new_string(key);
        object_table_set(object_table_of(o), k, string_hash(k), value, 1);
    }
    return o;
}

}  // namespace make

// ---- Fuzz regressions ------------------------------------------------------------------

// One kept input of a fuzz target.
struct SavedInput {
    std::string name;  // the file's path, for failure messages
    std::string data;
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(data.data()); }
};

// The inputs kept for fuzz target `target` (tests/fuzz/regressions/TARGET/), each read whole;
// empty when none are kept. Hidden files are passed over.
inline std::vector<SavedInput> saved_fuzz_inputs(const char* target) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(TARVIK_SOURCE_DIR "/tests") / "fuzz" / "regressions" / target;
    std::vector<SavedInput> inputs;
    if (!fs::exists(dir)) return inputs;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
        std::ifstream in(entry.path(), std::ios::binary);
        inputs.push_back({entry.path().string(),
                          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
    }
    return inputs;
}

// ---- The executable as a child process ---------------------------------------------------

// tarvikvm next to this test binary; empty when it is not there.
inline std::string tarvikvm_path() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/'));
    const std::string path = dir + "/tarvikvm";
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

struct ChildRun {
    int status;  // the exit status; -1 when the command could not run or did not exit
    std::string out;
};

// Runs a shell command line and collects its standard output (standard error goes where the
// line sends it).
inline ChildRun run_child(const std::string& command) {
    ChildRun r{-1, ""};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[512];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, got);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace tarvik::test
