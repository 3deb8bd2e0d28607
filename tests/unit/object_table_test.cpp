#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "runtime/errors/error.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"

using namespace tarvik;

namespace {

// Every table test runs with the same probe seed, so layouts are reproducible.
class ObjectTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_seed_ = object_table_seed();
        object_table_set_seed_for_testing(0x1234567890ABCDEFull);
        table_ = object_table_new();
        ASSERT_NE(table_, nullptr);
    }
    void TearDown() override {
        object_table_clear(table_, 1);
        object_table_free(table_);
        object_table_set_seed_for_testing(saved_seed_);
    }
    // Hashes 1000 + i with integer values i.
    void fill(u32 n) {
        for (u32 i = 0; i < n; i++) object_table_set(table_, 0, 1000 + i, make_immediate_int(i), 1);
    }
    ObjectTable* table_ = nullptr;
    u64 saved_seed_ = 0;
};

u32 slot_index(const ObjectTable* t, u64 hash) {
    ObjectSlot* s = object_table_find(t, hash);
    return s ? u32(s - t->slots) : 0xFFFFFFFFu;
}

}  // namespace

TEST_F(ObjectTableTest, NewTableHasEightInlineSlots) {
    EXPECT_EQ(table_->capacity, 8u);
    EXPECT_EQ(table_->grow_threshold, 6u);
    EXPECT_EQ(table_->count, 0u);
    EXPECT_EQ(table_->slots, table_->inline_slots);
    EXPECT_EQ(object_table_get(table_, 42), Value(0));
}

TEST_F(ObjectTableTest, GrowthAndLimits) {
    struct Case {
        u32 entries;
        u32 capacity;
        bool inline_slots;
    };
    // Six entries fit inline; the seventh grows to 16 first; 13 entries grow to 32.
    const Case cases[] = {{1, 8, true}, {6, 8, true}, {7, 16, false}, {12, 16, false}, {13, 32, false}};
    for (const Case& c : cases) {
        object_table_free(table_);  // a fresh table for each case
        table_ = object_table_new();
        fill(c.entries);
        EXPECT_EQ(table_->count, c.entries);
        EXPECT_EQ(table_->capacity, c.capacity) << c.entries << " entries";
        EXPECT_EQ(table_->grow_threshold, c.capacity * 3 / 4);
        EXPECT_EQ(table_->slots == table_->inline_slots, c.inline_slots) << c.entries << " entries";
        for (u32 i = 0; i < c.entries; i++)
            EXPECT_EQ(object_table_get(table_, 1000 + i), make_immediate_int(i));
    }
}

TEST_F(ObjectTableTest, ResizeRules) {
    fill(3);
    object_table_resize(table_, 5);  // below 17: 16 slots
    EXPECT_EQ(table_->capacity, 16u);
    EXPECT_EQ(table_->count, 3u);
    object_table_resize(table_, 64);
    EXPECT_EQ(table_->capacity, 64u);
    EXPECT_EQ(table_->grow_threshold, 48u);
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(object_table_get(table_, 1000 + i), make_immediate_int(i));
    {
        ScopedErrorTrap trap;
        object_table_resize(table_, OBJECT_TABLE_MAX_RESIZE);
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
    }
    EXPECT_EQ(table_->capacity, 64u);
    EXPECT_EQ(table_->count, 3u);
}

TEST_F(ObjectTableTest, ReplaceKeepsCountAndReleasesOldKeyAndValue) {
    Value k1 = new_string("first key");
    Value v1 = new_string("first value");
    Value k2 = new_string("second key");
    Value v2 = new_string("second value");
    retain_value(k1);
    retain_value(v1);
    object_table_set(table_, k1, 77, v1, 1);
    object_table_set(table_, k2, 77, v2, 1);  // same hash: the same entry
    EXPECT_EQ(table_->count, 1u);
    ObjectSlot* s = object_table_find(table_, 77);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->key, k2);
    EXPECT_EQ(s->value, v2);
    EXPECT_EQ(as_cell(k1)->ref_count, 1u);
    EXPECT_EQ(as_cell(v1)->ref_count, 1u);
    // Without release_old the old pair is left to the caller.
    retain_value(k2);
    retain_value(v2);
    object_table_set(table_, k1, 77, v1, 0);
    EXPECT_EQ(as_cell(k2)->ref_count, 2u);
    EXPECT_EQ(as_cell(v2)->ref_count, 2u);
    release_value(k2);
    release_value(v2);
    release_value(k2);
    release_value(v2);
}

TEST_F(ObjectTableTest, RemoveAndReaddReusesTheDeletedSlot) {
    fill(5);
    const u32 before = slot_index(table_, 1002);
    ASSERT_NE(before, 0xFFFFFFFFu);
    EXPECT_EQ(object_table_remove(table_, 1002, 1), 1);
    EXPECT_EQ(object_table_remove(table_, 1002, 1), 0);
    EXPECT_EQ(object_table_get(table_, 1002), Value(0));
    EXPECT_EQ(table_->count, 4u);
    EXPECT_EQ(table_->tombstones, 1u);
    EXPECT_EQ(table_->slots[before].state, SLOT_DELETED);
    object_table_set(table_, 0, 1002, make_immediate_int(9), 1);
    EXPECT_EQ(slot_index(table_, 1002), before);
    EXPECT_EQ(table_->tombstones, 0u);
    EXPECT_EQ(table_->count, 5u);
    EXPECT_EQ(object_table_get(table_, 1002), make_immediate_int(9));
}

