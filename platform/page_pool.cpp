// The pool of free pages and its purging thread (see page_pool.h).
#include "platform/page_pool.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/platform.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace tarvik {

enum GiveBackTicketState : uint32_t {
    TICKET_IDLE = 0,       // with its owner
    TICKET_WAITING = 1,    // in the pool's list, resident
    TICKET_GOING = 2,      // its pages are going back now
    TICKET_GIVEN = 3,      // its pages went back; out of the list
};

// A free run of pages [start, end): whether it reads as zeros (given back, or never touched
// since it was mapped) or since when it has been free, and its kind (the kind of the mapping
// it lies in; small outside the pool's mappings). It sits in three treaps (one priority for
// all): by address, by size among runs of its kind and state, and, resident, by freed time.
struct PagePool::Run {
    uintptr_t start;
    uintptr_t end;
    double freed_ms;
    bool zero;
    bool large;
    uint32_t priority;
    Run* child[3][2];
};

namespace {

constexpr int BY_ADDRESS = 0, BY_SIZE = 1, BY_TIME = 2;

uintptr_t align_up(uintptr_t x, size_t alignment) { return (x + alignment - 1) & ~uintptr_t(alignment - 1); }

using Run = PagePool::Run;

size_t length(const Run* r) { return r->end - r->start; }

bool before(int tree, const Run* a, const Run* b) {
    switch (tree) {
    case BY_ADDRESS:
        return a->start < b->start;
    case BY_SIZE:
        return length(a) < length(b) || (length(a) == length(b) && a->start < b->start);
    default:
        return a->freed_ms < b->freed_ms || (a->freed_ms == b->freed_ms && a->start < b->start);
    }
}

// Splits t into the nodes before key (*l) and the others (*r).
void split(int tree, Run* t, const Run* key, Run** l, Run** r) {
    while (t) {
        if (before(tree, t, key)) {
            *l = t;
            l = &t->child[tree][1];
            t = t->child[tree][1];
        } else {
            *r = t;
            r = &t->child[tree][0];
            t = t->child[tree][0];
        }
    }
    *l = *r = nullptr;
}

// Joins two treaps, every node of a before every node of b.
Run* join(int tree, Run* a, Run* b) {
    Run* root = nullptr;
    Run** at = &root;
    while (a && b) {
        if (a->priority > b->priority) {
            *at = a;
            at = &a->child[tree][1];
            a = a->child[tree][1];
        } else {
            *at = b;
            at = &b->child[tree][0];
            b = b->child[tree][0];
        }
    }
    *at = a ? a : b;
    return root;
}

void tree_insert(int tree, Run** root, Run* n) {
    Run** p = root;
    while (*p && (*p)->priority > n->priority) p = &(*p)->child[tree][before(tree, n, *p) ? 0 : 1];
    split(tree, *p, n, &n->child[tree][0], &n->child[tree][1]);
    *p = n;
}

void tree_erase(int tree, Run** root, Run* n) {
    Run** p = root;
    while (*p != n) p = &(*p)->child[tree][before(tree, n, *p) ? 0 : 1];
    *p = join(tree, n->child[tree][0], n->child[tree][1]);
}

// The first node after n in the tree's order.
Run* tree_next(int tree, Run* root, const Run* n) {
    Run* best = nullptr;
    for (Run* t = root; t;) {
        if (before(tree, n, t)) {
            best = t;
            t = t->child[tree][0];
        } else {
            t = t->child[tree][1];
        }
    }
    return best;
}

// The last node before n in the tree's order (the last of all when n is null).
Run* tree_prev(int tree, Run* root, const Run* n) {
    Run* best = nullptr;
    for (Run* t = root; t;) {
        if (n == nullptr || before(tree, t, n)) {
            best = t;
            t = t->child[tree][1];
        } else {
            t = t->child[tree][0];
        }
    }
    return best;
}

// Pages leave the process: they read as zeros from here on.
void release_pages(uintptr_t start, uintptr_t end) {
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

void* map_anywhere(size_t bytes) {
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
}

// Maps [at, at + bytes) when that address space is free (and nothing else).
bool map_exactly_at(uintptr_t at, size_t bytes) {
    void* want = reinterpret_cast<void*>(at);
    void* m = mmap(want, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == MAP_FAILED) return false;
    if (m != want) {  // a system that takes the flag as a hint only
        munmap(m, bytes);
        return false;
    }
    return true;
}

constexpr size_t GIB = size_t(1) << 30;
// Large mappings begin at multiples of this (the size of a huge page).
constexpr size_t LARGE_ALIGN = size_t(2) << 20;

}  // namespace

PagePool::PagePool(double decay_ms) : decay_ms_(decay_ms) {
    seed_ ^= reinterpret_cast<uintptr_t>(this);
}

PagePool::~PagePool() {
    if (thread_running_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        pthread_join(thread_, nullptr);
    }
    // (The process's pool is never destroyed: a pool that is has handed out its last pages.)
    for (size_t i = 0; i < region_count_; i++)
        munmap(reinterpret_cast<void*>(regions_[i].start), regions_[i].end - regions_[i].start);
    if (regions_) munmap(regions_, region_capacity_ * sizeof(Region));
    // The records' mappings: each begins with the address of the one made before it.
    for (void* m = run_mappings_; m;) {
        void* next = *static_cast<void**>(m);
        munmap(m, RUN_MAPPING_BYTES);
        m = next;
    }
}

// ---- Records of runs ---------------------------------------------------------------------------

PagePool::Run* PagePool::new_run() {
    Run* r = spare_runs_;
    if (r != nullptr) {
        spare_runs_ = r->child[0][0];
    } else {
        if (fresh_runs_ == fresh_runs_end_) {
            // A mapping of records of its own: the allocator may be what called us. Its first
            // record's room holds the address of the previous mapping. Records are taken from
            // it in order, so that its pages are touched only as they are needed.
            void* m = map_anywhere(RUN_MAPPING_BYTES);
            if (m == nullptr) return nullptr;
            *static_cast<void**>(m) = run_mappings_;
            run_mappings_ = m;
            fresh_runs_ = static_cast<Run*>(m) + 1;
            fresh_runs_end_ = static_cast<Run*>(m) + RUN_MAPPING_BYTES / sizeof(Run);
        }
        r = fresh_runs_++;
    }
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 7;
    seed_ ^= seed_ << 17;
    r->priority = uint32_t(seed_ >> 32);
    return r;
}

void PagePool::free_run(Run* r) {
    r->child[0][0] = spare_runs_;
    spare_runs_ = r;
}

void PagePool::link(Run* r) {
    tree_insert(BY_ADDRESS, &by_address_, r);
    tree_insert(BY_SIZE, &by_size_[(r->large ? 2 : 0) + (r->zero ? 1 : 0)], r);
    if (!r->zero) {
        tree_insert(BY_TIME, &by_time_, r);
        resident_bytes_ += length(r);
    }
    count_++;
}

void PagePool::unlink(Run* r) {
    tree_erase(BY_ADDRESS, &by_address_, r);
    tree_erase(BY_SIZE, &by_size_[(r->large ? 2 : 0) + (r->zero ? 1 : 0)], r);
    if (!r->zero) {
        tree_erase(BY_TIME, &by_time_, r);
        resident_bytes_ -= length(r);
    }
    count_--;
}

// The run that holds the address, or null.
PagePool::Run* PagePool::containing(uintptr_t at) const {
    Run* found = nullptr;
    for (Run* t = by_address_; t; steps_++) {
        if (t->start <= at) {
            found = t;
            t = t->child[BY_ADDRESS][1];
        } else {
            t = t->child[BY_ADDRESS][0];
        }
    }
    return found && at < found->end ? found : nullptr;
}

PagePool::Run* PagePool::next_of(Run* r) const { return tree_next(BY_ADDRESS, by_address_, r); }

PagePool::Run* PagePool::prev_of(Run* r) const {
    Run* found = nullptr;
    for (Run* t = by_address_; t;) {
        if (t->start < r->start) {
            found = t;
            t = t->child[BY_ADDRESS][1];
        } else {
            t = t->child[BY_ADDRESS][0];
        }
    }
    return found;
}

// Adds a free run, joined with its neighbours when they lie side by side and are of its kind
// and state (resident ones only when freed within GIVE_BACK_MERGE_MS; the earlier time counts).
// Without a record for it (no memory even for that), the run is forgotten: its pages stay
// mapped, unused.
void PagePool::add(uintptr_t start, uintptr_t end, bool zero, double freed_ms, bool large) {
    Run* r = new_run();
    if (r == nullptr) return;
    r->start = start;
    r->end = end;
    r->zero = zero;
    r->freed_ms = zero ? 0 : freed_ms;
    r->large = large;
    auto joins = [r](const Run* o) {
        return o->large == r->large && o->zero == r->zero &&
               (r->zero || std::fabs(o->freed_ms - r->freed_ms) <= GIVE_BACK_MERGE_MS);
    };
    if (Run* p = prev_of(r); p && p->end == start && joins(p)) {
        unlink(p);
        r->start = p->start;
        r->freed_ms = std::fmin(r->freed_ms, p->freed_ms);
        free_run(p);
    }
    if (Run* n = next_of(r); n && n->start == end && joins(n)) {
        unlink(n);
        r->end = n->end;
        r->freed_ms = std::fmin(r->freed_ms, n->freed_ms);
        free_run(n);
    }
    link(r);
}

// The run of the tree (kind and state) that fits best: the shortest that holds size bytes at
// the alignment (*at: where), the lowest of equal ones; resident runs freed after spill_before
// are passed over. Null when none holds them.
PagePool::Run* PagePool::best_fit(int tree, size_t size, size_t alignment, double spill_before, uintptr_t* at) const {
    // The first run of at least `need` bytes.
    auto first_of = [this, tree](size_t need) {
        Run* best = nullptr;
        for (Run* t = by_size_[tree]; t; steps_++) {
            if (length(t) >= need) {
                best = t;
                t = t->child[BY_SIZE][0];
            } else {
                t = t->child[BY_SIZE][1];
            }
        }
        return best;
    };
    auto fits = [&](const Run* r) {
        if (!r->zero && r->freed_ms > spill_before) return false;
        const uintptr_t a = align_up(r->start, alignment);
        if (a + size > r->end) return false;
        *at = a;
        return true;
    };
    // A few candidates in size order; past them, the runs long enough for any alignment.
    constexpr int LOOKS = 16;
    Run* r = first_of(size);
    for (int i = 0; r && i < LOOKS; i++, r = tree_next(BY_SIZE, by_size_[tree], r), steps_++)
        if (fits(r)) return r;
    if (r == nullptr) return nullptr;
    const size_t page = platform_page_size();
    r = first_of(std::max(size + (alignment > page ? alignment - page : 0), length(r)));
    for (int i = 0; r && i < LOOKS; i++, r = tree_next(BY_SIZE, by_size_[tree], r), steps_++)
        if (fits(r)) return r;
    // Only resident runs freed too recently are left among the next ones: such a run is not
    // worth a longer look (the caller goes on to runs that read as zeros).
    return nullptr;
}

// Takes [at, at + size) out of the free runs, which hold it side by side; what remains on
// either side stays. The parts that do not read as zeros are *dirty_from to *dirty_to, with
// runs that read as zeros between them when *dirty_many.
bool PagePool::carve(uintptr_t at, size_t size, uintptr_t* dirty_from, uintptr_t* dirty_to, bool* dirty_many) {
    const uintptr_t end = at + size;
    *dirty_from = *dirty_to = 0;
    *dirty_many = false;
    bool zeros_between = false;
    for (uintptr_t from = at; from < end;) {
        Run* r = containing(from);
        if (r == nullptr) return false;  // (checked by the callers)
        const uintptr_t to = std::min(r->end, end);
        if (!r->zero) {
            if (*dirty_to == 0) *dirty_from = from;
            else if (zeros_between) *dirty_many = true;
            *dirty_to = to;
        } else if (*dirty_to != 0) {
            zeros_between = true;
        }
        unlink(r);
        const Run piece = *r;
        free_run(r);
        // What remains on either side keeps its state and time; it joins nothing new.
        for (int side = 0; side < 2; side++) {
            const uintptr_t s = side == 0 ? piece.start : to, e = side == 0 ? from : piece.end;
            if (s >= e) continue;
            Run* rest = new_run();
            if (rest == nullptr) continue;  // forgotten (see add)
            *rest = piece;
            rest->start = s;
            rest->end = e;
            link(rest);
        }
        from = to;
    }
    return true;
}

// The free runs from `at` on, side by side whatever their kind, hold size bytes, or they end
// where the address space is unmapped and can be mapped at once, which is then mapped and
// added as zeros (a block grows in place). False when neither.
bool PagePool::cover_at(uintptr_t at, size_t size) {
    const uintptr_t end = at + size;
    uintptr_t reach = at;
    while (reach < end) {
        Run* r = containing(reach);
        if (r == nullptr) break;
        reach = r->end;
    }
    if (reach >= end) return true;
    // The pages from `reach` on are in use here, someone else's or unmapped: taken only when
    // they are unmapped still.
    bool large = false;
    if (region_kind(reach, &large) || !map_exactly_at(reach, end - reach)) return false;
    if (!region_kind(reach - 1, &large)) large = size >= LARGE_REQUEST_BYTES;
    region_add(reach, end, large);
    add(reach, end, true, 0, large);
    // A block that grows over where the next large mapping was to go keeps room after it.
    if (large && large_from_ > 1 && end > large_next_ && end < large_to_)
        large_next_ = align_up(end + std::max(LARGE_ROOM_BYTES, size), LARGE_ALIGN);
    return true;
}

// For a large request no resident run holds: one of the longest resident large runs that ends
// where the address space is unmapped (a block freed at the end of its mapping, with the room
// after it) grows there to hold it, so that its pages serve the request instead of new ones
// while they wait to go back. Null when none does.
PagePool::Run* PagePool::extend_resident(size_t size, size_t alignment, uintptr_t* at) {
    constexpr int LOOKS = 4;
    Run* r = tree_prev(BY_SIZE, by_size_[2], nullptr);
    for (int i = 0; r && i < LOOKS; i++, r = tree_prev(BY_SIZE, by_size_[2], r), steps_++) {
        bool large = false;
        if (align_up(r->start, alignment) != r->start || region_kind(r->end, &large)) continue;
        const uintptr_t start = r->start;
        if (cover_at(start, size)) {
            *at = start;
            return containing(start);
        }
    }
    return nullptr;
}

// ---- The pool's mappings -------------------------------------------------------------------

size_t PagePool::region_index(uintptr_t at) const {
    size_t lo = 0, hi = region_count_;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (regions_[mid].end <= at) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

bool PagePool::region_kind(uintptr_t at, bool* large) const {
    const size_t i = region_index(at);
    if (i == region_count_ || regions_[i].start > at) return false;
    *large = regions_[i].large;
    return true;
}

void PagePool::region_add(uintptr_t start, uintptr_t end, bool large) {
    mapped_bytes_ += end - start;
    size_t i = region_index(start);  // the first region after the new one
    if (i > 0 && regions_[i - 1].end == start && regions_[i - 1].large == large) {
        regions_[i - 1].end = end;
        if (i < region_count_ && regions_[i].start == end && regions_[i].large == large) {
            regions_[i - 1].end = regions_[i].end;
            memmove(&regions_[i], &regions_[i + 1], (region_count_ - i - 1) * sizeof(Region));
            region_count_--;
        }
        return;
    }
    if (i < region_count_ && regions_[i].start == end && regions_[i].large == large) {
        regions_[i].start = start;
        return;
    }
    if (region_count_ == region_capacity_) {
        const size_t grown = region_capacity_ ? region_capacity_ * 2 : platform_page_size() / sizeof(Region);
        void* p = regions_ ? mremap(regions_, region_capacity_ * sizeof(Region), grown * sizeof(Region), MREMAP_MAYMOVE)
                           : mmap(nullptr, grown * sizeof(Region), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // No memory for the table itself: the mapping is not known as the pool's (its runs are
        // small; it is never taken for room to grow into).
        if (p == MAP_FAILED) return;
        regions_ = static_cast<Region*>(p);
        region_capacity_ = grown;
    }
    memmove(&regions_[i + 1], &regions_[i], (region_count_ - i) * sizeof(Region));
    regions_[i] = Region{start, end, large};
    region_count_++;
}

void PagePool::region_remove(uintptr_t start, uintptr_t end) {
    for (size_t i = region_index(start); i < region_count_ && regions_[i].start < end;) {
        Region& g = regions_[i];
        const uintptr_t from = std::max(g.start, start), to = std::min(g.end, end);
        mapped_bytes_ -= to - from;
        const bool before = g.start < from, after = to < g.end;
        if (before && after) {
            // Cut in two: the table grows by one (when it cannot, the rest is forgotten).
            const Region rest{to, g.end, g.large};
            g.end = from;
            if (region_count_ == region_capacity_) {
                mapped_bytes_ -= rest.end - rest.start;
                return;
            }
            memmove(&regions_[i + 2], &regions_[i + 1], (region_count_ - i - 1) * sizeof(Region));
            regions_[i + 1] = rest;
            region_count_++;
            return;
        }
        if (before) {
            g.end = from;
            i++;
        } else if (after) {
            g.start = to;
            return;
        } else {
            memmove(&regions_[i], &regions_[i + 1], (region_count_ - i - 1) * sizeof(Region));
            region_count_--;
        }
    }
}

// A mapping of `bytes` for large requests, where free address space follows it: the pool
// places them itself, one after the other with room between them, in the middle of the
// address space between the program's data and the system's own placements (which go down
// from the top), unless the system has put something there. Null when mapping fails.
void* PagePool::map_large_at_hint(size_t bytes) {
    if (large_from_ == 0) {
        large_from_ = 1;
        const uintptr_t data_end = reinterpret_cast<uintptr_t>(sbrk(0));
        void* probe = map_anywhere(platform_page_size());
        if (probe != nullptr) {
            const uintptr_t top = reinterpret_cast<uintptr_t>(probe);
            munmap(probe, platform_page_size());
            if (data_end != uintptr_t(-1) && top > data_end && top - data_end >= 64 * GIB) {
                const uintptr_t gap = top - data_end;
                large_from_ = align_up(data_end + gap / 2, GIB);
                large_to_ = top - gap / 4;
                // Pools of one process (tests) begin at different places.
                large_next_ = large_from_ + (seed_ % 256) * GIB;  // (in a gigabyte of its own)
            }
        }
    }
    if (large_from_ > 1) {
        for (int attempt = 0; attempt < 4; attempt++) {
            if (large_next_ + bytes >= large_to_) large_next_ = large_from_;
            const uintptr_t hint = large_next_;
            large_next_ = align_up(hint + bytes + std::max(LARGE_ROOM_BYTES, bytes), LARGE_ALIGN);
            void* m = mmap(reinterpret_cast<void*>(hint), bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) return nullptr;
            if (reinterpret_cast<uintptr_t>(m) == hint) return m;
            munmap(m, bytes);  // something is there already: the next place
        }
    }
    return map_anywhere(bytes);
}

// A new mapping for requests of one kind that holds size bytes at the alignment, added to the
// runs as zeros. False when the system has no memory for it.
bool PagePool::map_new(size_t size, size_t alignment, bool large) {
    const size_t page = platform_page_size();
    const size_t bytes = align_up(size + (alignment > page ? alignment - page : 0), page);
    void* m = nullptr;
    size_t mapped = bytes;
    if (large) {
        m = map_large_at_hint(bytes);
    } else {
        // As large as the small mappings made so far, between the first size and the usual
        // one: a short run maps little address space, a growing one soon maps in full steps.
        mapped = std::max(bytes, std::min(SMALL_MAPPING_BYTES, std::max(FIRST_SMALL_MAPPING_BYTES, small_mapped_)));
        m = map_anywhere(mapped);
        if (m == nullptr && mapped > bytes) m = map_anywhere(mapped = bytes);  // a limit on address space
    }
    if (m == nullptr) return false;
    if (!large) small_mapped_ += mapped;
    const uintptr_t start = reinterpret_cast<uintptr_t>(m);
    region_add(start, start + mapped, large);
    add(start, start + mapped, true, 0, large);
    return true;
}

// ---- The allocator's side ----------------------------------------------------------------

void* PagePool::take(void* at, size_t size, size_t alignment, bool* zero, double now_ms) {
    const bool want_zero = *zero;
    const size_t page = platform_page_size();
    if (alignment < page) alignment = page;
    uintptr_t a = 0;
    uintptr_t dirty_from = 0, dirty_to = 0;
    bool dirty_many = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (at != nullptr) {
            a = reinterpret_cast<uintptr_t>(at);
            if (!cover_at(a, size)) return nullptr;
        } else {
            const bool large = size >= LARGE_REQUEST_BYTES;
            const int own = large ? 2 : 0, other = large ? 0 : 2;
            Run* r = best_fit(own, size, alignment, INFINITY, &a);
            if (r == nullptr) r = best_fit(other, size, alignment, now_ms - SPILL_AFTER_MS, &a);
            if (r == nullptr && large) r = extend_resident(size, alignment, &a);
            if (r == nullptr) r = best_fit(own + 1, size, alignment, INFINITY, &a);
            // Small requests take the address space large ones gave back before mapping more;
            // large ones map their own (with room to grow), and take the small requests' only
            // when the system refuses that.
            if (r == nullptr && !large) r = best_fit(other + 1, size, alignment, INFINITY, &a);
            if (r == nullptr) {
                if (map_new(size, alignment, large)) r = best_fit(own + 1, size, alignment, INFINITY, &a);
                else if (large) r = best_fit(other + 1, size, alignment, INFINITY, &a);
            }
            if (r == nullptr) return nullptr;
        }
        if (!carve(a, size, &dirty_from, &dirty_to, &dirty_many)) return nullptr;
    }
    void* p = reinterpret_cast<void*>(a);
    if (want_zero && dirty_to != 0) {
        // (Zeros between dirty parts are cleared too: writing zeros over zeros changes nothing.)
        memset(reinterpret_cast<void*>(dirty_from), 0, dirty_to - dirty_from);
    }
    *zero = want_zero || dirty_to == 0;
    return p;
}

void PagePool::put(void* start, size_t size, double now_ms) {
    const uintptr_t from = reinterpret_cast<uintptr_t>(start);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool large = false;
        region_kind(from, &large);
        add(from, from + size, false, now_ms, large);
        wake_if_idle();
    }
    start_thread_if_wanted(size);
}

size_t PagePool::steps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
}

