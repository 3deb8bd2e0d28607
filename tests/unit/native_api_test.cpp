// The interface of native modules: the argument readers over every kind of value, absent and
// nil arguments, the string result of exact bytes, name keys, raising from a native, calling
// script callbacks, and native methods made at run time receiving their object.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "runtime/errors/error.h"
#include "runtime/native_api.h"
#include "tests/unit/boundary_fixture.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/method_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

using test::error_text;

// Boxed forms that only some paths make: a char or bool cell in static storage.
Value boxed(TypeMask type, u64 word) {
    static HeapCell cells[8];
    static int next = 0;
    HeapCell* c = &cells[next++ % 8];
    *c = HeapCell{CELL_STATIC, 0, type, 0, word, 0};
    return cell_value(c);
}

TEST(NativeApiArguments, ReadersOverEveryKindOfValue) {
    constexpr f64 NO_FLOAT = -12345.5;  // marks "not compared"
    Value text = new_string("12");
    Value empty_text = new_string("");
    Value empty_array = new_array(0);
    Value big = new_boxed_int(i64(1) << 62);
    Value pi = new_float(3.9);
    Value minus = new_float(-3.9);
    Value nan = new_float(std::nan(""));
    Value huge = new_float(1e300);
    Value zero_float = new_float(0.0);
    struct Case {
        const char* what;
        Value v;
        i64 as_int;
        f64 as_float;
        bool as_bool;
        bool is_text;
    } cases[] = {
        {"immediate int", make_immediate_int(42), 42, 42.0, true, false},
        {"negative int", make_immediate_int(-7), -7, -7.0, true, false},
        {"zero", make_immediate_int(0), 0, 0.0, false, false},
        {"boxed int", big, i64(1) << 62, f64(i64(1) << 62), true, false},
        {"immediate char", make_char('A'), 65, 65.0, true, false},
        {"boxed char", boxed(TYPE_CHAR, 0x263A), 0x263A, f64(0x263A), true, false},
        {"true", TRUE_VALUE, 1, 1.0, true, false},
        {"false", FALSE_VALUE, 0, 0.0, false, false},
        {"boxed true", boxed(TYPE_BOOL, 1), 1, 1.0, true, false},
        {"float truncated", pi, 3, 3.9, true, false},
        {"negative float toward zero", minus, -3, -3.9, true, false},
        {"NaN", nan, std::numeric_limits<i64>::min(), NO_FLOAT, true, false},
        {"float beyond i64", huge, std::numeric_limits<i64>::min(), 1e300, true, false},
        {"zero float", zero_float, 0, 0.0, false, false},
        {"nil", nil_value(), 0, 0.0, false, false},
        {"null word", NULL_VALUE, 0, 0.0, false, false},
        {"string of digits is no number", text, 0, 0.0, true, true},
        {"empty string", empty_text, 0, 0.0, false, true},
        {"empty array", empty_array, 0, 0.0, false, false},
    };
    for (const Case& c : cases) {
        Value args[1] = {c.v};
        EXPECT_EQ(arg_int(args, 1, 0), c.as_int) << c.what;
        if (c.as_float != NO_FLOAT) {
            EXPECT_EQ(arg_float(args, 1, 0), c.as_float) << c.what;
        }
        EXPECT_EQ(arg_bool(args, 1, 0), c.as_bool) << c.what;
        EXPECT_EQ(arg_string(args, 1, 0).has_value(), c.is_text) << c.what;
        // Present, whatever its kind; given unless nil or null.
        EXPECT_EQ(arg_given(args, 1, 0), c.v != NULL_VALUE && c.v != nil_value()) << c.what;
        EXPECT_EQ(arg(args, 1, 0), c.v != NULL_VALUE ? c.v : nil_value()) << c.what;
    }
    EXPECT_TRUE(std::isnan(arg_float(&nan, 1, 0)));
    for (Value v : {text, empty_text, empty_array, big, pi, minus, nan, huge, zero_float}) release_value(v);
}

