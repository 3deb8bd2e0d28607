// The pool of free pages and its purging thread (see page_pool.h).
#include "platform/page_pool.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace tarvik {

enum GiveBackTicketState : uint32_t {
    TICKET_IDLE = 0,       // with its owner
    TICKET_WAITING = 1,    // in the pool's list, resident
    TICKET_GOING = 2,      // its pages are going back now
    TICKET_GIVEN = 3,      // its pages went back; out of the list
};

namespace {

uintptr_t align_up(uintptr_t x, size_t alignment) { return (x + alignment - 1) & ~uintptr_t(alignment - 1); }

bool same_kind(const PagePool::Span& a, const PagePool::Span& b) {
    if (a.zero != b.zero || a.age != b.age) return false;
    return a.zero || std::fabs(a.freed_ms - b.freed_ms) <= GIVE_BACK_MERGE_MS;
}

// The pages read as zeros from here on; their memory goes back to the system.
void release_pages(uintptr_t start, uintptr_t end) {
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// New mappings are at least this large: the allocator asks for a few pages at a time.
constexpr size_t MAPPING_BYTES = size_t(16) << 20;

}  // namespace

PagePool::PagePool(double decay_ms) : decay_ms_(decay_ms) {}

PagePool::~PagePool() {
    if (thread_running_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        pthread_join(thread_, nullptr);
    }
    if (spans_) munmap(spans_, capacity_ * sizeof(Span));
}

// ---- The sorted runs ---------------------------------------------------------------------

void PagePool::insert_at(size_t i, const Span& s) {
    if (count_ == capacity_) {
        // The list lives in a mapping of its own: the allocator may be what called us.
        const size_t grown = capacity_ ? capacity_ * 2 : platform_page_size() / sizeof(Span) * 4;
        void* p = spans_ ? mremap(spans_, capacity_ * sizeof(Span), grown * sizeof(Span), MREMAP_MAYMOVE)
                         : mmap(nullptr, grown * sizeof(Span), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Out of memory for the list itself: the run is forgotten (its pages stay mapped).
        if (p == MAP_FAILED) return;
        spans_ = static_cast<Span*>(p);
        capacity_ = grown;
    }
    memmove(&spans_[i + 1], &spans_[i], (count_ - i) * sizeof(Span));
    spans_[i] = s;
    count_++;
}

void PagePool::erase(size_t i) {
    memmove(&spans_[i], &spans_[i + 1], (count_ - i - 1) * sizeof(Span));
    count_--;
}

// Inserts a run, joined with its neighbours when they lie side by side and are of its kind.
void PagePool::insert(Span s) {
    size_t lo = 0, hi = count_;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (spans_[mid].start < s.start) lo = mid + 1;
        else hi = mid;
    }
    const size_t pos = lo;
    if (pos > 0 && spans_[pos - 1].end == s.start && same_kind(spans_[pos - 1], s)) {
        Span& left = spans_[pos - 1];
        left.end = s.end;
        left.freed_ms = std::fmin(left.freed_ms, s.freed_ms);
        if (pos < count_ && spans_[pos].start == left.end && same_kind(left, spans_[pos])) {
            left.end = spans_[pos].end;
            left.freed_ms = std::fmin(left.freed_ms, spans_[pos].freed_ms);
            erase(pos);
        }
        return;
    }
    if (pos < count_ && spans_[pos].start == s.end && same_kind(s, spans_[pos])) {
        spans_[pos].start = s.start;
        spans_[pos].freed_ms = std::fmin(spans_[pos].freed_ms, s.freed_ms);
        return;
    }
    insert_at(pos, s);
}

// The last run of the range of runs of one mapping lying side by side that run i starts.
size_t PagePool::range_last(size_t i) const {
    while (i + 1 < count_ && spans_[i + 1].start == spans_[i].end && spans_[i + 1].age == spans_[i].age) i++;
    return i;
}

// The run where the place that holds size bytes at alignment begins, and that place (*at),
// in a mapping of the request's kind, looking at runs side by side in a mapping as one
// whatever their kind: the lowest place that begins on a resident page in the oldest mapping
// that has one, else the oldest such place of the other kind whose run has stayed free for
// SPILL_AFTER_MS at now_ms, else the lowest place in the oldest mapping that has one; count_
// when none holds it.
size_t PagePool::find_fit(size_t size, size_t alignment, double now_ms, uintptr_t* at) {
    const bool large = size >= LARGE_REQUEST_BYTES;
    size_t best = count_;
    bool best_resident = false;
    size_t spill = count_;
    uintptr_t spill_at = 0;
    for (size_t i = 0; i < count_;) {
        const size_t last = range_last(i);
        const uintptr_t end = spans_[last].end;
        // The range's first resident run: where it begins is the range's lowest resident place.
        size_t k = i;
        while (k <= last && spans_[k].zero) k++;
        const uintptr_t resident_at = k <= last ? align_up(spans_[k].start, alignment) : end;
        if (spans_[i].large != large) {
            if (k <= last && resident_at + size <= end && spans_[k].freed_ms + SPILL_AFTER_MS <= now_ms &&
                (spill == count_ || spans_[i].age < spans_[spill].age)) {
                spill = k;
                spill_at = resident_at;
            }
            i = last + 1;
            continue;
        }
        const bool older = best == count_ || spans_[i].age < spans_[best].age;
        if (k <= last && resident_at + size <= end && (!best_resident || older)) {
            best = k;
            best_resident = true;
            *at = resident_at;
        } else if (!best_resident && older) {
            const uintptr_t a = align_up(spans_[i].start, alignment);
            if (a + size <= end) {
                best = i;
                *at = a;
            }
        }
        i = last + 1;
    }
    if (!best_resident && spill != count_) {
        *at = spill_at;
        return spill;
    }
    return best;
}

// Takes [at, at + size) out of the runs from run i on, which hold it side by side; what
// remains on either side stays. The parts that do not read as zeros are listed in *dirty
// (when more than fit, *dirty_count is one more than the list holds).
void PagePool::carve(size_t i, uintptr_t at, size_t size, Piece* dirty, size_t* dirty_count) {
    const uintptr_t end = at + size;
    *dirty_count = 0;
    while (spans_[i].end <= at) i++;
    for (;;) {
        const Span s = spans_[i];
        const uintptr_t from = std::max(s.start, at), to = std::min(s.end, end);
        if (!s.zero) {
            if (*dirty_count < MAX_PIECES) dirty[*dirty_count] = Piece{from, to};
            if (*dirty_count <= MAX_PIECES) ++*dirty_count;
        }
        const bool before = s.start < from, after = to < s.end;
        if (before && after) {
            spans_[i].end = from;
            insert_at(i + 1, Span{to, s.end, s.freed_ms, s.zero, s.age, s.large});
        } else if (before) {
            spans_[i].end = from;
            i++;
        } else if (after) {
            spans_[i].start = to;
        } else {
            erase(i);
        }
        if (to == end) return;
    }
}

// ---- The allocator's side ----------------------------------------------------------------

void* PagePool::take(void* at, size_t size, size_t alignment, bool* zero, double now_ms) {
    const bool want_zero = *zero;
    if (alignment < platform_page_size()) alignment = platform_page_size();
    Piece dirty[MAX_PIECES];
    size_t dirty_count = 0;
    uintptr_t a = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t i = count_;
        if (at != nullptr) {
            a = reinterpret_cast<uintptr_t>(at);
            size_t lo = 0, hi = count_;
            while (lo < hi) {  // the last run starting at or below a
                const size_t mid = (lo + hi) / 2;
                if (spans_[mid].start <= a) lo = mid + 1;
                else hi = mid;
            }
            if (lo == 0 || spans_[lo - 1].end <= a || spans_[range_last(lo - 1)].end < a + size) return nullptr;
            i = lo - 1;
        } else {
            i = find_fit(size, alignment, now_ms, &a);
            if (i == count_) {
                if (map_more(size, alignment, size >= LARGE_REQUEST_BYTES) == nullptr) return nullptr;
                i = find_fit(size, alignment, now_ms, &a);
                if (i == count_) return nullptr;  // the list could not grow
            }
        }
        carve(i, a, size, dirty, &dirty_count);
    }
    void* p = reinterpret_cast<void*>(a);
    if (want_zero && dirty_count > MAX_PIECES) {
        memset(p, 0, size);
    } else if (want_zero) {
        for (size_t k = 0; k < dirty_count; k++)
            memset(reinterpret_cast<void*>(dirty[k].start), 0, dirty[k].end - dirty[k].start);
    }
    *zero = want_zero || dirty_count == 0;
    return p;
}

