// Decoding the JIT IR into rows (see ir_decode.h).
#include "jit/ir_decode.h"

#include <algorithm>

namespace tarvik {

namespace {

// The row that starts at `offset`, or -1.
i32 row_at(const std::vector<JitIrRow>& rows, u32 offset) {
    const auto it = std::lower_bound(rows.begin(), rows.end(), offset,
                                     [](const JitIrRow& r, u32 at) { return r.at < at; });
    return it != rows.end() && it->at == offset ? i32(it - rows.begin()) : -1;
}

}  // namespace

JitCallOperands jit_row_call(const JitIrRow& row) {
    JitCallOperands call{};
    call.op = row.code;
    call.dst = row.op[0];
    call.object = row.op[1];
    call.argc = row.argc;
    call.args = row.args;
    call.arg_kinds = row.kinds;
    call.result_kind = row.op[2];
    call.module = row.op[3];
    call.function = row.op[4];
    call.class_hash = row.wide[0];
    call.name_hash = row.wide[1];
    call.length = row.length;
    return call;
}

bool jit_ir_decode(const u8* ir, u32 length, JitIrDecoded* out, u32 register_limit) {
    out->ir = ir;
    out->length = length;
    out->rows.clear();
    out->registers = 0;
    if (!ir || length == 0) return false;
    i32 highest = -1;
    auto see = [&](u8 r) {
        if (r > highest) highest = r;
    };
    // Jump targets are offsets until every row is known.
    std::vector<u32> jumps;
    out->rows.reserve(length / 3 + 1);
    for (u32 p = 0; p < length;) {
        const u8 code = ir[p];
        if (code >= JIT_OP_COUNT) return false;
        JitIrRow row{};
        row.at = p;
        row.code = code;
        row.target = -1;
        if (JIT_OP_TABLE[code].flags & JIT_OPF_VARIABLE) {
            JitCallOperands call;
            if (!jit_decode_call(ir, length, p, &call)) return false;
            row.length = u16(call.length);
            row.argc = call.argc;
            row.op[0] = call.dst;
            row.op[1] = call.object;
            row.op[2] = call.result_kind;
            row.op[3] = call.module;
            row.op[4] = call.function;
            row.wide[0] = call.class_hash;
            row.wide[1] = call.name_hash;
            row.args = call.args;
            row.kinds = call.arg_kinds;
            see(call.dst);
            if (code == IR_OBJCALL) see(call.object);
            for (u32 i = 0; i < call.argc; i++) see(call.args[i]);
        } else {
            const JitOpOperands& uses = JIT_OP_OPERANDS[code];
            u32 at = p + 1, bytes = 0, wides = 0;
            for (u32 i = 0; i < uses.count; i++) {
                const JitOpKind kind = jit_operand_kind(uses.operands[i]);
                if (u64(at) + JIT_KIND_SIZES[kind] > length) return false;
                switch (kind) {
                case JIT_KIND_U64: row.wide[wides++] = jit_read_u64(ir + at); break;
                case JIT_KIND_D16: {
                    const u32 end = at + 2, d = jit_read_u16(ir + at);
                    const bool back = code == IR_LOOP || code == IR_CMP_LOOP;
                    if (back && d > end) return false;
                    row.target = i32(back ? end - d : end + d);  // an offset for now
                    break;
                }
                default:
                    if (kind == JIT_KIND_IREG || kind == JIT_KIND_FREG) see(ir[at]);
                    row.op[bytes++] = ir[at];
                    break;
                }
                at += JIT_KIND_SIZES[kind];
            }
            row.length = u16(at - p);
            if ((code == IR_HELPER2 || code == IR_HELPER3 || code == IR_HELPER4) && row.op[bytes - 1] > JIT_IR_MAX_HELPER)
                return false;
            if (row.target >= 0) jumps.push_back(u32(out->rows.size()));
        }
        out->rows.push_back(row);
        p += row.length;
    }
    for (u32 k : jumps) {
        JitIrRow& row = out->rows[k];
        const u32 offset = u32(row.target);
        if (offset > length) return false;
        if (offset == length) {
            row.target = i32(out->rows.size());
            continue;
        }
        row.target = row_at(out->rows, offset);
        if (row.target < 0) return false;
    }
    if (highest >= i32(register_limit)) return false;
    out->registers = u16(highest + 1);
    return true;
}

}  // namespace tarvik
