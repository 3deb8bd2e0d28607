// The JIT IR verifier: the structural check of IR read from files (every instruction fits,
// known operations and helpers, registers below 64, jumps onto instruction starts) and the
// register-class check that follows every path through well-formed IR.
#include <algorithm>
#include <cstring>
#include <vector>

#include "jit/ir.h"
#include "jit/ir_decode.h"
#include "jit/ir_effects.h"
#include "runtime/values/memory.h"

namespace tarvik {

namespace {

// The jump target of the fixed operation at p whose displacement ends at `end`: forward
// operations land at end + d, LOOP and CMP_LOOP at end - d. False for a backward
// displacement beyond the start of the IR.
bool jump_target(u8 op, u32 end, u16 d, u32* target) {
    if (op == IR_LOOP || op == IR_CMP_LOOP) {
        if (d > end) return false;
        *target = end - d;
    } else {
        *target = end + d;
    }
    return true;
}

// Growable list of u32 jump targets: capacity 16 at the first, then doubling.
struct TargetList {
    u32* items = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    ~TargetList() { counted_free(items); }
    bool add(u32 target) {
        if (count == capacity) {
            const u32 grown = capacity == 0 ? 16 : capacity * 2;
            u32* bigger = static_cast<u32*>(counted_calloc_array(grown, sizeof(u32)));
            if (!bigger) return false;
            if (count) memcpy(bigger, items, count * sizeof(u32));
            counted_free(items);
            items = bigger;
            capacity = grown;
        }
        items[count++] = target;
        return true;
    }
};

}  // namespace

i32 verify_jit_ir(const u8* ir, u32 length, u8* registers) {
    if (registers) *registers = 0;
    if (!ir || length == 0) return 0;
    u8* starts = static_cast<u8*>(counted_calloc(i64(length)));
    if (!starts) return 0;
    TargetList targets;
    i32 highest = -1;
    bool ok = true;
    auto see = [&](u8 r) {
        if (r > highest) highest = r;
    };
    for (u32 p = 0; ok && p < length;) {
        starts[p] = 1;
        const u8 op = ir[p];
        if (op >= JIT_OP_COUNT) {
            ok = false;
            break;
        }
        if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) {
            JitCallOperands call;
            if (!jit_decode_call(ir, length, p, &call)) {
                ok = false;
                break;
            }
            see(call.dst);
            if (op == IR_OBJCALL) see(call.object);
            for (u32 i = 0; i < call.argc; i++) see(call.args[i]);
            p += call.length;
            continue;
        }
        u32 at = p + 1;
        u8 last_byte = 0;
        for (u8 kind : JIT_OP_TABLE[op].kinds) {
            if (kind == JIT_KIND_NONE) break;
            const u32 size = JIT_KIND_SIZES[kind];
            if (u64(at) + size > length) {
                ok = false;
                break;
            }
            if (kind == JIT_KIND_IREG || kind == JIT_KIND_FREG) see(ir[at]);
            if (kind == JIT_KIND_U8) last_byte = ir[at];
            if (kind == JIT_KIND_D16) {
                u32 target;
                if (!jump_target(op, at + 2, jit_read_u16(ir + at), &target) || !targets.add(target)) {
                    ok = false;
                    break;
                }
            }
            at += size;
        }
        if (!ok) break;
        if ((op == IR_HELPER2 || op == IR_HELPER3 || op == IR_HELPER4) && last_byte > JIT_IR_MAX_HELPER) ok = false;
        p = at;
    }
    for (u32 i = 0; ok && i < targets.count; i++) {
        const u32 t = targets.items[i];
        if (t > length || (t < length && !starts[t])) ok = false;
    }
    counted_free(starts);
    if (!ok || highest >= i32(JIT_IR_MAX_REGISTERS)) return 0;
    if (registers) *registers = u8(highest + 1);
    return 1;
}

// ---- Register classes ------------------------------------------------------------------
//
// The class of a register at a point of the IR is the set of what its writers on the paths
// to that point can have left in it, one bit each. Register r of the int file and register r
// of the float file are two registers, with a class each (the float file's at r + 64). A read is accepted when every bit of the
// set is one the read takes; the sets of the paths that meet at a jump target are joined.

