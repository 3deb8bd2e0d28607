#include "jit/regalloc.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "jit/ir.h"

namespace tarvik {

namespace {

struct Instruction {
    u32 at = 0;
    u32 length = 0;
    const JitIrRow* row = nullptr;  // its opcode and the operands that are no register
    i32 next = -1, target = -1;  // successor instructions by index, -1 none
    u32 first = 0, count = 0;    // its operands in Flow::operands
};

// The instructions are the rows of the IR, in order; renaming changes register numbers only, so
// the flow, the operand positions and every operand that is no register hold for the renamed IR
// too (its register numbers are read at their positions).
struct Flow {
    std::vector<Instruction> code;
    std::vector<JitRegOperand> operands;
};

bool decode(const JitPlanInput& in, Flow* f) {
    const std::vector<JitIrRow>& rows = in.rows->rows;
    const i32 n = i32(rows.size());
    f->code.assign(rows.size(), Instruction{});
    f->operands.clear();
    for (i32 k = 0; k < n; k++) {
        const JitIrRow& row = rows[size_t(k)];
        Instruction& ins = f->code[size_t(k)];
        ins.at = row.at;
        ins.length = row.length;
        ins.row = &row;
        ins.first = u32(f->operands.size());
        if (!in.operands(row, f->operands)) return false;
        ins.count = u32(f->operands.size()) - ins.first;
        const bool falls_through =
            row.code != IR_JUMP && row.code != IR_LOOP && row.code != IR_RET && row.code != IR_RET_NIL;
        if (falls_through && k + 1 < n) ins.next = k + 1;
        if (row.target >= 0 && row.target < n) ins.target = row.target;
    }
    return true;
}

// A growable bit set over definition numbers.
struct Bits {
    std::vector<u64> w;
    explicit Bits(size_t n = 0) : w((n + 63) / 64, 0) {}
    bool has(u32 i) const { return (w[i >> 6] >> (i & 63)) & 1; }
    void add(u32 i) { w[i >> 6] |= u64(1) << (i & 63); }
};

struct UnionFind {
    std::vector<u32> parent;
    explicit UnionFind(size_t n) : parent(n) {
        for (size_t i = 0; i < n; i++) parent[i] = u32(i);
    }
    u32 find(u32 x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    }
    void join(u32 a, u32 b) { parent[find(a)] = find(b); }
};

// Splits every register into its webs and writes the renamed IR into plan->ir. False when a
// file has more webs than the renamed numbers hold (the IR is then left as it was).
bool rename_webs(const JitPlanInput& in, const Flow& f, JitRegisterPlan* plan) {
    // Definitions: every written operand, then one entry definition per file and register
    // (what a register holds when nothing wrote it: a parameter's argument, or nothing).
    std::vector<u32> def_of_operand(f.operands.size(), UINT32_MAX);
    u32 defs = 0;
    for (size_t i = 0; i < f.operands.size(); i++)
        if (f.operands[i].writes) def_of_operand[i] = defs++;
    const u32 entry = defs;
    const u32 total = defs + 2 * JIT_PLAN_REGISTERS;
    auto entry_def = [&](u32 file, u32 r) { return entry + file * JIT_PLAN_REGISTERS + r; };
    auto reg_of = [&](const JitRegOperand& o) { return u32(in.ir[o.position]); };

    // Per file and register: the definitions it has (its kill set).
    std::vector<Bits> killed(2 * JIT_PLAN_REGISTERS);
    std::vector<bool> defined(2 * JIT_PLAN_REGISTERS, false);
    for (size_t i = 0; i < f.operands.size(); i++) {
        const JitRegOperand& o = f.operands[i];
        if (!o.writes) continue;
        const u32 key = o.file * JIT_PLAN_REGISTERS + reg_of(o);
        if (!defined[key]) {
            killed[key] = Bits(total);
            killed[key].add(entry + key);
            defined[key] = true;
        }
        killed[key].add(def_of_operand[i]);
    }

    // Reaching definitions, forwards to a fixed point over the basic blocks.
    const size_t n = f.code.size();
    const size_t words = (total + 63) / 64;
    std::vector<u8> leader(n + 1, 0);
    if (n > 0) leader[0] = 1;
    for (size_t k = 0; k < n; k++) {
        const Instruction& ins = f.code[k];
        if (ins.target >= 0) leader[size_t(ins.target)] = 1;
        if (ins.target >= 0 || ins.next != i32(k + 1)) leader[k + 1] = 1;
    }
    std::vector<u32> block_first, block_of(n, 0);
    for (size_t k = 0; k < n; k++) {
        if (leader[k]) block_first.push_back(u32(k));
        block_of[k] = u32(block_first.size() - 1);
    }
    const size_t blocks = block_first.size();
    block_first.push_back(u32(n));
    std::vector<u64> gen(blocks * words, 0), kill(blocks * words, 0), in_sets(blocks * words, 0),
        out_sets(blocks * words, 0);
    std::vector<std::vector<u32>> preds(blocks);
    for (size_t bi = 0; bi < blocks; bi++) {
        u64* g = &gen[bi * words];
        u64* kl = &kill[bi * words];
        for (u32 k = block_first[bi]; k < block_first[bi + 1]; k++) {
            const Instruction& ins = f.code[k];
            for (u32 i = ins.first; i < ins.first + ins.count; i++) {
                const JitRegOperand& o = f.operands[i];
                if (!o.writes) continue;
                const Bits& kd = killed[o.file * JIT_PLAN_REGISTERS + reg_of(o)];
                for (size_t w = 0; w < words; w++) g[w] &= ~kd.w[w], kl[w] |= kd.w[w];
            }
            for (u32 i = ins.first; i < ins.first + ins.count; i++)
                if (f.operands[i].writes) g[def_of_operand[i] >> 6] |= u64(1) << (def_of_operand[i] & 63);
        }
        const Instruction& last = f.code[block_first[bi + 1] - 1];
        for (i32 s : {last.next, last.target})
            if (s >= 0) preds[block_of[size_t(s)]].push_back(u32(bi));
    }
    std::vector<u64> scratch(words);
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t bi = 0; bi < blocks; bi++) {
            std::fill(scratch.begin(), scratch.end(), 0);
            if (bi == 0)
                for (u32 d = entry; d < total; d++) scratch[d >> 6] |= u64(1) << (d & 63);
            for (u32 p : preds[bi])
                for (size_t w = 0; w < words; w++) scratch[w] |= out_sets[size_t(p) * words + w];
            std::copy(scratch.begin(), scratch.end(), &in_sets[bi * words]);
            const u64* g = &gen[bi * words];
            const u64* kl = &kill[bi * words];
            u64* out = &out_sets[bi * words];
            for (size_t w = 0; w < words; w++) {
                const u64 v = g[w] | (scratch[w] & ~kl[w]);
                if (v != out[w]) out[w] = v, changed = true;
            }
        }
    }

