// The library calls of lowered functions: JIT_BUILTINS against the live registry, the row
// lookup and the resolution of generic native calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/front/ast.h"
#include "compiler/jit_builtin_call.h"
#include "jit/builtins.h"
#include "jit/ir.h"
#include "runtime/natives/builtin_modules.h"
#include "runtime/natives/registry.h"

namespace tarvik {
namespace {

// The registry checks each module's table against the rows at compile time by module number;
// here every row's module and function names are looked up by text, as the lowering looks
// them up, so a row whose module name is misspelt shows too.
TEST(JitBuiltins, EveryRowNamesARegistryNativeThatTakesItsArguments) {
    EXPECT_EQ(JIT_BUILTIN_COUNT, 118u);  // the format's 120 rows without Math.Floor and Math.Ceil
    for (const JitBuiltinRow& row : JIT_BUILTINS) {
        const std::string name = std::string(row.module) + "." + row.function;
        const i32 module = find_builtin_module(row.module);
        ASSERT_GE(module, 0) << name;
        const i32 function = find_builtin_function(module, row.function);
        if (name == "Math.Exp2") {
            EXPECT_LT(function, 0) << "Math.Exp2 serves compiled code only";
            continue;
        }
        ASSERT_GE(function, 0) << name;
        const NativeEntry* entry = builtin_entry(u32(module), u32(function));
        ASSERT_TRUE(entry && native_entry_is_function(entry)) << name;
        EXPECT_GE(row.arity, native_required_args(entry)) << name;
        EXPECT_LE(row.arity, native_required_args(entry) + native_optional_args(entry)) << name;
        EXPECT_TRUE(entry->flags & (NATIVE_PURE | NATIVE_JIT_CALLABLE) || row.effect == JIT_BUILTIN_ALLOCATES) << name;
        // A float row's native gives a float, so both paths give the same kind of value.
        if (jit_builtin_result_kind(&row) == JIT_BUILTIN_RESULT_FLOAT) {
            EXPECT_EQ(native_signature(entry)->masks[0], u32(TYPE_FLOAT)) << name;
        }
    }
}

TEST(JitBuiltins, FindPicksTheRowByNameArityAndArgumentTypes) {
    const u32 I = TYPE_INT, F = TYPE_FLOAT, B = TYPE_BLOCK, S = TYPE_STRING, C = TYPE_CHAR;
    struct Case {
        const char* module;
        const char* function;
        std::vector<u32> masks;
        int kind;       // -1: no row
        int slot;
        int arity;
        std::vector<u8> recipe;
    } cases[] = {
        {"Math", "Min", {I, I}, JIT_BUILTIN_INLINE, 0, 2, {}},
        {"Math", "Min", {F, I}, -1, 0, 0, {}},  // integer-only: the generic path takes it
        {"Math", "Abs", {I | F}, -1, 0, 0, {}},
        {"Math", "Lerp", {F, F, I}, JIT_BUILTIN_INLINE, 3, 3, {}},
        {"Math", "Sqrt", {I}, JIT_BUILTIN_MATH_TABLE, 3, 1, {}},
        {"Math", "Round", {F}, JIT_BUILTIN_MATH_TABLE, 11, 1, {}},
        {"Math", "Floor", {F}, -1, 0, 0, {}},  // the native's int result is not the table's double
        {"Math", "Ceil", {F}, -1, 0, 0, {}},
        {"Math", "Exp2", {F}, JIT_BUILTIN_MATH_TABLE, 20, 1, {}},
        {"Math", "LogBase", {F, F}, JIT_BUILTIN_MATH_TABLE, 44, 2, {}},
        {"Math", "LogBase", {F}, -1, 0, 0, {}},
        {"Math", "Gamma", {F}, JIT_BUILTIN_MATH_TABLE, 45, 1, {}},
        {"Math", "BitCount", {I}, JIT_BUILTIN_INTRINSIC, 18, 1, {}},
        {"Math", "BitCount", {F}, -1, 0, 0, {}},
        {"Char", "IsAlpha", {C}, JIT_BUILTIN_INTRINSIC, 0, 1, {}},
        {"Char", "FromInt", {I}, JIT_BUILTIN_INTRINSIC, 25, 1, {}},
        {"Memory", "Read8", {I}, JIT_BUILTIN_HELPER, 2, 1, {1, 4, 5, 0}},
        {"Memory", "Read8", {I, I}, JIT_BUILTIN_HELPER, 2, 2, {1, 2, 5, 0}},
        {"Memory", "Read8", {I, I, I}, -1, 0, 0, {}},
        {"Memory", "Read8", {S}, -1, 0, 0, {}},  // an integer parameter refuses a string
        {"Memory", "Write64", {I, I, I}, JIT_BUILTIN_HELPER, 3, 3, {1, 3, 2, 5}},
        {"Memory", "Swap32", {I}, JIT_BUILTIN_HELPER, 4, 1, {1, 5, 4, 0}},
        {"Memory", "Compare", {I, I, I}, JIT_BUILTIN_HELPER, 5, 3, {1, 2, 3, 0}},
        {"Memory", "ReadFloat64", {I, I}, JIT_BUILTIN_RAW_FLOAT, 0, 2, {}},
        {"Memory", "WriteFloat32", {I, F}, JIT_BUILTIN_RAW_FLOAT, 1, 2, {}},
        {"Buffer", "ReadU8At", {B, I}, JIT_BUILTIN_HELPER, 6, 2, {1, 2, 5, 4}},
        {"Buffer", "ReadU8At", {B, I, I}, -1, 0, 0, {}},
        {"Buffer", "ReadU16At", {B, I, TYPE_BOOL}, JIT_BUILTIN_HELPER, 6, 3, {1, 2, 5, 3}},
        {"Buffer", "WriteU32At", {B, I, I}, JIT_BUILTIN_HELPER, 7, 3, {1, 2, 3, 5}},
        {"Buffer", "Fill", {B, I}, JIT_BUILTIN_HELPER, 9, 2, {1, 2, 4, 0}},
        {"Buffer", "Fill", {I, I}, -1, 0, 0, {}},  // a block parameter needs the block bit
        {"Buffer", "Create", {I, I}, JIT_BUILTIN_HELPER, 8, 2, {1, 2, 4, 0}},
        {"Array", "Create", {I, I}, JIT_BUILTIN_HELPER, 11, 2, {1, 2, 4, 0}},
        {"Array", "Create", {I, TYPE_ARRAY}, -1, 0, 0, {}},  // the element type must be an int
        {"Array", "Create", {I}, -1, 0, 0, {}},
        {"Math", "NoSuch", {I}, -1, 0, 0, {}},
        {"math", "Sqrt", {I}, -1, 0, 0, {}},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.module) + "." + c.function + "/" + std::to_string(c.masks.size());
        const JitBuiltinRow* row = find_jit_builtin(c.module, c.function, u32(c.masks.size()), c.masks.data());
        if (c.kind < 0) {
            EXPECT_EQ(row, nullptr) << what;
            continue;
        }
        ASSERT_NE(row, nullptr) << what;
        EXPECT_EQ(row->kind, c.kind) << what;
        EXPECT_EQ(row->slot, c.slot) << what;
        EXPECT_EQ(row->arity, c.arity) << what;
        if (!c.recipe.empty()) {
            EXPECT_EQ(std::vector<u8>(row->recipe, row->recipe + 4), c.recipe) << what;
        }
    }
    EXPECT_EQ(find_jit_builtin(nullptr, "Sqrt", 0, nullptr), nullptr);
    EXPECT_EQ(find_jit_builtin("Math", nullptr, 0, nullptr), nullptr);
}

TEST(JitBuiltins, ResultKindsByRowKind) {
    const u32 I = TYPE_INT, F = TYPE_FLOAT, B = TYPE_BLOCK;
    struct Case {
        const char* module;
        const char* function;
        std::vector<u32> masks;
        u8 result;
    } cases[] = {
        {"Math", "Sin", {F}, JIT_BUILTIN_RESULT_FLOAT},
        {"Math", "Sign", {I}, JIT_BUILTIN_RESULT_INT},
        {"Math", "Max", {I, I}, JIT_BUILTIN_RESULT_INT},
        {"Math", "Lerp", {F, F, F}, JIT_BUILTIN_RESULT_FLOAT},
        {"Memory", "ReadFloat32", {I}, JIT_BUILTIN_RESULT_FLOAT},
        {"Memory", "WriteFloat64", {I, F}, JIT_BUILTIN_RESULT_INT},
        {"Buffer", "ReadU64At", {B, I}, JIT_BUILTIN_RESULT_INT},
        {"Buffer", "Create", {I, I}, JIT_BUILTIN_RESULT_OWNED},
        {"Array", "Create", {I, I}, JIT_BUILTIN_RESULT_OWNED},
    };
    for (const Case& c : cases) {
        const JitBuiltinRow* row = find_jit_builtin(c.module, c.function, u32(c.masks.size()), c.masks.data());
        ASSERT_NE(row, nullptr) << c.module << "." << c.function;
        EXPECT_EQ(jit_builtin_result_kind(row), c.result) << c.module << "." << c.function;
    }
}

TEST(JitBuiltins, GenericNativesResolveByFlagsCountsAndTypes) {
    const u32 I = TYPE_INT, F = TYPE_FLOAT, S = TYPE_STRING;
    struct Case {
        const char* module;
        const char* function;
        std::vector<u32> masks;
        i32 result;             // -1: not resolvable
        std::vector<u8> kinds;  // on success
    } cases[] = {
        // Math.Floor left the rows: the native itself, with the interpreter's int result.
        {"Math", "Floor", {F}, JIT_RESULT_INT, {JIT_ARG_FLOAT}},
        {"Math", "Floor", {I}, JIT_RESULT_INT, {JIT_ARG_INT}},
        {"Math", "Min", {F, I}, JIT_RESULT_INT, {JIT_ARG_FLOAT, JIT_ARG_INT}},
        {"Math", "Mean", {TYPE_ARRAY | TYPE_INT}, JIT_RESULT_FLOAT, {JIT_ARG_VALUE}},
        {"Gfx", "RGBA", {I, I, I, I}, JIT_RESULT_INT, {JIT_ARG_INT, JIT_ARG_INT, JIT_ARG_INT, JIT_ARG_INT}},
        {"Hash", "Sha256", {S}, JIT_RESULT_VALUE, {JIT_ARG_VALUE}},
        {"Hash", "Sha256", {TYPE_BLOCK}, JIT_RESULT_VALUE, {JIT_ARG_VALUE}},
        {"Hash", "Sha256", {S | TYPE_OPTIONAL}, JIT_RESULT_VALUE, {JIT_ARG_VALUE}},
        {"Char", "IsAlpha", {TYPE_CHAR}, JIT_RESULT_INT, {JIT_ARG_CHAR}},
        {"Buffer", "Fill", {TYPE_BLOCK, TYPE_BOOL}, -1, {}},              // a bool outside the int parameter
        {"Json", "Canonicalize", {S}, -1, {}},                           // a string result without the heap flag
        {"Console", "Print", {S}, -1, {}},                               // neither pure nor JIT-callable
        {"Util", "Coalesce", {I, I, I, I, I, I, I}, -1, {}},             // seven arguments
        {"Util", "Coalesce", {TYPE_INSTANCE}, -1, {}},                   // an instance argument
        {"Math", "Sqrt", {INFERRED_UNDETERMINED}, -1, {}},               // a type the analyzer could not tell
        {"Math", "Sqrt", {0}, -1, {}},
        {"Math", "Sqrt", {I | F}, -1, {}},                               // several bits, neither array nor block
        {"Math", "Sqrt", {}, -1, {}},                                    // too few arguments
        {"Math", "Sqrt", {I, I}, -1, {}},                                // too many
        {"Math", "NoSuch", {I}, -1, {}},
        {"NoSuch", "Sqrt", {I}, -1, {}},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.module) + "." + c.function + "/" + std::to_string(c.masks.size());
        u8 kinds[6] = {9, 9, 9, 9, 9, 9};
        i32 module = -7, function = -7;
        const i32 result = resolve_generic_native(c.module, c.function, u32(c.masks.size()), c.masks.data(), kinds,
                                                  &module, &function);
        EXPECT_EQ(result, c.result) << what;
        if (c.result < 0) {
            EXPECT_EQ(module, -7) << what << ": nothing is written when the call is not resolvable";
            EXPECT_EQ(kinds[0], 9) << what;
            continue;
        }
        EXPECT_EQ(module, find_builtin_module(c.module)) << what;
        EXPECT_EQ(function, find_builtin_function(module, c.function)) << what;
        EXPECT_EQ(std::vector<u8>(kinds, kinds + c.kinds.size()), c.kinds) << what;
    }
    u8 kinds[6];
    EXPECT_EQ(resolve_generic_native("Math", "Floor", 1, std::vector<u32>{TYPE_FLOAT}.data(), kinds, nullptr, nullptr),
              JIT_RESULT_INT)
        << "the module and function outputs may be null";
}

