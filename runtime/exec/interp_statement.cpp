// The statement forms (see runtime/exec/interp_statement.h): building a statement's program
// when the private copy is made, and running it from the XF_STATEMENT handler.
#include "runtime/exec/interp_statement.h"

#include <cmath>
#include <cstring>

#include "runtime/natives/registry.h"
#include "runtime/natives/builtin_modules.h"

namespace tarvik {

namespace {

// Whether every operation of p is a float operation when the leaves in `int_leaves` (a bit
// each) are integers and the others floats: each has a float operand, so the integers convert
// as the operators convert them.
bool statement_floats_only(const StatementProgram* p, u32 int_leaves) {
    u64 is_float = 0;  // a bit per value
    const auto operand = [&](u32 kind, u32 index, u32 bit) {
        return kind == SC ? !(p->int_consts >> index & 1) : kind == SL ? !(int_leaves >> bit & 1)
                                                                       : bool(is_float >> index & 1);
    };
    for (const StatementStep* s = p->steps;; s++) {
        bool f;
        if (s->kind < SO_BINARY_END) {
            f = operand(s->kind % 16 / 4, s->a, s->la) || operand(s->kind % 4, s->b, s->lb);
        } else {
            switch (s->kind) {
            case SO_NEG_V:
            case SO_NEG_A: f = operand(SV, s->a, 0); break;
            case SO_SQRT_V:
            case SO_SQRT_L:
            case SO_SQRT_A: f = true; break;  // the native converts an integer
            case SO_MOVE_L: f = operand(SL, s->a, s->la); break;
            case SO_NEG_L:
            case SO_LOCAL:
            case SO_FIELD: f = operand(SL, s->a, s->la); break;
            case SO_CONSTANT: f = operand(SC, s->a, 0); break;
            case SO_BRANCH: return operand(SV, s->a, 0) || operand(SV, s->b, 0);
            default: return true;  // a store of an operation's result
            }
        }
        // A value read (field, local, constant) may be an integer: only operations must be floats.
        if (f) {
            is_float |= u64(1) << s->dst;
        } else if (s->kind < SO_FIELD) {
            return false;
        }
    }
}

// Whether built-in function `function` of module `module` is Math.Sqrt: a float from one number,
// no other effect (the square root of a negative number is NaN).
bool is_math_sqrt(u32 module, u32 function) {
    const NativeModule* m = builtin_module(module);
    const NativeEntry* e = builtin_entry(module, function);
    return m != nullptr && e != nullptr && native_entry_is_function(e) && m->names != nullptr &&
           strcmp(m->name, "Math") == 0 && strcmp(m->names[function], "Sqrt") == 0;
}

}  // namespace

bool build_statement(const Chunk* c, u32 at, StatementProgram* p, std::vector<f64>& constants,
                     std::vector<StatementField>& fields, std::vector<StatementStep>& steps) {
    const u8* code = c->code;
    const u32 len = c->code_length;
    *p = StatementProgram{};
    p->at = at;
    p->line = read_u16_le(code + at + 1);
    // Until the counts are known an operand is a kind and an index.
    enum : u8 { V_CONST, V_LOCAL, V_FIELD, V_TEMP };
    struct Ref {
        u8 kind, index;
    };
    Ref stack[STATEMENT_MAX_OPS + 1];
    u32 depth = 0;
    f64 consts[STATEMENT_MAX_CONSTANTS];
    u32 const_count = 0, int_consts = 0;
    u8 local_regs[STATEMENT_MAX_LEAVES];
    StatementField field_list[STATEMENT_MAX_LEAVES];
    u32 local_count = 0, field_count = 0;
    struct PendingOp {
        u8 op;  // ADD, SUB, MUL, DIV as 0 .. 3; 4 NEG; 5 Math.Sqrt; 6 a local as it is
        Ref a, b;
    } pending[STATEMENT_MAX_OPS];
    u32 op_count = 0;
    u8 end_kind = 0, end_reg = 0;
    const auto push = [&](Ref r) {
        if (depth > STATEMENT_MAX_OPS) return false;
        stack[depth++] = r;
        return true;
    };
    const auto constant = [&](f64 v, bool is_int) {
        for (u32 k = 0; k < const_count; k++)
            if (std::bit_cast<u64>(consts[k]) == std::bit_cast<u64>(v) && bool(int_consts >> k & 1) == is_int)
                return push(Ref{V_CONST, u8(k)});
        if (const_count == STATEMENT_MAX_CONSTANTS) return false;
        consts[const_count] = v;
        if (is_int) int_consts |= 1u << const_count;
        return push(Ref{V_CONST, u8(const_count++)});
    };
    const auto operation = [&](u8 op, u32 operands) {
        if (depth < operands || op_count == STATEMENT_MAX_OPS) return false;
        PendingOp& o = pending[op_count];
        o.op = op;
        o.b = operands == 2 ? stack[--depth] : Ref{};
        o.a = stack[--depth];
        if (o.a.kind == V_CONST && (operands == 1 || o.b.kind == V_CONST)) return false;  // constants only
        return push(Ref{V_TEMP, u8(op_count++)});
    };
    u32 ip = at + 3;
    for (;;) {
        if (ip >= len) return false;
        const u32 n = instruction_length(code, len, ip);
        if (n == 0 || n > len - ip) return false;
        const u8 op = code[ip];
        if (depth == 1 && is_local_store(op)) {
            end_kind = SO_STORE_LOCAL;
            end_reg = op == OP_SET_LOCAL ? code[ip + 1] : u8(op - OP_SET_LOCAL0);
            ip += n;
            break;
        }
        if (depth == 1 && op == OP_SET_OBJ_L) {
            end_kind = SO_STORE_FIELD;
            p->store = StatementField{code[ip + 1], 0, read_u16_le(code + ip + 2), ip, 0, 0, 0};
            ip += n;
            break;
        }
        if (depth == 2 && op >= OP_EQUAL && op <= OP_GREATER_EQUAL && ip + 4 <= len &&
            code[ip + 1] == OP_JUMP_IF_FALSE) {
            end_kind = SO_BRANCH;
            p->compare = u8(op - OP_EQUAL);
            p->target = ip + 4 + read_u16_le(code + ip + 2) - at;
            ip += 4;
            break;
        }
        bool ok;
        if (is_local_read(op)) {
            const u8 r = op == OP_GET_LOCAL ? code[ip + 1] : u8(op - OP_GET_LOCAL0);
            u32 i = 0;
            while (i < local_count && local_regs[i] != r) i++;
            if (i == local_count) {
                if (local_count + field_count == STATEMENT_MAX_LEAVES) return false;
                local_regs[local_count++] = r;
            }
            ok = push(Ref{V_LOCAL, u8(i)});
        } else if (op == OP_GET_LOCAL_PROP) {
            const u8 r = code[ip + 1];
            const u16 name = read_u16_le(code + ip + 2);
            u32 i = 0;
            while (i < field_count && (field_list[i].reg != r || field_list[i].name != name)) i++;
            if (i == field_count) {
                if (local_count + field_count == STATEMENT_MAX_LEAVES) return false;
                field_list[field_count++] = StatementField{r, 0, name, ip, 0, 0, 0};
            }
            ok = push(Ref{V_FIELD, u8(i)});
        } else if (op == OP_IMM_F32) {
            float f;
            memcpy(&f, code + ip + 1, 4);
            ok = constant(f64(f), false);
        } else if (op == OP_IMM8 || op == OP_IMM16 || op == OP_IMM32 || op == OP_ONE || op == OP_NEG_ONE) {
            const i64 v = op == OP_IMM8    ? i64(int8_t(code[ip + 1]))
                          : op == OP_IMM16 ? i64(read_i16_le(code + ip + 1))
                          : op == OP_IMM32 ? i64(read_i32_le(code + ip + 1))
                          : op == OP_ONE   ? 1
                                           : -1;
            ok = constant(f64(v), true);  // exact: at most 32 bits
        } else if (op == OP_CONSTANT) {
            const u16 k = read_u16_le(code + ip + 1);
            if (k >= c->constant_count) return false;
            const Value v = c->constants[k];
            // An integer constant only where its double is exact.
            if (is_immediate_int(v) && immediate_int(v) >= -(i64(1) << 53) && immediate_int(v) <= (i64(1) << 53)) {
                ok = constant(f64(immediate_int(v)), true);
            } else if (is_float(v)) {
                ok = constant(float_of(v), false);
            } else {
                return false;
            }
        } else if (is_float_operator(op)) {
            ok = operation(u8(op - OP_ADD), 2);
        } else if (op == OP_NEG) {
            ok = operation(4, 1);
        } else if (op == OP_CALL1_BUILTIN && is_math_sqrt(code[ip + 1], code[ip + 2])) {
            ok = operation(5, 1);
        } else if (op == OP_ARITH_IMM8 && code[ip + 1] <= ARITH_DIV) {
            // pop v; push v op imm: the constant, then the operator
            ok = constant(f64(int8_t(code[ip + 2])), true) && operation(code[ip + 1], 2);
        } else {
            return false;
        }
        if (!ok) return false;
        ip += n;
    }
    if (op_count == 0) {
        // `x = y` of two float locals continues a chain; anything else without arithmetic is
        // left to the plain forms.
        if (end_kind != SO_STORE_LOCAL || stack[0].kind != V_LOCAL) return false;
        pending[op_count++] = PendingOp{6, stack[0], Ref{}};
        stack[0] = Ref{V_TEMP, 0};
    }
    // Values: the fields, the operations' results, the branch operands that are no results.
    // Leaf bits: the locals, then the fields.
    const u32 temp_base = field_count;
    u32 value_count = temp_base + op_count;
    StatementStep built[STATEMENT_MAX_STEPS];
    u32 count = 0;
    for (u32 i = 0; i < field_count; i++)
        built[count++] = StatementStep{SO_FIELD, u8(i), u8(i), 0, u8(local_count + i), 0, 0};
    // An operand's kind, index and leaf bit, for a step after operation `last`'s (-1: none).
    const auto operand = [&](Ref r, i32 last, u8* index, u8* bit) -> u8 {
        switch (r.kind) {
        case V_CONST: *index = r.index; return SC;
        case V_LOCAL: *index = local_regs[r.index]; *bit = r.index; return SL;
        case V_FIELD: *index = r.index; return SV;
        default: *index = u8(temp_base + r.index); return i32(r.index) == last ? SA : SV;
        }
    };
    for (u32 k = 0; k < op_count; k++) {
        const PendingOp& o = pending[k];
        StatementStep s{0, u8(temp_base + k), 0, 0, 0, 0, 0};
        const u8 ka = operand(o.a, i32(k) - 1, &s.a, &s.la);
        if (o.op == 4) {
            s.kind = ka == SL ? SO_NEG_L : ka == SA ? SO_NEG_A : SO_NEG_V;
        } else if (o.op == 5) {
            s.kind = ka == SL ? SO_SQRT_L : ka == SA ? SO_SQRT_A : SO_SQRT_V;
        } else if (o.op == 6) {
            s.kind = SO_MOVE_L;
        } else {
            const u8 kb = operand(o.b, i32(k) - 1, &s.b, &s.lb);
            s.kind = u8(16 * o.op + 4 * ka + kb);
        }
        built[count++] = s;
    }
    if (end_kind == SO_BRANCH) {
        // The compared sides as values.
        u8 sides[2];
        for (u32 i = 0; i < 2; i++) {
            StatementStep s{0, 0, 0, 0, 0, 0, 0};
            const u8 kind = operand(stack[i], -1, &s.a, &s.la);
            if (kind == SV) {
                sides[i] = s.a;
                continue;
            }
            s.kind = kind == SC ? SO_CONSTANT : SO_LOCAL;
            s.dst = sides[i] = u8(value_count++);
            built[count++] = s;
        }
        built[count++] = StatementStep{SO_BRANCH, 0, sides[0], sides[1], 0, 0, 0};
    } else {
        // The stored value is the last operation's result (each operation pushes one).
        built[count++] = StatementStep{end_kind, 0, u8(temp_base + op_count - 1), end_reg, 0, 0, 0};
    }
    if (value_count > 64) return false;
    p->length = ip - at;
    p->int_consts = int_consts;
    // With every leaf a float each operation must be a float one (two integer constants
    // meeting are not).
    p->steps = built;
    p->constants = consts;
    if (!statement_floats_only(p, 0)) return false;
    p->constants = reinterpret_cast<const f64*>(constants.size());
    p->fields = reinterpret_cast<StatementField*>(fields.size());
    p->steps = reinterpret_cast<const StatementStep*>(steps.size());
    constants.insert(constants.end(), consts, consts + const_count);
    fields.insert(fields.end(), field_list, field_list + field_count);
    steps.insert(steps.end(), built, built + count);
    return true;
}

namespace {

// -x as NEG computes it: the sign bit flipped (NaNs included).
[[gnu::always_inline]] inline f64 statement_negated(f64 x) {
    return std::bit_cast<f64>(std::bit_cast<u64>(x) ^ (u64(1) << 63));
}

// The float r into a place (a register or field) that holds `old`: into old's cell when that
// cell is a float nothing else holds, else into a fresh cell. Gives the value the place must
// take (old itself when written in place).
[[gnu::always_inline]] inline Value statement_result(f64 r, Value old) {
    if (is_ptr(old) && sole_float(old)) {
        as_cell(old)->word = std::bit_cast<u64>(r);
        return old;
    }
    return fresh_float(r);
}

// The field f names of the instance in `target` by the field cache's rules (null when the
// target is no instance with that field), remembering its slot in f when the cache has it.
[[gnu::noinline]] Value* statement_field_slow(StatementField& f, Value target, const Value* consts, const u8* code) {
    const u8* at = code + f.at;
    Value* place = instance_field_at(at, target, consts[f.name]);
    if (place == nullptr) return nullptr;
    const FieldCacheEntry& e = field_cache_entry(at);
    if (e.at == at && e.cls == instance_record(target)->class_value && e.epoch == member_layout_epoch) {
        f.cls = e.cls;
        f.epoch = e.epoch;
        f.slot = e.slot;
    }
    return place;
}

// The field f names of the instance in `target`: by the slot f remembers when the instance's
// class and the layout epoch are still those it was found for.
[[gnu::always_inline]] inline Value* statement_field(StatementField& f, Value target, const Value* consts,
                                                     const u8* code) {
    if (TV_LIKELY(is_ptr(target))) {
        const HeapCell* t = as_cell(target);
        if (TV_LIKELY(t->type == TYPE_INSTANCE && t->payload != 0)) {
            InstanceRecord* rec = instance_record(target);
            if (TV_LIKELY(rec->class_value == f.cls && f.epoch == member_layout_epoch && f.slot < rec->field_count))
                return &rec->fields[f.slot];
        }
    }
    return statement_field_slow(f, target, consts, code);
}

}  // namespace

[[gnu::noinline]] __attribute__((optimize("no-crossjumping"))) u32 run_statement(
    StatementProgram* p, Chunk* chunk, CallFrame* frame, Value* regs, const Value* consts, const u8* code) {
    f64 v[STATEMENT_MAX_VALUES];
    f64 acc = 0.0;     // the last operation's result
    u32 ints = 0;      // the leaves read as integers
    u32 offset = 0;    // from the first statement's marker to p's
    bool released = false;  // a store released something that is no float
    const f64* c = p->constants;
    const StatementStep* step = p->steps;
#define STATEMENT_NEXT()            \
    do {                            \
        step++;                     \
        goto* labels[step->kind];   \
    } while (0)
    // An operand into x: a value, a constant, a local read in place (a float, or an immediate
    // integer converted, its leaf bit noted), the last result.
#define OPERAND_V(x, index, bit) x = v[index];
#define OPERAND_C(x, index, bit) x = c[index];
#define OPERAND_A(x, index, bit) x = acc;
#define OPERAND_L(x, index, bit)                                           \
    {                                                                      \
        const Value local_ = regs[index];                                  \
        if (TV_LIKELY(is_ptr(local_) && as_cell(local_)->type == TYPE_FLOAT)) { \
            x = std::bit_cast<f64>(as_cell(local_)->word);                 \
        } else if (is_immediate_int(local_)) {                             \
            x = f64(immediate_int(local_));                                \
            ints |= 1u << (bit);                                           \
        } else {                                                           \
            goto miss;                                                     \
        }                                                                  \
    }
#define STATEMENT_ADD(x, y) acc = float_sum(x, y);
#define STATEMENT_SUB(x, y) acc = (x) - (y);
#define STATEMENT_MUL(x, y) acc = float_product(x, y);
#define STATEMENT_DIV(x, y)       \
    if ((y) == 0.0) goto miss;    \
    acc = (x) / (y);
#define STATEMENT_BINARY(label, OPERATOR, A, B)                       \
    label : {                                                         \
        f64 x, y;                                                     \
        A(x, step->a, step->la)                                       \
        B(y, step->b, step->lb)                                       \
        OPERATOR(x, y)                                                \
        v[step->dst] = acc;                                           \
        STATEMENT_NEXT();                                             \
    }
#define STATEMENT_OPERAND_B(name, OPERATOR, A, first)                \
    STATEMENT_BINARY(name##_##first##v, OPERATOR, A, OPERAND_V)     \
    STATEMENT_BINARY(name##_##first##c, OPERATOR, A, OPERAND_C)     \
    STATEMENT_BINARY(name##_##first##l, OPERATOR, A, OPERAND_L)     \
    STATEMENT_BINARY(name##_##first##a, OPERATOR, A, OPERAND_A)
#define STATEMENT_OPERATOR(name, OPERATOR)                      \
    STATEMENT_OPERAND_B(name, OPERATOR, OPERAND_V, v)           \
    STATEMENT_OPERAND_B(name, OPERATOR, OPERAND_C, c)           \
    STATEMENT_OPERAND_B(name, OPERATOR, OPERAND_L, l)           \
    STATEMENT_OPERAND_B(name, OPERATOR, OPERAND_A, a)
#define STATEMENT_LABELS_A(name, first) \
    &&name##_##first##v, &&name##_##first##c, &&name##_##first##l, &&name##_##first##a
#define STATEMENT_LABELS(name) STATEMENT_LABELS_A(name, v), STATEMENT_LABELS_A(name, c), \
                               STATEMENT_LABELS_A(name, l), STATEMENT_LABELS_A(name, a)
    static const void* const labels[] = {
        STATEMENT_LABELS(add), STATEMENT_LABELS(sub), STATEMENT_LABELS(mul), STATEMENT_LABELS(div),
        &&neg_v, &&neg_l, &&neg_a, &&sqrt_v, &&sqrt_l, &&sqrt_a, &&move_l, &&field, &&local, &&constant, &&store_local, &&store_field, &&branch,
    };
    static_assert(sizeof(labels) / sizeof(labels[0]) == SO_KIND_COUNT);
    goto* labels[step->kind];
    STATEMENT_OPERATOR(add, STATEMENT_ADD)
    STATEMENT_OPERATOR(sub, STATEMENT_SUB)
    STATEMENT_OPERATOR(mul, STATEMENT_MUL)
    STATEMENT_OPERATOR(div, STATEMENT_DIV)
    // NEG and Math.Sqrt of a value, the last result or a local.
#define STATEMENT_UNARY(name, F)                  \
    name##_v:                                     \
        acc = F(v[step->a]);                      \
        v[step->dst] = acc;                       \
        STATEMENT_NEXT();                         \
    name##_a:                                     \
        acc = F(acc);                             \
        v[step->dst] = acc;                       \
        STATEMENT_NEXT();                         \
    name##_l : {                                  \
        f64 x;                                    \
        OPERAND_L(x, step->a, step->la)           \
        acc = F(x);                               \
        v[step->dst] = acc;                       \
        STATEMENT_NEXT();                         \
    }
    STATEMENT_UNARY(neg, statement_negated)
    STATEMENT_UNARY(sqrt, std::sqrt)
#undef STATEMENT_UNARY
move_l: {
    OPERAND_L(acc, step->a, step->la)
    v[step->dst] = acc;
    STATEMENT_NEXT();
}
local: {
    f64 x;
    OPERAND_L(x, step->a, step->la)
    v[step->dst] = x;
    STATEMENT_NEXT();
}
constant:
    v[step->dst] = c[step->a];
    STATEMENT_NEXT();
field: {
    StatementField& f = p->fields[step->a];
    const Value* place = statement_field(f, regs[f.reg], consts, code);
    if (place == nullptr) goto miss;
    const Value x = *place;
    if (TV_LIKELY(is_ptr(x) && as_cell(x)->type == TYPE_FLOAT)) {
        v[step->dst] = std::bit_cast<f64>(as_cell(x)->word);
        STATEMENT_NEXT();
    }
    if (!is_immediate_int(x)) goto miss;
    v[step->dst] = f64(immediate_int(x));
    ints |= 1u << step->la;
    STATEMENT_NEXT();
}
#undef STATEMENT_NEXT
#undef STATEMENT_OPERATOR
#undef STATEMENT_OPERAND_B
#undef STATEMENT_LABELS
#undef STATEMENT_LABELS_A
#undef STATEMENT_BINARY
#undef STATEMENT_ADD
#undef STATEMENT_SUB
#undef STATEMENT_MUL
#undef STATEMENT_DIV
#undef OPERAND_V
#undef OPERAND_C
#undef OPERAND_L
#undef OPERAND_A
    // The ends: nothing has changed before them, so the integers read are checked here.
#define CHECK_INTS()                                                                    \
    if (TV_UNLIKELY(ints != 0) && ints != p->ints_checked) {                            \
        if (!statement_floats_only(p, ints)) goto miss;                                 \
        p->ints_checked = ints;                                                         \
    }
    // A value released by a store that is no float (its last release may run a destructor,
    // which may raise) ends the chain: the run goes on after this statement.
#define RELEASED_ENDS_CHAIN(old)                                                \
    if (TV_UNLIKELY(is_ptr(old) && as_cell(old)->type != TYPE_FLOAT)) released = true;
store_local: {
    CHECK_INTS()
    const u8 d = step->b;
    const Value old = regs[d];
    if (TV_LIKELY(frame->registers_in_use > d)) {
        const Value nv = statement_result(acc, old);
        if (nv != old) {
            regs[d] = nv;
            RELEASED_ENDS_CHAIN(old)
            drop_reference(old);
        }
    } else {
        RELEASED_ENDS_CHAIN(old)
        set_register(frame, regs, d, fresh_float(acc));
    }
    goto done;
}
store_field: {
    CHECK_INTS()
    const Value target = regs[p->store.reg];
    if (cell_flags_or_frozen(target) & CELL_FROZEN) goto miss;
    Value* place = statement_field(p->store, target, consts, code);
    if (place == nullptr) goto miss;
    frame->ip = p->store.at;
    const Value old = *place;
    const Value nv = statement_result(acc, old);
    if (nv != old) {
        *place = nv;
        RELEASED_ENDS_CHAIN(old)
        release_value(old);
    }
    goto done;
}
#undef RELEASED_ENDS_CHAIN
branch: {
    CHECK_INTS()
    const f64 x = v[step->a], y = v[step->b];
    bool r;
    TV_FLOAT_COMPARE(r, p->compare + OP_EQUAL, x, y)
    return r ? offset + p->length : (offset + p->target) | STATEMENT_JUMPED;
}
#undef CHECK_INTS
done:
    offset += p->length;
    if (!p->chained || TV_UNLIKELY(released)) return offset;
    p++;
    frame->line = p->line;
    ints = 0;
    c = p->constants;
    step = p->steps;
    goto* labels[step->kind];
miss:
    if (++p->misses >= STATEMENT_MISS_LIMIT) {
        // Given back: the statement's marker, and the chain into it.
        memcpy(chunk->run_code + p->at, chunk->code + p->at, 3);
        if (p != chunk->run_statements && (p - 1)->chained) (p - 1)->chained = 0;
    }
    return offset == 0 ? STATEMENT_MISSED : offset + 3;
}

}  // namespace tarvik
