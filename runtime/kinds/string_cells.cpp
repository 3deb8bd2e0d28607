// String cells: construction, cached hashes and in-place appends.
#include "runtime/kinds/string.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "runtime/errors/error.h"
#include "runtime/text/hash.h"
#include "runtime/text/strbuf.h"
#include "runtime/kinds/heap.h"
#include "runtime/values/memory.h"

namespace tarvik {

namespace {

// alloc_cell for a new out-of-line string of `bytes` bytes (its text and the NUL), when the
// oldest queued cell is an out-of-line string whose buffer holds at least that many bytes and
// is not much larger (at most about twice as large, or any size up to KEPT_TEXT_BYTES): the
// cell is taken with its buffer still attached, sparing the free of the old text and the
// allocation of the new one (a loop that makes and drops a string each turn, such as reading
// lines, does both on every turn; lines of varying length fit each other's small buffers).
// Null when the FIFO's head is anything else, or when `source` (the bytes to be copied in)
// lies in that string's own buffer: a queued short string's bytes stay readable until its
// slot is reused, and a caller may still be copying from them. Nothing is changed then. The
// buffer counts as a new allocation. Only short texts keep their buffers while queued (see
// has_contents_to_shed).
//
// The buffer's size is asked of the allocator: a reused buffer keeps its size while its
// length changes, so the length says nothing certain about it.
HeapCell* take_queued_string_cell(u64 bytes, const char* source) {
    FreeObjectFifo& f = free_fifo;
    if (f.count <= 0) return nullptr;
    HeapCell* c = f.entries[f.head];
    if (c->type != TYPE_STRING || (c->flags & CELL_INLINE) || c->payload == 0) return nullptr;
    const u64 start = c->payload;
    const u64 have = malloc_usable_size(reinterpret_cast<void*>(start));
    if (have < bytes || (have > 2 * bytes + 32 && have > KEPT_TEXT_BYTES)) return nullptr;
    const u64 from = reinterpret_cast<u64>(source);
    if (from + bytes > start && from < start + have) return nullptr;
    cells_created_total++;
    if (++live_cell_count > peak_live_cells) peak_live_cells = live_cell_count;
    f.head = (f.head + 1) & (f.size - 1);
    f.count--;
    f.fifo_hits++;
    slab_of(c)->used++;
    c->flags = CELL_LIVE;
    c->ref_count = 1;
    heap_allocated_total += bytes;
    return c;
}

// Fills a new string cell with length bytes. With `hash` given it is stored as the cell's hash;
// without, the hash is left to be computed on first use (string_hash): most strings a program
// makes (lines read, texts built and printed) are never used as a key, and hashing each one on
// creation would cost about as much as copying it. Nil on allocation failure (error 8 raised
// by the counted allocator).
Value make_string(const char* bytes, u32 length, const u64* hash) {
    char* buffer = nullptr;
    if (length > INLINE_STRING_MAX) {
        if (HeapCell* reused = take_queued_string_cell(u64(length) + 1, bytes)) {
            // A string cell already, its buffer attached: only the text and its length change.
            buffer = reinterpret_cast<char*>(reused->payload);
            memcpy(buffer, bytes, length);
            buffer[length] = 0;
            reused->count = length;
            if (hash) {
                reused->word = *hash;
            } else {
                reused->word = 0;
                reused->flags = CELL_LIVE | CELL_HASH_STALE;
            }
            return cell_value(reused);
        }
        // Every byte up to and including the NUL is written below: no zeroing first.
        buffer = static_cast<char*>(counted_malloc(i64(length) + 1));
        if (!buffer) return NIL_VALUE;
        memcpy(buffer, bytes, length);
        buffer[length] = 0;
    }
    HeapCell* c = alloc_cell();
    c->type = TYPE_STRING;
    c->count = length;
    if (hash) {
        c->word = *hash;
    } else {
        c->word = 0;
        c->flags |= CELL_HASH_STALE;
    }
    if (buffer) {
        c->payload = reinterpret_cast<u64>(buffer);
    } else {
        c->flags |= CELL_INLINE;
        c->payload = 0;
        if (length) memcpy(&c->payload, bytes, length);
    }
    return cell_value(c);
}

// Appends n bytes to a string cell that passed the refusal rules; grows its buffer to
// max(new length + 1, 2 * old length) when it does not hold the new length, but never past
// what the longest string needs (MAX_STRING_BYTES and its NUL). The growth is not
// added to the allocation total. False, with the string unchanged, when it cannot grow.
// `bytes` may be the cell's own buffer (a string appended to itself); it is then read from the
// grown buffer.
bool append_bytes(HeapCell* c, const char* bytes, u32 n) {
    u64 old_length = c->count;
    bool own_bytes = bytes == reinterpret_cast<const char*>(c->payload);
    u64 new_length = old_length + n;
    if (new_length > MAX_STRING_BYTES) return false;
    char* buffer = reinterpret_cast<char*>(c->payload);
    if (malloc_usable_size(buffer) <= new_length) {
        u64 size = new_length + 1;
        if (2 * old_length > size) size = 2 * old_length;
        if (size > u64(MAX_STRING_BYTES) + 1) size = u64(MAX_STRING_BYTES) + 1;
        char* grown = static_cast<char*>(realloc(buffer, size_t(size)));
        if (!grown) return false;
        buffer = grown;
        c->payload = reinterpret_cast<u64>(buffer);
        if (own_bytes) bytes = buffer;
    }
    memcpy(buffer + old_length, bytes, n);
    buffer[new_length] = 0;
    c->count = u32(new_length);
    c->flags |= CELL_HASH_STALE;
    return true;
}

bool may_append_in_place(Value dst) {
    if (!is_string(dst)) return false;
    const HeapCell* c = as_cell(dst);
    return c->ref_count == 1 && !(c->flags & (CELL_FROZEN | CELL_STATIC | CELL_INLINE));
}

}  // namespace

Value new_string(const char* text) {
    if (!text) return NIL_VALUE;
    size_t length = strnlen(text, size_t(MAX_STRING_BYTES) + 1);
    if (length > MAX_STRING_BYTES) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        length = MAX_STRING_BYTES;
    }
    return make_string(text, u32(length), nullptr);
}

