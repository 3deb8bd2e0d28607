// Classes, instances and member access.
#include "runtime/kinds/class.h"

#include <cstdio>
#include <cstring>

#include "runtime/kinds/clone.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/heap.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/seams.h"

namespace tarvik {


u32 class_link_epoch = 1;
u32 member_layout_epoch = 1;
void (*member_shape_changed_hook)() = nullptr;

namespace {

// Releases the references of n linked entries and frees their array.
void free_linked_entries(ClassMember* entries, u16 n) {
    if (entries == nullptr) return;
    for (u16 i = 0; i < n; i++) {
        release_value(entries[i].value);
        release_value(entries[i].name);
    }
    counted_free(entries);
}

void retire_list(ClassMember* entries, u16 count);

// Drops the linked member list so that the next access links the class again. The record is
// reset before anything is released: a release may run a destructor that reaches this class.
void drop_link(ClassRecord* rec) {
    member_layout_epoch++;
    ClassMember* old = rec->linked_members;
    u16 old_count = rec->linked_count;
    rec->linked_members = nullptr;
    rec->linked_count = 0;
    rec->linked = 0;
    rec->field_count = 0;
    rec->cached_constructor = 0;
    retire_list(old, old_count);
}

// Linked lists replaced while linking quietly (class_find_member_quiet), released at the next
// ordinary link or member change.
bool quiet_linking = false;
struct DeferredList {
    ClassMember* entries;
    u16 count;
};
DeferredList* deferred_lists = nullptr;
u32 deferred_count = 0, deferred_capacity = 0;

// Set once a link has refused a member that changes the kind of its base's (error 6): every
// class that links again from then on may refuse it again.
bool link_refusals_seen = false;

// Instances being filled with their fields' defaults. A default's copy may run a destructor
// that changes the class; the member list the fill walks must stay allocated until it ends.
u32 instance_fill_depth = 0;

void release_deferred_lists() {
    // Lists retired during a quiet link or an instance's fill are still walked by it.
    if (quiet_linking || instance_fill_depth > 0) return;
    while (deferred_count > 0) {
        const DeferredList d = deferred_lists[--deferred_count];
        free_linked_entries(d.entries, d.count);
    }
}

// A member list no longer linked: released now, or kept for later while linking quietly or
// while an instance is being filled.
void retire_list(ClassMember* entries, u16 count) {
    if (entries == nullptr) return;
    if (quiet_linking || instance_fill_depth > 0) {
        if (deferred_count == deferred_capacity) {
            const u32 capacity = deferred_capacity ? deferred_capacity * 2 : 8;
            auto* grown = static_cast<DeferredList*>(counted_calloc_array(capacity, sizeof(DeferredList)));
            if (grown == nullptr) return;  // code 8 raised; the old list stays allocated
            if (deferred_lists) {
                memcpy(grown, deferred_lists, sizeof(DeferredList) * deferred_count);
                counted_free(deferred_lists);
            }
            deferred_lists = grown;
            deferred_capacity = capacity;
        }
        deferred_lists[deferred_count++] = {entries, count};
        return;
    }
    release_deferred_lists();
    free_linked_entries(entries, count);
}

// The scope base classes are looked up in: the running code's scope, else the root table.
inline VarTable* class_scope() { return current_globals ? current_globals : root_globals; }

// Longest chain of bases walked; a longer one can only be a cycle.
constexpr u32 MAX_BASE_CHAIN = 4096;

ClassMember* find_linked(const ClassRecord* rec, u64 hash) {
    for (u16 i = 0; i < rec->linked_count; i++)
        if (rec->linked_members[i].name_hash == hash) return &rec->linked_members[i];
    return nullptr;
}

// The kind of the member a base class of rec (resolved ones) has under the hash; 0xFF for none.
u8 inherited_kind(const ClassRecord* rec, u64 hash) {
    Value b = rec->base;
    for (u32 steps = 0; is_class(b) && steps < MAX_BASE_CHAIN; steps++) {
        const ClassRecord* brec = class_record(b);
        for (u16 i = 0; i < brec->member_count; i++)
            if (brec->members[i].name_hash == hash) return brec->members[i].kind;
        b = brec->base;
    }
    return 0xFF;
}

bool is_callable_member_value(Value v) {
    if (!is_ptr(v)) return false;
    u32 t = as_cell(v)->type;
    return t == TYPE_FUNCTION || t == TYPE_BUILTIN || t == TYPE_FFI_FUNCTION;
}

}  // namespace

Value new_class() {
    HeapCell* c = alloc_cell();
    c->type = TYPE_CLASS;
    c->count = 0;
    c->word = 0;
    c->payload = reinterpret_cast<u64>(counted_calloc(sizeof(ClassRecord)));
    if (c->payload == 0) {
        release_value(cell_value(c));
        return NIL_VALUE;
    }
    return cell_value(c);
}

void init_static_class(HeapCell* cell, ClassRecord* record, Value name) {
    memset(record, 0, sizeof *record);
    record->name = name;
    cell->flags = CELL_STATIC;
    cell->ref_count = 0;
    cell->type = TYPE_CLASS;
    cell->count = 0;
    cell->word = 0;
    cell->payload = reinterpret_cast<u64>(record);
}

ClassMember* class_set_member(Value c, u64 hash, u8 kind, Value value, Value name) {
    if (!is_class(c)) return nullptr;
    ClassRecord* rec = class_record(c);
    ClassMember* member = nullptr;
    for (u16 i = 0; i < rec->member_count; i++) {
        if (rec->members[i].name_hash == hash) {
            member = &rec->members[i];
            break;
        }
    }
    Value old_value = 0, old_name = 0;
    // What the change does to the class's shape: a field gained or lost moves slots; a kind that
    // changes or a member added to a class others copied moves members in their lists.
    const bool fields_change = member ? (member->kind == MEMBER_FIELD) != (kind == MEMBER_FIELD) : kind == MEMBER_FIELD;
    // (A class never linked has no instance and no form that found one of its members; one
    // whose link an earlier change dropped may have both.)
    const bool was_linked = rec->ever_linked || rec->linked_as_base;
    // A new member of another kind than the one a base class has under the name: the next link
    // refuses it (error 6), and finds the others again.
    const u8 inherited = inherited_kind(rec, hash);
    const bool overrides_kind = member == nullptr && inherited != kind && inherited != 0xFF;
    // A member that no longer fits its base's, or any change once a link has refused one (the
    // classes that link again refuse it again): the refusal (error 6) comes at the access that
    // links. Compiled code that relies on any class stops (the bases' methods and typed
    // parameters also take instances of the classes below them, and link nothing), and the
    // interpreter's forms find members by name again, so that every run links at the same access.
    // (A class whose link an earlier change dropped has instances as well.)
    const bool may_refuse = (inherited != 0xFF && inherited != kind) || link_refusals_seen;
    const bool shape_change =
        was_linked && (fields_change || overrides_kind || (member ? member->kind != kind : rec->linked_as_base != 0));
    if (member) {
        // The member owns one reference of each: the same Value handed over again gives up
        // the caller's extra reference. The old ones are released once the class is
        // consistent again (a release may run a destructor).
        old_value = member->value;
        old_name = member->name;
        member->value = value;
        member->name = name;
        member->kind = kind;
    } else {
        if (rec->member_count == 0xFFFF) {
            release_value(value);
            release_value(name);
            raise_error(ERR_SIZE_LIMIT, RUNTIME_ERROR_MESSAGES[ERR_SIZE_LIMIT]);
            return nullptr;
        }
        // A fresh array, so that a failed allocation leaves the members as they were.
        auto* grown = static_cast<ClassMember*>(
            counted_calloc_array(u64(rec->member_count) + 1, sizeof(ClassMember)));
        if (grown == nullptr) {
            release_value(value);
            release_value(name);
            return nullptr;
        }
        if (rec->members) {
            memcpy(grown, rec->members, sizeof(ClassMember) * rec->member_count);
            counted_free(rec->members);
        }
        rec->members = grown;
        member = &rec->members[rec->member_count++];
        member->name_hash = hash;
        member->value = value;
        member->name = name;
        member->slot = 0;
        member->kind = kind;
        member->has_slot = 0;
    }
    // Classes linked against this one copied its members: they link again on next use.
    if (rec->linked_as_base) {
        class_link_epoch++;
        member_layout_epoch++;
    }
    if (rec->linked || rec->linked_members) drop_link(rec);
    release_deferred_lists();
    // Compiled code relying on the old member or layout is stopped, and the interpreter's forms
    // that name members by position are made by name again, before a release runs any code.
    // (A change of the members' shape changes what the class's next link gives, or refuses:
    // whatever compiled code found in the class stops being used.)
    if (rec->jit_watched) {
        if (shape_change) seams.jit.value_changed(c);
        else seams.jit.class_changed(c, hash, fields_change);
    }
    if (may_refuse) seams.jit.classes_relinked();
    if ((shape_change || may_refuse) && member_shape_changed_hook != nullptr) member_shape_changed_hook();
    release_value(old_value);
    release_value(old_name);
    return member;
}

void resolve_base_class(Value c) {
    if (!is_class(c)) return;
    ClassRecord* rec = class_record(c);
    if (rec->base != 0 || rec->base_name_hash == 0) return;
    if (class_scope() == nullptr) return;
    Value found = var_table_lookup(class_scope(), rec->base_name_hash);
    if (!is_class(found)) return;
    // A class never becomes its own base, directly or through the bases of the one found.
    Value walk = found;
    for (u32 steps = 0; is_class(walk); steps++) {
        if (walk == c || steps >= MAX_BASE_CHAIN) return;
        walk = class_record(walk)->base;
    }
    retain_value(found);
    rec->base = found;
    mark_overridden_methods(c);
}

void mark_overridden_methods(Value c) {
    if (!is_class(c)) return;
    ClassRecord* rec = class_record(c);
    for (u16 i = 0; i < rec->member_count; i++) {
        if (rec->members[i].kind != MEMBER_METHOD) continue;
        const u64 hash = rec->members[i].name_hash;
        Value b = rec->base;
        for (u32 steps = 0; is_class(b) && steps < MAX_BASE_CHAIN; steps++) {
            resolve_base_class(b);
            ClassRecord* brec = class_record(b);
            for (u16 j = 0; j < brec->member_count; j++) {
                const ClassMember& m = brec->members[j];
                if (m.name_hash == hash && m.kind == MEMBER_METHOD && is_function(m.value))
                    function_record(m.value)->flags |= FN_OVERRIDDEN;
            }
            b = brec->base;
        }
    }
}

void link_class(Value c) {
    if (!is_class(c)) return;
    ClassRecord* rec = class_record(c);
    if (class_link_current(rec) || rec->linking) return;
    rec->linking = 1;
    resolve_base_class(c);
    ClassRecord* brec = nullptr;
    if (is_class(rec->base)) {
        link_class(rec->base);
        brec = class_record(rec->base);
        if (brec->linking) brec = nullptr;  // only a cycle could get here; link without it
    }
    const u32 base_count = brec ? brec->linked_count : 0;
    const u32 capacity = base_count + rec->member_count;
    ClassMember* entries = nullptr;
    if (capacity > 0) {
        entries = static_cast<ClassMember*>(counted_calloc_array(capacity, sizeof(ClassMember)));
        if (entries == nullptr) {  // error 8 raised; the class stays as it was
            rec->linking = 0;
            return;
        }
    }
    u32 count = 0;
    u16 field_count = 0;
    if (brec) {
        brec->linked_as_base = 1;
        if (base_count != 0) memcpy(entries, brec->linked_members, sizeof(ClassMember) * base_count);
        count = base_count;
        field_count = brec->field_count;
    }
    // Entries are filled first and take their references at the end, so that no release
    // (and no destructor) runs while the list is half built.
    // A field's slot, once given, stays its own: a field that becomes a method or constant
    // leaves its slot unused rather than moving the fields after it, so that the instances made
    // before the change keep every other field where code reads it by name.
    const u16 base_fields = field_count;
    for (u16 i = 0; i < rec->member_count; i++) {
        ClassMember& own = rec->members[i];
        ClassMember* entry = nullptr;
        for (u32 k = 0; k < count; k++) {
            if (entries[k].name_hash == own.name_hash) {
                entry = &entries[k];
                break;
            }
        }
        if (entry) {
            if (entry->kind != own.kind) {
                link_refusals_seen = true;
                print_error("Class member override changes kind (field/method/const mismatch).\n");
                raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
                continue;
            }
            entry->value = own.value;
            entry->name = own.name;
            continue;
        }
        if (own.kind == MEMBER_FIELD && !own.has_slot) {
            own.slot = rec->own_slots++;
            own.has_slot = 1;
        }
        entry = &entries[count++];
        *entry = own;
        entry->has_slot = 0;
        entry->slot = own.kind == MEMBER_FIELD ? u16(base_fields + own.slot) : 0;
    }
    field_count = u16(base_fields + rec->own_slots);
    for (u32 k = 0; k < count; k++) {
        retain_value(entries[k].value);
        retain_value(entries[k].name);
    }
    ClassMember* old = rec->linked_members;
    const u16 old_count = rec->linked_count;
    rec->linked_members = entries;
    rec->linked_count = u16(count);
    rec->field_count = field_count;
    rec->cached_constructor = 0;
    for (u32 k = 0; k < count; k++) {
        if (entries[k].name_hash == HASH_CONSTRUCTOR && entries[k].kind == MEMBER_METHOD) {
            rec->cached_constructor = entries[k].value;
            break;
        }
    }
    rec->linked = 1;
    rec->ever_linked = 1;
    rec->link_epoch = class_link_epoch;
    member_layout_epoch++;
    rec->linking = 0;
    retire_list(old, old_count);
}

ClassMember* class_find_member(Value c, u64 hash) {
    if (!is_class(c)) return nullptr;
    return find_linked(linked_class_record(c), hash);
}

ClassMember* class_find_member_quiet(Value c, u64 hash) {
    if (!is_class(c)) return nullptr;
    const bool outer = quiet_linking;
    quiet_linking = true;
    link_class(c);
    quiet_linking = outer;
    return find_linked(class_record(c), hash);
}

void release_quietly_replaced_links() { release_deferred_lists(); }

bool is_instance_method(Value v, u64 hash) {
    if (!is_instance(v)) return false;
    const ClassMember* m = class_find_member(instance_record(v)->class_value, hash);
    return m != nullptr && m->kind == MEMBER_METHOD;
}

u64 instance_records_alive = 0;

Value new_instance(Value c) {
    if (!is_class(c)) return NIL_VALUE;
    link_class(c);
    ClassRecord* crec = class_record(c);
    u16 n = crec->field_count;
    auto* rec = static_cast<InstanceRecord*>(
        counted_calloc(i64(sizeof(InstanceRecord)) + i64(n) * i64(sizeof(Value))));
    if (rec == nullptr) return NIL_VALUE;
    rec->class_name = crec->name;
    rec->base_name_hash = crec->base_name_hash;
    rec->class_value = c;
    rec->field_count = n;
    rec->fields = n ? reinterpret_cast<Value*>(rec + 1) : nullptr;
    for (u16 i = 0; i < n; i++) rec->fields[i] = NIL_VALUE;
    // The list is walked as it was when the fill began: a destructor run by a copy may drop or
    // relink it, and then it is kept until the fill ends. The instance has the layout it began
    // with, as one made just before the change has.
    const ClassMember* members = crec->linked_members;
    const u16 member_count = crec->linked_count;
    instance_fill_depth++;
    for (u16 i = 0; i < member_count; i++) {
        const ClassMember& m = members[i];
        if (m.kind != MEMBER_FIELD || m.slot >= n) continue;
        Value copy = clone_object(m.value);
        release_value(rec->fields[m.slot]);
        rec->fields[m.slot] = copy;
    }
    instance_fill_depth--;
    release_deferred_lists();
    instance_records_alive++;
    return new_record_cell(TYPE_INSTANCE, rec);
}

void instance_set_field(Value inst, u64 hash, Value value) {
    ClassMember* m = nullptr;
    if (is_instance(inst)) m = class_find_member(instance_record(inst)->class_value, hash);
    if (m == nullptr || m->kind != MEMBER_FIELD) {
        release_value(value);
        raise_error(ERR_FIELD_UNDECLARED, RUNTIME_ERROR_MESSAGES[ERR_FIELD_UNDECLARED]);
        return;
    }
    InstanceRecord* rec = instance_record(inst);
    if (rec->fields == nullptr || m->slot >= rec->field_count) {
        release_value(value);
        return;
    }
    Value old = rec->fields[m->slot];
    rec->fields[m->slot] = value;
    release_value(old);
}

Value get_member_by_hash(Value target, u64 hash) {
    if (is_ptr(target)) {
        HeapCell* c = as_cell(target);
        if (c->type == TYPE_INSTANCE) {
            if (c->payload == 0) return 0;
            InstanceRecord* rec = instance_record(target);
            if (!is_class(rec->class_value)) return 0;
            ClassMember* m = class_find_member(rec->class_value, hash);
            if (m == nullptr) return 0;
            if (m->kind != MEMBER_FIELD) return m->value;
            if (rec->fields == nullptr || m->slot >= rec->field_count) return NIL_VALUE;
            Value v = rec->fields[m->slot];
            return v ? v : NIL_VALUE;
        }
        if (c->type == TYPE_CLASS) {
            ClassMember* m = class_find_member(target, hash);
            return m ? m->value : 0;
        }
    }
    return object_table_get(expect_object_table(target), hash);
}

void set_member(Value target, Value key, Value value) {
    if (is_cell_of(target, TYPE_INSTANCE)) {
        u64 hash = value_key(key);
        release_value(key);
        instance_set_field(target, hash, value);
        return;
    }
    if (is_cell_of(target, TYPE_CLASS)) {
        u8 kind = is_callable_member_value(value) ? MEMBER_METHOD : MEMBER_CONSTANT;
        if (class_set_member(target, value_key(key), kind, value, key) == nullptr &&
            !is_class(target)) {
            // A class cell without a record stores nothing; what it was given is dropped.
            release_value(value);
            release_value(key);
        }
        return;
    }
    ObjectTable* table = expect_object_table(target);
    if (table == nullptr) {
        // Nothing can hold the entry: drop what the caller handed over.
        release_value(key);
        release_value(value);
        return;
    }
    object_table_set(table, key, value_key(key), value, 1);
}

void set_member_by_hash(Value target, u64 hash, Value value) {
    if (is_cell_of(target, TYPE_INSTANCE)) {
        instance_set_field(target, hash, value);
        return;
    }
    if (is_cell_of(target, TYPE_CLASS)) {
        u8 kind = is_callable_member_value(value) ? MEMBER_METHOD : MEMBER_CONSTANT;
        if (class_set_member(target, hash, kind, value, 0) == nullptr && !is_class(target))
            release_value(value);
        return;
    }
    ObjectTable* table = expect_object_table(target);
    if (table == nullptr) {
        release_value(value);
        return;
    }
    object_table_set(table, 0, hash, value, 1);
}

ObjectTable* expect_object_table(Value v) {
    if (v == 0) return nullptr;
    if (is_ptr(v)) {
        u32 t = as_cell(v)->type;
        if (t == TYPE_OBJECT || t == TYPE_EXCEPTION)
            return reinterpret_cast<ObjectTable*>(as_cell(v)->payload);
        if (t == TYPE_CLASS || t == TYPE_INSTANCE) return nullptr;
    }
    raise_errorf(ERR_NULL_PTR, "Expected object/class/instance/exception but got %s", type_name_of(v));
    return nullptr;
}

u64 value_key(Value v) {
    u64 key;
    if (immediate_key(v, &key)) return key;
    HeapCell* c = as_cell(v);
    u32 t = c->type;
    if (t & TYPE_ARRAY) return v;
    switch (t) {
    case TYPE_FUNCTION: {
        const FunctionRecord* r = reinterpret_cast<const FunctionRecord*>(c->payload);
        Value name = r ? r->name : 0;
        return name ? value_key(name) : 0;
    }
    case TYPE_CHAR: return u32(c->word);
    case TYPE_FLOAT: {
        f64 d = cell_float(c);
        return d == 0.0 ? 0 : c->word;
    }
    case TYPE_INT: return c->word;
    case TYPE_BOOL: return c->word ? 1 : 0;
    case TYPE_STRING: return string_hash(v);
    default: return v;
    }
}

u32 class_declared_fields(Value c) {
    if (!is_class(c)) return 0;
    const ClassRecord* crec = linked_class_record(c);
    u32 n = 0;
    for (u16 i = 0; i < crec->linked_count; i++) n += crec->linked_members[i].kind == MEMBER_FIELD;
    return n;
}

u32 class_fields_in_slots(Value c, u32 slots) {
    if (!is_class(c)) return slots;
    const ClassRecord* crec = class_record(c);
    if (crec->linked_members == nullptr) return slots;
    u32 n = 0;
    for (u16 i = 0; i < crec->linked_count; i++)
        n += crec->linked_members[i].kind == MEMBER_FIELD && crec->linked_members[i].slot < slots;
    return n;
}

bool class_slot_in_use(Value c, u32 slot) {
    if (!is_class(c)) return true;
    const ClassRecord* crec = class_record(c);
    if (crec->linked_members == nullptr) return true;
    for (u16 i = 0; i < crec->linked_count; i++)
        if (crec->linked_members[i].kind == MEMBER_FIELD && crec->linked_members[i].slot == slot) return true;
    return false;
}

bool class_field_at(Value v, u32 slot, Value* name, Value* value) {
    Value c = v;
    bool instance = is_instance(v);
    if (instance) c = instance_record(v)->class_value;
    if (!is_class(c)) return false;
    link_class(c);
    ClassRecord* crec = class_record(c);
    if (i32(slot) < 0 || slot >= crec->field_count) return false;
    for (u16 i = 0; i < crec->linked_count; i++) {
        const ClassMember& m = crec->linked_members[i];
        if (m.kind != MEMBER_FIELD || m.slot != slot) continue;
        *name = is_string(m.name) ? m.name : NIL_VALUE;
        if (instance) {
            InstanceRecord* rec = instance_record(v);
            *value = (rec->fields && slot < rec->field_count) ? rec->fields[slot] : NIL_VALUE;
        } else {
            *value = m.value;
        }
        return true;
    }
    return false;
}

// The mark of an instance whose destructors ran and which a destructor kept (a cell flag bit
// no other kind of cell and no other mark of an instance uses).
constexpr u32 CELL_DESTRUCTED = 0x100;

void run_destructor(HeapCell* instance) {
    if (instance->payload == 0 || (instance->flags & CELL_DESTRUCTED)) return;
    InstanceRecord* rec = reinterpret_cast<InstanceRecord*>(instance->payload);
    if (!is_class(rec->class_value)) return;
    // The count is pinned at 1 while destructors run so that a release inside one cannot free
    // the instance a second time. Whatever a destructor adds to it is a reference that it
    // stored somewhere (the bound method it ran through is let go of in full by the call).
    instance->ref_count = 1;
    bool ran = false;
    for (Value c = rec->class_value; is_class(c); c = class_record(c)->base) {
        ClassRecord* crec = class_record(c);
        for (u16 i = 0; i < crec->member_count; i++) {
            const ClassMember& m = crec->members[i];
            if (m.name_hash != HASH_DESTRUCTOR) continue;
            if (is_ptr(m.value)) {
                u32 t = as_cell(m.value)->type;
                if (t == TYPE_FUNCTION || t == TYPE_BUILTIN || t == TYPE_BOUND_METHOD || t == TYPE_FFI_FUNCTION) {
                    seams.destructors.call(cell_value(instance), m.value);
                    ran = true;
                    if (instance->ref_count == 0) instance->ref_count = 1;
                }
            }
            break;
        }
    }
    if (ran && instance->ref_count > 1 && (instance->flags & CELL_LIVE)) {
        // Kept: freed when the last of those references goes, its destructors done.
        instance->ref_count--;
        instance->flags |= CELL_DESTRUCTED;
        return;
    }
    instance->ref_count = 0;
}

void destroy_class_contents(HeapCell* cell) {
    auto* rec = reinterpret_cast<ClassRecord*>(cell->payload);
    if (rec == nullptr) return;
    member_layout_epoch++;
    if (rec->jit_watched) seams.jit.value_changed(cell_value(cell));
    for (u16 i = 0; i < rec->member_count; i++) {
        release_value(rec->members[i].value);
        release_value(rec->members[i].name);
    }
    if (rec->members) counted_free(rec->members);
    free_linked_entries(rec->linked_members, rec->linked_count);
    rec->linked_members = nullptr;
    rec->linked_count = 0;
    release_value(rec->base);
    release_value(rec->name);
    counted_free(rec);
    cell->payload = 0;
}

void destroy_instance_contents(HeapCell* cell) {
    auto* rec = reinterpret_cast<InstanceRecord*>(cell->payload);
    if (rec == nullptr) return;
    for (u16 i = 0; i < rec->field_count; i++) release_value(rec->fields[i]);
    counted_free(rec);
    cell->payload = 0;
    instance_records_alive--;
}

}  // namespace tarvik
