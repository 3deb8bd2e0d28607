// The give-back of unused memory page by page (platform/page_pool.h): which free run the
// allocator gets, which runs go back and when, tickets of runs another owner keeps, the
// purging thread, and the heap's empty slabs. Times are handed in, so the decisions are
// checked without waiting; residency is read with mincore.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/page_pool.h"
#include "platform/platform.h"
#include "runtime/kinds/heap.h"
#include "tests/unit/fresh_heap.h"
#include "tests/unit/resident_pages.h"

using namespace tarvik;

namespace {

using test::resident_pages;

const size_t PAGE = test::page_bytes();
constexpr double DECAY = 10000;

// Threads of this process.
size_t thread_count() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

bool reads_zero(const void* p, size_t bytes) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < bytes; i++)
        if (b[i] != 0) return false;
    return true;
}

// Resident pages of [p, p + bytes), a page that is not mapped counting as not resident.
size_t resident_or_unmapped(const void* p, size_t bytes) {
    size_t n = 0;
    for (size_t at = 0; at < bytes; at += PAGE) {
        unsigned char v = 0;
        if (mincore(const_cast<char*>(static_cast<const char*>(p) + at), PAGE, &v) == 0) n += v & 1;
    }
    return n;
}

// Whether every page of [p, p + bytes) is mapped.
bool mapped(const void* p, size_t bytes) {
    for (size_t at = 0; at < bytes; at += PAGE) {
        unsigned char v = 0;
        if (mincore(const_cast<char*>(static_cast<const char*>(p) + at), PAGE, &v) != 0) return false;
    }
    return true;
}

// Takes pages as the allocator would, written through (resident, not zero).
void* take_written(PagePool& pool, size_t bytes, unsigned char fill = 0x5A) {
    bool zero = false;
    void* p = pool.take(nullptr, bytes, PAGE, &zero);
    if (p) memset(p, fill, bytes);
    return p;
}

}  // namespace

TEST(PagePool, FreedPagesAreTakenAgainAsTheyAreWithoutTouchingTheSystem) {
    PagePool pool(DECAY);
    // A new mapping reads as zeros and is not resident until written.
    bool zero = false;
    void* fresh = pool.take(nullptr, 64 * PAGE, PAGE, &zero);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(zero);
    EXPECT_EQ(resident_pages(fresh, 64 * PAGE), 0u);
    memset(fresh, 7, 64 * PAGE);
    pool.put(fresh, 64 * PAGE, 1000);
    EXPECT_EQ(pool.unused_resident_bytes(), 64 * PAGE);

    // The same size again: the same pages, still resident and as they were left.
    zero = false;
    void* again = pool.take(nullptr, 64 * PAGE, PAGE, &zero);
    EXPECT_EQ(again, fresh);
    EXPECT_FALSE(zero);
    EXPECT_EQ(resident_pages(again, 64 * PAGE), 64u);
    EXPECT_EQ(static_cast<unsigned char*>(again)[100], 7);
    EXPECT_EQ(pool.unused_resident_bytes(), 0u);

    // Asked for zeros, resident pages that are not are cleared.
    pool.put(again, 64 * PAGE, 2000);
    zero = true;
    void* cleared = pool.take(nullptr, 16 * PAGE, PAGE, &zero);
    EXPECT_EQ(cleared, again);
    EXPECT_TRUE(zero);
    EXPECT_TRUE(reads_zero(cleared, 16 * PAGE));
    // The rest of the run stays free after the part taken.
    EXPECT_EQ(pool.unused_resident_bytes(), 48 * PAGE);
}

