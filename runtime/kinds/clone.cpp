// clone_object, nesting_depth and the depth literals measure.
#include "runtime/kinds/clone.h"

#include <cstdint>
#include <cstdio>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/fiber.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"

namespace tarvik {

i32 clone_depth = 0;

namespace {

// Whether an error has been raised while copying: the fiber unwinds at its next check, so
// the copy in hand stops and is returned as far as it got. (Under an armed error trap the
// raise is only recorded there.)
bool copy_interrupted() {
    if (current_fiber != nullptr && (current_fiber->flags & FIBER_RAISED)) return true;
    return error_trap.armed && error_trap.count != 0;
}

Value unsupported(const HeapCell* c) {
    printf("clone_object: unknown or unsupported type %d\n", int(c->type));
    return nil_value();
}

Value clone_array(Value v) {
    const HeapCell* src = as_cell(v);
    const u32 n = src->count;
    if (src->flags & CELL_TYPED) {
        Value copy = new_typed_array(i32(n > 0 ? n : 1));
        if (!is_array(copy)) return copy;
        HeapCell* dst = as_cell(copy);
        dst->type = src->type;
        if (dst->payload != 0 && n > 0) {
            memcpy(reinterpret_cast<f64*>(dst->payload), reinterpret_cast<const f64*>(src->payload),
                   size_t(n) * sizeof(f64));
            dst->count = n;
        }
        return copy;
    }
    Value copy = new_array(i32(n));
    if (!is_array(copy) || (n > 0 && array_items(copy) == nullptr)) return copy;
    for (u32 i = 0; i < n; i++) {
        // The source may change under a destructor run by a release; read it afresh.
        if (i >= as_cell(v)->count) break;
        Value item = clone_object(array_items(v)[i]);
        array_items(copy)[i] = item;
        as_cell(copy)->count = i + 1;
        if (copy_interrupted()) break;
    }
    return copy;
}

Value clone_object_table(Value v) {
    Value copy = new_object();
    if (!is_cell_of(copy, TYPE_OBJECT)) return copy;
    ObjectTable* source = object_table_of(v);
    if (source == nullptr) return copy;
    for (u32 i = 0; i < source->capacity; i++) {
        const ObjectSlot& slot = source->slots[i];
        if (slot.state != SLOT_USED) continue;
        const u64 hash = slot.hash;
        const Value source_key = slot.key;
        Value value = clone_object(slot.value);
        if (copy_interrupted()) {
            release_value(value);
            break;
        }
        // An entry stored by hash alone has no key; the copy keeps it that way.
        Value key = source_key != 0 ? clone_object(source_key) : 0;
        object_table_set(object_table_of(copy), key, hash, value, 1);
        // Slots are read by index from the table as it is now, so a table changed by a
        // destructor run from a release above is never read through a stale pointer.
        source = object_table_of(v);
        if (source == nullptr) break;
    }
    return copy;
}

Value clone_class(Value v) {
    Value copy = new_class();
    if (!is_class(copy)) return copy;
    const ClassRecord* src = class_record(v);
    for (u16 i = 0; i < src->member_count; i++) {
        const ClassMember m = src->members[i];
        Value value = clone_object(m.value);
        Value name = m.name != 0 ? clone_object(m.name) : 0;
        class_set_member(copy, m.name_hash, m.kind, value, name);
        src = class_record(v);
        if (copy_interrupted()) break;
    }
    ClassRecord* dst = class_record(copy);
    dst->base = src->base;
    retain_value(dst->base);
    dst->base_name_hash = src->base_name_hash;
    dst->name = src->name != 0 ? clone_object(src->name) : 0;
    return copy;
}

// The copy of an array or object keeps the depth a literal recorded on its source (not the nil
// a failed allocation gives).
Value keep_literal_depth(Value copy, const HeapCell* source) {
    if (!is_ptr(copy) || (as_cell(copy)->flags & CELL_STATIC)) return copy;
    const bool same_kind = (source->type & TYPE_ARRAY) ? (as_cell(copy)->type & TYPE_ARRAY) != 0
                                                       : as_cell(copy)->type == TYPE_OBJECT;
    if (same_kind) as_cell(copy)->flags |= source->flags & CELL_LITERAL_DEPTH;
    return copy;
}

Value clone_cell(Value v) {
    HeapCell* c = as_cell(v);
    const u32 type = c->type;
    if (type & TYPE_ARRAY) return keep_literal_depth(clone_array(v), c);
    switch (type) {
    case TYPE_NIL: return nil_value();
    case TYPE_CHAR: return make_char(u32(c->word));
    case TYPE_BOOL: return make_bool(c->word != 0);
    case TYPE_INT: return new_int(i64(c->word));
    case TYPE_FLOAT: return new_float(cell_float(c));
    case TYPE_STRING:
        return new_string_bytes(reinterpret_cast<const u8*>(string_chars(c)), c->count, string_hash(v));
    case TYPE_OBJECT: return keep_literal_depth(clone_object_table(v), c);
    case TYPE_CLASS:
        if (c->payload == 0) return unsupported(c);
        return clone_class(v);
    // Identity-bearing and immutable kinds, and the kinds no copy can be made of (a copy of
    // an instance, block, fiber, stream, bound method, pointer or FFI function would either
    // duplicate a resource or lose its identity): the same value, shared.
    case TYPE_FUNCTION:
    case TYPE_BUILTIN:
    case TYPE_MODULE:
    case TYPE_EXCEPTION:
    case TYPE_INSTANCE:
    case TYPE_BLOCK:
    case TYPE_FIBER:
    case TYPE_STREAM:
    case TYPE_BOUND_METHOD:
    case TYPE_POINTER:
    case TYPE_FFI_FUNCTION:
        retain_value(v);
        return v;
    default: return unsupported(c);
    }
}

}  // namespace

Value clone_object(Value v) {
    if (clone_depth >= CLONE_DEPTH_LIMIT) {
        raise_error(ERR_NESTING, RUNTIME_ERROR_MESSAGES[ERR_NESTING]);
        return nil_value();
    }
    switch (value_tag(v)) {
    case TAG_INT:
    case TAG_BOOL:
    case TAG_CHAR: return v;
    default: break;
    }
    if (v == 0) return nil_value();
    clone_depth++;
    Value copy = clone_cell(v);
    clone_depth--;
    return copy;
}

namespace {

// One measure of nesting_depth, or of a literal's depth (literal_rule). Containers can be
// shared (a = [a, a], repeated, makes 2^n paths through n arrays), so the result of every
// container measured is remembered, keyed by its cell: a container is walked again only when
// it is reached with a higher limit than the one it reached before. The first containers of a
// walk are measured without the table, so that small values cost no allocation.
//
// Under the literal rule a walk looks only into the arrays and objects a literal made (those
// that keep a depth in their flags, see clone.h); any other item counts as literal_item_depth
// says. Each such container whose depth the walk finds exactly (below the limit it was reached
// with) keeps that depth from then on, so the next literal over it needs no walk.
class DepthWalk {
public:
    explicit DepthWalk(bool literal_rule = false) : literal_rule_(literal_rule) {}
    DepthWalk(const DepthWalk&) = delete;
    DepthWalk& operator=(const DepthWalk&) = delete;
    ~DepthWalk() { counted_free(entries_); }

