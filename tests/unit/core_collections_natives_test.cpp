// Collections, Buffer and Class natives called through their registry entries and through
// the method cells of collection objects: the errors of broken state and bad arguments, the
// presizing of maps, the queue's front gap, the block-region registry kept in step with
// growth and retyping, and Class.New / Class.Invoke on a full operand stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/natives/builtin_modules.h"
#include "runtime/kinds/heap.h"
#include "runtime/native_api.h"
#include "tests/unit/boundary_fixture.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/method_fixture.h"

namespace tarvik::interp_test {
namespace {

Value call_entry(u32 module, u32 fn, std::vector<Value> args) {
    NativeEntry* e = &BUILTIN_MODULE_TABLE[module]->entries[fn];
    return native_function(e)(args.data(), u32(args.size()));
}

// Calls the method `name` of a collection object with the object as argument 0.
Value call_method(Value obj, const char* name, std::vector<Value> args = {}) {
    const Value m = get_member_by_hash(obj, name_key(std::string_view(name)));
    EXPECT_TRUE(is_cell_of(m, TYPE_BUILTIN)) << name;
    if (!is_cell_of(m, TYPE_BUILTIN)) return NULL_VALUE;
    EXPECT_EQ(native_signature(as_cell(m))->masks[7] & NATIVE_SIG_RECEIVER, NATIVE_SIG_RECEIVER);
    args.insert(args.begin(), obj);
    return native_function(as_cell(m))(args.data(), u32(args.size()));
}

enum : u32 { STACK = 0, QUEUE, HASH_MAP, PRIORITY_QUEUE, MAX_PRIORITY_QUEUE, LINKED_LIST, SET, ORDERED_MAP };

class CoreNativesTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        push_frame(assemble("RETURN_NIL\ncaught: RETURN_NIL"));
        install_handler(fiber_, 1, 1);
    }
    void clear_raise() {
        release_value(fiber_->pending_exception);
        fiber_->pending_exception = 0;
        fiber_->flags &= u8(~FIBER_RAISED);
    }
    bool raised() const { return (fiber_->flags & FIBER_RAISED) != 0; }
    i64 raised_code() const { return fiber_->pending_exception ? error_code(fiber_->pending_exception) : -1; }
    std::string raised_text() const {
        const Value e = get_member_by_hash(fiber_->pending_exception, HASH_ERROR);
        return is_string(e) ? std::string(string_chars(e), string_length(e)) : "";
    }
    // Expects the last call to have raised `code`, and clears it.
    void expect_raised(u32 code) {
        ASSERT_TRUE(raised());
        EXPECT_EQ(raised_code(), i64(code));
        clear_raise();
    }
};

TEST_F(CoreNativesTest, BrokenStateRaisesRuntimeError) {
    // Objects made by the constructors always have their state; a field overwritten through
    // the runtime stands for the broken case each method must survive.
    struct Case {
        u32 ctor;
        const char* field;
        std::vector<const char*> methods;
    } cases[] = {
        {STACK, "_array", {"Push", "Pop", "Peek", "IsEmpty", "Size", "Clear", "ToArray"}},
        {QUEUE, "_array", {"Enqueue", "Dequeue", "Peek", "IsEmpty", "Size", "Clear", "ToArray"}},
        {PRIORITY_QUEUE, "_pris", {"Dequeue", "Peek", "IsEmpty", "Size", "Clear", "ToArray"}},
        {HASH_MAP, "_map", {"Set", "Get", "Has", "Delete", "Clear", "Size", "Keys", "Values"}},
        {SET, "_map", {"Add", "Has", "Remove", "Size", "IsEmpty", "Clear", "ToArray"}},
        {ORDERED_MAP, "_map", {"Set", "Get", "Has", "Delete", "Clear", "PopFirst", "PopLast", "MoveToEnd"}},
    };
    for (const Case& c : cases) {
        const Value obj = call_entry(MODULE_NUMBER_COLLECTIONS, c.ctor, {});
        ASSERT_TRUE(is_instance(obj));
        set_member_by_hash(obj, name_key(std::string_view(c.field)), make_immediate_int(5));
        for (const char* m : c.methods) {
            SCOPED_TRACE(std::string(c.field) + "." + m);
            std::vector<Value> args;
            if (std::string(m) == "Set") args = {make_immediate_int(1), make_immediate_int(2)};
            else if (std::string(m) == "Push" || std::string(m) == "Enqueue" || std::string(m) == "Get" ||
                     std::string(m) == "Has" || std::string(m) == "Delete" || std::string(m) == "Add" ||
                     std::string(m) == "Remove" || std::string(m) == "MoveToEnd")
                args = {make_immediate_int(1)};
            EXPECT_EQ(call_method(obj, m, args), NULL_VALUE);
            expect_raised(ERR_RUNTIME);
        }
        release_value(obj);
    }
}

