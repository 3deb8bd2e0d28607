// Fixed-size records packed in chunks (see record_pool.h).
#include "runtime/kinds/record_pool.h"

#include <new>

#include "platform/platform.h"

namespace tarvik {

namespace {

u8* records_of(RecordChunk* c) { return reinterpret_cast<u8*>(c) + RECORD_CHUNK_HEADER; }

}  // namespace

// The next records come from c first.
void RecordPool::link_first(RecordChunk* c) {
    c->prev = nullptr;
    c->next = room_;
    if (room_) room_->prev = c;
    room_ = c;
    c->listed = true;
}

void RecordPool::unlink(RecordChunk* c) {
    if (c->prev) c->prev->next = c->next;
    else room_ = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    c->listed = false;
}

// A chunk to hand records out from: the empty one kept (its pages taken back first; when they
// went back meanwhile, all its records read as zeros and it starts afresh), else a new one.
RecordChunk* RecordPool::new_chunk() {
    RecordChunk* c = spare_;
    if (c != nullptr) {
        spare_ = nullptr;
        if (platform_withdraw_give_back(&c->unused)) {
            c->given_back = nullptr;
            c->touched = 0;
        }
    } else {
        void* p = platform_take_pages(RECORD_CHUNK_BYTES, RECORD_CHUNK_BYTES);
        if (p == nullptr) return nullptr;
        c = new (p) RecordChunk{};
        chunks_++;
    }
    link_first(c);
    return c;
}

void* RecordPool::take() {
    RecordChunk* c = room_;
    if (c == nullptr && (c = new_chunk()) == nullptr) return nullptr;
    void* r = c->given_back;
    if (r != nullptr) {
        c->given_back = *static_cast<void**>(r);
    } else {
        r = records_of(c) + size_t(c->touched) * record_bytes_;
        c->touched++;
    }
    if (++c->used == per_chunk_) unlink(c);
    return r;
}

void RecordPool::give(void* record) {
    RecordChunk* c = record_chunk_of(record);
    *static_cast<void**>(record) = c->given_back;
    c->given_back = record;
    // Full until now: the next records come from here (its pages are in use).
    if (!c->listed) link_first(c);
    if (--c->used == 0) retire(c);
}

// A chunk with no record in use: kept as the pool's empty chunk when there is none, its pages
// after the first (the header's) handed to the give-back pool; otherwise back to the allocator.
void RecordPool::retire(RecordChunk* c) {
    unlink(c);
    if (spare_ == nullptr) {
        spare_ = c;
        const size_t page = platform_page_size();
        platform_give_back_later(&c->unused, reinterpret_cast<u8*>(c) + page, RECORD_CHUNK_BYTES - page);
        return;
    }
    free_chunk(c);
}

// Hands a chunk's pages back to the give-back pool.
void RecordPool::free_chunk(RecordChunk* c) {
    c->~RecordChunk();
    platform_return_pages(c, RECORD_CHUNK_BYTES);
    chunks_--;
}

void RecordPool::release_spare() {
    RecordChunk* c = spare_;
    if (c == nullptr) return;
    spare_ = nullptr;
    platform_withdraw_give_back(&c->unused);
    free_chunk(c);
}

}  // namespace tarvik
