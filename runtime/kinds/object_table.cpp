// Object tables: open addressing, linear probing, keyed by hash alone, probe start scrambled
// by a per-process seed.
#include "runtime/kinds/object_table.h"

#include <ctime>
#include <sys/mman.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/errors/error.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/record_pool.h"
#include "runtime/values/memory.h"
#include "platform/platform.h"

namespace tarvik {

namespace {

u64 table_seed = 0;
bool table_seed_set = false;

// 64-bit MurmurHash3 finaliser.
inline u64 fmix64(u64 x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

// Mixes addresses, operating-system randomness, the process id and the clocks once per
// process, so that the slot layout of tables differs between runs.
void init_seed() {
    u64 base = reinterpret_cast<u64>(&table_seed) ^ reinterpret_cast<u64>(&table_seed_set) ^
               0x9E3779B97F4A7C15ull;
    u64 r = 0;
    if (platform_random_bytes(&r, sizeof r)) base ^= r;
    u64 x = (u64(getpid()) << 17) ^ u64(i64(clock())) ^
            (0xD1B54A32D192ED03ull * u64(time(nullptr))) ^ base;
    table_seed = x == 0 ? 1 : fmix64(x);
    table_seed_set = true;
}

inline u32 probe_start(u64 hash, u32 capacity) {
    u64 m = table_seed ^ hash;
    m = (m ^ (m >> 33)) * 0xFF51AFD7ED558CCDull;
    return u32((m ^ (m >> 33)) & (capacity - 1));
}

inline void set_capacity(ObjectTable* t, u32 capacity) {
    t->capacity = capacity;
    t->grow_threshold = u32(u64(capacity) * 3 / 4);
}

// The used slot holding hash, or null.
inline ObjectSlot* find_slot(const ObjectTable* t, u64 hash) {
    const u32 mask = t->capacity - 1;
    u32 i = probe_start(hash, t->capacity);
    for (u32 n = 0; n < t->capacity; n++) {
        ObjectSlot* s = &t->slots[i];
        if (s->state == SLOT_EMPTY) return nullptr;
        if (s->state == SLOT_USED && s->hash == hash) return s;
        i = (i + 1) & mask;
    }
    return nullptr;
}

// The slot where a hash absent from slots[] goes; the array has an empty slot.
inline ObjectSlot* free_slot_for(ObjectSlot* slots, u32 capacity, u64 hash) {
    const u32 mask = capacity - 1;
    u32 i = probe_start(hash, capacity);
    while (slots[i].state == SLOT_USED) i = (i + 1) & mask;
    return &slots[i];
}

// Slot arrays are aligned to a cache line, so that no slot straddles two lines (a lookup
// reads a slot's state and hash, then its value). Large ones are mapped directly: the pages
// come zeroed and are touched only when used, and they are advised to be huge pages, which
// spares a TLB miss on almost every probe of a table that is probed at random. The bytes
// count toward the allocation total like every counted allocation.
constexpr u64 MAPPED_SLOT_BYTES = u64(2) << 20;

inline u64 slot_bytes(u32 capacity) { return u64(capacity) * sizeof(ObjectSlot); }

// A zeroed slot array; out of memory: error 8 and null.
ObjectSlot* new_slot_array(u32 capacity) {
    const u64 bytes = slot_bytes(capacity);  // capacity >= 16: a multiple of 64
    void* p;
    if (bytes >= MAPPED_SLOT_BYTES) {
        p = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) p = nullptr;
        else madvise(p, size_t(bytes), MADV_HUGEPAGE);
    } else {
        p = aligned_alloc(64, size_t(bytes));
        if (p) memset(p, 0, size_t(bytes));
    }
    if (!p) {
        raise_error(ERR_OUT_OF_MEMORY, RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_MEMORY]);
        return nullptr;
    }
    heap_allocated_total += bytes;
    return static_cast<ObjectSlot*>(p);
}

// Frees a slot array made by new_slot_array with that capacity.
void free_slot_array(ObjectSlot* slots, u32 capacity) {
    const u64 bytes = slot_bytes(capacity);
    if (bytes >= MAPPED_SLOT_BYTES)
        munmap(slots, size_t(bytes));
    else
        free(slots);
}

inline bool needs_cleanup(const ObjectTable* t) {
    return t->tombstones > t->count || t->tombstones > t->capacity / 4;
}

#ifdef TARVIK_HEAP_FROM_MALLOC
// Under the address sanitizer every table is an allocation of its own.
ObjectTable* allocate_table() { return static_cast<ObjectTable*>(counted_calloc(i64(sizeof(ObjectTable)))); }
void free_table(ObjectTable* t) { counted_free(t); }
#else
// Tables (their header and the 8 slots a small object needs, 280 bytes) are packed in chunks
// of their own: an allocator would round each up to a size class of 320 bytes.
constinit RecordPool table_records(sizeof(ObjectTable));

// A zeroed table; out of memory: error 8 and null, as the counted allocators do.
ObjectTable* allocate_table() {
    void* p = table_records.take();
    if (p == nullptr) {
        raise_error(ERR_OUT_OF_MEMORY, RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_MEMORY]);
        return nullptr;
    }
    memset(p, 0, sizeof(ObjectTable));
    heap_allocated_total += sizeof(ObjectTable);
    return static_cast<ObjectTable*>(p);
}