namespace {

enum : u8 {
    CLASS_UNSET = 0x01,  // no writer on some path (parameters excepted)
    CLASS_ZERO = 0x02,   // the word 0: an int, and the null Value releases and retains skip
    CLASS_INT = 0x04,    // an untagged int, bool or char
    CLASS_REF = 0x08,    // a Value
    CLASS_FLOAT = 0x10,  // a double (a float register)
    CLASS_OPEN = 0x20,   // decided by the code generator: script-call results, mixed parameters
};

// What each kind of read takes.
constexpr u8 TAKES_INT = CLASS_UNSET | CLASS_ZERO | CLASS_INT | CLASS_OPEN;
constexpr u8 TAKES_WORD = CLASS_UNSET | CLASS_ZERO | CLASS_INT | CLASS_REF | CLASS_OPEN;
constexpr u8 TAKES_REF = CLASS_REF | CLASS_OPEN;
constexpr u8 TAKES_REF_OR_ZERO = CLASS_ZERO | CLASS_REF | CLASS_OPEN;
constexpr u8 TAKES_FLOAT = CLASS_UNSET | CLASS_FLOAT | CLASS_OPEN;

// The arguments and the result of each helper of the helper table, by helper number: how
// many arguments it reads, what it takes of each, the class of its result (CLASS_UNSET: the
// class of its first argument, as a retain gives back what it was given). Arguments beyond
// `argc` are ignored by the helper and read as words.
// How a helper reads its arguments and the class of what it gives back, from the helper table's
// rows (CLASS_UNSET: the class of its first argument, which it hands back).
struct HelperUse {
    u8 argc;
    u8 takes[4];
    u8 result;
};
constexpr u8 takes_of_helper_argument(u8 argument) {
    switch (argument) {
    case JIT_HELPER_ARG_INT: return TAKES_INT;
    case JIT_HELPER_ARG_ADDRESS: return TAKES_WORD;
    case JIT_HELPER_ARG_VALUE: case JIT_HELPER_ARG_LIVE: return TAKES_REF;
    default: return TAKES_REF_OR_ZERO;  // HELD, RELEASE
    }
}
constexpr u8 class_of_helper_result(u8 result) {
    switch (result) {
    case JIT_HELPER_RESULT_INT: case JIT_HELPER_RESULT_RELEASED: return CLASS_INT;
    case JIT_HELPER_RESULT_RETAINED: return CLASS_UNSET;
    default: return CLASS_REF;
    }
}
constexpr auto HELPER_USES = [] {
    struct {
        HelperUse of[JIT_HELPER_COUNT];
        const HelperUse& operator[](u32 i) const { return of[i]; }
    } table{};
    for (u32 h = 0; h < JIT_HELPER_COUNT; h++) {
        const JitHelperRow& row = JIT_HELPER_ROWS[h];
        table.of[h].argc = row.argc;
        for (u32 i = 0; i < row.argc; i++) table.of[h].takes[i] = takes_of_helper_argument(row.arguments[i]);
        table.of[h].result = class_of_helper_result(row.result);
    }
    return table;
}();

// The class a declared TypeMask gives a parameter, and what RET takes for a return type.
u8 class_of_mask(u32 mask) {
    const u32 m = mask & ~u32(TYPE_OPTIONAL);
    constexpr u32 SCALAR = TYPE_CHAR | TYPE_INT | TYPE_BOOL;
    if (mask == TYPE_ANY || m == 0) return CLASS_OPEN;
    if (m & TYPE_ARRAY) return CLASS_REF;  // a typed array: its element type rides in the low bits
    if (m == TYPE_FLOAT) return CLASS_FLOAT;
    if ((m & ~SCALAR) == 0) return CLASS_INT;
    if ((m & (SCALAR | TYPE_FLOAT | TYPE_NIL)) == 0) return CLASS_REF;
    return CLASS_OPEN;
}
u8 takes_of_class(u8 cls) {
    switch (cls) {
    case CLASS_FLOAT: return TAKES_FLOAT;
    case CLASS_INT: return TAKES_INT;
    case CLASS_REF: return TAKES_REF;
    default: return TAKES_WORD;
    }
}

u8 takes_of_operand(JitOperand use) {
    switch (use) {
    case JIT_OPND_INT: return TAKES_INT;
    case JIT_OPND_WORD: return TAKES_WORD;
    case JIT_OPND_REF: return TAKES_REF;
    case JIT_OPND_FLOAT: return TAKES_FLOAT;
    default: return 0;
    }
}

// Jump targets that carry a joined state are at most this many: far beyond what a function
// of at most 64 registers lowers to, and a bound on the check's memory (64 bytes each).
constexpr u32 MAX_CHECKED_TARGETS = 65536;
// Passes over the IR before the classes must have settled: each pass carries the classes once
// around every loop, so this bounds the nesting the check follows.
constexpr u32 MAX_CLASS_PASSES = 64;
// The classes of both register files: the int file's at 0..63, the float file's at 64..127.
constexpr u32 FLOAT_FILE = JIT_IR_MAX_REGISTERS;
constexpr u32 CLASS_SLOTS = 2 * JIT_IR_MAX_REGISTERS;

struct ClassCheck {
    const JitIrDecoded& rows;
    const u8* ir;
    const JitIrSignature& signature;
    std::vector<u32> targets;       // rows jumped to: sorted, distinct
    std::vector<u8> joined;         // CLASS_SLOTS classes per target; all 0 while no path reached it
    u8 now[CLASS_SLOTS];            // the classes at the current instruction (the float file's from 64)
    u32 used = JIT_IR_MAX_REGISTERS;  // registers the IR names (of either file)
    bool reached = false;           // the current instruction lies on a path from the entry
    bool changed = false;           // a joined state grew in this pass