    // min(the nesting depth of v, limit); 0 for null or a limit below 1.
    i32 measure(Value v, i32 limit) {
        if (limit < 1 || v == 0) return 0;
        if (!is_ptr(v)) return 1;
        HeapCell* c = as_cell(v);
        if (literal_rule_ && !(c->flags & CELL_LITERAL_DEPTH)) {
            const i32 shown = literal_item_depth(v);
            return shown < limit ? shown : limit;
        }
        return measure_cell(c, limit);
    }

    // min(the depth of the cell, limit), the cell looked into whatever the rule.
    i32 measure_cell(HeapCell* c, i32 limit) {
        if (limit < 1) return 0;
        const Value* items = nullptr;  // the values of an array or instance
        const ObjectTable* table = nullptr;
        u32 count = 0;
        if (c->type & TYPE_ARRAY) {
            if (c->flags & CELL_TYPED) return 1;  // numbers only
            items = reinterpret_cast<const Value*>(c->payload);
            count = c->count;
        } else if (c->type == TYPE_OBJECT || c->type == TYPE_EXCEPTION) {
            table = reinterpret_cast<const ObjectTable*>(c->payload);
            count = table != nullptr ? table->capacity : 0;
        } else if (c->type == TYPE_INSTANCE && c->payload != 0) {
            const InstanceRecord* rec = reinterpret_cast<const InstanceRecord*>(c->payload);
            items = rec->fields;
            count = rec->field_count;
        }
        if (count == 0) return found(c, 1, limit);
        if (const Entry* e = find(c)) {
            if (e->depth < e->limit) return e->depth < limit ? e->depth : limit;  // exact
            if (limit <= e->depth) return limit;                                  // at least that deep
        }
        // Each part is measured with limit - 1 and so gives at most limit - 1: once one has,
        // no other part can change the result.
        i32 deepest = 0;
        for (u32 i = 0; i < count && deepest < limit - 1; i++) {
            Value part;
            if (table != nullptr) {
                if (table->slots[i].state != SLOT_USED) continue;
                part = table->slots[i].value;
            } else {
                part = items[i];
            }
            const i32 d = measure(part, limit - 1);
            if (d > deepest) deepest = d;
        }
        remember(c, 1 + deepest, limit);
        return found(c, 1 + deepest, limit);
    }

private:
    struct Entry {
        const HeapCell* cell;  // null: a free slot
        i32 depth;             // the result measured: the exact depth when below limit
        i32 limit;             // the limit it was measured with
    };
    static constexpr u32 UNREMEMBERED = 32;  // containers measured before the table starts
    static constexpr u32 FIRST_CAPACITY = 64;

