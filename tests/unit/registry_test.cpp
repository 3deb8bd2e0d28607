// The built-in module registry: the 38 module rows, their entry cells, the lookups and the
// stand-in that natives not yet written raise through.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>
#include <string>

#include "runtime/natives/builtin_modules.h"
#include "runtime/errors/error.h"
#include "runtime/text/hash.h"
#include "runtime/natives/registry.h"
#include "runtime/kinds/string.h"

using namespace tarvik;

namespace {

constexpr u32 NATIVE_FLAG_BITS = NATIVE_PURE | NATIVE_HEAP_RESULT | NATIVE_JIT_CALLABLE;

bool is_constant(const NativeEntry& e) { return e.type != TYPE_BUILTIN; }

class BuiltinModuleTables : public ::testing::Test {
protected:
    static const NativeEntry* entry(const char* module, const char* name) {
        i32 m = find_builtin_module(module);
        if (m < 0) return nullptr;
        i32 f = find_builtin_function(m, name);
        return f < 0 ? nullptr : builtin_entry(u32(m), u32(f));
    }
};

}  // namespace

TEST_F(BuiltinModuleTables, ModuleNumbersNamesAndEntryCounts) {
    struct Row {
        const char* name;
        i64 entries, natives, constants;
    } rows[BUILTIN_MODULE_COUNT] = {
        {"Object", 24, 24, 0},    {"VM", 16, 16, 0},         {"Array", 59, 59, 0},
        {"Hash", 12, 12, 0},      {"HttpUtil", 12, 12, 0},   {"Json", 14, 14, 0},
        {"Math", 149, 114, 35},   {"Net", 24, 24, 0},        {"Util", 23, 23, 0},
        {"String", 57, 56, 1},    {"Stream", 57, 57, 0},     {"Timers", 6, 6, 0},
        {"Console", 31, 25, 6},   {"Debug", 9, 9, 0},        {"File", 30, 30, 0},
        {"Path", 15, 15, 0},      {"Directory", 13, 13, 0},  {"Time", 24, 24, 0},
        {"Os", 30, 30, 0},        {"Buffer", 45, 45, 0},     {"Regex", 7, 7, 0},
        {"Fiber", 22, 15, 7},     {"Scheduler", 2, 2, 0},    {"Collections", 8, 8, 0},
        {"Memory", 35, 35, 0},    {"Event", 6, 6, 0},        {"Compress", 2, 2, 0},
        {"Archive", 3, 3, 0},     {"Crypto", 13, 13, 0},     {"Convert", 25, 25, 0},
        {"Class", 19, 19, 0},     {"Ffi", 12, 9, 3},         {"Gfx", 5, 5, 0},
        {"FileWatch", 2, 2, 0},   {"Type", 47, 23, 24},      {"Char", 20, 20, 0},
        {"Tls", 14, 14, 0},       {"Random", 1, 1, 0},
    };
    i64 entries = 0, natives = 0, constants = 0, pure = 0, heap = 0, jit = 0;
    for (u32 m = 0; m < BUILTIN_MODULE_COUNT; m++) {
        const NativeModule* mod = BUILTIN_MODULE_TABLE[m];
        ASSERT_NE(mod, nullptr) << m;
        EXPECT_EQ(BuiltinModules[m], mod) << m;
        EXPECT_STREQ(mod->name, rows[m].name) << m;
        EXPECT_EQ(mod->count, rows[m].entries) << rows[m].name;
        i64 n = 0, c = 0;
        for (i64 i = 0; i < mod->count; i++) {
            const NativeEntry& e = mod->entries[i];
            (is_constant(e) ? c : n)++;
            pure += (e.flags & NATIVE_PURE) != 0;
            heap += (e.flags & NATIVE_HEAP_RESULT) != 0;
            jit += (e.flags & NATIVE_JIT_CALLABLE) != 0;
        }
        EXPECT_EQ(n, rows[m].natives) << rows[m].name;
        EXPECT_EQ(c, rows[m].constants) << rows[m].name;
        // The shapes the module tables are checked against when they are built.
        EXPECT_EQ(BUILTIN_MODULE_SHAPES[m].natives, rows[m].natives) << rows[m].name;
        EXPECT_EQ(BUILTIN_MODULE_SHAPES[m].constants, rows[m].constants) << rows[m].name;
        entries += mod->count;
        natives += n;
        constants += c;
    }
    EXPECT_EQ(entries, 893);
    EXPECT_EQ(natives, 817);
    EXPECT_EQ(constants, 76);
    EXPECT_EQ(pure, 307);
    EXPECT_EQ(heap, 73);
    EXPECT_EQ(jit, 89);

    // The module enumeration agrees with the rows.
    EXPECT_EQ(BUILTIN_MODULE_TABLE[MODULE_NUMBER_OBJECT], &MODULE_OBJECT);
    EXPECT_EQ(BUILTIN_MODULE_TABLE[MODULE_NUMBER_MATH], &MODULE_MATH);
    EXPECT_EQ(BUILTIN_MODULE_TABLE[MODULE_NUMBER_FIBER], &MODULE_FIBER);
    EXPECT_EQ(BUILTIN_MODULE_TABLE[MODULE_NUMBER_RANDOM], &MODULE_RANDOM);
}

