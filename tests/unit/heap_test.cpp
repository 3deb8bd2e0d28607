// The cell heap: FIFO order and counting, slab rings and list order, compaction, the shutdown
// reports and the fatal exits. Cases that need an empty heap run in a process started for
// them alone (a death test of the "threadsafe" style re-runs the binary for that one test).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/kinds/destroy.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/heap.h"
#include "tests/unit/fresh_heap.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"

using namespace tarvik;

namespace {


std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch file named after the process that runs the test; a death-test child passes its
// parent's id so that both name the same file.
std::string temp_path(const char* name, pid_t owner = getpid()) {
    return ::testing::TempDir() + "tarvik_heap_" + std::to_string(owner) + "_" + name;
}

// Replaces 16-digit addresses with <addr>, so that reports compare without pinning them.
std::string without_addresses(const std::string& text) {
    return std::regex_replace(text, std::regex("[0-9A-F]{16}"), "<addr>");
}

// Redirects stdout (or stderr) into a file for a scope.
class Redirect {
public:
    Redirect(FILE* stream, const std::string& path) : stream_(stream), path_(path) {
        fflush(stream_);
        fd_ = fileno(stream_);
        saved_ = dup(fd_);
        FILE* f = fopen(path_.c_str(), "w");
        dup2(fileno(f), fd_);
        fclose(f);
    }
    std::string finish() {
        if (saved_ >= 0) {
            fflush(stream_);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
        return read_file(path_);
    }
    ~Redirect() { finish(); }

private:
    FILE* stream_;
    std::string path_;
    int fd_;
    int saved_;
};

std::vector<Value> make_floats(int n, f64 first = 0) {
    std::vector<Value> v;
    for (int i = 0; i < n; i++) v.push_back(new_float(first + i));
    return v;
}

}  // namespace

TEST(HeapFresh, FifoHandsOutTheOldestQueuedCellAndCountsHits) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(16));
        ASSERT_EQ(free_fifo.size, 16u);
        Value a = new_float(1), b = new_float(2), c = new_float(3);
        EXPECT_EQ(free_fifo.fifo_misses, 3);
        EXPECT_EQ(free_fifo.fifo_hits, 0);
        EXPECT_EQ(live_cell_count, 3);
        release_value(a);
        release_value(b);
        release_value(c);
        EXPECT_EQ(free_fifo.count, 3);
        EXPECT_EQ(live_cell_count, 0);
        // Queued cells keep their contents until reused.
        EXPECT_EQ(as_cell(a)->flags, u32(CELL_QUEUED));
        EXPECT_EQ(float_of(a), 1.0);

        Value d = new_float(4);
        EXPECT_EQ(d, a);  // the oldest, not the most recently released
        EXPECT_EQ(free_fifo.fifo_hits, 1);
        EXPECT_EQ(free_fifo.count, 2);
        EXPECT_EQ(as_cell(d)->flags, u32(CELL_LIVE));
        EXPECT_EQ(as_cell(d)->ref_count, 1u);
        EXPECT_EQ(new_float(5), b);
        EXPECT_EQ(free_fifo.fifo_hits, 2);
        EXPECT_EQ(peak_live_cells, 3);
        EXPECT_EQ(cells_created_total, 5u);

        // A queued container gives back a string it alone holds at once: the string goes
        // through the FIFO behind it, a short text intact until its own cell is reused.
        drain_free_fifo();
        EXPECT_EQ(as_cell(c)->flags, u32(CELL_FREE));
        Value str = new_string("a string of some length");
        Value arr = new_array(0);
        array_push(arr, str, 0);
        release_value(arr);
        EXPECT_EQ(free_fifo.count, 2);
        EXPECT_EQ(as_cell(str)->flags & (CELL_QUEUED | CELL_LIVE), u32(CELL_QUEUED));
        EXPECT_EQ(as_cell(str)->type, u32(TYPE_STRING));
        EXPECT_EQ(std::string(string_chars(str)), "a string of some length");
        Value reuse = new_float(7);
        EXPECT_EQ(reuse, arr);
        EXPECT_EQ(free_fifo.count, 1);
        EXPECT_EQ(free_fifo.entries[free_fifo.head], as_cell(str));
    });
}

