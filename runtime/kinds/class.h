// Classes, instances and member access. A class is a TYPE_CLASS cell whose ClassRecord holds
// its own members (fields with defaults, methods, constants) and, once linked, the member
// list from which instances are laid out and members looked up. An instance is a
// TYPE_INSTANCE cell whose InstanceRecord holds one slot per declared field. Member names are
// always 64-bit name hashes; storing into an undeclared field is an error.
#pragma once

#include "runtime/native_api_core.h"
#include "runtime/values/value.h"

namespace tarvik {

// ClassMember, ClassRecord, InstanceRecord and their inline accessors (class_record,
// instance_record, is_class, is_instance, linked_class_record) are in
// runtime/native_api_core.h, shared with the native API.

struct ObjectTable;

// Bumped whenever what a (class, member name) pair resolves to may have changed, or a class or a
// chunk (whose constants name members) goes away: a class's linked list dropped, built or made
// stale, a class destroyed, a chunk freed. The interpreter's member caches are valid only for the
// epoch they were filled in.
extern u32 member_layout_epoch;

// Called when a class member's kind changes, a field comes or goes, or a member is added to a
// class whose members another class copied: member positions and field slots that code found
// earlier may name another member now. The interpreter installs it (it turns the forms it
// rewrote to positions back into their by-name forms); null until then.
extern void (*member_shape_changed_hook)();

// A class cell with a zeroed record (the NilCell, after code 8, when the record cannot be
// allocated).
Value new_class();

// Sets up `cell` as a static class cell over `record` (both in static storage, never counted
// or freed), zeroing the record. Built-in classes are made this way.
void init_static_class(HeapCell* cell, ClassRecord* record, Value name);

// Adds or replaces an own member; takes over value and name. Not a class: null, nothing
// released. Any change drops the class's link so that the next access links again.
ClassMember* class_set_member(Value c, u64 hash, u8 kind, Value value, Value name);

// Builds the linked member list: the base class is resolved by name (through the current
// scope chain) and linked first, its linked members are copied (fields keep their slots),
// then the own members are merged in order: an own member whose hash is already listed
// overrides the entry (same kind required, else "Class member override changes kind ..."
// and code 6, and the member is not merged), a new one is appended (a new field takes the
// next slot). The first linked "Constructor" method becomes cached_constructor. Nothing
// happens when the list is current.
void link_class(Value c);

// Resolves a class's base by its name hash when it has none yet: the first entry with that
// hash along the current scope chain (the root globals when no scope is current); a class
// found is retained and stored, then mark_overridden_methods runs. A base that is missing,
// is no class, or would close a cycle of bases is left unresolved, silently.
void resolve_base_class(Value c);

// Flags with FN_OVERRIDDEN every function that an own method of c redefines in one of its
// base classes (resolving unresolved bases on the way).
void mark_overridden_methods(Value c);

// Links the class, then the first linked member with that hash; null when none or when c is
// not a class.
ClassMember* class_find_member(Value c, u64 hash);

// The same, except that a linked list the linking replaces (one built before a base class
// changed) is released later, at the next ordinary link or member change, so that nothing it
// held can run a destructor here: for compiled code, which may hold a field's value meanwhile.
ClassMember* class_find_member_quiet(Value c, u64 hash);
// Releases the lists class_find_member_quiet kept (at the end of a run).
void release_quietly_replaced_links();

// Whether v is an instance whose class has a method (a member of kind MEMBER_METHOD) under the
// hash: what such a member holds is called with the instance as receiver, even a plain function.
bool is_instance_method(Value v, u64 hash);

// A new instance of c: one slot per linked field (base fields included), each holding a copy
// of the field's default.
// Not a class: the NilCell.
Value new_instance(Value c);
// Instance records made and not yet destroyed (instance cells that may still be live): the exit
// pass looks for instances with destructors only while this is not 0.
extern u64 instance_records_alive;

// Stores into a declared field; takes over value. An undeclared name (or a method or a
// constant) releases value and raises code 24.
void instance_set_field(Value inst, u64 hash, Value value);

// The member of target under hash (borrowed), or 0. Instances give their field slot (the
// NilCell for an empty slot) or the method/constant value; classes the member value; other
// values go through their object table.
Value get_member_by_hash(Value target, u64 hash);

// Stores value under key (takes over key and value): an instance field, a class member (a
// method for callables, else a constant, named by key) or an object entry.
void set_member(Value target, Value key, Value value);
// The same with a hash and no key: a class member gets no name, an object entry the key 0.
void set_member_by_hash(Value target, u64 hash, Value value);

// The table of an object or exception cell. Null (no error) for null, classes and instances;
// for anything else code 0 "Expected object/class/instance/exception but got %s" and null.
ObjectTable* expect_object_table(Value v);

// The key of any Value in member and object tables: integers by value, characters by code
// point, bools 0/1, floats by bits (0.0 and -0.0 both 0), strings by hash, functions by the
// key of their name, arrays and other cells by address, null 0.
u64 value_key(Value v);

// The fields a class (linked first) declares, base fields included: its slots less those left
// unused by fields that became methods or constants.
u32 class_declared_fields(Value c);
// Whether slot holds a field of the class as last linked (true when it is not linked).
bool class_slot_in_use(Value c, u32 slot);
// How many of the first `slots` slots hold a field of the class as last linked (all when it is
// not linked).
u32 class_fields_in_slots(Value c, u32 slots);

// The linked field at slot of a class (its default) or of an instance (its content).
bool class_field_at(Value v, u32 slot, Value* name, Value* value);

// Called when an instance's count reaches 0, before its cell is released. Walks from the
// instance's class along resolved base links, most derived first, and calls each class's own
// "Destructor" member (a function, builtin, bound method or FFI function) once through
// the destructor seam (seams.destructors.call), with the count pinned at 1. The count is 0
// afterwards, unless a destructor kept a reference to the instance (stored `this`): the count
// is then the number of those references, and the instance, marked as destructed, stays live
// until they go; it is then released without running its destructors a second time (an
// instance so marked runs none here).
void run_destructor(HeapCell* instance);

// Releases what a class or an instance cell owns and frees its record (destruction of cell
// contents dispatches here).
void destroy_class_contents(HeapCell* cell);
void destroy_instance_contents(HeapCell* cell);

}  // namespace tarvik
