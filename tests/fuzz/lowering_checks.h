// The checks of the JIT lowering fuzz target, shared with the unit test that replays its
// saved inputs. An input is source text, compiled with the JIT setting on (with and without
// optimisations, the eligibility report on), so that every typed function the text declares
// is lowered. Whatever the text: the compilation neither crashes nor touches memory it does
// not own, and every IR the lowering leaves is what the .tvx reader accepts: well formed,
// with each register used as one class given the function's declared types, its register
// count the highest register + 1 (1 for an IR that names none), FN_HAS_JIT_IR set, and an
// end that is a RET or RET_NIL.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "compiler/driver.h"
#include "compiler/lower/lower.h"
#include "jit/ir.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/string.h"
#include "runtime/values/settings.h"

namespace tarvik::fuzz {

// The first failed property of one function's IR, or null.
inline const char* lowered_ir_fault(const FunctionRecord* r) {
    const Chunk* c = r->chunk;
    if (!c || c->jit_ir_length == 0) return (r->flags & FN_HAS_JIT_IR) ? "FN_HAS_JIT_IR without IR" : nullptr;
    if (!(r->flags & FN_HAS_JIT_IR)) return "IR without FN_HAS_JIT_IR";
    u8 registers = 0;
    if (!verify_jit_ir(c->jit_ir, c->jit_ir_length, &registers)) return "the verifier refuses the IR";
    const u8 expected = registers > 0 ? registers : 1;
    if (c->jit_register_count != expected || r->jit_register_count != expected) return "wrong register count";
    JitIrSignature signature{r->arity, r->param_masks, r->return_mask};
    if (!verify_jit_ir_classes(c->jit_ir, c->jit_ir_length, signature)) return "a register is used as two classes";
    u32 last = 0;
    for (u32 p = 0; p < c->jit_ir_length; p += jit_ir_instruction_length(c->jit_ir, c->jit_ir_length, p)) last = p;
    if (c->jit_ir[last] != IR_RET && c->jit_ir[last] != IR_RET_NIL) return "the IR does not end in a return";
    JitIrIsLeaf(c->jit_ir, c->jit_ir_length);
    return nullptr;
}

// The fault of one function, then of the functions its chunk holds, as "name: fault".
inline std::string lowered_chunk_fault(const Chunk* c, u32 depth);
inline std::string lowered_function_fault(const FunctionRecord* r, u32 depth) {
    if (const char* fault = lowered_ir_fault(r)) {
        const char* name = is_string(r->name) ? string_chars(r->name) : "(anonymous)";
        return std::string(name) + ": " + fault;
    }
    return lowered_chunk_fault(r->chunk, depth + 1);
}

// Every function constant and method of the chunk, and of the chunks below them.
inline std::string lowered_chunk_fault(const Chunk* c, u32 depth) {
    if (!c || depth > 64) return {};
    for (u16 i = 0; i < c->constant_count; i++) {
        Value v = c->constants[i];
        std::string fault;
        if (is_function(v)) {
            fault = lowered_function_fault(function_record(v), depth);
        } else if (is_class(v)) {
            const ClassRecord* k = class_record(v);
            for (u16 m = 0; m < k->member_count && fault.empty(); m++)
                if (is_function(k->members[m].value)) fault = lowered_function_fault(function_record(k->members[m].value), depth);
        }
        if (!fault.empty()) return fault;
    }
    return {};
}

// Compiles the text twice with the JIT on; the first fault found ("function: fault"), or an
// empty text.
inline std::string lowering_fault(const char* source) {
    const u32 saved_jit = settings.jit_enabled, saved_check = settings.check_mode_enabled,
              saved_opt = settings.optimize_enabled;
    const i32 saved_quiet = quiet_diagnostics;
    const u32 saved_analysis = default_diagnostic_settings.analysis_enabled;
    default_diagnostic_settings.analysis_enabled = 1;  // as every compilation of the command line runs it
    settings.jit_enabled = 1;
    settings.check_mode_enabled = 1;
    quiet_diagnostics = 1;
    std::string fault;
    for (u32 optimize = 0; optimize < 2 && fault.empty(); optimize++) {
        settings.optimize_enabled = optimize;
        Chunk* chunk = CompileSource(source, "fuzz.tvs", COMPILE_MODULE, nullptr);
        if (chunk) {
            fault = lowered_chunk_fault(chunk, 0);
            free_chunk(chunk);
        }
    }
    settings.jit_enabled = saved_jit;
    settings.check_mode_enabled = saved_check;
    settings.optimize_enabled = saved_opt;
    quiet_diagnostics = saved_quiet;
    default_diagnostic_settings.analysis_enabled = saved_analysis;
    return fault;
}

}  // namespace tarvik::fuzz
