// The safety check of JIT IR from files (see ir_safety.h).
#include "jit/ir_safety.h"

#include <algorithm>
#include <cstring>

#include "jit/builtins.h"
#include "jit/ir_effects.h"
#include "jit/intrinsics.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/exec/call.h"
#include "runtime/kinds/function.h"
#include "runtime/natives/registry.h"

namespace tarvik {

namespace {

// What a register of the int file can hold, one bit each; a register's set is what the writers
// on the paths to a point can have left in it. (A register of the float file holds a double or
// was not written on some path: State::floats.)
enum : u16 {
    K_UNSET = 1 << 0,   // nothing written on some path
    K_ZERO = 1 << 1,    // the word 0: the int 0 and the null Value
    K_INT = 1 << 2,     // an untagged int, bool or char
    K_IMM = 1 << 4,     // an immediate Value (tagged int, bool or char)
    K_NIL = 1 << 5,     // the nil cell (count 0, never counted)
    K_STR = 1 << 6,     // a string cell
    K_ARR = 1 << 7,     // an array whose items are Values
    K_FARR = 1 << 8,    // an array of raw doubles
    K_BLK = 1 << 9,     // a block cell
    K_INST = 1 << 10,   // an instance cell
    K_CELL = 1 << 11,   // any other cell
    K_STALE = 1 << 12,  // a reference that may have been released
};
constexpr u16 K_COUNTED = K_STR | K_ARR | K_FARR | K_BLK | K_INST | K_CELL;
constexpr u16 K_CELLS = K_NIL | K_COUNTED;
constexpr u16 K_VALUES = K_ZERO | K_IMM | K_CELLS;
constexpr u16 K_ANY_VALUE = K_VALUES;        // a field's value, a call's result: any Value
// What an int or a double operand may hold: a register not written on every path to its read
// holds whatever the machine register held (an address, say), so it is no operand.
constexpr u16 K_SCALAR = K_ZERO | K_INT;

// Whose a reference is.
enum : u8 {
    O_OWNED = 1,     // the function holds a reference of its own (identity `id`)
    O_BORROWED = 2,  // held by someone else for the whole call: a parameter, a constant
    O_FIELD = 4,     // held by a field: gone once anything may have run script code
};

// What is known of an int's range.
enum : u8 {
    N_NONNEGATIVE = 1,  // at least 0
    N_BELOW_2_32 = 2,   // below 2^32 (a count, or less than one)
};

struct Reg {
    u16 kinds;
    u8 own;
    u8 known;  // `value` is the register's int on every path
    u16 id;    // O_OWNED: the row + 1 that made the reference (joined identities are united)
    u8 range;  // N_* of an int
    i64 value;
};

// A (container, index) pair whose index lies inside the container, or a register holding a
// container's count. Stale: it held, then something ran that may have changed the container's
// count; an access then tests it again at run time.
struct Pair {
    u8 container;
    u8 index;     // the index register, the constant, or the register holding the count
    u8 constant;  // index is the constant itself
    u8 stale;
};
constexpr u32 MAX_PAIRS = 24;
constexpr u32 MAX_LENGTHS = 8;

struct State {
    Reg r[JIT_IR_MAX_REGISTERS];  // the int file
    u64 floats;                   // the float file: a bit per register written on every path here
    Pair pairs[MAX_PAIRS];
    u8 pair_count;
    Pair lengths[MAX_LENGTHS];  // index: the register holding the container's count
    u8 length_count;
    // A register-form bounds check of the row before, translated together with this row's
    // access: it holds for that access only (the index it checked is counted from the end).
    u8 fused;
    u8 fused_container;
    u8 fused_index;
};

constexpr Reg UNSET_REG = {K_UNSET, 0, 0, 0, 0, 0};

bool is_reference_mask(u32 m) {
    return m == TYPE_STRING || m == TYPE_OBJECT || m == TYPE_INSTANCE || (m & (TYPE_ARRAY | TYPE_BLOCK)) != 0;
}
u32 plain(u32 mask) { return mask == TYPE_ANY ? TYPE_ANY : mask & ~u32(TYPE_OPTIONAL); }

// The kinds of a parameter of a declared mask (jit_file_param_mask holds).
u16 kinds_of_param(u32 mask) {
    const u32 m = plain(mask);
    switch (m) {
    case TYPE_INT: case TYPE_BOOL: case TYPE_CHAR: return K_INT;
    case TYPE_STRING: return K_STR;
    case TYPE_BLOCK: return K_BLK;
    case TYPE_STRING | TYPE_BLOCK: return K_STR | K_BLK;
    case TYPE_INSTANCE: return K_INST;
    case TYPE_ARRAY | TYPE_FLOAT: return K_FARR;
    default: return K_ARR;  // an array of int, char or bool
    }
}

// The kinds a compiled callee's entry takes for a reference parameter.
u16 kinds_of_argument(u32 mask) { return kinds_of_param(mask); }

// The kinds a native's argument check lets through for a parameter mask (a Value only).
u16 kinds_native_takes(u32 mask) {
    const u32 m = mask & ~u32(TYPE_OPTIONAL);
    if (m == 0) return K_VALUES & ~K_ZERO;
    u16 k = K_NIL;
    if (m & TYPE_STRING) k |= K_STR;
    if (m & TYPE_ARRAY) k |= K_ARR | K_FARR;
    if (m & TYPE_BLOCK) k |= K_BLK;
    if (m & TYPE_INSTANCE) k |= K_INST;
    if (m & (TYPE_INT | TYPE_BOOL | TYPE_CHAR)) k |= K_IMM;
    return k;
}

// The kinds of a pool constant.
u16 kinds_of_constant(Value v) {
    if (v == 0) return K_ZERO;
    if (!is_ptr(v)) return K_IMM;
    const HeapCell* c = as_cell(v);
    if (c->type == TYPE_NIL) return K_NIL;
    if (c->type == TYPE_STRING) return K_STR;
    if (c->type & TYPE_ARRAY) return (c->flags & CELL_TYPED) ? K_FARR : K_ARR;
    if (c->type == TYPE_BLOCK) return K_BLK;
    if (c->type == TYPE_INSTANCE) return K_INST;
    return K_CELL;
}

// Bytecode that reaches its receiver (the operations on `this`).
bool bytecode_reads_this(const u8* code, u32 length) {
    for (u32 ip = 0; ip < length;) {
        const u32 n = instruction_length(code, length, ip);
        if (n == 0) return false;
        switch (code[ip]) {
        case OP_GET_THIS_PROP: case OP_SET_THIS_PROP: case OP_THIS_ARITH_L: case OP_THIS_ARITH_C:
        case OP_THIS_INVOKE: case OP_BIND_THIS: case OP_SUPER: case OP_GET_THIS_SLOT: case OP_SET_THIS_SLOT:
        case OP_GET_THIS_CONST: case OP_THIS_ARITH_SLOT_L: case OP_THIS_ARITH_SLOT_C: case OP_THIS_INVOKE_SLOT:
        case OP_GET_THIS_ARR_L: case OP_GET_THIS_ARR_SLOT_L: case OP_SUPER_INVOKE:
            return true;
        default: break;
        }
        ip += n;
    }
    return false;
}

// The element accesses: the kind of container each takes and where its operands lie.
struct Access {
    bool is_access;
    u8 container;  // operand position of the container
    u8 guard;      // JitGuardKind the container must pass
    u16 kinds;     // the kinds that pass it
    bool constant; // the index operand is a constant
    bool store;
};
Access access_of(u8 code) {
    switch (code) {
    case IR_LOAD_ARR: return {true, 1, JIT_GUARD_VALUE_ARRAY, K_ARR, false, false};
    case IR_LOAD_ARRC: return {true, 1, JIT_GUARD_VALUE_ARRAY, K_ARR, true, false};
    case IR_STORE_ARR: case IR_STORE_CARR: case IR_STORE_BARR:
        return {true, 0, JIT_GUARD_VALUE_ARRAY, K_ARR, false, true};
    case IR_STORE_ARRC: case IR_STORE_CARRC: case IR_STORE_BARRC:
        return {true, 0, JIT_GUARD_VALUE_ARRAY, K_ARR, true, true};
    case IR_LOAD_FARR: return {true, 1, JIT_GUARD_FLOAT_ARRAY, K_FARR, false, false};
    case IR_LOAD_FARRC: return {true, 1, JIT_GUARD_FLOAT_ARRAY, K_FARR, true, false};
    case IR_STORE_FARR: return {true, 0, JIT_GUARD_FLOAT_ARRAY, K_FARR, false, true};
    case IR_STORE_FARRC: return {true, 0, JIT_GUARD_FLOAT_ARRAY, K_FARR, true, true};
    case IR_LOAD_STR: return {true, 1, JIT_GUARD_STRING, K_STR, false, false};
    case IR_LOAD_STRC: return {true, 1, JIT_GUARD_STRING, K_STR, true, false};
    case IR_STORE_STR: return {true, 0, JIT_GUARD_WRITABLE_STRING, K_STR, false, true};
    case IR_STORE_STRC: return {true, 0, JIT_GUARD_WRITABLE_STRING, K_STR, true, true};
    default: return {false, 0, 0, 0, false, false};
    }
}

// Jump targets that carry a joined state are at most this many (the IR the code generator
// takes is at most JIT_IR_MAX_COMPILE_BYTES long).
constexpr u32 MAX_PASSES = 64;

struct FileCheck {
    const JitIrDecoded& d;
    const JitFileFunction& fn;
    std::vector<i32> slot_of_row;  // per row: its joined state's index, -1 when no jump lands there
    std::vector<State> joined;
    std::vector<u8> joined_reached;
    std::vector<u16> parent;       // identities united at joins
    State now{};
    bool reached = false;
    bool changed = false;
    u32 used = 0;                  // registers the IR names: the others stay unwritten
    std::vector<JitIrGuard> asked; // the guards of the current pass
    bool receiver_ok = false;
    u32 prologue_rows = 0;         // the leading IMM8 r, 0 that clear the owned locals
    bool nil_result_ok = false;    // the declared result can be nil
    bool end_reached = false;      // a path of this pass runs off the end of the IR
    std::vector<JitRegOperand> operands;  // the register operands of the row being checked
    u8 row_effects = 0;            // its JitEffect bits
    bool row_effects_applied = false;
    // The error exits by row: those that may leave before the row runs, and those that may
    // leave once it has (what each releases besides the owned locals).
    std::vector<std::vector<u64>> exits_before, exits_after;