TEST_F(CoreNativesTest, PriorityAndSetOperandErrors) {
    const Value pq = call_entry(MODULE_NUMBER_COLLECTIONS, PRIORITY_QUEUE, {});
    const Value text = new_string("high");
    for (Value bad : {nil_value(), TRUE_VALUE, make_char(65), text}) {
        EXPECT_EQ(call_method(pq, "Enqueue", {make_immediate_int(1), bad}), NULL_VALUE);
        expect_raised(ERR_INVALID_ARGUMENTS);
    }
    Value size = call_method(pq, "Size");
    EXPECT_EQ(size, make_immediate_int(0));
    release_value(call_method(pq, "Enqueue", {text, make_immediate_int(3)}));
    EXPECT_EQ(call_method(pq, "Size"), make_immediate_int(1));

    const Value set = call_entry(MODULE_NUMBER_COLLECTIONS, SET, {});
    const Value arr = new_array(1);
    struct Bad {
        Value v;
        const char* text;
    } bad[] = {{make_immediate_int(7), "Set operation expects another Set (got int)"},
               {arr, "Set operation expects another Set (got array)"},
               {nil_value(), "Set operation expects another Set (got nil)"}};
    for (const char* op : {"Union", "Intersect", "Difference"}) {
        for (const Bad& b : bad) {
            EXPECT_EQ(call_method(set, op, {b.v}), NULL_VALUE) << op;
            ASSERT_TRUE(raised());
            EXPECT_EQ(raised_code(), ERR_INVALID_ARGUMENTS);
            EXPECT_EQ(raised_text(), b.text);
            clear_raise();
        }
    }
    // An object without the backing field is another kind of broken operand: error 6.
    const Value obj = new_object();
    EXPECT_EQ(call_method(set, "Union", {obj}), NULL_VALUE);
    expect_raised(ERR_RUNTIME);
    for (Value v : {pq, text, set, arr, obj}) release_value(v);
}

TEST_F(CoreNativesTest, HashMapPresizing) {
    const Value text = new_string("100");
    struct Case {
        Value capacity;
        u32 slots;
    } cases[] = {
        {make_immediate_int(100), 256}, {make_immediate_int(6), 8},   {make_immediate_int(7), 16},
        {make_immediate_int(0), 8},     {make_immediate_int(-5), 8},  {text, 8},
        {nil_value(), 8},               {make_immediate_int(20000000), 0x1000000},
    };
    for (const Case& c : cases) {
        const Value m = call_entry(MODULE_NUMBER_COLLECTIONS, HASH_MAP, {c.capacity});
        ASSERT_TRUE(is_instance(m));
        const Value t = get_member_by_hash(m, name_key(std::string_view("_map")));
        ASSERT_TRUE(is_cell_of(t, TYPE_OBJECT));
        EXPECT_EQ(object_table_of(t)->capacity, c.slots);
        EXPECT_EQ(object_table_of(t)->count, 0u);
        release_value(m);
    }
    const Value f = new_float(2.5);
    const Value m = call_entry(MODULE_NUMBER_COLLECTIONS, HASH_MAP, {f});
    EXPECT_EQ(object_table_of(get_member_by_hash(m, name_key(std::string_view("_map"))))->capacity, 8u);
    release_value(m);
    release_value(f);
    release_value(text);
    EXPECT_FALSE(raised());
}

