#include <gtest/gtest.h>

#include <cstring>

#include "runtime/kinds/frame.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/array.h"
#include "runtime/values/value.h"

using namespace tarvik;

TEST(Value, ImmediateIntegerBoundaries) {
    struct Case {
        i64 v;
        bool immediate;
    } cases[] = {
        {0, true},
        {-1, true},
        {7, true},
        {IMMEDIATE_INT_MAX, true},       // 2^60 - 1
        {IMMEDIATE_INT_MAX + 1, false},  // 2^60
        {IMMEDIATE_INT_MIN, true},       // -2^60
        {IMMEDIATE_INT_MIN - 1, false},  // -2^60 - 1
        {INT64_MAX, false},
        {INT64_MIN, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fits_immediate_int(c.v), c.immediate) << c.v;
        Value v = new_int(c.v);
        EXPECT_EQ(is_immediate_int(v), c.immediate) << c.v;
        EXPECT_TRUE(is_int(v)) << c.v;
        EXPECT_EQ(value_type(v), u32(TYPE_INT)) << c.v;
        EXPECT_EQ(int_of(v), c.v) << c.v;
        if (c.immediate) {
            EXPECT_EQ(v, (u64(c.v) << 2) | 1) << c.v;
        } else {
            EXPECT_EQ(as_cell(v)->type, u32(TYPE_INT));
            EXPECT_EQ(i64(as_cell(v)->word), c.v);
            EXPECT_EQ(as_cell(v)->ref_count, 1u);
        }
        release_value(v);
    }
}

TEST(Value, ImmediateEncodings) {
    EXPECT_EQ(make_bool(false), 2u);
    EXPECT_EQ(make_bool(true), 6u);
    EXPECT_EQ(make_char(0x263A), (u64(0x263A) << 2) | 3);
    EXPECT_EQ(immediate_char(make_char(0x10FFFF)), 0x10FFFFu);
    // Readers take the truth from bits 2 to 33.
    EXPECT_TRUE(immediate_bool((u64(1) << 33) | TAG_BOOL));
    EXPECT_FALSE(immediate_bool((u64(1) << 34) | TAG_BOOL));
    EXPECT_EQ(NilCell.flags, u32(CELL_STATIC));
    EXPECT_EQ(NilCell.ref_count, 0xFFFFFFFFu);
    EXPECT_EQ(NilCell.type, u32(TYPE_NIL));
}

TEST(Value, TypeNames) {
    Value f = new_float(2.5);
    Value s = new_string("text");
    Value typed = new_typed_array(1);
    HeapCell stream = {CELL_STATIC, 0, TYPE_STREAM, 0, 0, 0};
    struct Case {
        Value v;
        const char* name;
    } cases[] = {
        {make_immediate_int(3), "int"}, {NULL_VALUE, "<unknown>"},
        {NIL_VALUE, "nil"},             {TRUE_VALUE, "bool"},
        {make_char('a'), "char"},       {f, "float"},
        {s, "string"},                  {typed, "array"},
        {cell_value(&stream), "<unknown>"},
    };
    for (const Case& c : cases) EXPECT_STREQ(type_name_of(c.v), c.name);
    EXPECT_EQ(value_type(typed), u32(TYPE_ARRAY));
    EXPECT_EQ(value_type(NULL_VALUE), u32(TYPE_ANY));
    EXPECT_STREQ(type_mask_name(TYPE_STREAM), "<unknown>");
    EXPECT_STREQ(type_mask_name(TYPE_BOUND_METHOD), "bound-method");
    EXPECT_STREQ(type_mask_name(TYPE_FFI_FUNCTION), "FFI-function");
    EXPECT_STREQ(type_mask_name(TYPE_INSTANCE), "instance");
    EXPECT_STREQ(type_mask_name(0x200), "<unknown>");  // indexes 9 to 15 have no name
    EXPECT_STREQ(type_mask_name(TYPE_INT | TYPE_FLOAT), "<unknown>");
    EXPECT_STREQ(type_mask_name(TYPE_NONE), "<unknown>");
    release_value(f);
    release_value(s);
    release_value(typed);
}

TEST(Value, StaticCellsAreNeverCounted) {
    u32 before = NilCell.ref_count;
    for (int i = 0; i < 5; i++) release_value(NIL_VALUE);
    retain_value(NIL_VALUE);
    EXPECT_EQ(NilCell.ref_count, before);
    HeapCell entry = {CELL_STATIC, 1, TYPE_BUILTIN, 0, 0, 0};  // like a native registry entry
    for (int i = 0; i < 3; i++) release_value(cell_value(&entry));
    EXPECT_EQ(entry.ref_count, 1u);
    EXPECT_EQ(entry.flags, u32(CELL_STATIC));
    // Immediates and the null Value are not cells at all.
    retain_value(NULL_VALUE);
    release_value(make_immediate_int(1));
}

