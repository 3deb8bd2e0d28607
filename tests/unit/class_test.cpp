// Classes, instances and member access.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/error.h"
#include "runtime/errors/exception.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/object_table.h"
#include "runtime/natives/registry.h"
#include "runtime/kinds/string.h"
#include "runtime/seams.h"
#include "runtime/kinds/vartable.h"

using namespace tarvik;

namespace {

const u64 H_X = name_hash_const("x");
const u64 H_Y = name_hash_const("y");
const u64 H_GREET = name_hash_const("Greet");
const u64 H_MAX = name_hash_const("Max");

Value no_op_native(Value*, u32) { return 0; }
NativeEntry test_builtin = {CELL_STATIC, 0, TYPE_BUILTIN, 0, 0, 0};
Value builtin_value() {
    test_builtin.word = reinterpret_cast<u64>(&no_op_native);
    return cell_value(&test_builtin);
}

// class Point { var x = 1.5; fn Greet; const Max = 10; var y = "origin"; }
Value make_point_class() {
    Value c = new_class();
    class_record(c)->name = new_string("Point");
    class_set_member(c, H_X, MEMBER_FIELD, new_float(1.5), new_string("x"));
    class_set_member(c, H_GREET, MEMBER_METHOD, builtin_value(), new_string("Greet"));
    class_set_member(c, H_MAX, MEMBER_CONSTANT, make_immediate_int(10), new_string("Max"));
    class_set_member(c, H_Y, MEMBER_FIELD, new_string("origin"), new_string("y"));
    return c;
}

// Runs f with a current fiber that has a try handler, and returns the code and message of
// the exception it raised (code -1 when none).
template <typename F>
std::pair<i64, std::string> raised_by(F f) {
    FiberRecord* rec = new_fiber_record(8, 16);
    rec->handler_top = 0;
    Value fiber = new_fiber_cell(rec);
    set_current_fiber(fiber);
    release_value(fiber);
    f();
    std::pair<i64, std::string> result{-1, ""};
    if (rec->flags & FIBER_RAISED) {
        Value e = rec->pending_exception;
        result.first = exception_code_value(get_member_by_hash(e, HASH_CODE));
        Value error = get_member_by_hash(e, HASH_ERROR);
        if (is_string(error)) result.second = string_chars(error);
    }
    release_value(rec->pending_exception);
    rec->pending_exception = 0;
    set_current_fiber(0);
    return result;
}

}  // namespace

TEST(Class, NewClassIsEmptyAndUnlinked) {
    Value c = new_class();
    ASSERT_TRUE(is_class(c));
    ClassRecord* rec = class_record(c);
    EXPECT_EQ(rec->name, Value(0));
    EXPECT_EQ(rec->member_count, 0);
    EXPECT_EQ(rec->linked, 0);
    EXPECT_EQ(rec->base, Value(0));
    EXPECT_EQ(class_find_member(c, H_X), nullptr);
    EXPECT_EQ(rec->linked, 1);
    EXPECT_EQ(rec->field_count, 0);
    Value inst = new_instance(c);
    ASSERT_TRUE(is_instance(inst));
    EXPECT_EQ(instance_record(inst)->fields, nullptr);
    release_value(inst);
    release_value(c);
}