void free_table(ObjectTable* t) { table_records.give(t); }
#endif

}  // namespace

u64 object_table_seed() {
    if (!table_seed_set) init_seed();
    return table_seed;
}

void object_table_set_seed_for_testing(u64 seed) {
    table_seed = seed;
    table_seed_set = true;
}

u32 object_table_probe_start(u64 hash, u32 capacity) {
    if (!table_seed_set) init_seed();
    return probe_start(hash, capacity);
}

ObjectTable* object_table_new() {
    if (!table_seed_set) init_seed();
    ObjectTable* t = allocate_table();
    if (!t) return nullptr;  // code 8 raised
    set_capacity(t, OBJECT_TABLE_INLINE_SLOTS);
    t->slots = t->inline_slots;
    return t;
}

Value new_object() {
    ObjectTable* t = object_table_new();
    if (!t) return nil_value();
    HeapCell* c = alloc_cell();
    c->type = TYPE_OBJECT;
    c->payload = reinterpret_cast<u64>(t);
    return cell_value(c);
}

void object_table_resize(ObjectTable* t, u32 n) {
    if (!t) return;
    if (n >= OBJECT_TABLE_MAX_RESIZE) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return;
    }
    u32 capacity = n < 17 ? 16 : n;
    if (capacity & (capacity - 1)) capacity = u32(std::bit_ceil(capacity));
    auto* slots = new_slot_array(capacity);
    if (!slots) return;  // the allocator raised; the table is unchanged
    ObjectSlot* old = t->slots;
    const u32 old_capacity = t->capacity;
    set_capacity(t, capacity);
    t->count = 0;
    t->tombstones = 0;
    for (u32 i = 0; i < old_capacity; i++) {
        if (old[i].state != SLOT_USED) continue;
        ObjectSlot* s = free_slot_for(slots, capacity, old[i].hash);
        *s = old[i];
        t->count++;
    }
    t->slots = slots;
    if (old != t->inline_slots) free_slot_array(old, old_capacity);
}