TEST(HeapFresh, FifoOfSixteenQueuesSixteenAndDestroysTheSeventeenth) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(16));
        std::vector<Value> floats = make_floats(17);
        Slab* slab = slab_of(as_cell(floats[0]));
        EXPECT_EQ(slab->used, 17u);
        for (Value v : floats) release_value(v);
        EXPECT_EQ(free_fifo.count, 16);
        for (int i = 0; i < 16; i++) EXPECT_EQ(as_cell(floats[i])->flags, u32(CELL_QUEUED)) << i;
        HeapCell* last = as_cell(floats[16]);
        EXPECT_EQ(last->flags, u32(CELL_FREE));
        EXPECT_EQ(last->type, u32(TYPE_DESTROYED));
        EXPECT_EQ(slab->used, 0u);
        // The destroyed cell's index went back to the end of its slab's ring.
        EXPECT_EQ(slab->free_count, SLAB_CELLS - 17 + 1);
        EXPECT_EQ(slab->free_ring[(slab->ring_head + slab->free_count - 1) % SLAB_CELLS], 16);
    });
}

// The interpreter's number cells: the last one released is handed out first, before the FIFO's
// cells, and every counter reads as if the cell had been queued and reused.
TEST(HeapFresh, NumberCellCacheReusesTheLastReleasedCellAndKeepsTheCountsExact) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(16));
        auto release = [](Value v) {
            HeapCell* c = as_cell(v);
            ASSERT_EQ(--c->ref_count, 0u);
            release_number_cell(c);
        };
        std::vector<Value> floats = make_floats(3, 1.0);
        Slab* slab = slab_of(as_cell(floats[0]));
        ASSERT_EQ(slab->used, 3u);
        release(floats[0]);
        release(floats[1]);
        EXPECT_EQ(number_cell_cache.count, 2u);
        EXPECT_EQ(free_fifo.count, 0);
        EXPECT_EQ(live_cell_count, 1);
        EXPECT_EQ(slab->used, 1u);
        EXPECT_EQ(as_cell(floats[1])->flags, u32(CELL_QUEUED));
        EXPECT_EQ(float_of(floats[1]), 2.0);  // contents intact until reused

        const i32 hits = free_fifo.fifo_hits;
        const u64 created = cells_created_total;
        HeapCell* first = alloc_cell();
        HeapCell* second = alloc_cell();
        EXPECT_EQ(cell_value(first), floats[1]);  // the most recently released
        EXPECT_EQ(cell_value(second), floats[0]);
        for (HeapCell* c : {first, second}) {
            EXPECT_EQ(c->flags, u32(CELL_LIVE));
            EXPECT_EQ(c->ref_count, 1u);
        }
        EXPECT_EQ(free_fifo.fifo_hits, hits + 2);
        EXPECT_EQ(cells_created_total, created + 2);
        EXPECT_EQ(live_cell_count, 3);
        EXPECT_EQ(peak_live_cells, 3);
        EXPECT_EQ(slab->used, 3u);
        // Empty: an ordinary allocation.
        HeapCell* third = alloc_cell();
        EXPECT_EQ(free_fifo.fifo_misses, 4);
        third->type = TYPE_FLOAT;
        for (HeapCell* c : {first, second}) c->type = TYPE_FLOAT;

        // Beyond the cache's room releases go to the FIFO in order; frozen cells always do.
        std::vector<Value> many = make_floats(NUMBER_CELL_CACHE_SIZE + 2);
        for (Value v : many) release(v);
        EXPECT_EQ(number_cell_cache.count, NUMBER_CELL_CACHE_SIZE);
        EXPECT_EQ(free_fifo.count, 2);
        EXPECT_EQ(free_fifo.entries[free_fifo.head], as_cell(many[NUMBER_CELL_CACHE_SIZE]));
        Value frozen = new_float(9.0);
        EXPECT_EQ(frozen, many[NUMBER_CELL_CACHE_SIZE - 1]);  // the cache before the FIFO's oldest
        EXPECT_EQ(free_fifo.count, 2);
        as_cell(frozen)->flags |= CELL_FROZEN;
        drain_free_fifo();
        EXPECT_EQ(number_cell_cache.count, 0u);
        release(frozen);
        EXPECT_EQ(number_cell_cache.count, 0u);
        EXPECT_EQ(free_fifo.count, 1);

        // Draining destroys the cached cells; compaction then gives their slots back.
        release(cell_value(first));
        drain_free_fifo();
        EXPECT_EQ(first->flags, u32(CELL_FREE));
        EXPECT_EQ(first->type, u32(TYPE_DESTROYED));
        compact_memory();
        EXPECT_EQ(slab->used, u32(live_cell_count));
        EXPECT_EQ(live_cell_count, 3);  // floats[2], second and third
    });
}