    ClassCheck(const JitIrDecoded& decoded, const JitIrSignature& declared)
        : rows(decoded), ir(decoded.ir), signature(declared) {}

    i64 target_index(u32 target) const {
        const auto it = std::lower_bound(targets.begin(), targets.end(), target);
        return it != targets.end() && *it == target ? i64(it - targets.begin()) : -1;
    }

    // Joins the current classes into the state of a jump target (the end needs none).
    void flow_to(u32 target) {
        const i64 k = target_index(target);
        if (k < 0) return;
        u8* state = &joined[size_t(k) * CLASS_SLOTS];
        // The registers the IR names, in both files (the others stay as they started).
        for (u32 file = 0; file < CLASS_SLOTS; file += FLOAT_FILE)
            for (u32 r = file; r < file + used; r++) {
                const u8 grown = state[r] | now[r];
                if (grown != state[r]) {
                    state[r] = grown;
                    changed = true;
                }
            }
    }

    bool read(u32 reg, u8 takes) const { return (now[reg] & ~takes) == 0; }
    // The slot of an operand's register: the float file's from 64.
    static u32 slot(u8 reg, bool float_file) { return float_file ? FLOAT_FILE + reg : reg; }

    // Checks and applies one instruction of a reached path; false when a read is refused.
    bool step(const JitIrRow& row) {
        const u8 op = row.code;
        if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) return call(jit_row_call(row));
        const u32 p = row.at;
        const JitOpOperands& uses = JIT_OP_OPERANDS[op];
        const u8* operand[6];
        u32 at = p + 1;
        u8 last_u8 = 0;
        i64 immediate = 0;
        u8 ref_class = CLASS_REF;  // what a Value destination writes: a CONST of an immediate writes none
        for (u32 i = 0; i < uses.count; i++) {
            operand[i] = ir + at;
            const JitOpKind kind = jit_operand_kind(uses.operands[i]);
            if (kind == JIT_KIND_U8) last_u8 = ir[at];
            if (kind == JIT_KIND_I8) immediate = int8_t(ir[at]);
            if (kind == JIT_KIND_U64) immediate = i64(jit_read_u64(ir + at));
            at += JIT_KIND_SIZES[kind];
        }
        if (op == IR_CONST && signature.constants) {
            const u32 index = u32(operand[1][0]) | (u32(operand[2][0]) << 8);
            if (index >= signature.constant_count) return false;
            if (!is_ptr(signature.constants[index])) ref_class = CLASS_INT;
        }
        const HelperUse* helper = nullptr;
        u32 helper_arg = 0;
        if (op == IR_HELPER2 || op == IR_HELPER3 || op == IR_HELPER4) {
            helper = &HELPER_USES[last_u8];
            if (helper->argc > u32(op - IR_HELPER2 + 2)) return false;  // an argument the helper reads is missing
        }
        // Reads first: an operation may write a register it reads.
        u8 copied = CLASS_UNSET;
        const u8 return_class = class_of_mask(signature.return_mask);
        for (u32 i = 0; i < uses.count; i++) {
            const JitOperand use = uses.operands[i];
            const bool float_file =
                jit_operand_kind(use) == JIT_KIND_FREG || (use == JIT_OPND_RET && return_class == CLASS_FLOAT);
            const u32 reg = slot(*operand[i], float_file);
            u8 takes = takes_of_operand(uses.operands[i]);
            if (uses.operands[i] == JIT_OPND_RET) takes = takes_of_class(return_class);
            if (uses.operands[i] == JIT_OPND_HELPER_ARG) {
                takes = helper_arg < helper->argc ? helper->takes[helper_arg] : TAKES_WORD;
                if (helper_arg == 0) copied = now[reg];
                helper_arg++;
            }
            if (takes && !read(reg, takes)) return false;
            if (uses.operands[i] == JIT_OPND_WORD) copied = now[reg];
        }
        for (u32 i = 0; i < uses.count; i++) {
            const u32 reg = slot(*operand[i], jit_operand_kind(uses.operands[i]) == JIT_KIND_FREG);
            switch (uses.operands[i]) {
            case JIT_OPND_DST_INT: now[reg] = CLASS_INT; break;
            case JIT_OPND_DST_OWNED: case JIT_OPND_DST_FIELD: case JIT_OPND_DST_CONST: now[reg] = ref_class; break;
            case JIT_OPND_DST_FLOAT: now[reg] = CLASS_FLOAT; break;
            case JIT_OPND_DST_IMM: now[reg] = immediate == 0 ? CLASS_ZERO : CLASS_INT; break;
            case JIT_OPND_DST_COPY: now[reg] = copied; break;
            case JIT_OPND_DST_ZERO: now[reg] = CLASS_ZERO; break;
            case JIT_OPND_DST_HELPER: now[reg] = helper->result == CLASS_UNSET ? copied : helper->result; break;
            default: break;
            }
        }
        if (row.target >= 0) flow_to(u32(row.target));
        if (op == IR_JUMP || op == IR_LOOP || op == IR_RET || op == IR_RET_NIL) reached = false;
        return true;
    }

