// Slabs, the free-object FIFO, compaction, the shutdown sweep with its reports, and
// free_value.
#include "runtime/kinds/heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "runtime/kinds/class.h"
#include "runtime/semantics/convert.h"
#include "runtime/kinds/destroy.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/object_table.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

namespace tarvik {

Slab* slab_list = nullptr;
u16 slab_count = 0;
i32 live_cell_count = 0;
i32 peak_live_cells = 0;
u64 cells_created_total = 0;
FreeObjectFifo free_fifo = {nullptr, 0, 0, 0, 0, 0};
NumberCellCache number_cell_cache = {0, 0, {}};

namespace {

// While the shutdown sweep force-frees cells, a cell destroyed at once is not handed back to
// its ring: other leaked cells may still point at it, and a destructor that allocates must
// not receive it. The slabs are freed as a whole afterwards.
bool sweeping = false;

// Cells released while another cell's contents are being destroyed wait here and are
// destroyed by the outermost destruction in turn, so a long chain of cells each holding the
// next (bound methods of bound methods, say) is freed at a constant native stack depth
// instead of one level of recursion per link.
bool destroying = false;
HeapCell** pending_cells = nullptr;
u32 pending_count = 0;
u32 pending_capacity = 0;

bool defer_destruction(HeapCell* c) {
    if (pending_count == pending_capacity) {
        u32 grown = pending_capacity ? pending_capacity * 2 : 256;
        void* p = realloc(pending_cells, size_t(grown) * sizeof(HeapCell*));
        if (p == nullptr) return false;  // destroyed at once instead
        pending_cells = static_cast<HeapCell**>(p);
        pending_capacity = grown;
    }
    pending_cells[pending_count++] = c;
    return true;
}

constexpr size_t RING_OFFSET = (sizeof(Slab) + 7) & ~size_t(7);
constexpr size_t CELLS_OFFSET =
    (RING_OFFSET + SLAB_CELLS * sizeof(u16) + alignof(HeapCell) + 31) & ~size_t(31);
constexpr size_t REGION_BYTES = CELLS_OFFSET + SLAB_CELLS * sizeof(HeapCell);
static_assert(REGION_BYTES < SLAB_ALIGNMENT, "a slab must fit below its alignment");

// Pointers print as 16 upper-case hexadecimal digits, as everywhere in the runtime.
void print_pointer(const void* p) { printf("%016" PRIX64, u64(reinterpret_cast<uintptr_t>(p))); }

#ifdef TARVIK_HEAP_FROM_MALLOC
// Under the address sanitizer slabs stay allocator memory, zeroed in full: its leak checker
// looks for pointers only in memory it knows, and text buffers held only by cells in a
// mapping of our own would be reported as leaked.
void* map_slab_region() {
    void* region = platform_aligned_alloc(REGION_BYTES, SLAB_ALIGNMENT);
    if (region) memset(region, 0, REGION_BYTES);
    return region;
}

void unmap_slab_region(void* region) { platform_aligned_free(region); }

size_t region_mapping_bytes() { return REGION_BYTES / platform_page_size() * platform_page_size(); }
#else
// Slab regions come straight from the system as zero-filled pages, aligned by trimming an
// over-sized mapping: nothing is written to a cell before it is handed out, so only the
// pages of cells in use become resident (a small program's first slab costs a few pages,
// not all of its 136 KiB).
size_t region_mapping_bytes() {
    const size_t page = platform_page_size();
    return (REGION_BYTES + page - 1) / page * page;
}

void* map_slab_region() {
    const size_t bytes = region_mapping_bytes();
    const size_t span = bytes + SLAB_ALIGNMENT;
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const u64 start = reinterpret_cast<u64>(p);
    const u64 aligned = (start + SLAB_ALIGNMENT - 1) & ~(SLAB_ALIGNMENT - 1);
    if (aligned > start) munmap(p, size_t(aligned - start));
    const u64 end = aligned + bytes;
    if (start + span > end) munmap(reinterpret_cast<void*>(end), size_t(start + span - end));
    return reinterpret_cast<void*>(aligned);
}

void unmap_slab_region(void* region) { munmap(region, region_mapping_bytes()); }
#endif

// A ring holding every index in order: a new slab's, or an empty slab's whose pages went back.
void fill_ring(Slab* s) {
    for (u32 i = 0; i < SLAB_CELLS; i++) s->free_ring[i] = u16(i);
    s->free_count = SLAB_CELLS;
    s->ring_head = 0;
}

Slab* new_slab() {
    void* region = map_slab_region();
    if (!region) return nullptr;
    u8* base = static_cast<u8*>(region);
    Slab* s = new (region) Slab{};
    s->capacity = SLAB_CELLS;
    s->free_ring = reinterpret_cast<u16*>(base + RING_OFFSET);
    s->cells = reinterpret_cast<HeapCell*>(base + CELLS_OFFSET);
    fill_ring(s);
    s->used = 0;
    return s;
}

// ---- Empty slabs: their pages go back once they have stayed empty for the decay time ----------
//
// A slab other than the first of the list hands the pages after its first one (the rest of its
// ring and its cells) to the give-back pool when its last cell goes back into its ring. The
// slab stays in the list and stays mapped (a dead cell may still be looked at, and the slab
// limit counts it): taking a cell from it again first takes its pages back, and when they went
// back meanwhile (they read as zeros, like a new slab's), its ring is filled afresh. The first
// slab of the list, which the inline allocation takes from without a look at this, is never
// handed over; it stops being the first only when it is full.

bool handed_over(const Slab* s) { return s->unused.state.load(std::memory_order_relaxed) != 0; }

void hand_over_if_empty(Slab* s) {
    if (s->free_count != s->capacity || s == slab_list || handed_over(s) || sweeping) return;
    const size_t page = platform_page_size();
    u8* base = reinterpret_cast<u8*>(s);
    platform_give_back_later(&s->unused, base + page, region_mapping_bytes() - page);
}

// Before the slab's ring or cells are written again.
void take_back(Slab* s) {
    if (handed_over(s) && platform_withdraw_give_back(&s->unused)) fill_ring(s);
}

// Takes the next index of a slab's ring and makes that cell live.
HeapCell* take_from_ring(Slab* s) {
    take_back(s);
    u32 index = s->free_ring[s->ring_head];
    if (++s->ring_head == s->capacity) s->ring_head = 0;
    s->free_count--;
    HeapCell* c = &s->cells[index];
    if (c->type != 0 && !(c->flags & CELL_FREE)) destroy_cell_contents(c);
    c->flags = CELL_LIVE;
    c->ref_count = 1;
    s->used++;
    return c;
}

void put_into_ring(Slab* s, u32 index) {
    s->free_ring[(s->ring_head + s->free_count) % s->capacity] = u16(index);
    if (++s->free_count == s->capacity) hand_over_if_empty(s);
}

u32 index_in_slab(const Slab* s, const HeapCell* c) { return u32(c - s->cells); }

// Instances run their class destructors before their cell goes back to the heap. True when a
// destructor kept the instance (see run_destructor): its cell is not released then.
bool run_destructors_of(HeapCell* c) {
    if (c->type != TYPE_INSTANCE) return false;
    run_destructor(c);
    return c->ref_count != 0;
}

void print_fifo_and_slab_stats() {
    printf("\n=== Slabs Report ===\n");
    printf("Cache size %d\n", int(free_fifo.size));
    printf("Cache hits %d\n", free_fifo.fifo_hits);
    printf("Cache miss %d\n", free_fifo.fifo_misses);
    i64 lookups = i64(free_fifo.fifo_hits) + i64(free_fifo.fifo_misses);
    if (lookups > 0) printf("Cache hit rate %.2f\n", f64(free_fifo.fifo_hits) * 100.0 / f64(lookups));
    int number = 0;
    i64 total_capacity = 0, total_used = 0;
    for (Slab* s = slab_list; s; s = s->next, number++) {
        int used = 0;
        for (u32 i = 0; i < s->capacity; i++)
            if (s->cells[i].flags & CELL_LIVE) used++;
        printf("Slab %d: capacity=%d, used=%d, free=%d\n", number, int(s->capacity), used,
               int(s->capacity) - used);
        total_capacity += s->capacity;
        total_used += used;
    }
    printf("Total slabs %d\n", number);
    printf("  Total capacity: %d\n", int(total_capacity));
    printf("  Total used:     %d\n", int(total_used));
    printf("  Total free:     %d\n", int(total_capacity - total_used));
    printf("\n");
}

void print_verbose_cell_report() {
    flush_stdout();
    fputc('\n', stderr);
    print_info("=== Memory Report (before cleanup) ===\n");
    int number = 0, found = 0;
    for (Slab* s = slab_list; s; s = s->next, number++) {
        print_info("Slab %d: capacity=%d, used=%d, free=%d\n", number, int(s->capacity),
                   int(s->used), int(s->capacity) - int(s->used));
        for (u32 i = 0; i < s->capacity; i++) {
            HeapCell* c = &s->cells[i];
            if (!(c->flags & CELL_LIVE) || (c->flags & CELL_STATIC)) continue;
            found++;
            print_info("  Leak/active object at slab %d index %d: flags=%X type=%d, ref_count=%x, "
                       "is_static=%d\n",
                       number, int(i), c->flags, int(c->type), c->ref_count, 0);
            print_value_debug(cell_value(c));
        }
    }
    if (found) print_info("Detected %d leaked or active objects.\n", found);
}

// Whether the exit may leave memory-only cells unfreed: nothing reports on them after the
// sweep (no memory report, statistics or verbose listing), and no leak checker runs at the
// end of the process.
bool exit_may_keep_memory() {
#ifdef TARVIK_HEAP_FROM_MALLOC
    return false;
#else
    return !settings.mem_report_enabled && !settings.stats_enabled && !verbose_enabled;
#endif
}

// Kinds whose destruction only gives memory back (their children are cells of their own,
// which the sweep meets by themselves).
bool owns_only_memory(u32 type) {
    if (type & TYPE_ARRAY) return true;
    switch (type) {
    case TYPE_STRING:
    case TYPE_BLOCK:
    case TYPE_OBJECT:
    case TYPE_FLOAT:
    case TYPE_INT:
    case TYPE_BOOL:
    case TYPE_CHAR:
    case TYPE_FUNCTION:
    case TYPE_BOUND_METHOD:
    case TYPE_CLASS: return true;
    default: return false;
    }
}

// The --mem listing of leaked cells and the memory report; returns the number of leaks.
i32 print_memory_report() {
    i32 leaked = 0;
    for (Slab* s = slab_list; s; s = s->next) {
        for (u32 i = 0; i < s->capacity; i++) {
            HeapCell* c = &s->cells[i];
            if (!(c->flags & CELL_LIVE) || (c->flags & (CELL_STATIC | CELL_FREE))) continue;
            if (c->type == TYPE_BUILTIN) continue;
            leaked++;
            printf("Leak: ");
            print_pointer(c);
            printf(" type=%d refs=%d ", int(c->type), int(c->ref_count));
            print_value_debug(cell_value(c));
        }
    }
    char size_text[48];
    printf("\n=== Memory Report ===\n");
    u64 rss = platform_peak_rss_bytes();
    if (rss) {
        format_byte_size(rss, size_text, sizeof size_text);
        printf("  Peak RSS (OS):           %s\n", size_text);
    }
    format_byte_size(u64(slab_count) * SLAB_CELLS * sizeof(HeapCell), size_text, sizeof size_text);
    printf("  Slab pool footprint:     %s  (%u slabs x %d objects x %zu bytes)\n", size_text,
           unsigned(slab_count), int(SLAB_CELLS), sizeof(HeapCell));
    printf("  Peak live objects:       %d\n", peak_live_cells);
    printf("  Total objects created:   %llu\n", (unsigned long long)cells_created_total);
    format_byte_size(heap_allocated_total, size_text, sizeof size_text);
    printf("  Heap allocated:          %s  (malloc cumulative)\n", size_text);
    format_byte_size(block_region_registry.total_bytes, size_text, sizeof size_text);
    printf("  Block regions at exit:   %u  (%s)\n", block_region_registry.region_count, size_text);
    printf("  Leaked objects:          %d\n", leaked);
    printf("\n");
    fflush(stdout);
    return leaked;
}

// ---- What a queued container gives back at once ------------------------------------------

// One container being looked into: the next item (or table slot) to look at, and for an array
// where the next kept item goes (kept items move to the front, in their order).
struct ShedFrame {
    HeapCell* cell;
    u32 read;
    u32 write;
};

// The walk's stack, kept from one walk to the next; while a walk runs, a container queued by
// what it releases is pushed here instead of starting a walk of its own.
ShedFrame* shed_frames = nullptr;
u32 shed_depth = 0;
u32 shed_capacity = 0;
bool shedding = false;

bool push_shed_frame(HeapCell* c) {
    if (shed_depth == shed_capacity) {
        u32 grown = shed_capacity ? shed_capacity * 2 : 64;
        void* p = realloc(shed_frames, size_t(grown) * sizeof(ShedFrame));
        if (p == nullptr) return false;  // the container keeps what it holds
        shed_frames = static_cast<ShedFrame*>(p);
        shed_capacity = grown;
    }
    shed_frames[shed_depth++] = ShedFrame{c, 0, 0};
    return true;
}

bool is_container_cell(const HeapCell* x) {
    if (x->type & TYPE_ARRAY) return !(x->flags & CELL_TYPED);
    return x->type == TYPE_OBJECT || x->type == TYPE_EXCEPTION;
}

bool container_is_empty(const HeapCell* x) {
    if (x->type & TYPE_ARRAY) return x->count == 0;
    const ObjectTable* t = reinterpret_cast<const ObjectTable*>(x->payload);
    return t == nullptr || t->count == 0;
}

// What a dead container does with one value it holds.
enum class Fate : u8 {
    Drop,     // nothing to release (an immediate, null, a static cell)
    Release,  // released now: it owns memory only, and nothing else sees it go
    Keep,     // stays until the container is destroyed
    Descend,  // a container that only this one holds: looked into first
};

[[gnu::always_inline]] inline Fate fate_of(Value v) {
    if (!is_ptr(v)) return Fate::Drop;
    const HeapCell* x = as_cell(v);
    const u32 flags = x->flags;
    if (flags & CELL_STATIC) return Fate::Drop;
    if (!(flags & CELL_LIVE)) return Fate::Keep;
    if (x->type == TYPE_STRING) return Fate::Release;  // the most frequent
    if (is_container_cell(x)) {
        // A container someone else holds too may still be filled with anything; one this
        // container alone holds is looked into once, and an empty one owns memory only.
        if (x->ref_count != 1 || (x->flags & CELL_SHED)) return Fate::Keep;
        return container_is_empty(x) ? Fate::Release : Fate::Descend;
    }
    // Strings, numbers, blocks, typed arrays: their destruction frees memory and nothing else.
    return destruction_runs_no_script(x) ? Fate::Release : Fate::Keep;
}

// Whether a value a dead container holds leaves it now.
inline bool goes_now(Fate fate) { return fate == Fate::Drop || fate == Fate::Release; }
inline bool goes_now(Value v) { return goes_now(fate_of(v)); }

// Whether everything a container holds goes at once (no value it keeps, no container it alone
// holds to look into): it is then destroyed as a whole, as its reuse would destroy it. A
// container of immediates alone (a sieve's flags, a map from ints to ints) gives its buffer
// back here, so that its destruction does not look at every item a second time.
bool holds_memory_only(HeapCell* c) {
    if (c->type & TYPE_ARRAY) {
        const Value* items = reinterpret_cast<const Value*>(c->payload);
        const u32 n = c->count;
        u32 i = 0;
        while (i < n && !is_ptr(items[i])) i++;
        if (i == n) {
            c->count = 0;
            return true;
        }
        for (; i < n; i++)
            if (!goes_now(items[i])) return false;
        return true;
    }
    ObjectTable* t = reinterpret_cast<ObjectTable*>(c->payload);
    if (t == nullptr) return true;
    const u32 capacity = t->capacity;
    u32 i = 0;
    while (i < capacity && (t->slots[i].state != SLOT_USED || !(is_ptr(t->slots[i].key) || is_ptr(t->slots[i].value))))
        i++;
    if (i == capacity) {
        object_table_free(t);
        c->payload = 0;
        return true;
    }
    for (; i < capacity; i++) {
        const ObjectSlot& slot = t->slots[i];
        if (slot.state == SLOT_USED && (!goes_now(slot.value) || !goes_now(slot.key))) return false;
    }
    return true;
}

// fate_of within the walk: a container to look into whose values all go now (an object of
// numbers and texts, a row of them) is released whole instead, and its destruction gives back
// what it holds in one pass.
Fate fate_in_walk(Value v) {
    const Fate fate = fate_of(v);
    return fate == Fate::Descend && holds_memory_only(as_cell(v)) ? Fate::Release : fate;
}

// The end of a container's turn. A queued one (the walk's root, or one queued while the walk
// ran) left with nothing is destroyed now and waits in the FIFO as TYPE_DESTROYED; one that a
// dead container still holds is left empty, and that container releases it when it looks at
// it again. A container that keeps something is marked so that nobody looks into it again; an
// array's large item buffer is cut to the kept items when they fill less than half of it.
void finish_shed_container(HeapCell* c, u32 kept) {
    if (c->type & TYPE_ARRAY) {
        c->count = kept;
        const u32 capacity = u32(c->word);
        if (kept != 0 && kept < capacity / 2 && u64(capacity) * sizeof(Value) > LARGE_CONTENTS_BYTES) {
            // A new buffer rather than realloc: the allocator may keep a large one's pages.
            if (void* p = malloc(size_t(kept) * sizeof(Value))) {
                memcpy(p, reinterpret_cast<void*>(c->payload), size_t(kept) * sizeof(Value));
                free(reinterpret_cast<void*>(c->payload));
                c->payload = reinterpret_cast<u64>(p);
                c->word = (c->word & ~u64(0xFFFFFFFFu)) | kept;
                heap_allocated_total += u64(kept) * sizeof(Value);
            }
        }
    }
    if (kept == 0) {
        if (!(c->flags & CELL_LIVE)) destroy_cell_contents(c);
        return;
    }
    c->flags |= CELL_SHED;
}

// Steps on an array: looks at its items in turn until one is a container to look into first
// or a release queued a container (whose frame is then on top), or finishes the array and pops
// its frame.
void shed_array_step(u32 frame_index) {
    HeapCell* c = shed_frames[frame_index].cell;
    Value* items = reinterpret_cast<Value*>(c->payload);
    u32 read = shed_frames[frame_index].read, write = shed_frames[frame_index].write;
    const u32 count = c->count;
    for (; read < count; read++) {
        const Value v = items[read];
        switch (fate_in_walk(v)) {
        case Fate::Drop: items[read] = 0; continue;
        case Fate::Release:
            items[read] = 0;
            release_value(v);  // may push a container queued by it (and move the frames)
            if (shed_depth != frame_index + 1) {
                shed_frames[frame_index].read = read + 1;
                shed_frames[frame_index].write = write;
                return;
            }
            continue;
        case Fate::Descend:
            shed_frames[frame_index].read = read;
            shed_frames[frame_index].write = write;
            if (push_shed_frame(as_cell(v))) return;  // looked at again once that one is done
            [[fallthrough]];
        case Fate::Keep:
            items[read] = 0;
            items[write++] = v;
            continue;
        }
    }
    shed_depth--;
    finish_shed_container(c, write);
}

// Steps on an object or exception: a used slot whose key and value may both go now is
// emptied; one whose key or value is a container to look into first waits for it (its frame
// on top), as the walk does after a release queued a container.
void shed_object_step(u32 frame_index) {
    HeapCell* c = shed_frames[frame_index].cell;
    ObjectTable* t = reinterpret_cast<ObjectTable*>(c->payload);
    u32 read = shed_frames[frame_index].read;
    for (; t != nullptr && read < t->capacity; read++) {
        ObjectSlot& slot = t->slots[read];
        if (slot.state != SLOT_USED) continue;
        const Fate value_fate = fate_in_walk(slot.value), key_fate = fate_in_walk(slot.key);
        if (value_fate == Fate::Descend || key_fate == Fate::Descend) {
            shed_frames[frame_index].read = read;
            if (value_fate == Fate::Descend && push_shed_frame(as_cell(slot.value))) return;
            if (key_fate == Fate::Descend && push_shed_frame(as_cell(slot.key))) return;
        }
        if (!goes_now(value_fate) || !goes_now(key_fate)) continue;
        const Value value = slot.value, key = slot.key;
        slot.value = 0;
        slot.key = 0;
        slot.state = SLOT_DELETED;
        t->count--;
        t->tombstones++;
        release_value(value);  // as destruction does: the value, then the key
        release_value(key);
        if (shed_depth != frame_index + 1) {
            shed_frames[frame_index].read = read + 1;
            return;
        }
    }
    shed_depth--;
    finish_shed_container(c, t ? t->count : 0);
}

// Walks a container just queued (its count is 0) and what it alone holds, with an explicit
// stack: gives back at once every value whose release runs no code (see LARGE_CONTENTS_BYTES).
void shed_dead_container(HeapCell* c) {
    if (!shedding && holds_memory_only(c)) {
        destroy_cell_contents(c);  // waits in the FIFO as TYPE_DESTROYED
        return;
    }
    if (!push_shed_frame(c)) return;
    if (shedding) return;  // the walk that is running takes it
    shedding = true;
    while (shed_depth > 0) {
        const u32 top = shed_depth - 1;
        if (shed_frames[top].cell->type & TYPE_ARRAY)
            shed_array_step(top);
        else
            shed_object_step(top);
    }
    shedding = false;
    // A walk down a very deep nesting does not keep its stack for the rest of the run.
    if (shed_capacity > 4096) {
        free(shed_frames);
        shed_frames = nullptr;
        shed_capacity = 0;
    }
}

}  // namespace

size_t slab_region_bytes() { return REGION_BYTES; }

namespace heap_detail {

HeapCell* alloc_from_fifo() {
    FreeObjectFifo& f = free_fifo;
    HeapCell* c = f.entries[f.head];
    f.head = (f.head + 1) & (f.size - 1);
    f.count--;
    f.fifo_hits++;
    // Destroying may release children into the FIFO; there is room, one entry was just taken.
    destroy_cell_contents(c);
    slab_of(c)->used++;
    c->flags = CELL_LIVE;
    c->ref_count = 1;
    return c;
}

HeapCell* alloc_from_slabs() {
    Slab* previous = nullptr;
    for (Slab* s = slab_list; s; previous = s, s = s->next) {
        if (s->free_count == 0) continue;
        if (previous) {  // keep the slab with free cells at the head
            previous->next = s->next;
            s->next = slab_list;
            slab_list = s;
        }
        return take_from_ring(s);
    }
    if (slab_count >= settings.max_slabs) {
        // The message names the option that raises the limit, unless it stands at its highest.
        if (settings.max_slabs < MAX_SLABS_MAX)
            print_error("Error: Maximum number of slabs reached (%d). Cannot allocate more objects; "
                        "--slabs=<n> raises the limit (at most %u slabs of %u cells).\n",
                        int(settings.max_slabs), MAX_SLABS_MAX, u32(SLAB_CELLS));
        else
            print_error("Error: Maximum number of slabs reached (%d). Cannot allocate more objects.\n",
                        int(settings.max_slabs));
        end_process(EXIT_STATUS_OUT_OF_MEMORY);
    }
    slab_count++;
    Slab* s = new_slab();
    if (!s) {
        slab_count--;
        print_error("Error: Failed to allocate slab region (%zu bytes). Out of memory.\n",
                    REGION_BYTES);
        end_process(EXIT_STATUS_OUT_OF_MEMORY);
    }
    s->next = slab_list;
    slab_list = s;
    return take_from_ring(s);
}

namespace {
void destroy_and_recycle(HeapCell* c) {
    destroy_cell_contents(c);
    if (sweeping) return;
    Slab* s = slab_of(c);
    put_into_ring(s, index_in_slab(s, c));
}
}  // namespace

void destroy_released(HeapCell* c) {
    if (destroying) {
        if (!defer_destruction(c)) destroy_and_recycle(c);
        return;
    }
    destroying = true;
    destroy_and_recycle(c);
    while (pending_count > 0) destroy_and_recycle(pending_cells[--pending_count]);
    destroying = false;
}

void destroy_contents(HeapCell* c) { destroy_cell_contents(c); }

void shed_queued_contents(HeapCell* c) {
    if (is_container_cell(c)) {
        // A container the walk has seen already keeps only what had to stay. During the
        // shutdown sweep every cell is freed by force and is not looked into.
        if (!(c->flags & CELL_SHED) && !sweeping) shed_dead_container(c);
        return;
    }
    // A large string, typed array or block. The cell keeps CELL_QUEUED: it leaves the FIFO as
    // every queued cell does, and its destruction then finds nothing left to free.
    destroy_cell_contents(c);
}

}  // namespace heap_detail

void free_value(Value v) {
    HeapCell* c = as_cell(v);
    if (run_destructors_of(c)) return;  // a destructor kept it: a reference to it lives on
    release_cell(c);
}

bool init_free_fifo(u32 size) {
    if (free_fifo.entries) {
        drain_free_fifo();
        free(free_fifo.entries);
        free_fifo.entries = nullptr;
        free_fifo.size = 0;
    }
    free_fifo.head = 0;
    free_fifo.count = 0;
    if (size && (size & (size - 1))) size = std::bit_ceil(size);
    number_cell_cache.limit = 0;
    void* entries = counted_calloc_array(size, sizeof(HeapCell*));
    if (!entries) return false;
    free_fifo.entries = static_cast<HeapCell**>(entries);
    free_fifo.size = size;
    number_cell_cache.limit = NUMBER_CELL_CACHE_SIZE;
    return true;
}

void drain_free_fifo() {
    // Cached number cells first: they own nothing, so destroying them queues nothing.
    NumberCellCache& k = number_cell_cache;
    while (k.count > 0) {
        HeapCell* c = k.cells[--k.count];
        if (c->flags & CELL_QUEUED) {
            destroy_cell_contents(c);
            c->flags = (c->flags & ~u32(CELL_QUEUED)) | CELL_FREE;
        }
    }
    FreeObjectFifo& f = free_fifo;
    while (f.count > 0) {
        HeapCell* c = f.entries[f.head];
        f.head = (f.head + 1) & (f.size - 1);
        f.count--;
        if (c->flags & CELL_QUEUED) {
            destroy_cell_contents(c);
            c->flags = (c->flags & ~u32(CELL_QUEUED)) | CELL_FREE;
        }
    }
}

void compact_memory() {
    drain_free_fifo();
    if (free_fifo.count > 0) {
        print_warning("Compact aborted: %d object(s) still queued for deferred free\n", free_fifo.count);
        return;
    }
    int number = 0;
    Slab** link = &slab_list;
    while (Slab* s = *link) {
        take_back(s);
        u32 used = 0;
        s->ring_head = 0;
        s->free_count = 0;
        for (u32 i = 0; i < s->capacity; i++) {
            if (s->cells[i].flags & (CELL_LIVE | CELL_QUEUED))
                used++;
            else
                s->free_ring[s->free_count++] = u16(i);
        }
        s->used = used;
        if (used > 0) {
            print_info(" - Compact kept slab %d (used %d)\n", number, int(used));
            link = &s->next;
        } else {
            print_info(" - Compact removed an empty slab of %d items\n", int(s->capacity));
            *link = s->next;
            unmap_slab_region(s);
            slab_count--;
        }
        number++;
    }
    // What the dead cells owned went back to the allocator, which keeps it for the next
    // allocations until it has stayed unused for the decay time; compaction gives it back now.
    platform_give_back_free_memory();
}

void heap_shutdown() {
    set_current_fiber(0);
    number_cell_cache.limit = 0;  // from here every release goes through the FIFO or destroys
    drain_free_fifo();

    i32 leaked = 0;
    if (settings.mem_report_enabled) leaked = print_memory_report();

    // Force-free every live cell. The slab list is taken as it stands: a destructor that
    // allocates may move slabs to the head of the list. When nothing reports on the cells
    // afterwards, cells that own nothing but memory are left to the end of the process (one
    // free per text buffer and table would cost a program of a million values a large part of
    // its run); cells whose end reaches outside the process (streams, plugin records, module
    // records, fibers, instances) are still released one by one.
    const bool keep_memory = exit_may_keep_memory();
    std::vector<Slab*> slabs;
    for (Slab* s = slab_list; s; s = s->next) slabs.push_back(s);
    sweeping = true;
    for (Slab* s : slabs) {
        if (keep_memory && s->used == 0) continue;
        for (u32 i = 0; i < s->capacity; i++) {
            HeapCell* c = &s->cells[i];
            if (!(c->flags & CELL_LIVE)) continue;
            if (keep_memory && owns_only_memory(c->type)) continue;
            c->ref_count = 0;
            run_destructors_of(c);
            if (c->flags & CELL_LIVE) release_cell(c);
        }
    }
    drain_free_fifo();

    if (settings.stats_enabled) print_fifo_and_slab_stats();
    if (verbose_enabled) print_verbose_cell_report();

    drain_free_fifo();
    while (Slab* s = slab_list) {
        slab_list = s->next;
        if (handed_over(s)) platform_withdraw_give_back(&s->unused);
        unmap_slab_region(s);
    }
    slab_count = 0;
    sweeping = false;
    free(free_fifo.entries);
    free_fifo.entries = nullptr;
    free_fifo.size = 0;
    free_fifo.head = 0;
    free_fifo.count = 0;
    free_fifo.fifo_hits = 0;
    free(shed_frames);
    shed_frames = nullptr;
    shed_capacity = 0;

    u32 leaked_regions = block_region_registry.region_count;
    print_info("Blocks remaining on free: %u of total size %llu\n", leaked_regions,
               (unsigned long long)block_region_registry.total_bytes);
    free_block_region_registry();

    if (settings.mem_report_enabled && (leaked > 0 || leaked_regions > 0)) {
        if (leaked > 0) print_error("Detected %d leaked objects at shutdown.\n", leaked);
        if (leaked_regions > 0)
            print_error("Detected %u leaked block region(s) at shutdown.\n", leaked_regions);
        end_process(EXIT_STATUS_LEAKS_FOUND);
    }
}

void dump_live_cells() {
    int number = 0;
    for (Slab* s = slab_list; s; s = s->next, number++) {
        for (u32 i = 0; i < s->capacity; i++) {
            HeapCell* c = &s->cells[i];
            if (c->type == TYPE_NIL && c->ref_count == 0) continue;
            if (c->type == 0 && c->flags == 0) continue;  // never handed out
            printf("Slab %d: ", number);
            print_value_debug(cell_value(c));
        }
    }
}

void format_byte_size(u64 bytes, char* out, size_t out_size) {
    if (bytes < 1024)
        snprintf(out, out_size, "%llu B", (unsigned long long)bytes);
    else if (bytes < (u64(1) << 20))
        snprintf(out, out_size, "%.2f KB", f64(bytes) / 1024.0);
    else if (bytes < (u64(1) << 30))
        snprintf(out, out_size, "%.2f MB", f64(bytes) / f64(u64(1) << 20));
    else
        snprintf(out, out_size, "%.2f GB", f64(bytes) / f64(u64(1) << 30));
}

// ---- Boxed numbers: the cells of floats, and of integers too large to be immediate ---------

Value new_float(f64 d) {
    HeapCell* c = alloc_cell();
    c->type = TYPE_FLOAT;
    c->word = std::bit_cast<u64>(d);
    return cell_value(c);
}

HeapCell* alloc_cell_quiet() {
    const FreeObjectFifo& f = free_fifo;
    if (number_cell_cache.count != 0 || f.count == 0 || destruction_runs_no_script(f.entries[f.head])) return alloc_cell();
    cells_created_total++;
    if (++live_cell_count > peak_live_cells) peak_live_cells = live_cell_count;
    free_fifo.fifo_misses++;
    return heap_detail::alloc_from_slabs();
}

Value new_float_quiet(f64 d) {
    HeapCell* c = alloc_cell_quiet();
    c->type = TYPE_FLOAT;
    c->word = std::bit_cast<u64>(d);
    return cell_value(c);
}

Value new_int_quiet(i64 v) {
    if (fits_immediate_int(v)) return make_immediate_int(v);
    HeapCell* c = alloc_cell_quiet();
    c->type = TYPE_INT;
    c->word = u64(v);
    return cell_value(c);
}

Value new_boxed_int(i64 v) {
    HeapCell* c = alloc_cell();
    c->type = TYPE_INT;
    c->word = u64(v);
    return cell_value(c);
}

namespace {

template <bool Quiet>
Value copy_scalar(Value v) {
    if (!is_ptr(v) || v == NULL_VALUE) return v;
    const HeapCell* c = as_cell(v);
    switch (c->type) {
    case TYPE_CHAR: return make_char(u32(c->word));
    case TYPE_BOOL: return make_bool(c->word != 0);
    case TYPE_INT: return Quiet ? new_int_quiet(i64(c->word)) : new_int(i64(c->word));
    case TYPE_FLOAT: return Quiet ? new_float_quiet(cell_float(c)) : new_float(cell_float(c));
    default: return v;
    }
}

}  // namespace

Value copy_boxed_scalar(Value v) { return copy_scalar<false>(v); }
Value copy_boxed_scalar_quiet(Value v) { return copy_scalar<true>(v); }

Value copy_for_assign(Value v) {
    if (!is_boxed_scalar(v)) return v;
    Value copy = copy_boxed_scalar(v);
    release_value(v);
    return copy;
}

}  // namespace tarvik