TEST_F(CoreNativesTest, QueueFrontGapNeverShows) {
    // Dequeues leave a gap at the front of the items array; what the queue reports, and the
    // array ToArray shares, never shows it.
    const Value q = call_entry(MODULE_NUMBER_COLLECTIONS, QUEUE, {});
    i64 next_out = 0, next_in = 0;
    for (int round = 0; round < 200; round++) {
        for (int k = 0; k < 3; k++) release_value(call_method(q, "Enqueue", {make_immediate_int(next_in++)}));
        for (int k = 0; k < 2; k++) EXPECT_EQ(call_method(q, "Dequeue"), make_immediate_int(next_out++));
        EXPECT_EQ(call_method(q, "Size"), make_immediate_int(next_in - next_out));
        EXPECT_EQ(call_method(q, "Peek"), make_immediate_int(next_out));
        const Value items = get_member_by_hash(q, name_key(std::string_view("_array")));
        // The array holds the gap plus the live items, and the gap stays below half of it.
        EXPECT_LE(array_count(items), 2 * u32(next_in - next_out) + 2);
    }
    const Value shared = call_method(q, "ToArray");
    ASSERT_TRUE(is_array(shared));
    EXPECT_EQ(array_count(shared), u32(next_in - next_out));
    EXPECT_EQ(array_items(shared)[0], make_immediate_int(next_out));
    // A script that empties the shared array leaves a consistent, empty queue.
    release_value(call_method(q, "Dequeue"));
    as_cell(shared)->count = 0;  // as Array.Clear would, after releasing the items (immediates here)
    EXPECT_EQ(call_method(q, "Size"), make_immediate_int(0));
    EXPECT_EQ(call_method(q, "Dequeue"), nil_value());
    EXPECT_EQ(call_method(q, "IsEmpty"), TRUE_VALUE);
    release_value(call_method(q, "Enqueue", {make_immediate_int(9)}));
    EXPECT_EQ(call_method(q, "Dequeue"), make_immediate_int(9));
    release_value(shared);
    release_value(q);
    EXPECT_FALSE(raised());
}

TEST_F(CoreNativesTest, CollectionsOwnTheirValues) {
    // Everything a collection holds is released with it or by its removals.
    const i32 live = live_cell_count;
    for (u32 ctor : {STACK, QUEUE, PRIORITY_QUEUE, HASH_MAP, SET, LINKED_LIST, ORDERED_MAP}) {
        const Value c = call_entry(MODULE_NUMBER_COLLECTIONS, ctor, {});
        for (int i = 0; i < 50; i++) {
            const Value s = new_string(("value " + std::to_string(i)).c_str());
            const Value f = new_float(i * 0.5);
            switch (ctor) {
            case STACK: release_value(call_method(c, "Push", {s})); break;
            case QUEUE: release_value(call_method(c, "Enqueue", {s})); break;
            case PRIORITY_QUEUE: release_value(call_method(c, "Enqueue", {s, f})); break;
            case HASH_MAP:
            case ORDERED_MAP: release_value(call_method(c, "Set", {s, f})); break;
            case SET: release_value(call_method(c, "Add", {s})); break;
            case LINKED_LIST: release_value(call_method(c, i % 2 ? "PushFront" : "PushBack", {s})); break;
            }
            release_value(s);
            release_value(f);
        }
        if (ctor == PRIORITY_QUEUE) release_value(call_method(c, "ToArray"));
        if (ctor == ORDERED_MAP) {
            release_value(call_method(c, "Entries"));
            release_value(call_method(c, "PopFirst"));
            release_value(call_method(c, "MoveToFront", {make_immediate_int(3)}));
        }
        if (ctor == LINKED_LIST) release_value(call_method(c, "PopBack"));
        release_value(c);
        EXPECT_EQ(live_cell_count, live) << "constructor " << ctor;
    }
    EXPECT_FALSE(raised());
}

