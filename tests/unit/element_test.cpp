// Element access by index: reads and writes of arrays, typed arrays, strings, blocks and
// objects, negative indexes, growth on write, frozen containers, element types, the whole
// 64-bit index range, and the block-element helpers of the register instructions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/exec/element.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

using test::int_array;

// The fixture's fiber has a try handler, so raised errors become pending exceptions.
class ElementTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        fiber_->handler_top = 0;
        fiber_->handlers[0] = TryHandler{};
    }
    // The code of the raised error (-1 when none) and its message; clears the raise.
    std::pair<i64, std::string> take_error() {
        std::pair<i64, std::string> r{-1, ""};
        if (fiber_->flags & FIBER_RAISED) {
            Value e = fiber_->pending_exception;
            r.first = exception_code_value(get_member_by_hash(e, HASH_CODE));
            Value m = get_member_by_hash(e, HASH_ERROR);
            if (is_string(m)) r.second = string_chars(m);
            release_value(e);
            fiber_->pending_exception = 0;
            fiber_->flags &= u8(~FIBER_RAISED);
        }
        return r;
    }
    // index_get, then the pushed value (0 when nothing was pushed).
    Value read(Value container, Value key) {
        const u32 before = depth();
        index_get(container, key);
        return depth() > before ? pop() : 0;
    }
};

Value block_of(u32 count, u32 width) { return new_block(count, width); }