    FileCheck(const JitIrDecoded& decoded, const JitFileFunction& function) : d(decoded), fn(function) {}

    u16 find(u16 id) {
        while (id != 0 && parent[id] != id) {
            parent[id] = parent[parent[id]];
            id = parent[id];
        }
        return id;
    }
    u16 unite(u16 a, u16 b) {
        a = find(a);
        b = find(b);
        if (a == 0 || a == b) return b;
        if (b == 0) return a;
        parent[b] = a;
        return a;
    }

    // ---- Joining -------------------------------------------------------------------------

    static bool same_pair(const Pair& x, const Pair& y) {
        return x.container == y.container && x.index == y.index && x.constant == y.constant;
    }

    // A state's copy: the registers the IR names, the lists and the fused check.
    void copy_state(State* to, const State& from) const {
        memcpy(to->r, from.r, used * sizeof(Reg));
        to->floats = from.floats;
        to->pair_count = from.pair_count;
        memcpy(to->pairs, from.pairs, from.pair_count * sizeof(Pair));
        to->length_count = from.length_count;
        memcpy(to->lengths, from.lengths, from.length_count * sizeof(Pair));
        to->fused = from.fused;
        to->fused_container = from.fused_container;
        to->fused_index = from.fused_index;
    }

    // Joins the current state into a jump target's state.
    void flow_to(u32 target_row) {
        if (target_row >= d.rows.size()) {  // the IR end: the shared exit's state was checked
            end_reached = true;
            return;
        }
        const i32 slot = slot_of_row[target_row];
        State& into = joined[size_t(slot)];
        if (!joined_reached[size_t(slot)]) {
            copy_state(&into, now);
            into.fused = 0;
            joined_reached[size_t(slot)] = 1;
            changed = true;
            return;
        }
        for (u32 r = 0; r < used; r++) {
            Reg& a = into.r[r];
            const Reg& b = now.r[r];
            Reg m = a;
            m.kinds = a.kinds | b.kinds;
            m.own = a.own | b.own;
            m.known = a.known && b.known && a.value == b.value;
            if (!m.known) m.value = 0;
            m.range = a.range & b.range;
            if (a.id != 0 && b.id != 0) m.id = unite(a.id, b.id);
            else m.id = a.id != 0 ? find(a.id) : find(b.id);
            if (m.kinds != a.kinds || m.own != a.own || m.known != a.known || m.id != a.id || m.range != a.range ||
                m.value != a.value) {
                a = m;
                changed = true;
            }
        }
        if ((into.floats & now.floats) != into.floats) {
            into.floats &= now.floats;
            changed = true;
        }
        if (join_pairs(into.pairs, &into.pair_count, now.pairs, now.pair_count)) changed = true;
        if (join_pairs(into.lengths, &into.length_count, now.lengths, now.length_count)) changed = true;
    }