TEST(Class, LinkingGivesFieldsSlotsInOrder) {
    Value c = make_point_class();
    ClassRecord* rec = class_record(c);
    ASSERT_EQ(rec->member_count, 4);
    ClassMember* x = class_find_member(c, H_X);
    ClassMember* y = class_find_member(c, H_Y);
    ClassMember* greet = class_find_member(c, H_GREET);
    ClassMember* max = class_find_member(c, H_MAX);
    ASSERT_TRUE(x && y && greet && max);
    EXPECT_EQ(rec->linked, 1);
    EXPECT_EQ(rec->field_count, 2);
    EXPECT_EQ(x->slot, 0);
    EXPECT_EQ(y->slot, 1);
    EXPECT_EQ(greet->kind, MEMBER_METHOD);
    EXPECT_EQ(max->kind, MEMBER_CONSTANT);
    EXPECT_EQ(rec->cached_constructor, Value(0));

    // Adding a member drops the link; the next access links again with the new field.
    const u64 h_z = name_hash_const("z");
    class_set_member(c, h_z, MEMBER_FIELD, make_immediate_int(0), 0);
    EXPECT_EQ(rec->linked, 0);
    EXPECT_EQ(rec->field_count, 0);
    ClassMember* z = class_find_member(c, h_z);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->slot, 2);
    EXPECT_EQ(rec->field_count, 3);

    // A Constructor method is cached; a Constructor constant is not.
    class_set_member(c, HASH_CONSTRUCTOR, MEMBER_CONSTANT, make_immediate_int(1), 0);
    link_class(c);
    EXPECT_EQ(rec->cached_constructor, Value(0));
    class_set_member(c, HASH_CONSTRUCTOR, MEMBER_METHOD, builtin_value(), 0);
    link_class(c);
    EXPECT_EQ(rec->cached_constructor, builtin_value());
    EXPECT_EQ(rec->member_count, 6);  // the constructor was replaced, not added again
    release_value(c);
}

TEST(Class, SetMemberReplacesAndReleases) {
    Value c = new_class();
    Value first = new_string("first value, long enough to be out of line");
    Value name = new_string("m");
    retain_value(first);
    retain_value(name);
    class_set_member(c, H_X, MEMBER_CONSTANT, first, name);
    EXPECT_EQ(as_cell(first)->ref_count, 2u);
    Value second = new_string("second");
    retain_value(name);
    ClassMember* m = class_set_member(c, H_X, MEMBER_FIELD, second, name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(as_cell(first)->ref_count, 1u);  // the class let go of the old value
    EXPECT_EQ(m->value, second);
    EXPECT_EQ(m->kind, MEMBER_FIELD);
    EXPECT_EQ(class_record(c)->member_count, 1);
    // The same name handed over again: the class keeps one reference to it.
    EXPECT_EQ(as_cell(name)->ref_count, 2u);
    release_value(first);
    release_value(name);
    release_value(c);
    // Not a class: nothing stored, nothing released.
    Value s = new_string("not a class");
    EXPECT_EQ(class_set_member(s, H_X, MEMBER_FIELD, make_immediate_int(1), 0), nullptr);
    release_value(s);
}

TEST(Class, NewInstanceCopiesDefaults) {
    Value c = make_point_class();
    Value a = new_instance(c);
    Value b = new_instance(c);
    ASSERT_TRUE(is_instance(a));
    InstanceRecord* ra = instance_record(a);
    EXPECT_EQ(ra->class_value, c);
    EXPECT_EQ(ra->class_name, class_record(c)->name);
    EXPECT_EQ(ra->field_count, 2);
    Value ax = get_member_by_hash(a, H_X);
    Value bx = get_member_by_hash(b, H_X);
    ASSERT_TRUE(is_float(ax));
    EXPECT_EQ(float_of(ax), 1.5);
    EXPECT_NE(ax, bx);  // each instance has its own float cell
    EXPECT_NE(ax, class_find_member(c, H_X)->value);
    Value ay = get_member_by_hash(a, H_Y);
    ASSERT_TRUE(is_string(ay));
    EXPECT_STREQ(string_chars(ay), "origin");
    // Methods and constants come from the class, unbound.
    EXPECT_EQ(get_member_by_hash(a, H_GREET), builtin_value());
    EXPECT_EQ(get_member_by_hash(a, H_MAX), make_immediate_int(10));
    EXPECT_EQ(get_member_by_hash(a, name_hash_const("nothing")), Value(0));
    release_value(a);
    release_value(b);
    release_value(c);
    // Not a class: nil.
    EXPECT_EQ(new_instance(make_immediate_int(1)), NIL_VALUE);
}

TEST(Class, InstanceFieldStores) {
    Value c = make_point_class();
    Value inst = new_instance(c);
    Value text = new_string("a value that the test watches");
    retain_value(text);
    instance_set_field(inst, H_Y, text);
    EXPECT_EQ(get_member_by_hash(inst, H_Y), text);
    EXPECT_EQ(as_cell(text)->ref_count, 2u);
    instance_set_field(inst, H_Y, make_immediate_int(4));
    EXPECT_EQ(as_cell(text)->ref_count, 1u);  // the old content was released

    // Undeclared names, methods and constants refuse the store with code 24 and release the
    // value; the instance keeps its field.
    for (u64 hash : {name_hash_const("z"), H_GREET, H_MAX}) {
        retain_value(text);
        auto [code, message] = raised_by([&] { instance_set_field(inst, hash, text); });
        EXPECT_EQ(code, 24);
        EXPECT_EQ(message, "Instance field not declared - declare it with var/let in the class body");
        EXPECT_EQ(as_cell(text)->ref_count, 1u);
    }
    EXPECT_EQ(get_member_by_hash(inst, H_Y), make_immediate_int(4));
    // set_member on an instance stores by the key's hash and releases the key.
    Value key = new_string("x");
    retain_value(key);
    set_member(inst, key, make_immediate_int(9));
    EXPECT_EQ(get_member_by_hash(inst, H_X), make_immediate_int(9));
    EXPECT_EQ(as_cell(key)->ref_count, 1u);
    release_value(key);
    release_value(text);
    release_value(inst);
    release_value(c);
}

TEST(Class, SetMemberOnClassChoosesKind) {
    Value c = new_class();
    Value key = new_string("Greet");
    set_member(c, key, builtin_value());
    ClassMember* m = class_find_member(c, H_GREET);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, MEMBER_METHOD);
    EXPECT_EQ(m->name, key);
    set_member(c, new_string("Max"), make_immediate_int(3));
    m = class_find_member(c, H_MAX);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, MEMBER_CONSTANT);
    EXPECT_EQ(get_member_by_hash(c, H_MAX), make_immediate_int(3));
    set_member_by_hash(c, H_X, make_immediate_int(5));
    m = class_find_member(c, H_X);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, Value(0));
    release_value(c);
}

