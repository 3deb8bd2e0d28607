#include "jit/inline.h"

#include <cstring>

#include "jit/helpers.h"
#include "jit/ir.h"

namespace tarvik {

namespace {

// One instruction of the IR being built; a jump names its target by item index.
struct Item {
    std::vector<u8> bytes;
    u32 source = 0;       // the instruction's offset in the IR it was decoded from
    i32 jump_field = -1;  // the d16 displacement's offset in bytes, -1 for no jump
    bool backward = false;
    i64 target = -1;      // item index; items.size() stands for the end of the IR
};

// Byte offsets of the register operands of each fixed operation (its kinds IREG and FREG), and
// of its D16 operand (0: none).
struct OperandLayout {
    u8 count = 0;
    u8 registers[6] = {};
    u8 jump_field = 0;
};
constexpr auto OPERAND_LAYOUTS = [] {
    struct {
        OperandLayout of[JIT_OP_COUNT];
    } table{};
    for (u32 op = 0; op < JIT_OP_COUNT; op++) {
        u32 pos = 1;
        for (u8 kind : JIT_OP_TABLE[op].kinds) {
            if (kind == JIT_KIND_NONE) break;
            if (kind == JIT_KIND_IREG || kind == JIT_KIND_FREG) table.of[op].registers[table.of[op].count++] = u8(pos);
            if (kind == JIT_KIND_D16) table.of[op].jump_field = u8(pos);
            pos += JIT_KIND_SIZES[kind];
        }
    }
    return table;
}();

bool is_script_call(u8 op) {
    return op == IR_CALL || op == IR_THISCALL || op == IR_SCALL || op == IR_SUPERCALL || op == IR_OBJCALL;
}

// The registers an IR writes (both files), one bit each.
u64 written_registers(const JitIrDecoded& ir) {
    u64 written = 0;
    for (const JitIrRow& row : ir.rows) {
        if (JIT_OP_TABLE[row.code].flags & JIT_OPF_VARIABLE) {
            if (row.op[0] < 64) written |= u64(1) << row.op[0];
            continue;
        }
        const JitOpOperands& ops = JIT_ROW_OPERANDS.of[row.code];
        for (u32 i = 0; i < ops.count; i++)
            if (jit_operand_writes(ops.operands[i]) && row.op[i] < 64) written |= u64(1) << row.op[i];
    }
    return written;
}

void put_u64(std::vector<u8>& b, u64 v) {
    for (u32 i = 0; i < 8; i++) b.push_back(u8(v >> (8 * i)));
}

// The rows of `ir` as items appended to `items`, registers mapped through `map` (null: kept),
// jumps to the item of their target row (counted from the first appended; -2 for the IR's end,
// resolved by the caller).
void decode_items(const JitIrDecoded& ir, const u8* map, std::vector<Item>* items) {
    for (const JitIrRow& row : ir.rows) {
        Item item;
        item.source = row.at;
        item.bytes.assign(ir.ir + row.at, ir.ir + row.at + row.length);
        const u8 op = row.code;
        if (map) {
            if (JIT_OP_TABLE[op].flags & JIT_OPF_VARIABLE) {
                item.bytes[1] = map[item.bytes[1]];
                const u32 args = u32(row.args - ir.ir) - row.at;
                for (u32 i = 0; i < row.argc; i++) item.bytes[args + i] = map[item.bytes[args + i]];
                if (op == IR_OBJCALL) item.bytes[2] = map[item.bytes[2]];
            } else {
                const OperandLayout& layout = OPERAND_LAYOUTS.of[op];
                for (u32 i = 0; i < layout.count; i++) item.bytes[layout.registers[i]] = map[item.bytes[layout.registers[i]]];
            }
        }
        if (row.target >= 0) {
            item.jump_field = OPERAND_LAYOUTS.of[op].jump_field;
            item.backward = op == IR_LOOP || op == IR_CMP_LOOP;
            item.target = u32(row.target) < ir.rows.size() ? i64(row.target) : -2;
        }
        items->push_back(std::move(item));
    }
}

Item move_item(bool is_float, u8 dst, u8 src) {
    Item item;
    item.bytes = {u8(is_float ? IR_FMOV : IR_MOV), dst, src};
    return item;
}

Item jump_item(i64 target) {
    Item item;
    item.bytes = {u8(IR_JUMP), 0, 0};
    item.jump_field = 1;
    item.target = target;
    return item;
}

Item nil_item(const JitInlineCall& call, u8 dst) {
    Item item;
    if (call.result_float) {
        item.bytes = {u8(IR_FIMM), dst};
        put_u64(item.bytes, 0);
    } else {
        item.bytes = {u8(IR_IMM), dst};
        put_u64(item.bytes, call.result_nil_is_value ? u64(nil_value()) : 0);
    }
    return item;
}

// The callee's receiver operation turned into the object operation on `object` of the class.
bool object_form(const Item& in, u8 object, u64 class_hash, Item* out) {
    const u8 op = in.bytes[0];
    out->bytes.clear();
    auto with_hashes = [&](u8 new_op, std::initializer_list<u8> head, u64 field) {
        out->bytes.push_back(new_op);
        for (u8 b : head) out->bytes.push_back(b);
        put_u64(out->bytes, class_hash);
        put_u64(out->bytes, field);
    };
    switch (op) {
    case IR_LOAD_THIS_I: with_hashes(IR_LOAD_OBJ_I, {in.bytes[1], object}, jit_read_u64(&in.bytes[2])); return true;
    case IR_LOAD_THIS_F: with_hashes(IR_LOAD_OBJ_F, {in.bytes[1], object}, jit_read_u64(&in.bytes[2])); return true;
    case IR_LOAD_THIS_OBJ: with_hashes(IR_LOAD_OBJ_OBJ, {in.bytes[1], object}, jit_read_u64(&in.bytes[2])); return true;
    case IR_STORE_THIS: with_hashes(IR_STORE_OBJ, {object, in.bytes[1], in.bytes[2]}, jit_read_u64(&in.bytes[3])); return true;
    case IR_STORE_THIS_F: with_hashes(IR_STORE_OBJ_F, {object, in.bytes[1]}, jit_read_u64(&in.bytes[2])); return true;
    case IR_STORE_THIS_BOX: with_hashes(IR_STORE_OBJ_BOX, {object, in.bytes[1]}, jit_read_u64(&in.bytes[2])); return true;
    case IR_THISCALL: case IR_SUPERCALL: return false;
    default: *out = in; return true;
    }
}

// Appends the inlined body of `call` (the caller's call instruction at `at`) to items. The
// jump to the continuation targets items.size() after the block, fixed up by the caller
// through `continuation_jumps`.
bool inline_body(const JitIrDecoded& caller, const JitIrRow& at, const JitInlineCall& call, std::vector<Item>* items,
                 std::vector<size_t>* continuation_jumps, size_t* guard_at) {
    const JitCallOperands site = jit_row_call(at);
    if (!(JIT_OP_TABLE[at.code].flags & JIT_OPF_VARIABLE) || site.argc != call.arity || !call.rows) return false;
    const u64 written = written_registers(*call.rows);
    u8 map[256];
    for (u32 r = 0; r < 256; r++) map[r] = u8(JIT_INLINE_FIRST_REGISTER + (r & 63));
    // Parameters the callee never writes read the caller's argument registers directly; the
    // others are copied in first. So is one whose argument register is the call's destination
    // when the call stays in front of the body: the call writes that register (in the IR's
    // control flow) before the body reads it.
    std::vector<Item> entry;
    for (u32 i = 0; i < call.arity; i++) {
        const bool aliased = call.guard && site.args[i] == site.dst && call.param_float[i] == call.result_float;
        if (!(written >> i & 1) && !aliased) {
            map[i] = site.args[i];
        } else {
            entry.push_back(move_item(call.param_float[i], map[i], site.args[i]));
        }
    }
    for (Item& e : entry) items->push_back(std::move(e));
    if (call.guard) {
        // The call itself, then the never-taken jump past the block.
        *guard_at = items->size();
        Item guard;
        guard.source = at.at;
        guard.bytes.assign(caller.ir + at.at, caller.ir + at.at + site.length);
        items->push_back(std::move(guard));
        Item marker;
        marker.bytes = {u8(call.result_float ? IR_FCMP_JUMP : IR_CMP_JUMP), site.dst, site.dst, u8(JIT_EQ), 0, 0};
        marker.jump_field = 4;
        marker.target = -1;
        continuation_jumps->push_back(items->size());
        items->push_back(std::move(marker));
    }

    std::vector<Item> body;
    decode_items(*call.rows, map, &body);
    const size_t base = items->size();
    // Rewrite into the caller's terms; jumps inside the body are offset by where each item lands.
    std::vector<Item> out;
    std::vector<i64> new_index(body.size() + 1, -1);  // body item -> out index
    bool falls_off = false;
    std::vector<size_t> to_fall_off;   // out items jumping to the callee's end
    std::vector<size_t> to_continue;   // out items jumping past the block
    for (size_t k = 0; k < body.size(); k++) {
        new_index[k] = i64(out.size());
        Item item = body[k];
        const u8 op = item.bytes[0];
        if (op == IR_RET) {
            out.push_back(move_item(call.result_float, site.dst, item.bytes[1]));
            to_continue.push_back(out.size());
            out.push_back(jump_item(-1));
            continue;
        }
        if (op == IR_RET_NIL) {
            out.push_back(nil_item(call, site.dst));
            to_continue.push_back(out.size());
            out.push_back(jump_item(-1));
            continue;
        }
        if (op == IR_CONST) {
            const u32 index = u32(item.bytes[2]) | (u32(item.bytes[3]) << 8);
            if (index >= call.constant_count) return false;
            Item imm;
            imm.bytes = {u8(IR_IMM), item.bytes[1]};
            put_u64(imm.bytes, call.constants[index]);
            out.push_back(std::move(imm));
            continue;
        }
        if (call.object_receiver) {
            Item rewritten;
            if (!object_form(item, site.object, call.object_class_hash, &rewritten)) return false;
            item = std::move(rewritten);
        }
        if (item.jump_field >= 0 && item.target == -2) to_fall_off.push_back(out.size());
        out.push_back(std::move(item));
    }
    new_index[body.size()] = i64(out.size());
    // A body whose last instruction may fall through, or that jumps to its end, reaches the
    // fall-off block: nil into the destination.
    if (!body.empty()) {
        const u8 last = body.back().bytes[0];
        falls_off = last != IR_RET && last != IR_RET_NIL && last != IR_JUMP && last != IR_LOOP;
    } else {
        falls_off = true;
    }
    if (falls_off || !to_fall_off.empty()) {
        out.push_back(nil_item(call, site.dst));
    } else if (!to_continue.empty() && body.back().bytes[0] == IR_RET) {
        // The last RET's jump goes to the very next item: drop it.
        out.pop_back();
        to_continue.pop_back();
    }
    const i64 fall_off_index = i64(out.size()) - 1;
    // Resolve the body's jumps into `out` indices, then shift everything by `base`.
    for (size_t k = 0; k < out.size(); k++) {
        Item& item = out[k];
        if (item.jump_field < 0) continue;
        if (item.target == -1) continue;  // continuation jumps, set below
        if (item.target == -2) item.target = fall_off_index;
        else item.target = new_index[size_t(item.target)];
        item.target += i64(base);
    }
    for (size_t k : to_continue) continuation_jumps->push_back(base + k);
    for (Item& item : out) items->push_back(std::move(item));
    return true;
}

}  // namespace

bool jit_inlinable(const JitIrDecoded& ir, u32 arity) {
    if (ir.rows.empty()) return false;
    u64 cleared = 0, released = 0;
    for (const JitIrRow& row : ir.rows) {
        if (row.code != IR_IMM8 || row.op[1] != 0) break;
        if (row.op[0] >= arity && row.op[0] < 64) cleared |= u64(1) << row.op[0];
    }
    for (const JitIrRow& row : ir.rows) {
        if (is_script_call(row.code)) return false;
        if (row.code == IR_HELPER2 && row.op[3] == JIT_HELPER_RELEASE && row.op[1] == row.op[2] && row.op[1] < 64)
            released |= u64(1) << row.op[1];
    }
    return (cleared & released) == 0;
}

bool jit_inline_calls(const JitIrDecoded& ir, const std::vector<JitInlineCall>& calls, std::vector<u8>* out,
                      std::vector<JitInlineBlock>* blocks) {
    std::vector<Item> items;
    decode_items(ir, nullptr, &items);
    // Rebuild with the calls replaced; caller jump targets are caller item indices for now.
    std::vector<Item> result;
    std::vector<i64> new_index(items.size() + 1, -1);
    std::vector<size_t> caller_jumps;
    blocks->clear();
    size_t next_call = 0;
    for (size_t k = 0; k < items.size(); k++) {
        new_index[k] = i64(result.size());
        const u32 at = items[k].source;
        if (next_call < calls.size() && calls[next_call].offset == at) {
            std::vector<size_t> continuation;
            JitInlineBlock block;
            block.call = u32(next_call);
            const size_t start = result.size();
            size_t guard_at = start;
            if (!inline_body(ir, ir.rows[k], calls[next_call], &result, &continuation, &guard_at)) return false;
            for (size_t j : continuation) result[j].target = i64(result.size());  // the item after the block
            // Item indices for now, offsets below.
            block.start = u32(start);
            block.body = u32(start);
            block.end = u32(result.size());
            if (calls[next_call].guard) {
                block.guard_call = u32(guard_at), block.guard_marker = u32(guard_at + 1);
                block.body = u32(guard_at + 2);
            }
            blocks->push_back(block);
            next_call++;
            continue;
        }
        if (items[k].jump_field >= 0) caller_jumps.push_back(result.size());
        result.push_back(std::move(items[k]));
    }
    if (next_call != calls.size()) return false;
    new_index[items.size()] = i64(result.size());
    for (size_t j : caller_jumps) {
        Item& item = result[j];
        item.target = item.target == -2 ? i64(result.size()) : new_index[size_t(item.target)];
    }
    // Encode: offsets, then displacements.
    std::vector<u32> offset(result.size() + 1, 0);
    for (size_t k = 0; k < result.size(); k++) offset[k + 1] = offset[k] + u32(result[k].bytes.size());
    out->clear();
    out->reserve(offset.back());
    for (size_t k = 0; k < result.size(); k++) {
        Item& item = result[k];
        if (item.jump_field >= 0) {
            if (item.target < 0 || u64(item.target) > result.size()) return false;
            const i64 end = i64(offset[k + 1]);
            const i64 to = i64(offset[size_t(item.target)]);
            const i64 d = item.backward ? end - to : to - end;
            if (d < 0 || d > 0xFFFF) return false;
            item.bytes[size_t(item.jump_field)] = u8(d);
            item.bytes[size_t(item.jump_field) + 1] = u8(d >> 8);
        }
        out->insert(out->end(), item.bytes.begin(), item.bytes.end());
    }
    for (JitInlineBlock& b : *blocks) {
        b.start = offset[b.start];
        b.body = offset[b.body];
        b.end = offset[b.end];
        if (b.guard_call != UINT32_MAX) b.guard_call = offset[b.guard_call], b.guard_marker = offset[b.guard_marker];
    }
    return true;
}

}  // namespace tarvik