    // Keeps the pairs both lists hold, stale where either is; true when `into` changed.
    static bool join_pairs(Pair* into, u8* count, const Pair* other, u8 other_count) {
        bool grew = false;
        u8 kept = 0;
        for (u32 p = 0; p < *count; p++) {
            const Pair* found = nullptr;
            for (u32 q = 0; q < other_count && !found; q++)
                if (same_pair(into[p], other[q])) found = &other[q];
            if (!found) {
                grew = true;
                continue;
            }
            Pair joined = into[p];
            if (found->stale && !joined.stale) {
                joined.stale = 1;
                grew = true;
            }
            into[kept++] = joined;
        }
        *count = kept;
        return grew;
    }

    // ---- Reads ---------------------------------------------------------------------------

    // Written on every path here, and not released.
    bool readable(u8 r) const { return !(now.r[r].kinds & (K_STALE | K_UNSET)); }
    bool scalar(u8 r) const { return (now.r[r].kinds & ~K_SCALAR) == 0; }
    // A register of the float file written on every path here.
    bool dbl(u8 r) const { return r < JIT_IR_MAX_REGISTERS && (now.floats >> r & 1) != 0; }
    // A Value: no int, double, unwritten register or released reference.
    bool value(u8 r) const { return (now.r[r].kinds & ~K_VALUES) == 0; }

    // The register must hold one of `kinds`; when it may hold other Values too, a guard of `kind`
    // before `row` tests it (and afterwards it holds what passed).
    bool need(u32 row, u8 r, u16 kinds, u8 kind, u32 mask = 0) {
        Reg& x = now.r[r];
        if ((x.kinds & ~kinds) == 0) return true;
        // A register that can never hold what is asked (a string where an array is read) is no
        // case for a test at run time.
        if (!value(r) || (x.kinds & kinds) == 0) return false;
        asked.push_back({row, r, kind, mask});
        x.kinds &= kinds;
        return true;
    }

    // A Value other than the null word (a null Value the runtime would take as a pointer).
    bool live(u32 row, u8 r) { return value(r) && need(row, r, K_VALUES & ~K_ZERO, JIT_GUARD_NOT_NULL); }

    // ---- Writes --------------------------------------------------------------------------

    static void forget(Pair* list, u8* count, u8 r) {
        u8 kept = 0;
        for (u32 p = 0; p < *count; p++) {
            const Pair& q = list[p];
            if (q.container == r || (!q.constant && q.index == r)) continue;
            list[kept++] = q;
        }
        *count = kept;
    }
    void forget_pairs_of(u8 r) {
        forget(now.pairs, &now.pair_count, r);
        forget(now.lengths, &now.length_count, r);
    }
    void set(u8 r, Reg v) {
        forget_pairs_of(r);
        now.r[r] = v;
    }
    void set_int(u8 r, u8 range = 0) { set(r, {K_INT, 0, 0, 0, range, 0}); }
    void set_float(u8 r) { now.floats |= u64(1) << r; }
    void set_constant(u8 r, i64 v) {
        const u8 range = v < 0 ? 0 : v < (i64(1) << 32) ? N_NONNEGATIVE | N_BELOW_2_32 : N_NONNEGATIVE;
        set(r, {u16(v == 0 ? K_ZERO : K_INT), 0, 1, 0, range, v});
    }
    void set_owned(u8 r, u16 kinds, u32 row) {
        // Every reference the row makes has its identity: one released ends them all.
        set(r, {kinds, O_OWNED, 0, u16(row + 1), 0, 0});
    }
    // Adds (or refreshes) a pair; the oldest goes when the list is full.
    static void add(Pair* list, u8* count, u32 limit, Pair pair) {
        for (u32 p = 0; p < *count; p++)
            if (same_pair(list[p], pair)) {
                list[p].stale = list[p].stale && pair.stale;
                return;
            }
        if (*count == limit) {
            for (u32 p = 1; p < limit; p++) list[p - 1] = list[p];
            (*count)--;
        }
        list[(*count)++] = pair;
    }
    void add_pair(u8 container, u8 index, bool constant, bool stale = false) {
        add(now.pairs, &now.pair_count, MAX_PAIRS, {container, index, u8(constant), u8(stale)});
    }

    // What `a < b` (signed) tells, where it holds: a stays below b's bound, and a non-negative
    // a below a register holding a container's count indexes the container.
    void less_than(State& st, u8 a, u8 b) {
        if (st.r[b].range & N_BELOW_2_32) st.r[a].range |= N_BELOW_2_32;
        if (!(st.r[a].range & N_NONNEGATIVE)) return;
        for (u32 p = 0; p < st.length_count; p++) {
            const Pair& l = st.lengths[p];
            if (l.index == b)
                add(st.pairs, &st.pair_count, MAX_PAIRS, {l.container, a, 0, l.stale});
        }
    }
    void condition_holds(State& st, u8 a, u8 b, u8 cc) {
        if (cc == JIT_LT) less_than(st, a, b);
        if (cc == JIT_GT) less_than(st, b, a);
    }

    // Anything that may run script code (a call, a release, a store that releases what it
    // overwrites): arrays may have shrunk, what a field held may be gone, and a block may have
    // become a string in place (the one change of kind a cell undergoes).
    void may_run() {
        for (u32 p = 0; p < now.pair_count; p++) now.pairs[p].stale = 1;
        for (u32 p = 0; p < now.length_count; p++) now.lengths[p].stale = 1;
        for (u32 r = 0; r < used; r++) {
            Reg& x = now.r[r];
            if (x.own & O_FIELD) {
                x = {K_STALE, 0, 0, 0, 0, 0};
                continue;
            }
            if (x.kinds & K_BLK) x.kinds |= K_STR;
        }
    }

    // The reference in `r` is released: every register holding it holds nothing usable.
    void released(u8 r) {
        const u16 id = find(now.r[r].id);
        if (id == 0) return;
        for (u32 r = 0; r < used; r++)
            if ((now.r[r].own & O_OWNED) && find(now.r[r].id) == id) now.r[r] = {K_STALE, 0, 0, 0, 0, 0};
    }