    // Every read joins the definitions that reach it; the definition each operand names.
    UnionFind webs(total);
    std::vector<u32> web_of_operand(f.operands.size(), 0);
    std::vector<u32> current(2 * JIT_PLAN_REGISTERS, UINT32_MAX);  // the block's own last definition
    std::vector<u32> touched;
    for (size_t bi = 0; bi < blocks; bi++) {
        for (u32 key : touched) current[key] = UINT32_MAX;
        touched.clear();
        const u64* cur_in = &in_sets[bi * words];
        for (u32 k = block_first[bi]; k < block_first[bi + 1]; k++) {
            const Instruction& ins = f.code[k];
            for (u32 i = ins.first; i < ins.first + ins.count; i++) {
                const JitRegOperand& o = f.operands[i];
                if (o.writes) continue;
                const u32 key = o.file * JIT_PLAN_REGISTERS + reg_of(o);
                if (current[key] != UINT32_MAX) {
                    web_of_operand[i] = current[key];
                    continue;
                }
                u32 first = entry + key;
                if (defined[key]) {
                    bool found = false;
                    const Bits& mine = killed[key];
                    for (size_t w = 0; w < words; w++) {
                        u64 both = cur_in[w] & mine.w[w];
                        while (both) {
                            const u32 d = u32(w * 64 + u32(__builtin_ctzll(both)));
                            both &= both - 1;
                            if (!found) first = d, found = true;
                            else webs.join(d, first);
                        }
                    }
                }
                web_of_operand[i] = first;
            }
            for (u32 i = ins.first; i < ins.first + ins.count; i++) {
                const JitRegOperand& o = f.operands[i];
                if (!o.writes) continue;
                web_of_operand[i] = def_of_operand[i];
                const u32 key = o.file * JIT_PLAN_REGISTERS + reg_of(o);
                if (current[key] == UINT32_MAX) touched.push_back(key);
                current[key] = def_of_operand[i];
            }
        }
    }
    // A register that must keep one place is one web.
    for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++) {
        if (!in.fixed_ints.has(r)) continue;
        const u32 key = JIT_FILE_INT * JIT_PLAN_REGISTERS + r;
        for (size_t i = 0; i < f.operands.size(); i++)
            if (f.operands[i].file == JIT_FILE_INT && reg_of(f.operands[i]) == r)
                webs.join(web_of_operand[i], entry + key);
    }

    // Numbers: a web holding an entry definition of a register below JIT_PLAN_FIRST_WEB keeps
    // that number (parameters stay where the entry puts them); the others are numbered from
    // JIT_PLAN_FIRST_WEB up: first the webs that reach beyond one region, then those inside
    // one, each region numbering its own from the same base (two regions' webs never hold
    // values at the same time, so they may share numbers).
    std::vector<u32> number(total, UINT32_MAX);
    for (u32 file = 0; file < 2; file++)
        for (u32 r = 0; r < JIT_PLAN_FIRST_WEB; r++) number[webs.find(entry_def(file, r))] = r;
    std::vector<u32> operand_at(f.operands.size(), 0);
    for (const Instruction& ins : f.code)
        for (u32 i = ins.first; i < ins.first + ins.count; i++) operand_at[i] = ins.at;
    // The region of each web: -1 none yet, -2 more than one (or none).
    std::vector<i32> region(total, -1);
    auto region_of = [&](u32 at) -> i32 {
        for (size_t k = 0; k < in.regions.size(); k++)
            if (at >= in.regions[k].first && at < in.regions[k].second) return i32(k);
        return -2;
    };
    for (size_t i = 0; i < f.operands.size(); i++) {
        const u32 root = webs.find(web_of_operand[i]);
        const i32 here = region_of(operand_at[i]);
        if (region[root] == -1) region[root] = here;
        else if (region[root] != here) region[root] = -2;
    }
    u32 global_next[2] = {JIT_PLAN_FIRST_WEB, JIT_PLAN_FIRST_WEB};
    for (size_t i = 0; i < f.operands.size(); i++) {
        const u32 root = webs.find(web_of_operand[i]);
        if (number[root] != UINT32_MAX || region[root] >= 0) continue;
        if (global_next[f.operands[i].file] >= JIT_PLAN_REGISTERS) return false;
        number[root] = global_next[f.operands[i].file]++;
    }
    // Each region's own count of webs; the regions of one group (copies of the same body) number
    // their webs alike, each group from a base of its own while the numbers last, else all
    // groups from the same base.
    const size_t regions = in.regions.size();
    std::vector<u32> local_count(2 * regions, 0);
    {
        std::vector<bool> counted(total, false);
        for (size_t i = 0; i < f.operands.size(); i++) {
            const u32 root = webs.find(web_of_operand[i]);
            if (number[root] != UINT32_MAX || region[root] < 0 || counted[root]) continue;
            counted[root] = true;
            local_count[2 * size_t(region[root]) + f.operands[i].file]++;
        }
    }
    std::vector<u32> group_size;  // per group and file: the most webs a region of it has
    for (size_t k = 0; k < regions; k++) {
        const u32 g = k < in.region_groups.size() ? in.region_groups[k] : u32(k);
        if (group_size.size() < 2 * (g + 1)) group_size.resize(2 * (g + 1), 0);
        for (u32 fi = 0; fi < 2; fi++) group_size[2 * g + fi] = std::max(group_size[2 * g + fi], local_count[2 * k + fi]);
    }
    std::vector<u32> group_base(group_size.size(), 0);
    bool separate = true;
    for (u32 fi = 0; fi < 2; fi++) {
        u32 base = global_next[fi];
        for (size_t g = 0; 2 * g + fi < group_size.size(); g++) {
            group_base[2 * g + fi] = base;
            base += group_size[2 * g + fi];
        }
        if (base > JIT_PLAN_REGISTERS) separate = false;
    }
    std::vector<u32> local_next(2 * regions);
    for (size_t k = 0; k < regions; k++) {
        const u32 g = k < in.region_groups.size() ? in.region_groups[k] : u32(k);
        for (u32 fi = 0; fi < 2; fi++) local_next[2 * k + fi] = separate ? group_base[2 * g + fi] : global_next[fi];
    }
    plan->ir.assign(in.ir, in.ir + in.length);
    for (size_t i = 0; i < f.operands.size(); i++) {
        const JitRegOperand& o = f.operands[i];
        const u32 root = webs.find(web_of_operand[i]);
        if (number[root] == UINT32_MAX) {
            u32& next = local_next[2 * size_t(region[root]) + o.file];
            if (next >= JIT_PLAN_REGISTERS) return false;
            number[root] = next++;
        }
        plan->ir[o.position] = u8(number[root]);
        if (o.file == JIT_FILE_INT) plan->int_origin[number[root]] = u8(reg_of(o));
    }
    return true;
}

