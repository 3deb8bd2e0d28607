// The nesting check of array and object literals: the depth each item counts with, the refusal
// of a literal 64 deep however the tower of literals was made, the same verdict as measuring
// the whole value wherever literals alone made it, copies keeping the depth, and items whose
// contents are never looked into.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/errors/error.h"
#include "runtime/exec/data_ops.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/clone.h"
#include "runtime/kinds/destroy.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/text/hash.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

using tarvik::test::nested_array;

class LiteralDepthTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        init_exception_class();
    }

    // BUILD_ARRAY over items (element 0 first): the new array, or 0 with the code raised.
    Value array_literal(const std::vector<Value>& items, u32 mask = 0, u32* code = nullptr) {
        for (size_t i = items.size(); i-- > 0;) push_value(items[i]);
        ScopedErrorTrap trap;
        Value a = build_array(u32(items.size()), mask);
        if (code != nullptr) *code = trap.raised() ? trap.code() : NO_ERROR;
        return a;
    }

    // BUILD_OBJECT over (key, value) pairs in source order.
    Value object_literal(const std::vector<std::pair<std::string, Value>>& pairs, u32* code = nullptr) {
        for (const auto& [k, v] : pairs) {
            push_owned(new_string(k.c_str()));
            push_value(v);
        }
        ScopedErrorTrap trap;
        Value o = build_object(u32(pairs.size()));
        if (code != nullptr) *code = trap.raised() ? trap.code() : NO_ERROR;
        return o;
    }

    // The literal over parts (an object of the (key, part) pairs when `object`, else an array
    // of the parts), which are released then, with the verdict `expected` calls for, the
    // depth measured over the parts beforehand: refused (0, counted in *refused) when it is
    // LITERAL_NESTING_LIMIT or more, else the literal.
    Value literal_as_measured(bool object, const std::vector<std::pair<std::string, Value>>& parts, i32 expected,
                              u32* refused) {
        std::vector<Value> items;
        for (const auto& [k, p] : parts) items.push_back(p);
        u32 code = NO_ERROR;
        Value literal = object ? object_literal(parts, &code) : array_literal(items, 0, &code);
        for (Value p : items) release_value(p);
        if (expected >= LITERAL_NESTING_LIMIT) {
            EXPECT_EQ(code, u32(ERR_NESTING)) << "depth " << expected;
            EXPECT_EQ(literal, 0u);
            if (literal != 0) release_value(literal);
            ++*refused;
            return 0;
        }
        EXPECT_EQ(code, NO_ERROR) << "depth " << expected;
        return literal;
    }

    static constexpr u32 NO_ERROR = 0xFFFFFFFFu;
};