    // ---- The registers the exits release -------------------------------------------------

    // Each register of `registers` holds nothing counted or a reference the function owns,
    // and no two of them the same reference: releasing all of them releases only what is the
    // function's own, once.
    bool releases_fit(u64 registers) {
        if (registers == 0) return true;
        u16 seen[JIT_IR_MAX_REGISTERS];
        u32 count = 0;
        for (u32 r = 0; r < JIT_IR_MAX_REGISTERS; r++) {
            if (!(registers >> r & 1)) continue;
            if (r >= used) return false;
            const Reg& x = now.r[r];
            if ((x.kinds & ~(K_ZERO | K_IMM | K_CELLS)) != 0) return false;
            if (x.own & (O_BORROWED | O_FIELD)) return false;
            if ((x.kinds & K_COUNTED) && !(x.own & O_OWNED)) return false;
            if (x.own & O_OWNED) {
                const u16 id = find(x.id);
                for (u32 i = 0; i < count; i++)
                    if (seen[i] == id) return false;  // two of them would release one reference
                seen[count++] = id;
            }
        }
        return true;
    }
    // The shared exit releases the owned locals.
    bool owned_locals_fit() { return releases_fit(fn.owned_locals); }
    // An error exit releases its temporaries, then the owned locals.
    bool exits_fit(const std::vector<u64>& exits) {
        for (u64 temps : exits)
            if ((temps & fn.owned_locals) != 0 || !releases_fit(temps | fn.owned_locals)) return false;
        return true;
    }

    // ---- One instruction -----------------------------------------------------------------

    bool receiver() const { return receiver_ok; }

    // 2: the index lies inside the container; 1: it did once (a bounds guard tests it again);
    // 0: nothing checked it.
    u32 bounds_pair(u8 container, u8 index, bool constant) const {
        if (!constant && now.fused && now.fused_container == container && now.fused_index == index) return 2;
        for (u32 p = 0; p < now.pair_count; p++) {
            const Pair& q = now.pairs[p];
            if (q.container == container && q.index == index && q.constant == u8(constant)) return q.stale ? 1 : 2;
        }
        return 0;
    }

    bool access(u32 k, const JitIrRow& row) {
        const Access a = access_of(row.code);
        const u8 container = row.op[a.container];
        const u8 index = row.op[a.container + 1];
        if (!readable(container) || !need(k, container, a.kinds, a.guard)) return false;
        // A string that is a static cell (registry texts, built-in names) is the whole
        // process's: a store tests for one each time.
        if (a.guard == JIT_GUARD_WRITABLE_STRING) asked.push_back({k, container, JIT_GUARD_WRITABLE_STRING, 0});
        if (!a.constant && !scalar(index)) return false;
        switch (bounds_pair(container, index, a.constant)) {
        case 0: return false;
        case 1:
            asked.push_back({k, container, JIT_GUARD_BOUNDS, u32(index) | (a.constant ? 0x100u : 0u)});
            add_pair(container, index, a.constant);
            break;
        default: break;
        }
        if (a.store) {
            const u8 v = row.op[2];
            const bool is_float = row.code == IR_STORE_FARR || row.code == IR_STORE_FARRC;
            if (is_float ? !dbl(v) : !scalar(v)) return false;
            effects();
            return true;
        }
        if (row.code == IR_LOAD_FARR || row.code == IR_LOAD_FARRC) set_float(row.op[0]);
        else set_int(row.op[0]);
        return true;
    }

    bool bounds_check(u32 k, const JitIrRow& row) {
        const u8 container = row.op[0], index = row.op[1];
        const bool constant = row.code == IR_BOUNDS_CHECKC;
        if (!constant && !scalar(index)) return false;
        // The container's kind is tested once, for the access that follows when there is one.
        u16 kinds = K_CELLS;
        u8 guard = JIT_GUARD_CELL;
        bool fused = false;
        bool nil_passes = false;
        if (k + 1 < d.rows.size() && slot_of_row[k + 1] < 0) {
            const JitIrRow& next = d.rows[k + 1];
            const Access a = access_of(next.code);
            if (a.is_access && next.op[a.container] == container) {
                kinds = a.kinds;
                guard = a.guard;
                fused = !constant && !a.constant && next.op[a.container + 1] == index;
                // An array store right after its own check: an index the check refuses is
                // stored as the interpreter stores it, and so is any index into nil (the nil
                // that Array.Create gives above its limit), whose count of 0 every index
                // fails; the interpreter's store then raises its own error, so nothing goes
                // on past the store with nil in the container.
                nil_passes = a.store && a.constant == constant && next.op[a.container + 1] == index &&
                             (guard == JIT_GUARD_VALUE_ARRAY || guard == JIT_GUARD_FLOAT_ARRAY);
            }
        }
        if (!readable(container) || !need(k, container, nil_passes ? u16(kinds | K_NIL) : kinds, guard, nil_passes ? 1u : 0u))
            return false;
        if (nil_passes) now.r[container].kinds &= kinds;
        if (fused) {
            now.fused = 1;
            now.fused_container = container;
            now.fused_index = index;
        } else {
            add_pair(container, index, constant);
        }
        return true;
    }

