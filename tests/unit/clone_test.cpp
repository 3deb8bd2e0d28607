// Deep copies and nesting depth: each kind copied or shared, the copies independent of their
// sources, the depth limit, the kinds that are shared rather than lost; destroying stream cells.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/clone.h"
#include "runtime/kinds/destroy.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/object_table.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/semantics/operators.h"
#include "runtime/kinds/string.h"
#include "tests/unit/test_helpers.h"

using namespace tarvik;
using tarvik::test::nested_array;

namespace {

Value key(const char* s) { return new_string(s); }
void put(Value obj, const char* name, Value v) { set_member(obj, key(name), v); }
Value get(Value obj, const char* name) { return get_member_by_hash(obj, hash_cstring(name)); }

TEST(Clone, ScalarsAndStrings) {
    EXPECT_EQ(clone_object(make_immediate_int(7)), make_immediate_int(7));
    EXPECT_EQ(clone_object(TRUE_VALUE), TRUE_VALUE);
    EXPECT_EQ(clone_object(make_char('x')), make_char('x'));
    EXPECT_EQ(clone_object(0), nil_value());
    EXPECT_EQ(clone_object(nil_value()), nil_value());

    Value big = new_int(i64(1) << 62);
    Value big_copy = clone_object(big);
    EXPECT_NE(big_copy, big);
    EXPECT_EQ(int_of(big_copy), i64(1) << 62);
    Value f = new_float(2.5);
    Value f_copy = clone_object(f);
    EXPECT_NE(f_copy, f);
    EXPECT_EQ(float_of(f_copy), 2.5);

    // A string whose bytes changed in place carries a stale hash: the copy gets the right one.
    Value s = new_string("hello world");
    char* bytes = string_chars_mut(as_cell(s));
    bytes[0] = 'j';
    as_cell(s)->flags |= CELL_HASH_STALE;
    Value s_copy = clone_object(s);
    EXPECT_NE(s_copy, s);
    EXPECT_STREQ(string_chars(s_copy), "jello world");
    EXPECT_EQ(string_hash(s_copy), hash_cstring("jello world"));
    for (Value v : {big, big_copy, f, f_copy, s, s_copy}) release_value(v);
}

TEST(Clone, ObjectHoldingArrayIsCopiedDeeply) {
    Value obj = new_object();
    Value arr = new_array(2);
    array_push(arr, make_immediate_int(1), 0);
    array_push(arr, new_string("two"), 0);
    put(obj, "list", arr);
    put(obj, "n", new_float(1.5));

    Value copy = clone_object(obj);
    ASSERT_TRUE(is_cell_of(copy, TYPE_OBJECT));
    EXPECT_NE(copy, obj);
    Value copied_list = get(copy, "list");
    ASSERT_TRUE(is_array(copied_list));
    EXPECT_NE(copied_list, arr);
    EXPECT_EQ(array_count(copied_list), 2u);
    EXPECT_NE(array_items(copied_list)[1], array_items(arr)[1]);  // the string too
    EXPECT_STREQ(string_chars(array_items(copied_list)[1]), "two");

    // Changing the copy leaves the source as it was.
    array_push(copied_list, make_immediate_int(3), 0);
    put(copy, "n", make_immediate_int(0));
    EXPECT_EQ(array_count(arr), 2u);
    EXPECT_EQ(float_of(get(obj, "n")), 1.5);
    release_value(copy);
    release_value(obj);
}

TEST(Clone, TypedArrayKeepsItsTypeAndNumbers) {
    Value t = new_typed_array(4);
    typed_array_items(t)[0] = 1.25;
    typed_array_items(t)[1] = -3.0;
    as_cell(t)->count = 2;
    Value copy = clone_object(t);
    ASSERT_TRUE(is_typed_array(copy));
    EXPECT_EQ(as_cell(copy)->type, as_cell(t)->type);
    EXPECT_EQ(array_count(copy), 2u);
    EXPECT_EQ(typed_array_items(copy)[0], 1.25);
    EXPECT_EQ(typed_array_items(copy)[1], -3.0);
    release_value(copy);
    release_value(t);

    Value empty = new_typed_array(0);
    Value empty_copy = clone_object(empty);
    EXPECT_TRUE(is_typed_array(empty_copy));
    EXPECT_EQ(array_count(empty_copy), 0u);
    EXPECT_GE(array_capacity(empty_copy), 1u);
    release_value(empty_copy);
    release_value(empty);
}

TEST(Clone, SharedKindsAreRetainedNotLost) {
    // Functions, instances, blocks, bound methods, fibers: the same value, one more reference.
    Value fn = new_function("f", 0, nullptr);
    Value cls = new_class();
    class_record(cls)->name = new_string("Thing");
    Value inst = new_instance(cls);
    Value blk = new_block(4, 1);
    Value bound = new_bound_method(inst, fn);
    FiberRecord* rec = new_fiber_record(8, 16);
    Value fib = new_fiber_cell(rec);
    // Cells of the kinds other layers fill in: a closed stream, a pointer, an FFI function
    // without a record, a module without a record, an exception object.
    auto bare_cell = [](u32 type, u64 payload) {
        HeapCell* c = alloc_cell();
        c->type = type;
        c->payload = payload;
        return cell_value(c);
    };
    Value stream = bare_cell(TYPE_STREAM, 0xFFFFFFFFu);
    Value pointer = bare_cell(TYPE_POINTER, 0);
    Value ffi = bare_cell(TYPE_FFI_FUNCTION, 0);
    Value module = bare_cell(TYPE_MODULE, 0);
    Value exception = new_object();
    as_cell(exception)->type = TYPE_EXCEPTION;
    for (Value v : {fn, inst, blk, bound, fib, stream, pointer, ffi, module, exception}) {
        SCOPED_TRACE(type_name_of(v));
        const u32 before = as_cell(v)->ref_count;
        Value copy = clone_object(v);
        EXPECT_EQ(copy, v);
        EXPECT_EQ(as_cell(v)->ref_count, before + 1);
        release_value(copy);
    }
    // Inside a container: the element survives the copy (no nil, no message).
    Value arr = new_array(2);
    array_push(arr, inst, 1);
    array_push(arr, blk, 1);
    testing::internal::CaptureStdout();
    Value arr_copy = clone_object(arr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(array_count(arr_copy), 2u);
    EXPECT_EQ(array_items(arr_copy)[0], inst);
    EXPECT_EQ(array_items(arr_copy)[1], blk);
    for (Value v : {arr_copy, arr, bound, fib, blk, inst, cls, fn, stream, pointer, ffi, module, exception})
        release_value(v);
}

TEST(Clone, CellsOfNoKnownKindGiveNilWithAMessage) {
    HeapCell* c = alloc_cell();
    c->type = 0x200;  // an unnamed type index
    testing::internal::CaptureStdout();
    Value copy = clone_object(cell_value(c));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "clone_object: unknown or unsupported type 512\n");
    EXPECT_EQ(copy, nil_value());
    c->type = TYPE_INT;
    release_value(cell_value(c));
}

TEST(Clone, PlusOnArraysAndObjectsKeepsInstances) {
    Value cls = new_class();
    class_record(cls)->name = new_string("Item");
    Value inst = new_instance(cls);
    Value list = new_array(1);
    array_push(list, inst, 1);
    Value extra = new_array(1);
    array_push(extra, make_immediate_int(5), 0);
    Value sum = apply_binary_operator(list, extra, ARITH_ADD);
    ASSERT_TRUE(is_array(sum));
    ASSERT_EQ(array_count(sum), 2u);
    EXPECT_EQ(array_items(sum)[0], inst);
    EXPECT_EQ(array_items(sum)[1], make_immediate_int(5));

    Value a = new_object();
    put(a, "a", inst);
    retain_value(inst);
    Value b = new_object();
    put(b, "b", make_immediate_int(1));
    Value merged = apply_binary_operator(a, b, ARITH_ADD);
    EXPECT_EQ(get(merged, "a"), inst);
    EXPECT_EQ(get(merged, "b"), make_immediate_int(1));
    for (Value v : {merged, b, a, sum, extra, list, inst, cls}) release_value(v);
}

TEST(Clone, ClassIsCopiedUnlinkedWithSharedBase) {
    Value base = new_class();
    class_record(base)->name = new_string("Base");
    class_set_member(base, hash_cstring("b"), MEMBER_FIELD, make_immediate_int(0), new_string("b"));
    Value c = new_class();
    class_record(c)->name = new_string("Derived");
    class_record(c)->base = base;
    retain_value(base);
    class_record(c)->base_name_hash = hash_cstring("Base");
    class_set_member(c, hash_cstring("x"), MEMBER_FIELD, new_float(1.5), new_string("x"));
    class_set_member(c, hash_cstring("K"), MEMBER_CONSTANT, make_immediate_int(3), 0);
    link_class(c);

    Value copy = clone_object(c);
    ASSERT_TRUE(is_class(copy));
    ClassRecord* rec = class_record(copy);
    EXPECT_EQ(rec->linked, 0);
    EXPECT_EQ(rec->base, base);
    EXPECT_EQ(rec->base_name_hash, hash_cstring("Base"));
    EXPECT_NE(rec->name, class_record(c)->name);
    EXPECT_STREQ(string_chars(rec->name), "Derived");
    ASSERT_EQ(rec->member_count, 2);
    EXPECT_EQ(rec->members[0].kind, MEMBER_FIELD);
    EXPECT_NE(rec->members[0].value, class_record(c)->members[0].value);  // the float is copied
    EXPECT_EQ(float_of(rec->members[0].value), 1.5);
    EXPECT_STREQ(string_chars(rec->members[0].name), "x");
    EXPECT_EQ(rec->members[1].name, Value(0));
    EXPECT_EQ(rec->members[1].value, make_immediate_int(3));
    release_value(copy);
    release_value(c);
    release_value(base);
}

TEST(Clone, NestingLimitRaisesAndReturnsPartialCopy) {
    // 512 levels copy; 600 raise code 15 and stop.
    Value ok = nested_array(CLONE_DEPTH_LIMIT);
    {
        ScopedErrorTrap trap;
        Value copy = clone_object(ok);
        EXPECT_FALSE(trap.raised());
        EXPECT_EQ(nesting_depth(copy, 1000), CLONE_DEPTH_LIMIT);
        release_value(copy);
    }
    Value deep = nested_array(600);
    {
        ScopedErrorTrap trap;
        Value copy = clone_object(deep);
        EXPECT_EQ(trap.code(), u32(ERR_NESTING));
        EXPECT_EQ(clone_depth, 0);
        ASSERT_TRUE(is_array(copy));
        EXPECT_LE(nesting_depth(copy, 1000), CLONE_DEPTH_LIMIT + 1);
        release_value(copy);
    }
    release_value(deep);
    release_value(ok);
}

TEST(Clone, CopiesLeaveNothingBehind) {
    const i32 live = live_cell_count;
    Value obj = new_object();
    put(obj, "a", nested_array(5));
    put(obj, "s", new_string("a longer string value"));
    Value copy = clone_object(obj);
    release_value(copy);
    release_value(obj);
    EXPECT_EQ(live_cell_count, live);
}

TEST(NestingDepth, Cases) {
    Value inner = new_array(1);
    array_push(inner, make_immediate_int(1), 0);
    Value pair = new_array(2);
    array_push(pair, inner, 0);
    array_push(pair, make_immediate_int(2), 0);
    EXPECT_EQ(nesting_depth(pair, 10), 3);  // [[1], 2]
    EXPECT_EQ(nesting_depth(make_immediate_int(5), 10), 1);
    EXPECT_EQ(nesting_depth(0, 10), 0);
    EXPECT_EQ(nesting_depth(pair, 0), 0);
    Value empty = new_object();
    EXPECT_EQ(nesting_depth(empty, 10), 1);
    put(empty, "p", pair);
    retain_value(pair);
    EXPECT_EQ(nesting_depth(empty, 10), 4);
    Value deep = nested_array(100);
    EXPECT_LE(nesting_depth(deep, 5), 6);
    EXPECT_GE(nesting_depth(deep, 5), 5);
    for (Value v : {deep, empty, pair}) release_value(v);
}

// The measure walking every path, as defined: the reference for values whose containers are
// shared or hold themselves.
i32 every_path_depth(Value v, i32 limit) {
    if (limit < 1 || v == 0) return 0;
    if (!is_ptr(v)) return 1;
    const HeapCell* c = as_cell(v);
    i32 deepest = 0;
    if ((c->type & TYPE_ARRAY) && !(c->flags & CELL_TYPED)) {
        for (u32 i = 0; i < c->count; i++) deepest = std::max(deepest, every_path_depth(array_items(v)[i], limit - 1));
    } else if (c->type == TYPE_OBJECT) {
        const ObjectTable* t = object_table_of(v);
        for (u32 i = 0; t && i < t->capacity; i++)
            if (t->slots[i].state == SLOT_USED) deepest = std::max(deepest, every_path_depth(t->slots[i].value, limit - 1));
    }
    return 1 + deepest;
}

// Replaces every item and member value that is a cell by an integer (the holder of the
// references must keep the cells alive), so that containers holding each other can go.
void cut_references(Value v) {
    if (is_array(v) && !(as_cell(v)->flags & CELL_TYPED)) {
        for (u32 i = 0; i < array_count(v); i++) {
            const Value item = array_items(v)[i];
            array_items(v)[i] = make_immediate_int(0);
            release_value(item);
        }
    } else if (is_cell_of(v, TYPE_OBJECT)) {
        ObjectTable* t = object_table_of(v);
        for (u32 i = 0; i < t->capacity; i++) {
            if (t->slots[i].state != SLOT_USED) continue;
            const Value value = t->slots[i].value;
            t->slots[i].value = make_immediate_int(0);
            release_value(value);
        }
    }
}

// Containers shared many times over: a chain where each array holds the one before k times
// has k^n paths through n arrays. The measure gives the depth of the chain (or the limit) at
// a cost that follows the arrays, not the paths; an array holding itself is as deep as any
// limit.
TEST(NestingDepth, SharedContainersAreMeasuredOnce) {
    for (u32 fan : {2u, 5u}) {
        SCOPED_TRACE(fan);
        Value a = new_array(0);
        for (u32 level = 0; level < 300; level++) {
            Value next = new_array(i32(fan));
            for (u32 i = 0; i < fan; i++) array_push(next, a, 1);
            release_value(a);
            a = next;
        }
        EXPECT_EQ(nesting_depth(a, 64), 64);
        EXPECT_EQ(nesting_depth(a, 300), 300);
        EXPECT_EQ(nesting_depth(a, 301), 301);
        EXPECT_EQ(nesting_depth(a, 1000), 301);
        Value o = new_object();
        put(o, "x", a);
        retain_value(a);
        put(o, "y", a);
        EXPECT_EQ(nesting_depth(o, 1000), 302);
        EXPECT_EQ(nesting_depth(o, 64), 64);
        release_value(o);
    }
    Value self = new_array(2);
    array_push(self, self, 1);
    array_push(self, self, 1);
    Value holder = new_object();
    put(holder, "a", self);
    put(holder, "b", self);
    retain_value(self);
    retain_value(self);
    for (i32 limit : {1, 2, 3, 64, 500}) {
        EXPECT_EQ(nesting_depth(self, limit), limit);
        EXPECT_EQ(nesting_depth(holder, limit), limit);
    }
    cut_references(self);
    release_value(holder);
    release_value(self);
}

// Small random graphs of arrays and objects, sharing containers and holding cycles: every
// limit gives what walking every path gives.
TEST(NestingDepth, SameResultAsWalkingEveryPath) {
    tarvik::test::XorShift next{0x9E3779B97F4A7C15ull};
    const i32 live = live_cell_count;
    u32 reached_limit = 0, below_limit = 0;  // deep results of both kinds were compared
    for (u32 round = 0; round < 200; round++) {
        const u32 n = 2 + next(40);
        const bool cycles = round % 2 == 1;
        std::vector<Value> nodes;
        for (u32 i = 0; i < n; i++) nodes.push_back(next(3) == 0 ? new_object() : new_array(0));
        for (u32 i = 0; i < n; i++) {
            const u32 parts = next(4);
            for (u32 k = 0; k < parts; k++) {
                Value part;
                const u32 pick = next(8);
                if (pick == 0) {
                    part = make_immediate_int(k);
                } else if (pick == 1) {
                    part = new_string("leaf");
                } else if (!cycles && i + 1 >= n) {
                    part = nil_value();
                } else {
                    const u32 target = cycles ? next(n) : i + 1 + next(n - i - 1);
                    part = nodes[target];
                    retain_value(part);
                }
                if (is_array(nodes[i])) {
                    array_push(nodes[i], part, 0);
                } else {
                    put(nodes[i], ("k" + std::to_string(k)).c_str(), part);
                }
            }
        }
        for (i32 limit = 0; limit <= 9; limit++) {
            for (u32 i = 0; i < n; i += 3) {
                const i32 expected = every_path_depth(nodes[i], limit);
                ASSERT_EQ(nesting_depth(nodes[i], limit), expected)
                    << "round " << round << " node " << i << " limit " << limit;
                if (expected >= 3) (expected == limit ? reached_limit : below_limit)++;
            }
        }
        for (Value v : nodes) cut_references(v);
        for (Value v : nodes) release_value(v);
    }
    EXPECT_EQ(live_cell_count, live);
    EXPECT_GT(reached_limit, 100u);
    EXPECT_GT(below_limit, 100u);
}

}  // namespace

namespace {

// Destruction of stream cells: the descriptor is closed once and left at -1 with its kind.
TEST(Destroy, StreamCellClosesItsDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    HeapCell* c = alloc_cell();
    c->type = TYPE_STREAM;
    c->payload = u64(u32(fds[0])) | (u64(1) << 32);  // kind 1 (a file) above the descriptor
    destroy_cell_contents(c);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed
    EXPECT_EQ(c->type, u32(TYPE_DESTROYED));
    EXPECT_TRUE(c->flags & CELL_FREE);
    close(fds[1]);
    // A closed stream (-1) closes nothing.
    HeapCell* d = alloc_cell();
    d->type = TYPE_STREAM;
    d->payload = u64(0xFFFFFFFFu) | (u64(2) << 32);
    destroy_cell_contents(d);
    EXPECT_EQ(d->type, u32(TYPE_DESTROYED));
    // The cells go back to the heap as destroyed cells.
    for (HeapCell* cell : {c, d}) {
        cell->type = TYPE_INT;
        cell->flags = CELL_LIVE;
        cell->ref_count = 1;
        release_value(cell_value(cell));
    }
}

}  // namespace