// Without a FIFO there is no cache either: a released number cell is destroyed at once.
TEST(HeapFresh, NumberCellCacheNeedsTheFifo) {
    run_with_fresh_heap([] {
        Value gone = new_float(1.0);
        as_cell(gone)->ref_count = 0;
        release_number_cell(as_cell(gone));
        EXPECT_EQ(number_cell_cache.count, 0u);
        EXPECT_EQ(as_cell(gone)->flags, u32(CELL_FREE));
        EXPECT_EQ(live_cell_count, 0);
    });
}

// Cached number cells are released cells: the leak report lists only the one still live.
TEST(HeapFresh, NumberCellCacheLeavesTheLeakReportExact) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string out_path = temp_path("number_cache_out");
    EXPECT_EXIT(
        {
            std::string child_out_path = temp_path("number_cache_out", getppid());
            settings.mem_report_enabled = 1;
            init_free_fifo(16);
            std::vector<Value> floats = make_floats(4, 1.5);
            for (int i = 0; i < 3; i++) {
                as_cell(floats[i])->ref_count = 0;
                release_number_cell(as_cell(floats[i]));
            }
            if (number_cell_cache.count != 3) std::_Exit(1);
            FILE* f = freopen(child_out_path.c_str(), "w", stdout);
            (void)f;
            heap_shutdown();
            std::_Exit(0);  // not reached
        },
        ::testing::ExitedWithCode(3), "Error: Detected 1 leaked objects at shutdown\\.");
    std::string report = without_addresses(read_file(out_path));
    EXPECT_EQ(report.rfind("Leak: <addr> type=4 refs=1 DBG-VAL: [<addr>] type float. Refs 1 "
                           "Static 0. Alloc: 1 Value:4.5\n",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("  Leaked objects:          1\n"), std::string::npos) << report;
    unlink(out_path.c_str());
}

TEST(HeapFresh, SlabRingsReuseInReleaseOrderAndTheSlabWithRoomMovesToTheHead) {
    run_with_fresh_heap([] {
        // No FIFO: every release destroys at once and returns the index to its ring.
        std::vector<Value> cells = make_floats(SLAB_CELLS);
        ASSERT_EQ(slab_count, 1);
        Slab* first = slab_list;
        EXPECT_EQ(first->free_count, 0u);
        EXPECT_EQ(as_cell(cells[0]), &first->cells[0]);
        release_value(cells[5]);
        release_value(cells[2]);
        EXPECT_EQ(first->free_count, 2u);
        EXPECT_EQ(new_float(100), cells[5]);
        EXPECT_EQ(new_float(101), cells[2]);

        Value fresh = new_float(102);  // the first slab is full: a new slab at the head
        EXPECT_EQ(slab_count, 2);
        Slab* second = slab_list;
        EXPECT_NE(second, first);
        EXPECT_EQ(second->next, first);
        EXPECT_EQ(as_cell(fresh), &second->cells[0]);

        release_value(cells[7]);
        make_floats(SLAB_CELLS - 1);  // fills the second slab
        EXPECT_EQ(second->free_count, 0u);
        EXPECT_EQ(slab_list, second);
        EXPECT_EQ(new_float(103), cells[7]);  // found in the first slab, which moves to the head
        EXPECT_EQ(slab_list, first);
        EXPECT_EQ(first->next, second);
        EXPECT_EQ(slab_count, 2);
    });
}

