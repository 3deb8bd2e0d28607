// The internal forms of the interpreter's private code copy (runtime/exec/internal_forms.def):
// making the copy of a validated chunk's code with the forms at the starts of the groups they
// stand for, and the steps of the forms' handlers that run out of line. The handlers themselves
// are in runtime/exec/interp_forms.inc, inside the dispatch loop.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/bytecode/opcodes.h"
#include "runtime/exec/interp.h"
#include "runtime/exec/interp_inline.h"
#include "runtime/exec/interp_statement.h"
#include "runtime/kinds/class.h"

namespace tarvik {

namespace {

// The length of what the element forms take over after an element read at `at` - 2: a
// JUMP_IF_FALSE or JUMP_IF_TRUE (the element's truth), a store into a local, a store into an
// array element (SET_ARR_LL), or a comparison with a local or an IMM8 constant, with the
// JUMP_IF_FALSE or JUMP_IF_TRUE after it when there is one; 0 for anything else.
u32 element_use_length(const u8* code, u32 len, u32 at) {
    if (at >= len) return 0;
    const u8 op = code[at];
    const u32 n = instruction_length(code, len, at);
    if (n == 0 || n > len - at) return 0;
    if (op == OP_JUMP_IF_FALSE || op == OP_JUMP_IF_TRUE || is_local_store(op) || op == OP_SET_ARR_LL) return n;
    if (is_local_read(op) || op == OP_IMM8) {
        const u32 cmp = at + n;
        if (cmp >= len || u8(code[cmp] - OP_EQUAL) > u8(OP_GREATER_EQUAL - OP_EQUAL)) return 0;
        const u32 jump = cmp + 1;
        if (jump + 3 <= len && (code[jump] == OP_JUMP_IF_FALSE || code[jump] == OP_JUMP_IF_TRUE)) return n + 4;
        return n + 1;
    }
    return 0;
}

}  // namespace

// ---- The copy --------------------------------------------------------------------------------

[[gnu::noinline]] const u8* build_run_code(Chunk* c) {
    const u8* code = c->code;
    const u32 len = c->code_length;
    if (c->run_code != nullptr || !c->validated || code == nullptr || len == 0) return code;
    u8* copy = static_cast<u8*>(malloc(len));
    if (copy == nullptr) return code;
    memcpy(copy, code, len);
    std::vector<StatementProgram> statements;
    std::vector<f64> statement_constants;
    std::vector<StatementField> statement_fields;
    std::vector<StatementStep> statement_steps;
    StatementProgram program;
    // A statement form for the marker at `at` when what follows it is such a statement.
    const auto statement_at = [&](u32 at) {
        if (statements.size() > 0xFFFF ||
            !build_statement(c, at, &program, statement_constants, statement_fields, statement_steps))
            return false;
        copy[at] = XF_STATEMENT;
        copy[at + 1] = u8(statements.size());
        copy[at + 2] = u8(statements.size() >> 8);
        statements.push_back(program);
        return true;
    };
    for (u32 ip = 0; ip < len;) {
        const u32 n = instruction_length(code, len, ip);
        if (n == 0 || n > len - ip) break;
        const u8 op = code[ip];
        const u32 next = ip + n;
        if (op == OP_LINE && next < len) {
            // The statement after a marker; after two markers the second one leads it.
            if (statement_at(ip)) {
                ip = next;
                continue;
            }
            if (code[next] == OP_LINE && next + 3 < len && statement_at(next)) {
                ip = next + 3;
                continue;
            }
        }
        if (is_local_read(op) && next < len) {
            const u8 second = code[next];
            if (is_float_operator(second)) {
                copy[ip] = u8(XF_LOCAL_OP + 4 * local_variant(op) + (second - OP_ADD));
                ip = next + 1;
                continue;
            }
            if (second == OP_CALL1_BUILTIN && next + 3 <= len) {
                const u32 store = next + 3;
                if (store < len && is_local_store(code[store]) &&
                    store + instruction_length(code, len, store) <= len) {
                    copy[ip] = u8(XF_LOCAL_CALL1_SET + local_variant(op));
                    ip = store + instruction_length(code, len, store);
                    continue;
                }
                if (store + 4 <= len && (code[store] == OP_IS_NIL || code[store] == OP_IS_NOT_NIL) &&
                    code[store + 1] == OP_JUMP_IF_FALSE) {
                    copy[ip] = u8(XF_LOCAL_CALL1_NIL + local_variant(op));
                    ip = store + 4;
                    continue;
                }
                copy[ip] = u8(XF_LOCAL_CALL1 + local_variant(op));
                ip = store;
                continue;
            }
            if (second == OP_ARITH_IMM8 && next + 3 <= len && code[next + 1] <= ARITH_MOD) {
                copy[ip] = u8(XF_LOCAL_IMM8 + local_variant(op));
                ip = next + 3;
                continue;
            }
            if ((second == OP_GET_INDEX_LOCAL || second == OP_GET_ARR_LI) && next + 2 <= len) {
                copy[ip] = op == OP_GET_LOCAL ? XF_LOCAL_ELEMENT_R : XF_LOCAL_ELEMENT_N;
                ip = next + 2 + element_use_length(code, len, next + 2);
                continue;
            }
            if (op == OP_GET_LOCAL && second == OP_IMM8 && next + 2 < len && is_local_read(code[next + 2])) {
                const u32 third = next + 2 + instruction_length(code, len, next + 2);
                if (third + 1 < len && u8(code[third] - OP_ADD) <= ARITH_MUL &&
                    u8(code[third + 1] - OP_ADD) <= ARITH_MUL) {
                    copy[ip] = XF_LOCAL_CONST_LOCAL_OP;
                    ip = third + 2;
                    continue;
                }
            }
            if (is_local_read(second)) {
                const u32 third = next + instruction_length(code, len, next);
                if (third < len && is_float_operator(code[third])) {
                    copy[ip] = u8(XF_LOCALS_OP + 4 * local_variant(op) + (code[third] - OP_ADD));
                    ip = third + 1;
                    continue;
                }
            }
        }
        if (op == OP_GET_INDEX_LOCAL || op == OP_GET_ARR_LI) {
            if (const u32 use = element_use_length(code, len, next)) {
                copy[ip] = XF_ELEMENT_USE;
                ip = next + use;
                continue;
            }
        }
        if (op == OP_IMM8 && next < len && is_local_read(code[next])) {
            const u32 third = next + instruction_length(code, len, next);
            if (third < len && u8(code[third] - OP_ADD) <= ARITH_MUL) {
                u32 end = third + 1;
                if (end < len && u8(code[end] - OP_ADD) <= ARITH_MUL) end++;
                copy[ip] = XF_CONST_LOCAL_OP;
                ip = end;
                continue;
            }
        }
        if (is_float_operator(op) && next + 4 <= len && code[next] == OP_SET_OBJ_L) {
            copy[ip] = u8(XF_OP_FIELD + (op - OP_ADD));
            ip = next + 4;
            continue;
        }
        if (is_float_operator(op) && next < len && is_local_store(code[next]) &&
            next + instruction_length(code, len, next) < len) {
            copy[ip] = u8(XF_OP_SET + (op - OP_ADD));
            ip = next + instruction_length(code, len, next);
            continue;
        }
        // IMM_F32 looks at the instructions after it itself (a local and an operator).
        if (op == OP_IMM_F32 && next < len && is_local_read(code[next])) {
            ip = next + instruction_length(code, len, next);
            continue;
        }
        if (op == OP_FILENAME && next + 3 <= len && code[next] == OP_FUNCNAME) {
            copy[ip] = XF_ENTRY;
            ip = next + 3;
            while (ip + 3 <= len && code[ip] == OP_LINE) ip += 3;  // the form runs them itself
            continue;
        }
        if (op == OP_LINE && next + 5 <= len && code[next] == OP_INC_LOCAL && code[next + 2] == OP_LOOP) {
            copy[ip] = XF_LINE_STEP_LOOP;
            ip = next + 5;
            continue;
        }
        if (op == OP_NIL && next < len && is_local_store(code[next]) &&
            next + instruction_length(code, len, next) <= len) {
            copy[ip] = XF_CLEAR_LOCAL;
            ip = next + instruction_length(code, len, next);
            continue;
        }
        if (op == OP_LINE && next + 3 <= len && code[next] == OP_LINE) {
            copy[ip] = XF_LINE_LINE;
            ip = next + 3;
            continue;
        }
        ip = next;
    }
    if (!statements.empty()) {
        // One block: the programs, their constants, fields and steps.
        const size_t head = statements.size() * sizeof(StatementProgram);
        const size_t constants_bytes = statement_constants.size() * sizeof(f64);
        const size_t fields_bytes = statement_fields.size() * sizeof(StatementField);
        auto* block = static_cast<u8*>(malloc(head + constants_bytes + fields_bytes +
                                              statement_steps.size() * sizeof(StatementStep)));
        if (block == nullptr) {
            // No statement forms then: their markers go back to the copy.
            for (const StatementProgram& p : statements) memcpy(copy + p.at, code + p.at, 3);
        } else {
            auto* programs = reinterpret_cast<StatementProgram*>(block);
            auto* constants = reinterpret_cast<f64*>(block + head);
            auto* fields = reinterpret_cast<StatementField*>(block + head + constants_bytes);
            auto* steps = reinterpret_cast<StatementStep*>(block + head + constants_bytes + fields_bytes);
            if (constants_bytes != 0) memcpy(constants, statement_constants.data(), constants_bytes);
            if (fields_bytes != 0) memcpy(fields, statement_fields.data(), fields_bytes);
            memcpy(steps, statement_steps.data(), statement_steps.size() * sizeof(StatementStep));
            for (size_t i = 0; i < statements.size(); i++) {
                programs[i] = statements[i];
                // Statements one after the other run in one call.
                // (A branch, whose target is set, ends a chain.)
                programs[i].chained = i + 1 < statements.size() && statements[i].target == 0 &&
                                      statements[i].at + statements[i].length == statements[i + 1].at;
                programs[i].constants = constants + reinterpret_cast<uintptr_t>(statements[i].constants);
                programs[i].fields = fields + reinterpret_cast<uintptr_t>(statements[i].fields);
                programs[i].steps = steps + reinterpret_cast<uintptr_t>(statements[i].steps);
            }
            c->run_statements = programs;
            c->run_statement_count = u32(statements.size());
        }
    }
    c->run_code = copy;
    c->run_current = copy;
    c->run_prev = nullptr;
    c->run_next = run_chunks;
    if (run_chunks) run_chunks->run_prev = c;
    run_chunks = c;
    return copy;
}

// ---- Forms by position made by name again -------------------------------------------------------

namespace {

// Whether `form` is what an instruction naming a member of `this` (`name_form`) becomes once it
// found its member (its field slot or its position in the linked list).
bool is_position_form_of(u8 name_form, u8 form) {
    switch (name_form) {
    case OP_GET_THIS_PROP: return form == OP_GET_THIS_SLOT || form == OP_GET_THIS_CONST;
    case OP_SET_THIS_PROP: return form == OP_SET_THIS_SLOT;
    case OP_THIS_ARITH_L: return form == OP_THIS_ARITH_SLOT_L;
    case OP_THIS_ARITH_C: return form == OP_THIS_ARITH_SLOT_C;
    case OP_GET_THIS_ARR_L: return form == OP_GET_THIS_ARR_SLOT_L;
    case OP_THIS_INVOKE: return form == OP_THIS_INVOKE_SLOT;
    default: return false;
    }
}

// A class's members moved (a kind changed, a field came or went, a member was added to a class
// others copied): every form that found a member of `this` by its slot or position goes back to
// the name it was written with, in every copy at once, so no frame goes on with a position that
// names another member now. The lengths are the same, so frames running the copy go on at
// their own offsets.
void revert_member_forms() {
    for (Chunk* c = run_chunks; c != nullptr; c = c->run_next) {
        if (c->run_current == nullptr) continue;  // a chunk that no longer runs its copy
        const u8* code = c->code;
        u8* run = c->run_code;
        const u32 len = c->code_length;
        for (u32 ip = 0; ip < len;) {
            const u32 n = instruction_length(code, len, ip);
            if (n == 0 || n > len - ip) break;
            if (run[ip] != code[ip] && is_position_form_of(code[ip], run[ip])) memcpy(run + ip, code + ip, n);
            ip += n;
        }
    }
}

struct InstallRevert {
    InstallRevert() { member_shape_changed_hook = revert_member_forms; }
} install_revert;

}  // namespace

// ---- The forms' steps out of line -------------------------------------------------------------

namespace {

// The number result of an operator on the popped references a and b stored into the field a
// SET_OBJ_L at `at` names, as the operator and SET_OBJ_L leave things: a float goes into the
// field's own cell when nothing but the field and these operands holds it. `int_result` is the
// integer result when both operands were immediate integers, else 0 and `x` the float result.
// False, with nothing changed, when the target is frozen or not an instance with that field.
[[gnu::noinline]] bool store_into_field_general(const u8* at, Value* regs, const Value* consts, Value a, Value b,
                                                Value int_result, f64 x) {
    const Value target = regs[at[1]];
    if (cell_flags_or_frozen(target) & CELL_FROZEN) return false;
    Value* field = instance_field_at(at, target, consts[read_u16_le(at + 2)]);
    if (field == nullptr) return false;
    const Value old = *field;
    if (int_result != 0) {
        *field = int_result;
        release_value(old);
        return true;
    }
    if (float_cell_held_only_by(old, a, b)) {
        HeapCell* c = as_cell(old);
        c->word = std::bit_cast<u64>(x);
        c->ref_count = 1;  // the references among a and b that are the field's own, dropped
        if (a != old) drop_number_operand(a);
        if (b != old) drop_number_operand(b);
        return true;
    }
    *field = float_result(a, b, x);
    release_value(old);
    return true;
}

// The float x into the cell `c` of a field or local that nothing holds but that place and the
// popped operands a and b, when each operand that is not c is an immediate or a float cell
// held by nothing but that reference (dropped into the number cache, which has room). False,
// with nothing changed, otherwise.
[[gnu::always_inline]] inline bool store_float_in_place(HeapCell* c, Value a, Value b, f64 x) {
    constexpr u64 SOLE = (u64(1) << 32) | CELL_LIVE;  // flags CELL_LIVE alone, one reference
    u64 flags_and_refs;
    memcpy(&flags_and_refs, c, sizeof flags_and_refs);
    if (c->type != TYPE_FLOAT || u32(flags_and_refs) != CELL_LIVE) return false;
    const Value own = cell_value(c);
    u32 refs = 1;
    HeapCell* drop_a = nullptr;
    HeapCell* drop_b = nullptr;
    if (a == own) {
        refs++;
    } else if (is_ptr(a)) {
        drop_a = as_cell(a);
    }
    if (b == own) {
        refs++;
    } else if (is_ptr(b)) {
        drop_b = as_cell(b);
    }
    if (u32(flags_and_refs >> 32) != refs) return false;
    u64 word;
    if (drop_a != nullptr && (memcpy(&word, drop_a, sizeof word), word != SOLE)) return false;
    if (drop_b != nullptr && (memcpy(&word, drop_b, sizeof word), word != SOLE)) return false;
    NumberCellCache& k = number_cell_cache;
    if (k.count + 2 > k.limit) return false;
    c->word = std::bit_cast<u64>(x);
    c->ref_count = 1;  // the references among a and b that are the place's own, dropped
    if (drop_a != nullptr) {
        drop_a->ref_count = 0;
        cache_number_cell(drop_a);
    }
    if (drop_b != nullptr) {
        drop_b->ref_count = 0;
        cache_number_cell(drop_b);
    }
    return true;
}

// store_into_field_general's usual case first: a float result into the float cell of a field
// whose slot the field cache knows, with the operands dropped into the number cache. This part
// calls nothing but the general one, so it runs without saving registers.
[[gnu::noinline]] bool store_into_field(const u8* at, Value* regs, const Value* consts, Value a, Value b,
                                        Value int_result, f64 x) {
    const Value target = regs[at[1]];
    if (TV_LIKELY(int_result == 0 && is_ptr(target))) {
        const HeapCell* t = as_cell(target);
        if (TV_LIKELY(!(t->flags & CELL_FROZEN) && t->type == TYPE_INSTANCE && t->payload != 0)) {
            InstanceRecord* rec = instance_record(target);
            const FieldCacheEntry& e = field_cache_entry(at);
            if (TV_LIKELY(e.at == at && e.cls == rec->class_value && e.name == consts[read_u16_le(at + 2)] &&
                          e.epoch == member_layout_epoch && e.slot < rec->field_count)) {
                const Value old = rec->fields[e.slot];
                if (is_ptr(old) && store_float_in_place(as_cell(old), a, b, x)) return true;
            }
        }
    }
    return store_into_field_general(at, regs, consts, a, b, int_result, x);
}

}  // namespace

// An operator-and-field-store form (XF_OP_FIELD) at `form`: the two operands on the stack, when
// integers or floats of the inline kinds, combined by `op` and the result stored by the SET_OBJ_L
// after it. False, with nothing changed, for anything else (the operator then runs itself).
// (The handler passes the form's own address: an address computed from it in the handler would
// be computed ahead of every dispatch.)
[[gnu::noinline]] bool operator_into_field(u8 op, const u8* form, CallFrame* frame, Value* regs, const Value* consts,
                                           const u8* code) {
    const u8* at = form + 1;
    if (operand_stack.depth < 2) return false;
    const Value a = operand_stack.base[operand_stack.depth - 2];
    const Value b = operand_stack.base[operand_stack.depth - 1];
    Value int_result = 0;
    f64 x = 0.0, y = 0.0;
    if (is_immediate_int(a) && is_immediate_int(b)) {
        if (op == OP_DIV) return false;
        int_result = int_operator(op, immediate_int(a), immediate_int(b));
    } else if (float_operands(a, b, &x, &y) && (op != OP_DIV || y != 0.0)) {
        x = apply_float_operator(op, x, y);
    } else {
        return false;
    }
    frame->ip = u32(at - code);
    if (!store_into_field(at, regs, consts, a, b, int_result, x)) {
        release_value(int_result);  // a boxed integer made for nothing
        return false;
    }
    operand_stack.depth -= 2;
    return true;
}

// A float result r about to be pushed, when the next instruction is a plain ADD, SUB, MUL or DIV
// (`next`) that would pop it with the number under it (`a * a - b * b`): the operator's result
// replaces that number here, written into its cell when only the stack holds it, and r never
// gets a cell. False when it does not apply (nothing is changed then). Out of line: the
// handlers test for the operator and stay small.
[[gnu::noinline]] bool float_into_next_operator(u8 next, f64 r) {
    const TopOperand top = top_operand_for(next, r);
    if (!top.ok) return false;
    const f64 result = apply_float_operator(next, top.x, r);
    if (is_ptr(top.a) && sole_float(top.a)) {
        as_cell(top.a)->word = std::bit_cast<u64>(result);
    } else {
        operand_stack.base[operand_stack.depth - 1] = fresh_float(result);
        drop_reference(top.a);
    }
    return true;
}

// As float_into_op_set, for an operator-and-field-store form (XF_OP_FIELD) next; the caller
// has seen that form (this part stays out of the handlers).
[[gnu::noinline]] u32 float_into_op_field(const u8* next, f64 r, CallFrame* frame, Value* regs, const Value* consts,
                                          const u8* code) {
    const u8 op = u8(OP_ADD + (*next - XF_OP_FIELD));
    const TopOperand top = top_operand_for(op, r);
    if (!top.ok) return 0;
    frame->ip = u32(next + 1 - code);
    if (!store_into_field(next + 1, regs, consts, top.a, 0, 0, apply_float_operator(op, top.x, r))) return 0;
    operand_stack.depth--;
    return 5;
}

}  // namespace tarvik