size_t PagePool::mapped_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mapped_bytes_;
}

// ---- Runs of other owners ------------------------------------------------------------------

void PagePool::give_back_later(GiveBackTicket* t, void* start, size_t length, double now_ms) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        t->start = start;
        t->length = length;
        t->since_ms = now_ms;
        t->next = nullptr;
        t->prev = last_;
        if (last_) last_->next = t;
        else first_ = t;
        last_ = t;
        t->state.store(TICKET_WAITING, std::memory_order_relaxed);
        wake_if_idle();
    }
    start_thread_if_wanted(length);
}

bool PagePool::withdraw(GiveBackTicket* t) {
    std::unique_lock<std::mutex> lock(mutex_);
    switch (t->state.load(std::memory_order_relaxed)) {
    case TICKET_WAITING:
        if (t->prev) t->prev->next = t->next;
        else first_ = t->next;
        if (t->next) t->next->prev = t->prev;
        else last_ = t->prev;
        t->prev = t->next = nullptr;
        t->state.store(TICKET_IDLE, std::memory_order_relaxed);
        return false;
    case TICKET_GOING:
        changed_.wait(lock, [t] { return t->state.load(std::memory_order_relaxed) == TICKET_GIVEN; });
        t->state.store(TICKET_IDLE, std::memory_order_relaxed);
        return true;
    case TICKET_GIVEN:
        t->state.store(TICKET_IDLE, std::memory_order_relaxed);
        return true;
    default:
        return false;
    }
}