TEST(Value, RetainAndReleaseCount) {
    Value f = new_float(1.0);
    HeapCell* c = as_cell(f);
    retain_value(f);
    EXPECT_EQ(c->ref_count, 2u);
    release_value(f);
    EXPECT_EQ(c->ref_count, 1u);
    EXPECT_TRUE(c->flags & CELL_LIVE);
    release_value(f);
    EXPECT_FALSE(c->flags & CELL_LIVE);

    Value items[3] = {new_float(1), make_immediate_int(2), NULL_VALUE};
    release_values(items, 3);
    for (Value v : items) EXPECT_EQ(v, NULL_VALUE);
    Value untouched[1] = {make_immediate_int(9)};
    release_values(untouched, 0);
    EXPECT_EQ(untouched[0], make_immediate_int(9));
}

TEST(Value, StoreRegisterKeepsTheCountWhenTheSameValueIsStored) {
    CallFrame frame;
    memset(&frame, 0, sizeof frame);
    Value s = new_string("a string kept in a register");
    store_register(&frame, frame.registers, 3, s);
    EXPECT_EQ(frame.registers_in_use, 4);
    EXPECT_EQ(as_cell(s)->ref_count, 1u);
    retain_value(s);  // the caller's new reference, handed to the store
    store_register(&frame, frame.registers, 3, s);
    EXPECT_EQ(as_cell(s)->ref_count, 1u);
    EXPECT_EQ(frame.registers[3], s);

    store_register(&frame, frame.registers, 1, make_immediate_int(5));
    EXPECT_EQ(frame.registers_in_use, 4);  // never lowered

    Value other = new_float(3.5);
    store_register(&frame, frame.registers, 3, other);  // the old content is released
    EXPECT_FALSE(as_cell(s)->flags & CELL_LIVE);
    EXPECT_EQ(frame.registers[3], other);
    release_values(frame.registers, frame.registers_in_use);
}

TEST(Value, CopyForAssignCopiesBoxedScalarsOnly) {
    Value f = new_float(2.5);
    retain_value(f);  // a second owner, e.g. another variable
    Value copy = copy_for_assign(f);
    EXPECT_NE(copy, f);
    EXPECT_EQ(float_of(copy), 2.5);
    EXPECT_EQ(as_cell(f)->ref_count, 1u);  // the caller's reference was given up
    release_value(copy);
    release_value(f);

    Value big = new_int(IMMEDIATE_INT_MAX + 1);
    Value big_copy = copy_for_assign(big);
    EXPECT_NE(big_copy, big);
    EXPECT_EQ(int_of(big_copy), IMMEDIATE_INT_MAX + 1);
    release_value(big_copy);

    // Boxed chars and bools, which only readers accept, turn back into immediates; an int cell
    // whose value fits becomes an immediate too.
    struct Case {
        u32 type;
        u64 word;
        Value expected;
    } boxed[] = {
        {TYPE_CHAR, 'x', make_char('x')},
        {TYPE_BOOL, 1, TRUE_VALUE},
        {TYPE_BOOL, 0, FALSE_VALUE},
        {TYPE_INT, 12, make_immediate_int(12)},
    };
    for (const Case& c : boxed) {
        HeapCell* cell = alloc_cell();
        cell->type = c.type;
        cell->word = c.word;
        EXPECT_EQ(copy_for_assign(cell_value(cell)), c.expected) << c.type;
        EXPECT_FALSE(cell->flags & CELL_LIVE);
    }

    Value s = new_string("shared");
    EXPECT_EQ(copy_for_assign(s), s);
    EXPECT_EQ(as_cell(s)->ref_count, 1u);
    release_value(s);
    EXPECT_EQ(copy_for_assign(NULL_VALUE), NULL_VALUE);
    EXPECT_EQ(copy_for_assign(make_char('q')), make_char('q'));
    EXPECT_EQ(copy_for_assign(NIL_VALUE), NIL_VALUE);
}

TEST(Value, IsObjectLike) {
    Value arr = new_array(0);
    EXPECT_FALSE(is_object_like(arr));
    EXPECT_FALSE(is_object_like(NULL_VALUE));
    EXPECT_FALSE(is_object_like(make_immediate_int(1)));
    HeapCell obj = {CELL_STATIC, 0, TYPE_OBJECT, 0, 0, 0};
    HeapCell cls = {CELL_STATIC, 0, TYPE_CLASS, 0, 0, 0};
    EXPECT_TRUE(is_object_like(cell_value(&obj)));
    EXPECT_TRUE(is_object_like(cell_value(&cls)));
    release_value(arr);
}