TEST(HeapFresh, CompactionFreesEmptySlabsAndTheLimitCountsOnlyExistingSlabs) {
    run_with_fresh_heap([] {
        settings.max_slabs = 2;
        ASSERT_TRUE(init_free_fifo(16));
        std::vector<Value> cells = make_floats(SLAB_CELLS + 10);
        ASSERT_EQ(slab_count, 2);
        Slab* kept = slab_of(as_cell(cells[0]));
        Slab* emptied = slab_of(as_cell(cells[SLAB_CELLS]));
        ASSERT_EQ(slab_list, emptied);
        for (size_t i = 1; i < cells.size(); i++) release_value(cells[i]);
        EXPECT_EQ(free_fifo.count, 16);

        verbose_enabled = 1;
        std::string err_path = temp_path("compact_err");
        Redirect err(stderr, err_path);
        compact_memory();
        std::string messages = err.finish();
        verbose_enabled = 0;
        EXPECT_EQ(messages,
                  "Info:  - Compact removed an empty slab of 4096 items\n"
                  "Info:  - Compact kept slab 1 (used 1)\n");
        EXPECT_EQ(free_fifo.count, 0);
        EXPECT_EQ(slab_count, 1);
        EXPECT_EQ(slab_list, kept);
        EXPECT_EQ(kept->next, nullptr);
        EXPECT_EQ(kept->used, 1u);
        EXPECT_EQ(kept->ring_head, 0u);
        EXPECT_EQ(kept->free_count, SLAB_CELLS - 1);
        EXPECT_EQ(kept->free_ring[0], 1);  // rebuilt in index order, skipping the live cell 0
        EXPECT_EQ(float_of(cells[0]), 0.0);

        // A second slab may exist again: fill the kept one and one more completely.
        make_floats(2 * SLAB_CELLS - 1);
        EXPECT_EQ(slab_count, 2);
        EXPECT_EQ(live_cell_count, i32(2 * SLAB_CELLS));
    });
}

TEST(HeapFresh, ShutdownPrintsTheMemoryAndSlabReports) {
    run_with_fresh_heap([] {
        ASSERT_EQ(cells_created_total, 0u) << "something allocated cells before the test";
        ASSERT_EQ(heap_allocated_total, 0u) << "something made counted allocations before the test";
        settings.mem_report_enabled = 1;
        settings.stats_enabled = 1;
        verbose_enabled = 1;
        ASSERT_TRUE(init_free_fifo(16));               // 128 bytes
        Value a = new_float(1.5);
        Value s = new_string("a longer string");      // 16 bytes
        Value b = new_block(4, 2);                     // 8 bytes, one region
        release_value(a);
        release_value(s);
        release_value(b);
        release_value(new_float(2));  // a hit: reuses the cell of 1.5

        std::string out_path = temp_path("report_out"), err_path = temp_path("report_err");
        Redirect out(stdout, out_path);
        Redirect err(stderr, err_path);
        heap_shutdown();
        std::string report = out.finish();
        std::string info = err.finish();

        std::string normalized = std::regex_replace(
            report, std::regex("  Peak RSS \\(OS\\):           [0-9.]+ [KMG]?B\n"), "");
        EXPECT_NE(normalized, report) << "no Peak RSS line";
        EXPECT_EQ(normalized,
                  "\n=== Memory Report ===\n"
                  "  Slab pool footprint:     128.00 KB  (1 slabs x 4096 objects x 32 bytes)\n"
                  "  Peak live objects:       3\n"
                  "  Total objects created:   4\n"
                  "  Heap allocated:          152 B  (malloc cumulative)\n"
                  "  Block regions at exit:   0  (0 B)\n"
                  "  Leaked objects:          0\n"
                  "\n"
                  "\n=== Slabs Report ===\n"
                  "Cache size 16\n"
                  "Cache hits 1\n"
                  "Cache miss 3\n"
                  "Cache hit rate 25.00\n"
                  "Slab 0: capacity=4096, used=0, free=4096\n"
                  "Total slabs 1\n"
                  "  Total capacity: 4096\n"
                  "  Total used:     0\n"
                  "  Total free:     4096\n"
                  "\n");
        EXPECT_EQ(info,
                  "\nInfo: === Memory Report (before cleanup) ===\n"
                  "Info: Slab 0: capacity=4096, used=0, free=4096\n"
                  "Info: Blocks remaining on free: 0 of total size 0\n");
        EXPECT_EQ(slab_list, nullptr);
        EXPECT_EQ(slab_count, 0);
        EXPECT_EQ(free_fifo.entries, nullptr);
        EXPECT_EQ(block_region_registry.entries, nullptr);
    });
}

