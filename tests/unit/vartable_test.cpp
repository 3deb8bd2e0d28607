#include <gtest/gtest.h>

#include <string>

#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"

using namespace tarvik;

namespace {

// A root table and one module table below it; root_globals points at the root for the test.
class VarTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_root_ = root_globals;
        root_ = var_table_new(nullptr);
        module_ = var_table_new(root_);
        ASSERT_NE(root_, nullptr);
        ASSERT_NE(module_, nullptr);
        root_globals = root_;
    }
    void TearDown() override {
        var_table_free(module_);
        var_table_free(root_);
        root_globals = saved_root_;
    }
    VarTable* root_ = nullptr;
    VarTable* module_ = nullptr;
    VarTable* saved_root_ = nullptr;
};

}  // namespace

TEST_F(VarTableTest, NewTableUsesItsInlineBuckets) {
    EXPECT_EQ(root_->bucket_count, 8u);
    EXPECT_EQ(root_->buckets, root_->inline_buckets);
    EXPECT_EQ(root_->count, 0u);
    EXPECT_EQ(root_->parent, nullptr);
    EXPECT_EQ(module_->parent, root_);
    EXPECT_EQ(root_->properties, nullptr);
}

TEST_F(VarTableTest, DefineGrowsAboveThreeQuarters) {
    struct Case {
        u64 defined;
        u64 buckets;
    };
    // The seventh definition (6 present) keeps 8 buckets; the eighth (7 present) grows first.
    const Case cases[] = {{6, 8}, {7, 8}, {8, 16}, {13, 16}, {14, 32}};
    u64 done = 0;
    for (const Case& c : cases) {
        for (; done < c.defined; done++) var_table_define(root_, 0x100 + done, make_immediate_int(i64(done)));
        EXPECT_EQ(root_->count, c.defined);
        EXPECT_EQ(root_->bucket_count, c.buckets) << c.defined << " variables";
    }
    for (u64 i = 0; i < done; i++) EXPECT_EQ(var_table_lookup(root_, 0x100 + i), make_immediate_int(i64(i)));
    // Every entry sits in the bucket its hash selects.
    for (u64 b = 0; b < root_->bucket_count; b++)
        for (VarEntry* e = root_->buckets[b]; e; e = e->next) EXPECT_EQ(e->name_hash & (root_->bucket_count - 1), b);
}

TEST_F(VarTableTest, DefineTheSameValueTwiceKeepsOneReference) {
    Value v = new_string("a global string value");
    var_table_define(root_, 7, v);
    retain_value(v);  // the caller's second reference, handed over again
    var_table_define(root_, 7, v);
    EXPECT_EQ(root_->count, 1u);
    EXPECT_EQ(as_cell(v)->ref_count, 1u);
    // A different value replaces and releases the old one.
    retain_value(v);
    var_table_define(root_, 7, make_immediate_int(3));
    EXPECT_EQ(as_cell(v)->ref_count, 1u);
    EXPECT_EQ(var_table_lookup(root_, 7), make_immediate_int(3));
    release_value(v);
}

TEST_F(VarTableTest, LookupAndAssignWalkTheScopeChain) {
    var_table_define(root_, 0xAA, make_immediate_int(1));
    var_table_define(module_, 0xBB, make_immediate_int(2));
    struct Case {
        const VarTable* table;
        u64 hash;
        Value expected;
    };
    const Case cases[] = {
        {module_, 0xAA, make_immediate_int(1)},  // found in the parent
        {module_, 0xBB, make_immediate_int(2)},
        {root_, 0xBB, nil_value()},              // parents do not see their modules
        {nullptr, 0xAA, make_immediate_int(1)},  // null means the root table
        {module_, 0xCC, nil_value()},
    };
    for (const Case& c : cases) EXPECT_EQ(var_table_lookup(c.table, c.hash), c.expected) << c.hash;

    // Assigning through the module table replaces the root table's variable.
    EXPECT_EQ(var_table_assign(module_, 0xAA, make_immediate_int(10)), 1);
    EXPECT_EQ(var_table_lookup(root_, 0xAA), make_immediate_int(10));
    EXPECT_EQ(var_table_find_own(module_, 0xAA), nullptr);
    // A shadowing definition in the module hides the root variable from the module only.
    var_table_define(module_, 0xAA, make_immediate_int(20));
    EXPECT_EQ(var_table_lookup(module_, 0xAA), make_immediate_int(20));
    EXPECT_EQ(var_table_lookup(root_, 0xAA), make_immediate_int(10));
}