TEST_F(BuiltinModuleTables, EveryEntryCellIsWellFormed) {
    for (u32 m = 0; m < BUILTIN_MODULE_COUNT; m++) {
        const NativeModule* mod = BUILTIN_MODULE_TABLE[m];
        std::set<std::string> seen;
        for (i64 i = 0; i < mod->count; i++) {
            const NativeEntry& e = mod->entries[i];
            const char* name = mod->names[i];
            ASSERT_NE(name, nullptr);
            std::string where = std::string(mod->name) + "." + name;
            EXPECT_NE(name[0], '\0') << where;
            EXPECT_TRUE(seen.insert(name).second) << "duplicate name " << where;
            EXPECT_TRUE(e.flags & CELL_STATIC) << where;
            EXPECT_EQ(e.ref_count, 0u) << where;
            if (is_constant(e)) {
                EXPECT_EQ(e.flags, u32(CELL_STATIC)) << where;
                EXPECT_TRUE(e.type == TYPE_INT || e.type == TYPE_FLOAT || e.type == TYPE_STRING) << where;
                if (e.type != TYPE_STRING) {
                    EXPECT_EQ(e.count, 0u) << where;
                    EXPECT_EQ(e.payload, 0u) << where;
                }
                continue;
            }
            // A native: no point in its name (the compiler splits a path at its first point).
            EXPECT_EQ(strchr(name, '.'), nullptr) << where;
            EXPECT_EQ(e.flags & ~(u32(CELL_STATIC) | NATIVE_FLAG_BITS), 0u) << where;
            EXPECT_NE(e.word, 0u) << where;
            ASSERT_NE(e.payload, 0u) << where;
            EXPECT_EQ(e.count >> 16, 0u) << where;
            u32 required = native_required_args(&e), optional = native_optional_args(&e);
            bool variadic = optional == NATIVE_VARIADIC;
            EXPECT_TRUE(variadic || required + optional <= 17) << where;
            EXPECT_LE(required, 16u) << where;
            const NativeSignature* sig = native_signature(&e);
            // A required parameter word of 0 would make the analyzer refuse every argument.
            for (u32 p = 1; p <= 7 && p <= required; p++) EXPECT_NE(sig->masks[p], 0u) << where << " word " << p;
            // Words after the last parameter stay 0.
            if (!variadic) {
                for (u32 p = required + optional + 1; p <= 7; p++) EXPECT_EQ(sig->masks[p], 0u) << where << " word " << p;
            }
            // The method-flag bits of word 7 belong to run-time methods, never to registry rows.
            if (required + optional < 7 && !variadic) {
                EXPECT_EQ(sig->masks[7] & (NATIVE_SIG_ASYNC | NATIVE_SIG_RECEIVER | NATIVE_SIG_STATIC), 0u) << where;
            }
            // Word 7 of a row reads as no flags: a seventh parameter's type (Path.Combine's
            // any) never looks like method flags, and all seven words are typed.
            EXPECT_EQ(native_method_flags(&e), 0u) << where;
            EXPECT_EQ(native_typed_parameter_words(sig), 7u) << where;
        }
    }
}