    bool call(const JitCallOperands& c) {
        if (c.op == IR_CALL_GENERIC) {
            for (u32 i = 0; i < c.argc; i++) {
                u8 takes;
                switch (c.arg_kinds[i]) {
                case JIT_ARG_VALUE: takes = TAKES_REF; break;
                case JIT_ARG_INT: case JIT_ARG_BOOL: case JIT_ARG_CHAR: takes = TAKES_INT; break;
                case JIT_ARG_FLOAT: takes = TAKES_FLOAT; break;
                default: return false;  // no such argument kind: nothing tells what the register holds
                }
                if (!read(slot(c.args[i], c.arg_kinds[i] == JIT_ARG_FLOAT), takes)) return false;
            }
            now[slot(c.dst, c.result_kind == JIT_RESULT_FLOAT)] = c.result_kind == JIT_RESULT_INT     ? CLASS_INT
                                                                  : c.result_kind == JIT_RESULT_FLOAT ? CLASS_FLOAT
                                                                  : c.result_kind == JIT_RESULT_VALUE ? CLASS_REF
                                                                                                      : CLASS_OPEN;
            return true;
        }
        // Script calls: each argument is passed by the callee's declared parameter type, which
        // the code generator resolves (a float parameter takes a float register).
        if (c.op == IR_OBJCALL && !read(c.object, TAKES_REF)) return false;
        // Their files too are the code generator's to resolve: either file may hold an argument,
        // and the result may land in either.
        for (u32 i = 0; i < c.argc; i++)
            if (!read(c.args[i], TAKES_WORD) || !read(slot(c.args[i], true), TAKES_FLOAT)) return false;
        now[c.dst] = CLASS_OPEN;
        now[slot(c.dst, true)] = CLASS_OPEN;
        return true;
    }

    // One pass over the IR in offset order; false when a read is refused.
    bool pass() {
        changed = false;
        for (u32 r = 0; r < CLASS_SLOTS; r++) now[r] = CLASS_UNSET;
        // A float parameter arrives in the float file; a parameter of mixed types is decided by
        // the code generator, in either.
        for (u32 i = 0; i < signature.arity && i < JIT_IR_MAX_REGISTERS; i++) {
            const u8 cls = class_of_mask(signature.param_masks[i]);
            if (cls == CLASS_FLOAT || cls == CLASS_OPEN) now[FLOAT_FILE + i] = cls;
            if (cls != CLASS_FLOAT) now[i] = cls;
        }
        reached = true;
        size_t next_target = 0;
        for (u32 k = 0; k < rows.rows.size(); k++) {
            if (next_target < targets.size() && targets[next_target] == k) {
                if (reached) flow_to(k);
                const u8* state = &joined[next_target * CLASS_SLOTS];
                reached = state[0] != 0;
                memcpy(now, state, CLASS_SLOTS);
                next_target++;
            }
            if (reached && !step(rows.rows[k])) return false;
        }
        return true;
    }
};

}  // namespace

bool verify_jit_ir_classes(const u8* ir, u32 length, const JitIrSignature& signature) {
    JitIrDecoded decoded;
    return jit_ir_decode(ir, length, &decoded) && verify_jit_ir_classes(decoded, signature);
}

bool verify_jit_ir_classes(const JitIrDecoded& ir, const JitIrSignature& signature) {
    if (ir.registers > JIT_IR_MAX_REGISTERS) return false;
    if (signature.arity > 0 && !signature.param_masks) return false;
    ClassCheck check(ir, signature);
    check.used = std::max<u32>(ir.registers, signature.arity);
    for (const JitIrRow& row : ir.rows)
        if (row.target >= 0 && u32(row.target) < ir.rows.size()) check.targets.push_back(u32(row.target));
    std::sort(check.targets.begin(), check.targets.end());
    check.targets.erase(std::unique(check.targets.begin(), check.targets.end()), check.targets.end());
    if (check.targets.size() > MAX_CHECKED_TARGETS) return false;
    check.joined.assign(check.targets.size() * CLASS_SLOTS, 0);
    for (u32 passes = 0; passes < MAX_CLASS_PASSES; passes++) {
        if (!check.pass()) return false;
        if (!check.changed) return true;
    }
    return false;
}

}  // namespace tarvik
