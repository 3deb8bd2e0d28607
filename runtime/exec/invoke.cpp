// Method invocation: the general lookup by name and the six invoke instructions.
#include "runtime/exec/boundary.h"
#include "runtime/exec/invoke.h"

#include <cstring>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/exec/closure.h"
#include "runtime/exec/element.h"
#include "runtime/semantics/convert.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/function.h"
#include "runtime/exec/interp.h"
#include "runtime/kinds/object_table.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/semantics/operators.h"
#include "runtime/natives/registry.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/seams.h"

namespace tarvik {

namespace {

inline const char* name_text(Value name) { return is_string(name) ? string_chars(name) : ""; }

// Releases args[0..n-1], setting each to 0.
void release_slots(Value* args, u32 n) {
    for (u32 i = 0; i < n; i++) {
        Value v = args[i];
        args[i] = 0;
        release_value(v);
    }
}

inline bool raised() { return current_fiber && (current_fiber->flags & FIBER_RAISED); }
inline bool raised_or_switched() {
    return current_fiber && (current_fiber->flags & (FIBER_RAISED | FIBER_SWITCH));
}

// A member's callable after a patched function's forward target.
inline Value resolve_forward(Value v) {
    if (is_function(v)) {
        Value target = function_record(v)->forward;
        if (target != 0) return target;
    }
    return v;
}

inline bool has_receiver_flag(const NativeEntry* e) {
    return native_method_flags(e) & NATIVE_SIG_RECEIVER;
}

// A native of a built-in module by name, accepted by `fits` (its first parameter mask).
template <typename Fits>
NativeEntry* module_native(const char* module_name, Value name, Fits fits) {
    i32 module = find_builtin_module(module_name);
    const NativeModule* m = module >= 0 ? builtin_module(u32(module)) : nullptr;
    if (m == nullptr || !is_string(name)) return nullptr;
    const char* text = string_chars(name);
    for (i64 i = 0; i < m->count; i++) {
        NativeEntry* e = &m->entries[i];
        if (!native_entry_is_function(e) || strcmp(m->names[i], text) != 0) continue;
        const NativeSignature* sig = native_signature(e);
        if (fits(sig ? sig->masks[1] : u32(TYPE_ANY))) return e;
    }
    return nullptr;
}

// A native of String, Array, Char or Object called as a method of a typed receiver: the
// receiver is always argument 0. Takes over the receiver.
void call_typed_receiver_native(NativeEntry* e, Value receiver, u32 argc) {
    const u32 n = argc + 1;
    const u32 required = native_required_args(e);
    const u32 optional = native_optional_args(e);
    if (n < required || (optional != NATIVE_VARIADIC && argc >= required + optional)) {
        release_value(receiver);
        raise_code(ERR_INVALID_ARGUMENTS);
        return;
    }
    if (n > MAX_CALL_ARGUMENTS) {
        release_value(receiver);
        raise_code(ERR_INVALID_ARGUMENTS);
        return;
    }
    Value args[MAX_CALL_ARGUMENTS];
    pop_arguments(receiver, args, argc);
    report_argument_type(e->count, native_signature(e), args, n);
    if (raised()) {
        release_slots(args, n);  // the check released them already unless something else raised
        return;
    }
    Value result = native_function(e)(args, n);
    if (result != 0) push_owned(result);
    release_slots(args, n);
}

// A native reached as a class member: the receiver is argument 0
// only when pass_receiver is set. The receiver is borrowed. Nothing is called when the
// argument check raises.
void call_member_native(NativeEntry* e, Value receiver, u32 argc, bool pass_receiver) {
    const u32 base = pass_receiver ? 1 : 0;
    const u32 n = argc + base;
    if (n > MAX_CALL_ARGUMENTS) {
        raise_code(ERR_INVALID_ARGUMENTS);
        return;
    }
    Value args[MAX_CALL_ARGUMENTS];
    if (base) retain_value(receiver);  // the slot holds a reference while the native borrows it
    pop_arguments(base ? receiver : 0, args, argc);
    report_argument_type(e->count, native_signature(e), args + base, argc);
    if (raised()) {
        release_slots(args, n);
        return;
    }
    Value result = native_function(e)(args, n);
    // A call instruction leaves exactly one value. A native that neither raised nor suspended
    // may still return nothing (the Exception constructor does, for NEW): the call gives nil.
    if (result != 0) {
        push_owned(result);
    } else if (!raised_or_switched()) {
        push_owned(nil_value());
    }
    release_slots(args, n);
}

// Whether the argc values on top of the stack let the call go to the function's native code.
inline bool native_code_fits(const FunctionRecord* rec, u32 argc) {
    return rec->jit_code != nullptr && operand_stack.depth >= argc &&
           jit_signature_matches(rec, operand_stack.base + operand_stack.depth - argc, argc);
}

// The native-code call of a method: the arguments are popped into args[0..argc-1] and the
// receiver (borrowed) goes into args[argc]. NEXT, or CHECK after a raise or a switch.
CallStep native_code_method(FunctionRecord* rec, Value receiver, u32 argc) {
    Value args[MAX_CALL_ARGUMENTS + 1];
    for (u32 i = argc; i > 0; i--) args[i - 1] = pop_value();
    args[argc] = receiver;
    Value result;
    {
        // Should the program end inside the compiled code (a fiber waiting above it), the
        // exit releases the arguments this frame holds.
        HeldByCaller held(args, argc);
        result = rec->jit_code(args, int64_t(argc));
    }
    release_slots(args, argc);
    if (raised()) {
        release_value(result);
        return CallStep::CHECK;
    }
    push_owned(result);
    return raised_or_switched() ? CallStep::CHECK : CallStep::NEXT;
}

// Steps 4 and 5 of THIS_INVOKE, shared by THIS_INVOKE_SLOT: a script method on a borrowed
// receiver.
[[gnu::always_inline]] inline CallStep call_script_method(Value receiver, Value function, u32 argc) {
    FunctionRecord* rec = function_record(function);
    // (A plain function called as a method takes the receiver as its first argument: its
    // compiled code, which takes only its own arguments, does not serve.)
    if ((rec->flags & (FN_ASYNC | FN_METHOD)) == FN_METHOD && argc <= MAX_CALL_ARGUMENTS && native_code_fits(rec, argc))
        return native_code_method(rec, receiver, argc);
    if (rec->flags & FN_ASYNC) {
        start_fiber_call(function, argc);
        return CallStep::ENTER;
    }
    retain_value(receiver);
    if (enter_method(current_fiber, receiver, function, argc, false)) return CallStep::ENTER;
    retain_value(function);
    call_method(receiver, function, argc);
    return CallStep::ENTER;
}

// THIS_INVOKE_SLOT step 5 and SUPER_INVOKE step 4: a native member on register 0.
CallStep this_native_call(NativeEntry* e, Value receiver, u32 argc) {
    call_member_native(e, receiver, argc, has_receiver_flag(e));
    return raised_or_switched() ? CallStep::CHECK : CallStep::NEXT;
}

// The error of a this-call whose receiver is unusable: 0 for null and nil, else 6.
CallStep bad_this(Value receiver) {
    raise_code(receiver == 0 || receiver == nil_value() ? ERR_NULL_PTR : ERR_RUNTIME);
    return CallStep::CHECK;
}

inline CallFrame* top_frame() { return fiber_top_frame(current_fiber); }

inline void write_u16(u8* p, u32 v) {
    p[0] = u8(v & 0xFF);
    p[1] = u8((v >> 8) & 0xFF);
}

// The index of the method `key` among the linked members of cls, or -1.
i32 linked_method_index(Value cls, u64 key) {
    if (!is_class(cls)) return -1;
    ClassRecord* rec = linked_class_record(cls);
    for (u32 i = 0; i < rec->linked_count; i++) {
        const ClassMember& m = rec->linked_members[i];
        if (m.name_hash == key) return m.kind == MEMBER_METHOD ? i32(i) : -1;
    }
    return -1;
}

}  // namespace

// ---- The general invocation ----------------------------------------------------------------

void invoke_property(Value receiver, Value name, u32 argc) {
    const u64 key = name_key(name);
    Value m = 0;
    NativeEntry* typed = nullptr;
    if (receiver == 0 || is_immediate_int(receiver) || is_immediate_bool(receiver)) {
        // Nothing to find.
    } else if (is_immediate_char(receiver) || is_cell_of(receiver, TYPE_CHAR)) {
        typed = module_native("Char", name, [](u32) { return true; });
    } else {
        const u32 type = as_cell(receiver)->type;
        if (type == TYPE_INSTANCE || type == TYPE_CLASS || type == TYPE_OBJECT || type == TYPE_EXCEPTION) {
            m = get_member_by_hash(receiver, key);
            if (m == 0 && type == TYPE_OBJECT)
                typed = module_native("Object", name, [](u32 mask) { return (mask & TYPE_OBJECT) != 0; });
        } else if (type == TYPE_STRING) {
            typed = module_native("String", name, [](u32) { return true; });
        } else if (type == TYPE_MODULE) {
            ObjectTable* exports = seams.modules.export_table(receiver);
            if (exports == nullptr) {
                raise_code(ERR_RUNTIME);
            } else {
                m = object_table_get(exports, key);
            }
        } else if (type & TYPE_ARRAY) {
            typed = module_native("Array", name, [](u32 mask) { return mask == TYPE_ARRAY; });
        }
    }
    if (typed != nullptr) {
        call_typed_receiver_native(typed, receiver, argc);
        return;
    }
    if (m == 0) {
        drop_arguments(argc);
        release_value(receiver);
        push_owned(nil_value());
        return;
    }
    m = resolve_forward(m);
    const u32 type = is_ptr(m) ? as_cell(m)->type : 0;
    switch (type) {
    case TYPE_BOUND_METHOD: {
        release_value(receiver);
        BoundMethod* bm = bound_method_record(m);
        Value method = bm ? resolve_forward(bm->method) : 0;
        Value bound = bm ? bm->receiver : 0;
        if (method == 0) {
            raise_code(ERR_RUNTIME);
            return;
        }
        if (is_function(method)) {
            retain_value(bound);
            retain_value(method);
            call_method(bound, method, argc);
            return;
        }
        if (is_cell_of(method, TYPE_BUILTIN)) {
            // A bound native gets its receiver as argument 0.
            Value args[MAX_CALL_ARGUMENTS];
            const u32 base = bound != 0 ? 1 : 0;
            if (argc + base > MAX_CALL_ARGUMENTS) {
                raise_code(ERR_INVALID_ARGUMENTS);
                return;
            }
            retain_value(bound);
            pop_arguments(bound, args, argc);
            check_arguments(method, args + base, argc);
            if (raised()) {
                release_slots(args, argc + base);
                return;
            }
            Value result = native_function(as_cell(method))(args, argc + base);
            if (result != 0) push_owned(result);
            release_slots(args, argc + base);
            return;
        }
        drop_arguments(argc);
        raise_code(ERR_RUNTIME);
        return;
    }
    case TYPE_BUILTIN: {
        NativeEntry* e = as_cell(m);
        const u32 required = native_required_args(e);
        const u32 optional = native_optional_args(e);
        if (argc < required || (optional != NATIVE_VARIADIC && argc > required + optional)) {
            raise_code(ERR_INVALID_ARGUMENTS);
            release_value(receiver);
            push_owned(nil_value());
            return;
        }
        call_member_native(e, receiver, argc, has_receiver_flag(e));
        release_value(receiver);
        return;
    }
    case TYPE_FFI_FUNCTION:
        if (call_ffi_function_hook != nullptr) {
            call_ffi_function_hook(m, argc);
        } else {
            drop_arguments(argc);
            raise_code(ERR_RUNTIME);
        }
        release_value(receiver);
        return;
    case TYPE_FUNCTION: {
        if (!is_function(m)) break;
        FunctionRecord* rec = function_record(m);
        if (rec->flags & FN_ASYNC) {
            release_value(receiver);
            start_fiber_call(m, argc);
            return;
        }
        // A method of the instance's class gets the receiver, even a plain function put there
        // (whose compiled code, taking only its own arguments, does not serve).
        const bool method = (rec->flags & FN_METHOD) != 0 || is_instance_method(receiver, key);
        if ((!method || (rec->flags & FN_METHOD)) && argc <= MAX_CALL_ARGUMENTS && native_code_fits(rec, argc)) {
            {
                HeldByCaller held(&receiver, 1);  // the popped receiver, as the arguments
                native_code_method(rec, receiver, argc);
            }
            release_value(receiver);
            return;
        }
        if (method) {
            retain_value(m);
            call_method(receiver, m, argc);
            return;
        }
        // A plain function anywhere else (for instance one stored in an object field or an
        // instance's field): the receiver is not passed.
        release_value(receiver);
        if (argc > MAX_CALL_ARGUMENTS) {
            raise_code(ERR_INVALID_ARGUMENTS);
            return;
        }
        CallFrame* frame = push_call_frame(m);
        if (frame == nullptr) return;
        pop_arguments(0, frame->registers, argc);
        for (u32 i = argc; i < rec->arity; i++) frame->registers[i] = nil_value();
        if (frame->registers_in_use < argc) frame->registers_in_use = u8(argc);
        check_arguments(m, frame->registers, argc);
        return;
    }
    default: break;
    }
    print_error("Attempt to call non-function property '%s' of type %s\n", name_text(name),
                signature_type_text(argument_type(m)));
    drop_arguments(argc);
    release_value(receiver);
    push_owned(nil_value());
}

// ---- The instructions --------------------------------------------------------------------------

// ---- Method cache of INVOKE ---------------------------------------------------------------------
//
// `x.m()` on a receiver of no known type looks its method up by name each time. On an
// instance, each INVOKE and class get an entry here (direct mapped by the instruction's
// address and the class) with the class, the name and the method's index in that class's linked member list,
// valid for the member layout epoch it was filled in (see the field cache in interp_inline.h): a
// stale entry, a reused address or a colliding instruction can only miss.
struct InvokeCacheEntry {
    const u8* at;
    Value cls;
    Value name;
    u32 epoch;
    u32 index;
};
constexpr u32 INVOKE_CACHE_SIZE = 512;
InvokeCacheEntry invoke_cache[INVOKE_CACHE_SIZE];

// The method (a linked member of kind MEMBER_METHOD) the instance's class has under the name,
// from the cache or looked up (filling the entry); 0 when there is none.
[[gnu::always_inline]] inline Value cached_instance_method(const u8* at, Value cls, Value name) {
    // Keyed by the class too: a call site that meets several classes in turn keeps one entry each.
    const u64 a = reinterpret_cast<u64>(at) ^ (u64(cls) >> 5);
    InvokeCacheEntry& e = invoke_cache[(a ^ (a >> 9)) & (INVOKE_CACHE_SIZE - 1)];
    if (__builtin_expect(e.at == at && e.cls == cls && e.name == name && e.epoch == member_layout_epoch, 1))
        return class_record(cls)->linked_members[e.index].value;
    if (!is_class(cls) || !is_string(name)) return 0;
    const ClassMember* m = class_find_member(cls, name_key(name));
    if (m == nullptr || m->kind != MEMBER_METHOD) return 0;
    const ClassRecord* cr = class_record(cls);
    const i64 index = m - cr->linked_members;
    if (index < 0 || index >= i64(cr->linked_count) || !class_link_current(cr)) return 0;
    e.at = at;
    e.cls = cls;
    e.name = name;
    e.epoch = member_layout_epoch;  // read after the lookup, which may have linked the class
    e.index = u32(index);
    return m->value;
}

CallStep op_invoke(const u8* at, Value name, u32 argc) {
    // A script method of an instance's class, run interpreted: straight to call_method, as
    // invoke_property would get there.
    OperandStack& s = operand_stack;
    if (s.depth != 0) {
        const Value receiver = s.base[s.depth - 1];
        if (is_instance(receiver)) {
            const Value m = resolve_forward(cached_instance_method(at, instance_record(receiver)->class_value, name));
            if (is_function(m)) {
                const FunctionRecord* rec = function_record(m);
                if ((rec->flags & (FN_ASYNC | FN_METHOD)) == FN_METHOD && rec->jit_code == nullptr) {
                    s.base[--s.depth] = 0;  // the receiver's reference passes to call_method
                    if (enter_method(current_fiber, receiver, m, argc, false)) return CallStep::ENTER;
                    retain_value(m);
                    call_method(receiver, m, argc);
                    return CallStep::ENTER;
                }
            }
        }
    }
    Value receiver = pop_value();  // an empty stack raises 12 and gives nil
    invoke_property(receiver, name, argc);
    return CallStep::ENTER;
}

CallStep op_invoke_global(Value global_name, Value method_name, u32 argc) {
    VarTable* scope = current_globals ? current_globals : root_globals;
    Value receiver = scope ? var_table_lookup(scope, name_key(global_name)) : nil_value();
    if (receiver == 0) receiver = nil_value();
    retain_value(receiver);
    invoke_property(receiver, method_name, argc);
    return CallStep::ENTER;
}

CallStep op_this_invoke(u8* at, Value name, u32 argc) {
    CallFrame* frame = top_frame();
    const Value receiver = frame->registers[0];
    if (receiver == 0 || receiver == nil_value()) {
        raise_code(ERR_NULL_PTR);
        return CallStep::CHECK;
    }
    const u64 key = name_key(name);
    if (is_instance(receiver)) {
        Value cls = instance_record(receiver)->class_value;
        ClassMember* member = is_class(cls) ? class_find_member(cls, key) : nullptr;
        Value function = member && member->kind == MEMBER_METHOD ? resolve_forward(member->value) : 0;
        if (is_function(function)) {
            // Later executions index the defining class's members directly; its index names
            // the same member, or its override, in every derived class.
            i32 index = linked_method_index(frame->defining_class, key);
            if (index >= 0) {
                at[0] = OP_THIS_INVOKE_SLOT;
                write_u16(at + 1, u32(index));
            }
            return call_script_method(receiver, function, argc);
        }
    }
    retain_value(receiver);
    invoke_property(receiver, name, argc);
    return CallStep::ENTER;
}

CallStep op_this_invoke_slot(u32 slot, u32 argc) {
    const Value receiver = top_frame()->registers[0];
    if (!is_instance(receiver)) return bad_this(receiver);
    Value cls = instance_record(receiver)->class_value;
    if (!is_class(cls)) return bad_this(receiver);
    ClassRecord* rec = linked_class_record(cls);
    if (slot >= rec->linked_count) {
        raise_code(ERR_RUNTIME);
        return CallStep::CHECK;
    }
    Value m = resolve_forward(rec->linked_members[slot].value);
    if (m == 0) {
        drop_arguments(argc);
        push_owned(nil_value());
        return raised() ? CallStep::CHECK : CallStep::NEXT;
    }
    if (is_function(m)) return call_script_method(receiver, m, argc);
    if (is_cell_of(m, TYPE_BUILTIN)) return this_native_call(as_cell(m), receiver, argc);
    if (is_cell_of(m, TYPE_FFI_FUNCTION)) {
        if (call_ffi_function_hook != nullptr) {
            call_ffi_function_hook(m, argc);
        } else {
            drop_arguments(argc);
            raise_code(ERR_RUNTIME);
        }
        return CallStep::ENTER;
    }
    drop_arguments(argc);
    push_owned(nil_value());
    return raised() ? CallStep::CHECK : CallStep::NEXT;
}

CallStep op_invoke_instance(u8* at, Value name, u32 argc) {
    if (operand_stack.depth == 0) {
        raise_code(ERR_STACK);
        return CallStep::CHECK;
    }
    Value receiver = operand_stack.base[--operand_stack.depth];  // the depth was tested above
    operand_stack.base[operand_stack.depth] = 0;
    if (!is_instance(receiver)) {
        release_value(receiver);
        raise_code(ERR_RUNTIME);
        return CallStep::CHECK;
    }
    const u64 key = name_key(name);
    Value m = 0;
    Value cls = instance_record(receiver)->class_value;
    if (is_class(cls)) {
        ClassRecord* rec = linked_class_record(cls);
        const u32 slot = read_u16_le(at + 4);
        if (slot < rec->linked_count && rec->linked_members[slot].name_hash == key &&
            rec->linked_members[slot].kind == MEMBER_METHOD) {
            m = rec->linked_members[slot].value;
        } else {
            ClassMember* member = class_find_member(cls, key);
            if (member != nullptr && member->kind == MEMBER_METHOD) {
                write_u16(at + 4, u32(member - rec->linked_members));
                m = member->value;
            }
        }
    }
    if (m == 0) m = get_member_by_hash(receiver, key);  // fields and every other member
    if (m == 0) {
        // Nothing to call: the arguments go with the receiver, and the call gives nil.
        drop_arguments(argc);
        release_value(receiver);
        push_owned(nil_value());
        return raised() ? CallStep::CHECK : CallStep::NEXT;
    }
    m = resolve_forward(m);
    if (is_function(m)) {
        FunctionRecord* rec = function_record(m);
        if (rec->flags & FN_ASYNC) {
            release_value(receiver);
            start_fiber_call(m, argc);
            return CallStep::ENTER;
        }
        if ((rec->flags & FN_METHOD) && argc <= MAX_CALL_ARGUMENTS && native_code_fits(rec, argc)) {
            CallStep step;
            {
                HeldByCaller held(&receiver, 1);  // the popped receiver, as the arguments
                step = native_code_method(rec, receiver, argc);
            }
            release_value(receiver);
            return step;
        }
        if (enter_method(current_fiber, receiver, m, argc, false)) return CallStep::ENTER;
        retain_value(m);
        call_method(receiver, m, argc);
        return CallStep::ENTER;
    }
    invoke_property(receiver, name, argc);
    return CallStep::ENTER;
}

CallStep op_super_invoke(Value name, u32 argc) {
    CallFrame* frame = top_frame();
    const Value receiver = frame->registers[0];
    Value base;
    if (!super_base(frame, &base)) return CallStep::CHECK;
    if (base == 0) {
        raise_code(ERR_NULL_PTR);
        return CallStep::CHECK;
    }
    ClassMember* member = is_class(base) ? class_find_member(base, name_key(name)) : nullptr;
    Value m = member && member->kind == MEMBER_METHOD ? resolve_forward(member->value) : 0;
    if (is_function(m)) return call_script_method(receiver, m, argc);
    if (is_cell_of(m, TYPE_BUILTIN)) return this_native_call(as_cell(m), receiver, argc);
    raise_type_error(ERR_RUNTIME, "super: method not found on base class", name);
    return CallStep::CHECK;
}

// ---- Fields of this and fused arithmetic --------------------------------------------------------

namespace {

// A stored result: a boxed scalar that someone else also holds is copied (the copy rule).
inline Value stored_form(Value v) {
    if (is_boxed_scalar(v) && (as_cell(v)->ref_count != 1 || (as_cell(v)->flags & CELL_STATIC)))
        return copy_for_assign(v);
    return v;
}

inline bool is_frozen(Value v) { return is_ptr(v) && (as_cell(v)->flags & CELL_FROZEN); }

// The linked field `key` of an instance's class, or null.
ClassMember* instance_field(Value self, u64 key) {
    Value cls = instance_record(self)->class_value;
    if (!is_class(cls)) return nullptr;
    ClassMember* m = class_find_member(cls, key);
    return m != nullptr && m->kind == MEMBER_FIELD ? m : nullptr;
}

// Rewrites a name form at `at` into its slot form.
inline void rewrite(u8* at, u8 opcode, u32 slot) {
    at[0] = opcode;
    write_u16(at + 1, slot);
}

// The field slot of an instance for the store forms: null after raising 19 (frozen) or 24
// (undeclared); *index receives the slot.
Value* store_field(Value self, u64 key, u32* index) {
    if (is_frozen(self)) {
        raise_code(ERR_CONST_ASSIGN);
        return nullptr;
    }
    ClassMember* m = instance_field(self, key);
    InstanceRecord* rec = instance_record(self);
    if (m == nullptr) {
        raise_code(ERR_FIELD_UNDECLARED);
        return nullptr;
    }
    if (m->slot >= rec->field_count) {
        // A field the class gained after this instance was made: it has no slot for it.
        raise_code(ERR_FIELD_UNDECLARED);
        return nullptr;
    }
    *index = m->slot;
    return &rec->fields[m->slot];
}

}  // namespace

Value fused_arith(Value target, Value operand, u32 op) {
    if (is_immediate_int(target) && is_immediate_int(operand)) {
        if (op >= ARITH_OP_COUNT) {
            raise_code(ERR_RUNTIME);
            return 0;
        }
        bool ok = true;
        i64 r = integer_arithmetic(immediate_int(target), immediate_int(operand), op, &ok);
        if (!ok) return 0;  // division or remainder by zero raised
        return int_result(r);
    }
    if ((op == ARITH_DIV || op == ARITH_MOD) && is_numeric_zero(operand)) {
        raise_code(op == ARITH_DIV ? ERR_DIV_BY_ZERO : ERR_MOD_BY_ZERO);
        return 0;
    }
    // `+=` on a string that only the target's place holds (the register, element or field
    // the result replaces): the operand's text goes onto the string's own bytes, whose buffer
    // grows geometrically, instead of into a fresh copy of the whole string. The result is
    // the target itself; the caller's store of it then only drops the extra reference.
    if (op == ARITH_ADD && is_string(target)) {
        const bool appended = is_string(operand)          ? string_append_in_place(target, operand)
                              : is_immediate_int(operand) ? string_append_int_in_place(target, immediate_int(operand))
                                                          : false;
        if (appended) {
            retain_value(target);
            return target;
        }
    }
    const u32 trapped = error_trap.count;  // a raise only recorded by an armed trap counts too
    // The same for `+=` on an array that only the target's place holds: the operand's items
    // go onto the array's own storage instead of into a copy of it.
    if (op == ARITH_ADD && array_append_in_place(target, operand)) {
        if (raised() || error_trap.count != trapped) return 0;
        retain_value(target);
        return target;
    }
    Value r = apply_binary_operator(target, operand, op);
    if (raised() || error_trap.count != trapped) {
        release_value(r);
        return 0;
    }
    return r;
}

void fused_element_arith(Value array, Value index, u32 op, Value operand) {
    i64 i = 0;
    bool index_ok = true;
    if (is_immediate_int(index)) {
        i = immediate_int(index);
    } else if (is_cell_of(index, TYPE_INT)) {
        i = i64(as_cell(index)->word);
    } else if (is_float(index)) {
        f64 d = float_of(index);
        index_ok = d == d && d > -9.3e18 && d < 9.3e18;
        i = index_ok ? i64(d) : 0;
    } else {
        index_ok = false;
    }
    if (!is_array(array) || !index_ok) {
        raise_type_error(ERR_NULL_PTR, "Indexed arithmetic requires an array and integer index",
                         is_array(array) ? index : array);
        return;
    }
    const i64 count = array_count(array);
    if (i < 0) i += count;
    if (i < 0 || i >= count) {
        raise_index_error(i, count);
        return;
    }
    // The result is stored as the plain element store would store it: refused (code 22)
    // when it is not of the array's element types.
    const HeapCell* cell = as_cell(array);
    if (cell->flags & CELL_TYPED) {
        f64* items = typed_array_items(array);
        Value element = new_float(items[i]);
        Value r = fused_arith(element, operand, op);
        release_value(element);
        if (r == 0) return;
        if (!check_element_type(cell, r)) {
            release_value(r);
            return;
        }
        items[i] = value_to_float(r);
        release_value(r);
        return;
    }
    Value* items = array_items(array);
    Value element = items[i] ? items[i] : nil_value();
    Value r = fused_arith(element, operand, op);
    if (r == 0) return;
    if (!check_element_type(cell, r)) {
        release_value(r);
        return;
    }
    Value old = items[i];
    items[i] = stored_form(r);
    release_value(old);
}

void raise_bad_this(Value self) {
    raise_code(self == 0 || self == nil_value() ? ERR_NULL_PTR : ERR_RUNTIME);
}

Value this_get_property(u8* at, Value self, Value name) {
    if (self == 0 || self == nil_value()) {
        raise_code(ERR_NULL_PTR);
        return 0;
    }
    const u64 key = name_key(name);
    if (is_instance(self)) {
        Value cls = instance_record(self)->class_value;
        if (!is_class(cls)) return nil_value();
        ClassMember* m = class_find_member(cls, key);
        if (m == nullptr) return nil_value();
        InstanceRecord* rec = instance_record(self);
        switch (m->kind) {
        case MEMBER_FIELD: {
            if (m->slot >= rec->field_count) return nil_value();
            rewrite(at, OP_GET_THIS_SLOT, m->slot);
            Value v = rec->fields[m->slot];
            if (v == 0) return nil_value();
            retain_value(v);
            return v;
        }
        case MEMBER_CONSTANT: {
            ClassRecord* crec = class_record(cls);
            rewrite(at, OP_GET_THIS_CONST, u32(m - crec->linked_members));
            retain_value(m->value);
            return m->value;
        }
        default: {
            Value v = m->value;
            if (is_function(v) && (function_record(v)->flags & FN_METHOD)) return new_bound_method(self, v);
            retain_value(v);
            return v ? v : nil_value();
        }
        }
    }
    if (is_ptr(self)) {
        const u32 type = as_cell(self)->type;
        if (type == TYPE_OBJECT || type == TYPE_EXCEPTION) {
            ObjectTable* table = reinterpret_cast<ObjectTable*>(as_cell(self)->payload);
            Value v = table ? object_table_get(table, key) : 0;
            if (v == 0) return nil_value();  // a missing name reads as nil
            retain_value(v);
            return v;
        }
    }
    return nil_value();
}

void this_set_property(u8* at, Value self, Value name, Value value) {
    if (self == 0 || self == nil_value()) {
        release_value(value);
        raise_code(ERR_NULL_PTR);
        return;
    }
    if (is_frozen(self)) {
        release_value(value);
        raise_code(ERR_CONST_ASSIGN);
        return;
    }
    const u64 key = name_key(name);
    if (is_instance(self)) {
        u32 slot = 0;
        Value* field = store_field(self, key, &slot);
        if (field == nullptr) {
            release_value(value);
            return;
        }
        rewrite(at, OP_SET_THIS_SLOT, slot);
        Value old = *field;
        *field = value;
        release_value(old);
        return;
    }
    if (is_cell_of(self, TYPE_CLASS)) {  // no member table: nothing is stored
        release_value(value);
        return;
    }
    ObjectTable* table = expect_object_table(self);  // raises code 0 for other kinds
    if (table == nullptr) {
        release_value(value);
        return;
    }
    retain_value(name);
    object_table_set(table, name, key, value, 1);
}

void this_field_arith(Value* field, u32 op, Value operand) {
    Value current = *field ? *field : nil_value();
    Value r = fused_arith(current, operand, op);
    if (r == 0) return;
    Value old = *field;
    *field = stored_form(r);
    release_value(old);
}

void this_arith_property(u8* at, Value self, Value name, u32 op, Value operand) {
    if (self == 0 || self == nil_value()) {
        raise_code(ERR_NULL_PTR);
        return;
    }
    if (is_frozen(self)) {
        raise_code(ERR_CONST_ASSIGN);
        return;
    }
    const u64 key = name_key(name);
    if (is_instance(self)) {
        u32 slot = 0;
        Value* field = store_field(self, key, &slot);
        if (field == nullptr) return;
        rewrite(at, at[0] == OP_THIS_ARITH_L ? OP_THIS_ARITH_SLOT_L : OP_THIS_ARITH_SLOT_C, slot);
        this_field_arith(field, op, operand);
        return;
    }
    if (is_cell_of(self, TYPE_CLASS)) {  // no member table to update
        raise_code(ERR_RUNTIME);
        return;
    }
    ObjectTable* table = expect_object_table(self);
    if (table == nullptr) return;
    ObjectSlot* entry = object_table_find(table, key);
    if (entry == nullptr) {  // no value to update
        raise_code(ERR_RUNTIME);
        return;
    }
    this_field_arith(&entry->value, op, operand);
}

Value this_array_container(u8* at, Value self, Value name) {
    if (self == 0 || self == nil_value()) {
        raise_code(ERR_NULL_PTR);
        return 0;
    }
    const u64 key = name_key(name);
    if (is_instance(self)) {
        Value cls = instance_record(self)->class_value;
        ClassMember* m = is_class(cls) ? class_find_member(cls, key) : nullptr;
        if (m == nullptr) return nil_value();
        if (m->kind != MEMBER_FIELD) return m->value ? m->value : nil_value();
        InstanceRecord* rec = instance_record(self);
        if (m->slot >= rec->field_count) return nil_value();
        rewrite(at, OP_GET_THIS_ARR_SLOT_L, m->slot);
        Value v = rec->fields[m->slot];
        return v ? v : nil_value();
    }
    Value v = get_member_by_hash(self, key);  // raises code 0 for receivers without members
    if (raised()) return 0;
    return v ? v : nil_value();
}

Value this_constant(Value self, u32 slot) {
    if (!is_instance(self)) {
        raise_bad_this(self);
        return 0;
    }
    Value cls = instance_record(self)->class_value;
    if (!is_class(cls)) {
        raise_code(ERR_RUNTIME);
        return 0;
    }
    ClassRecord* rec = linked_class_record(cls);
    if (slot >= rec->linked_count) {
        raise_code(ERR_RUNTIME);
        return 0;
    }
    Value v = rec->linked_members[slot].value;
    return v ? v : nil_value();
}

}  // namespace tarvik
