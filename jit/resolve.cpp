// Call resolution: the function each script call names, as the calling function's scope and
// classes resolve it, whether compiled code may enter it directly, and the walk that compiles
// the callees a function's calls resolve to before the function itself.
#include "jit/codegen_internal.h"

namespace tarvik::jit_codegen {

// ---- Resolution ----------------------------------------------------------------------------

// A name as the function's own scope chain resolves it. A function of a module is compiled
// before the module's top level defines its names: a name its own tables do not hold yet is
// not looked up in the root table (a root name could be another definition than the one the
// module is about to make), and the call or class stays unresolved.
Value lookup_name(const FunctionRecord* rec, u64 hash) {
    if (rec->scope == nullptr || rec->scope == root_globals) return var_table_lookup(root_globals, hash);
    for (const VarTable* t = rec->scope; t != nullptr && t != root_globals; t = t->parent)
        if (const VarEntry* e = var_table_find_own(t, hash)) return e->value;
    return 0;
}

Value find_class(const FunctionRecord* rec, u64 hash) {
    Value v = lookup_name(rec, hash);
    return is_class(v) && class_record(v) != nullptr ? v : 0;
}

// The first linked member with the hash, or null.
ClassMember* linked_member(Value cls, u64 hash) {
    ClassRecord* k = linked_class_record(cls);
    for (u16 i = 0; i < k->linked_count; i++)
        if (k->linked_members[i].name_hash == hash) return &k->linked_members[i];
    return nullptr;
}

i32 field_slot(Value cls, u64 hash) {
    ClassMember* m = linked_member(cls, hash);
    if (!m || m->kind != MEMBER_FIELD) return -1;
    return m->slot;
}

// A compiled callee the caller may enter directly with n arguments: compiled (after the one
// attempt), no forward target, no fiber function, and parameters of the kinds its entry loads.
bool callable_target(Value f, u32 n) {
    if (!is_function(f)) return false;
    FunctionRecord* r = function_record(f);
    if (r->forward != 0 || (r->flags & FN_ASYNC) || r->arity != n) return false;
    for (u32 i = 0; i < n; i++)
        if (!is_loadable_param(plain_mask(r->param_masks[i]))) return false;
    jit_compile_if_eligible(f);
    return r->jit_code != nullptr;
}

// True when no operation of the function writes IR int register r (a parameter keeps the
// argument it came with). The registers written are gathered once per IR.
bool never_written(const JitCompileContext& c, u32 r) {
    if (c.written_for != c.ir) {
        JitCompileContext& k = const_cast<JitCompileContext&>(c);
        k.written = JitRegSet{};
        k.written_for = c.ir;
        for (const JitIrRow& row : c.decoded.rows) {
            if (JIT_OP_TABLE[row.code].flags & JIT_OPF_VARIABLE) {
                k.written.add(row.op[0]);
                continue;
            }
            const JitOpOperands& ops = JIT_ROW_OPERANDS.of[row.code];
            for (u32 i = 0; i < ops.count; i++) {
                const JitOperand o = ops.operands[i];
                if (jit_operand_writes(o) && o != JIT_OPND_DST_FLOAT) k.written.add(row.op[i]);
            }
        }
    }
    return !c.written.has(r);
}

ParamUse param_use(const JitCompileContext& c, u32 r) {
    const u32 origin = c.plan.int_origin[r & 255];
    if (origin >= c.rec->arity) return ParamUse::OTHER;
    return r == origin && never_written(c, r) ? ParamUse::ARGUMENT : ParamUse::REWRITTEN;
}

// A callee compiled with class guards on its parameters is entered directly only where each
// guarded argument is a parameter of the caller that keeps its argument: the caller takes the
// same guard at its own entry (one the interpreter checks), so the class holds at the call.
bool guards_carried(JitCompileContext& c, Value callee, const JitCallOperands& call) {
    const FunctionRecord* r = function_record(callee);
    if (r->jit_class_guards == nullptr) return true;
    for (u32 i = 0; i < call.argc && i < r->arity; i++) {
        const Value guard = r->jit_class_guards[i];
        if (guard == 0) continue;
        const u32 a = call.args[i];
        if (param_use(c, a) != ParamUse::ARGUMENT) return false;
        if (!record_guard(c, a, guard)) return false;
    }
    return true;
}

// A call of the function itself enters its compiled code directly, past the class guards the
// interpreter checks at the entry: each guarded parameter must get, at every such call, a
// parameter of its own that keeps its argument and carries the same guard (taken here when it
// has none yet, until nothing changes). Runs after the translation, when every guard is known.
bool self_calls_keep_guards(JitCompileContext& c) {
    for (bool changed = !c.guards.empty(); changed;) {
        changed = false;
        for (const CallSite& site : c.calls) {
            if (!site.self) continue;
            const JitCallOperands call = site_call(c, site);
            for (u32 i = 0; i < call.argc && i < c.rec->arity; i++) {
                const Value guard = c.guards[i];
                if (guard == 0) continue;
                const u32 a = call.args[i];
                if (param_use(c, a) != ParamUse::ARGUMENT) return false;
                if (c.guards[a] == guard) continue;
                if (!record_guard(c, a, guard)) return false;
                changed = true;
            }
        }
    }
    return true;
}

Value method_member(Value cls, u64 hash, u32 mask, u32 want) {
    ClassMember* m = linked_member(cls, hash);
    if (!m || m->kind != MEMBER_METHOD || !is_function(m->value)) return 0;
    if ((function_record(m->value)->flags & mask) != want) return 0;
    return m->value;
}

// The function a script call names, as the calling function's scope and classes resolve it
// (`function` itself for a call of itself, with `self` set), before any test of whether
// compiled code may call it directly; 0 when the call names none. It compiles nothing.
Value find_callee(const FunctionRecord* rec, Value function, Value method_class, const JitCallOperands& call,
                  bool* self) {
    *self = false;
    const u32 n = call.argc;
    const u64 self_key = rec->name ? value_key(rec->name) : 0;
    switch (call.op) {
    case IR_CALL: {
        if (!(rec->flags & FN_METHOD) && self_key == call.name_hash) {
            *self = true;
            return function;
        }
        const Value f = lookup_name(rec, call.name_hash);
        return is_function(f) && !(function_record(f)->flags & FN_METHOD) ? f : 0;
    }
    case IR_THISCALL:
        if (!method_class) return 0;
        if (self_key == call.name_hash && n == rec->arity && !(rec->flags & FN_OVERRIDDEN)) {
            *self = true;
            return function;
        }
        return method_member(method_class, call.name_hash, FN_ASYNC | FN_METHOD | FN_OVERRIDDEN, FN_METHOD);
    case IR_SCALL: {
        const Value cls = find_class(rec, call.class_hash);
        const Value f = cls ? method_member(cls, call.name_hash, FN_ASYNC | FN_METHOD | FN_STATIC, FN_STATIC) : 0;
        *self = f != 0 && f == function;
        return f;
    }
    case IR_SUPERCALL: {
        if (!method_class) return 0;
        const Value base = class_record(method_class)->base;
        if (!is_class(base) || class_record(base) == nullptr) return 0;
        return method_member(base, call.name_hash, FN_ASYNC | FN_METHOD, FN_METHOD);
    }
    case IR_OBJCALL: {
        const Value cls = find_class(rec, call.class_hash);
        return cls ? method_member(cls, call.name_hash, FN_ASYNC | FN_METHOD | FN_OVERRIDDEN, FN_METHOD) : 0;
    }
    default: return 0;
    }
}

// Resolves the script call at `offset` into a CallSite; false to give up.
bool resolve_call(JitCompileContext& c, u32 offset, const JitCallOperands& call, CallSite* site) {
    FunctionRecord* rec = c.rec;
    site->offset = offset;
    const u32 n = call.argc;
    bool self = false;
    const Value f = find_callee(rec, c.function, c.method_class, call, &self);
    site->callee = f;
    site->self = self;
    site->callee_record = f ? function_record(f) : nullptr;
    site->callee_name = f && is_string(function_record(f)->name) ? string_chars(function_record(f)->name) : nullptr;
    if (!f) return false;
    // What the call relies on: the function the name binds or the class's member resolves to
    // (from the class the search starts at up its bases, where an override may come), the class
    // a name binds.
    depend_on_value(c.deps, f);
    switch (call.op) {
    case IR_THISCALL: depend_on_member(c.deps, c.method_class, call.name_hash); break;
    case IR_SUPERCALL: depend_on_member(c.deps, class_record(c.method_class)->base, call.name_hash); break;
    case IR_SCALL: case IR_OBJCALL: {
        const Value cls = find_class(rec, call.class_hash);
        depend_on_value(c.deps, cls);
        depend_on_member(c.deps, cls, call.name_hash);
        break;
    }
    default: break;
    }
    // OBJCALL holds for an instance of the class it names only (a subclass may override the
    // method). A parameter is tested at the entry: its guard is taken here, before inlining
    // may put the callee's body in place of the call, which tests no class of its own. A
    // parameter the function writes has no guard to take.
    if (call.op == IR_OBJCALL && call.object < rec->arity) {
        if (!never_written(c, call.object)) return false;
        const Value cls = find_class(rec, call.class_hash);
        if (!cls || !record_guard(c, call.object, cls)) return false;
    }
    // A static method calling itself is entered only once compiled, as any static callee.
    if (self && call.op != IR_SCALL) {
        if (n != rec->arity) return false;
    } else if (!callable_target(f, n)) {  // (the callee's guards: calls_carry_guards)
        return false;
    }
    const FunctionRecord* callee = function_record(f);
    if (call.op == IR_SCALL && callee->return_mask == TYPE_ANY) return false;
    if (call.op == IR_SUPERCALL) {
        const u32 m = plain_mask(callee->return_mask);
        if (m != TYPE_ANY && (m & (TYPE_STRING | TYPE_ARRAY | TYPE_BLOCK))) return false;
    }
    return true;
}

const CallSite* call_site(const JitCompileContext& c, u32 offset) {
    for (const CallSite& s : c.calls)
        if (s.offset == offset) return &s;
    return nullptr;
}

// Resolves every script call of c.decoded into c.calls.
bool resolve_calls(JitCompileContext& c) {
    c.calls.clear();
    for (u32 k = 0; k < c.decoded.rows.size(); k++) {
        const JitIrRow& row = c.decoded.rows[k];
        if (!(JIT_OP_TABLE[row.code].flags & JIT_OPF_VARIABLE) || row.code == IR_CALL_GENERIC) continue;
        CallSite site;
        if (!resolve_call(c, row.at, jit_row_call(row), &site)) return false;
        site.row = k;
        c.calls.push_back(site);
    }
    return true;
}

bool callee_returns_float(const CallSite& s) {
    return plain_mask(s.callee_record->return_mask) == TYPE_FLOAT;
}

// The guards of every callee other than the function itself hold at its call sites (see
// guards_carried); read on the IR that is translated.
bool calls_carry_guards(JitCompileContext& c) {
    for (const CallSite& site : c.calls) {
        if (site.self) continue;
        if (!guards_carried(c, site.callee, site_call(c, site))) return false;
    }
    return true;
}

// The register operands of the instruction at `at`, with the file each lives in: a script
// call's arguments and result by its callee's declared types, RET's by the function's.
bool list_operands(const JitCompileContext& c, const JitIrRow& row, std::vector<JitRegOperand>& out) {
    JitRowContext context;
    context.return_mask = c.rec->return_mask;
    if (JIT_OP_TABLE[row.code].flags & JIT_OPF_VARIABLE && row.code != IR_CALL_GENERIC) {
        if (const CallSite* site = call_site(c, row.at)) {
            const FunctionRecord* callee = site->callee_record;
            context.callee_known = true;
            context.callee_arity = callee->arity;
            context.callee_params = callee->param_masks;
            context.callee_return = callee->return_mask;
        }
    }
    return jit_row_effects(row, context, &out, nullptr);
}

// Every script call's arguments come from the register file of its parameter: a float
// parameter's from a register written as a double, any other's from one not written only as a
// double (IR from a file may mix them; the function then stays interpreted).
bool call_arguments_consistent(const JitCompileContext& c) {
    JitRegSet ints, floats;
    for (u32 i = 0; i < c.rec->arity; i++)
        (plain_mask(c.rec->param_masks[i]) == TYPE_FLOAT ? floats : ints).add(i);
    std::vector<JitRegOperand> ops;
    for (const JitIrRow& row : c.decoded.rows) {
        ops.clear();
        if (!list_operands(c, row, ops)) return false;
        for (const JitRegOperand& o : ops)
            if (o.writes) (o.file == JIT_FILE_FLOAT ? floats : ints).add(c.ir[o.position]);
    }
    for (const CallSite& site : c.calls) {
        const JitCallOperands call = site_call(c, site);
        const FunctionRecord* callee = function_record(site.callee);
        for (u32 i = 0; i < call.argc && i < callee->arity; i++) {
            const u32 r = call.args[i];
            if (plain_mask(callee->param_masks[i]) == TYPE_FLOAT ? !floats.has(r) : !ints.has(r) && floats.has(r))
                return false;
        }
    }
    return true;
}

void warm(Chunk* chunk, u32 depth) {
    if (!chunk || depth > 64) return;
    for (u32 i = 0; i < chunk->constant_count; i++) {
        Value v = chunk->constants[i];
        if (is_function(v)) {
            FunctionRecord* r = function_record(v);
            if ((r->flags & FN_HAS_JIT_IR) && !(r->flags & FN_JIT_TRIED)) jit_compile_if_eligible(v);
            if (r->chunk && r->chunk != chunk) warm(r->chunk, depth + 1);
        } else if (is_class(v) && class_record(v) != nullptr) {
            ClassRecord* k = class_record(v);
            for (u32 m = 0; m < k->member_count; m++) {
                Value mv = k->members[m].value;
                if (!is_function(mv)) continue;
                FunctionRecord* r = function_record(mv);
                if ((r->flags & FN_HAS_JIT_IR) && !(r->flags & FN_JIT_TRIED)) jit_compile_if_eligible(mv);
                if (r->chunk && r->chunk != chunk) warm(r->chunk, depth + 1);
            }
        }
    }
}

// One compilation: the function's own IR into machine code (its callees are resolved, and
// compiled already when the walk of jit_compile_function found them).
bool compile_one(Value function) {
    FunctionRecord* rec = function_record(function);
    Chunk* chunk = rec->chunk;
    if (!chunk || !chunk->jit_ir || chunk->jit_ir_length == 0 || chunk->jit_ir_length > JIT_IR_MAX_COMPILE_BYTES)
        return false;
    if (rec->jit_code != nullptr) return false;
    bool ok = false;
    // A loop translated twice whose first copy cannot hand over to the plain one (see
    // loop_fields.cpp): the function is compiled again with each loop translated once.
    for (u32 attempt = 0; attempt < 2 && !ok; attempt++) {
        JitCompileContext c;
        c.function = function;
        c.rec = rec;
        c.chunk = chunk;
        c.ir = chunk->jit_ir;
        c.length = chunk->jit_ir_length;
        c.from_file = chunk->jit_ir_from_file != 0;
        c.no_loop_copies = attempt > 0;
        try {
            ok = compile(c);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        const char* name = rec->name && is_string(rec->name) ? string_chars(rec->name) : "<anonymous>";
        if (ok) {
            print_info("[JIT] compiled '%s' (%u bytes of machine code)\n", name, c.buffer.length);
        } else if ((!c.loop_copies_failed || attempt > 0) && !(c.from_file && c.refusal == nullptr)) {
            // (IR from a file that its checks refused was reported as invalid already.)
            if (c.refused_op != nullptr && c.refusal != nullptr)
                print_info("[JIT] not compiled '%s': %s (%s)\n", name, c.refusal, c.refused_op);
            else
                print_info("[JIT] not compiled '%s': %s\n", name, c.refusal != nullptr ? c.refusal : "its code could not be laid out");
        }
        code_buffer_free(&c.buffer);
        if (!c.loop_copies_failed) break;
    }
    return ok;
}

// A compilation that still starts another in its middle (a callee the walk below did not
// find ahead) goes no deeper than this; beyond it the callee stays interpreted.
constexpr u32 MAX_COMPILE_NESTING = 8;
u32 compile_nesting = 0;

bool has_compilable_ir(const FunctionRecord* r) {
    return r->chunk && r->chunk->jit_ir && r->chunk->jit_ir_length >= 1 &&
           r->chunk->jit_ir_length <= JIT_IR_MAX_COMPILE_BYTES;
}

// A function on the walk: its script calls and how many of them were visited.
struct PendingCompile {
    Value function;
    std::vector<JitCallOperands> calls;
    size_t next;
};

PendingCompile pending_compile(Value function) {
    PendingCompile p{function, {}, 0};
    const FunctionRecord* rec = function_record(function);
    if (!has_compilable_ir(rec)) return p;
    // IR from a file is walked only once its structure is known to be sound. IR lowered in this
    // run is walked as it is: a malformed instruction ends the walk (the compilation refuses it).
    JitIrDecoded decoded;
    if (!jit_ir_decode(rec->chunk->jit_ir, rec->chunk->jit_ir_length, &decoded) && rec->chunk->jit_ir_from_file)
        return p;
    for (const JitIrRow& row : decoded.rows)
        if ((JIT_OP_TABLE[row.code].flags & JIT_OPF_VARIABLE) && row.code != IR_CALL_GENERIC)
            p.calls.push_back(jit_row_call(row));
    return p;
}

// The callee of a call of the function's IR that gets its one attempt now: untried and with IR
// (it is marked tried here, as jit_compile_if_eligible would); 0 otherwise.
Value callee_to_try(Value function, const JitCallOperands& call) {
    FunctionRecord* rec = function_record(function);
    const Value method_class = (rec->flags & FN_METHOD) && is_class(rec->defining_class) &&
                                       class_record(rec->defining_class) != nullptr
                                   ? rec->defining_class
                                   : 0;
    bool self = false;
    const Value f = find_callee(rec, function, method_class, call, &self);
    if (!f || self || !settings.jit_enabled) return 0;
    FunctionRecord* r = function_record(f);
    if (r->flags & FN_JIT_TRIED) return 0;
    r->flags |= FN_JIT_TRIED;
    return has_compilable_ir(r) ? f : 0;
}

}  // namespace tarvik::jit_codegen

namespace tarvik {

using namespace jit_codegen;

// Compiles the function after the callees its calls resolve to, in the order the calls come
// and depth first, as compiling each callee at its call would, but with an explicit stack: a
// chain of thousands of functions each calling the next compiles without a compilation nested
// in another.
bool jit_compile_function(Value function) {
    if (!is_function(function) || compile_nesting >= MAX_COMPILE_NESTING) return false;
    compile_nesting++;
    bool ok = false;
    try {
        std::vector<PendingCompile> stack;
        stack.push_back(pending_compile(function));
        while (!stack.empty()) {
            PendingCompile& top = stack.back();
            if (top.next < top.calls.size()) {
                const Value callee = callee_to_try(top.function, top.calls[top.next++]);
                if (callee) stack.push_back(pending_compile(callee));
                continue;
            }
            const Value f = top.function;
            stack.pop_back();
            const bool compiled = compile_one(f);
            if (stack.empty()) ok = compiled;
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    compile_nesting--;
    return ok;
}

void jit_compile_if_eligible(Value function) {
    if (!is_function(function) || !settings.jit_enabled) return;
    FunctionRecord* rec = function_record(function);
    if (rec->flags & FN_JIT_TRIED) return;
    rec->flags |= FN_JIT_TRIED;
    Chunk* chunk = rec->chunk;
    if (chunk && chunk->jit_ir && chunk->jit_ir_length >= 1 && chunk->jit_ir_length <= JIT_IR_MAX_COMPILE_BYTES)
        jit_compile_function(function);
}

void jit_warm_chunk(Chunk* chunk) {
    if (!settings.jit_enabled) return;
    warm(chunk, 0);
}

void install_jit() {
    seams.jit.compile_function = [](Value function) { jit_compile_function(function); };
    seams.jit.warm_chunk = jit_warm_chunk;
    seams.jit.class_changed = jit_class_changed;
    seams.jit.value_changed = jit_value_changed;
    seams.jit.classes_relinked = jit_classes_relinked;
    seams.jit.release_code = jit_release_code;
    seams.jit.keep_record = jit_keep_record;
    seams.jit.frames_abandoned = jit_frames_abandoned;
    seams.jit.safe_point = jit_safe_point;
    seams.jit.code_running = jit_code_running;
}

}  // namespace tarvik