TEST_F(VarTableTest, AssigningAnUndefinedNameWarnsAndChangesNothing) {
    const i32 saved_color = color_enabled, saved_emoji = emoji_enabled, saved_quiet = quiet_diagnostics;
    color_enabled = emoji_enabled = quiet_diagnostics = 0;
    Value v = new_string("not stored anywhere");
    for (VarTable* t : {module_, static_cast<VarTable*>(nullptr)}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(var_table_assign(t, 0xABCDEF0123456789ull, v), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Attempt to set undefined variable with hash ABCDEF0123456789\n"), std::string::npos)
            << err;
    }
    EXPECT_EQ(as_cell(v)->ref_count, 1u);  // the reference stayed with the caller
    EXPECT_EQ(var_table_lookup(module_, 0xABCDEF0123456789ull), nil_value());
    EXPECT_EQ(module_->count, 0u);
    release_value(v);
    color_enabled = saved_color;
    emoji_enabled = saved_emoji;
    quiet_diagnostics = saved_quiet;
}

TEST_F(VarTableTest, LookupWithoutAnyRootGivesNil) {
    root_globals = nullptr;
    EXPECT_EQ(var_table_lookup(nullptr, 0x1234), nil_value());
    root_globals = root_;
}

TEST_F(VarTableTest, EntryLimitRaisesCode10AndReleasesTheValue) {
    var_table_define(root_, 1, make_immediate_int(1));
    root_->count = VAR_TABLE_MAX_ENTRIES;  // pretend the table is full
    Value v = new_string("one variable too many");
    retain_value(v);
    {
        ScopedErrorTrap trap;
        var_table_define(root_, 2, v);
        EXPECT_EQ(trap.code(), u32(ERR_SIZE_LIMIT));
    }
    EXPECT_EQ(as_cell(v)->ref_count, 1u);
    EXPECT_EQ(var_table_lookup(root_, 2), nil_value());
    // Replacing an existing variable is still allowed.
    {
        ScopedErrorTrap trap;
        var_table_define(root_, 1, make_immediate_int(5));
        EXPECT_FALSE(trap.raised());
    }
    root_->count = 1;
    release_value(v);
}

TEST_F(VarTableTest, PropertiesAreStringKeyed) {
    Value value = new_string("exported value");
    var_table_set_property(module_, new_string("Answer"), value);
    ASSERT_NE(module_->properties, nullptr);
    EXPECT_EQ(as_cell(value)->ref_count, 2u);  // the table retained it
    EXPECT_EQ(object_table_get(module_->properties, hash_cstring("Answer")), value);
    // Storing under the same key replaces and releases the old value.
    var_table_set_property(module_, new_string("Answer"), make_immediate_int(42));
    EXPECT_EQ(as_cell(value)->ref_count, 1u);
    EXPECT_EQ(module_->properties->count, 1u);

    for (Value key : {make_immediate_int(1), NULL_VALUE, new_float(1.5)}) {
        ScopedErrorTrap trap;
        var_table_set_property(module_, key, value);
        EXPECT_EQ(trap.code(), u32(ERR_INVALID_ARGUMENTS));
    }
    EXPECT_EQ(module_->properties->count, 1u);
    EXPECT_EQ(as_cell(value)->ref_count, 1u);
    release_value(value);
}

TEST_F(VarTableTest, FreeReleasesEveryValue) {
    VarTable* t = var_table_new(root_);
    Value values[20];
    for (int i = 0; i < 20; i++) {
        values[i] = new_string("a value held by a scope");
        retain_value(values[i]);
        var_table_define(t, 0x5000 + i, values[i]);
    }
    EXPECT_NE(t->buckets, t->inline_buckets);
    var_table_free(t);
    for (Value v : values) {
        EXPECT_EQ(as_cell(v)->ref_count, 1u);
        release_value(v);
    }
    var_table_free(nullptr);
}