    // A helper call, by the helper table's row of the helper it names.
    bool helper(u32 k, const JitIrRow& row) {
        const u32 n = row.code == IR_HELPER2 ? 2 : row.code == IR_HELPER3 ? 3 : 4;
        const u8 h = row.op[n + 1];
        if (h >= JIT_HELPER_COUNT) return false;
        const JitHelperRow& rule = JIT_HELPER_ROWS[h];
        if (rule.argc > n) return false;
        const u8* a = row.op + 1;
        for (u32 i = 0; i < rule.argc; i++) {
            switch (rule.arguments[i]) {
            case JIT_HELPER_ARG_INT: case JIT_HELPER_ARG_ADDRESS:
                if (!scalar(a[i])) return false;
                break;
            case JIT_HELPER_ARG_VALUE: case JIT_HELPER_ARG_HELD:
                if (!value(a[i])) return false;
                break;
            case JIT_HELPER_ARG_LIVE:
                if (!live(k, a[i])) return false;
                break;
            default: {  // RELEASE: a reference the function owns, or nothing counted
                const Reg& x = now.r[a[i]];
                if (!value(a[i]) || (x.own & (O_BORROWED | O_FIELD))) return false;
                if ((x.kinds & K_COUNTED) && !(x.own & O_OWNED)) return false;
                break;
            }
            }
        }
        const u8 dst = row.op[0];
        if (rule.result == JIT_HELPER_RESULT_RELEASED) {
            // The code generator clears the released register: it reads 0 afterwards.
            released(a[0]);
            now.r[a[0]] = {K_ZERO, 0, 1, 0, N_NONNEGATIVE | N_BELOW_2_32, 0};
            forget_pairs_of(a[0]);
            effects();
            set_constant(dst, 0);
            return true;
        }
        // What the result is made of is read before the call's effects change it.
        const Reg first = now.r[a[0]];
        const Reg second = now.r[a[1]];
        effects();
        switch (rule.result) {
        case JIT_HELPER_RESULT_INT: set_int(dst); break;
        case JIT_HELPER_RESULT_BLOCK: set_owned(dst, K_BLK | K_NIL, k); break;
        case JIT_HELPER_RESULT_ARRAY: {
            // Array.Create makes an array of doubles for the float mask, of Values otherwise.
            const u16 kinds = !second.known ? K_ARR | K_FARR : second.value == TYPE_FLOAT ? K_FARR : K_ARR;
            set_owned(dst, u16(kinds | K_NIL), k);
            break;
        }
        case JIT_HELPER_RESULT_ANY: set_owned(dst, K_ANY_VALUE, k); break;
        default: set_owned(dst, first.kinds, k); break;  // RETAINED
        }
        return true;
    }

    // A script call: every argument fits the parameter the callee declares.
    bool script_call(u32 k, const JitIrRow& row) {
        const JitFileCallee* callee = fn.callees ? &fn.callees[k] : nullptr;
        if (!callee || !callee->param_masks || callee->arity != row.argc) return false;
        if ((row.code == IR_THISCALL || row.code == IR_SUPERCALL) && !receiver()) return false;
        // The object becomes the callee's receiver for the whole call, as the arguments below
        // (which holds them while script code runs: none is a field's value, see step).
        if (row.code == IR_OBJCALL && !value(row.op[1])) return false;
        for (u32 i = 0; i < row.argc; i++) {
            const u8 a = row.args[i];
            const u32 m = plain(callee->param_masks[i]);
            if (!jit_file_param_mask(m)) return false;
            if (m == TYPE_FLOAT) {  // a double, boxed for the call
                if (!dbl(a)) return false;
                continue;
            }
            if (!is_reference_mask(m)) {
                if (!scalar(a)) return false;
                continue;
            }
            if (!need(k, a, kinds_of_argument(m), JIT_GUARD_ARGUMENT, m)) return false;
        }
        effects();
        const u32 r = plain(callee->return_mask);
        if (r == TYPE_FLOAT) set_float(row.op[0]);
        // A callee's reference result is a Value of its own, never the null word (a compiled
        // return tests it; the interpreter's calls give nil for it).
        else if (r == TYPE_ANY || is_reference_mask(r)) set_owned(row.op[0], K_ANY_VALUE & ~K_ZERO, k);
        else set_int(row.op[0]);
        return true;
    }

    // CALL_GENERIC: the row is the one the lowering makes for this native, and every Value
    // argument passes the native's argument check.
    bool generic_call(u32 k, const JitIrRow& row) {
        const u32 n = row.argc;
        if (n > 6 || row.op[2] >= JIT_RESULT_KIND_COUNT) return false;
        const NativeEntry* entry = builtin_entry(row.op[3], row.op[4]);
        if (!entry || !native_entry_is_function(entry) || !native_signature(entry) || !native_function(entry))
            return false;
        const NativeSignature* sig = native_signature(entry);
        u32 masks[6] = {};
        for (u32 i = 0; i < n; i++) {
            const u32 param = sig->masks[i + 1] & ~u32(TYPE_OPTIONAL);
            switch (row.kinds[i]) {
            case JIT_ARG_INT: masks[i] = TYPE_INT; break;
            case JIT_ARG_BOOL: masks[i] = TYPE_BOOL; break;
            case JIT_ARG_CHAR: masks[i] = TYPE_CHAR; break;
            case JIT_ARG_FLOAT: masks[i] = TYPE_FLOAT; break;
            case JIT_ARG_VALUE:
                masks[i] = param == 0 || (param & TYPE_STRING) ? TYPE_STRING
                           : (param & TYPE_ARRAY)              ? TYPE_ARRAY
                                                               : TYPE_BLOCK;
                break;
            default: return false;
            }
        }
        u8 kinds[6];
        if (resolve_generic_entry(row.op[3], row.op[4], n, masks, kinds) != i32(row.op[2])) return false;
        for (u32 i = 0; i < n; i++)
            if (kinds[i] != row.kinds[i]) return false;
        for (u32 i = 0; i < n; i++) {
            const u8 a = row.args[i];
            if (row.kinds[i] == JIT_ARG_FLOAT) {
                if (!dbl(a)) return false;
            } else if (row.kinds[i] != JIT_ARG_VALUE) {
                if (!scalar(a)) return false;
            } else {
                const u32 param = i < NATIVE_CHECKED_PARAMS ? sig->masks[i + 1] & ~u32(TYPE_OPTIONAL) : 0;
                if (!value(a) || !need(k, a, kinds_native_takes(param), JIT_GUARD_NATIVE, param)) return false;
            }
        }
        effects();
        switch (row.op[2]) {
        case JIT_RESULT_INT: set_int(row.op[0]); break;
        case JIT_RESULT_FLOAT: set_float(row.op[0]); break;
        default: set_owned(row.op[0], K_ANY_VALUE & ~K_ZERO, k); break;
        }
        return true;
    }

    bool ret(u32 k, const JitIrRow& row) {
        const u8 r = row.op[0];
        const u32 m = plain(fn.return_mask);
        if (m == TYPE_FLOAT) return dbl(r);
        if (m != TYPE_ANY && !is_reference_mask(m)) return scalar(r);
        // A reference goes to the caller, who releases it: it must be the function's own.
        const Reg& x = now.r[r];
        if (!value(r) || (x.own & (O_BORROWED | O_FIELD))) return false;
        if ((x.kinds & K_COUNTED) && !(x.own & O_OWNED)) return false;
        return live(k, r);
    }