TEST(HeapFresh, ShutdownForceFreesCyclesAndLeakedContainers) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(16));
        Value arr = new_array(0);
        array_push(arr, arr, 1);  // holds itself: never freed by counting
        release_value(arr);
        array_push(arr, new_string("a string that owns a buffer"), 0);
        Value lone = new_block(16, 1);
        (void)lone;
        EXPECT_EQ(live_cell_count, 3);
        heap_shutdown();  // no --mem: returns; every buffer is freed (checked by the sanitizers)
        EXPECT_EQ(slab_list, nullptr);
        EXPECT_EQ(block_region_registry.region_count, 0u);
    });
}

TEST(HeapFresh, LeaksUnderMemAreListedAndExitWithStatus3) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string out_path = temp_path("leak_out");
    EXPECT_EXIT(
        {
            std::string child_out_path = temp_path("leak_out", getppid());
            settings.mem_report_enabled = 1;
            init_free_fifo(16);
            Value leaked = new_float(2.5);
            (void)leaked;
            Value cycle = new_array(0);
            array_push(cycle, cycle, 1);
            release_value(cycle);
            FILE* f = freopen(child_out_path.c_str(), "w", stdout);
            (void)f;
            heap_shutdown();
            std::_Exit(0);  // not reached
        },
        ::testing::ExitedWithCode(3), "Error: Detected 2 leaked objects at shutdown\\.");
    std::string report = without_addresses(read_file(out_path));
    EXPECT_EQ(report.rfind("Leak: <addr> type=4 refs=1 DBG-VAL: [<addr>] type float. Refs 1 "
                           "Static 0. Alloc: 1 Value:2.5\n"
                           "Leak: <addr> type=64 refs=1 DBG-VAL: [<addr>] type array. Refs 1 ",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("  Leaked objects:          2\n"), std::string::npos) << report;
    unlink(out_path.c_str());
}

TEST(HeapFresh, LeakedBlockRegionsUnderMemExitWithStatus3) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            settings.mem_report_enabled = 1;
            static char raw[32];
            register_block_region(reinterpret_cast<u64>(raw), sizeof raw);
            FILE* f = freopen("/dev/null", "w", stdout);
            (void)f;
            heap_shutdown();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "Error: Detected 1 leaked block region\\(s\\) at shutdown\\.");
}

TEST(HeapFresh, NothingLeakedUnderMemReturnsNormally) {
    run_with_fresh_heap([] {
        settings.mem_report_enabled = 1;
        Value s = new_string("short");
        release_value(s);
        FILE* f = freopen("/dev/null", "w", stdout);
        (void)f;
        heap_shutdown();  // returns: the caller's exit status stands
    });
}

TEST(HeapFresh, TheSlabLimitEndsTheProcessWithStatus8) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            settings.max_slabs = 1;
            make_floats(SLAB_CELLS);
            new_float(1);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(8),
        "^Error: Maximum number of slabs reached \\(1\\)\\. Cannot allocate more objects; --slabs=<n> raises "
        "the limit \\(at most 65535 slabs of 4096 cells\\)\\.\n");
}

TEST(Heap, SlabOfFindsTheCellsSlab) {
    Value v = new_float(1);
    HeapCell* c = as_cell(v);
    Slab* s = slab_of(c);
    EXPECT_EQ(reinterpret_cast<u64>(s) % SLAB_ALIGNMENT, 0u);
    EXPECT_GE(c, s->cells);
    EXPECT_LT(c, s->cells + SLAB_CELLS);
    EXPECT_EQ(s->capacity, SLAB_CELLS);
    EXPECT_LT(slab_region_bytes(), SLAB_ALIGNMENT);
    release_value(v);
}

TEST(Heap, FormatByteSize) {
    struct Case {
        u64 bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {(u64(1) << 20) - 1, "1024.00 KB"},
        {u64(1) << 20, "1.00 MB"},
        {u64(3) << 29, "1.50 GB"},
        {u64(5) << 40, "5120.00 GB"},
    };
    for (const Case& c : cases) {
        char text[48];
        format_byte_size(c.bytes, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
}