// Whether an instruction can read each of its float operands from memory (the translation
// takes a constant from the pool there).
bool reads_floats_from_memory(u8 op) {
    switch (op) {
    case IR_ARITH_FF: case IR_FFMA: case IR_FCMP_JUMP: case IR_FMOV: case IR_CALL_BUILTIN: case IR_CALL_BUILTIN2:
        return true;
    default: return false;
    }
}

// Only renamed webs qualify: a web numbered below JIT_PLAN_FIRST_WEB may hold what the entry
// put there (a parameter, or nothing) on some path.
void find_float_constants(const Flow& f, const u8* ir, const JitPlanInput& in, JitRegisterPlan* plan) {
    u32 writes[JIT_PLAN_REGISTERS] = {};
    bool other_reads[JIT_PLAN_REGISTERS] = {};
    const JitIrRow* fimm[JIT_PLAN_REGISTERS] = {};
    for (const Instruction& ins : f.code) {
        const u8 op = ins.row->code;
        for (u32 i = ins.first; i < ins.first + ins.count; i++) {
            const JitRegOperand& o = f.operands[i];
            if (o.file != JIT_FILE_FLOAT) continue;
            const u32 r = ir[o.position];
            if (o.writes) {
                writes[r]++;
                if (op == IR_FIMM) fimm[r] = ins.row;
            } else if (!reads_floats_from_memory(op) &&
                       !(ins.at < in.reads_constants.size() && in.reads_constants[ins.at])) {
                other_reads[r] = true;
            }
        }
    }
    plan->float_constants = JitRegSet{};
    for (u32 r = JIT_PLAN_FIRST_WEB; r < JIT_PLAN_REGISTERS; r++) {
        if (writes[r] != 1 || !fimm[r] || other_reads[r]) continue;
        plan->float_constants.add(r);
        plan->float_constant_bits[r] = fimm[r]->wide[0];
    }
}