    // What the row computes: the kinds, ownership and ranges of what it writes, the bounds
    // pairs it proves or uses, the guards it needs. Its effects come in through effects(), at
    // the point between reading its operands and writing its results.
    bool semantics(u32 k) {
        const JitIrRow& row = d.rows[k];
        const u8* o = row.op;
        // The fused check holds for this row only.
        const bool fused_here = now.fused;
        const u8 fused_container = now.fused_container, fused_index = now.fused_index;
        now.fused = 0;
        auto restore_fused = [&] {
            now.fused = fused_here;
            now.fused_container = fused_container;
            now.fused_index = fused_index;
        };
        switch (row.code) {
        case IR_NOP: case IR_QUANTUM: return true;
        case IR_IMM8: set_constant(o[0], i8(o[1])); return true;
        case IR_IMM: set_constant(o[0], i64(row.wide[0])); return true;
        case IR_FIMM: set_float(o[0]); return true;
        case IR_MOV: {
            if (!readable(o[1])) return false;
            const Reg copy = now.r[o[1]];
            set(o[0], copy);
            return true;
        }
        case IR_FMOV:
            if (!dbl(o[1])) return false;
            set_float(o[0]);
            return true;
        case IR_ARITH_II:
            if (o[1] >= JIT_ARITH_OP_COUNT || o[1] == JIT_POW || !scalar(o[2]) || !scalar(o[3])) return false;
            set_int(o[0]);
            return true;
        case IR_ARITH_IMM8: {
            if (o[1] >= JIT_ARITH_OP_COUNT || o[1] == JIT_POW || !scalar(o[2])) return false;
            // A count or less, plus at most 127, stays non-negative (no wrap-around).
            const u8 from = now.r[o[2]].range;
            const bool grows = o[1] == JIT_ADD && i8(o[3]) >= 0 && (from & N_BELOW_2_32) && (from & N_NONNEGATIVE);
            set_int(o[0], grows ? N_NONNEGATIVE : 0);
            return true;
        }
        case IR_MULHI:
            if (!scalar(o[1]) || !scalar(o[2])) return false;
            set_int(o[0]);
            return true;
        case IR_FMA:
            if (!scalar(o[1]) || !scalar(o[2]) || !scalar(o[3])) return false;
            set_int(o[0]);
            return true;
        case IR_ARITH_FF:
            if (o[1] > JIT_DIV || !dbl(o[2]) || !dbl(o[3])) return false;
            set_float(o[0]);
            return true;
        case IR_FFMA:
            if (!dbl(o[1]) || !dbl(o[2]) || !dbl(o[3])) return false;
            set_float(o[0]);
            return true;
        case IR_NEG_I: case IR_F2I:
            if (row.code == IR_NEG_I ? !scalar(o[1]) : !dbl(o[1])) return false;
            set_int(o[0]);
            return true;
        case IR_NEG_F: case IR_I2F:
            if (row.code == IR_NEG_F ? !dbl(o[1]) : !scalar(o[1])) return false;
            set_float(o[0]);
            return true;
        case IR_CMP_JUMP:
            // Jumps when the condition is false: it holds on the way through.
            if (o[2] >= JIT_COND_COUNT || !scalar(o[0]) || !scalar(o[1])) return false;
            flow_to(u32(row.target));
            condition_holds(now, o[0], o[1], o[2]);
            return true;
        case IR_CMP_LOOP: {
            // Jumps back when the condition holds.
            if (o[2] >= JIT_COND_COUNT || !scalar(o[0]) || !scalar(o[1])) return false;
            // The facts go to the jump only: the saved lists come back for the way through.
            const u8 ranges[2] = {now.r[o[0]].range, now.r[o[1]].range};
            const u8 pair_count = now.pair_count;
            Pair pairs[MAX_PAIRS];
            memcpy(pairs, now.pairs, sizeof pairs);
            condition_holds(now, o[0], o[1], o[2]);
            flow_to(u32(row.target));
            now.r[o[0]].range = ranges[0];
            now.r[o[1]].range = ranges[1];
            now.pair_count = pair_count;
            memcpy(now.pairs, pairs, sizeof pairs);
            return true;
        }
        case IR_FCMP_JUMP:
            if (o[2] >= JIT_COND_COUNT || !dbl(o[0]) || !dbl(o[1])) return false;
            flow_to(u32(row.target));
            return true;
        case IR_JUMP: case IR_LOOP:
            flow_to(u32(row.target));
            reached = false;
            return true;
        case IR_BOUNDS_CHECK: case IR_BOUNDS_CHECKC: return bounds_check(k, row);
        case IR_LOAD_ARR: case IR_LOAD_ARRC: case IR_STORE_ARR: case IR_STORE_ARRC: case IR_STORE_CARR:
        case IR_STORE_CARRC: case IR_STORE_BARR: case IR_STORE_BARRC: case IR_LOAD_STR: case IR_LOAD_STRC:
        case IR_STORE_STR: case IR_STORE_STRC: case IR_LOAD_FARR: case IR_LOAD_FARRC: case IR_STORE_FARR:
        case IR_STORE_FARRC:
            restore_fused();
            if (!access(k, row)) return false;
            now.fused = 0;
            return true;
        case IR_RET:
            if (!ret(k, row)) return false;
            reached = false;
            return true;
        case IR_RET_NIL:
            // A compiled caller takes an int, bool, char or double result as it is: nil has no
            // such form (its cell's address would be read as the number).
            if (!nil_result_ok) return false;
            reached = false;
            return true;
        case IR_CALL_BUILTIN:
            if (o[2] >= JIT_MATH_SLOT_COUNT || !dbl(o[1])) return false;
            set_float(o[0]);
            return true;
        case IR_CALL_BUILTIN2:
            if (o[3] >= JIT_MATH_SLOT_COUNT || !dbl(o[1]) || !dbl(o[2])) return false;
            set_float(o[0]);
            return true;
        case IR_CALL_BUILTIN_I:
            if (o[2] >= JIT_INTRINSIC_COUNT || !scalar(o[1])) return false;
            set_int(o[0]);
            return true;
        case IR_LEN:
            if (!readable(o[1]) || !need(k, o[1], K_CELLS, JIT_GUARD_CELL)) return false;
            set_int(o[0], N_NONNEGATIVE | N_BELOW_2_32);
            if (o[0] != o[1]) add(now.lengths, &now.length_count, MAX_LENGTHS, {o[1], o[0], 0, 0});
            return true;
        case IR_HELPER2: case IR_HELPER3: case IR_HELPER4: return helper(k, row);
        case IR_MEM_READF:
            if (!scalar(o[1]) || !scalar(o[2]) || !scalar(o[3])) return false;
            set_float(o[0]);
            return true;
        case IR_MEM_WRITEF:
            if (!scalar(o[1]) || !scalar(o[2]) || !dbl(o[3]) || !scalar(o[4])) return false;
            set_int(o[0]);
            return true;
        case IR_LOAD_THIS_I: case IR_LOAD_THIS_F: case IR_LOAD_THIS_OBJ:
            if (!receiver()) return false;
            field_load(row.code - IR_LOAD_THIS_I, o[0]);
            return true;
        case IR_STORE_THIS:
            if (!receiver() || o[1] < TAG_INT || o[1] > TAG_CHAR || !scalar(o[0])) return false;
            effects();
            return true;
        case IR_STORE_THIS_F:
            if (!receiver() || !dbl(o[0])) return false;
            effects();
            return true;
        case IR_STORE_THIS_BOX:
            if (!receiver() || !readable(o[0]) || !live(k, o[0])) return false;
            effects();
            return true;
        case IR_LOAD_OBJ_I: case IR_LOAD_OBJ_F: case IR_LOAD_OBJ_OBJ:
            if (!readable(o[1]) || !value(o[1])) return false;
            field_load(row.code - IR_LOAD_OBJ_I, o[0]);
            return true;
        case IR_STORE_OBJ:
            // The store tests the cell's frozen flag before it tests that it is an instance.
            if (!readable(o[0]) || !need(k, o[0], K_CELLS, JIT_GUARD_CELL) || o[2] < TAG_INT || o[2] > TAG_CHAR ||
                !scalar(o[1]))
                return false;
            effects();
            return true;
        case IR_STORE_OBJ_F:
            if (!readable(o[0]) || !value(o[0]) || !dbl(o[1])) return false;
            effects();
            return true;
        case IR_STORE_OBJ_BOX:
            if (!readable(o[0]) || !value(o[0]) || !readable(o[1]) || !live(k, o[1])) return false;
            effects();
            return true;
        case IR_NEW:
            effects();
            set(o[0], {K_INST | K_NIL, 0, 0, 0, 0, 0});
            return true;
        case IR_CALL: case IR_THISCALL: case IR_SCALL: case IR_SUPERCALL: case IR_OBJCALL:
            return script_call(k, row);
        case IR_CALL_GENERIC: return generic_call(k, row);
        case IR_BLOCK_LD: case IR_BLOCK_LDH: {
            const bool hoisted = row.code == IR_BLOCK_LDH;
            const u8 index = hoisted ? o[4] : o[2];
            if (!readable(o[1]) || !value(o[1]) || !scalar(index)) return false;
            if (hoisted && (!readable(o[2]) || !readable(o[3]))) return false;
            set_int(o[0]);
            return true;
        }
        case IR_BLOCK_ST: case IR_BLOCK_STH: {
            const bool hoisted = row.code == IR_BLOCK_STH;
            const u8 index = hoisted ? o[3] : o[1], v = hoisted ? o[4] : o[2];
            if (!readable(o[0]) || !value(o[0]) || !scalar(index) || !scalar(v)) return false;
            if (hoisted && (!readable(o[1]) || !readable(o[2]))) return false;
            return true;
        }
        case IR_BLK_HOIST:
            if (!readable(o[2])) return false;
            set_constant(o[0], 0);
            set_constant(o[1], 0);
            return true;
        case IR_CONST: {
            const u32 index = u32(o[1]) | (u32(o[2]) << 8);
            if (!fn.constants || index >= fn.constant_count) return false;
            const u16 kinds = kinds_of_constant(fn.constants[index]);
            set(o[0], {kinds, 0, 0, 0, 0, 0});
            return true;
        }
        default: return false;
        }
    }

