// Records of one fixed size, packed side by side in chunks of 64 KiB: for records made by the
// hundred thousand whose size the allocator would round up to its next size class (an object
// table of 280 bytes takes 320 there, 14% more for every object of a program).
//
// A chunk hands out its records from the front, first the ones given back (the most recent
// first), then the ones never used, so that only the pages of records in use are touched. A
// chunk left with no record in use goes back to the allocator, which gives its pages back to
// the system once they have stayed unused for the decay time; the pool keeps one empty chunk
// for the next record, so that a program whose count of records goes up and down across a
// chunk's edge does not allocate and free a chunk each time, and hands that chunk's pages
// after its first to the give-back pool meanwhile (platform_give_back_later), so that they
// follow the same rule.
//
// One thread uses a pool at a time (the VM's, for the object tables).
#pragma once

#include <cstddef>

#include "platform/give_back_ticket.h"
#include "runtime/values/value.h"

namespace tarvik {

constexpr size_t RECORD_CHUNK_BYTES = size_t(64) << 10;  // also the chunks' alignment

// A chunk's header, at its start; its records follow from RECORD_CHUNK_HEADER on.
struct RecordChunk {
    RecordChunk* prev;  // in the pool's list of chunks with room
    RecordChunk* next;
    void* given_back;   // records given back, each holding the address of the next
    u32 used;           // records handed out and not given back
    u32 touched;        // records [0, touched) were handed out at least once
    bool listed;        // in the list of chunks with room
    GiveBackTicket unused;  // while it is the pool's empty chunk
};

constexpr size_t RECORD_CHUNK_HEADER = (sizeof(RecordChunk) + 63) & ~size_t(63);

inline RecordChunk* record_chunk_of(const void* record) {
    return reinterpret_cast<RecordChunk*>(reinterpret_cast<u64>(record) & ~u64(RECORD_CHUNK_BYTES - 1));
}

class RecordPool {
public:
    // record_bytes: a multiple of 8, at most a quarter of a chunk.
    constexpr explicit RecordPool(u32 record_bytes)
        : record_bytes_(record_bytes), per_chunk_(u32((RECORD_CHUNK_BYTES - RECORD_CHUNK_HEADER) / record_bytes)) {}
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;

    // A record, its bytes as the last user left them (or zeros); null when no chunk can be
    // allocated.
    void* take();
    // Gives back a record take handed out.
    void give(void* record);
    // Hands the empty chunk the pool keeps back to the allocator (a pool of a test, before it
    // goes).
    void release_spare();

    u32 records_per_chunk() const { return per_chunk_; }
    // Chunks the pool holds, the empty one it keeps included.
    size_t chunk_count() const { return chunks_; }
    // The empty chunk the pool keeps, or null.
    const RecordChunk* spare() const { return spare_; }

private:
    RecordChunk* new_chunk();
    void link_first(RecordChunk* c);
    void unlink(RecordChunk* c);
    void retire(RecordChunk* c);
    void free_chunk(RecordChunk* c);

    u32 record_bytes_;
    u32 per_chunk_;
    RecordChunk* room_ = nullptr;   // chunks with a record to hand out; taken from the first
    RecordChunk* spare_ = nullptr;  // an empty chunk, its pages handed to the give-back pool
    size_t chunks_ = 0;
};

}  // namespace tarvik