// Whether the int register operand at `position` of the instruction at `at` could be an
// immediate.
bool reads_int_immediate(const JitIrRow& row, u32 position) {
    const u32 at = row.at;
    switch (row.code) {
    case IR_ARITH_II: {
        const u8 op = row.op[1];
        const bool immediate_form = op == JIT_ADD || op == JIT_SUB || op == JIT_MUL || op == JIT_AND || op == JIT_OR ||
                                    op == JIT_XOR || op == JIT_SHL || op == JIT_SHR;
        return immediate_form && position == at + 4;
    }
    case IR_CMP_JUMP: case IR_CMP_LOOP: return position == at + 1 || position == at + 2;
    case IR_MOV: return position == at + 2;
    default: return false;
    }
}

void find_int_constants(const Flow& f, const u8* ir, const JitPlanInput& in, JitRegisterPlan* plan) {
    u32 writes[JIT_PLAN_REGISTERS] = {};
    bool other_reads[JIT_PLAN_REGISTERS] = {};
    i64 value[JIT_PLAN_REGISTERS] = {};
    bool immediate[JIT_PLAN_REGISTERS] = {};
    for (const Instruction& ins : f.code) {
        const u8 op = ins.row->code;
        for (u32 i = ins.first; i < ins.first + ins.count; i++) {
            const JitRegOperand& o = f.operands[i];
            if (o.file != JIT_FILE_INT) continue;
            const u32 r = ir[o.position];
            if (o.writes) {
                writes[r]++;
                immediate[r] = false;
                if (op == IR_IMM8) value[r] = i8(ins.row->op[1]), immediate[r] = true;
                if (op == IR_IMM) {
                    const i64 v = i64(ins.row->wide[0]);
                    if (v == i64(i32(v))) value[r] = v, immediate[r] = true;
                }
            } else if (!reads_int_immediate(*ins.row, o.position) &&
                       !(ins.at < in.reads_constants.size() && in.reads_constants[ins.at])) {
                other_reads[r] = true;
            }
        }
    }
    plan->int_constants = JitRegSet{};
    for (u32 r = JIT_PLAN_FIRST_WEB; r < JIT_PLAN_REGISTERS; r++) {
        if (writes[r] != 1 || !immediate[r] || other_reads[r]) continue;
        plan->int_constants.add(r);
        plan->int_constant_value[r] = value[r];
    }
}