TEST(NativeApiArguments, AbsentArgumentsTakeTheirDefaultsButNilDoesNot) {
    Value args[2] = {nil_value(), make_immediate_int(5)};
    // Index 2 is beyond argc: absent.
    EXPECT_EQ(arg_int(args, 2, 2, -1), -1);
    EXPECT_EQ(arg_float(args, 2, 2, 2.5), 2.5);
    EXPECT_TRUE(arg_bool(args, 2, 2, true));
    EXPECT_FALSE(arg_string(args, 2, 2).has_value());
    EXPECT_EQ(arg(args, 2, 2), nil_value());
    EXPECT_FALSE(arg_given(args, 2, 2));
    // Only argc counts: the slot behind it is never read.
    EXPECT_EQ(arg_int(args, 1, 1, 9), 9);
    // A nil argument is present: it reads as 0, 0.0 and false, not as the default.
    EXPECT_EQ(arg_int(args, 2, 0, -1), 0);
    EXPECT_EQ(arg_float(args, 2, 0, 2.5), 0.0);
    EXPECT_FALSE(arg_bool(args, 2, 0, true));
    EXPECT_FALSE(arg_given(args, 2, 0));
    EXPECT_EQ(arg_int(args, 2, 1, -1), 5);
    // Without defaults: 0, 0.0, false.
    EXPECT_EQ(arg_int(nullptr, 0, 0), 0);
    EXPECT_EQ(arg_float(nullptr, 0, 0), 0.0);
    EXPECT_FALSE(arg_bool(nullptr, 0, 0));
}

TEST(NativeApiArguments, StringsAndBlocksAsBytes) {
    const char raw[] = {'a', '\0', 'b'};
    Value s = new_string_from(raw, 3);
    Value block = new_block(3, 4);
    ASSERT_TRUE(is_block(block));
    block_data(block)[0] = 0x7F;
    Value args[3] = {s, block, make_immediate_int(1)};

    auto text = arg_string(args, 3, 0);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, std::string_view(raw, 3));  // embedded NUL kept
    EXPECT_EQ(text->data()[3], '\0');            // followed by a NUL
    EXPECT_FALSE(arg_string(args, 3, 1).has_value());

    auto bytes = arg_bytes(args, 3, 0);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, std::string_view(raw, 3));
    bytes = arg_bytes(args, 3, 1);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 12u);  // count times element size
    EXPECT_EQ(bytes->data(), reinterpret_cast<const char*>(block_data(block)));
    EXPECT_FALSE(arg_bytes(args, 3, 2).has_value());
    EXPECT_FALSE(arg_bytes(args, 3, 3).has_value());
    release_value(s);
    release_value(block);
}

TEST(NativeApiResults, StringsOfExactBytesAndNameKeys) {
    const std::string with_nul("ke\0y", 4);
    Value s = new_string_from(std::string_view(with_nul));
    ASSERT_TRUE(is_string(s));
    EXPECT_EQ(string_length(s), 4u);
    EXPECT_EQ(std::string(string_chars(s), 4), with_nul);
    // The string's hash is the name key of its bytes.
    EXPECT_EQ(name_key(s), name_key(std::string_view(with_nul)));
    release_value(s);

    Value empty = new_string_from(std::string_view());
    ASSERT_TRUE(is_string(empty));
    EXPECT_EQ(string_length(empty), 0u);
    release_value(empty);

    // A name's key is the same from a literal, a run-time text and a string value.
    Value key = new_string("Key");
    std::string runtime_text = "Key";
    EXPECT_EQ(name_key("Key"), name_hash_const("Key"));
    EXPECT_EQ(name_key(runtime_text), name_hash_const("Key"));
    EXPECT_EQ(name_key(key), name_hash_const("Key"));
    release_value(key);

    Value lent = new_string("lent");
    Value back = retained(lent);
    EXPECT_EQ(back, lent);
    EXPECT_EQ(as_cell(lent)->ref_count, 2u);
    release_value(back);
    release_value(lent);
}