TEST(Class, MembersOfObjects) {
    Value o = new_object();
    set_member(o, new_string("x"), make_immediate_int(1));
    EXPECT_EQ(get_member_by_hash(o, H_X), make_immediate_int(1));
    set_member_by_hash(o, H_Y, make_immediate_int(2));
    EXPECT_EQ(get_member_by_hash(o, H_Y), make_immediate_int(2));
    EXPECT_EQ(object_table_find(object_table_of(o), H_Y)->key, Value(0));
    EXPECT_EQ(get_member_by_hash(o, H_MAX), Value(0));
    release_value(o);
}

TEST(Class, ExpectObjectTable) {
    Value o = new_object();
    Value c = new_class();
    Value inst = new_instance(c);
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(expect_object_table(0), nullptr);
        EXPECT_EQ(expect_object_table(o), object_table_of(o));
        EXPECT_EQ(expect_object_table(c), nullptr);
        EXPECT_EQ(expect_object_table(inst), nullptr);
        EXPECT_FALSE(trap.raised());
    }
    auto [code, message] = raised_by([] { expect_object_table(make_immediate_int(5)); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(message, "Expected object/class/instance/exception but got int");
    Value s = new_string("s");
    auto [code2, message2] = raised_by([&] { EXPECT_EQ(get_member_by_hash(s, H_X), Value(0)); });
    EXPECT_EQ(code2, 0);
    EXPECT_EQ(message2, "Expected object/class/instance/exception but got string");
    // A store with nowhere to go drops what it was given.
    Value value = new_string("dropped value, out of line");
    retain_value(value);
    raised_by([&] { set_member(s, make_immediate_int(1), value); });
    EXPECT_EQ(as_cell(value)->ref_count, 1u);
    release_value(value);
    release_value(s);
    release_value(inst);
    release_value(c);
    release_value(o);
}

TEST(Class, ValueKeys) {
    Value pos_zero = new_float(0.0), neg_zero = new_float(-0.0), f = new_float(2.5);
    Value boxed = new_int(i64(1) << 61);
    Value text = new_string("Constructor");
    Value array = new_array(1);
    Value o = new_object();
    EXPECT_EQ(value_key(0), 0u);
    EXPECT_EQ(value_key(make_immediate_int(1)), value_key(make_char(1)));
    EXPECT_EQ(value_key(make_immediate_int(-2)), u64(-2));
    EXPECT_EQ(value_key(TRUE_VALUE), 1u);
    EXPECT_EQ(value_key(FALSE_VALUE), 0u);
    EXPECT_EQ(value_key(pos_zero), 0u);
    EXPECT_EQ(value_key(neg_zero), 0u);
    EXPECT_EQ(value_key(f), std::bit_cast<u64>(2.5));
    EXPECT_EQ(value_key(boxed), u64(1) << 61);
    EXPECT_EQ(value_key(text), HASH_CONSTRUCTOR);
    EXPECT_EQ(value_key(array), array);
    EXPECT_EQ(value_key(o), o);
    for (Value v : {pos_zero, neg_zero, f, boxed, text, array, o}) release_value(v);
}

TEST(Class, FieldAtSlot) {
    Value c = make_point_class();
    Value inst = new_instance(c);
    instance_set_field(inst, H_Y, make_immediate_int(8));
    Value name = 0, value = 0;
    ASSERT_TRUE(class_field_at(c, 1, &name, &value));
    EXPECT_STREQ(string_chars(name), "y");
    EXPECT_STREQ(string_chars(value), "origin");
    ASSERT_TRUE(class_field_at(inst, 1, &name, &value));
    EXPECT_EQ(value, make_immediate_int(8));
    ASSERT_TRUE(class_field_at(inst, 0, &name, &value));
    EXPECT_TRUE(is_float(value));
    EXPECT_FALSE(class_field_at(c, 2, &name, &value));
    EXPECT_FALSE(class_field_at(c, u32(-1), &name, &value));
    EXPECT_FALSE(class_field_at(make_immediate_int(1), 0, &name, &value));
    // A field without a string name reads as nil.
    Value unnamed = new_class();
    class_set_member(unnamed, H_X, MEMBER_FIELD, make_immediate_int(1), 0);
    ASSERT_TRUE(class_field_at(unnamed, 0, &name, &value));
    EXPECT_EQ(name, NIL_VALUE);
    release_value(unnamed);
    release_value(inst);
    release_value(c);
}

namespace {
std::vector<Value> destructor_calls;
void record_destructor(Value instance, Value method) {
    destructor_calls.push_back(method);
    EXPECT_EQ(as_cell(instance)->ref_count, 1u);  // pinned while the destructor runs
}
}  // namespace

TEST(Class, DestructorHookPoint) {
    Value c = make_point_class();
    class_set_member(c, HASH_DESTRUCTOR, MEMBER_METHOD, builtin_value(), 0);
    Value plain = new_class();
    Value a = new_instance(c);
    Value b = new_instance(plain);
    DestructorSeam saved = seams.destructors;
    seams.destructors.call = record_destructor;
    as_cell(a)->ref_count = 0;
    run_destructor(as_cell(a));
    EXPECT_EQ(destructor_calls, std::vector<Value>{builtin_value()});
    EXPECT_EQ(as_cell(a)->ref_count, 0u);
    destructor_calls.clear();
    as_cell(b)->ref_count = 0;
    run_destructor(as_cell(b));  // a class without an own Destructor adds no call
    EXPECT_TRUE(destructor_calls.empty());
    seams.destructors = saved;
    as_cell(a)->ref_count = 1;
    as_cell(b)->ref_count = 1;
    release_value(a);
    release_value(b);
    release_value(plain);
    release_value(c);
}

// ---- Inheritance -------------------------------------------------------------------------------

namespace {

const u64 H_Z = name_hash_const("z");
const u64 H_A = name_hash_const("A");
const u64 H_B = name_hash_const("B");
const u64 H_C = name_hash_const("C");

Value native_a(Value*, u32) { return 0; }
Value native_b(Value*, u32) { return 0; }
Value native_c(Value*, u32) { return 0; }
NativeEntry entry_a = {CELL_STATIC, 0, TYPE_BUILTIN, 0, 0, 0};
NativeEntry entry_b = {CELL_STATIC, 0, TYPE_BUILTIN, 0, 0, 0};
NativeEntry entry_c = {CELL_STATIC, 0, TYPE_BUILTIN, 0, 0, 0};
Value native(NativeEntry& e, NativeFn fn) {
    e.word = reinterpret_cast<u64>(fn);
    return cell_value(&e);
}

// A scope for class names, current while the test runs.
class ClassScope {
public:
    ClassScope() {
        if (root_globals == nullptr) {
            root_globals = var_table_new(nullptr);
            made_root_ = true;
        }
        saved_ = current_globals;
        scope_ = var_table_new(root_globals);
        current_globals = scope_;
    }
    ~ClassScope() {
        current_globals = saved_;
        var_table_free(scope_);
        if (made_root_) {
            var_table_free(root_globals);
            root_globals = nullptr;
        }
    }
    // A class named `name` with base name `base` (may be null), defined in the scope; the
    // scope holds one reference and the caller gets one.
    Value define(const char* name, const char* base) {
        Value c = new_class();
        class_record(c)->name = new_string(name);
        class_record(c)->base_name_hash = base ? hash_cstring(base) : 0;
        retain_value(c);
        var_table_define(scope_, hash_cstring(name), c);
        return c;
    }
    VarTable* scope() { return scope_; }

private:
    VarTable* scope_ = nullptr;
    VarTable* saved_ = nullptr;
    bool made_root_ = false;
};

}  // namespace

// class A { var x = 1; fn Greet (native a); const Max = 1 }
// class B : A { var y = 2; var x = 10 (override keeps slot 0); }
// class C : B { var z = 3; fn Greet (native c) }
TEST(ClassInheritance, ThreeLevelChainSlotsAndOverrides) {
    ClassScope scope;
    // C and B are defined before A: bases are found when first linked.
    Value c = scope.define("C", "B");
    Value b = scope.define("B", "A");
    Value a = scope.define("A", nullptr);
    class_set_member(a, H_X, MEMBER_FIELD, make_immediate_int(1), new_string("x"));
    class_set_member(a, H_GREET, MEMBER_METHOD, native(entry_a, native_a), 0);
    class_set_member(a, H_MAX, MEMBER_CONSTANT, make_immediate_int(1), 0);
    class_set_member(b, H_Y, MEMBER_FIELD, make_immediate_int(2), new_string("y"));
    class_set_member(b, H_X, MEMBER_FIELD, make_immediate_int(10), new_string("x"));
    class_set_member(c, H_Z, MEMBER_FIELD, make_immediate_int(3), new_string("z"));
    class_set_member(c, H_GREET, MEMBER_METHOD, native(entry_c, native_c), 0);

    ClassRecord* rc = linked_class_record(c);
    EXPECT_EQ(rc->base, b);
    EXPECT_EQ(class_record(b)->base, a);
    EXPECT_EQ(rc->field_count, 3);
    ASSERT_EQ(rc->linked_count, 5);
    // Base members first, in the base's order, then the own new ones.
    const u64 order[] = {H_X, H_GREET, H_MAX, H_Y, H_Z};
    for (u32 i = 0; i < 5; i++) EXPECT_EQ(rc->linked_members[i].name_hash, order[i]) << i;
    EXPECT_EQ(class_find_member(c, H_X)->slot, 0);
    EXPECT_EQ(class_find_member(c, H_Y)->slot, 1);
    EXPECT_EQ(class_find_member(c, H_Z)->slot, 2);
    // Overrides: the nearest definition wins, at the base's position.
    EXPECT_EQ(class_find_member(c, H_X)->value, make_immediate_int(10));
    EXPECT_EQ(class_find_member(c, H_GREET)->value, native(entry_c, native_c));
    EXPECT_EQ(class_find_member(b, H_GREET)->value, native(entry_a, native_a));
    EXPECT_EQ(class_find_member(a, H_X)->value, make_immediate_int(1));
    EXPECT_EQ(class_record(b)->field_count, 2);
    EXPECT_EQ(class_record(a)->field_count, 1);

    Value inst = new_instance(c);
    InstanceRecord* ri = instance_record(inst);
    ASSERT_EQ(ri->field_count, 3);
    EXPECT_EQ(ri->fields[0], make_immediate_int(10));
    EXPECT_EQ(ri->fields[1], make_immediate_int(2));
    EXPECT_EQ(ri->fields[2], make_immediate_int(3));
    EXPECT_EQ(get_member_by_hash(inst, H_MAX), make_immediate_int(1));
    EXPECT_EQ(get_member_by_hash(inst, H_GREET), native(entry_c, native_c));
    instance_set_field(inst, H_X, make_immediate_int(7));  // a base field is declared
    EXPECT_EQ(ri->fields[0], make_immediate_int(7));
    Value name = 0, value = 0;
    ASSERT_TRUE(class_field_at(inst, 1, &name, &value));
    EXPECT_STREQ(string_chars(name), "y");
    release_value(inst);

    // A member added to the base relinks the whole chain on next use.
    class_set_member(a, H_C, MEMBER_FIELD, make_immediate_int(4), 0);
    EXPECT_EQ(linked_class_record(c)->field_count, 4);
    EXPECT_EQ(class_find_member(c, H_C)->slot, 1);  // the base's new field comes before B's
    EXPECT_EQ(class_find_member(c, H_Z)->slot, 3);
    release_value(a);
    release_value(b);
    release_value(c);
}

TEST(ClassInheritance, KindMismatchAndMissingBase) {
    ClassScope scope;
    Value a = scope.define("A", nullptr);
    Value b = scope.define("B", "A");
    class_set_member(a, H_X, MEMBER_FIELD, make_immediate_int(1), 0);
    class_set_member(b, H_X, MEMBER_METHOD, native(entry_b, native_b), 0);
    class_set_member(b, H_Y, MEMBER_FIELD, make_immediate_int(2), 0);
    auto [code, message] = raised_by([&] { link_class(b); });
    EXPECT_EQ(code, 6);
    ClassRecord* rb = class_record(b);
    EXPECT_EQ(rb->linked, 1);  // linked all the same; the conflicting member is left out
    EXPECT_EQ(rb->linked_count, 2);
    EXPECT_EQ(class_find_member(b, H_X)->kind, MEMBER_FIELD);
    EXPECT_EQ(class_find_member(b, H_Y)->slot, 1);

    // A base that is never defined, or names no class: no base and no error.
    Value orphan = scope.define("Orphan", "Nowhere");
    var_table_define(scope.scope(), hash_cstring("NotAClass"), make_immediate_int(5));
    Value odd = scope.define("Odd", "NotAClass");
    {
        ScopedErrorTrap trap;
        link_class(orphan);
        link_class(odd);
        EXPECT_FALSE(trap.raised());
    }
    EXPECT_EQ(class_record(orphan)->base, Value(0));
    EXPECT_EQ(class_record(odd)->base, Value(0));
    EXPECT_EQ(class_record(orphan)->linked, 1);

    // Bases that name each other: one link is refused, linking ends.
    Value p = scope.define("P", "Q");
    Value q = scope.define("Q", "P");
    class_set_member(p, H_X, MEMBER_FIELD, make_immediate_int(1), 0);
    link_class(p);
    EXPECT_EQ(class_record(p)->base, q);
    EXPECT_EQ(class_record(q)->base, Value(0));
    EXPECT_EQ(class_record(p)->field_count, 1);
    for (Value v : {a, b, orphan, odd, p, q}) release_value(v);
}

TEST(ClassInheritance, ResolveBaseMarksOverriddenMethods) {
    ClassScope scope;
    Value a = scope.define("A", nullptr);
    Value b = scope.define("B", "A");
    Value c = scope.define("C", "B");
    Value fa = new_function("Greet", 0, nullptr);
    Value fa_other = new_function("Other", 0, nullptr);
    Value fc = new_function("Greet", 0, nullptr);
    class_set_member(a, H_GREET, MEMBER_METHOD, fa, 0);
    class_set_member(a, H_Y, MEMBER_METHOD, fa_other, 0);
    class_set_member(c, H_GREET, MEMBER_METHOD, fc, 0);
    resolve_base_class(c);  // resolves B, whose base A is resolved while marking
    EXPECT_EQ(class_record(c)->base, b);
    EXPECT_EQ(class_record(b)->base, a);
    EXPECT_TRUE(function_record(fa)->flags & FN_OVERRIDDEN);
    EXPECT_FALSE(function_record(fa_other)->flags & FN_OVERRIDDEN);
    EXPECT_FALSE(function_record(fc)->flags & FN_OVERRIDDEN);
    EXPECT_EQ(as_cell(b)->ref_count, 3u);  // the scope's, the test's and C's base link
    resolve_base_class(c);                  // resolved already: nothing changes
    EXPECT_EQ(as_cell(b)->ref_count, 3u);
    release_value(c);
    release_value(b);
    release_value(a);
}

// Replacing a base member while a subclass is linked: the subclass's linked entry and cached
// constructor must never point at the released function; the subclass sees the new one.
TEST(ClassInheritance, ReplacingBaseMemberLeavesNoDanglingLinks) {
    ClassScope scope;
    Value base = scope.define("A", nullptr);
    Value derived = scope.define("B", "A");
    Value old_greet = new_function("Greet", 0, nullptr);
    Value old_ctor = new_function("Constructor", 0, nullptr);
    class_set_member(base, H_GREET, MEMBER_METHOD, old_greet, 0);
    class_set_member(base, HASH_CONSTRUCTOR, MEMBER_METHOD, old_ctor, 0);
    Value inst = new_instance(derived);
    EXPECT_EQ(linked_class_record(derived)->cached_constructor, old_ctor);
    EXPECT_EQ(as_cell(old_greet)->ref_count, 3u);  // own member + two linked entries

    // Base.Greet = new function; Base.Constructor = new function (through set_member).
    Value new_greet = new_function("Greet", 0, nullptr);
    Value new_ctor = new_function("Constructor", 0, nullptr);
    retain_value(old_greet);  // observe the old cell: only this reference may remain at the end
    set_member(base, new_string("Greet"), new_greet);
    set_member_by_hash(base, HASH_CONSTRUCTOR, new_ctor);
    // The stale list still holds its own references until the subclass links again.
    EXPECT_GE(as_cell(old_greet)->ref_count, 2u);
    EXPECT_EQ(get_member_by_hash(inst, H_GREET), new_greet);
    EXPECT_EQ(linked_class_record(derived)->cached_constructor, new_ctor);
    EXPECT_EQ(as_cell(old_greet)->ref_count, 1u);
    release_value(old_greet);
    // A change to a class nobody derives from relinks only that class.
    const u32 epoch = class_link_epoch;
    set_member_by_hash(derived, H_Y, make_immediate_int(1));
    EXPECT_EQ(class_link_epoch, epoch);
    EXPECT_EQ(class_record(derived)->linked, 0);
    set_member_by_hash(base, H_Y, make_immediate_int(2));
    EXPECT_NE(class_link_epoch, epoch);
    release_value(inst);
    release_value(derived);
    release_value(base);
}

namespace {
std::vector<Value> chain_calls;
void record_chain_destructor(Value instance, Value method) {
    chain_calls.push_back(method);
    EXPECT_EQ(as_cell(instance)->ref_count, 1u);
}
}  // namespace

TEST(ClassInheritance, DestructorsRunDerivedFirstOncePerClass) {
    ClassScope scope;
    Value a = scope.define("A", nullptr);
    Value b = scope.define("B", "A");
    Value c = scope.define("C", "B");
    class_set_member(a, HASH_DESTRUCTOR, MEMBER_METHOD, native(entry_a, native_a), 0);
    class_set_member(c, HASH_DESTRUCTOR, MEMBER_METHOD, native(entry_c, native_c), 0);
    // B has no own destructor; a Destructor constant is no callable and adds no call either.
    class_set_member(b, H_X, MEMBER_FIELD, make_immediate_int(0), 0);
    Value inst = new_instance(c);
    DestructorSeam saved = seams.destructors;
    seams.destructors.call = record_chain_destructor;
    chain_calls.clear();
    release_value(inst);  // the last reference: destructors run, then the cell goes
    seams.destructors = saved;
    EXPECT_EQ(chain_calls, (std::vector<Value>{native(entry_c, native_c), native(entry_a, native_a)}));
    for (Value v : {a, b, c}) release_value(v);
}