// The free run that fits best serves a request: the shortest that holds it, the lowest of
// equal ones; a run put back whose pages were never all written counts as resident all the
// same (nothing asks the system which pages are), and asked for zeros it reads as zeros.
TEST(PagePool, TheRunThatFitsBestServesARequest) {
    PagePool pool(DECAY);
    // Runs of 8, 16 and 8 pages with pages in use between them.
    char* a = static_cast<char*>(take_written(pool, 8 * PAGE));
    char* gap1 = static_cast<char*>(take_written(pool, PAGE));
    char* b = static_cast<char*>(take_written(pool, 16 * PAGE));
    char* gap2 = static_cast<char*>(take_written(pool, PAGE));
    char* c = static_cast<char*>(take_written(pool, 8 * PAGE));
    char* gap3 = static_cast<char*>(take_written(pool, PAGE));
    ASSERT_TRUE(a && gap1 && b && gap2 && c && gap3);
    EXPECT_EQ(gap1, a + 8 * PAGE);  // a new mapping is taken from its start on
    pool.put(b, 16 * PAGE, 10);
    pool.put(c, 8 * PAGE, 20);
    pool.put(a, 8 * PAGE, 30);
    EXPECT_EQ(pool.unused_resident_bytes(), 32 * PAGE);
    struct Case {
        size_t pages;
        char* expected;
    };
    // 8 pages: a and c fit as well, a lies lower; 4 pages: c, the shortest left that holds
    // them; 12: b; then the 4 pages left of b and of c, the lower first.
    const Case cases[] = {{8, a}, {4, c}, {12, b}, {4, b + 12 * PAGE}, {4, c + 4 * PAGE}};
    for (const Case& k : cases) {
        bool zero = false;
        EXPECT_EQ(pool.take(nullptr, k.pages * PAGE, PAGE, &zero), k.expected) << k.pages;
        EXPECT_FALSE(zero) << k.pages;
    }
    EXPECT_EQ(pool.unused_resident_bytes(), 0u);
    // No resident run is left: the mapping's zeros after gap3 serve, untouched.
    bool zero = false;
    EXPECT_EQ(pool.take(nullptr, 4 * PAGE, PAGE, &zero), gap3 + PAGE);
    EXPECT_TRUE(zero);

    // Pages never written count as resident when put back; asked for zeros, all read as zeros.
    char* run = static_cast<char*>(pool.take(nullptr, 32 * PAGE, PAGE, &zero));
    ASSERT_NE(run, nullptr);
    memset(run + 20 * PAGE, 9, PAGE);
    pool.put(run, 32 * PAGE, 100);
    EXPECT_EQ(pool.unused_resident_bytes(), 32 * PAGE);
    zero = true;
    EXPECT_EQ(pool.take(nullptr, 32 * PAGE, PAGE, &zero), run);
    EXPECT_TRUE(zero);
    EXPECT_TRUE(reads_zero(run, 32 * PAGE));

    // An alignment the pool has no room for at once gets a mapping that has it.
    const size_t big_alignment = size_t(32) << 20;
    void* aligned = pool.take(nullptr, 64 * PAGE, big_alignment, &zero);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % big_alignment, 0u);
    EXPECT_TRUE(zero);
}

// However many free runs there are, a place is found by looking at a few of them: the runs
// looked at for one request grow with the logarithm of their number, not with it.
TEST(PagePool, APlaceIsFoundWithoutLookingAtEveryRun) {
    auto looks_with_holes = [](size_t holes) {
        PagePool pool(DECAY);
        std::vector<char*> runs;
        for (size_t i = 0; i < holes; i++) {
            runs.push_back(static_cast<char*>(take_written(pool, PAGE, 1)));
            EXPECT_NE(take_written(pool, PAGE, 1), nullptr);  // in use: keeps the holes apart
        }
        for (size_t i = 0; i < holes; i++) pool.put(runs[i], PAGE, double(i) * 1000);
        EXPECT_GE(pool.span_count(), holes);
        // Requests no hole holds, each taken and put back: every one looks past the holes.
        const size_t before = pool.steps();
        for (int i = 0; i < 100; i++) {
            bool zero = false;
            void* p = pool.take(nullptr, 3 * PAGE, PAGE, &zero);
            EXPECT_NE(p, nullptr);
            pool.put(p, 3 * PAGE, 1e9);
            EXPECT_EQ(pool.take(nullptr, 3 * PAGE, PAGE, &zero), p);  // the run just put back
            pool.put(p, 3 * PAGE, 1e9);
        }
        return pool.steps() - before;
    };
    const size_t few = looks_with_holes(64);
    const size_t many = looks_with_holes(8000);
    // log(8000) / log(64) is 2.2; a walk over the runs would look at 125 times as many.
    EXPECT_LT(many, few * 6) << few << " " << many;
}