// How each register file is used: every operand adds to its register's weight, eight times as
// much for each loop (a backward jump's range) around it, up to five loops deep; which
// registers hold values at the same time (interfere); which are copied into each other.
struct RegisterFile {
    u64 weight[JIT_PLAN_REGISTERS] = {};
    bool used[JIT_PLAN_REGISTERS] = {};
    JitRegSet interferes[JIT_PLAN_REGISTERS];
    JitRegSet copies[JIT_PLAN_REGISTERS];

    void note(u32 r, u64 w) {
        used[r] = true;
        weight[r] += w;
    }
    void conflict(u32 r, JitRegSet set) {
        set.remove(r);
        interferes[r] |= set;
        for (u32 w = 0; w < 4; w++)
            for (u64 bits = set.w[w]; bits; bits &= bits - 1) interferes[w * 64 + u32(__builtin_ctzll(bits))].add(r);
    }
};

// Gives the used registers of one file their places, busiest first (lower numbers first among
// equals): each takes the place of a register it is copied to or from when that place is
// free of interference, else the lowest free place. Returns how many places were taken.
u32 pack_places(const RegisterFile& file, u8* place) {
    u32 order[JIT_PLAN_REGISTERS];
    u32 count = 0;
    for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++)
        if (file.used[r]) order[count++] = r;
    std::stable_sort(order, order + count, [&](u32 a, u32 b) { return file.weight[a] > file.weight[b]; });
    u32 places = 0;
    std::vector<JitRegSet> holders;  // per place: the registers given it so far
    for (u32 i = 0; i < count; i++) {
        const u32 r = order[i];
        auto free_place = [&](u32 p) {
            if (p >= holders.size()) return true;
            for (u32 w = 0; w < 4; w++)
                if (holders[p].w[w] & file.interferes[r].w[w]) return false;
            return true;
        };
        u32 p = 0;
        bool chosen = false;
        for (u32 k = 0; k < i && !chosen; k++)
            if (file.copies[r].has(order[k]) && free_place(place[order[k]])) p = place[order[k]], chosen = true;
        for (; !chosen && !free_place(p); p++) {}
        place[r] = u8(p);
        if (p >= holders.size()) holders.resize(p + 1);
        holders[p].add(r);
        if (p + 1 > places) places = p + 1;
    }
    return places;
}

}  // namespace