TEST_F(BuiltinModuleTables, LookupsByNameAndNumber) {
    for (u32 m = 0; m < BUILTIN_MODULE_COUNT; m++) {
        const NativeModule* mod = BUILTIN_MODULE_TABLE[m];
        EXPECT_EQ(find_builtin_module(mod->name), i32(m));
        EXPECT_EQ(builtin_module(m), mod);
        for (i64 i = 0; i < mod->count; i++) {
            EXPECT_EQ(find_builtin_function(i32(m), mod->names[i]), i32(i)) << mod->name << "." << mod->names[i];
            EXPECT_EQ(builtin_entry(m, u32(i)), &mod->entries[i]);
            std::string full = std::string(mod->name) + "." + mod->names[i];
            EXPECT_EQ(builtin_name(&mod->entries[i]), full);
        }
        EXPECT_EQ(builtin_entry(m, u32(mod->count)), nullptr);
    }
    EXPECT_EQ(builtin_module(BUILTIN_MODULE_COUNT), nullptr);
    EXPECT_EQ(builtin_entry(BUILTIN_MODULE_COUNT, 0), nullptr);

    struct Case {
        const char* module;
        const char* name;
        i32 module_number, function_number;
    } cases[] = {
        {"Object", "Clone", 0, 0},          {"VM", "Import", 1, 0},
        {"VM", "RaiseSignal", 1, 15},       {"Array", "ReduceRight", 2, 58},
        {"Math", "Sin", 6, 12},             {"Math", "Random", 6, 24},
        {"Math", "IsClose", 6, 70},         {"Math", "PI", 6, 114},
        {"Math", "FloatLowest", 6, 148},    {"String", "Empty", 9, 56},
        {"Console", "ConsoleColor.Cyan", 12, 30}, {"Fiber", "Status.New", 21, 15},
        {"Fiber", "Status.WaitFiber", 21, 21},    {"Event", "Set", 25, 2},
        {"Ffi", "GLOBAL", 31, 11},          {"Type", "Is", 34, 24},
        {"Type", "IsModule", 34, 46},       {"Random", "New", 37, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_builtin_module(c.module), c.module_number) << c.module;
        EXPECT_EQ(find_builtin_function(c.module_number, c.name), c.function_number) << c.module << "." << c.name;
    }

    // Names compare case-sensitively and exactly.
    EXPECT_EQ(find_builtin_module("math"), -1);
    EXPECT_EQ(find_builtin_module("Maths"), -1);
    EXPECT_EQ(find_builtin_module(""), -1);
    EXPECT_EQ(find_builtin_function(6, "sin"), -1);
    EXPECT_EQ(find_builtin_function(6, "Exp2"), -1);  // a JIT table row, not a registry entry
    EXPECT_EQ(find_builtin_function(21, "Status"), 3);
    EXPECT_EQ(find_builtin_function(-1, "Sin"), -1);
    EXPECT_EQ(find_builtin_function(38, "Sin"), -1);

    EXPECT_STREQ(builtin_name(builtin_entry(6, 0)), "Math.Abs");
    EXPECT_STREQ(builtin_name(&NilCell), "<unknown builtin>");
}