// Large requests have address space of their own: a large run freed and asked for again is
// found whole however many small requests came between, and small requests do not take from it.
TEST(PagePool, SmallRequestsDoNotCutUpTheRunsLargeOnesNeed) {
    PagePool pool(DECAY);
    const size_t large = 4 * LARGE_REQUEST_BYTES;
    char* small = static_cast<char*>(take_written(pool, 8 * PAGE));
    char* big = static_cast<char*>(take_written(pool, large));
    ASSERT_TRUE(small && big);
    EXPECT_FALSE(big >= small && big < small + (size_t(16) << 20)) << "in the small requests' mapping";
    pool.put(big, large, 10);
    for (int i = 0; i < 20; i++) {
        bool zero = false;
        char* p = static_cast<char*>(pool.take(nullptr, 16 * PAGE, PAGE, &zero));
        EXPECT_FALSE(p >= big && p < big + large) << i;
    }
    bool zero = false;
    EXPECT_EQ(pool.take(nullptr, large, PAGE, &zero), big);
    EXPECT_FALSE(zero);
}

// A large run that has stayed free for a while serves small requests that would otherwise fault
// pages in (a spike dropped, then slow growth by small values); a resident small run of their
// own still comes first, and a large run freed just now stays whole.
TEST(PagePool, SmallRequestsReuseALargeRunLeftFree) {
    PagePool pool(DECAY);
    const size_t large = 4 * LARGE_REQUEST_BYTES;
    char* small = static_cast<char*>(take_written(pool, 16 * PAGE));
    char* big = static_cast<char*>(take_written(pool, large));
    ASSERT_TRUE(small && big);
    pool.put(big, large, 1000);
    pool.put(small, 16 * PAGE, 1000);
    const double later = 1000 + SPILL_AFTER_MS;
    bool zero = false;
    EXPECT_EQ(pool.take(nullptr, 16 * PAGE, PAGE, &zero, later - 1), small) << "its own kind first";
    EXPECT_FALSE(zero);
    char* fresh = static_cast<char*>(pool.take(nullptr, 16 * PAGE, PAGE, &zero, later - 1));
    EXPECT_FALSE(fresh >= big && fresh < big + large) << "freed too recently";
    EXPECT_TRUE(zero);
    zero = false;
    EXPECT_EQ(pool.take(nullptr, 16 * PAGE, PAGE, &zero, later), big);
    EXPECT_FALSE(zero);
    EXPECT_EQ(pool.take(nullptr, 16 * PAGE, PAGE, &zero, later), big + 16 * PAGE);
    // The rest of the large run still serves a large request.
    EXPECT_EQ(pool.take(nullptr, 2 * LARGE_REQUEST_BYTES, PAGE, &zero, later), big + 32 * PAGE);
}

TEST(PagePool, TakingAtAnAddressSucceedsOnlyWhereAllThosePagesAreFree) {
    PagePool pool(DECAY);
    char* a = static_cast<char*>(take_written(pool, 8 * PAGE));
    char* b = static_cast<char*>(take_written(pool, 8 * PAGE));
    ASSERT_EQ(b, a + 8 * PAGE);
    bool zero = false;
    // Right after b the mapping's zeros continue: an allocation there grows in place.
    EXPECT_EQ(pool.take(b + 8 * PAGE, 4 * PAGE, PAGE, &zero), b + 8 * PAGE);
    EXPECT_TRUE(zero);
    // b is in use: nothing there.
    EXPECT_EQ(pool.take(b, 4 * PAGE, PAGE, &zero), nullptr);
    pool.put(b, 8 * PAGE, 5);
    zero = false;
    EXPECT_EQ(pool.take(b + 2 * PAGE, 4 * PAGE, PAGE, &zero), b + 2 * PAGE);
    EXPECT_FALSE(zero);
    // Only 2 pages are free at b now.
    EXPECT_EQ(pool.take(b, 4 * PAGE, PAGE, &zero), nullptr);
    EXPECT_EQ(pool.take(b, 2 * PAGE, PAGE, &zero), b);
    // A run and the zeros right after it hold an allocation that grows over both.
    char* c = b + 8 * PAGE;  // 4 pages taken above, in use
    pool.put(c, 4 * PAGE, 6);
    EXPECT_EQ(pool.take(c + 2 * PAGE, 8 * PAGE, PAGE, &zero), c + 2 * PAGE);
}