bool jit_plan_registers(const JitPlanInput& input, JitRegisterPlan* plan) {
    Flow flow;
    if (!input.rows || input.rows->ir != input.ir || !decode(input, &flow)) return false;
    for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++) plan->int_origin[r] = u8(r);
    const bool renamed = rename_webs(input, flow, plan);
    if (!renamed) {
        plan->ir.assign(input.ir, input.ir + input.length);
        for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++) plan->int_origin[r] = u8(r);
    }
    const u8* ir = plan->ir.data();

    const size_t n = flow.code.size();
    plan->float_constants = JitRegSet{};
    plan->int_constants = JitRegSet{};
    if (renamed) {
        find_float_constants(flow, ir, input, plan);
        find_int_constants(flow, ir, input, plan);
    }
    std::vector<i32> depth_change(input.length + 1, 0);
    for (const Instruction& ins : flow.code) {
        if (ins.target >= 0 && flow.code[size_t(ins.target)].at < ins.at) {
            depth_change[flow.code[size_t(ins.target)].at]++;
            depth_change[ins.at + ins.length]--;
        }
    }
    auto files = std::make_unique<RegisterFile[]>(2);
    std::vector<JitRegSet> use[2], def[2];
    for (u32 fi = 0; fi < 2; fi++) use[fi].assign(n, JitRegSet{}), def[fi].assign(n, JitRegSet{});
    i32 depth = 0;
    u32 next_offset = 0;
    for (size_t k = 0; k < n; k++) {
        const Instruction& ins = flow.code[k];
        for (; next_offset <= ins.at; next_offset++) depth += depth_change[next_offset];
        const u64 w = u64(1) << (3 * std::min<i32>(std::max<i32>(depth, 0), 5));
        for (u32 i = ins.first; i < ins.first + ins.count; i++) {
            const JitRegOperand& o = flow.operands[i];
            const u32 r = ir[o.position];
            if ((o.file == JIT_FILE_FLOAT ? plan->float_constants : plan->int_constants).has(r)) continue;
            files[o.file].note(r, w);
            (o.writes ? def : use)[o.file][k].add(r);
        }
    }

    // Liveness, backwards to a fixed point.
    std::vector<JitRegSet> live_in[2], live_out[2];
    for (u32 fi = 0; fi < 2; fi++) live_in[fi].assign(n, JitRegSet{}), live_out[fi].assign(n, JitRegSet{});
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t k = n; k-- > 0;) {
            const Instruction& ins = flow.code[k];
            for (u32 fi = 0; fi < 2; fi++) {
                JitRegSet out;
                for (i32 s : {ins.next, ins.target})
                    if (s >= 0) out |= live_in[fi][size_t(s)];
                JitRegSet in = out.minus(def[fi][k]);
                in |= use[fi][k];
                if (!(in == live_in[fi][k]) || !(out == live_out[fi][k])) changed = true;
                live_in[fi][k] = in;
                live_out[fi][k] = out;
            }
        }
    }
    plan->int_live_after.assign(input.length + 1, JitRegSet::all());
    plan->float_live_after.assign(input.length + 1, JitRegSet::all());
    for (size_t k = 0; k < n; k++) {
        plan->int_live_after[flow.code[k].at] = live_out[JIT_FILE_INT][k];
        plan->float_live_after[flow.code[k].at] = live_out[JIT_FILE_FLOAT][k];
    }

    // Every write interferes with what lives past it, and with what its own instruction reads
    // unless the translation reads all its operands before it writes; a copy may put its
    // destination where its source is.
    for (size_t k = 0; k < n; k++) {
        const u8 op = flow.code[k].row->code;
        const bool copy = op == IR_MOV || op == IR_FMOV;
        const bool reads_first =
            copy || op == IR_ARITH_II || op == IR_ARITH_IMM8 || op == IR_ARITH_FF || op == IR_FFMA;
        for (u32 fi = 0; fi < 2; fi++) {
            JitRegSet with = live_out[fi][k];
            with |= def[fi][k];
            if (!reads_first) with |= use[fi][k];
            // FFMA computes in its destination when that holds neither factor b nor addend c;
            // ARITH_FF when it does not hold its second operand (unless that is the first).
            const u32 at = flow.code[k].at;
            if (op == IR_FFMA && fi == JIT_FILE_FLOAT) {
                with.add(ir[at + 3]);
                with.add(ir[at + 4]);
            }
            if (op == IR_ARITH_FF && fi == JIT_FILE_FLOAT && ir[at + 4] != ir[at + 3]) with.add(ir[at + 4]);
            for (u32 w = 0; w < 4; w++)
                for (u64 bits = def[fi][k].w[w]; bits; bits &= bits - 1)
                    files[fi].conflict(w * 64 + u32(__builtin_ctzll(bits)), with);
        }
        // A copy may vanish, and an operation computes in place, when its destination takes
        // the place of its source (its first operand).
        const bool arith = op == IR_ARITH_II || op == IR_ARITH_IMM8 || op == IR_ARITH_FF;
        if (copy || arith) {
            const bool in_floats = op == IR_FMOV || op == IR_ARITH_FF;
            RegisterFile& file = files[in_floats ? JIT_FILE_FLOAT : JIT_FILE_INT];
            const u32 d = ir[flow.code[k].at + 1], s = ir[flow.code[k].at + (arith ? 3 : 2)];
            if (!(in_floats ? plan->float_constants : plan->int_constants).has(s) &&
                !(in_floats ? plan->float_constants : plan->int_constants).has(d)) {
                file.copies[d].add(s);
                file.copies[s].add(d);
            }
        }
    }
    // Parameters and whatever is read before any write hold their values from the entry on;
    // registers that keep one place throughout coexist with every register of their file.
    JitRegSet entry[2] = {input.int_params, input.float_params};
    if (n > 0) entry[0] |= live_in[0][0], entry[1] |= live_in[1][0];
    for (u32 fi = 0; fi < 2; fi++)
        for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++) {
            if (!entry[fi].has(r)) continue;
            files[fi].note(r, 1);
            files[fi].conflict(r, entry[fi]);
        }
    JitRegSet int_used;
    for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++)
        if (files[JIT_FILE_INT].used[r]) int_used.add(r);
    for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++)
        if (input.fixed_ints.has(r)) files[JIT_FILE_INT].note(r, 1), files[JIT_FILE_INT].conflict(r, int_used);

    for (u32 r = 0; r < JIT_PLAN_REGISTERS; r++) plan->int_place[r] = plan->float_place[r] = u8(r);
    plan->int_places = pack_places(files[JIT_FILE_INT], plan->int_place);
    plan->float_places = pack_places(files[JIT_FILE_FLOAT], plan->float_place);
    return true;
}

}  // namespace tarvik