// ---- Buffer ------------------------------------------------------------------------------

enum : u32 { B_CREATE = 0, B_CHANGE_TO_STRING = 7, B_FROM_STRING = 8, B_RESERVE = 12, B_READ_VARINT = 23, B_APPEND = 44 };

TEST_F(CoreNativesTest, BlockRegionsFollowGrowthAndRetyping) {
    const u64 regions = block_region_registry.region_count;
    const u64 bytes = block_region_registry.total_bytes;
    const Value b = call_entry(MODULE_NUMBER_BUFFER, B_CREATE, {make_immediate_int(4), make_immediate_int(2)});
    ASSERT_TRUE(is_block(b));
    EXPECT_EQ(block_region_registry.region_count, regions + 1);
    EXPECT_EQ(block_region_registry.total_bytes, bytes + 8);

    // Reserve moves the storage: the new region is the only one, the added bytes are zero.
    std::memset(block_data(b), 0xAB, 8);
    EXPECT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_RESERVE, {b, make_immediate_int(100)}), TRUE_VALUE);
    EXPECT_EQ(block_count(b), 100u);
    EXPECT_EQ(block_region_registry.region_count, regions + 1);
    EXPECT_EQ(block_region_registry.total_bytes, bytes + 200);
    EXPECT_EQ(is_registered_range(u64(block_data(b)), 200), 1);
    EXPECT_EQ(block_data(b)[7], 0xAB);
    for (int i = 8; i < 200; i++) ASSERT_EQ(block_data(b)[i], 0) << i;

    // Append to itself.
    const Value two = new_string("xy");
    EXPECT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_APPEND, {b, two}), make_immediate_int(101));
    EXPECT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_APPEND, {b, b}), make_immediate_int(202));
    EXPECT_EQ(block_region_registry.total_bytes, bytes + 404);
    EXPECT_EQ(block_data(b)[200], 'x');
    EXPECT_EQ(block_data(b)[202 + 200], 'x');
    EXPECT_EQ(block_data(b)[202 + 201], 'y');
    EXPECT_EQ(block_data(b)[202 + 7], 0xAB);

    // Retyping takes the region out; the string owns the storage from then on.
    const Value alias = retained(b);
    block_data(b)[3] = 0;
    EXPECT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_CHANGE_TO_STRING, {b}), TRUE_VALUE);
    EXPECT_EQ(block_region_registry.region_count, regions);
    EXPECT_EQ(block_region_registry.total_bytes, bytes);
    ASSERT_TRUE(is_string(alias));
    EXPECT_EQ(string_length(alias), 3u);
    EXPECT_EQ(name_key(alias), name_key(std::string_view("\xAB\xAB\xAB", 3)));
    release_value(alias);
    release_value(b);

    // A long text without a zero byte keeps its storage, grown by the terminator.
    const Value text = new_string("a text longer than seven bytes");
    const Value block = call_entry(MODULE_NUMBER_BUFFER, B_FROM_STRING, {text});
    EXPECT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_CHANGE_TO_STRING, {block}), TRUE_VALUE);
    EXPECT_EQ(std::string(string_chars(block)), "a text longer than seven bytes");
    EXPECT_EQ(name_key(block), name_key(text));
    EXPECT_EQ(block_region_registry.region_count, regions);
    release_value(block);
    release_value(text);
    release_value(two);
    EXPECT_FALSE(raised());
}

TEST_F(CoreNativesTest, VarintOffsetMustBeAnInteger) {
    const Value b = call_entry(MODULE_NUMBER_BUFFER, B_CREATE, {make_immediate_int(4), make_immediate_int(1)});
    block_data(b)[1] = 5;
    const Value one_f = new_float(1.0);
    for (Value off : {one_f, make_char(1), TRUE_VALUE, nil_value()}) {
        const Value r = call_entry(MODULE_NUMBER_BUFFER, B_READ_VARINT, {b, off});
        ASSERT_TRUE(is_array(r));
        EXPECT_EQ(array_items(r)[0], make_immediate_int(0));
        EXPECT_EQ(array_items(r)[1], make_immediate_int(0));
        release_value(r);
    }
    const Value r = call_entry(MODULE_NUMBER_BUFFER, B_READ_VARINT, {b, make_immediate_int(1)});
    EXPECT_EQ(array_items(r)[0], make_immediate_int(5));
    release_value(r);
    release_value(one_f);
    release_value(b);
}

