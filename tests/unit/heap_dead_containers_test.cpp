// A dead array or object waiting in the free-object FIFO gives back at once what it holds that
// owns only memory (strings, numbers, blocks, typed arrays, and containers it alone holds of
// the same), and keeps until its cell is reused what could run code when released (an
// instance with a destructor), however deep the nesting. Each case runs in a process of its
// own, with a pristine heap.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/natives/registry.h"
#include "runtime/seams.h"
#include "runtime/text/hash.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"
#include "tests/unit/fresh_heap.h"
#include "tests/unit/queued_bytes.h"

using namespace tarvik;
using tarvik::test::buffer_bytes;
using tarvik::test::bytes_held_by_queued_cells;
using tarvik::test::float_array;
using tarvik::test::queued_and_destroyed;
using tarvik::test::text_of_size;

namespace {


// Pushes v, handing over the caller's reference.
void put(Value array, Value v) { array_push(array, v, 0); }

// Stores v under the string key `name`, handing over the caller's reference.
void set(Value object, const char* name, Value v) {
    object_table_set(object_table_of(object), new_string(name), hash_cstring(name), v, 1);
}

Value array_of(std::initializer_list<Value> items) {
    Value a = new_array(i32(items.size()));
    for (Value v : items) put(a, v);
    return a;
}




bool is_live(Value v) { return (as_cell(v)->flags & CELL_LIVE) != 0; }

// Instances of a class whose Destructor is recorded instead of called.
std::vector<Value> destroyed_instances;
void record_destructor(Value instance, Value) { destroyed_instances.push_back(instance); }
Value no_op_native(Value*, u32) { return 0; }
NativeEntry destructor_entry = {CELL_STATIC, 0, TYPE_BUILTIN, 0, 0, 0};

class DestructorClass {
public:
    DestructorClass() {
        destructor_entry.word = reinterpret_cast<u64>(&no_op_native);
        cls_ = new_class();
        class_set_member(cls_, HASH_DESTRUCTOR, MEMBER_METHOD, cell_value(&destructor_entry), 0);
        seams.destructors.call = record_destructor;
        destroyed_instances.clear();
    }
    Value make() const { return new_instance(cls_); }
    // Once no instance is left (an instance does not count as holding its class).
    void release() const { release_value(cls_); }

private:
    Value cls_;
};

// Allocates number cells until one is `target` (kept alive in `made`), checking that no
// destructor ran before the allocation that reuses it.
void allocate_until(const HeapCell* target, std::vector<Value>& made) {
    const size_t destroyed = destroyed_instances.size();
    for (int i = 1; i <= 100000; i++) {
        made.push_back(new_float(f64(i)));
        if (as_cell(made.back()) == target) return;
        ASSERT_EQ(destroyed_instances.size(), destroyed) << "a destructor ran at allocation " << i;
    }
    ADD_FAILURE() << "the cell was never handed out again";
}

}  // namespace