// ---- Giving back ---------------------------------------------------------------------------

double PagePool::next_due() const {
    if (decay_ms_ < 0) return INFINITY;
    double due = first_ ? first_->since_ms + decay_ms_ : INFINITY;
    if (by_time_) {
        const Run* r = by_time_;
        while (r->child[BY_TIME][0]) r = r->child[BY_TIME][0];
        due = std::fmin(due, r->freed_ms + decay_ms_);
    }
    return due;
}

double PagePool::give_back(double now_ms, bool all) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!all && decay_ms_ < 0) return INFINITY;
    const double before = all ? INFINITY : now_ms - decay_ms_;
    // Tickets in the order they came: the first is the oldest.
    while (first_ && first_->since_ms <= before) {
        GiveBackTicket* t = first_;
        first_ = t->next;
        if (first_) first_->prev = nullptr;
        else last_ = nullptr;
        t->prev = t->next = nullptr;
        t->state.store(TICKET_GOING, std::memory_order_relaxed);
        const uintptr_t start = reinterpret_cast<uintptr_t>(t->start);
        lock.unlock();
        release_pages(start, start + t->length);
        lock.lock();
        t->state.store(TICKET_GIVEN, std::memory_order_relaxed);
        changed_.notify_all();
    }
    // Runs, the earliest freed first. Each is taken out while its pages go back (nothing else
    // can take it meanwhile), then put back as zeros; or, when it and the free address space
    // that reads as zeros on either side of it make UNMAP_BYTES or more, all of that is
    // unmapped and leaves the pool.
    for (;;) {
        Run* r = by_time_;
        if (r == nullptr) break;
        while (r->child[BY_TIME][0]) r = r->child[BY_TIME][0];
        if (r->freed_ms > before) break;
        Run* left = prev_of(r);
        Run* right = next_of(r);
        if (left && (left->end != r->start || !left->zero)) left = nullptr;
        if (right && (right->start != r->end || !right->zero)) right = nullptr;
        const uintptr_t from = left ? left->start : r->start, to = right ? right->end : r->end;
        const Run s = *r;
        unlink(r);
        free_run(r);
        if (to - from >= UNMAP_BYTES) {
            for (Run* z : {left, right}) {
                if (z == nullptr) continue;
                unlink(z);
                free_run(z);
            }
            // Out of the pool's mappings before the lock is let go: a new mapping may be made
            // there once it is unmapped.
            region_remove(from, to);
            lock.unlock();
            munmap(reinterpret_cast<void*>(from), to - from);
            lock.lock();
        } else {
            lock.unlock();
            release_pages(s.start, s.end);
            lock.lock();
            add(s.start, s.end, true, 0, s.large);
        }
    }
    return next_due();
}

