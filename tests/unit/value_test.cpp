#include <gtest/gtest.h>
#include "runtime/value.h"

using namespace tarvik;

TEST(Value, ImmediateIntegerBoundaries) {
    EXPECT_TRUE(fits_immediate_int(IMMEDIATE_INT_MAX));
    EXPECT_FALSE(fits_immediate_int(IMMEDIATE_INT_MAX + 1));
    EXPECT_TRUE(fits_immediate_int(IMMEDIATE_INT_MIN));
    EXPECT_FALSE(fits_immediate_int(IMMEDIATE_INT_MIN - 1));
    for (i64 v : {i64(0), i64(-1), i64(7), IMMEDIATE_INT_MAX, IMMEDIATE_INT_MIN})
        EXPECT_EQ(immediate_int(make_immediate_int(v)), v);
}

TEST(Value, TypeNames) {
    EXPECT_STREQ(type_name_of(make_immediate_int(3)), "int");
    EXPECT_STREQ(type_name_of(NULL_VALUE), "<unknown>");
    EXPECT_STREQ(type_name_of(NIL_VALUE), "nil");
    EXPECT_STREQ(type_name_of(TRUE_VALUE), "bool");
    EXPECT_STREQ(type_name_of(make_char('a')), "char");
    EXPECT_STREQ(type_mask_name(TYPE_STREAM), "<unknown>");
    EXPECT_STREQ(type_mask_name(TYPE_BOUND_METHOD), "bound-method");
    EXPECT_STREQ(type_mask_name(TYPE_INT | TYPE_FLOAT), "<unknown>");
}

TEST(Value, NilCellIsNeverCounted) {
    u32 before = NilCell.ref_count;
    for (int i = 0; i < 5; i++) release_value(NIL_VALUE);
    retain_value(NIL_VALUE);
    EXPECT_EQ(NilCell.ref_count, before);
}