// ---- Class -------------------------------------------------------------------------------

enum : u32 { C_INVOKE = 8, C_NEW = 18, C_GET_FIELD = 14, C_SET_FIELD = 15 };

TEST_F(CoreNativesTest, FieldsByNameStayInsideTheInstance) {
    const Value cls = new_class();
    class_record(cls)->name = new_string("Grown");
    class_set_member(cls, name_key(std::string_view("a")), MEMBER_FIELD, make_immediate_int(1), new_string("a"));
    const Value inst = new_instance(cls);
    ASSERT_EQ(instance_record(inst)->field_count, 1);
    // The class gains a field after the instance was made: the instance has no slot for it.
    class_set_member(cls, name_key(std::string_view("b")), MEMBER_FIELD, make_immediate_int(2), new_string("b"));
    const Value a = new_string("a"), b = new_string("b");
    EXPECT_EQ(call_entry(MODULE_NUMBER_CLASS, C_GET_FIELD, {inst, a}), make_immediate_int(1));
    EXPECT_EQ(call_entry(MODULE_NUMBER_CLASS, C_GET_FIELD, {inst, b}), nil_value());
    EXPECT_EQ(call_entry(MODULE_NUMBER_CLASS, C_SET_FIELD, {inst, b, make_immediate_int(5)}), FALSE_VALUE);
    EXPECT_EQ(call_entry(MODULE_NUMBER_CLASS, C_SET_FIELD, {inst, a, make_immediate_int(5)}), TRUE_VALUE);
    EXPECT_EQ(instance_record(inst)->fields[0], make_immediate_int(5));
    // A frozen instance refuses the write.
    as_cell(inst)->flags |= CELL_FROZEN;
    EXPECT_EQ(call_entry(MODULE_NUMBER_CLASS, C_SET_FIELD, {inst, a, make_immediate_int(6)}), FALSE_VALUE);
    EXPECT_EQ(instance_record(inst)->fields[0], make_immediate_int(5));
    as_cell(inst)->flags &= ~u32(CELL_FROZEN);
    EXPECT_FALSE(raised());
    for (Value v : {inst, a, b, cls}) release_value(v);
}

TEST_F(CoreNativesTest, NewAndInvokeOnAFullStackCallNothing) {
    const Value cls = new_class();
    class_record(cls)->name = new_string("Widget");
    method(cls, "Constructor", 1, "RETURN_NIL");
    while (operand_stack.depth < operand_stack.capacity) {
        const u32 d = operand_stack.depth;
        operand_stack.base[d] = make_immediate_int(d);
        operand_stack.depth = d + 1;
    }
    const i32 live = live_cell_count;
    EXPECT_EQ(call_entry(MODULE_NUMBER_CLASS, C_NEW, {cls, make_immediate_int(1)}), NULL_VALUE);
    expect_raised(ERR_STACK);
    EXPECT_EQ(live_cell_count, live);  // the instance was released
    const Value inst = new_instance(cls);
    const Value meth = new_string("Constructor");
    EXPECT_EQ(call_entry(MODULE_NUMBER_CLASS, C_INVOKE, {inst, meth, make_immediate_int(1)}), NULL_VALUE);
    expect_raised(ERR_STACK);
    EXPECT_EQ(operand_stack.depth, operand_stack.capacity);
    for (u32 i = 0; i < operand_stack.depth; i++) ASSERT_EQ(operand_stack.base[i], make_immediate_int(i));
    operand_stack.depth = 0;
    release_value(inst);
    release_value(meth);
    release_value(cls);
}

}  // namespace
}  // namespace tarvik::interp_test
