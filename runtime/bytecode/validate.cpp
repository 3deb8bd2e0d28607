#include "runtime/bytecode/validate.h"

#include <cstdlib>
#include <cstring>

#include "runtime/kinds/class.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/values/memory.h"
#include "runtime/bytecode/branches.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/natives/registry.h"
#include "runtime/kinds/string.h"

namespace tarvik {

// Every message is one print_error line; the validation then gives 0.
#define VALIDATE_FAIL(fmt, ...) \
    (print_error("[Validate Chunk] : " fmt "\n" __VA_OPT__(, ) __VA_ARGS__), 0)

i32 compare_u64(const u64* a, const u64* b) { return *a < *b ? -1 : (*a > *b ? 1 : 0); }

namespace {

// A work table from the counted allocator, freed when the validation ends either way.
template <typename T>
struct WorkTable {
    T* items = nullptr;
    explicit WorkTable(u64 count) {
        if (count) items = static_cast<T*>(counted_calloc_array(count, sizeof(T)));
    }
    ~WorkTable() { counted_free(items); }
    WorkTable(const WorkTable&) = delete;
    WorkTable& operator=(const WorkTable&) = delete;
};

struct HashEntry {
    u64 hash;
    u64 index;
};

int compare_hash_entries(const void* a, const void* b) {
    const HashEntry* x = static_cast<const HashEntry*>(a);
    const HashEntry* y = static_cast<const HashEntry*>(b);
    i32 c = compare_u64(&x->hash, &y->hash);
    if (c != 0) return c;
    return compare_u64(&x->index, &y->index);
}

// Names with the same hash would alias as variables and members: equal texts are fine,
// different texts are a collision.
i32 check_constant_hashes(const Chunk* chunk) {
    u32 n = 0;
    for (u32 i = 0; i < chunk->constant_count; i++)
        if (is_string(chunk->constants[i])) n++;
    if (n < 2) return 1;
    WorkTable<HashEntry> entries(n);
    if (!entries.items) return 0;
    u32 k = 0;
    for (u32 i = 0; i < chunk->constant_count; i++) {
        Value v = chunk->constants[i];
        if (is_string(v)) entries.items[k++] = {string_hash(v), i};
    }
    qsort(entries.items, n, sizeof(HashEntry), compare_hash_entries);
    for (u32 i = 1; i < n; i++) {
        if (entries.items[i].hash != entries.items[i - 1].hash) continue;
        Value a = chunk->constants[entries.items[i - 1].index];
        Value b = chunk->constants[entries.items[i].index];
        if (string_length(a) == string_length(b) &&
            memcmp(string_chars(a), string_chars(b), string_length(a)) == 0)
            continue;
        return VALIDATE_FAIL("const pool hash collision: '%s' vs '%s'", string_chars(a),
                             string_chars(b));
    }
    return 1;
}

bool is_named_member_op(u8 op) {
    switch (op) {
    case OP_GET_PROPERTY: case OP_SET_PROPERTY: case OP_INVOKE: case OP_THIS_INVOKE:
    case OP_INVOKE_INSTANCE: case OP_INVOKE_GLOBAL: case OP_SUPER_INVOKE: case OP_CALL_GLOBAL:
        return true;
    default:
        return false;
    }
}

// Opcodes whose registers have a rule (and a message) of their own.
bool has_own_register_rule(u8 op) {
    return op == OP_FOREACH || op == OP_ITER_BEGIN || op == OP_ITER_NEXT ||
           op == OP_ARITH_FMA_LLL || op == OP_TRY_BEGIN;
}

// The operand rules of one instruction that is known to fit in the code. Returns the bytes
// consumed, or 0 after reporting a violation.
u32 check_instruction(const Chunk* chunk, u32 ip) {
    const u8* code = chunk->code;
    const u32 len = chunk->code_length;
    const u8 op = code[ip];
    const OpcodeInfo& info = OPCODE_TABLE[op];
    const char* name = info.name;
    const u32 count = chunk->constant_count;

    // Decode the fixed operands, and find the variable part.
    i64 value[5] = {};
    const u8* p = code + ip + 1;
    u32 consumed = 1;
    u32 var_count = 0;
    const u8* var = nullptr;
    for (u32 i = 0; i < info.operand_count; i++) {
        OperandKind k = info.operands[i];
        value[i] = read_operand(k, p);
        if (k == OPND_CASES || k == OPND_CAPTURES) {
            var_count = p[0];
            var = p + 1;
            u32 size = k == OPND_CASES ? 1 + 2 * var_count + 2 : 1 + 3 * var_count;
            p += size;
            consumed += size;
        } else {
            p += operand_kind_size(k);
            consumed += operand_kind_size(k);
        }
    }

    // Constant indexes in range. GET_PROPERTY and SET_PROPERTY are covered by the string rule
    // below, EXPORT by a rule of its own; every other constant operand is checked here.
    if (op != OP_GET_PROPERTY && op != OP_SET_PROPERTY && op != OP_EXPORT) {
        for (u32 i = 0; i < info.operand_count; i++)
            if (info.operands[i] == OPND_CONST && u64(value[i]) >= count)
                return VALIDATE_FAIL("const index %u out of range %u at ip=%u op=%s",
                                     u32(value[i]), count, ip, name);
        if (op == OP_FN_CAPTURE)
            for (u32 c = 0; c < var_count; c++) {
                u32 k = read_u16_le(var + 3 * c);
                if (k >= count)
                    return VALIDATE_FAIL("const index %u out of range %u at ip=%u op=%s", k,
                                         count, ip, name);
            }
    }
    // Member and method names are strings.
    if (is_named_member_op(op)) {
        for (u32 i = 0; i < info.operand_count; i++) {
            if (info.operands[i] != OPND_CONST) continue;
            u32 k = u32(value[i]);
            if (k >= count || !is_string(chunk->constants[k]))
                return VALIDATE_FAIL("property key const[%u] is not a string at ip=%u op=%s", k,
                                     ip, name);
        }
    }
    // Registers below MAX_LOCALS: every register operand, so that the interpreter can index
    // the frame's registers with any of them unchecked.
    if (!has_own_register_rule(op)) {
        for (u32 i = 0; i < info.operand_count; i++)
            if (info.operands[i] == OPND_REG && u64(value[i]) >= MAX_LOCALS)
                return VALIDATE_FAIL("local slot %u out of range (MAX_LOCALS=%u) at ip=%u op=%s",
                                     u32(value[i]), MAX_LOCALS, ip, name);
        if (op == OP_FN_CAPTURE)
            for (u32 c = 0; c < var_count; c++) {
                u32 r = var[3 * c + 2];
                if (r >= MAX_LOCALS)
                    return VALIDATE_FAIL("local slot %u out of range (MAX_LOCALS=%u) at ip=%u op=%s",
                                         r, MAX_LOCALS, ip, name);
            }
    }
    switch (op) {
    case OP_FOREACH:
        if (value[0] >= MAX_LOCALS || (value[1] >= MAX_LOCALS && value[1] != FOREACH_NO_KEY) ||
            value[2] >= MAX_LOCALS || value[3] >= MAX_LOCALS)
            return VALIDATE_FAIL("FOREACH local slot out of range at ip=%u", ip);
        break;
    case OP_ITER_BEGIN:
    case OP_ITER_NEXT:
        if (value[0] >= MAX_LOCALS || value[1] >= MAX_LOCALS)
            return VALIDATE_FAIL("%s local slot out of range at ip=%u",
                                 op == OP_ITER_BEGIN ? "OP_ITER_BEGIN" : "OP_ITER_NEXT", ip);
        break;
    case OP_ARITH_FMA_LLL:
        if (value[0] >= MAX_LOCALS || value[1] >= MAX_LOCALS || value[2] >= MAX_LOCALS ||
            value[3] >= MAX_LOCALS)
            return VALIDATE_FAIL("ARITH_FMA_LLL slot out of range at ip=%u", ip);
        break;
    case OP_TRY_BEGIN:
        if (value[1] >= MAX_LOCALS)
            return VALIDATE_FAIL("OP_TRY_BEGIN catch_slot=%u out of range at ip=%u", u32(value[1]),
                                 ip);
        break;
    default:
        break;
    }
    // Argument counts.
    for (u32 i = 0; i < info.operand_count; i++)
        if (info.operands[i] == OPND_ARGC && u64(value[i]) > MAX_CALL_ARGUMENTS)
            return VALIDATE_FAIL("call arg count %u exceeds MAX_CALL_ARGUMENTS=%u at ip=%u op=%s",
                                 u32(value[i]), MAX_CALL_ARGUMENTS, ip, name);
    // Builtin references.
    if (op >= OP_PUSH_BUILTIN && op <= OP_CALL5_BUILTIN) {
        u32 m = u32(value[0]), f = u32(value[1]);
        const NativeEntry* entry = builtin_entry(m, f);
        if (!entry) return VALIDATE_FAIL("invalid builtin ref mod=%u fn=%u at ip=%u", m, f, ip);
        if (op != OP_PUSH_BUILTIN && !native_entry_is_function(entry))
            return VALIDATE_FAIL("builtin ref mod=%u fn=%u is not a function at ip=%u", m, f, ip);
    }
    // Targets. Each must lie inside the code; whether it starts an instruction is checked
    // once every instruction start is known.
    switch (op) {
    case OP_CONCAT_N:
        if (value[0] < CONCAT_N_MIN || value[0] > CONCAT_N_MAX)
            return VALIDATE_FAIL("CONCAT_N operand count %u outside 2..%u at ip=%u", u32(value[0]),
                                 CONCAT_N_MAX, ip);
        break;
    case OP_JUMP:
    case OP_JUMP_IF_FALSE:
    case OP_JUMP_IF_TRUE:
    case OP_LOOP: {
        i64 target = op == OP_LOOP ? i64(ip) + consumed - value[0] : i64(ip) + consumed + value[0];
        if (target < 0 || target > i64(len))
            return VALIDATE_FAIL("jump target %d out of range at ip=%u op=%s", int(target), ip, name);
        break;
    }
    case OP_CMP_JUMP_LL:
    case OP_CMP_JUMP_LC:
    case OP_CMP_JUMP_LC32: {
        i64 target = i64(ip) + consumed + value[3];
        if (target > i64(len))
            return VALIDATE_FAIL("%s target %d out of range at ip=%u", name, int(target), ip);
        break;
    }
    case OP_JUMP_TABLE: {
        if (value[1] < value[0]) return VALIDATE_FAIL("OP_JUMP_TABLE max < min at ip=%u", ip);
        // JUMP_TABLE does not tick the time slice, so a target at or before the table would
        // make a loop the scheduler can never pre-empt; switch bodies always follow the table.
        for (u32 c = 0; c < var_count; c++) {
            u32 addr = read_u16_le(var + 2 * c);
            if (addr >= len)
                return VALIDATE_FAIL("OP_JUMP_TABLE case addr=%u out of range at ip=%u", addr, ip);
            if (addr <= ip) return VALIDATE_FAIL("OP_JUMP_TABLE case addr=%u jumps backward at ip=%u", addr, ip);
        }
        u32 addr = read_u16_le(var + 2 * var_count);
        if (addr >= len)
            return VALIDATE_FAIL("OP_JUMP_TABLE default addr=%u out of range at ip=%u", addr, ip);
        if (addr <= ip) return VALIDATE_FAIL("OP_JUMP_TABLE default addr=%u jumps backward at ip=%u", addr, ip);
        break;
    }
    case OP_TRY_BEGIN:
        if (value[0] >= len || value[2] >= len)
            return VALIDATE_FAIL("OP_TRY_BEGIN catch_ip=%u/finally_ip=%u out of range at ip=%u",
                                 u32(value[0]), u32(value[2]), ip);
        // Unwinding to the catch or finally body does not tick: a body at or before its own
        // TRY_BEGIN would make a loop the scheduler can never pre-empt. Both always follow it.
        if (value[0] <= ip || value[2] <= ip)
            return VALIDATE_FAIL("OP_TRY_BEGIN catch_ip=%u/finally_ip=%u jumps backward at ip=%u",
                                 u32(value[0]), u32(value[2]), ip);
        break;
    case OP_TRY_LEAVE:
        if (value[2] > len)
            return VALIDATE_FAIL("OP_TRY_LEAVE target=%u out of range at ip=%u", u32(value[2]), ip);
        break;
    case OP_FOREACH:
        if (value[4] > len) return VALIDATE_FAIL("FOREACH end=%u out of range at ip=%u", u32(value[4]), ip);
        // The exit jump does not tick either: the loop's end always follows its head.
        if (value[4] <= ip) return VALIDATE_FAIL("FOREACH end=%u jumps backward at ip=%u", u32(value[4]), ip);
        break;
    case OP_ITER_BEGIN:
    case OP_ITER_NEXT:
        if (value[2] > len)
            return VALIDATE_FAIL("%s target=%u out of range at ip=%u",
                                 op == OP_ITER_BEGIN ? "OP_ITER_BEGIN" : "OP_ITER_NEXT",
                                 u32(value[2]), ip);
        break;
    case OP_EXPORT:
        if (value[0] >= count || value[1] >= count)
            return VALIDATE_FAIL("OP_EXPORT const index out of range at ip=%u", ip);
        break;
    default:
        break;
    }
    return consumed;
}

// The operand-stack change of an instruction that falls through.
int stack_effect(const u8* code, u32 ip) {
    const u8 op = code[ip];
    const OpcodeInfo& info = OPCODE_TABLE[op];
    if (info.effect_kind == EFFECT_FIXED) return info.stack_effect;
    i64 n = 0;
    for (u32 i = 0, at = ip + 1; i < info.operand_count; i++) {
        OperandKind k = info.operands[i];
        if (k == OPND_COUNT16 || k == OPND_COUNT8 || k == OPND_ARGC) {
            n = read_operand(k, code + at);
            break;
        }
        at += operand_kind_size(k);
    }
    switch (info.effect_kind) {
    case EFFECT_ONE_MINUS_2N: return int(1 - 2 * n);
    case EFFECT_ONE_MINUS_N: return int(1 - n);
    case EFFECT_MINUS_ARGC: return int(-n);
    case EFFECT_ONE_MINUS_ARGC: return int(1 - n);
    default: return 0;
    }
}

}  // namespace

i32 validate_chunk(Chunk* chunk, i32 nesting) {
    if (nesting > VALIDATE_MAX_NESTING)
        return VALIDATE_FAIL("function nesting exceeds %d", VALIDATE_MAX_NESTING);
    if (!chunk) return VALIDATE_FAIL("chunk is empty");
    if (chunk->validated) return 1;
    if (!chunk->code || chunk->code_length == 0) return VALIDATE_FAIL("chunk has no code");
    if (chunk->constant_count != 0 && !chunk->constants)
        return VALIDATE_FAIL("chunk has const_count=%u but constants is empty",
                             u32(chunk->constant_count));
    if (chunk->code_length > 0x80000000u) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return 0;
    }

