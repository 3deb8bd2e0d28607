// Fixed-size records packed in chunks (runtime/kinds/record_pool.h): records lie side by side
// with no rounding, given-back ones are handed out first, an emptied chunk is kept once (its
// pages handed to the give-back pool) and any other goes back to the allocator; the object
// tables come from such a pool.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "platform/page_pool.h"
#include "platform/platform.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/record_pool.h"
#include "tests/unit/fresh_heap.h"
#include "tests/unit/resident_pages.h"

using namespace tarvik;
using test::resident_pages;

namespace {

constexpr u32 BYTES = 280;  // an object table's size

u8* byte_address(void* p) { return static_cast<u8*>(p); }

// Takes n records, each filled with its own number.
std::vector<void*> take_filled(RecordPool& pool, u32 n) {
    std::vector<void*> out;
    for (u32 i = 0; i < n; i++) {
        void* r = pool.take();
        if (r == nullptr) break;
        memset(r, int(i & 0xFF), BYTES);
        out.push_back(r);
    }
    return out;
}

bool filled_with(const void* r, int fill) {
    const u8* b = static_cast<const u8*>(r);
    for (u32 i = 0; i < BYTES; i++)
        if (b[i] != u8(fill)) return false;
    return true;
}

}  // namespace

TEST(RecordPool, RecordsLieSideBySideAndEachChunkHoldsItsShare) {
    RecordPool pool(BYTES);
    const u32 per = pool.records_per_chunk();
    EXPECT_EQ(per, u32((RECORD_CHUNK_BYTES - RECORD_CHUNK_HEADER) / BYTES));
    EXPECT_GE(per, 200u);
    const std::vector<void*> records = take_filled(pool, 3 * per + 1);
    ASSERT_EQ(records.size(), size_t(3 * per + 1));
    EXPECT_EQ(pool.chunk_count(), 4u);
    std::set<RecordChunk*> chunks;
    for (size_t i = 0; i < records.size(); i++) {
        RecordChunk* c = record_chunk_of(records[i]);
        chunks.insert(c);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % RECORD_CHUNK_BYTES, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(records[i]) % 8, 0u);
        EXPECT_LE(byte_address(records[i]) + BYTES, byte_address(c) + RECORD_CHUNK_BYTES) << i;
        // Within a chunk, one record right after the other.
        if (i % per != 0) EXPECT_EQ(byte_address(records[i]), byte_address(records[i - 1]) + BYTES) << i;
        else EXPECT_EQ(byte_address(records[i]), byte_address(c) + RECORD_CHUNK_HEADER) << i;
        // No record overlaps another one's bytes.
        EXPECT_TRUE(filled_with(records[i], int(i & 0xFF))) << i;
    }
    EXPECT_EQ(chunks.size(), 4u);
    for (void* r : records) pool.give(r);
    pool.release_spare();
    EXPECT_EQ(pool.chunk_count(), 0u);
}

TEST(RecordPool, GivenBackRecordsComeFirstAndAFullChunkWithRoomIsUsedBeforeANewOne) {
    RecordPool pool(BYTES);
    const u32 per = pool.records_per_chunk();
    std::vector<void*> records = take_filled(pool, 2 * per);  // two full chunks
    ASSERT_EQ(pool.chunk_count(), 2u);
    // The most recently given back first.
    pool.give(records[5]);
    pool.give(records[per + 7]);
    EXPECT_EQ(pool.take(), records[per + 7]);
    EXPECT_EQ(pool.take(), records[5]);
    // A record given back in the first chunk, which was full, is taken before a new chunk.
    pool.give(records[3]);
    EXPECT_EQ(pool.take(), records[3]);
    EXPECT_EQ(pool.chunk_count(), 2u);
    // With none left, a third chunk.
    void* third = pool.take();
    EXPECT_EQ(pool.chunk_count(), 3u);
    EXPECT_NE(record_chunk_of(third), record_chunk_of(records[0]));
    EXPECT_NE(record_chunk_of(third), record_chunk_of(records[per]));
    pool.give(third);
    for (void* r : records) pool.give(r);
    pool.release_spare();
    EXPECT_EQ(pool.chunk_count(), 0u);
}