TEST_F(BuiltinModuleTables, SignaturesAndArgumentCounts) {
    constexpr u32 V = NATIVE_VARIADIC;
    constexpr u32 ANY = TYPE_ANY;
    struct Case {
        const char* module;
        const char* name;
        u32 flags, required, optional;
        u32 masks[8];
    } cases[] = {
        {"VM", "Import", 0, 2, 1, {TYPE_MODULE, TYPE_STRING, TYPE_STRING, 0}},
        {"VM", "Compile", 0, 1, V, {TYPE_FUNCTION, TYPE_STRING, 0}},
        {"VM", "OnSignal", 0, 2, 0,
         {TYPE_BOOL, TYPE_INT, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_BOUND_METHOD | TYPE_FFI_FUNCTION}},
        {"VM", "GetModuleInfo", 0, 1, 0, {TYPE_NIL | TYPE_OBJECT, TYPE_STRING}},
        {"Timers", "SetTimeout", 0, 2, 0, {TYPE_NIL | TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_FUNCTION}},
        {"Fiber", "Resume", 0, 1, 1, {ANY, TYPE_NIL | TYPE_FIBER, ANY}},
        {"Scheduler", "Schedule", 0, 1, 0, {TYPE_NIL, TYPE_FIBER}},
        {"Event", "Set", NATIVE_JIT_CALLABLE, 1, 1, {TYPE_NIL, TYPE_INT, 0}},
        {"Math", "Sin", NATIVE_PURE, 1, 0, {TYPE_FLOAT, TYPE_INT | TYPE_FLOAT}},
        {"Math", "IsClose", NATIVE_PURE, 2, 2, {TYPE_BOOL, 0xC, 0xC, 0xC, 0xC}},
        {"Math", "RandChoice", 0, 1, 0, {0x8000000, TYPE_ARRAY}},
        {"Math", "VecScale", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, {0x44, TYPE_ARRAY, 0xC}},
        {"Math", "RandomInt", NATIVE_JIT_CALLABLE, 2, 0, {TYPE_INT, 0xC, 0xC}},
        {"Random", "New", 0, 0, 1, {TYPE_INSTANCE, TYPE_INT}},
        {"String", "Format", NATIVE_PURE, 1, V, {TYPE_STRING, TYPE_STRING}},
        {"String", "Utf8Concat", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 4, {TYPE_STRING, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A}},
        {"Path", "Combine", 0, 2, 15, {TYPE_STRING, TYPE_STRING, TYPE_STRING, ANY, ANY, ANY, ANY, ANY}},
        {"Util", "Coalesce", NATIVE_PURE, 1, V, {ANY, ANY, ANY, ANY, ANY, ANY, ANY, 0}},
        {"Util", "Uuid", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 0, 0, {TYPE_STRING}},
        {"Array", "ProcessCallback", 0, 4, 0, {TYPE_NIL, 0x830000, TYPE_ARRAY, TYPE_INT, 0x830000}},
        {"Array", "Select", 0, 2, 0, {TYPE_ARRAY, TYPE_ARRAY, 0x930000}},
        {"Buffer", "Create", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, {TYPE_BLOCK, TYPE_INT, TYPE_INT}},
        {"Memory", "Read8", NATIVE_JIT_CALLABLE, 1, 1, {TYPE_INT, 0x200118, TYPE_INT}},
        {"Crypto", "Argon2", 0, 2, 2, {TYPE_STRING, 0x110, 0x110, TYPE_INT, TYPE_INT}},
        {"Class", "Invoke", 0, 2, V, {ANY, TYPE_CLASS | TYPE_INSTANCE, TYPE_STRING}},
        {"Debug", "Assert", 0, 2, 1, {0, ANY, ANY, TYPE_STRING}},
        {"Object", "Keys", 0, 1, 0, {TYPE_ARRAY, TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE}},
        {"Convert", "ToString", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, {TYPE_STRING, 0x9F}},
        {"Time", "Format", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 1, {TYPE_STRING, TYPE_INT, TYPE_STRING}},
        {"Console", "WriteLine", 0, 1, V, {TYPE_NIL, ANY}},
        {"Gfx", "HSL", NATIVE_PURE, 3, 0, {TYPE_INT, TYPE_FLOAT, TYPE_FLOAT, TYPE_FLOAT}},
        {"Tls", "Connect", 0, 2, 3, {TYPE_INT, TYPE_STRING, TYPE_INT, TYPE_BOOL, TYPE_INT, TYPE_OBJECT}},
    };
    for (const Case& c : cases) {
        const NativeEntry* e = entry(c.module, c.name);
        ASSERT_NE(e, nullptr) << c.module << "." << c.name;
        EXPECT_TRUE(native_entry_is_function(e)) << c.name;
        EXPECT_EQ(e->flags, u32(CELL_STATIC) | c.flags) << c.module << "." << c.name;
        EXPECT_EQ(native_required_args(e), c.required) << c.module << "." << c.name;
        EXPECT_EQ(native_optional_args(e), c.optional) << c.module << "." << c.name;
        for (u32 w = 0; w < 8; w++)
            EXPECT_EQ(native_signature(e)->masks[w], c.masks[w]) << c.module << "." << c.name << " word " << w;
    }
    // Entries of one shape share one signature.
    EXPECT_EQ(native_signature(entry("Math", "Sin")), native_signature(entry("Math", "Cos")));
}