// A large block grows in place, over address space the pool left free after it, as a block
// appended to again and again does (the allocator asks for the pages right after it); a second
// large block has room of its own. Given back, their address space goes back too.
TEST(PagePool, ALargeBlockGrowsInPlaceAndItsAddressSpaceGoesBack) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the thread sanitizer places mappings itself (the room after them is not kept)";
#endif
    PagePool pool(DECAY);
    const size_t MB = size_t(1) << 20;
    bool zero = false;
    char* block = static_cast<char*>(pool.take(nullptr, 2 * MB, PAGE, &zero));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(zero);
    EXPECT_EQ(pool.mapped_bytes(), 2 * MB);
    size_t size = 2 * MB;
    while (size < 48 * MB) {
        const size_t more = size / 4 / PAGE * PAGE;
        zero = false;
        ASSERT_EQ(pool.take(block + size, more, PAGE, &zero), block + size) << size;
        EXPECT_TRUE(zero);
        size += more;
    }
    memset(block, 1, size);
    EXPECT_EQ(pool.mapped_bytes(), size) << "mapped as it grew, nothing more";
    char* other = static_cast<char*>(pool.take(nullptr, 2 * MB, PAGE, &zero));
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(other + 2 * MB <= block || other >= block + size);
    EXPECT_EQ(pool.take(other + 2 * MB, 2 * MB, PAGE, &zero), other + 2 * MB);
    memset(other, 2, 4 * MB);

    pool.put(block, size, 100);
    pool.put(other, 4 * MB, 100);
    EXPECT_EQ(pool.unused_resident_bytes(), size + 4 * MB);
    EXPECT_EQ(pool.give_back_due(100 + DECAY), INFINITY);
    EXPECT_FALSE(mapped(block, PAGE));
    EXPECT_FALSE(mapped(block + size - PAGE, PAGE));
    EXPECT_FALSE(mapped(other, PAGE));
    EXPECT_EQ(pool.mapped_bytes(), 0u);
    EXPECT_EQ(pool.span_count(), 0u);
    EXPECT_EQ(pool.unused_resident_bytes(), 0u);
    // The same request again maps anew.
    char* again = static_cast<char*>(pool.take(nullptr, 2 * MB, PAGE, &zero));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(zero);
    EXPECT_EQ(pool.mapped_bytes(), 2 * MB);
}

// A larger block than any resident run holds takes a resident large run that ends at the end
// of its mapping and grows it there: its pages serve again instead of new ones.
TEST(PagePool, ALargerBlockGrowsAResidentRunAtTheEndOfItsMapping) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the thread sanitizer places mappings itself (the room after them is not kept)";
#endif
    PagePool pool(DECAY);
    const size_t MB = size_t(1) << 20;
    char* first = static_cast<char*>(take_written(pool, 2 * MB));
    ASSERT_NE(first, nullptr);
    pool.put(first, 2 * MB, 100);
    bool zero = false;
    EXPECT_EQ(pool.take(nullptr, 3 * MB, PAGE, &zero, 200), first);
    EXPECT_FALSE(zero);
    EXPECT_EQ(pool.mapped_bytes(), 3 * MB);
    EXPECT_EQ(resident_pages(first, 3 * MB), 2 * MB / PAGE);
    EXPECT_EQ(pool.unused_resident_bytes(), 0u);
}

// Address space that went back but stays mapped (less than UNMAP_BYTES of it) serves small
// requests before anything is mapped for them, also when large requests used it.
TEST(PagePool, SmallRequestsTakeGivenBackAddressSpaceBeforeMappingMore) {
    PagePool pool(DECAY);
    const size_t MB = size_t(1) << 20;
    char* big = static_cast<char*>(take_written(pool, 4 * MB));
    ASSERT_NE(big, nullptr);
    char* tail = big + 4 * MB - MB / 2;
    pool.put(tail, MB / 2, 100);  // the rest stays in use
    pool.give_back_due(100 + DECAY);
    EXPECT_TRUE(mapped(tail, MB / 2));
    EXPECT_EQ(resident_pages(tail, MB / 2), 0u);
    const size_t before = pool.mapped_bytes();
    bool zero = false;
    EXPECT_EQ(pool.take(nullptr, 64 * PAGE, PAGE, &zero), tail);
    EXPECT_TRUE(zero);
    EXPECT_EQ(pool.mapped_bytes(), before);
    // All of it back: the whole mapping goes.
    pool.put(big, 4 * MB - MB / 2 + 64 * PAGE, 200);
    pool.give_back_due(200 + DECAY);
    EXPECT_EQ(pool.mapped_bytes(), 0u);
    EXPECT_FALSE(mapped(big, PAGE));
}