// The first chunk to empty is kept, its pages after the first handed to the give-back pool;
// another emptied meanwhile goes back to the allocator; the kept one serves the next records
// (as it was when taken back early, afresh from its first record when its pages went back).
TEST(RecordPool, OneEmptiedChunkIsKeptForTheGiveBackAndTheOthersGoBack) {
    PagePool& pages = platform_page_pool();
    if (pages.decay_ms() < 0) GTEST_SKIP() << "TARVIK_GIVE_BACK=0";
    const size_t page = test::page_bytes();
    const size_t handed = RECORD_CHUNK_BYTES - page;
    RecordPool pool(BYTES);
    const u32 per = pool.records_per_chunk();
    std::vector<void*> records = take_filled(pool, 3 * per);
    ASSERT_EQ(pool.chunk_count(), 3u);
    RecordChunk* first = record_chunk_of(records[0]);

    const size_t unused_before = pages.unused_resident_bytes();
    for (u32 i = 0; i < per; i++) pool.give(records[i]);
    EXPECT_EQ(pool.spare(), first);
    EXPECT_EQ(pool.chunk_count(), 3u);
    EXPECT_EQ(pages.unused_resident_bytes(), unused_before + handed);
    // The second goes back whole, a free run of the pool now.
    for (u32 i = per; i < 2 * per; i++) pool.give(records[i]);
    EXPECT_EQ(pool.spare(), first);
    EXPECT_EQ(pool.chunk_count(), 2u);
    EXPECT_EQ(pages.unused_resident_bytes(), unused_before + handed + RECORD_CHUNK_BYTES);

    // Taken back before its time: as it was, the record given back last first.
    std::vector<void*> again = take_filled(pool, per);
    EXPECT_EQ(pool.spare(), nullptr);
    EXPECT_EQ(pool.chunk_count(), 2u);
    EXPECT_EQ(again[0], records[per - 1]);
    EXPECT_EQ(pages.unused_resident_bytes(), unused_before + RECORD_CHUNK_BYTES);
    for (void* r : again) pool.give(r);
    EXPECT_EQ(pool.spare(), first);

    // Its pages go back once due; the header's page stays. Taken again, it starts afresh.
    pages.give_back_due(double(platform_monotonic_ns()) / 1e6 + pages.decay_ms() + 1);
    EXPECT_EQ(resident_pages(reinterpret_cast<u8*>(first) + page, handed), 0u);
    EXPECT_EQ(resident_pages(first, page), 1u);
    void* r = pool.take();
    EXPECT_EQ(r, reinterpret_cast<u8*>(first) + RECORD_CHUNK_HEADER);
    std::vector<void*> more = take_filled(pool, per - 1);
    EXPECT_EQ(more.back(), reinterpret_cast<u8*>(first) + RECORD_CHUNK_HEADER + size_t(per - 1) * BYTES);
    for (size_t i = 0; i < more.size(); i++) EXPECT_TRUE(filled_with(more[i], int(i & 0xFF))) << i;
    pool.give(r);
    for (void* m : more) pool.give(m);
    for (u32 i = 2 * per; i < 3 * per; i++) pool.give(records[i]);
    pool.release_spare();
    EXPECT_EQ(pool.chunk_count(), 0u);
}

// Outside the address sanitizer (which sees every table as an allocation of its own) the
// tables of objects made one after another lie side by side, with nothing between them.
TEST(RecordPool, ObjectTablesArePackedWithoutRounding) {
#ifdef TARVIK_HEAP_FROM_MALLOC
    GTEST_SKIP() << "tables come from the sanitizer's allocator";
#endif
    run_with_fresh_heap([] {
        std::vector<ObjectTable*> tables;
        for (int i = 0; i < 100; i++) tables.push_back(object_table_new());
        u32 side_by_side = 0;
        for (size_t i = 1; i < tables.size(); i++)
            side_by_side += reinterpret_cast<u8*>(tables[i]) == reinterpret_cast<u8*>(tables[i - 1]) + sizeof(ObjectTable);
        EXPECT_GE(side_by_side, 98u);
        for (ObjectTable* t : tables) {
            EXPECT_EQ(t->capacity, OBJECT_TABLE_INLINE_SLOTS);
            EXPECT_EQ(t->count, 0u);
            EXPECT_EQ(t->slots, t->inline_slots);
        }
        for (ObjectTable* t : tables) object_table_free(t);
    });
}