void object_table_set(ObjectTable* t, Value key, u64 hash, Value value, u8 release_old) {
    if (!t) return;
    if (t->count + t->tombstones + 1 > t->grow_threshold) {
        u32 doubled = t->capacity * 2;
        object_table_resize(t, doubled > OBJECT_TABLE_MAX_GROWTH ? t->capacity : doubled);
    } else if (needs_cleanup(t)) {
        object_table_resize(t, t->capacity);
    }
    const u32 mask = t->capacity - 1;
    u32 i = probe_start(hash, t->capacity);
    ObjectSlot* first_deleted = nullptr;
    for (u32 n = 0; n < t->capacity; n++, i = (i + 1) & mask) {
        ObjectSlot* s = &t->slots[i];
        if (s->state == SLOT_DELETED) {
            if (!first_deleted) first_deleted = s;
            continue;
        }
        if (s->state == SLOT_USED) {
            if (s->hash != hash) continue;
            // Store the new entry first, then release the old one: releasing may run a
            // destructor that touches this table.
            Value old_key = s->key, old_value = s->value;
            s->key = key;
            s->value = value;
            if (release_old) {
                release_value(old_value);
                release_value(old_key);
            }
            return;
        }
        // An empty slot: the hash is absent.
        if (t->count >= OBJECT_TABLE_MAX_ITEMS) {
            raise_error(ERR_SIZE_LIMIT, RUNTIME_ERROR_MESSAGES[ERR_SIZE_LIMIT]);
            return;
        }
        ObjectSlot* target = s;
        if (first_deleted) {
            target = first_deleted;
            t->tombstones--;
        }
        *target = ObjectSlot{key, value, hash, SLOT_USED};
        t->count++;
        return;
    }
    // No empty slot was met (only possible when a resize failed): use a deleted one.
    if (first_deleted && t->count < OBJECT_TABLE_MAX_ITEMS) {
        *first_deleted = ObjectSlot{key, value, hash, SLOT_USED};
        t->tombstones--;
        t->count++;
        return;
    }
    raise_error(ERR_SIZE_LIMIT, RUNTIME_ERROR_MESSAGES[ERR_SIZE_LIMIT]);
}

ObjectSlot* object_table_find(const ObjectTable* t, u64 hash) {
    if (!t) return nullptr;
    return find_slot(t, hash);
}

Value object_table_get(const ObjectTable* t, u64 hash) {
    if (!t) return 0;
    const ObjectSlot* s = find_slot(t, hash);
    return s ? s->value : 0;
}

int object_table_remove(ObjectTable* t, u64 hash, u8 release) {
    if (!t) return 0;
    ObjectSlot* s = find_slot(t, hash);
    if (!s) return 0;
    Value key = s->key, value = s->value;
    *s = ObjectSlot{0, 0, 0, SLOT_DELETED};
    t->count--;
    t->tombstones++;
    if (needs_cleanup(t)) object_table_resize(t, t->capacity);
    // Released after the slot is gone, so a destructor sees a consistent table.
    if (release) {
        release_value(value);
        release_value(key);
    }
    return 1;
}

void object_table_clear(ObjectTable* t, u8 release) {
    if (!t) return;
    for (u32 i = 0; i < t->capacity; i++) {
        ObjectSlot* s = &t->slots[i];
        if (s->state == SLOT_USED && release) {
            Value key = s->key, value = s->value;
            *s = ObjectSlot{0, 0, 0, SLOT_EMPTY};
            release_value(value);
            release_value(key);
        } else {
            *s = ObjectSlot{0, 0, 0, SLOT_EMPTY};
        }
    }
    t->count = 0;
    t->tombstones = 0;
}

void object_table_free(ObjectTable* t) {
    if (!t) return;
    if (t->slots && t->slots != t->inline_slots) free_slot_array(t->slots, t->capacity);
    free_table(t);
}

int object_table_next(ObjectTableIterator* it) {
    ObjectTable* t = it->table;
    if (t && t->slots) {
        u32 i = it->index + 1;  // all ones wraps to 0 on the first call
        for (; i < t->capacity; i++) {
            ObjectSlot* s = &t->slots[i];
            if (s->state != SLOT_USED) continue;
            it->index = i;
            it->key = s->key;
            it->value = s->value;
            it->hash = s->hash;
            it->slot = s;
            return 1;
        }
        it->index = t->capacity;
    }
    it->slot = nullptr;
    return 0;
}

}  // namespace tarvik