TEST(NativeApiResults, OverlongBytesRaiseSixAndGiveNil) {
    static const char byte = 'x';
    ScopedErrorTrap trap;
    // Nothing is read: the length alone refuses it.
    Value r = new_string_from(std::string_view(&byte, size_t(MAX_STRING_BYTES) + 1));
    EXPECT_EQ(r, nil_value());
    EXPECT_TRUE(trap.raised());
    EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
}

// Callables are the four kinds of callable cells; an array that declares a callable element
// type is not one (its type word holds the element bits beside TYPE_ARRAY).
TEST(NativeApiResults, CallablesAreTheCallableKindsOnly) {
    Value function_array = new_array(0);
    as_cell(function_array)->type = TYPE_ARRAY | TYPE_FUNCTION;
    Value text = new_string("f");
    const struct {
        const char* what;
        Value v;
        bool callable;
    } cases[] = {
        {"function", boxed(TYPE_FUNCTION, 0), true},
        {"native", boxed(TYPE_BUILTIN, 0), true},
        {"bound method", boxed(TYPE_BOUND_METHOD, 0), true},
        {"plugin function", boxed(TYPE_FFI_FUNCTION, 0), true},
        {"array of functions", function_array, false},
        {"string", text, false},
        {"int", new_int(3), false},
        {"nil", nil_value(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_callable(c.v), c.callable) << c.what;
    release_value(function_array);
    release_value(text);
}

// push_owned hands its reference to the array, and gives it back when the array refuses.
TEST(NativeApiResults, OwnedPushesKeepOrReleaseTheirReference) {
    Value array = new_array(0);
    Value text = new_string("kept");
    retain_value(text);  // the test's own reference
    EXPECT_TRUE(push_owned(array, text));
    EXPECT_EQ(array_count(array), 1u);
    EXPECT_EQ(as_cell(text)->ref_count, 2u);
    Value typed = new_typed_array(0);
    retain_value(text);
    {
        ScopedErrorTrap trap;
        EXPECT_FALSE(push_owned(typed, text));  // a typed array takes numbers only
        EXPECT_TRUE(trap.raised());
    }
    EXPECT_EQ(array_count(typed), 0u);
    EXPECT_EQ(as_cell(text)->ref_count, 2u);
    release_value(typed);
    release_value(array);
    EXPECT_EQ(as_cell(text)->ref_count, 1u);
    release_value(text);
}

// ---- On a fiber --------------------------------------------------------------------------

class NativeApiOnAFiber : public InterpTest {
protected:
    // A frame with a handler, so that a raise stays on the fiber.
    void guarded_frame() {
        push_frame(assemble("RETURN_NIL\ncaught: RETURN_NIL"));
        install_handler(fiber_, 1, 1);
    }
    void clear_raise() { test::clear_raised(fiber_); }
};

TEST_F(NativeApiOnAFiber, RaisingReturnsNoValueAndLeavesTheErrorPending) {
    guarded_frame();
    struct Case {
        Value (*raise)();
        i64 code;
        const char* message;
    } cases[] = {
        {[] { return native_raise(ERR_IO, "cannot open %s (%d)", "a.txt", 2); }, ERR_IO, "cannot open a.txt (2)"},
        {[] { return native_raise_code(ERR_OUT_OF_MEMORY); }, ERR_OUT_OF_MEMORY,
         RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_MEMORY]},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.raise(), NULL_VALUE) << c.message;
        EXPECT_TRUE(fiber_->flags & FIBER_RAISED) << c.message;
        ASSERT_NE(fiber_->pending_exception, Value(0)) << c.message;
        EXPECT_EQ(error_code(fiber_->pending_exception), c.code);
        EXPECT_EQ(error_text(fiber_->pending_exception), c.message);
        clear_raise();
    }
}