    if (!check_constant_hashes(chunk)) return 0;

    const u8* code = chunk->code;
    const u32 len = chunk->code_length;

    // Structural pass: opcodes, operand bytes and operand rules, instruction starts.
    WorkTable<u8> starts(len);
    if (!starts.items) return 0;
    for (u32 ip = 0; ip < len;) {
        u8 op = code[ip];
        if (op >= OPCODE_COUNT) return VALIDATE_FAIL("unknown opcode %u at ip=%u", u32(op), ip);
        u32 needed = OPCODE_TABLE[op].length - 1u;
        if (op == OP_JUMP_TABLE && u64(ip) + JUMP_TABLE_COUNT_OFFSET < len)
            needed += 2u * code[ip + JUMP_TABLE_COUNT_OFFSET];
        if (op == OP_FN_CAPTURE && u64(ip) + FN_CAPTURE_COUNT_OFFSET < len)
            needed += 3u * code[ip + FN_CAPTURE_COUNT_OFFSET];
        if (u64(ip) + 1 + needed > len)
            return VALIDATE_FAIL("bytecode truncation at ip=%u (needed %u bytes)", ip, needed);
        starts.items[ip] = 1;
        u32 consumed = check_instruction(chunk, ip);
        if (consumed == 0) return 0;
        u32 expected = instruction_length(code, len, ip);
        if (consumed != expected)
            return VALIDATE_FAIL(
                "opcode %u length mismatch (validator consumed %d, instruction_length=%d) at ip=%u",
                u32(op), int(consumed), int(expected), ip);
        ip += consumed;
    }