Value new_string_bytes(const u8* bytes, u32 length, u64 hash) {
    if (!bytes) return NIL_VALUE;
    if (length > MAX_STRING_BYTES) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return NIL_VALUE;
    }
    return make_string(reinterpret_cast<const char*>(bytes), length, &hash);
}

Value new_string_from(const char* bytes, u32 length) {
    if (!bytes) return NIL_VALUE;
    if (length > MAX_STRING_BYTES) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return NIL_VALUE;
    }
    return make_string(bytes, length, nullptr);
}

Value new_string_adopt(char* data, u32 length) {
    if (!data) return NIL_VALUE;
    if (length > MAX_STRING_BYTES) {
        counted_free(data);
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return NIL_VALUE;
    }
    if (length <= INLINE_STRING_MAX) {
        Value v = make_string(data, length, nullptr);
        counted_free(data);
        return v;
    }
    data[length] = 0;
    if (malloc_usable_size(data) > size_t(length) + 1 + 64) {
        if (char* shrunk = static_cast<char*>(realloc(data, size_t(length) + 1))) data = shrunk;
    }
    HeapCell* c = alloc_cell();
    c->type = TYPE_STRING;
    c->count = length;
    c->word = 0;
    c->flags |= CELL_HASH_STALE;
    c->payload = reinterpret_cast<u64>(data);
    return cell_value(c);
}

u64 string_rehash(HeapCell* c) {
    u64 hash = xxhash64(string_chars(c), c->count, 0);
    c->word = hash;
    c->flags &= ~u32(CELL_HASH_STALE);
    return hash;
}

u64 string_hash(Value v) {
    u64 key;
    if (immediate_key(v, &key)) return key;
    HeapCell* c = as_cell(v);
    if (c->flags & CELL_HASH_STALE) return string_rehash(c);
    return c->word;
}

bool string_append_in_place(Value dst, Value src) {
    if (!may_append_in_place(dst) || !is_string(src)) return false;
    const HeapCell* s = as_cell(src);
    if (s->count == 0) return true;
    return append_bytes(as_cell(dst), string_chars(s), s->count);
}

bool string_append_int_in_place(Value dst, i64 n) {
    if (!may_append_in_place(dst)) return false;
    char digits[24];
    u32 length = format_int_digits(n, digits);
    return append_bytes(as_cell(dst), digits, length);
}

}  // namespace tarvik
