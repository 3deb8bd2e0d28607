// Blocks grown by Buffer.Append and Buffer.Reserve keep room beyond their count: the storage
// moves O(log n) times over n appends, while the count, the registered region (what the memory
// guard and the block figures see) and every byte a script can reach stay those of the count.
// Compress.Unzip's and Compress.Zip's results take over the engine's buffer trimmed to their
// bytes. The natives are called through their registry entries.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/kinds/heap.h"
#include "runtime/native_api.h"
#include "runtime/natives/builtin_modules.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/method_fixture.h"

namespace tarvik::interp_test {
namespace {

enum : u32 { B_CREATE = 0, B_CHANGE_TO_STRING = 7, B_FROM_STRING = 8, B_RESERVE = 12, B_READ_U8 = 17, B_APPEND = 44 };
enum : u32 { C_ZIP = 0, C_UNZIP = 1 };

Value call_entry(u32 module, u32 fn, std::vector<Value> args) {
    NativeEntry* e = &BUILTIN_MODULE_TABLE[module]->entries[fn];
    return native_function(e)(args.data(), u32(args.size()));
}

Value int_value(i64 n) { return make_immediate_int(n); }

class BlockGrowthTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        push_frame(assemble("RETURN_NIL\ncaught: RETURN_NIL"));
        install_handler(fiber_, 1, 1);
        regions_ = block_region_registry.region_count;
        region_bytes_ = block_region_registry.total_bytes;
    }
    bool raised() const { return (fiber_->flags & FIBER_RAISED) != 0; }

    // The block's registered region is exactly its count's bytes (1 when empty), the only
    // region besides those there before; nothing past it is in the guard's reach.
    void expect_region_of_count(Value b) {
        const u64 used = u64(block_count(b)) * block_element_size(b);
        const u64 region = used ? used : 1;
        EXPECT_EQ(block_region_registry.region_count, regions_ + 1);
        EXPECT_EQ(block_region_registry.total_bytes, region_bytes_ + region);
        EXPECT_EQ(is_registered_range(u64(block_data(b)), i32(region)), 1);
        EXPECT_EQ(is_registered_range(u64(block_data(b)) + region, 1), 0);
        EXPECT_EQ(is_registered_range(u64(block_data(b)), i32(region + 1)), 0);
        EXPECT_GE(block_storage_bytes(as_cell(b)), region);
    }

    u64 regions_ = 0;
    u64 region_bytes_ = 0;
};

// A KiB appended 3000 times: every count and region right after each append, the bytes intact,
// and the storage moved a few dozen times, not once per append; the bytes asked of the
// allocator stay a small multiple of the result (exact growth would ask for some 4.6 GB).
TEST_F(BlockGrowthTest, AppendsMoveTheStorageRarely) {
    const Value b = call_entry(MODULE_NUMBER_BUFFER, B_CREATE, {int_value(1), int_value(1)});
    ASSERT_TRUE(is_block(b));
    block_data(b)[0] = 0x5A;
    const Value chunk = call_entry(MODULE_NUMBER_BUFFER, B_CREATE, {int_value(1024), int_value(1)});
    const u64 allocated_before = heap_allocated_total;
    constexpr int APPENDS = 3000;
    int moves = 0;
    u64 storage = block_storage_bytes(as_cell(b));
    const u8* data = block_data(b);
    for (int i = 0; i < APPENDS; i++) {
        std::memset(block_data(chunk), i % 251, 1024);
        ASSERT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_APPEND, {b, chunk}), int_value(1 + 1024 * i64(i + 1)));
        ASSERT_EQ(block_count(b), 1u + 1024u * u32(i + 1));
        if (block_storage_bytes(as_cell(b)) != storage || block_data(b) != data) moves++;
        storage = block_storage_bytes(as_cell(b));
        data = block_data(b);
        // The chunk's region and the block's count.
        ASSERT_EQ(block_region_registry.total_bytes, region_bytes_ + 1024 + 1 + 1024 * u64(i + 1)) << "after append " << i;
    }
    release_value(chunk);
    EXPECT_LT(moves, 40);
    const u64 size = block_count(b);
    // Steps of half as much again add up to three times the last storage, at most 4.5 times
    // the size.
    EXPECT_LT(heap_allocated_total - allocated_before, 5 * size);
    expect_region_of_count(b);
    EXPECT_EQ(block_data(b)[0], 0x5A);
    for (int i = 0; i < APPENDS; i++) {
        const u8* at = block_data(b) + 1 + 1024 * i;
        ASSERT_EQ(at[0], i % 251) << i;
        ASSERT_EQ(at[1023], i % 251) << i;
    }
    // The last element reads; the one past it, in the hidden room, gives the failure value.
    EXPECT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_READ_U8, {b, int_value(i64(size) - 1)}), int_value((APPENDS - 1) % 251));
    if (block_storage_bytes(as_cell(b)) > size) block_data(b)[size] = 0x77;
    EXPECT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_READ_U8, {b, int_value(i64(size))}), int_value(0));
    release_value(b);
    EXPECT_EQ(block_region_registry.region_count, regions_);
    EXPECT_EQ(block_region_registry.total_bytes, region_bytes_);
    EXPECT_FALSE(raised());
}