    // Jump targets land on instruction starts.
    for (u32 ip = 0; ip < len; ip += instruction_length(code, len, ip)) {
        if (!(OPCODE_TABLE[code[ip]].flags & OPF_BRANCH)) continue;
        i32 ok = 1;
        for_each_branch_target(code, len, ip, [&](const BranchTarget& t) {
            if (!ok) return;
            if (t.target < 0 || t.target >= i64(len))
                ok = VALIDATE_FAIL("jump target %d out of range from ip=%d", int(t.target), int(ip));
            else if (!starts.items[t.target])
                ok = VALIDATE_FAIL("jump target %d is not an instruction boundary (from ip=%d kind=%s)",
                                   int(t.target), int(ip), t.kind);
        });
        if (!ok) return 0;
    }

    // No path may run past the end of the code. The stack-depth sweep below only follows the
    // code it has reached when it passes it, so code that only a LOOP, an ITER_NEXT or a
    // finally target leads to escapes it; this pass follows every edge (fall-through, every
    // branch target, TRY_LEAVE's fall-through when no handler is open) from offset 0.
    {
        WorkTable<u8> seen(len);
        WorkTable<u32> work(len);
        if (!seen.items || !work.items) return 0;
        u32 pending = 0;
        work.items[pending++] = 0;
        seen.items[0] = 1;
        while (pending > 0) {
            const u32 ip = work.items[--pending];
            const u8 op = code[ip];
            const OpcodeInfo& info = OPCODE_TABLE[op];
            auto reach = [&](i64 target) {
                if (target >= 0 && target < i64(len) && !seen.items[target]) {
                    seen.items[target] = 1;
                    work.items[pending++] = u32(target);
                }
            };
            if (info.flags & OPF_BRANCH)
                for_each_branch_target(code, len, ip, [&](const BranchTarget& t) { reach(t.target); });
            if ((info.flags & OPF_NO_FALLTHROUGH) && op != OP_TRY_LEAVE) continue;
            const u32 next = ip + instruction_length(code, len, ip);
            if (next >= len) return VALIDATE_FAIL("code falls off end at ip=%u", ip);
            reach(next);
        }
    }