    // The effects of the row being checked (its calls', as jit_row_effects reads them off the
    // rows of jit/ir.def, jit/helpers.def and jit/runtime_calls.def): anything that may run
    // script code ends what was borrowed from fields and what bounds checks proved.
    void effects() {
        if (!row_effects_applied && (row_effects & JIT_EFFECT_MAY_RUN_SCRIPT)) may_run();
        row_effects_applied = true;
    }

    // One row: its register operands are read from the file each belongs to, written on every
    // path to the row; a row whose calls may run script code while it still uses its operands
    // (an allocation, script code) takes no value borrowed from a field (the call could release
    // it under the row); then its semantics, with its effects.
    bool step(u32 k) {
        const JitIrRow& row = d.rows[k];
        JitRowContext context;
        context.return_mask = fn.return_mask;
        if (fn.callees && fn.callees[k].param_masks) {
            context.callee_known = true;
            context.callee_arity = fn.callees[k].arity;
            context.callee_params = fn.callees[k].param_masks;
            context.callee_return = fn.callees[k].return_mask;
        }
        operands.clear();
        JitRowEffects fx;
        if (!jit_row_effects(row, context, &operands, &fx)) return false;
        const bool during = (fx.effects & (JIT_EFFECT_ALLOCATES | JIT_EFFECT_SCRIPT)) != 0;
        for (const JitRegOperand& o : operands) {
            if (o.writes) continue;
            const u8 r = d.ir[o.position];
            if (r >= used) return false;
            if (o.file == JIT_FILE_FLOAT) {
                if (!dbl(r)) return false;
            } else if (!readable(r) || (during && (now.r[r].own & O_FIELD))) {
                return false;
            }
        }
        row_effects = fx.effects;
        row_effects_applied = false;
        if (!semantics(k)) return false;
        effects();
        // Whose a Value the row writes is: the operand names of jit/ir.def say it. (Only a
        // register operand names a register: the byte of an immediate or a slot may be any.)
        if (!(JIT_OP_TABLE[row.code].flags & JIT_OPF_VARIABLE)) {
            const JitOpOperands& uses = JIT_ROW_OPERANDS.of[row.code];
            for (u32 i = 0; i < uses.count; i++) {
                const JitOperand o = uses.operands[i];
                if (!jit_operand_writes_value(o)) continue;
                Reg& x = now.r[row.op[i]];
                switch (o) {
                case JIT_OPND_DST_OWNED: x.own = O_OWNED; x.id = u16(k + 1); break;  // a new reference
                case JIT_OPND_DST_FIELD: x.own = O_FIELD; x.id = 0; break;          // a field's, borrowed
                default: x.own = (x.kinds & K_COUNTED) ? O_BORROWED : 0; break;    // the pool's
                }
            }
        }
        return true;
    }