// A block appended to itself, again and again: each time its storage may move under the bytes
// being copied.
TEST_F(BlockGrowthTest, AppendToItself) {
    const Value text = new_string("abc");
    const Value b = call_entry(MODULE_NUMBER_BUFFER, B_FROM_STRING, {text});
    release_value(text);
    for (int i = 0; i < 16; i++) {
        ASSERT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_APPEND, {b, b}), int_value(i64(3) << (i + 1)));
        expect_region_of_count(b);
    }
    const u8* data = block_data(b);
    for (u32 i = 0; i < block_count(b); i++) ASSERT_EQ(data[i], "abc"[i % 3]) << i;
    release_value(b);
    EXPECT_FALSE(raised());
}

// Elements wider than a byte: an append of whole elements counts elements, one of a part of an
// element is refused and changes nothing.
TEST_F(BlockGrowthTest, WideElements) {
    const Value b = call_entry(MODULE_NUMBER_BUFFER, B_CREATE, {int_value(2), int_value(4)});
    const Value eight = new_string("01234567");
    const Value six = new_string("012345");
    for (int i = 0; i < 100; i++) ASSERT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_APPEND, {b, eight}), int_value(4 + 2 * i64(i)));
    EXPECT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_APPEND, {b, six}), int_value(0));
    EXPECT_EQ(block_count(b), 202u);
    expect_region_of_count(b);
    EXPECT_EQ(std::memcmp(block_data(b) + 8 + 99 * 8, "01234567", 8), 0);
    release_value(six);
    release_value(eight);
    release_value(b);
    EXPECT_FALSE(raised());
}

// Reserve grows into the room appends left, which holds whatever the allocator left there:
// the added elements read as zeros all the same.
TEST_F(BlockGrowthTest, ReserveZeroesTheRoomAppendsLeft) {
    const Value b = call_entry(MODULE_NUMBER_BUFFER, B_CREATE, {int_value(1), int_value(1)});
    const Value chunk = call_entry(MODULE_NUMBER_BUFFER, B_CREATE, {int_value(100), int_value(1)});
    std::memset(block_data(chunk), 0x11, 100);
    for (int i = 0; i < 50; i++) call_entry(MODULE_NUMBER_BUFFER, B_APPEND, {b, chunk});
    release_value(chunk);
    const u32 count = block_count(b);
    const u64 storage = block_storage_bytes(as_cell(b));
    ASSERT_GT(storage, count);
    std::memset(block_data(b) + count, 0xEE, size_t(storage - count));
    ASSERT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_RESERVE, {b, int_value(i64(storage))}), TRUE_VALUE);
    EXPECT_EQ(block_count(b), storage);
    for (u64 i = count; i < storage; i++) ASSERT_EQ(block_data(b)[i], 0) << i;
    EXPECT_EQ(block_data(b)[count - 1], 0x11);
    expect_region_of_count(b);
    // Past the storage it holds: it grows again, the new bytes zero too.
    ASSERT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_RESERVE, {b, int_value(i64(storage) * 3)}), TRUE_VALUE);
    for (u64 i = count; i < storage * 3; i++) ASSERT_EQ(block_data(b)[i], 0) << i;
    expect_region_of_count(b);
    release_value(b);
    EXPECT_FALSE(raised());
}