    // The depth measured for c; under the literal rule an exact one becomes the depth c keeps.
    i32 found(HeapCell* c, i32 depth, i32 limit) {
        if (literal_rule_ && depth < limit && (c->flags & CELL_LITERAL_DEPTH)) record_literal_depth(cell_value(c), depth);
        return depth;
    }

    static u32 slot_of(const HeapCell* c, u32 capacity) {
        return u32((u64(reinterpret_cast<uintptr_t>(c)) >> 5) * 0x9E3779B97F4A7C15ull >> 32) & (capacity - 1);
    }

    const Entry* find(const HeapCell* c) const {
        if (entries_ == nullptr) return nullptr;
        for (u32 i = slot_of(c, capacity_);; i = (i + 1) & (capacity_ - 1)) {
            if (entries_[i].cell == c) return &entries_[i];
            if (entries_[i].cell == nullptr) return nullptr;
        }
    }

    // After an allocation failure (already raised) the walk goes on without remembering more.
    void remember(const HeapCell* c, i32 depth, i32 limit) {
        if (table_failed_) return;
        if (entries_ == nullptr) {
            if (++unremembered_ <= UNREMEMBERED || !grow(FIRST_CAPACITY)) return;
        } else if (2 * (used_ + 1) > capacity_ && !grow(2 * capacity_)) {
            return;
        }
        u32 i = slot_of(c, capacity_);
        while (entries_[i].cell != nullptr && entries_[i].cell != c) i = (i + 1) & (capacity_ - 1);
        if (entries_[i].cell == nullptr) used_++;
        entries_[i] = {c, depth, limit};
    }