// Each kind of item that owns only memory leaves with the dead container: its cell is no
// longer live, large buffers are freed, block regions are unregistered, and the container
// itself waits in the FIFO as a destroyed cell. Nested containers that only the dead one holds
// go the same way, at every depth.
TEST(HeapDeadContainers, ItemsThatOwnOnlyMemoryGoWhenTheContainerIsQueued) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(1024));
        struct Case {
            const char* what;
            Value (*make)();
        };
        const Case cases[] = {
            {"strings short and long",
             [] { return array_of({new_string("ab"), text_of_size(300, 's'), text_of_size(1 << 20, 'L')}); }},
            {"blocks small and large", [] { return array_of({new_block(100, 1), new_block(1 << 20, 1)}); }},
            {"typed arrays", [] { return array_of({float_array(10), float_array(100000)}); }},
            {"numbers and immediates",
             [] {
                 return array_of({new_float(2.5), new_boxed_int(i64(1) << 62), make_immediate_int(7), NIL_VALUE,
                                  make_bool(true), make_char('x')});
             }},
            {"an array it alone holds", [] { return array_of({array_of({text_of_size(1 << 20, 'a'), new_float(1)})}); }},
            {"an object it alone holds",
             [] {
                 Value o = new_object();
                 set(o, "text", text_of_size(1 << 20, 'o'));
                 set(o, "list", array_of({new_string("in a list"), new_block(1 << 17, 2)}));
                 return array_of({o});
             }},
            {"a dead object",
             [] {
                 Value o = new_object();
                 set(o, "a", text_of_size(1 << 20, 'p'));
                 set(o, "b", array_of({float_array(3)}));
                 return o;
             }},
            {"three levels deep",
             [] {
                 Value o = new_object();
                 set(o, "inner", array_of({array_of({text_of_size(1 << 20, 'd')}), new_string("level two")}));
                 return array_of({o, new_string("level one")});
             }},
            {"empty containers", [] { return array_of({new_array(0), new_array(4), new_object()}); }},
            {"a large array of immediates alone",
             [] {
                 Value a = new_array(0);
                 for (int i = 0; i < 100000; i++) put(a, make_immediate_int(i));
                 return a;
             }},
            {"an object of immediates alone",
             [] {
                 Value o = new_object();
                 for (int i = 0; i < 20000; i++)
                     object_table_set(object_table_of(o), make_immediate_int(i), u64(i) * 0x9E3779B97F4A7C15u,
                                      make_immediate_int(-i), 1);
                 return o;
             }},
            {"immediates, then a string",
             [] {
                 Value a = new_array(0);
                 for (int i = 0; i < 100000; i++) put(a, make_immediate_int(i));
                 put(a, text_of_size(1 << 20, 'z'));
                 return a;
             }},
        };
        for (const Case& k : cases) {
            const i32 live = live_cell_count;
            const u32 regions = block_region_registry.region_count;
            const size_t held = bytes_held_by_queued_cells();
            Value v = k.make();
            HeapCell* c = as_cell(v);
            const i32 queued = free_fifo.count;
            release_value(v);
            // Every cell made for the case is given back; the container's own cell waits in the
            // FIFO with nothing left in it.
            EXPECT_EQ(live_cell_count, live) << k.what;
            EXPECT_TRUE(queued_and_destroyed(c)) << k.what << " flags " << c->flags << " type " << c->type;
            EXPECT_EQ(free_fifo.entries[(free_fifo.head + u32(queued)) & (free_fifo.size - 1)], c) << k.what;
            // What the released items keep while they wait is small: no large buffer is among it.
            EXPECT_LT(bytes_held_by_queued_cells(), held + 64 * 1024) << k.what;
            EXPECT_LE(block_region_registry.region_count, regions + 1) << k.what;  // only the small block's
            drain_free_fifo();
            EXPECT_EQ(block_region_registry.region_count, regions) << k.what;
        }
    });
}

// Strings the dead array holds go at once and their cells come back in the FIFO's order; what
// the dead array kept is its own business until its cell is reused. The counts stay exact: a
// string that someone else still holds only loses the array's reference.
TEST(HeapDeadContainers, ReleasedItemsAreCountedOnce) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(1024));
        Value shared = new_string("held elsewhere too");
        retain_value(shared);
        Value a = array_of({new_string("only here"), shared, make_immediate_int(3)});
        Value only = array_items(a)[0];
        release_value(a);
        EXPECT_FALSE(is_live(only));
        EXPECT_TRUE(is_live(shared));
        EXPECT_EQ(as_cell(shared)->ref_count, 1u);
        // The first queued cell is the array's, then the string it alone held.
        EXPECT_EQ(free_fifo.entries[free_fifo.head], as_cell(a));
        EXPECT_EQ(free_fifo.entries[(free_fifo.head + 1) & (free_fifo.size - 1)], as_cell(only));
        release_value(shared);
        EXPECT_FALSE(is_live(shared));
        drain_free_fifo();
        EXPECT_EQ(live_cell_count, 0);
    });
}