    // Stack depth: one forward sweep from depth 0 at offset 0; branch targets take the first
    // depth that reaches them, fall-through the larger one. -1 marks an unknown depth.
    WorkTable<i32> depth(len);
    if (!depth.items) return 0;
    for (u32 i = 0; i < len; i++) depth.items[i] = -1;
    depth.items[0] = 0;
    i64 deepest = 0;
    for (u32 ip = 0; ip < len; ip += instruction_length(code, len, ip)) {
        const u8 op = code[ip];
        const OpcodeInfo& info = OPCODE_TABLE[op];
        // Slot forms exist only in code rewritten while it runs, never in compiled or stored
        // bytecode; they are refused wherever they stand, reachable or not.
        if (info.flags & OPF_SLOT_FORM)
            return VALIDATE_FAIL("opcode %u not modeled in stack-depth pass at ip=%u", u32(op), ip);
        const i32 d = depth.items[ip];
        if (d < 0) continue;  // not reached
        if (info.flags & OPF_BRANCH) {
            i32 ok = 1;
            for_each_branch_target(code, len, ip, [&](const BranchTarget& t) {
                if (!ok || !t.gives_depth) return;
                i64 td = i64(d) + t.delta;
                if (td < 0) {
                    ok = VALIDATE_FAIL("stack underflow at ip=%u (op pops past empty stack)", ip);
                    return;
                }
                if (depth.items[t.target] < 0) {
                    depth.items[t.target] = i32(td);
                    if (td > deepest) deepest = td;
                }
            });
            if (!ok) return 0;
        }
        if (info.flags & OPF_NO_FALLTHROUGH) continue;
        const u32 next = ip + instruction_length(code, len, ip);
        if (next >= len) return VALIDATE_FAIL("code falls off end at ip=%u", ip);
        i64 nd = i64(d) + stack_effect(code, ip);
        if (nd < 0) return VALIDATE_FAIL("stack underflow at ip=%u (op pops past empty stack)", ip);
        if (nd > depth.items[next]) depth.items[next] = i32(nd);
        if (nd > deepest) deepest = nd;
    }

    chunk->stack_reserve = u16(deepest > 0xFFFF ? 0xFFFF : deepest);
    chunk->validated = 1;

    // Every body the chunk can call into: function constants, and the methods (and any other
    // function members) of class constants. A method body is run exactly like a function
    // body, so it passes the same gate; nothing else would ever look at it.
    for (u32 i = 0; i < chunk->constant_count; i++) {
        const Value constant = chunk->constants[i];
        if (Chunk* body = function_constant_chunk(constant)) {
            if (!validate_chunk(body, nesting + 1)) return 0;
            continue;
        }
        if (!is_class(constant)) continue;
        const ClassRecord* record = class_record(constant);
        for (u32 m = 0; m < record->member_count; m++) {
            Chunk* body = function_constant_chunk(record->members[m].value);
            if (body && !validate_chunk(body, nesting + 1)) return 0;
        }
    }
    return 1;
}

}  // namespace tarvik