Value add_one(Value* args, u32 argc) { return new_int(arg_int(args, argc, 0) + 1); }
NativeEntry add_one_entry = {CELL_STATIC, 0, TYPE_BUILTIN, 1, reinterpret_cast<u64>(&add_one),
                             reinterpret_cast<u64>(&OPEN_METHOD_SIGNATURE)};

TEST_F(NativeApiOnAFiber, CallbacksGiveTheirResultOrNoValueAfterARaise) {
    guarded_frame();
    Value twice = script_function("twice", 1, "GET_LOCAL 0\nGET_LOCAL 0\nADD\nRETURN");
    Value bad = script_function("bad", 1, "INC_LOCAL 0\nRETURN_NIL");  // INC on a string raises 3
    Value arg = make_immediate_int(21);
    Value text = new_string("text");

    EXPECT_EQ(call_callback(twice, &arg, 1), make_immediate_int(42));
    EXPECT_EQ(call_callback(cell_value(&add_one_entry), &arg, 1), make_immediate_int(22));
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(depth(), 0u);

    // Contained: the error is reported and dropped, the result is nil.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Value r = call_callback_contained(bad, &text, 1, "OnThing");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, nil_value());
    EXPECT_NE(err.find("[boundary] 'OnThing' callback raised (swallowed)"), std::string::npos) << err;
    EXPECT_NE(out.find("Exception (code 3)"), std::string::npos) << out;
    EXPECT_FALSE(fiber_->flags & FIBER_RAISED);
    EXPECT_EQ(fiber_->frame_count, 1);

    // A callable that is no script function starts no fiber; the second argument is let go.
    Value second = new_string("second");
    retain_value(second);
    start_callback(cell_value(&add_one_entry), arg, second);
    EXPECT_EQ(as_cell(second)->ref_count, 1u);
    release_value(second);

    // The callee raises: no value, and the error stays pending for the native's caller (the
    // interpreter unwinds the callee's frame when the native returns).
    EXPECT_EQ(call_callback(bad, &text, 1), NULL_VALUE);
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    ASSERT_NE(fiber_->pending_exception, Value(0));
    EXPECT_EQ(error_code(fiber_->pending_exception), ERR_INVALID_ARGUMENTS);

    release_value(text);
    release_value(twice);
    release_value(bad);
}

// A method made at run time, stored in an object, receives the object as argument 0 and the
// call's arguments behind it.
Value seen_object = 0;
u32 seen_argc = 0;
Value record_method(Value* args, u32 argc) {
    seen_object = arg(args, argc, 0);
    seen_argc = argc;
    return new_int(arg_int(args, argc, 1) * 10);
}
NativeEntry method_cell;

class NativeApiMethods : public ModuleScopeTest {};

TEST_F(NativeApiMethods, RunTimeMethodsReceiveTheirObject) {
    Value m = init_native_method(&method_cell, record_method, 1);
    EXPECT_EQ(as_cell(m)->flags, u32(CELL_STATIC));
    EXPECT_EQ(native_required_args(&method_cell), 1u);
    EXPECT_EQ(native_optional_args(&method_cell), 0u);
    EXPECT_EQ(native_signature(&method_cell), &OPEN_METHOD_SIGNATURE);
    EXPECT_EQ(OPEN_METHOD_SIGNATURE.masks[0], u32(TYPE_ANY));
    EXPECT_EQ(OPEN_METHOD_SIGNATURE.masks[7], u32(NATIVE_SIG_RECEIVER));

    Value obj = new_object();
    set_member_by_hash(obj, name_hash_const("Scale"), m);
    var_table_define(scope_, name_hash_const("o"), obj);
    Value r = run_main(".string \"Scale\"\n.string \"o\"\nIMM8 4\nINVOKE_GLOBAL 1, 0, 1\nRETURN");
    EXPECT_EQ(r, make_immediate_int(40));
    EXPECT_EQ(seen_object, obj);
    EXPECT_EQ(seen_argc, 2u);
    EXPECT_EQ(depth(), 0u);
}

}  // namespace
}  // namespace tarvik::interp_test