TEST_F(LiteralDepthTest, EachItemCountsWithWhatItShows) {
    Value cls = new_class();
    class_record(cls)->name = new_string("C");
    class_set_member(cls, hash_cstring("f"), MEMBER_FIELD, nil_value(), 0);
    Value empty_cls = new_class();
    class_record(empty_cls)->name = new_string("E");
    Value with_items = new_array(2);
    array_push(with_items, make_immediate_int(1), 0);
    Value holding_object = new_object();
    set_member(holding_object, new_string("k"), make_immediate_int(1));
    Value typed = new_typed_array(4);
    as_cell(typed)->count = 2;
    Value tower = nested_array(500);
    Value inner = array_literal({with_items});
    Value literal3 = array_literal({inner});  // [[with_items]]: 4 deep
    release_value(inner);
    const struct {
        const char* what;
        Value v;
        i32 depth;
    } cases[] = {
        {"null", 0, 0},
        {"int", make_immediate_int(3), 1},
        {"nil", nil_value(), 1},
        {"string", new_string("text"), 1},
        {"empty array", new_array(0), 1},
        {"array of items", with_items, 2},
        {"typed array", typed, 1},
        {"empty object", new_object(), 1},
        {"object of entries", holding_object, 2},
        {"exception", new_exception(3, "m"), 2},
        {"instance with a field", new_instance(cls), 2},
        {"instance without fields", new_instance(empty_cls), 1},
        {"array nested 500 deep by appends", tower, 2},
        {"literal tower", literal3, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(literal_item_depth(c.v), c.depth);
    }
    // A literal records the depth it found; what an array shows beyond that counts too.
    Value empty_literal = array_literal({});
    EXPECT_EQ(literal_item_depth(empty_literal), 1);
    array_push(empty_literal, make_immediate_int(1), 0);
    EXPECT_EQ(literal_item_depth(empty_literal), 2);
    for (const auto& c : cases) release_value(c.v);
    release_value(empty_literal);
    release_value(cls);
    release_value(empty_cls);
}

// A tower of literals is refused at the literal that makes it 64 deep: arrays, objects, the
// two mixed, an item shared by every slot of its literal, a typed float array at the bottom
// (which counts one level, as it holds numbers alone).
TEST_F(LiteralDepthTest, TowerOfLiteralsRefusedAtSixtyFour) {
    enum Shape { ARRAYS, OBJECTS, MIXED, SHARED, FLOAT_LEAF };
    for (Shape shape : {ARRAYS, OBJECTS, MIXED, SHARED, FLOAT_LEAF}) {
        SCOPED_TRACE(int(shape));
        const i32 live = live_cell_count;
        Value number = new_float(1.5);
        Value v = shape == FLOAT_LEAF ? array_literal({number}, TYPE_FLOAT) : array_literal({});
        release_value(number);
        i32 depth = 1;  // what nesting_depth gives v
        u32 code = NO_ERROR;
        while (code == NO_ERROR && depth < 100) {
            Value next = 0;
            if (shape == OBJECTS || (shape == MIXED && depth % 2 == 0)) {
                next = object_literal({{"a", v}, {"b", make_immediate_int(depth)}}, &code);
            } else if (shape == SHARED) {
                next = array_literal({v, v, v}, 0, &code);
            } else {
                next = array_literal({v}, 0, &code);
            }
            if (code != NO_ERROR) {
                EXPECT_EQ(next, 0u);
                break;
            }
            release_value(v);
            v = next;
            depth++;
            ASSERT_EQ(nesting_depth(v, 1000), depth);
            ASSERT_EQ(literal_item_depth(v), depth);
        }
        EXPECT_EQ(code, u32(ERR_NESTING));
        EXPECT_EQ(depth, LITERAL_NESTING_LIMIT - 1);
        release_value(v);
        EXPECT_EQ(live_cell_count, live);  // the refused literal was released
    }
}

// Random graphs made by literals alone, sharing earlier literals: each literal that stands has
// recorded exactly what measuring the whole value gives, and a literal is refused exactly when
// that measure reaches 64. For an object with a key twice, the first pair in the source wins
// and only its value counts.
TEST_F(LiteralDepthTest, SameVerdictAsMeasuringLiteralGraphs) {
    tarvik::test::XorShift next{0x2545F4914F6CDD1Dull};
    const i32 live = live_cell_count;
    u32 refused = 0, stood = 0;
    for (u32 round = 0; round < 40; round++) {
        std::vector<Value> made;  // literals built so far, every one standing
        size_t deepest = 0;       // the index in made of the deepest
        for (u32 n = 0; n < 200; n++) {
            const u32 parts = next(5);
            std::vector<std::pair<std::string, Value>> pairs;
            i32 expected = 1;
            std::vector<std::string> keys_seen;
            for (u32 k = 0; k < parts; k++) {
                Value part;
                const u32 pick = next(10);
                if (pick == 0 || made.empty()) {
                    part = make_immediate_int(k);
                } else if (pick == 1) {
                    part = new_string("leaf");
                } else {
                    // Mostly the deepest so far, so that the graphs grow deep.
                    const u32 back = pick < 8 ? next(3) : next(u32(made.size()));
                    part = pick < 6 ? made[deepest] : made[made.size() - 1 - (back < made.size() ? back : 0)];
                    retain_value(part);
                }
                const std::string key = "k" + std::to_string(next(4));
                bool counts = true;
                for (const std::string& seen : keys_seen) counts = counts && seen != key;
                if (round % 2 == 1) keys_seen.push_back(key);
                pairs.emplace_back(key, part);
                if (counts) {
                    const i32 d = 1 + nesting_depth(part, 1000);
                    if (d > expected) expected = d;
                }
            }
            Value literal = literal_as_measured(round % 2 == 1, pairs, expected, &refused);
            ASSERT_FALSE(HasFailure()) << "round " << round << " literal " << n;
            if (literal == 0) continue;
            ASSERT_EQ(nesting_depth(literal, 1000), expected);
            ASSERT_EQ(literal_item_depth(literal), expected) << "round " << round << " literal " << n;
            if (!made.empty() && expected > nesting_depth(made[deepest], 1000)) deepest = made.size();
            made.push_back(literal);
            stood++;
        }
        for (Value v : made) release_value(v);
    }
    EXPECT_EQ(live_cell_count, live);
    EXPECT_GT(refused, 20u);
    EXPECT_GT(stood, 2000u);
}

// A copy keeps the depth its source's literal recorded, so a literal over a copy of a tower is
// refused where one over the tower is; a copy of an appended array shows only its own items.
TEST_F(LiteralDepthTest, CopiesKeepTheRecordedDepth) {
    Value tower = array_literal({});
    for (i32 depth = 2; depth < LITERAL_NESTING_LIMIT; depth++) {
        Value next = depth % 3 == 0 ? object_literal({{"x", tower}}) : array_literal({tower});
        release_value(tower);
        tower = next;
    }
    ASSERT_EQ(literal_item_depth(tower), LITERAL_NESTING_LIMIT - 1);
    Value copy = clone_object(tower);
    EXPECT_EQ(literal_item_depth(copy), LITERAL_NESTING_LIMIT - 1);
    EXPECT_EQ(nesting_depth(copy, 1000), LITERAL_NESTING_LIMIT - 1);
    u32 code = NO_ERROR;
    EXPECT_EQ(array_literal({copy}, 0, &code), 0u);
    EXPECT_EQ(code, u32(ERR_NESTING));
    Value in_object = object_literal({{"c", copy}}, &code);
    EXPECT_EQ(in_object, 0u);
    EXPECT_EQ(code, u32(ERR_NESTING));
    Value appended = nested_array(10);
    Value appended_copy = clone_object(appended);
    EXPECT_EQ(literal_item_depth(appended_copy), 2);
    release_value(copy);
    release_value(tower);
    release_value(appended);
    release_value(appended_copy);
}

// What an item holds is never looked into: an array nested far deeper than the limit by
// appends, one holding itself, and a wide one are each one item of depth 2, and the literal
// over them stands (the walks over values keep their own limits).
TEST_F(LiteralDepthTest, ItemsAreNotLookedInto) {
    Value deep = nested_array(5000);
    Value self = new_array(1);
    array_push(self, self, 1);
    Value wide = new_array(0);
    for (i64 i = 0; i < 1000; i++) {
        Value row = new_object();
        set_member(row, new_string("id"), make_immediate_int(i));
        array_push(wide, row, 0);
    }
    u32 code = NO_ERROR;
    Value a = array_literal({deep, self, wide}, 0, &code);
    ASSERT_EQ(code, NO_ERROR);
    EXPECT_EQ(literal_item_depth(a), 3);
    Value o = object_literal({{"d", deep}, {"a", a}}, &code);
    ASSERT_EQ(code, NO_ERROR);
    EXPECT_EQ(literal_item_depth(o), 4);
    release_value(o);
    release_value(a);
    release_value(deep);
    release_value(wide);
    array_items(self)[0] = make_immediate_int(0);
    release_value(self);  // the reference it held to itself
    release_value(self);
}

// Makes the array or object shallower in place, as the removals and stores of the language do:
// `how` 0 empties it, 1 removes the items or entries that may nest, 2 overwrites them with a
// number.
void make_shallower(Value v, u32 how) {
    if (is_array(v)) {
        Value* items = array_items(v);
        const u32 n = as_cell(v)->count;
        u32 kept = 0;
        for (u32 i = 0; i < n; i++) {
            Value item = items[i];
            if (how == 0 || (how == 1 && literal_item_may_nest(item))) {
                release_value(item);
            } else if (how == 2 && literal_item_may_nest(item)) {
                items[kept++] = make_immediate_int(7);
                release_value(item);
            } else {
                items[kept++] = item;
            }
        }
        as_cell(v)->count = kept;
        return;
    }
    ObjectTable* table = object_table_of(v);
    if (how == 0) {
        object_table_clear(table, 1);
        return;
    }
    std::vector<u64> nesting;  // a removal may rebuild the table: the keys are taken first
    for (u32 i = 0; i < table->capacity; i++) {
        const ObjectSlot& slot = table->slots[i];
        if (slot.state == SLOT_USED && literal_item_may_nest(slot.value)) nesting.push_back(slot.hash);
    }
    for (u64 hash : nesting) {
        if (how == 1) object_table_remove(table, hash, 1);
        else set_member_by_hash(v, hash, make_immediate_int(7));
    }
}

// The depth an array or object keeps shows once a literal has measured it: a tower of 63
// literals emptied, cut or overwritten (at its top or 30 levels down) no longer refuses a
// literal, which measures it and leaves it keeping its fresh depth; an unchanged copy of the
// tower still refuses one.
TEST_F(LiteralDepthTest, StaleDepthMeasuredBeforeRefusing) {
    for (bool objects : {false, true}) {
        for (u32 how = 0; how < 3; how++) {
            for (i32 down : {0, 30}) {
                SCOPED_TRACE(std::string(objects ? "objects" : "arrays") + " change " + std::to_string(how) +
                             " down " + std::to_string(down));
                const i32 live = live_cell_count;
                Value tower = array_literal({});
                for (i32 depth = 2; depth < LITERAL_NESTING_LIMIT; depth++) {
                    Value next = objects ? object_literal({{"in", tower}, {"at", make_immediate_int(depth)}})
                                         : array_literal({tower, make_immediate_int(depth)});
                    release_value(tower);
                    tower = next;
                }
                Value copy = clone_object(tower);
                Value target = tower;
                for (i32 i = 0; i < down; i++) {
                    target = is_array(target) ? array_items(target)[0] : object_table_get(object_table_of(target), hash_cstring("in"));
                }
                make_shallower(target, how);
                const i32 real = nesting_depth(tower, 1000);
                ASSERT_LT(real, LITERAL_NESTING_LIMIT - 1);
                ASSERT_EQ(literal_item_depth(tower), LITERAL_NESTING_LIMIT - 1);  // the stale depth
                u32 code = NO_ERROR;
                Value over = array_literal({tower}, 0, &code);
                ASSERT_EQ(code, NO_ERROR);
                EXPECT_EQ(literal_item_depth(over), real + 1);
                EXPECT_EQ(literal_item_depth(tower), real);
                EXPECT_EQ(literal_item_depth(target), nesting_depth(target, 1000));
                Value refused = array_literal({copy}, 0, &code);
                EXPECT_EQ(refused, 0u);
                EXPECT_EQ(code, u32(ERR_NESTING));
                release_value(over);
                release_value(copy);
                release_value(tower);
                EXPECT_EQ(live_cell_count, live);
            }
        }
    }
}

// Random graphs made by literals, sharing earlier literals, some made shallower between the
// literals (emptied, cut or overwritten, anywhere in a graph): removals alone never make a
// kept depth too low, so each literal is refused exactly when measuring the whole value gives
// 64, and each that stands keeps at least its measured depth.
TEST_F(LiteralDepthTest, SameVerdictAsMeasuringAfterRemovals) {
    tarvik::test::XorShift next{0x9E3779B97F4A7C15ull};
    const i32 live = live_cell_count;
    u32 refused = 0, stood = 0, walked_to_stand = 0;
    for (u32 round = 0; round < 30; round++) {
        std::vector<Value> made;
        for (u32 n = 0; n < 300; n++) {
            if (!made.empty() && next(4) == 0) {
                // Deeper containers are found by following an item of a recent literal.
                Value v = made[made.size() - 1 - next(u32(made.size() < 8 ? made.size() : 8))];
                for (u32 steps = next(40); steps > 0; steps--) {
                    Value inner = 0;
                    if (is_array(v) && as_cell(v)->count > 0) {
                        inner = array_items(v)[next(as_cell(v)->count)];
                    } else if (is_cell_of(v, TYPE_OBJECT)) {
                        const ObjectTable* t = object_table_of(v);
                        for (u32 i = 0; i < t->capacity && inner == 0; i++) {
                            if (t->slots[i].state == SLOT_USED) inner = t->slots[i].value;
                        }
                    }
                    if (!literal_item_may_nest(inner)) break;
                    v = inner;
                }
                make_shallower(v, next(3));
                continue;
            }
            const u32 parts = 1 + next(4);
            std::vector<std::pair<std::string, Value>> pairs;
            i32 expected = 1;
            i32 bound = 1;
            for (u32 k = 0; k < parts; k++) {
                Value part;
                if (made.empty() || next(8) == 0) {
                    part = make_immediate_int(k);
                } else {
                    // Mostly the latest literals, so that the graphs grow deep.
                    const u32 back = next(4) == 0 ? next(u32(made.size())) : next(u32(made.size() < 3 ? made.size() : 3));
                    part = made[made.size() - 1 - back];
                    retain_value(part);
                }
                const i32 d = 1 + nesting_depth(part, 1000);
                if (d > expected) expected = d;
                if (1 + literal_item_depth(part) > bound) bound = 1 + literal_item_depth(part);
                pairs.emplace_back("k" + std::to_string(k), part);
            }
            Value literal = literal_as_measured(round % 2 == 1, pairs, expected, &refused);
            ASSERT_FALSE(HasFailure()) << "round " << round << " literal " << n;
            if (literal == 0) continue;
            ASSERT_GE(literal_item_depth(literal), expected);
            if (bound >= LITERAL_NESTING_LIMIT) {
                walked_to_stand++;
                ASSERT_EQ(literal_item_depth(literal), expected);
            }
            made.push_back(literal);
        }
        stood += u32(made.size());
        for (Value v : made) release_value(v);
    }
    EXPECT_GT(walked_to_stand, 20u);
    EXPECT_GT(refused, 20u);
    EXPECT_GT(stood, 2000u);
    EXPECT_EQ(live_cell_count, live);
}

}  // namespace
}  // namespace tarvik::interp_test
