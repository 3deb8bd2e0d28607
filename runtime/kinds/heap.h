// The cell heap: slabs of 4096 HeapCells aligned to 512 KiB, each with a ring of free cell
// indexes, and the free-object FIFO that defers destruction of released cells until their
// slot is needed again, memory is compacted or the VM shuts down.
#pragma once

#include <cstddef>
#include "platform/give_back_ticket.h"
#include "runtime/values/value.h"

namespace tarvik {

// Under the address sanitizer the heap's own memory (slabs, object tables) is allocator
// memory: the sanitizer sees what is used after its free, and its leak checker finds what
// only such memory holds.
#if defined(__SANITIZE_ADDRESS__)
#define TARVIK_HEAP_FROM_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVIK_HEAP_FROM_MALLOC 1
#endif
#endif

constexpr u32 SLAB_CELLS = 4096;
constexpr u64 SLAB_ALIGNMENT = 0x80000;  // a cell's slab is its address with the low 19 bits cleared

// One slab region: this header, then the free ring, then the cells.
struct Slab {
    u32 capacity;    // SLAB_CELLS
    u32 used;        // cells handed out and not yet released
    u32 ring_head;   // next index to take
    u32 free_count;  // indexes in the ring
    Slab* next;
    u16* free_ring;  // SLAB_CELLS entries
    HeapCell* cells; // SLAB_CELLS cells
    // An empty slab other than the first of the list hands the pages of its ring and cells to
    // the give-back pool until a cell is taken from it again (heap.cpp).
    GiveBackTicket unused;
};

// Bytes of one slab region (header, ring and cells); below SLAB_ALIGNMENT.
size_t slab_region_bytes();

inline Slab* slab_of(const HeapCell* c) {
    return reinterpret_cast<Slab*>(reinterpret_cast<u64>(c) & ~(SLAB_ALIGNMENT - 1));
}

// Deferred-free queue of released cells whose contents are still intact.
struct FreeObjectFifo {
    HeapCell** entries;  // null when there is no FIFO: every release then destroys at once
    u32 size;            // a power of two
    u32 head;
    i32 count;
    i32 fifo_hits;
    i32 fifo_misses;
};

// Process-wide heap state (VM thread only).
extern Slab* slab_list;
extern u16 slab_count;
extern i32 live_cell_count;      // VM.CurrentAllocations
extern i32 peak_live_cells;      // VM.PeakAllocations
extern u64 cells_created_total;
extern FreeObjectFifo free_fifo;

// Allocates the FIFO's slot array of `size` entries (a power of two; rounded up otherwise)
// as a counted allocation. A size of 0 raises error 6, a failed allocation error 8; either
// way there is then no FIFO. Returns true when the FIFO exists. An existing FIFO is drained
// and replaced.
bool init_free_fifo(u32 size);

// Number cells given back by the interpreter's arithmetic, handed out again by the next
// allocation. A float or boxed int owns nothing and runs no destructor, so the cell most
// recently released is the cheapest to reuse: these few cells skip the FIFO's ring of slots
// in both directions. A cell here counts as released (CELL_QUEUED, not live, not
// counted in its slab's used) exactly as a cell in the FIFO does; draining the FIFO drains
// this cache too, so compaction, the shutdown sweep and the leak report see only free and
// live cells. Only the interpreter's number paths release into it; every other release goes
// through release_cell and the FIFO.
constexpr u32 NUMBER_CELL_CACHE_SIZE = 32;
struct NumberCellCache {
    u32 count;
    u32 limit;  // NUMBER_CELL_CACHE_SIZE while the FIFO exists, else 0: releases then go on
    HeapCell* cells[NUMBER_CELL_CACHE_SIZE];
};
extern NumberCellCache number_cell_cache;

// A released cell keeps nothing that is only memory while it waits in the FIFO: the FIFO holds
// up to 1,024 cells, and as many dead texts, blocks or arrays (each holding a copy of a
// growing text, say) would hold on to their buffers, however small each, until their cells
// are reused; given back when the cell is queued, a buffer follows the rule that all free
// memory follows (the allocator keeps it for its next allocations until it has stayed unused
// for the decay time, see platform_start_memory_give_back): a program that drops a structure
// and builds another like it reuses that memory instead of faulting it in again.
// - A string, typed array or block gives back its buffer when it is queued (its contents are
//   destroyed; the cell itself still waits there, as TYPE_DESTROYED), but for a text of at most
//   KEPT_TEXT_BYTES: that one keeps its small buffer for the next new text of about its size to
//   take over with the cell (a loop that reads lines makes and drops one every turn), at most
//   a few hundred kilobytes for the whole FIFO.
// - An array, object or exception that is queued releases at once the values it holds whose
//   release runs no code and closes nothing: strings, numbers, blocks, typed arrays, and the
//   arrays, objects and exceptions that it alone holds, looked into in the same way. What it
//   holds beyond these (instances, functions, fibers, streams, classes, modules, containers
//   that others hold too) stays with it until its cell is reused, as every queued cell's
//   contents do, so that no destructor runs earlier than it would have. A container left with
//   nothing is destroyed at once; one that keeps a few of many items keeps them in a buffer cut
//   to their number when the old one was larger than LARGE_CONTENTS_BYTES.
// The walk keeps its own stack (no recursion however deep the nesting) and looks at each
// container once: what it keeps is marked CELL_SHED and not looked into again; a container it
// alone holds whose values all go now is released whole, its destruction giving them back.
// Nothing reads a released value's buffer: what the program still uses it holds a count of.
constexpr u64 LARGE_CONTENTS_BYTES = 64 * 1024;
constexpr u64 KEPT_TEXT_BYTES = 256;

// Whether a cell just queued has contents to give back now (see above): a string's text
// (unless it lies in the cell or is a short one kept for a new text), a block's elements, an array's or typed array's item slots
// (its capacity, also with no item in it), an object's table.
[[gnu::always_inline]] inline bool has_contents_to_shed(const HeapCell* c) {
    const u32 type = c->type;
    // Numbers, instances and the other kinds without contents to give back: one test.
    if (__builtin_expect(!(type & (TYPE_ARRAY | TYPE_OBJECT | TYPE_EXCEPTION | TYPE_STRING | TYPE_BLOCK)), 1))
        return false;
    if (type == TYPE_STRING) return !(c->flags & CELL_INLINE) && c->count > KEPT_TEXT_BYTES;  // the most frequent
    if (type == TYPE_BLOCK) return c->word != 0;
    return c->payload != 0;  // arrays, typed arrays, objects and exceptions
}

namespace heap_detail {
HeapCell* alloc_from_fifo();          // takes the oldest queued cell (a hit)
// A cell just queued for which has_contents_to_shed holds: a string, typed array or block is
// destroyed now (left queued as TYPE_DESTROYED); a container releases what it holds that may
// go now, and is destroyed now when nothing else is left.
void shed_queued_contents(HeapCell* c);
HeapCell* alloc_from_slabs();         // the list walk and new slabs
void destroy_released(HeapCell* c);   // destroy now, index back to its slab's ring
void destroy_contents(HeapCell* c);   // destroy_cell_contents, kept out of line
}  // namespace heap_detail

// A cell with flags CELL_LIVE and ref_count 1; the caller sets type and the fields the type
// uses. The number cell cached last is reused first, then the oldest queued cell of the FIFO
// (its old contents destroyed now), then a free cell of the first slab that has one. Never returns null: reaching the slab
// limit or failing to allocate a slab ends the process with status 8.
[[gnu::always_inline]] inline HeapCell* alloc_cell() {
    cells_created_total++;
    if (++live_cell_count > peak_live_cells) peak_live_cells = live_cell_count;
    // The number cell released last, when the cache holds one (a hit: it was queued).
    if (NumberCellCache& k = number_cell_cache; __builtin_expect(k.count != 0, 1)) {
        HeapCell* c = k.cells[--k.count];
        free_fifo.fifo_hits++;
        slab_of(c)->used++;
        c->flags = CELL_LIVE;
        c->ref_count = 1;
        return c;
    }
    if (free_fifo.count > 0) {
        FreeObjectFifo& f = free_fifo;
        HeapCell* c = f.entries[f.head];
        // A queued number cell owns nothing, and a cell destroyed while it waited (a large
        // buffer or a container given back when it was queued) has nothing left: the
        // destruction is only the marking, done here. (One test: no kind that owns something
        // has a type made of these bits alone.)
        if ((c->type & ~u32(TYPE_FLOAT | TYPE_INT | TYPE_DESTROYED)) == 0) {
            f.head = (f.head + 1) & (f.size - 1);
            f.count--;
            f.fifo_hits++;
            c->type = TYPE_DESTROYED;
            slab_of(c)->used++;
            c->flags = CELL_LIVE;
            c->ref_count = 1;
            return c;
        }
        return heap_detail::alloc_from_fifo();
    }
    free_fifo.fifo_misses++;
    Slab* s = slab_list;
    if (s && s->free_count) {
        u32 index = s->free_ring[s->ring_head];
        if (++s->ring_head == s->capacity) s->ring_head = 0;
        s->free_count--;
        HeapCell* c = &s->cells[index];
        // Cells in a ring were destroyed already or never used; anything else is destroyed.
        if (c->type != 0 && !(c->flags & CELL_FREE)) heap_detail::destroy_contents(c);
        c->flags = CELL_LIVE;
        c->ref_count = 1;
        s->used++;
        return c;
    }
    return heap_detail::alloc_from_slabs();
}

// Whether destroying a queued cell's contents runs no script code: what it holds cannot be an
// instance (numbers, strings, blocks, typed arrays, cells already destroyed).
[[gnu::always_inline]] inline bool destruction_runs_no_script(const HeapCell* c) {
    switch (c->type) {
    case TYPE_DESTROYED: case TYPE_FLOAT: case TYPE_INT: case TYPE_CHAR: case TYPE_BOOL: case TYPE_STRING:
    case TYPE_BLOCK: case TYPE_NIL:
        return true;
    default: return (c->type & TYPE_ARRAY) != 0 && (c->flags & CELL_TYPED) != 0;
    }
}

// alloc_cell for a caller that must run no script code while it allocates (compiled code that
// boxes a number while it holds references it does not count): the oldest queued cell is
// taken only when destroying its contents runs no script code; otherwise a free cell of the
// slabs, and the queued cell waits for the next allocation.
HeapCell* alloc_cell_quiet();
// new_float, new_int and copy_boxed_scalar over alloc_cell_quiet.
Value new_float_quiet(f64 d);
Value new_int_quiet(i64 v);
Value copy_boxed_scalar_quiet(Value v);

// A new cell of `type` whose payload points at `record`, with count and word 0: the kinds that
// keep their state in a record of their own (functions, bound methods, fibers, instances).
inline Value new_record_cell(u32 type, const void* record) {
    HeapCell* c = alloc_cell();
    c->type = type;
    c->count = 0;
    c->word = 0;
    c->payload = reinterpret_cast<u64>(record);
    return cell_value(c);
}

// Gives back a cell whose count reached 0: into the FIFO while the FIFO has room, with its
// contents intact but for what it need not keep there (see LARGE_CONTENTS_BYTES), else
// destroyed now and its index returned to its slab's ring. A cell that is not live is left
// alone.
[[gnu::always_inline]] inline void release_cell(HeapCell* c) {
    if (!(c->flags & CELL_LIVE)) return;
    c->flags &= ~u32(CELL_LIVE);
    live_cell_count--;
    Slab* s = slab_of(c);
    if (s->used) s->used--;
    FreeObjectFifo& f = free_fifo;
    if (f.entries && u32(f.count) < f.size) {
        c->flags |= CELL_QUEUED;
        f.entries[(f.head + u32(f.count)) & (f.size - 1)] = c;
        f.count++;
        if (has_contents_to_shed(c)) heap_detail::shed_queued_contents(c);
        return;
    }
    heap_detail::destroy_released(c);
}

// release_cell for a float or boxed int cell whose count reached 0: into the number cache
// while it has room (a frozen or otherwise flagged cell takes the general path), else
// release_cell.
// The cache's part of it, for a caller that knows the cache has room and the cell's flags are
// CELL_LIVE alone.
[[gnu::always_inline]] inline void cache_number_cell(HeapCell* c) {
    NumberCellCache& k = number_cell_cache;
    c->flags = CELL_QUEUED;
    live_cell_count--;
    Slab* s = slab_of(c);
    if (s->used) s->used--;
    k.cells[k.count++] = c;
}
[[gnu::always_inline]] inline void release_number_cell(HeapCell* c) {
    NumberCellCache& k = number_cell_cache;
    if (__builtin_expect(k.count < k.limit && c->flags == CELL_LIVE, 1)) {
        cache_number_cell(c);
        return;
    }
    release_cell(c);
}

// Destroys every queued cell, of the FIFO and of the number cache (which may queue further
// cells; they are drained too).
void drain_free_fifo();

// Drains the FIFO, rebuilds every slab's ring and gives empty slabs back to the system, then the
// C library allocator's free memory (which it otherwise keeps for the next allocations).
void compact_memory();

// Last heap step of VM exit: clears the current fiber, prints the --mem report (leaked cells
// and the memory figures), force-frees every live cell (instances run their destructors),
// prints the --stats and --verbose reports, frees all slabs, the FIFO and the block-region
// registry. Without any of those reports (and outside the address sanitizer) the cells that
// own only memory (strings, arrays, objects, blocks, numbers, functions, classes) keep their
// buffers for the end of the process, which follows. With --mem and leaked cells or block
// regions it ends the process with status 3; otherwise it returns.
void heap_shutdown();

// Prints every cell of every slab ("Slab %d: " and its debug line), for Debug.Pool.
void dump_live_cells();

// "%llu B", "%.2f KB", "%.2f MB" or "%.2f GB" into out.
void format_byte_size(u64 bytes, char* out, size_t out_size);

}  // namespace tarvik