double PagePool::give_back_due(double now_ms) { return give_back(now_ms, false); }

void PagePool::give_back_all() { give_back(0, true); }

size_t PagePool::unused_resident_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = resident_bytes_;
    for (GiveBackTicket* t = first_; t; t = t->next) n += t->length;
    return n;
}

size_t PagePool::span_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

// ---- The purging thread --------------------------------------------------------------------

namespace {

constexpr size_t THREAD_STACK_BYTES = size_t(128) << 10;

double monotonic_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void PagePool::wake_if_idle() {
    if (thread_idle_) changed_.notify_all();
}

void PagePool::run_thread() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        give_back_due(monotonic_ms());
        lock.lock();
        if (stopping_) break;
        // Looked at again under the lock: a run may have come since.
        const double due = next_due();
        if (due == INFINITY) {
            thread_idle_ = true;
            changed_.wait(lock);
            thread_idle_ = false;
        } else {
            const double wait = due - monotonic_ms();
            if (wait > 0) changed_.wait_for(lock, std::chrono::duration<double, std::milli>(wait + 1));
        }
    }
}

void PagePool::start_thread() {
    if (decay_ms_ < 0 || thread_started_.exchange(true)) return;
    // Made with every signal blocked, which it keeps; the caller's mask is put back after.
    // Its stack is small: it only waits and hands pages back (no recursion, no allocation),
    // and the address space of a default stack (8 MiB) would count against a limit on it.
    sigset_t all, before;
    sigfillset(&all);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int failed = pthread_create(
        &thread_, &attr,
        [](void* pool) -> void* {
            static_cast<PagePool*>(pool)->run_thread();
            return nullptr;
        },
        this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
    if (failed) thread_started_.store(false);  // tried again with the next run
    else thread_running_ = true;
}

void PagePool::start_thread_when_worth_it() { thread_wanted_.store(true, std::memory_order_relaxed); }

void PagePool::start_thread_if_wanted(size_t bytes) {
    if (!thread_wanted_.load(std::memory_order_relaxed) || thread_started_.load(std::memory_order_relaxed)) return;
    if (unused_since_start_.fetch_add(bytes, std::memory_order_relaxed) + bytes >= GIVE_BACK_THREAD_BYTES) start_thread();
}

void page_pool_after_fork_in_child(PagePool* pool) {
    // The child has the thread that forked alone: a lock another thread held stays held there.
    new (&pool->mutex_) std::mutex();
    new (&pool->changed_) std::condition_variable();
    pool->thread_running_ = false;
    pool->thread_idle_ = false;
    pool->thread_started_.store(false);
}

}  // namespace tarvik