// An instance with a destructor stays with the dead array, and so does a container that
// someone else holds too (it may be given anything later): the destructor runs when the
// array's cell is reused, by the allocation that reuses it, exactly as without the early
// release; the strings around them are gone before.
TEST(HeapDeadContainers, AnInstanceWaitsForTheContainersReuse) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(1024));
        DestructorClass cls;
        Value instance = cls.make();
        Value shared = array_of({new_string("shared")});
        retain_value(shared);
        Value a = array_of({text_of_size(1 << 20, 'x'), instance, new_string("around"), shared});
        Value big = array_items(a)[0], around = array_items(a)[2];
        HeapCell* c = as_cell(a);
        release_value(a);
        EXPECT_TRUE(destroyed_instances.empty());
        EXPECT_FALSE(is_live(big));
        EXPECT_FALSE(is_live(around));
        EXPECT_EQ(bytes_held_by_queued_cells() < 64 * 1024, true);
        // The array waits with the two values it keeps, in their order.
        EXPECT_EQ(c->type, u32(TYPE_ARRAY));
        ASSERT_EQ(c->count, 2u);
        EXPECT_EQ(array_items(a)[0], instance);
        EXPECT_EQ(array_items(a)[1], shared);
        EXPECT_TRUE(is_live(instance));
        EXPECT_EQ(as_cell(instance)->ref_count, 1u);
        // The other holder lets go of the shared array: the dead one still holds it.
        release_value(shared);
        EXPECT_TRUE(is_live(shared));
        EXPECT_EQ(as_cell(shared)->count, 1u);
        // Allocations reuse the queued cells in order; the destructor runs with the array's.
        std::vector<Value> made;
        allocate_until(c, made);
        EXPECT_EQ(destroyed_instances, std::vector<Value>{instance});
        EXPECT_FALSE(is_live(shared));
        for (Value v : made) release_value(v);
        drain_free_fifo();
    });
}

// Containers the dead one alone holds are looked into at every depth; the ones on the way to
// an instance stay, each holding only what leads to it, and are released in turn as before:
// the instance's destructor runs only when the innermost of them is reused.
TEST(HeapDeadContainers, NestedContainersKeepOnlyThePathToAnInstance) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(1024));
        DestructorClass cls;
        Value instance = cls.make();
        Value inner = array_of({text_of_size(1 << 20, 'i'), instance, new_float(4.5)});
        Value object = new_object();
        set(object, "text", text_of_size(1 << 20, 'o'));
        set(object, "inner", inner);
        set(object, "empty", new_array(3));
        Value root = array_of({object, text_of_size(1 << 20, 'r'), array_of({new_string("all gone")})});
        const i32 live = live_cell_count;
        release_value(root);
        EXPECT_TRUE(destroyed_instances.empty());
        EXPECT_LT(bytes_held_by_queued_cells(), size_t(64 * 1024));
        // Left: the root with the object, the object with its "inner" entry and that key, the
        // inner array with the instance. Gone: two strings, a float, an array and its string,
        // three keys and their values but one.
        EXPECT_EQ(as_cell(root)->count, 1u);
        EXPECT_EQ(object_table_of(object)->count, 1u);
        EXPECT_NE(object_table_get(object_table_of(object), hash_cstring("inner")), 0u);
        EXPECT_EQ(as_cell(inner)->count, 1u);
        EXPECT_EQ(array_items(inner)[0], instance);
        for (Value kept : {object, inner}) {
            EXPECT_TRUE(is_live(kept));
            EXPECT_EQ(as_cell(kept)->ref_count, 1u);
            EXPECT_TRUE(as_cell(kept)->flags & CELL_SHED);
        }
        EXPECT_EQ(live_cell_count, live - 10) << "the root's cell and nine values are given back";
        // Reusing the root releases the object, which waits in its turn; reusing the object
        // releases the inner array; reusing that runs the destructor.
        std::vector<Value> made;
        allocate_until(as_cell(root), made);
        EXPECT_TRUE(destroyed_instances.empty());
        EXPECT_FALSE(is_live(object));
        EXPECT_TRUE(is_live(inner));
        allocate_until(as_cell(object), made);
        EXPECT_TRUE(destroyed_instances.empty());
        EXPECT_FALSE(is_live(inner));
        allocate_until(as_cell(inner), made);
        EXPECT_EQ(destroyed_instances, std::vector<Value>{instance});
        for (Value v : made) release_value(v);
        drain_free_fifo();
    });
}