TEST_F(BuiltinModuleTables, ConstantValues) {
    auto as_double = [](const NativeEntry* e) { return std::bit_cast<f64>(e->word); };
    auto as_int = [](const NativeEntry* e) { return i64(e->word); };

    struct FloatCase {
        const char* name;
        f64 value;
    } floats[] = {
        {"PI", std::numbers::pi},          {"TAU", 2 * std::numbers::pi},
        {"E", std::numbers::e},            {"Infinity", HUGE_VAL},
        {"Float32Min", FLT_MIN},           {"Float32Max", FLT_MAX},
        {"Float32Epsilon", FLT_EPSILON},   {"Float64Min", DBL_MIN},
        {"Float64Max", DBL_MAX},           {"Float64Epsilon", DBL_EPSILON},
        {"FloatMin", DBL_MIN},             {"FloatMax", DBL_MAX},
        {"FloatEpsilon", DBL_EPSILON},     {"Float32Lowest", -FLT_MAX},
        {"Float64Lowest", -DBL_MAX},       {"FloatLowest", -DBL_MAX},
    };
    for (const FloatCase& c : floats) {
        const NativeEntry* e = entry("Math", c.name);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->type, u32(TYPE_FLOAT)) << c.name;
        EXPECT_EQ(as_double(e), c.value) << c.name;
    }
    EXPECT_EQ(entry("Math", "PI")->word, 0x400921FB54442D18ull);
    EXPECT_EQ(entry("Math", "NaN")->word, 0x7FF8000000000000ull);
    EXPECT_TRUE(std::isnan(as_double(entry("Math", "NaN"))));

    struct IntCase {
        const char* module;
        const char* name;
        i64 value;
    } ints[] = {
        {"Math", "Int8Min", -128},             {"Math", "Int8Max", 127},
        {"Math", "Int16Min", -32768},          {"Math", "Int32Min", INT32_MIN},
        {"Math", "Int32Max", INT32_MAX},       {"Math", "Int64Min", INT64_MIN},
        {"Math", "IntMax", INT64_MAX},         {"Math", "UInt8Max", 255},
        {"Math", "UInt16Max", 65535},          {"Math", "UInt32Max", 4294967295LL},
        {"Math", "UInt64Min", 0},              {"Math", "UInt64Max", INT64_MAX},
        {"Fiber", "Status.New", 0},            {"Fiber", "Status.Running", 1},
        {"Fiber", "Status.Suspended", 2},      {"Fiber", "Status.Finished", 3},
        {"Fiber", "Status.WaitIO", 4},         {"Fiber", "Status.Yield", 5},
        {"Fiber", "Status.WaitFiber", 6},      {"Console", "ConsoleColor.Default", 0},
        {"Console", "ConsoleColor.Red", 31},   {"Console", "ConsoleColor.Yellow", 33},
        {"Console", "ConsoleColor.Cyan", 36},  {"Ffi", "LAZY", 0},
        {"Ffi", "NOW", 0},                     {"Ffi", "GLOBAL", 0},
        {"Type", "Nil", TYPE_NIL},             {"Type", "Stream", TYPE_STREAM},
        {"Type", "Pointer", TYPE_POINTER},     {"Type", "Number", TYPE_INT | TYPE_FLOAT},
        {"Type", "Numeric", 0x8E},             {"Type", "Callable", 0x930000},
        {"Type", "ObjectLike", TYPE_OBJECT | TYPE_MODULE | TYPE_CLASS | TYPE_INSTANCE},
    };
    for (const IntCase& c : ints) {
        const NativeEntry* e = entry(c.module, c.name);
        ASSERT_NE(e, nullptr) << c.module << "." << c.name;
        EXPECT_EQ(e->type, u32(TYPE_INT)) << c.name;
        EXPECT_EQ(as_int(e), c.value) << c.module << "." << c.name;
    }

    // A constant is its own value cell: reading it as a Value gives the number, and taking or
    // dropping references to it changes nothing.
    Value int8max = cell_value(entry("Math", "Int8Max"));
    EXPECT_TRUE(is_int(int8max));
    EXPECT_EQ(int_of(int8max), 127);
    Value pi = cell_value(entry("Math", "PI"));
    EXPECT_TRUE(is_float(pi));
    retain_value(pi);
    release_value(pi);
    EXPECT_EQ(as_cell(pi)->ref_count, 0u);
    EXPECT_EQ(float_of(pi), std::numbers::pi);

    // String.Empty: a string cell of length 0 whose bytes live outside the cell.
    Value empty = cell_value(entry("String", "Empty"));
    EXPECT_TRUE(is_string(empty));
    EXPECT_EQ(string_length(empty), 0u);
    EXPECT_FALSE(as_cell(empty)->flags & CELL_INLINE);
    EXPECT_STREQ(string_chars(empty), "");
    EXPECT_EQ(as_cell(empty)->word, 0xef46db3751d8e999ull);
    EXPECT_EQ(as_cell(empty)->word, xxhash64("", 0, 0));
}

TEST_F(BuiltinModuleTables, NativeNotYetWrittenRaisesRuntimeError) {
    // Every native's stand-in message names the native.
    for (u32 m = 0; m < BUILTIN_MODULE_COUNT; m++) {
        const NativeModule* mod = BUILTIN_MODULE_TABLE[m];
        for (i64 i = 0; i < mod->count; i++) {
            if (is_constant(mod->entries[i])) continue;
            ScopedErrorTrap trap;
            raise_native_unavailable(m, u32(i));
            EXPECT_TRUE(trap.raised());
            EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
            std::string expected = std::string("Native '") + mod->name + "." + mod->names[i] + "' is not available yet";
            EXPECT_EQ(last_unavailable_native_message(), expected);
        }
    }
}