TEST_F(ElementTest, ReadTable) {
    Value arr = int_array({10, 20, 30});
    Value typed = new_typed_array(2);
    typed_array_items(typed)[0] = 0.5;
    typed_array_items(typed)[1] = -2.0;
    as_cell(typed)->count = 2;
    Value text = new_string("h\xC3\xA9llo");
    Value obj = new_object();
    set_member(obj, new_string("k"), make_immediate_int(7));
    Value blk = block_of(3, 2);
    memset(block_data(blk), 0xFF, 2);  // element 0 = 0xFFFF
    Value blk8 = block_of(2, 8);
    i64 large = i64(1) << 61;
    memcpy(block_data(blk8) + 8, &large, 8);

    struct Case {
        const char* what;
        Value container;
        Value key;
        i64 code;           // raised error, -1 for none
        std::string message;
        Value expect;       // expected value when no error (ints and chars compared by word)
        double expect_float;
    };
    const Value boxed_huge = new_int(i64(1) << 62);
    const Value f19 = new_float(1.9);
    const Value nan_key = new_float(std::nan(""));
    std::vector<Case> cases = {
        {"first", arr, imm(0), -1, "", imm(10), 0},
        {"last by -1", arr, imm(-1), -1, "", imm(30), 0},
        {"first by -count", arr, imm(-3), -1, "", imm(10), 0},
        {"past the end", arr, imm(3), 4, "Index 3 out of bounds (length 3)", 0, 0},
        {"before the start", arr, imm(-4), 4, "Index -1 out of bounds (length 3)", 0, 0},
        {"2^32 + 1 is not 1", arr, imm((i64(1) << 32) + 1), 4, "Index 4294967297 out of bounds (length 3)", 0, 0},
        {"boxed 2^62", arr, boxed_huge, 4, "Index 4611686018427387904 out of bounds (length 3)", 0, 0},
        {"typed item", typed, imm(-1), -1, "", 0, -2.0},
        {"string byte of é", text, imm(1), -1, "", make_char(0xC3), 0},
        {"string by float 1.9", text, f19, -1, "", make_char(0xC3), 0},
        {"string last", text, imm(-1), -1, "", make_char('o'), 0},
        {"string past the end", text, imm(6), 4, "Index 6 out of bounds (length 6)", 0, 0},
        {"string by NaN", text, nan_key, 4, "Index -9223372036854775802 out of bounds (length 6)", 0, 0},
        {"object member", obj, new_string("k"), -1, "", imm(7), 0},
        {"object missing", obj, new_string("zz"), -1, "", nil_value(), 0},
        {"nil container", nil_value(), imm(3), -1, "", nil_value(), 0},
        {"block sign-extends", blk, imm(0), -1, "", imm(-1), 0},
        {"block by -1", blk, imm(-1), -1, "", imm(0), 0},
        {"block out of range", blk, imm(3), 4, "Index 3 out of bounds (length 3)", 0, 0},
        {"8-byte block element", blk8, imm(1), -1, "", 0, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Value got = read(c.container, c.key);
        auto [code, message] = take_error();
        EXPECT_EQ(code, c.code);
        if (c.code >= 0) {
            EXPECT_EQ(message, c.message);
            EXPECT_EQ(got, Value(0));
        } else if (std::string(c.what) == "typed item") {
            ASSERT_TRUE(is_float(got));
            EXPECT_EQ(float_of(got), c.expect_float);
        } else if (std::string(c.what) == "8-byte block element") {
            EXPECT_TRUE(is_int(got));
            EXPECT_EQ(int_of(got), large);
        } else {
            EXPECT_EQ(got, c.expect);
        }
        release_value(got);
    }
    for (const Case& c : cases)
        if (is_string(c.key)) release_value(c.key);
    for (Value v : {boxed_huge, f19, nan_key, arr, typed, text, obj, blk, blk8}) release_value(v);
}

// Plain-array reads at integer immediates: each gives a new reference of the item (nil for a
// slot never written), whatever element types the array declares; a key of any other kind and
// a typed array read as before; a full stack that cannot grow takes nothing and raises 12.
TEST_F(ElementTest, ArrayReadsGiveNewReferencesAndStopAtAFullStack) {
    Value text = new_string("item");
    Value arr = new_array(0);
    index_set(arr, imm(1), text);  // slot 0 stays null
    retain_value(text);            // the test's own reference
    Value ints = int_array({4, 5});
    as_cell(ints)->type = TYPE_ARRAY | TYPE_INT;
    const u32 text_refs = as_cell(text)->ref_count;
    struct Case {
        const char* what;
        Value container;
        Value key;
        Value expect;
        u32 text_refs_after;  // while the read value is held
    };
    const Case cases[] = {
        {"counted item", arr, imm(1), text, text_refs + 1},
        {"counted item by -1", arr, imm(-1), text, text_refs + 1},
        {"never written", arr, imm(0), nil_value(), text_refs},
        {"never written by -2", arr, imm(-2), nil_value(), text_refs},
        {"element-typed array", ints, imm(-1), imm(5), text_refs},
        {"bool key is no index", arr, make_bool(true), nil_value(), text_refs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        Value got = read(c.container, c.key);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(take_error().first, -1);
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(as_cell(text)->ref_count, c.text_refs_after);
        release_value(got);
        EXPECT_EQ(as_cell(text)->ref_count, text_refs);
    }
    // A full stack that cannot grow: nothing pushed, nothing retained, code 12.
    FiberRecord* owner = operand_stack.owner;
    operand_stack.owner = nullptr;
    const u32 before = depth();
    while (depth() < operand_stack.capacity) operand_stack.base[operand_stack.depth++] = nil_value();
    index_get(arr, imm(1));
    EXPECT_EQ(take_error().first, i64(ERR_STACK));
    EXPECT_EQ(depth(), operand_stack.capacity);
    EXPECT_EQ(as_cell(text)->ref_count, text_refs);
    operand_stack.depth = before;
    operand_stack.owner = owner;
    release_value(text);
    release_value(ints);
    release_value(arr);
}

TEST_F(ElementTest, UnindexableReadsPrintAndGiveNil) {
    Value cls = new_class();
    class_record(cls)->name = new_string("C");
    Value inst = new_instance(cls);
    Value arr = int_array({1});
    Value f = new_float(0.0);
    fiber_->frames[0]->line = 12;
    fiber_->frame_count = 1;
    testing::internal::CaptureStderr();
    Value a = read(inst, imm(0));
    Value b = read(arr, f);               // arrays take no float key
    Value c = read(imm(5), imm(0));
    std::string err = testing::internal::GetCapturedStderr();
    fiber_->frame_count = 0;
    EXPECT_EQ(a, nil_value());
    EXPECT_EQ(b, nil_value());
    EXPECT_EQ(c, nil_value());
    EXPECT_EQ(take_error().first, -1);  // nothing raised
    EXPECT_NE(err.find("Attempt to index non-indexable type 'instance' for key 'int' at line 12"), std::string::npos) << err;
    EXPECT_NE(err.find("Attempt to index non-indexable type 'array' for key 'float' at line 12"), std::string::npos) << err;
    EXPECT_NE(err.find("Attempt to index non-indexable type 'int' for key 'int'"), std::string::npos) << err;
    for (Value v : {f, arr, inst, cls}) release_value(v);
}

TEST_F(ElementTest, WritesGrowArraysAndSkippedItemsReadNil) {
    Value a = new_array(0);
    index_set(a, imm(5), new_string("five"));
    EXPECT_EQ(take_error().first, -1);
    ASSERT_EQ(array_count(a), 6u);
    for (u32 i = 0; i < 5; i++) EXPECT_EQ(read(a, imm(i)), nil_value());
    Value five = read(a, imm(5));
    EXPECT_STREQ(string_chars(five), "five");
    release_value(five);
    // A negative index writes from the end; a boxed scalar is stored as a copy.
    Value f = new_float(1.5);
    index_set(a, imm(-6), f);
    Value first = array_items(a)[0];
    EXPECT_TRUE(is_float(first));
    EXPECT_EQ(float_of(first), 1.5);
    release_value(a);
}

TEST_F(ElementTest, WriteErrorTable) {
    Value frozen = int_array({1, 2});
    as_cell(frozen)->flags |= CELL_FROZEN;
    Value typed = new_typed_array(1);
    Value int_only = new_array(1);
    as_cell(int_only)->type = TYPE_ARRAY | TYPE_INT;
    Value plain = int_array({1, 2, 3});
    Value cls = new_class();
    class_record(cls)->name = new_string("C");
    Value inst = new_instance(cls);
    Value frozen_obj = new_object();
    as_cell(frozen_obj)->flags |= CELL_FROZEN;
    Value text = new_string("abc");
    Value blk = block_of(2, 1);
    struct Case {
        const char* what;
        Value container;
        Value key;
        Value value;
        i64 code;
        std::string message;
    };
    std::vector<Case> cases = {
        {"frozen array", frozen, imm(0), imm(9), 19, "Invalid assignment of const-object"},
        {"frozen object", frozen_obj, new_string("k"), imm(1), 19, "Invalid assignment of const-object"},
        {"string into typed array", typed, imm(0), new_string("x"), 22,
         "Type mismatch: value incompatible with typed array element type"},
        {"string into int array", int_only, imm(0), new_string("x"), 22,
         "Type mismatch: value incompatible with typed array element type"},
        {"index at the item limit", plain, imm(10000000), imm(1), 4, "Index 10000000 out of bounds (length 10000000)"},
        {"2^32 + 1 is not 1", plain, imm((i64(1) << 32) + 1), imm(1), 4,
         "Index 4294967297 out of bounds (length 10000000)"},
        {"before the start", plain, imm(-4), imm(1), 4, "Index -1 out of bounds (length 10000000)"},
        {"float key on an array", plain, new_float(1.0), imm(1), 0, "Cannot assign by index into value (got array)"},
        {"instance", inst, imm(0), imm(1), 0, "Cannot assign by index into value (got instance)"},
        {"immediate container", imm(5), imm(0), imm(1), 0, "Cannot assign by index into value (got int)"},
        {"nil container", nil_value(), imm(0), imm(1), 0, "Cannot assign by index into value (got nil)"},
        {"object with an int key", frozen_obj == 0 ? 0 : new_object(), imm(1), imm(1), 0,
         "Cannot assign by index into value (got object)"},
        {"string past the end", text, imm(3), imm(65), 4, "Index 3 out of bounds (length 3)"},
        {"block past the end", blk, imm(-3), imm(1), 4, "Index -1 out of bounds (length 2)"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        index_set(c.container, c.key, c.value);
        auto [code, message] = take_error();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
    }
    // Nothing was stored anywhere.
    EXPECT_EQ(array_items(frozen)[0], imm(1));
    EXPECT_EQ(array_count(typed), 0u);
    EXPECT_EQ(array_count(int_only), 0u);
    EXPECT_EQ(array_count(plain), 3u);
    EXPECT_EQ(array_items(plain)[1], imm(2));
    EXPECT_STREQ(string_chars(text), "abc");
    release_value(cases[11].container);
    for (Value v : {frozen, typed, int_only, plain, inst, cls, frozen_obj, text, blk}) release_value(v);
}

TEST_F(ElementTest, TypedAndElementTypedArraysTakeTheirKinds) {
    Value typed = new_typed_array(1);
    index_set(typed, imm(0), imm(2));
    index_set(typed, imm(2), new_float(0.25));
    EXPECT_EQ(take_error().first, -1);
    ASSERT_EQ(array_count(typed), 3u);
    EXPECT_EQ(typed_array_items(typed)[0], 2.0);
    EXPECT_EQ(typed_array_items(typed)[1], 0.0);
    EXPECT_EQ(typed_array_items(typed)[2], 0.25);
    Value ints = new_array(0);
    as_cell(ints)->type = TYPE_ARRAY | TYPE_INT;
    index_set(ints, imm(0), new_int(i64(1) << 62));
    index_set(ints, imm(1), 0);  // the null Value passes any element type
    EXPECT_EQ(take_error().first, -1);
    EXPECT_EQ(array_count(ints), 2u);
    EXPECT_EQ(int_of(array_items(ints)[0]), i64(1) << 62);
    release_value(ints);
    release_value(typed);
}

TEST_F(ElementTest, StringWritesChangeEveryHolderAndRehash) {
    Value s = new_string("hello world");
    retain_value(s);  // a second holder
    const u64 before = string_hash(s);
    index_set(s, imm(0), imm(65 + 256));  // only the low byte is kept
    EXPECT_EQ(take_error().first, -1);
    EXPECT_STREQ(string_chars(s), "Aello world");
    EXPECT_TRUE(as_cell(s)->flags & CELL_HASH_STALE);
    EXPECT_NE(string_hash(s), before);
    EXPECT_EQ(string_hash(s), hash_cstring("Aello world"));
    index_set(s, new_float(-1.2), make_char('D'));
    EXPECT_STREQ(string_chars(s), "Aello worlD");
    release_value(s);
    release_value(s);
}

TEST_F(ElementTest, StaticStringsAreNeverWritten) {
    Value s = new_string("shared name");
    as_cell(s)->flags |= CELL_STATIC;  // as the registry's and built-in classes' texts are
    index_set(s, imm(0), make_char('X'));
    EXPECT_EQ(take_error().first, ERR_CONST_ASSIGN);
    EXPECT_STREQ(string_chars(s), "shared name");
    as_cell(s)->flags &= ~u32(CELL_STATIC);
    release_value(s);
}

TEST_F(ElementTest, ObjectsStoreByKeyName) {
    Value o = new_object();
    index_set(o, new_string("k"), new_float(2.5));
    index_set(o, new_string("k"), imm(3));
    EXPECT_EQ(take_error().first, -1);
    EXPECT_EQ(object_table_of(o)->count, 1u);
    EXPECT_EQ(get_member_by_hash(o, hash_cstring("k")), imm(3));
    release_value(o);
}

TEST_F(ElementTest, BlockElements) {
    Value b = block_of(4, 2);
    block_set_element(b, 0, 70000);  // truncated to 0x1170
    EXPECT_EQ(int_of(block_get_element(b, 0)), 0x1170);
    index_set(b, imm(-1), imm(-2));
    EXPECT_EQ(int_of(block_get_element(b, 3)), -2);
    EXPECT_EQ(read(b, imm(3)), imm(-2));
    EXPECT_EQ(take_error().first, -1);
    // Failures give int 0 and raise.
    EXPECT_EQ(block_get_element(b, 4), imm(0));
    EXPECT_EQ(take_error(), (std::pair<i64, std::string>{4, "Index 4 out of bounds (length 4)"}));
    EXPECT_EQ(block_get_element(b, i64(1) << 40), imm(0));
    EXPECT_EQ(take_error().first, 4);
    Value not_block = int_array({1});
    EXPECT_EQ(block_get_element(not_block, 0), imm(0));
    EXPECT_EQ(take_error().first, 22);
    block_set_element(not_block, 0, 5);
    EXPECT_EQ(take_error().first, 22);
    // An element size the register forms do not know.
    Value odd = block_of(2, 3);
    EXPECT_EQ(block_get_element(odd, 0), imm(0));
    EXPECT_EQ(take_error().first, 6);
    EXPECT_EQ(read(odd, imm(0)), imm(0));
    EXPECT_EQ(take_error().first, 6);
    for (Value v : {b, not_block, odd}) release_value(v);
}

TEST(IntegerView, Table) {
    Value f = new_float(-3.99);
    Value nan = new_float(std::nan(""));
    Value huge = new_float(1e300);
    Value boxed = new_int(i64(1) << 62);
    Value s = new_string("12");
    EXPECT_EQ(integer_view(imm(-7)), -7);
    EXPECT_EQ(integer_view(make_char('A')), 65);
    EXPECT_EQ(integer_view(TRUE_VALUE), 1);
    EXPECT_EQ(integer_view(FALSE_VALUE), 0);
    EXPECT_EQ(integer_view(f), -3);
    EXPECT_EQ(integer_view(nan), INT64_MIN);
    EXPECT_EQ(integer_view(huge), INT64_MIN);
    EXPECT_EQ(integer_view(boxed), i64(1) << 62);
    EXPECT_EQ(integer_view(s), 0);
    EXPECT_EQ(integer_view(0), 0);
    EXPECT_EQ(integer_view(nil_value()), 0);
    for (Value v : {f, nan, huge, boxed, s}) release_value(v);
}

// A foreach loop's index register reads every value as integer_view does except a float,
// which gives 0 there and is truncated everywhere else (block and array indexes).
TEST(IntegerView, ForeachIndexRegisterIgnoresFloats) {
    struct Case {
        Value v;
        i64 view;
        i64 index_register;
    };
    const Case cases[] = {
        {imm(-7), -7, -7},
        {make_char('A'), 65, 65},
        {TRUE_VALUE, 1, 1},
        {new_int(i64(1) << 62), i64(1) << 62, i64(1) << 62},
        {new_float(2.75), 2, 0},
        {new_float(-3.99), -3, 0},
        {new_float(std::nan("")), INT64_MIN, 0},
        {new_string("12"), 0, 0},
        {nil_value(), 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(integer_view(c.v), c.view) << value_type(c.v);
        EXPECT_EQ(index_register_value(c.v), c.index_register) << value_type(c.v);
        release_value(c.v);
    }
}

}  // namespace
}  // namespace tarvik::interp_test