// Small requests map little address space at first and more at a time as they keep coming:
// each mapping for them is as large as those made before it together, up to
// SMALL_MAPPING_BYTES.
TEST(PagePool, MappingsForSmallRequestsGrowWithThem) {
    static_assert(FIRST_SMALL_MAPPING_BYTES < SMALL_MAPPING_BYTES && SMALL_MAPPING_BYTES % FIRST_SMALL_MAPPING_BYTES == 0);
    PagePool pool(DECAY);
    const size_t piece = FIRST_SMALL_MAPPING_BYTES / 4;  // every mapping holds whole pieces
    size_t taken = 0, mapped = 0, last = 0;
    while (mapped < 3 * SMALL_MAPPING_BYTES) {
        bool zero = false;
        ASSERT_NE(pool.take(nullptr, piece, PAGE, &zero), nullptr);
        taken += piece;
        if (taken > mapped) {
            last = std::min(SMALL_MAPPING_BYTES, std::max(FIRST_SMALL_MAPPING_BYTES, mapped));
            mapped += last;
        }
        ASSERT_EQ(pool.mapped_bytes(), mapped) << "after " << taken << " bytes";
    }
    EXPECT_EQ(last, SMALL_MAPPING_BYTES);
}

// Under a limit on address space, a mapping the system refuses is asked for again at the
// request's own size, and a request beyond the limit is refused (null) without harm. In a
// child process, whose limit is set just above what it maps already.
TEST(PagePool, UnderALimitOnAddressSpaceARequestGetsWhatFits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime maps on its own";
#else
    const size_t MB = size_t(1) << 20;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PagePool pool(DECAY);
        char statm[128] = {};
        const int fd = open("/proc/self/statm", O_RDONLY);
        if (fd < 0 || read(fd, statm, sizeof statm - 1) <= 0) _exit(10);
        close(fd);
        const size_t pages = strtoull(statm, nullptr, 10);
        const rlimit limit{pages * PAGE + 2 * MB, pages * PAGE + 2 * MB};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(11);
        bool zero = false;
        static_assert(FIRST_SMALL_MAPPING_BYTES > (size_t(1) << 19));
        if (pool.take(nullptr, MB + MB / 2, PAGE, &zero) == nullptr) _exit(3);
        // A small mapping of FIRST_SMALL_MAPPING_BYTES would not fit now: the request's own
        // size does.
        void* small = pool.take(nullptr, 16 * PAGE, PAGE, &zero);
        if (small == nullptr) _exit(1);
        if (pool.mapped_bytes() != MB + MB / 2 + 16 * PAGE) _exit(2);
        if (pool.take(nullptr, MB, PAGE, &zero) != nullptr) _exit(4);
        if (pool.take(nullptr, 8 * PAGE, PAGE, &zero) == nullptr) _exit(5);  // what is left fits
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(PagePool, EachRunGoesBackOnceItHasStayedUnusedForTheDecayTime) {
    PagePool pool(DECAY);
    char* early = static_cast<char*>(take_written(pool, 32 * PAGE));
    char* between = static_cast<char*>(take_written(pool, 4 * PAGE));
    char* late = static_cast<char*>(take_written(pool, 32 * PAGE));
    pool.put(early, 32 * PAGE, 1000);
    pool.put(late, 32 * PAGE, 6000);

    // Before the decay time nothing goes; the next due time is the early run's.
    EXPECT_EQ(pool.give_back_due(1000 + DECAY - 1), 1000 + DECAY);
    EXPECT_EQ(resident_pages(early, 32 * PAGE), 32u);

    // The early run goes, the late one stays: whatever else the process does.
    EXPECT_EQ(pool.give_back_due(1000 + DECAY), 6000 + DECAY);
    EXPECT_EQ(resident_pages(early, 32 * PAGE), 0u);
    EXPECT_TRUE(reads_zero(early, 32 * PAGE));
    EXPECT_EQ(resident_pages(late, 32 * PAGE), 32u);
    EXPECT_EQ(resident_pages(between, 4 * PAGE), 4u);  // in use: never touched
    EXPECT_EQ(pool.unused_resident_bytes(), 32 * PAGE);

    // Resident pages come before pages that went back, however much lower those lie; then
    // those, as zeros.
    bool zero = false;
    EXPECT_EQ(pool.take(nullptr, 32 * PAGE, PAGE, &zero), late);
    EXPECT_FALSE(zero);
    EXPECT_EQ(pool.take(nullptr, 32 * PAGE, PAGE, &zero), early);
    EXPECT_TRUE(zero);
    EXPECT_EQ(pool.give_back_due(1e9), INFINITY);
}

// Many runs, due and not due in turn, with pages in use between them: one look gives back
// every due run, wherever it lies among the others, and keeps every other.
TEST(PagePool, OneLookGivesBackEveryDueRunAmongOthers) {
    PagePool pool(DECAY);
    constexpr int RUNS = 64;
    std::vector<char*> runs;
    for (int i = 0; i < RUNS; i++) {
        runs.push_back(static_cast<char*>(take_written(pool, 2 * PAGE)));
        ASSERT_NE(take_written(pool, PAGE), nullptr);  // in use: keeps the runs apart
    }
    for (int i = 0; i < RUNS; i++) pool.put(runs[i], 2 * PAGE, i % 2 == 0 ? 1000 : 5000);
    EXPECT_EQ(pool.give_back_due(1000 + DECAY), 5000 + DECAY);
    for (int i = 0; i < RUNS; i++) {
        EXPECT_EQ(resident_pages(runs[i], 2 * PAGE), i % 2 == 0 ? 0u : 2u) << i;
    }
    EXPECT_EQ(pool.unused_resident_bytes(), size_t(RUNS / 2) * 2 * PAGE);
    pool.give_back_all();
    EXPECT_EQ(pool.unused_resident_bytes(), 0u);
}

TEST(PagePool, ARunReusedWithinTheDecayTimeNeverGoesBack) {
    PagePool pool(DECAY);
    char* run = static_cast<char*>(take_written(pool, 16 * PAGE));
    // Rounds that use the run every 0.9 decay times: it never stays unused long enough.
    double now = 0;
    for (int round = 0; round < 20; round++) {
        pool.put(run, 16 * PAGE, now);
        now += 0.9 * DECAY;
        pool.give_back_due(now);
        bool zero = false;
        ASSERT_EQ(pool.take(nullptr, 16 * PAGE, PAGE, &zero), run) << round;
        EXPECT_FALSE(zero) << round;
        EXPECT_EQ(resident_pages(run, 16 * PAGE), 16u) << round;
        memset(run, round, 16 * PAGE);
    }
}

TEST(PagePool, NeighboursJoinOnlyWhenFreedCloseTogetherAndTheEarlierTimeCounts) {
    PagePool pool(DECAY);
    char* a = static_cast<char*>(take_written(pool, 4 * PAGE));
    char* b = static_cast<char*>(take_written(pool, 4 * PAGE));
    char* c = static_cast<char*>(take_written(pool, 4 * PAGE));
    ASSERT_NE(take_written(pool, PAGE), nullptr);  // in use: the mapping's zeros lie past it
    const size_t before = pool.span_count();
    pool.put(a, 4 * PAGE, 1000);
    pool.put(b, 4 * PAGE, 1000 + GIVE_BACK_MERGE_MS);  // joins a
    EXPECT_EQ(pool.span_count(), before + 1);
    pool.put(c, 4 * PAGE, 1000 + 3 * GIVE_BACK_MERGE_MS);  // too late to join: a run of its own
    EXPECT_EQ(pool.span_count(), before + 2);
    // a and b go back together, at a's time; c at its own.
    EXPECT_EQ(pool.give_back_due(1000 + DECAY), 1000 + 3 * GIVE_BACK_MERGE_MS + DECAY);
    EXPECT_EQ(resident_pages(a, 8 * PAGE), 0u);
    EXPECT_EQ(resident_pages(c, 4 * PAGE), 4u);
    // Zeros join zeros whatever their times: a, b and c are one run once c has gone back too,
    // still mapped (less than UNMAP_BYTES of free address space).
    pool.give_back_due(1e9);
    EXPECT_EQ(pool.span_count(), before + 1);
    EXPECT_TRUE(mapped(a, 12 * PAGE));
    bool zero = false;
    EXPECT_EQ(pool.take(nullptr, 12 * PAGE, PAGE, &zero), a);
    EXPECT_TRUE(zero);
}

TEST(PagePool, WithTheGiveBackOffNothingGoesBackButGivingAllBackStillDoes) {
    const size_t threads = thread_count();
    PagePool pool(-1);
    pool.start_thread_when_worth_it();
    char* run = static_cast<char*>(take_written(pool, 16 * PAGE));
    pool.put(run, 16 * PAGE, 0);
    EXPECT_EQ(pool.give_back_due(1e12), INFINITY);
    EXPECT_EQ(resident_pages(run, 16 * PAGE), 16u);
    pool.start_thread();
    EXPECT_EQ(thread_count(), threads);  // no thread: there is nothing it would ever do
    pool.give_back_all();
    EXPECT_EQ(resident_or_unmapped(run, 16 * PAGE), 0u);
    EXPECT_EQ(pool.unused_resident_bytes(), 0u);
}

TEST(PagePool, TicketsGoBackAfterTheDecayTimeUnlessTheirOwnerTakesThemFirst) {
    PagePool pool(DECAY);
    const size_t bytes = 16 * PAGE;
    char* mine = static_cast<char*>(mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mine, MAP_FAILED);
    memset(mine, 3, 2 * bytes);
    GiveBackTicket first, second;
    pool.give_back_later(&first, mine, bytes, 100);
    pool.give_back_later(&second, mine + bytes, bytes, 200);
    EXPECT_EQ(pool.unused_resident_bytes(), 2 * bytes);

    // Taken back in time: untouched.
    EXPECT_FALSE(pool.withdraw(&second));
    EXPECT_EQ(mine[bytes], 3);
    // The other one is due: it goes back, and its owner finds zeros.
    EXPECT_EQ(pool.give_back_due(100 + DECAY), INFINITY);
    EXPECT_EQ(resident_pages(mine, bytes), 0u);
    EXPECT_TRUE(pool.withdraw(&first));
    EXPECT_TRUE(reads_zero(mine, bytes));
    EXPECT_EQ(resident_pages(mine + bytes, bytes), 16u);
    // A ticket never handed over, or taken back already, is the owner's as it is.
    EXPECT_FALSE(pool.withdraw(&first));
    // Giving all back takes tickets too.
    pool.give_back_later(&second, mine + bytes, bytes, 300);
    pool.give_back_all();
    EXPECT_TRUE(pool.withdraw(&second));
    EXPECT_EQ(pool.unused_resident_bytes(), 0u);
    munmap(mine, 2 * bytes);
}

// The purging thread gives back without being asked, while the rest of the process does
// nothing at all, whether it was started at once or by what was handed to the pool (which
// makes no thread before that comes to GIVE_BACK_THREAD_BYTES). Real time, with a short
// decay: the check is that the pages went, and not before their time; how soon after is left
// to the machine (up to a minute).
// The purging thread's stack is small: the thread adds little to the process's address space,
// which a limit on it counts whether it is used or not.
TEST(PagePool, ThePurgingThreadMapsLittleAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime maps memory of its own for each thread";
#else
    auto mapped_kb = [] {
        FILE* f = fopen("/proc/self/status", "r");
        size_t kb = 0;
        char line[256];
        while (f && fgets(line, sizeof line, f))
            if (strncmp(line, "VmSize:", 7) == 0) kb = strtoull(line + 7, nullptr, 10);
        if (f) fclose(f);
        return kb;
    };
    PagePool pool(DECAY);
    const size_t before = mapped_kb();
    pool.start_thread();
    const size_t after = mapped_kb();
    EXPECT_GT(after, 0u);
    EXPECT_LT(after, before + 1024) << "a default stack is 8 MiB";
#endif
}

TEST(PagePool, ThePurgingThreadGivesBackWhileTheProcessWaits) {
    const size_t half = GIVE_BACK_THREAD_BYTES / 2;
    // The thread sanitizer starts a thread of its own with the process's first new thread:
    // started before the count, it is counted on both sides.
    std::thread([] {}).join();
    for (const bool deferred : {false, true}) {
        const double decay = 200;
        const size_t threads_before = thread_count();
        PagePool pool(decay);
        if (deferred) pool.start_thread_when_worth_it();
        else pool.start_thread();
        char* run = static_cast<char*>(take_written(pool, half));
        char* mine = static_cast<char*>(mmap(nullptr, half, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        memset(mine, 1, half);
        EXPECT_EQ(thread_count(), threads_before + (deferred ? 0 : 1)) << deferred;
        GiveBackTicket ticket;
        const auto start = std::chrono::steady_clock::now();
        const double now_ms = std::chrono::duration<double, std::milli>(start.time_since_epoch()).count();
        pool.put(run, half, now_ms);
        EXPECT_EQ(thread_count(), threads_before + (deferred ? 0 : 1)) << deferred;
        pool.give_back_later(&ticket, mine, half, now_ms);
        EXPECT_EQ(thread_count(), threads_before + 1) << deferred;
        while ((resident_or_unmapped(run, half) != 0 || resident_pages(mine, half) != 0) &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(resident_or_unmapped(run, half), 0u) << deferred;
        EXPECT_EQ(resident_pages(mine, half), 0u) << deferred;
        EXPECT_GE(waited, decay - 1) << deferred;
        EXPECT_TRUE(pool.withdraw(&ticket)) << deferred;
        munmap(mine, half);
    }
}

// The heap's empty slabs: a slab other than the first hands its pages over when its last cell
// goes back into its ring; they go back after the decay time, and the slab is used again as a
// new one would be.
TEST(HeapFresh, AnEmptySlabGivesItsPagesBackAndIsUsedAgainAfterwards) {
    if (platform_page_pool().decay_ms() < 0) GTEST_SKIP() << "TARVIK_GIVE_BACK=0";
    run_with_fresh_heap([] {
        // No FIFO: every release destroys at once and returns the index to its ring.
        std::vector<Value> first;
        for (u32 i = 0; i < SLAB_CELLS; i++) first.push_back(new_float(i));
        Value next = new_float(-1);  // a second slab, now the first of the list
        Slab* emptied = slab_of(as_cell(first[0]));
        ASSERT_NE(slab_list, emptied);
        ASSERT_EQ(slab_count, 2);
        for (Value v : first) release_value(v);
        EXPECT_EQ(emptied->free_count, SLAB_CELLS);
        const size_t cells_bytes = SLAB_CELLS * sizeof(HeapCell);
        EXPECT_GE(platform_page_pool().unused_resident_bytes(), cells_bytes);
        EXPECT_GT(resident_pages(emptied->cells, cells_bytes), 0u);

        // Long after: its cells' pages went back; the slab is still there.
        platform_page_pool().give_back_due(double(platform_monotonic_ns()) / 1e6 + DECAY + 1);
        // (The first page, which holds the slab's header, stays.)
        EXPECT_LE(resident_pages(emptied->cells, cells_bytes), 1u);
        EXPECT_EQ(slab_count, 2);

        // Filling the first slab of the list, the next cells come from the emptied one, whose
        // ring starts afresh at its first cell.
        std::vector<Value> more;
        while (slab_list != emptied) more.push_back(new_float(1));
        EXPECT_EQ(as_cell(more.back()), &emptied->cells[0]);
        for (u32 i = 0; i < 100; i++) more.push_back(new_float(i));
        EXPECT_EQ(as_cell(more.back()), &emptied->cells[100]);
        EXPECT_EQ(float_of(more.back()), 99.0);
        EXPECT_EQ(slab_count, 2);

        // An empty slab handed over and taken back before its time is as it was; compaction
        // removes one that is handed over.
        for (Value v : more) release_value(v);
        release_value(next);
        compact_memory();
        EXPECT_EQ(slab_count, 0);
        EXPECT_LT(platform_page_pool().unused_resident_bytes(), cells_bytes);
    });
}