    bool grow(u32 capacity) {
        Entry* grown = static_cast<Entry*>(counted_calloc_array(capacity, sizeof(Entry)));
        if (grown == nullptr) {
            table_failed_ = true;
            return false;
        }
        for (u32 k = 0; k < capacity_; k++) {
            const Entry& e = entries_[k];
            if (e.cell == nullptr) continue;
            u32 i = slot_of(e.cell, capacity);
            while (grown[i].cell != nullptr) i = (i + 1) & (capacity - 1);
            grown[i] = e;
        }
        counted_free(entries_);
        entries_ = grown;
        capacity_ = capacity;
        return true;
    }

    const bool literal_rule_;
    Entry* entries_ = nullptr;
    u32 capacity_ = 0;
    u32 used_ = 0;
    u32 unremembered_ = 0;
    bool table_failed_ = false;
};

}  // namespace

i32 nesting_depth(Value v, i32 limit) {
    DepthWalk walk;
    return walk.measure(v, limit);
}

static_assert((CELL_LITERAL_DEPTH >> CELL_LITERAL_DEPTH_SHIFT) >= u32(LITERAL_NESTING_LIMIT),
              "the cell flags must hold every depth a literal records");

i32 literal_item_depth(Value v) {
    if (v == 0) return 0;
    if (!is_ptr(v)) return 1;
    const HeapCell* c = as_cell(v);
    bool holds = false;
    if (c->type & TYPE_ARRAY) {
        if (c->flags & CELL_TYPED) return 1;
        holds = c->count != 0;
    } else if (c->type == TYPE_OBJECT || c->type == TYPE_EXCEPTION) {
        const ObjectTable* table = reinterpret_cast<const ObjectTable*>(c->payload);
        holds = table != nullptr && table->count != 0;
    } else if (c->type == TYPE_INSTANCE) {
        holds = c->payload != 0 && reinterpret_cast<const InstanceRecord*>(c->payload)->field_count != 0;
    } else {
        return 1;
    }
    const i32 recorded = i32((c->flags & CELL_LITERAL_DEPTH) >> CELL_LITERAL_DEPTH_SHIFT);
    const i32 shown = holds ? 2 : 1;
    return recorded > shown ? recorded : shown;
}

i32 literal_depth_of_items(Value container) {
    if (!is_ptr(container)) return 1;
    HeapCell* c = as_cell(container);
    i32 deepest = 0;
    if ((c->type & TYPE_ARRAY) && !(c->flags & CELL_TYPED)) {
        const Value* items = reinterpret_cast<const Value*>(c->payload);
        for (u32 i = 0; i < c->count; i++) {
            const i32 d = literal_item_depth(items[i]);
            if (d > deepest) deepest = d;
        }
    } else if (c->type == TYPE_OBJECT && c->payload != 0) {
        const ObjectTable* table = reinterpret_cast<const ObjectTable*>(c->payload);
        for (u32 i = 0; i < table->capacity; i++) {
            if (table->slots[i].state != SLOT_USED) continue;
            const i32 d = literal_item_depth(table->slots[i].value);
            if (d > deepest) deepest = d;
        }
    }
    if (1 + deepest < LITERAL_NESTING_LIMIT) return 1 + deepest;
    // The kept depths are what the items had when a literal last measured them; stores and
    // removals since may have made them shallower. Measure them as they stand now.
    DepthWalk walk(true);
    return walk.measure_cell(c, LITERAL_NESTING_LIMIT);
}

void record_literal_depth(Value container, i32 depth) {
    if (!is_ptr(container) || depth < 1) return;
    const u32 kept = u32(depth < LITERAL_NESTING_LIMIT ? depth : LITERAL_NESTING_LIMIT);
    HeapCell* c = as_cell(container);
    c->flags = (c->flags & ~u32(CELL_LITERAL_DEPTH)) | (kept << CELL_LITERAL_DEPTH_SHIFT);
}

}  // namespace tarvik