// A block grown by appends and then made a string: the text is exactly its bytes, and the room
// the appends left goes back with the change.
TEST_F(BlockGrowthTest, ChangeToStringGivesBackTheRoom) {
    const Value b = call_entry(MODULE_NUMBER_BUFFER, B_CREATE, {int_value(1), int_value(1)});
    block_data(b)[0] = 'x';
    const Value chunk = new_string("0123456789");
    // Appends until the storage holds a good deal more than the count.
    for (int i = 0; i < 100000 && block_storage_bytes(as_cell(b)) < block_count(b) + block_count(b) / 4 + 4096; i++)
        call_entry(MODULE_NUMBER_BUFFER, B_APPEND, {b, chunk});
    const u32 length = block_count(b);
    ASSERT_GT(block_storage_bytes(as_cell(b)), length + u64(length) / 4);
    ASSERT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_CHANGE_TO_STRING, {b}), TRUE_VALUE);
    ASSERT_TRUE(is_string(b));
    EXPECT_EQ(string_length(b), length);
    EXPECT_EQ(string_chars(b)[0], 'x');
    EXPECT_EQ(std::string(string_chars(b) + length - 10), "0123456789");
    EXPECT_LE(malloc_usable_size(const_cast<char*>(string_chars(b))), (length + 1) + (length + 1) / 4 + 4096);
    EXPECT_EQ(block_region_registry.region_count, regions_);
    EXPECT_EQ(block_region_registry.total_bytes, region_bytes_);
    release_value(chunk);
    release_value(b);
    EXPECT_FALSE(raised());
}

// Unzip's result is exactly the inflated bytes, over storage trimmed to them (the engine's
// buffer grows by doubling), registered as they are; Zip's likewise; an empty stream gives an
// empty block.
TEST_F(BlockGrowthTest, CompressResultsAreExact) {
    std::string text;
    for (i64 i = 0; text.size() < (3u << 20); i++) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
    const Value source = new_string_from(text.data(), u32(text.size()));
    const Value packed = call_entry(MODULE_NUMBER_COMPRESS, C_ZIP, {source});
    ASSERT_TRUE(is_block(packed));
    const u64 packed_size = block_count(packed);
    EXPECT_LT(packed_size, text.size() / 2);
    EXPECT_LE(malloc_usable_size(block_data(packed)), packed_size + packed_size / 4 + 4096);
    EXPECT_EQ(block_region_registry.total_bytes, region_bytes_ + packed_size);

    const Value back = call_entry(MODULE_NUMBER_COMPRESS, C_UNZIP, {packed});
    ASSERT_TRUE(is_block(back));
    ASSERT_EQ(block_count(back), text.size());
    EXPECT_EQ(block_element_size(back), 1u);
    EXPECT_EQ(std::memcmp(block_data(back), text.data(), text.size()), 0);
    EXPECT_LE(malloc_usable_size(block_data(back)), text.size() + text.size() / 4 + 4096);
    EXPECT_EQ(block_region_registry.region_count, regions_ + 2);
    EXPECT_EQ(block_region_registry.total_bytes, region_bytes_ + packed_size + text.size());
    EXPECT_EQ(is_registered_range(u64(block_data(back)) + text.size(), 1), 0);
    // The result grows by appends like any block.
    const Value tail = new_string("tail");
    EXPECT_EQ(call_entry(MODULE_NUMBER_BUFFER, B_APPEND, {back, tail}), int_value(i64(text.size()) + 4));
    EXPECT_EQ(std::memcmp(block_data(back) + text.size(), "tail", 4), 0);
    release_value(tail);
    release_value(back);
    release_value(packed);
    release_value(source);

    const Value empty = new_string("");
    const Value packed_empty = call_entry(MODULE_NUMBER_COMPRESS, C_ZIP, {empty});
    const Value none = call_entry(MODULE_NUMBER_COMPRESS, C_UNZIP, {packed_empty});
    ASSERT_TRUE(is_block(none));
    EXPECT_EQ(block_count(none), 0u);
    EXPECT_EQ(block_region_registry.total_bytes, region_bytes_ + block_count(packed_empty) + 1);
    release_value(none);
    release_value(packed_empty);
    release_value(empty);
    EXPECT_EQ(block_region_registry.region_count, regions_);
    EXPECT_EQ(block_region_registry.total_bytes, region_bytes_);
    EXPECT_FALSE(raised());
}

}  // namespace
}  // namespace tarvik::interp_test