// A dead array of many strings and one instance keeps the instance in an item buffer cut to
// size, not the buffer of a million slots.
TEST(HeapDeadContainers, AFewKeptItemsDoNotKeepALargeItemBuffer) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(1024));
        DestructorClass cls;
        constexpr u32 COUNT = 1000000;
        Value a = new_array(i32(COUNT));
        for (u32 i = 0; i < COUNT / 2; i++) put(a, new_string("s"));
        Value instance = cls.make();
        put(a, instance);
        for (u32 i = COUNT / 2 + 1; i < COUNT; i++) put(a, new_string("t"));
        const size_t before = buffer_bytes(as_cell(a));
        EXPECT_GE(before, COUNT * sizeof(Value));
        release_value(a);
        EXPECT_TRUE(destroyed_instances.empty());
        ASSERT_EQ(as_cell(a)->count, 1u);
        EXPECT_EQ(array_items(a)[0], instance);
        EXPECT_LT(buffer_bytes(as_cell(a)), size_t(64));
        EXPECT_EQ(live_cell_count, 2);  // the class and the instance
        drain_free_fifo();
        EXPECT_EQ(destroyed_instances, std::vector<Value>{instance});
    });
}

// Nesting far deeper than the native stack could follow by recursion: a chain of containers,
// each holding a string and the next. Without an instance all of it goes at once; with one at
// the end the chain stays (each link marked, so that it is not walked again when its holder
// is destroyed) and the destructor runs when the chain is finally destroyed.
TEST(HeapDeadContainers, DeepNestingIsWalkedWithoutRecursion) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(1024));
        constexpr u32 DEPTH = 300000;
        DestructorClass cls;
        const i32 base = live_cell_count;
        for (bool with_instance : {false, true}) {
            Value tail = with_instance ? cls.make() : new_string("end");
            Value instance = tail;
            std::vector<HeapCell*> links;
            for (u32 i = 0; i < DEPTH; i++) {
                Value link;
                if (i % 2) {
                    link = array_of({new_string("link"), tail});
                } else {
                    link = new_object();
                    set(link, "s", new_string("link"));
                    set(link, "next", tail);
                }
                links.push_back(as_cell(link));
                tail = link;
            }
            release_value(tail);
            if (!with_instance) {
                EXPECT_EQ(live_cell_count, base) << "everything went at once";
            } else {
                EXPECT_TRUE(destroyed_instances.empty());
                // Every link but the dead root still lives, holding only the next one (an object
                // link with the key of its entry).
                u32 marked = 0;
                for (u32 i = 0; i + 1 < DEPTH; i++) marked += (links[i]->flags & CELL_SHED) ? 1 : 0;
                EXPECT_EQ(marked, DEPTH - 1);
                EXPECT_EQ(live_cell_count, base + i32(DEPTH - 1) + i32(DEPTH / 2) + 1);
                drain_free_fifo();
                EXPECT_EQ(destroyed_instances, std::vector<Value>{instance});
                EXPECT_EQ(live_cell_count, base);
            }
            drain_free_fifo();
        }
    });
}

// The leak report at shutdown still finds exactly what leaks, after dead containers gave
// back what they held: nothing here.
TEST(HeapDeadContainers, TheLeakReportStaysExact) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            settings.mem_report_enabled = 1;
            init_free_fifo(1024);
            DestructorClass cls;
            Value o = new_object();
            set(o, "list", array_of({new_string("a"), cls.make(), new_block(10, 1)}));
            set(o, "text", text_of_size(1 << 18, 't'));
            release_value(array_of({o, new_string("b")}));
            Value leaked = array_of({new_string("leaked")});
            array_push(leaked, leaked, 1);  // holds itself
            release_value(leaked);
            drain_free_fifo();  // the instance is destroyed, so its class may go
            cls.release();
            FILE* f = freopen("/dev/null", "w", stdout);
            (void)f;
            heap_shutdown();
            std::_Exit(0);  // not reached: the cycle and its string leak
        },
        ::testing::ExitedWithCode(3), "Error: Detected 2 leaked objects at shutdown\\.");
}