TEST_F(ObjectTableTest, ManyRemovalsRehashInPlace) {
    fill(10);  // 16 slots
    ASSERT_EQ(table_->capacity, 16u);
    for (u32 i = 0; i < 4; i++) object_table_remove(table_, 1000 + i, 1);
    EXPECT_EQ(table_->tombstones, 4u);  // not above capacity / 4 yet
    object_table_remove(table_, 1004, 1);
    EXPECT_EQ(table_->tombstones, 0u);  // 5 > 16 / 4: same-size rehash
    EXPECT_EQ(table_->capacity, 16u);
    EXPECT_EQ(table_->count, 5u);
    for (u32 i = 5; i < 10; i++) EXPECT_EQ(object_table_get(table_, 1000 + i), make_immediate_int(i));
    // Lookups pass over deleted slots: remove one entry of a probe run and find the others.
    fill(10);
    for (u32 i = 0; i < 10; i += 3) object_table_remove(table_, 1000 + i, 1);
    for (u32 i = 0; i < 10; i++) {
        Value expected = i % 3 == 0 ? Value(0) : make_immediate_int(i);
        EXPECT_EQ(object_table_get(table_, 1000 + i), expected) << i;
    }
}

TEST_F(ObjectTableTest, ItemLimitRaisesCode10AndStoresNothing) {
    fill(2);
    // Pretend the table already holds the maximum; the threshold is raised so that the
    // insertion does not rehash (which would recount the entries).
    table_->count = OBJECT_TABLE_MAX_ITEMS;
    table_->grow_threshold = 0xFFFFFFFFu;
    {
        ScopedErrorTrap trap;
        object_table_set(table_, 0, 5555, make_immediate_int(1), 1);
        EXPECT_EQ(trap.code(), u32(ERR_SIZE_LIMIT));
    }
    EXPECT_EQ(object_table_get(table_, 5555), Value(0));
    // Replacing an existing entry is still allowed at the limit.
    {
        ScopedErrorTrap trap;
        object_table_set(table_, 0, 1000, make_immediate_int(8), 1);
        EXPECT_FALSE(trap.raised());
    }
    EXPECT_EQ(object_table_get(table_, 1000), make_immediate_int(8));
    table_->count = 2;
    table_->grow_threshold = 6;
}

TEST_F(ObjectTableTest, IterationVisitsEveryUsedSlotInSlotOrder) {
    fill(20);
    object_table_remove(table_, 1003, 1);
    std::set<u64> seen;
    u32 last_index = 0;
    bool first = true;
    ObjectTableIterator it = object_table_iterator(table_);
    while (object_table_next(&it)) {
        ASSERT_NE(it.slot, nullptr);
        EXPECT_EQ(it.slot->hash, it.hash);
        EXPECT_EQ(it.value, make_immediate_int(i64(it.hash - 1000)));
        if (!first) {
            EXPECT_GT(it.index, last_index);
        }
        first = false;
        last_index = it.index;
        EXPECT_TRUE(seen.insert(it.hash).second);
    }
    EXPECT_EQ(it.slot, nullptr);
    EXPECT_EQ(seen.size(), 19u);
    EXPECT_EQ(seen.count(1003), 0u);
    EXPECT_EQ(object_table_next(&it), 0);  // stays at the end
}

TEST_F(ObjectTableTest, ClearKeepsCapacityAndReleases) {
    Value v = new_string("a value of some length");
    retain_value(v);
    object_table_set(table_, 0, 1, v, 1);
    fill(10);
    const u32 capacity = table_->capacity;
    object_table_clear(table_, 1);
    EXPECT_EQ(table_->count, 0u);
    EXPECT_EQ(table_->tombstones, 0u);
    EXPECT_EQ(table_->capacity, capacity);
    EXPECT_EQ(as_cell(v)->ref_count, 1u);
    EXPECT_EQ(object_table_get(table_, 1), Value(0));
    release_value(v);
}

TEST_F(ObjectTableTest, NullTableIsHarmless) {
    object_table_set(nullptr, 0, 1, make_immediate_int(1), 1);
    EXPECT_EQ(object_table_get(nullptr, 1), Value(0));
    EXPECT_EQ(object_table_remove(nullptr, 1, 1), 0);
    object_table_clear(nullptr, 1);
    object_table_free(nullptr);
}

TEST_F(ObjectTableTest, ProbeStartFollowsTheSeed) {
    // The layout is a function of the seed: with one seed the same hashes land in the same
    // slots every time; another seed moves them.
    std::vector<u32> with_first, again, with_second;
    for (u64 h = 1; h <= 64; h++) with_first.push_back(object_table_probe_start(h, 1024));
    for (u64 h = 1; h <= 64; h++) again.push_back(object_table_probe_start(h, 1024));
    object_table_set_seed_for_testing(0xFEDCBA0987654321ull);
    for (u64 h = 1; h <= 64; h++) with_second.push_back(object_table_probe_start(h, 1024));
    EXPECT_EQ(with_first, again);
    EXPECT_NE(with_first, with_second);
    // The probe: m = seed ^ h; m = (m ^ m >> 33) * C; start = (m ^ m >> 33) & (capacity - 1).
    u64 m = 0xFEDCBA0987654321ull ^ 5;
    m = (m ^ (m >> 33)) * 0xFF51AFD7ED558CCDull;
    EXPECT_EQ(object_table_probe_start(5, 256), u32((m ^ (m >> 33)) & 255));
}

TEST(ObjectValue, NewObjectIsAnEmptyObjectCell) {
    Value o = new_object();
    ASSERT_TRUE(is_cell_of(o, TYPE_OBJECT));
    ObjectTable* t = object_table_of(o);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 0u);
    EXPECT_NE(object_table_seed(), 0u);
}