// A new mapping for requests of one kind, large enough for the request at its alignment and at
// least a quarter of what the pool holds already (so that mappings stay few); all of it reads
// as zeros. Null when the system has no memory for it.
void* PagePool::map_more(size_t size, size_t alignment, bool large) {
    const size_t wanted = std::max({size + (alignment > platform_page_size() ? alignment : 0), MAPPING_BYTES, mapped_bytes_ / 4});
    const size_t bytes = align_up(wanted, platform_page_size());
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(m);
    mapped_bytes_ += bytes;
    // The ages go on counting when the table is full: such a mapping is simply not looked up.
    const uint32_t age = uint32_t(mapping_count_ + 1);
    if (mapping_count_ < MAX_MAPPINGS) {
        size_t k = mapping_count_++;
        for (; k > 0 && mappings_[k - 1].start > start; k--) mappings_[k] = mappings_[k - 1];
        mappings_[k] = Mapping{start, start + bytes, age, large};
    }
    insert(Span{start, start + bytes, 0, true, age, large});
    return m;
}

// Sets the age and kind of a run from the mapping that holds its start; a run outside the
// pool's mappings (mapped by the allocator before it used the pool) is of age 0, small.
void PagePool::place(Span* s) const {
    size_t lo = 0, hi = mapping_count_;
    while (lo < hi) {  // the first mapping starting above the run
        const size_t mid = (lo + hi) / 2;
        if (mappings_[mid].start <= s->start) lo = mid + 1;
        else hi = mid;
    }
    const bool held = lo > 0 && s->start < mappings_[lo - 1].end;
    s->age = held ? mappings_[lo - 1].age : 0;
    s->large = held && mappings_[lo - 1].large;
}

