// The converters between Values and plugin records: who owns what (adopted buffers are not
// copied, borrowed ones are never freed), the block map, shared map keys and column names, the
// nesting limit in both directions, malformed records, and round trips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "lib/system/ffi_values.h"
#include "runtime/kinds/string.h"
#include "runtime/semantics/compare.h"

using namespace tarvik;

namespace {

char* heap_text(const char* s) {
    char* p = static_cast<char*>(malloc(strlen(s) + 1));
    memcpy(p, s, strlen(s) + 1);
    return p;
}

FfiValue string_record(char* s, u32 count, u32 flags = 0) {
    FfiValue r = ffi_none();
    r.kind = FFI_STRING;
    r.flags = flags;
    r.as.s = s;
    r.u.n.count = count;
    return r;
}

FfiValue int_record(i64 n) {
    FfiValue r = ffi_none();
    r.kind = FFI_INT64;
    r.as.i = n;
    return r;
}

Value member(Value obj, const char* name) { return get_member_by_hash(obj, xxhash64(name, strlen(name), 0)); }
Value member_key(Value obj, const char* name) {
    ObjectSlot* s = object_table_find(object_table_of(obj), xxhash64(name, strlen(name), 0));
    return s ? s->key : 0;
}

TEST(FfiValues, StringsFromPluginsAreAdoptedOrCopied) {
    // 20 bytes, stated exactly, not borrowed: the buffer becomes the string's storage.
    char* long_text = heap_text("twenty bytes of text");
    FfiValue r = string_record(long_text, 20);
    Value s = ffi_value_to_value(&r);
    ASSERT_TRUE(is_string(s));
    EXPECT_EQ(string_chars(s), long_text);
    EXPECT_EQ(r.kind, u32(FFI_NONE));
    release_value(s);

    struct Case {
        const char* text;
        u32 count;
        const char* expected;
    } cases[] = {{"abc", 3, "abc"}, {"measured to the NUL", 0, "measured to the NUL"}, {"hello world", 5, "hello"}};
    for (const Case& c : cases) {
        char* p = heap_text(c.text);
        FfiValue rec = string_record(p, c.count);
        Value v = ffi_value_to_value(&rec);  // copied, and the plugin's buffer freed
        ASSERT_TRUE(is_string(v)) << c.text;
        EXPECT_NE(string_chars(v), p);
        EXPECT_STREQ(string_chars(v), c.expected);
        release_value(v);
    }

    // Borrowed: copied and left alone (a stack buffer would not survive a free).
    char stack_text[] = "borrowed text stays with its owner";
    FfiValue b = string_record(stack_text, 0, TARVIK_FFI_BORROWED);
    Value bv = ffi_value_to_value(&b);
    EXPECT_STREQ(string_chars(bv), stack_text);
    EXPECT_NE(string_chars(bv), stack_text);
    release_value(bv);

    FfiValue null_text = string_record(nullptr, 4);
    Value empty = ffi_value_to_value(&null_text);
    ASSERT_TRUE(is_string(empty));
    EXPECT_EQ(string_length(empty), 0u);
    release_value(empty);
}

TEST(FfiValues, BlocksComeBackAsTheirOwnBlockAdoptedOrCopied) {
    Value arg = new_block(4, 1);
    // Without borrowing, the record carries its own copy of the bytes.
    FfiValue own = ffi_none();
    block_data(arg)[1] = 5;
    value_to_ffi_value(arg, &own, false);
    EXPECT_EQ(own.kind, u32(FFI_BLOCK));
    EXPECT_EQ(own.flags, 0u);
    EXPECT_NE(own.as.data, block_data(arg));
    EXPECT_EQ(static_cast<u8*>(own.as.data)[1], 5);
    EXPECT_EQ(own.u.block.element_count, 4u);
    ffi_value_free(&own);  // frees the copy

    FfiValue lent = ffi_none();
    value_to_ffi_value(arg, &lent, true);
    EXPECT_EQ(lent.kind, u32(FFI_BLOCK));
    EXPECT_EQ(lent.flags, TARVIK_FFI_BORROWED);
    EXPECT_EQ(lent.as.data, block_data(arg));

    ffi_block_map_add(block_data(arg), arg);
    const u32 refs = as_cell(arg)->ref_count;
    Value same = ffi_value_to_value(&lent);
    ffi_block_map_clear();
    EXPECT_EQ(same, arg);
    EXPECT_EQ(as_cell(arg)->ref_count, refs + 1);
    release_value(same);

    // The same pointer without the map entry: a new block holding a copy.
    FfiValue again = ffi_none();
    value_to_ffi_value(arg, &again, true);
    block_data(arg)[0] = 42;
    Value copy = ffi_value_to_value(&again);
    ASSERT_TRUE(is_block(copy));
    EXPECT_NE(copy, arg);
    EXPECT_EQ(block_data(copy)[0], 42);
    release_value(copy);
    release_value(arg);

    // Unborrowed: the plugin's memory becomes the block, registered with the memory guard.
    auto* bytes = static_cast<u8*>(malloc(6));
    memset(bytes, 7, 6);
    FfiValue owned = ffi_none();
    owned.kind = FFI_BLOCK;
    owned.as.data = bytes;
    owned.u.block.element_size = 2;
    owned.u.block.element_count = 3;
    Value adopted = ffi_value_to_value(&owned);
    ASSERT_TRUE(is_block(adopted));
    EXPECT_EQ(block_data(adopted), bytes);
    EXPECT_EQ(block_count(adopted), 3u);
    EXPECT_EQ(block_element_size(adopted), 2u);
    EXPECT_EQ(is_registered_range(reinterpret_cast<u64>(bytes), 6), 1);
    release_value(adopted);  // frees the plugin's buffer

    // Neither data nor size: nothing.
    FfiValue empty = ffi_none();
    empty.kind = FFI_BLOCK;
    empty.flags = TARVIK_FFI_BORROWED;
    EXPECT_TRUE(is_nil(ffi_value_to_value(&empty)));
}

TEST(FfiValues, MapKeysAndColumnNamesAreSharedStrings) {
    // An array of two maps with the same keys: one key string serves both.
    FfiValue arr = ffi_none();
    arr.kind = FFI_ARRAY;
    arr.u.n.count = 2;
    arr.as.items = static_cast<FfiValue*>(calloc(2, sizeof(FfiValue)));
    for (u32 i = 0; i < 2; i++) {
        FfiValue& m = arr.as.items[i];
        m.kind = FFI_MAP;
        m.u.n.count = 2;
        m.as.map = static_cast<FfiMapEntry*>(calloc(2, sizeof(FfiMapEntry)));
        m.as.map[0].key = heap_text("identifier");
        m.as.map[0].value = int_record(i);
        m.as.map[1].key = heap_text("identifier");  // a later duplicate replaces the value
        m.as.map[1].value = int_record(10 + i);
    }
    Value list = ffi_value_to_value(&arr);
    ASSERT_TRUE(is_array(list));
    ASSERT_EQ(array_count(list), 2u);
    Value a = array_items(list)[0], b = array_items(list)[1];
    EXPECT_EQ(object_table_of(a)->count, 1u);
    EXPECT_EQ(int_of(member(a, "identifier")), 10);
    EXPECT_EQ(int_of(member(b, "identifier")), 11);
    EXPECT_EQ(member_key(a, "identifier"), member_key(b, "identifier"));
    release_value(list);

    // A table: 2 columns, 3 rows, the column names shared by every row.
    FfiValue t = ffi_none();
    t.kind = FFI_TABLE;
    t.columns = 2;
    t.rows = 3;
    t.as.column_names = static_cast<char**>(calloc(2, sizeof(char*)));
    t.as.column_names[0] = heap_text("a");
    t.as.column_names[1] = nullptr;  // reads as ""
    t.u.cells = static_cast<FfiValue*>(calloc(6, sizeof(FfiValue)));
    for (u32 i = 0; i < 6; i++) t.u.cells[i] = int_record(i);
    Value rows = ffi_value_to_value(&t);
    ASSERT_TRUE(is_array(rows));
    ASSERT_EQ(array_count(rows), 3u);
    for (u32 r = 0; r < 3; r++) {
        Value row = array_items(rows)[r];
        EXPECT_EQ(int_of(member(row, "a")), i64(r * 2));
        EXPECT_EQ(int_of(member(row, "")), i64(r * 2 + 1));
        EXPECT_EQ(member_key(row, "a"), member_key(array_items(rows)[0], "a"));
    }
    release_value(rows);
}

TEST(FfiValues, AllDoubleArraysBecomeTypedFloatArrays) {
    FfiValue arr = ffi_none();
    arr.kind = FFI_ARRAY;
    arr.u.n.count = 3;
    arr.as.items = static_cast<FfiValue*>(calloc(3, sizeof(FfiValue)));
    for (u32 i = 0; i < 3; i++) {
        arr.as.items[i].kind = FFI_DOUBLE;
        arr.as.items[i].as.d = 1.5 * i;
    }
    Value typed = ffi_value_to_value(&arr);
    ASSERT_TRUE(is_typed_array(typed));
    EXPECT_EQ(array_count(typed), 3u);
    EXPECT_EQ(typed_array_items(typed)[2], 3.0);

    // And back: a typed array's items go out as doubles.
    FfiValue out = ffi_none();
    value_to_ffi_value(typed, &out, true);
    ASSERT_EQ(out.kind, u32(FFI_ARRAY));
    ASSERT_EQ(out.u.n.count, 3u);
    EXPECT_EQ(out.as.items[1].kind, u32(FFI_DOUBLE));
    EXPECT_EQ(out.as.items[1].as.d, 1.5);
    ffi_value_free(&out);
    release_value(typed);
}

TEST(FfiValues, NestingStopsAt256LevelsBothWays) {
    Value deep = new_int(7);
    for (int i = 0; i < 300; i++) {
        Value outer = new_array(1);
        array_push(outer, deep, 0);
        deep = outer;
    }
    FfiValue out = ffi_none();
    value_to_ffi_value(deep, &out, true);
    u32 levels = 0;
    const FfiValue* v = &out;
    while (v->kind == FFI_ARRAY) {
        levels++;
        v = &v->as.items[0];
    }
    EXPECT_EQ(levels, 256u);
    EXPECT_EQ(v->kind, u32(FFI_NONE));

    // The same shape back from a plugin: 256 arrays, then nil for the deeper rest (freed).
    ffi_value_free(&out);
    FfiValue in = int_record(7);
    for (int i = 0; i < 300; i++) {
        FfiValue outer = ffi_none();
        outer.kind = FFI_ARRAY;
        outer.u.n.count = 1;
        outer.as.items = static_cast<FfiValue*>(calloc(1, sizeof(FfiValue)));
        outer.as.items[0] = in;
        in = outer;
    }
    Value back = ffi_value_to_value(&in);
    levels = 0;
    Value w = back;
    while (is_array(w)) {
        levels++;
        w = array_items(w)[0];
    }
    EXPECT_EQ(levels, 256u);
    EXPECT_TRUE(w == 0 || is_nil(w));
    release_value(back);
    release_value(deep);
}

TEST(FfiValues, MalformedRecordsGiveNil) {
    FfiValue too_many = ffi_none();
    too_many.kind = FFI_ARRAY;
    too_many.u.n.count = 20000000;
    too_many.as.items = static_cast<FfiValue*>(calloc(1, sizeof(FfiValue)));  // freed, never walked
    EXPECT_TRUE(is_nil(ffi_value_to_value(&too_many)));

    FfiValue no_entries = ffi_none();
    no_entries.kind = FFI_MAP;
    no_entries.u.n.count = 3;
    EXPECT_TRUE(is_nil(ffi_value_to_value(&no_entries)));

    FfiValue no_cells = ffi_none();
    no_cells.kind = FFI_TABLE;
    no_cells.columns = 1;
    no_cells.rows = 2;
    no_cells.as.column_names = static_cast<char**>(calloc(1, sizeof(char*)));
    EXPECT_TRUE(is_nil(ffi_value_to_value(&no_cells)));

    FfiValue unknown = ffi_none();
    unknown.kind = 99;
    EXPECT_TRUE(is_nil(ffi_value_to_value(&unknown)));
}

TEST(FfiValues, OutgoingRecordsBorrowOrCopy) {
    Value s = new_string("a string of some length");
    FfiValue lent = ffi_none(), copied = ffi_none();
    value_to_ffi_value(s, &lent, true);
    value_to_ffi_value(s, &copied, false);
    EXPECT_EQ(lent.as.s, string_chars(s));
    EXPECT_EQ(lent.flags, TARVIK_FFI_BORROWED);
    EXPECT_NE(copied.as.s, string_chars(s));
    EXPECT_STREQ(copied.as.s, string_chars(s));
    EXPECT_EQ(copied.u.n.count, string_length(s));
    ffi_value_free(&lent);
    ffi_value_free(&copied);

    // A map whose keys are strings lends them; a key that is no string makes the map copy all
    // of its keys (freed with the record).
    Value obj = new_object();
    set_member(obj, new_string("name"), retained(s));
    FfiValue m = ffi_none();
    value_to_ffi_value(obj, &m, true);
    ASSERT_EQ(m.kind, u32(FFI_MAP));
    EXPECT_EQ(m.flags, TARVIK_FFI_BORROWED);
    ffi_value_free(&m);
    set_member(obj, new_int(5), new_int(6));
    FfiValue mixed = ffi_none();
    value_to_ffi_value(obj, &mixed, true);
    ASSERT_EQ(mixed.kind, u32(FFI_MAP));
    EXPECT_EQ(mixed.flags, 0u);
    ASSERT_EQ(mixed.u.n.count, 2u);
    bool saw_five = false;
    for (u32 i = 0; i < 2; i++) saw_five |= strcmp(mixed.as.map[i].key, "5") == 0;
    EXPECT_TRUE(saw_five);
    ffi_value_free(&mixed);

    // Round trip of owned copies: equal values (an int key would come back as its text).
    Value inner = new_object();
    set_member(inner, new_string("k"), new_string("a longer string value"));
    Value arr = new_array(4);
    array_push(arr, inner, 0);
    array_push(arr, make_bool(true), 0);
    array_push(arr, make_char('x'), 0);
    array_push(arr, new_float(0.25), 0);
    FfiValue rec = ffi_none();
    value_to_ffi_value(arr, &rec, false);
    Value back = ffi_value_to_value(&rec);
    EXPECT_TRUE(values_equal(arr, back));
    release_value(back);
    release_value(arr);
    release_value(obj);
    release_value(s);

    // Values with no record kind travel as kind 0.
    FfiValue none = ffi_none();
    none.kind = FFI_INT64;
    value_to_ffi_value(nil_value(), &none, true);
    EXPECT_EQ(none.kind, u32(FFI_NONE));
}

TEST(FfiValues, FunctionHandlesBecomePluginFunctionValues) {
    FfiValue f = ffi_none();
    f.kind = FFI_FUNCTION;
    f.as.function = reinterpret_cast<void*>(&malloc);
    Value fn = ffi_value_to_value(&f);
    ASSERT_TRUE(is_cell_of(fn, TYPE_FFI_FUNCTION));
    auto* rec = static_cast<FfiFunctionRecord*>(plugin_function_record(fn));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->entry, reinterpret_cast<void*>(&malloc));
    EXPECT_EQ(rec->library, nullptr);
    EXPECT_EQ(rec->name, nullptr);
    EXPECT_EQ(rec->param_count, FFI_UNCHECKED_PARAMS);
    EXPECT_EQ(rec->return_mask, FFI_ANY_MASK);
    free_ffi_function_record(rec);  // nothing installed the release yet in this test binary
    as_cell(fn)->payload = 0;
    release_value(fn);
}

}  // namespace