// A call node `A.B(args)` built by hand, the arguments typed by their inferred masks.
struct CallNode {
    AstNode object{}, key{}, callee{}, call{};
    std::vector<AstNode> arg_nodes;
    std::vector<AstNode*> args;
    CallNode(const char* module, const char* function, std::vector<u32> masks) : arg_nodes(masks.size()) {
        object.kind = AST_IDENTIFIER;
        object.identifier.name = const_cast<char*>(module);
        key.kind = AST_LITERAL;
        key.literal.type = LIT_STRING;
        key.literal.text = const_cast<char*>(function);
        callee.kind = AST_PROPERTY;
        callee.property.object = &object;
        callee.property.key = &key;
        for (size_t i = 0; i < masks.size(); i++) {
            arg_nodes[i].kind = AST_IDENTIFIER;
            arg_nodes[i].inferred_type = masks[i];
            args.push_back(&arg_nodes[i]);
        }
        call.kind = AST_CALL;
        call.call.callee = &callee;
        call.call.args = args.data();
        call.call.arg_count = u32(args.size());
    }
};

TEST(JitBuiltins, GenericCallsFromTheSyntaxTree) {
    u8 kinds[6];
    i32 module = -1, function = -1;
    CallNode floor("Math", "Floor", {TYPE_FLOAT});
    EXPECT_EQ(resolve_generic_native_call(&floor.call, nullptr, 0, kinds, &module, &function), JIT_RESULT_INT);
    EXPECT_EQ(module, i32(MODULE_NUMBER_MATH));
    EXPECT_EQ(kinds[0], JIT_ARG_FLOAT);

    // A local named like the module hides it.
    const char* locals[] = {"x", nullptr, "Math"};
    EXPECT_EQ(resolve_generic_native_call(&floor.call, locals, 3, kinds, &module, &function), -1);
    EXPECT_EQ(resolve_generic_native_call(&floor.call, locals, 2, kinds, &module, &function), JIT_RESULT_INT);

    // Only `Identifier.Key(...)` calls with at most six arguments.
    CallNode seven("Util", "Coalesce", std::vector<u32>(7, TYPE_INT));
    EXPECT_EQ(resolve_generic_native_call(&seven.call, nullptr, 0, kinds, &module, &function), -1);
    CallNode not_a_name("Math", "Floor", {TYPE_FLOAT});
    not_a_name.object.kind = AST_THIS;
    EXPECT_EQ(resolve_generic_native_call(&not_a_name.call, nullptr, 0, kinds, &module, &function), -1);
    CallNode not_a_key("Math", "Floor", {TYPE_FLOAT});
    not_a_key.key.literal.type = LIT_INT;
    EXPECT_EQ(resolve_generic_native_call(&not_a_key.call, nullptr, 0, kinds, &module, &function), -1);
    EXPECT_EQ(resolve_generic_native_call(&floor.callee, nullptr, 0, kinds, &module, &function), -1);
}

}  // namespace
}  // namespace tarvik