    // LOAD_THIS_I/F/OBJ and LOAD_OBJ_I/F/OBJ by their offset from the _I form.
    void field_load(u32 form, u8 dst) {
        if (form == 0) set_int(dst);
        else if (form == 1) set_float(dst);
        else set(dst, {K_ANY_VALUE, 0, 0, 0, 0, 0});
    }

    // ---- The walk ------------------------------------------------------------------------

    void entry_state() {
        for (u32 r = 0; r < used; r++) now.r[r] = UNSET_REG;
        now.floats = 0;
        // Parameter i arrives in register i of its file: a float one in the float file (the
        // int file's register i is then not written), any other in the int file.
        for (u32 i = 0; i < fn.arity && i < JIT_IR_MAX_REGISTERS; i++) {
            if (plain(fn.param_masks[i]) == TYPE_FLOAT) {
                now.floats |= u64(1) << i;
                continue;
            }
            const u16 kinds = kinds_of_param(fn.param_masks[i]);
            now.r[i] = {kinds, u8((kinds & K_COUNTED) ? O_BORROWED : 0), 0, 0, 0, 0};
        }
        now.pair_count = 0;
        now.length_count = 0;
        now.fused = 0;
        reached = true;
    }

    // One pass over the rows in order; false when the IR is refused.
    bool pass() {
        changed = false;
        end_reached = false;
        asked.clear();
        entry_state();
        for (u32 k = 0; k < d.rows.size(); k++) {
            const i32 slot = slot_of_row[k];
            if (slot >= 0) {
                if (reached) flow_to(k);
                reached = joined_reached[size_t(slot)] != 0;
                if (reached) copy_state(&now, joined[size_t(slot)]);
            }
            if (!reached) continue;
            // An exit inside the row releases what the owned locals hold before it, one after
            // it what they hold after it; an error exit its temporaries as well.
            if (k >= prologue_rows && !owned_locals_fit()) return false;
            if (!exits_before.empty() && !exits_fit(exits_before[k])) return false;
            if (!step(k)) return false;
            if (k + 1 >= prologue_rows && reached && !owned_locals_fit()) return false;
            if (reached && !exits_after.empty() && !exits_fit(exits_after[k])) return false;
        }
        // Falling off the end reaches the shared exit, whose releases the last check covered,
        // and returns nil.
        if (reached) end_reached = true;
        return !end_reached || nil_result_ok;
    }
};

}  // namespace

bool jit_file_param_mask(u32 mask) {
    switch (mask & ~u32(TYPE_OPTIONAL)) {
    case TYPE_INT: case TYPE_BOOL: case TYPE_CHAR: case TYPE_FLOAT: case TYPE_STRING: case TYPE_BLOCK:
    case TYPE_STRING | TYPE_BLOCK: case TYPE_INSTANCE: case TYPE_ARRAY | TYPE_CHAR: case TYPE_ARRAY | TYPE_FLOAT:
    case TYPE_ARRAY | TYPE_INT: case TYPE_ARRAY | TYPE_BOOL:
        return true;
    default: return false;
    }
}

bool jit_file_return_mask(u32 mask) { return mask == TYPE_ANY || jit_file_param_mask(mask); }

u64 JIT_ABI jit_native_argument_fits(Value v, u64 mask) noexcept {
    const u32 m = u32(mask);
    return argument_types_fit(&m, 1, &v, 1) ? 1 : 0;
}

bool verify_file_jit_ir(const JitIrDecoded& ir, const JitFileFunction& function, std::vector<JitIrGuard>* guards) {
    guards->clear();
    if (ir.rows.empty() || function.arity > MAX_FUNCTION_PARAMS || (function.arity > 0 && !function.param_masks))
        return false;
    if (!jit_file_return_mask(function.return_mask)) return false;
    for (u32 i = 0; i < function.arity; i++)
        if (!jit_file_param_mask(function.param_masks[i])) return false;
    FileCheck check(ir, function);
    // The receiver: only a method (not a static one) whose bytecode reaches `this` has one.
    check.receiver_ok = (function.flags & (FN_METHOD | FN_STATIC)) == FN_METHOD &&
                        bytecode_reads_this(function.code, function.code_length);
    check.used = ir.registers;
    const u32 result = plain(function.return_mask);
    check.nil_result_ok = result == TYPE_ANY || is_reference_mask(result);
    if (function.exit_count > 0) {
        check.exits_before.resize(ir.rows.size());
        check.exits_after.resize(ir.rows.size());
        for (u32 i = 0; i < function.exit_count; i++) {
            const JitFileExit& e = function.exits[i];
            if (e.row > e.last_row || e.last_row >= ir.rows.size()) return false;
            check.exits_before[e.row].push_back(e.registers);
            for (u32 k = e.row; k <= e.last_row; k++) check.exits_after[k].push_back(e.registers);
        }
    }
    check.parent.assign(ir.rows.size() + 1, 0);
    for (u32 i = 0; i < check.parent.size(); i++) check.parent[i] = u16(i);
    check.slot_of_row.assign(ir.rows.size(), -1);
    u32 slots = 0;
    for (const JitIrRow& row : ir.rows)
        if (row.target >= 0 && u32(row.target) < ir.rows.size() && check.slot_of_row[size_t(row.target)] < 0)
            check.slot_of_row[size_t(row.target)] = i32(slots++);
    check.joined.resize(slots);
    check.joined_reached.assign(slots, 0);
    while (check.prologue_rows < ir.rows.size() && ir.rows[check.prologue_rows].code == IR_IMM8 &&
           ir.rows[check.prologue_rows].op[1] == 0 && check.slot_of_row[check.prologue_rows] < 0)
        check.prologue_rows++;
    // Passes until the states settle; the guards the last pass asked for are the ones needed.
    for (u32 passes = 0;; passes++) {
        if (passes == MAX_PASSES || !check.pass()) return false;
        if (!check.changed) break;
    }
    *guards = std::move(check.asked);
    std::stable_sort(guards->begin(), guards->end(), [](const JitIrGuard& a, const JitIrGuard& b) { return a.row < b.row; });
    guards->erase(std::unique(guards->begin(), guards->end(),
                              [](const JitIrGuard& a, const JitIrGuard& b) {
                                  return a.row == b.row && a.reg == b.reg && a.kind == b.kind && a.mask == b.mask;
                              }),
                  guards->end());
    return true;
}

}  // namespace tarvik