void PagePool::put(void* start, size_t size, double now_ms) {
    // The run is split where its pages change from resident to not. A page that is not
    // resident was never written (the end of an allocation rounded up to a size class, say),
    // or was swapped out: it is made to read as zeros (what swap holds of it is dropped), as a
    // page given back does, and costs no clearing when zeros are asked for.
    constexpr size_t BATCH = 256;  // pages looked at per call
    unsigned char resident[BATCH];
    const size_t page = platform_page_size();
    const uintptr_t begin = reinterpret_cast<uintptr_t>(start), end = begin + size;
    Span pieces[8];
    size_t count = 0;
    for (uintptr_t at = begin; at < end;) {
        const size_t pages = std::min(BATCH, (end - at) / page);
        if (mincore(reinterpret_cast<void*>(at), pages * page, resident) != 0) memset(resident, 1, pages);
        for (size_t i = 0; i < pages; i++, at += page) {
            const bool zero = !(resident[i] & 1);
            if (count > 0 && pieces[count - 1].zero == zero) {
                pieces[count - 1].end = at + page;
                continue;
            }
            if (count == sizeof pieces / sizeof pieces[0]) {
                record(pieces, count);
                count = 0;
            }
            pieces[count++] = Span{at, at + page, zero ? 0 : now_ms, zero};
        }
    }
    record(pieces, count);
    start_thread_if_wanted(size);
}

// Adds pieces of a run the allocator stopped using; the ones taken for zeros are made so.
void PagePool::record(Span* pieces, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (pieces[i].zero) release_pages(pieces[i].start, pieces[i].end);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count; i++) {
        place(&pieces[i]);
        insert(pieces[i]);
    }
    wake_if_idle();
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
    for (size_t i = 0; i < count_; i++)
        if (!spans_[i].zero) due = std::fmin(due, spans_[i].freed_ms + decay_ms_);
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
    // Runs, by address: each is taken out while its pages go back (nothing else can take it
    // meanwhile), then put back as zeros, and the look goes on past it (the runs below were not
    // due; the run list may have changed while the lock was let go, so the place is found anew).
    uintptr_t from = 0;
    for (;;) {
        size_t lo = 0, hi = count_;
        while (lo < hi) {  // the first run that ends above from
            const size_t mid = (lo + hi) / 2;
            if (spans_[mid].end <= from) lo = mid + 1;
            else hi = mid;
        }
        size_t i = lo;
        while (i < count_ && (spans_[i].zero || spans_[i].freed_ms > before)) i++;
        if (i == count_) break;
        Span s = spans_[i];
        erase(i);
        lock.unlock();
        release_pages(s.start, s.end);
        lock.lock();
        s.zero = true;
        s.freed_ms = 0;
        insert(s);
        from = s.end;
    }
    return next_due();
}

double PagePool::give_back_due(double now_ms) { return give_back(now_ms, false); }

void PagePool::give_back_all() { give_back(0, true); }

size_t PagePool::unused_resident_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (size_t i = 0; i < count_; i++)
        if (!spans_[i].zero) n += spans_[i].end - spans_[i].start;
    for (GiveBackTicket* t = first_; t; t = t->next) n += t->length;
    return n;
}

size_t PagePool::span_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

// ---- The purging thread --------------------------------------------------------------------

namespace {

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
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int failed = pthread_create(
        &thread_, nullptr,
        [](void* pool) -> void* {
            static_cast<PagePool*>(pool)->run_thread();
            return nullptr;
        },
        this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
