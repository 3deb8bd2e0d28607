// The rows that describe the JIT IR (jit/ir.def, jit/helpers.def, jit/runtime_calls.def, read
// through jit_row_effects) held to the code the code generator emits for them.
//
// Registers: for every IR operation (every helper slot, every math and intrinsic slot, each
// argument and result kind of CALL_GENERIC, script calls of int and float callees, element
// stores with their bounds check, the fused compare group) a function fills bystander
// registers of both files and the other file of each operand register with patterns, runs the
// rows under test and folds every register that changed although the rows do not declare
// writing it into the int it returns. Read operands must keep their values too, and a register
// released through the helper table reads 0 afterwards.
//
// Effects: the rows run with the queue of released cells full of dead arrays that each hold
// the last reference to an instance whose destructor is counted. A row whose declared effects
// are none must neither run a destructor nor destroy a queued cell's contents; compiled code's
// quiet boxing of numbers must not either, also where its rows may release.
#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "jit/codegen.h"
#include "jit/codegen_internal.h"
#include "jit/helpers.h"
#include "jit/intrinsics.h"
#include "jit/ir.h"
#include "jit/ir_decode.h"
#include "jit/ir_effects.h"
#include "jit_ir_asm.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/natives/registry.h"
#include "runtime/seams.h"
#include "runtime/text/hash.h"
#include "runtime/values/settings.h"
#include "tasm.h"
#include "test_helpers.h"

using namespace tarvik;
using tarvik::test::CurrentFiber;

namespace {

constexpr i64 BIG = i64(1) << 61;  // outside the immediate range of Values

Value retained(Value v) {
    retain_value(v);
    return v;
}

std::string hex(u64 v) {
    char b[24];
    snprintf(b, sizeof b, "0x%" PRIx64, v);
    return b;
}

// A double as the IR text writes it (always with a '.' so that FIMM reads it as a double).
std::string decimal(f64 d) {
    char b[40];
    snprintf(b, sizeof b, "%.17g", d);
    std::string s = b;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// ---- Functions from IR text ------------------------------------------------------------------

// A script function whose chunk holds the IR, with one string constant in its pool (for CONST),
// and the bytecode when the function is also to run interpreted.
Value ir_function(const char* name, const std::vector<u8>& ir, const std::vector<u32>& params, u32 return_mask,
                  u32 flags = 0, Value defining_class = 0, const char* bytecode = nullptr) {
    std::string error;
    Chunk* chunk = bytecode ? tasm::assemble_chunk(bytecode, &error) : new_chunk();
    EXPECT_NE(chunk, nullptr) << error;
    add_constant(chunk, new_string("a constant of the pool"));
    jit_asm::put_jit_ir(chunk, ir);
    const Value f = new_function(name, u8(params.size()), chunk);
    FunctionRecord* rec = function_record(f);
    for (u32 i = 0; i < params.size(); i++) rec->param_masks[i] = params[i];
    rec->return_mask = return_mask;
    rec->flags |= FN_HAS_JIT_IR | flags;
    rec->defining_class = defining_class;
    rec->scope = nullptr;  // the root globals
    rec->register_count = 8;
    compute_param_counts(rec);
    return f;
}

// A value released at the end of the scope.
struct Held {
    Value v;
    ~Held() { release_value(v); }
};

// Raw memory access switched on for a scope, when asked.
struct UnsafeAccess {
    u32 saved = settings.unsafe_enabled;
    explicit UnsafeAccess(bool on) {
        if (on) settings.unsafe_enabled = 1;
    }
    ~UnsafeAccess() { settings.unsafe_enabled = saved; }
};

bool compile(Value f) {
    const u32 saved = settings.jit_enabled;
    settings.jit_enabled = 1;
    jit_compile_if_eligible(f);
    settings.jit_enabled = saved;
    return function_record(f)->jit_code != nullptr;
}

// ---- Destructors and the queue of released cells ------------------------------------------

u32 destructors_run = 0;
void count_destructor(Value, Value) { destructors_run++; }

// ---- The natives CALL_GENERIC calls --------------------------------------------------------

// What the last test native was called with, and how many destructors had run when it was
// entered (after the arguments were boxed, before anything it does itself).
struct NativeCall {
    u32 calls = 0;
    u32 destructors_at_entry = 0;
    std::vector<std::string> args;
};
NativeCall native_seen;
Value native_float_result = 0;  // a float cell the float native hands out (held by the world)
Value native_text_result = 0;   // a string the value native hands out

void note_native(Value* args, u32 argc) {
    native_seen.calls++;
    native_seen.destructors_at_entry = destructors_run;
    native_seen.args.clear();
    for (u32 i = 0; i < argc; i++) native_seen.args.push_back(tarvik::test::describe(args[i]));
}
Value native_int(Value* args, u32 argc) {
    note_native(args, argc);
    return make_immediate_int(7);
}
Value native_float(Value* args, u32 argc) {
    note_native(args, argc);
    retain_value(native_float_result);
    return native_float_result;
}
Value native_value(Value* args, u32 argc) {
    note_native(args, argc);
    retain_value(native_text_result);
    return native_text_result;
}

// A class changed while compiled code runs: a member added to RowBase (so that RowCell's linked
// list is out of date and the next lookup links it again) and RowCell's fields said to have
// changed, which invalidates the code that reads them: it goes on in its generic copy.
Value invalidated_class = 0, changed_base = 0;
u32 invalidations = 0;
Value native_invalidate(Value* args, u32 argc) {
    note_native(args, argc);
    const std::string name = "row_added_" + std::to_string(invalidations++);
    class_set_member(changed_base, hash_cstring(name.c_str()), MEMBER_CONSTANT, make_immediate_int(1), 0);
    jit_class_changed(invalidated_class, 0, true);
    return make_immediate_int(7);
}

// ---- The world the rows run in ----------------------------------------------------------------

constexpr u32 INT_ARRAY = TYPE_ARRAY | TYPE_INT;
constexpr u32 CHAR_ARRAY = TYPE_ARRAY | TYPE_CHAR;
constexpr u32 BOOL_ARRAY = TYPE_ARRAY | TYPE_BOOL;
constexpr u32 FLOAT_ARRAY = TYPE_ARRAY | TYPE_FLOAT;

// Classes (RowBase <- RowCell <- RowSub, and Doomed, whose destructor is counted), script
// callees of every call form, and three natives in a registry row of their own. Names are
// defined in the root globals, where the functions' names resolve; everything goes at the end.
struct World {
    bool made_root = false;
    Value base = 0, cell = 0, sub = 0, doomed = 0;
    std::vector<u64> defined;                   // root names to clear at the end
    std::map<u64, FunctionRecord*> callees;     // by name hash: every script callee
    std::map<std::string, std::string> names;   // placeholder -> text, for the cases' IR
    u32 module = 0;
    NativeModule* saved_row = nullptr;
    NativeModule row{};
    std::vector<NativeEntry> entries;
    NativeSignature signatures[4] = {{{TYPE_INT}}, {{TYPE_FLOAT}}, {{TYPE_ANY}}, {{TYPE_INT}}};
    DestructorSeam saved_seam{};

    World() {
        made_root = root_globals == nullptr;
        if (made_root) root_globals = var_table_new(nullptr);
        saved_seam = seams.destructors;
        seams.destructors.call = count_destructor;

        base = define_class("RowBase");
        cell = define_class("RowCell");
        sub = define_class("RowSub");
        doomed = define_class("Doomed");
        set_base(cell, base);
        set_base(sub, cell);
        class_set_member(base, name_hash_const("bi"), MEMBER_FIELD, make_immediate_int(3), new_string("bi"));
        struct Field {
            const char* name;
            Value value;
        } fields[] = {{"i", make_immediate_int(5)}, {"f", new_float(1.5)},  {"o", new_string("object text")},
                      {"b", FALSE_VALUE},           {"c", make_char('a')}, {"g", new_float(2.5)},
                      {"n", new_boxed_int(BIG)}};
        for (const Field& f : fields)
            class_set_member(cell, name_hash_const(f.name), MEMBER_FIELD, f.value, new_string(f.name));
        class_set_member(doomed, HASH_DESTRUCTOR, MEMBER_METHOD, new_function("Destructor", 0, new_chunk()),
                         new_string("Destructor"));

        // Callees. An owned local (cleared first, released later) keeps a callee from being
        // inlined, so the call row itself is translated; the *_inline ones are inlined.
        const char* owned = "IMM8 r5, 0\n";
        const char* release = "HELPER2 r6, r5, r5, 10\n";
        global("row_inc", std::string(owned) + "ARITH_IMM8 r1, ADD, r0, 1\n" + release + "RET r1", {TYPE_INT}, TYPE_INT);
        global("row_inc_inline", "ARITH_IMM8 r1, ADD, r0, 1\nRET r1", {TYPE_INT}, TYPE_INT);
        global("row_half", std::string(owned) + "FIMM f1, 0.5\nARITH_FF f2, MUL, f0, f1\n" + release + "RET f2",
               {TYPE_FLOAT}, TYPE_FLOAT);
        global("row_scaled", std::string(owned) + "I2F f1, r0\n" + release + "RET f1", {TYPE_INT}, TYPE_FLOAT);
        global("row_nil", std::string(owned) + release + "RET_NIL", {TYPE_INT}, TYPE_INT);
        method(cell, "twice", std::string(owned) + "LOAD_THIS_I r2, " + hex(name_hash_const("i")) +
                                  "\nARITH_II r1, ADD, r0, r0\n" + release + "RET r1",
               {TYPE_INT}, TYPE_INT, FN_METHOD, "ARITH_LL 1, ADD, 1\nRETURN_L 1");  // interpreted: the receiver in 0
        method(cell, "twice_inline", "ARITH_II r1, ADD, r0, r0\nRET r1", {TYPE_INT}, TYPE_INT, FN_METHOD,
               "ARITH_LL 1, ADD, 1\nRETURN_L 1");
        method(cell, "make", std::string(owned) + "ARITH_IMM8 r1, ADD, r0, 2\n" + release + "RET r1", {TYPE_INT},
               TYPE_INT, FN_STATIC);
        method(base, "base_m", std::string(owned) + "ARITH_IMM8 r1, SUB, r0, 1\n" + release + "RET r1", {TYPE_INT},
               TYPE_INT, FN_METHOD);

        // The natives: the first three entries of a copy of the Math row.
        module = u32(find_builtin_module("Math"));
        saved_row = BuiltinModules[module];
        const NativeModule* real = saved_row ? saved_row : BUILTIN_MODULE_TABLE[module];
        row = *real;
        entries.assign(real->entries, real->entries + real->count);
        const NativeFn fns[4] = {native_int, native_float, native_value, native_invalidate};
        invalidated_class = cell;
        changed_base = base;
        for (u32 k = 0; k < 4; k++) {
            NativeEntry& e = entries[k];
            e.flags = CELL_STATIC;
            e.type = TYPE_BUILTIN;
            e.count = 0 | (NATIVE_VARIADIC << 8);
            e.word = reinterpret_cast<u64>(fns[k]);
            e.payload = reinterpret_cast<u64>(&signatures[k]);
        }
        row.entries = entries.data();
        BuiltinModules[module] = &row;
        native_float_result = new_float(6.25);
        native_text_result = new_string("the native's text, long enough to be out of line");

        for (const char* n : {"RowBase", "RowCell", "RowSub", "Doomed", "i", "f", "o", "b", "c", "g", "n", "bi", "twice",
                              "twice_inline", "make", "base_m", "row_inc", "row_inc_inline", "row_half", "row_scaled",
                              "row_nil"})
            names[n] = hex(name_hash_const(n));
        names["M"] = std::to_string(module);
    }

    ~World() {
        BuiltinModules[module] = saved_row;
        release_value(native_float_result);
        release_value(native_text_result);
        native_float_result = native_text_result = 0;
        if (current_globals == root_globals) current_globals = nullptr;  // an interpreted call left it there
        if (made_root) {
            var_table_free(root_globals);
            root_globals = nullptr;
        } else {
            for (u64 h : defined) var_table_define(root_globals, h, nil_value());
        }
        seams.destructors = saved_seam;
    }

    Value define_class(const char* name) {
        const Value c = new_class();
        class_record(c)->name = new_string(name);
        var_table_define(root_globals, name_hash_const(name), c);
        defined.push_back(name_hash_const(name));
        return c;
    }
    static void set_base(Value c, Value b) {
        retain_value(b);
        class_record(c)->base = b;
        mark_overridden_methods(c);
    }
    Value global(const char* name, const std::string& ir, std::vector<u32> params, u32 ret) {
        const Value f = ir_function(name, jit_asm::ir_bytes(ir), params, ret);
        var_table_define(root_globals, name_hash_const(name), f);
        defined.push_back(name_hash_const(name));
        callees[name_hash_const(name)] = function_record(f);
        return f;
    }
    Value method(Value cls, const char* name, const std::string& ir, std::vector<u32> params, u32 ret, u32 flags,
                 const char* bytecode = nullptr) {
        const Value f = ir_function(name, jit_asm::ir_bytes(ir), params, ret, flags, cls, bytecode);
        class_set_member(cls, name_hash_const(name), MEMBER_METHOD, f, new_string(name));
        callees[name_hash_const(name)] = function_record(f);
        return f;
    }

    // The context a call row is read in: its callee as the code generator resolves it.
    JitRowContext context(const JitIrRow& row, u32 return_mask) const {
        JitRowContext k;
        k.return_mask = return_mask;
        if (!(JIT_OP_TABLE[row.code].flags & JIT_OPF_VARIABLE) || row.code == IR_CALL_GENERIC) return k;
        const auto found = callees.find(row.wide[1]);
        if (found == callees.end()) return k;
        k.callee_known = true;
        k.callee_arity = found->second->arity;
        k.callee_params = found->second->param_masks;
        k.callee_return = found->second->return_mask;
        return k;
    }
};

// ---- The parameters the cases' functions take ----------------------------------------------

enum Param : u8 {
    P_INTS,         // [int] 10, 20, 30, 40
    P_BIG_INTS,     // [int] 10, 2^61 (a boxed int), 30, 40
    P_CHARS,        // [char] 'a' .. 'd'
    P_BOOLS,        // [bool] true, false, true, false
    P_FLOATS,       // [float] 0.5, 1.5, 2.5, 3.5
    P_TEXT,         // a string of 26 bytes (out of line)
    P_SHORT,        // a string of 3 bytes (inline)
    P_BLOCK,        // a block of 4 elements of 8 bytes, element 1 holding 2^61
    P_BYTES,        // a block of 16 elements of 1 byte
    P_CELL,         // an instance of RowCell
    P_DOOMED_CELL,  // an instance of RowCell whose field o holds the last reference to a Doomed
};

u32 param_mask(Param p) {
    switch (p) {
    case P_INTS: case P_BIG_INTS: return INT_ARRAY;
    case P_CHARS: return CHAR_ARRAY;
    case P_BOOLS: return BOOL_ARRAY;
    case P_FLOATS: return FLOAT_ARRAY;
    case P_TEXT: case P_SHORT: return TYPE_STRING;
    case P_BLOCK: case P_BYTES: return TYPE_BLOCK;
    default: return TYPE_INSTANCE;
    }
}

Value int_value(i64 v) { return make_immediate_int(v); }

Value make_param(const World& w, Param p) {
    switch (p) {
    case P_INTS: return test::make::A({int_value(10), int_value(20), int_value(30), int_value(40)});
    case P_BIG_INTS: return test::make::A({int_value(10), new_boxed_int(BIG), int_value(30), int_value(40)});
    case P_CHARS: return test::make::A({make_char('a'), make_char('b'), make_char('c'), make_char('d')});
    case P_BOOLS: return test::make::A({TRUE_VALUE, FALSE_VALUE, TRUE_VALUE, FALSE_VALUE});
    case P_FLOATS: return test::make::T({0.5, 1.5, 2.5, 3.5});
    case P_TEXT: return new_string("abcdefghijklmnopqrstuvwxyz");
    case P_SHORT: return new_string("xyz");
    case P_BLOCK: {
        const Value b = new_block(4, 8);
        const i64 words[4] = {-2, BIG, 7, -BIG};
        memcpy(block_data(b), words, sizeof words);
        return b;
    }
    case P_BYTES: {
        const Value b = new_block(16, 1);
        for (u32 i = 0; i < 16; i++) block_data(b)[i] = u8(i * 3);
        return b;
    }
    case P_CELL: return new_instance(w.cell);
    case P_DOOMED_CELL: {
        const Value c = new_instance(w.cell);
        instance_set_field(c, name_hash_const("o"), new_instance(w.doomed));
        return c;
    }
    }
    return nil_value();
}

// The case's arguments (owned here), the receiver after them when the function is a method.
struct Arguments {
    std::vector<Value> values;
    std::vector<u32> masks;
    u64 block_address = 0;  // the data of the first block argument (for raw memory rows)
    Arguments(const World& w, const std::vector<Param>& params, Value receiver_class) {
        for (Param p : params) {
            values.push_back(make_param(w, p));
            masks.push_back(param_mask(p));
            if (is_block(values.back()) && block_address == 0) block_address = u64(block_data(values.back()));
        }
        if (receiver_class) values.push_back(new_instance(receiver_class));
    }
    ~Arguments() {
        for (Value v : values) release_value(v);
    }
};

// The text with each {name} replaced by the world's value for it ({addr}: the block address).
std::string expand(const std::string& text, const World& w, u64 block_address) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '{') {
            out += text[i];
            continue;
        }
        const size_t close = text.find('}', i);
        const std::string key = text.substr(i + 1, close - i - 1);
        if (key == "addr") out += hex(block_address);
        else if (w.names.count(key)) out += w.names.at(key);
        else ADD_FAILURE() << "unknown placeholder {" << key << "}";
        i = close;
    }
    return out;
}

// The rows between the labels rows_begin and rows_end of an assembled IR.
struct RowsOf {
    JitIrDecoded decoded;
    std::vector<JitIrRow> before, rows;
};
bool rows_of(const std::vector<u8>& ir, const jit_asm::Assembly& a, RowsOf* out) {
    if (!jit_ir_decode(ir.data(), u32(ir.size()), &out->decoded)) return false;
    const u32 begin = a.labels.at("rows_begin"), end = a.labels.at("rows_end");
    for (const JitIrRow& row : out->decoded.rows) {
        if (row.at < begin) out->before.push_back(row);
        else if (row.at < end) out->rows.push_back(row);
    }
    return true;
}

// ---- Registers --------------------------------------------------------------------------------

// The cases' register numbers: operands below 16, bystanders from 16, copies of read operands
// from 48, the checks' own registers at 60..63.
constexpr u32 BYSTANDERS = 16, COPIES = 48, T_VALUE = 61, T_BIT = 62, T_MASK = 63, F_VALUE = 60;

enum : u32 {
    RECEIVER = 1,      // the function is a method of RowCell
    UNSAFE = 2,        // raw memory access is on
    SUB_RECEIVER = 4,  // with RECEIVER: the receiver is a RowSub (another class than the method's)
};

struct RegisterCase {
    std::string what;
    std::vector<Param> params;
    std::string setup;  // puts valid operands into the rows' registers
    std::string rows;   // the rows under test (labels: rows_end is where they end)
    std::string after;  // after the checks: releases what the rows made
    u32 flags = 0;
};

struct Check {
    std::string name;
    std::string text;  // IR that jumps to `ok` when the register holds what it should
};

// One run of a case: the function built around its rows, compiled and run. `many`: so many
// int bystanders that some live in spill slots whatever the function's calls.
void run_register_case(World& w, const RegisterCase& k, bool many) {
    SCOPED_TRACE(k.what + (many ? " (many bystanders)" : ""));
    const Value receiver_class = (k.flags & RECEIVER) ? w.cell : 0;
    Arguments args(w, k.params, (k.flags & SUB_RECEIVER) ? w.sub : receiver_class);
    const std::string setup = expand(k.setup, w, args.block_address), rows = expand(k.rows, w, args.block_address),
                      after = expand(k.after, w, args.block_address);

    // What the rows read and write, by the rows.
    const std::string probe_text = setup + "\nrows_begin:\n" + rows + "\nrows_end:\nRET_NIL\n";
    const jit_asm::Assembly probe = jit_asm::assemble(probe_text);
    ASSERT_TRUE(probe.ok) << probe.error << "\n" << probe_text;
    RowsOf parts;
    ASSERT_TRUE(rows_of(probe.ir, probe, &parts)) << probe_text;
    ASSERT_FALSE(parts.rows.empty());
    struct Operand {
        u8 file, reg;
    };
    std::vector<Operand> reads, writes, released, setup_writes;
    auto has = [](const std::vector<Operand>& v, u8 file, u8 reg) {
        for (const Operand& o : v)
            if (o.file == file && o.reg == reg) return true;
        return false;
    };
    for (const JitIrRow& row : parts.before) {
        std::vector<JitRegOperand> ops;
        JitRowEffects e;
        ASSERT_TRUE(jit_row_effects(row, w.context(row, TYPE_INT), &ops, &e));
        for (const JitRegOperand& o : ops)
            if (o.writes && !has(setup_writes, o.file, probe.ir[o.position]))
                setup_writes.push_back({o.file, probe.ir[o.position]});
    }
    for (const JitIrRow& row : parts.rows) {
        std::vector<JitRegOperand> ops;
        JitRowEffects e;
        ASSERT_TRUE(jit_row_effects(row, w.context(row, TYPE_INT), &ops, &e)) << JIT_OP_NAMES[row.code];
        for (const JitRegOperand& o : ops) {
            const u8 r = probe.ir[o.position];
            if (o.writes) {
                if (!has(writes, o.file, r)) writes.push_back({o.file, r});
            } else if (!has(reads, o.file, r)) {
                reads.push_back({o.file, r});
            }
        }
        // A register the helper table releases reads 0 afterwards (helpers.def: RELEASE).
        if (row.code == IR_HELPER2 || row.code == IR_HELPER3 || row.code == IR_HELPER4) {
            const u32 n = row.code == IR_HELPER2 ? 2 : row.code == IR_HELPER3 ? 3 : 4;
            const JitHelperRow& h = JIT_HELPER_ROWS[row.op[n + 1]];
            for (u32 i = 0; i < h.argc && i < n; i++)
                if (h.arguments[i] == JIT_HELPER_ARG_RELEASE) released.push_back({JIT_FILE_INT, row.op[1 + i]});
        }
    }
    for (const Operand& o : writes)
        std::erase_if(reads, [&](const Operand& r) { return r.file == o.file && r.reg == o.reg; });

    // Patterns: the other file of every operand register, then the bystanders.
    struct Fill {
        u8 file, reg;
        u64 bits;  // an int, or a double's bits (the value once doubled)
        std::string name;
    };
    std::vector<Fill> fills;
    auto add_fill = [&](u8 file, u8 reg, const std::string& name) {
        if (has(reads, file, reg) || has(writes, file, reg) || has(setup_writes, file, reg)) return;
        for (const Fill& f : fills)
            if (f.file == file && f.reg == reg) return;
        const u32 k = u32(fills.size());
        const u64 bits = file == JIT_FILE_INT ? 0x5A5A000000000000ull + (u64(k) << 32) + 0x1234 * (k + 1)
                                              : std::bit_cast<u64>(2.0 * (100.25 + 3.5 * k));
        fills.push_back({file, reg, bits, name});
    };
    auto reg_name = [](u8 file, u8 reg) { return std::string(file == JIT_FILE_INT ? "r" : "f") + std::to_string(reg); };
    for (const std::vector<Operand>* set : {&reads, &writes})
        for (const Operand& o : *set) {
            const u8 other = o.file == JIT_FILE_INT ? JIT_FILE_FLOAT : JIT_FILE_INT;
            add_fill(other, o.reg, reg_name(other, o.reg) + " (the other file of an operand)");
        }
    // Float values held across the rows: at most 8 in a function that calls out. The other
    // files of the operands and at least one bystander first, then copies of the read float
    // operands while there is room.
    u32 float_live = 0, float_reads = 0, int_live = 3;
    for (const Fill& f : fills) (f.file == JIT_FILE_FLOAT ? float_live : int_live)++;
    for (const Operand& o : reads) {
        if (o.file == JIT_FILE_FLOAT) float_live++, float_reads++;
        else int_live += 2;
    }
    for (const Operand& o : writes) (o.file == JIT_FILE_FLOAT ? float_live : int_live)++;
    for (const Operand& o : setup_writes)  // the set-up's own values take places too
        if (!has(reads, o.file, o.reg) && !has(writes, o.file, o.reg)) (o.file == JIT_FILE_FLOAT ? float_live : int_live)++;
    ASSERT_LT(float_live, 8u) << "too many float registers for one function";
    const u32 room = 8 - float_live;
    const u32 float_bystanders = std::min(6u, std::max(1u, room > float_reads ? room - float_reads : 1u));
    const u32 float_copies = std::min(float_reads, room - float_bystanders);
    const u32 int_bystanders = many ? (int_live + 6 < 34 ? 34 - int_live : 6) : 6;
    for (u32 i = 0; i < int_bystanders; i++)
        add_fill(JIT_FILE_INT, u8(BYSTANDERS + i), reg_name(JIT_FILE_INT, u8(BYSTANDERS + i)) + " (a bystander)");
    for (u32 i = 0; i < float_bystanders; i++)
        add_fill(JIT_FILE_FLOAT, u8(BYSTANDERS + i), reg_name(JIT_FILE_FLOAT, u8(BYSTANDERS + i)) + " (a bystander)");

    std::string text;
    for (const Fill& f : fills) {
        const std::string r = reg_name(f.file, f.reg);
        if (f.file == JIT_FILE_INT)  // an add after the immediate: no constant the code could fold
            text += "IMM " + r + ", " + hex(f.bits) + "\nARITH_IMM8 " + r + ", ADD, " + r + ", 0\n";
        else
            text += "FIMM " + r + ", " + decimal(std::bit_cast<f64>(f.bits) / 2) + "\nARITH_FF " + r + ", ADD, " + r +
                    ", " + r + "\n";
    }
    text += setup + "\n";
    // Copies of the read operands, compared with them after the rows.
    std::vector<Check> checks;
    u32 copy = 0, float_copied = 0;
    for (const Operand& o : reads) {
        const std::string r = reg_name(o.file, o.reg);
        if (o.file == JIT_FILE_FLOAT && float_copied++ >= float_copies) continue;
        if (has(released, o.file, o.reg)) {
            checks.push_back({r + " (released: reads 0)", "IMM r" + std::to_string(T_VALUE) + ", 0\nCMP_JUMP " + r +
                                                              ", r" + std::to_string(T_VALUE) + ", NEQ, "});
            continue;
        }
        const std::string c = reg_name(o.file, u8(COPIES + copy++));
        text += (o.file == JIT_FILE_INT ? "MOV " : "FMOV ") + c + ", " + r + "\n";
        checks.push_back(
            {r + " (a read operand)", (o.file == JIT_FILE_INT ? "CMP_JUMP " : "FCMP_JUMP ") + r + ", " + c + ", NEQ, "});
    }
    for (const Fill& f : fills) {
        const std::string r = reg_name(f.file, f.reg);
        if (f.file == JIT_FILE_INT)
            checks.push_back({f.name, "IMM r" + std::to_string(T_VALUE) + ", " + hex(f.bits) + "\nCMP_JUMP " + r + ", r" +
                                          std::to_string(T_VALUE) + ", NEQ, "});
        else
            checks.push_back({f.name, "FIMM f" + std::to_string(F_VALUE) + ", " + decimal(std::bit_cast<f64>(f.bits)) +
                                          "\nFCMP_JUMP " + r + ", f" + std::to_string(F_VALUE) + ", NEQ, "});
    }
    text += "rows_begin:\n" + rows + "\nrows_end:\n";
    const std::string mask = "r" + std::to_string(T_MASK), bit = "r" + std::to_string(T_BIT);
    text += "IMM " + mask + ", 0\n";
    for (u32 i = 0; i < checks.size(); i++) {
        const std::string ok = "ok" + std::to_string(i);
        text += checks[i].text + ok + "\nIMM " + bit + ", " + hex(u64(1) << (i % 60)) + "\nARITH_II " + mask + ", OR, " +
                mask + ", " + bit + "\n" + ok + ":\n";
    }
    text += after + "\nRET " + mask + "\n";

    const jit_asm::Assembly a = jit_asm::assemble(text);
    ASSERT_TRUE(a.ok) << a.error << "\n" << text;
    std::vector<u32> masks = args.masks;
    const Value f = ir_function("rows", a.ir, masks, TYPE_INT, receiver_class ? u32(FN_METHOD) : 0u, receiver_class);
    const Held hold{f};
    const UnsafeAccess unsafe((k.flags & UNSAFE) != 0);
    ASSERT_TRUE(compile(f)) << "not compiled:\n" << text;
    CurrentFiber fiber;
    const Value result = function_record(f)->jit_code(args.values.data(), i64(args.values.size()));
    if (fiber.rec->flags & FIBER_RAISED) {
        ADD_FAILURE() << "raised " << test::error_text(fiber.rec->pending_exception) << "\n" << text;
        test::clear_raised(fiber.rec);
        return;
    }
    ASSERT_TRUE(is_immediate_int(result)) << test::describe(result) << "\n" << text;
    const u64 changed = u64(immediate_int(result));
    std::string which;
    for (u32 i = 0; i < checks.size(); i++)
        if (changed >> (i % 60) & 1) which += "\n  " + checks[i].name;
    EXPECT_EQ(changed, 0u) << "registers the rows do not declare writing changed:" << which << "\n" << text;
}

// Setup text: int register r holds v (an add after the immediate, so it is no constant), float
// register f holds 2 * v.
std::string I(u32 r, const std::string& v) {
    const std::string n = "r" + std::to_string(r);
    return "IMM " + n + ", " + v + "\nARITH_IMM8 " + n + ", ADD, " + n + ", 0\n";
}
std::string I(u32 r, i64 v) { return I(r, std::to_string(v)); }
std::string F(u32 f, f64 v) {
    const std::string n = "f" + std::to_string(f);
    return "FIMM " + n + ", " + decimal(v) + "\nARITH_FF " + n + ", ADD, " + n + ", " + n + "\n";
}
// Releases an owned result.
std::string release(u32 r) { return "HELPER2 r9, r" + std::to_string(r) + ", r" + std::to_string(r) + ", 10\n"; }

std::vector<RegisterCase> register_cases() {
    std::vector<RegisterCase> cases;
    auto add = [&](std::string what, std::vector<Param> params, std::string setup, std::string rows,
                   std::string after = "", u32 flags = 0) {
        cases.push_back({std::move(what), std::move(params), std::move(setup), std::move(rows), std::move(after), flags});
    };

    // Moves and immediates.
    add("NOP", {}, "", "NOP");
    add("IMM8", {}, "", "IMM8 r1, -7");
    add("IMM", {}, "", "IMM r1, 0x123456789abc");
    add("FIMM", {}, "", "FIMM f1, 2.5");
    add("MOV of an int", {}, I(2, "0x1111222233334444"), "MOV r1, r2");
    add("MOV of a Value", {P_INTS}, "", "MOV r1, r0");
    add("FMOV", {}, F(2, 3.25), "FMOV f1, f2");

    // Arithmetic and conversions, every operator, also into an operand's own register.
    for (const char* op : {"ADD", "SUB", "MUL", "DIV", "MOD", "AND", "OR", "XOR", "SHL", "SHR"}) {
        const std::string o = op;
        add("ARITH_II " + o, {}, I(2, 1234567) + I(3, 5), "ARITH_II r1, " + o + ", r2, r3");
        add("ARITH_II " + o + " into its first operand", {}, I(2, 1234567) + I(3, 5), "ARITH_II r2, " + o + ", r2, r3");
        add("ARITH_II " + o + " into its second operand", {}, I(2, 1234567) + I(3, 5), "ARITH_II r3, " + o + ", r2, r3");
        add("ARITH_IMM8 " + o, {}, I(2, 1234567), "ARITH_IMM8 r1, " + o + ", r2, 3");
    }
    add("MULHI", {}, I(2, BIG) + I(3, 12345), "MULHI r1, r2, r3");
    add("FMA", {}, I(2, 6) + I(3, 7) + I(4, 8), "FMA r1, r2, r3, r4");
    for (const char* op : {"ADD", "SUB", "MUL", "DIV"}) {
        const std::string o = op;
        add("ARITH_FF " + o, {}, F(2, 1.5) + F(3, 0.25), "ARITH_FF f1, " + o + ", f2, f3");
        add("ARITH_FF " + o + " into its second operand", {}, F(2, 1.5) + F(3, 0.25), "ARITH_FF f3, " + o + ", f2, f3");
    }
    add("FFMA", {}, F(2, 1.5) + F(3, 0.25) + F(4, 3.0), "FFMA f1, f2, f3, f4");
    add("NEG_I", {}, I(2, 77), "NEG_I r1, r2");
    add("NEG_F", {}, F(2, 1.5), "NEG_F f1, f2");
    add("I2F", {}, I(2, 77), "I2F f1, r2");
    add("I2F within one register number", {}, I(2, 77), "I2F f2, r2");
    add("F2I", {}, F(2, 7.25), "F2I r1, f2");
    add("F2I within one register number", {}, F(2, 7.25), "F2I r2, f2");

    // Control flow.
    for (const char* cc : {"EQ", "NEQ", "LT", "GT", "LE", "GE"}) {
        const std::string c = cc;
        add("CMP_JUMP " + c, {}, I(2, 5) + I(3, 9), "CMP_JUMP r2, r3, " + c + ", rows_end");
        add("FCMP_JUMP " + c, {}, F(2, 5.5) + F(3, 0.75), "FCMP_JUMP f2, f3, " + c + ", rows_end");
    }
    add("JUMP", {}, "", "JUMP rows_end");
    add("LOOP", {}, "", "JUMP back\ntop: JUMP rows_end\nback: LOOP top");
    add("CMP_LOOP taken once", {}, I(2, 0) + I(3, 2), "top: ARITH_IMM8 r2, ADD, r2, 1\nCMP_LOOP r2, r3, LT, top");
    add("CMP_LOOP not taken", {}, I(2, 5) + I(3, 2), "top: CMP_LOOP r2, r3, LT, top");
    add("QUANTUM", {}, "", "QUANTUM");
    // The tested comparison the code generator translates as one compare and branch writes
    // only its tested register and its zero.
    add("a fused compare", {}, I(2, 5) + I(3, 9),
        "IMM8 r5, 0\nCMP_JUMP r2, r3, LT, l1\nIMM8 r5, 1\nl1: IMM8 r6, 0\nCMP_JUMP r5, r6, NEQ, rows_end");
    add("a fused compare, false", {}, I(2, 9) + I(3, 5),
        "IMM8 r5, 0\nCMP_JUMP r2, r3, LT, l1\nIMM8 r5, 1\nl1: IMM8 r6, 0\nCMP_JUMP r5, r6, NEQ, rows_end");
    add("a fused compare over a break", {}, I(2, 5) + I(3, 9),
        "IMM8 r5, 0\nCMP_JUMP r2, r3, LT, l1\nIMM8 r5, 1\nl1: IMM8 r6, 0\nCMP_JUMP r5, r6, NEQ, l2\nJUMP rows_end\nl2:");
    add("a fused float compare", {}, F(2, 5.5) + F(3, 9.5),
        "IMM8 r5, 0\nFCMP_JUMP f2, f3, LT, l1\nIMM8 r5, 1\nl1: IMM8 r6, 0\nCMP_JUMP r5, r6, NEQ, rows_end");
    add("a fused float compare over a break", {}, F(2, 5.5) + F(3, 9.5),
        "IMM8 r5, 0\nFCMP_JUMP f2, f3, GE, l1\nIMM8 r5, 1\nl1: IMM8 r6, 0\nCMP_JUMP r5, r6, NEQ, l2\nJUMP rows_end\nl2:");
    // The tested register and the zero read later: the translation writes them.
    const std::string read_later = "ARITH_II r9, ADD, r5, r6\n";
    add("a fused compare, t and z read later", {}, I(2, 5) + I(3, 9),
        "IMM8 r5, 0\nCMP_JUMP r2, r3, LT, l1\nIMM8 r5, 1\nl1: IMM8 r6, 0\nCMP_JUMP r5, r6, NEQ, rows_end", read_later);
    add("a fused compare over a break, t and z read later", {}, I(2, 9) + I(3, 5),
        "IMM8 r5, 0\nCMP_JUMP r2, r3, LT, l1\nIMM8 r5, 1\nl1: IMM8 r6, 0\nCMP_JUMP r5, r6, NEQ, l2\nJUMP rows_end\nl2:",
        read_later);
    add("a fused float compare, t and z read later", {}, F(2, 5.5) + F(3, 9.5),
        "IMM8 r5, 0\nFCMP_JUMP f2, f3, LE, l1\nIMM8 r5, 1\nl1: IMM8 r6, 0\nCMP_JUMP r5, r6, NEQ, rows_end", read_later);
    // Where the tested register is a compare operand the rows are translated one by one.
    add("a compare group over its own tested register", {}, I(2, 5) + I(3, 9),
        "IMM8 r2, 0\nCMP_JUMP r2, r3, LT, l1\nIMM8 r2, 1\nl1: IMM8 r6, 0\nCMP_JUMP r2, r6, NEQ, rows_end",
        "ARITH_II r9, ADD, r2, r6\n");

    // Arrays and strings: checks alone, loads alone and after their check, stores after their
    // check (inside the container, from its end, outside it).
    add("BOUNDS_CHECK alone", {P_INTS}, I(2, 3), "BOUNDS_CHECK r0, r2");
    add("BOUNDS_CHECKC alone", {P_INTS}, "", "BOUNDS_CHECKC r0, 3");
    struct Load {
        const char* op;
        Param p;
        i64 index;
    } loads[] = {{"LOAD_ARR r1", P_INTS, 1},   {"LOAD_ARR r1", P_BIG_INTS, 1}, {"LOAD_FARR f1", P_FLOATS, 2},
                 {"LOAD_STR r1", P_TEXT, 20},  {"LOAD_STR r1", P_SHORT, 2},    {"LOAD_ARR r1", P_INTS, -1},
                 {"LOAD_FARR f1", P_FLOATS, -2}, {"LOAD_STR r1", P_TEXT, -3}};
    for (const Load& l : loads) {
        const std::string what =
            std::string(l.op) + " at " + std::to_string(l.index) + (l.p == P_BIG_INTS ? " (a boxed int)" : "");
        if (l.index >= 0) add(what + " alone", {l.p}, I(2, l.index), std::string(l.op) + ", r0, r2");
        add(what + " after its check", {l.p}, I(2, l.index), "BOUNDS_CHECK r0, r2\n" + std::string(l.op) + ", r0, r2");
    }
    add("LOAD_ARRC", {P_INTS}, "", "LOAD_ARRC r1, r0, 2");
    add("LOAD_ARRC of a boxed int", {P_BIG_INTS}, "", "LOAD_ARRC r1, r0, 1");
    add("LOAD_FARRC", {P_FLOATS}, "", "LOAD_FARRC f1, r0, 3");
    add("LOAD_STRC", {P_TEXT}, "", "LOAD_STRC r1, r0, 25");
    add("LOAD_STRC inline", {P_SHORT}, "", "LOAD_STRC r1, r0, 1");
    struct Store {
        const char* op;  // the register form; the constant form adds C
        Param p;
        std::string value;
        bool grows;  // a store past the end makes the container longer
    } stores[] = {{"STORE_ARR", P_INTS, I(3, 5), true},       {"STORE_ARR", P_INTS, I(3, BIG), true},
                  {"STORE_ARR", P_BIG_INTS, I(3, 6), true},   {"STORE_CARR", P_CHARS, I(3, 0x1F600), true},
                  {"STORE_BARR", P_BOOLS, I(3, 1), true},     {"STORE_FARR", P_FLOATS, F(3, 1.25), true},
                  {"STORE_STR", P_TEXT, I(3, 65), false},     {"STORE_STR", P_SHORT, I(3, 66), false}};
    for (const Store& s : stores) {
        const std::string value = s.op == std::string("STORE_FARR") ? "f3" : "r3";
        const std::string what = std::string(s.op) + (s.p == P_BIG_INTS ? " over a boxed int" : "") +
                                 (s.value.find(std::to_string(BIG)) != std::string::npos ? " of 2^61" : "");
        for (i64 index : {i64(1), i64(-1), i64(4), i64(9)}) {
            if (index >= 4 && !s.grows) continue;
            add(what + " at " + std::to_string(index), {s.p}, I(2, index) + s.value,
                "BOUNDS_CHECK r0, r2\n" + std::string(s.op) + " r0, r2, " + value);
        }
        for (u32 index : {1u, 6u}) {
            if (index >= 4 && !s.grows) continue;
            const std::string c = std::to_string(index);
            add(what + "C at " + c, {s.p}, s.value, "BOUNDS_CHECKC r0, " + c + "\n" + s.op + "C r0, " + c + ", " + value);
        }
    }
    add("LEN of a string", {P_TEXT}, "", "LEN r1, r0");
    add("LEN of an array", {P_INTS}, "", "LEN r1, r0");
    add("LEN of a block", {P_BLOCK}, "", "LEN r1, r0");

    // The math and intrinsic tables, every slot.
    for (u32 slot = 0; slot < JIT_MATH_SLOT_COUNT; slot++) {
        const std::string s = std::to_string(slot);
        if (jit_math_slot_arity(slot) == 1) add("CALL_BUILTIN slot " + s, {}, F(2, 0.375), "CALL_BUILTIN f1, f2, " + s);
        else add("CALL_BUILTIN2 slot " + s, {}, F(2, 0.375) + F(3, 1.25), "CALL_BUILTIN2 f1, f2, f3, " + s);
    }
    for (u32 slot = 0; slot < JIT_INTRINSIC_COUNT; slot++)
        add("CALL_BUILTIN_I slot " + std::to_string(slot), {}, I(2, 0x41),
            "CALL_BUILTIN_I r1, r2, " + std::to_string(slot));

    // The helper table, every slot as the lowering calls it.
    const std::string address = "IMM r2, {addr}\nARITH_IMM8 r2, ADD, r2, 0\n";
    add("HELPER BLOCK_GET", {P_BLOCK}, I(2, 1), "HELPER2 r1, r0, r2, 0");
    add("HELPER BLOCK_SET", {P_BLOCK}, I(2, 1) + I(3, BIG), "HELPER3 r1, r0, r2, r3, 1");
    add("HELPER MEM_READ", {P_BLOCK}, address + I(3, 8) + I(4, 8), "HELPER3 r1, r2, r3, r4, 2", "", UNSAFE);
    add("HELPER MEM_WRITE", {P_BLOCK}, address + I(3, 8) + I(4, BIG) + I(5, 8), "HELPER4 r1, r2, r3, r4, r5, 3", "",
        UNSAFE);
    add("HELPER BYTE_SWAP", {}, I(2, "0x1122334455667788") + I(3, 8) + I(4, 0), "HELPER3 r1, r2, r3, r4, 4");
    add("HELPER MEM_COMPARE", {P_BLOCK}, address + "ARITH_IMM8 r3, ADD, r2, 8\n" + I(4, 8), "HELPER3 r1, r2, r3, r4, 5", "",
        UNSAFE);
    add("HELPER BUFFER_READ_INT", {P_BYTES}, I(2, 2) + I(3, 4) + I(4, 1), "HELPER4 r1, r0, r2, r3, r4, 6");
    add("HELPER BUFFER_WRITE_INT", {P_BYTES}, I(2, 2) + I(3, BIG) + I(4, 8), "HELPER4 r1, r0, r2, r3, r4, 7");
    add("HELPER BLOCK_CREATE", {}, I(2, 4) + I(3, 2) + I(4, 0), "HELPER3 r1, r2, r3, r4, 8", release(1));
    add("HELPER BLOCK_FILL", {P_BYTES}, I(2, 7) + I(3, 0), "HELPER3 r1, r0, r2, r3, 9");
    add("HELPER RELEASE", {P_TEXT}, "HELPER2 r2, r0, r0, 14\n", "HELPER2 r1, r2, r2, 10");
    add("HELPER ARRAY_CREATE", {}, I(2, 3) + I(3, TYPE_INT) + I(4, 0), "HELPER3 r1, r2, r3, r4, 11", release(1));
    add("HELPER ORDER_VALUES_TEST", {P_TEXT, P_SHORT}, I(4, 2), "HELPER3 r5, r0, r1, r4, 12");
    add("HELPER ADD_VALUES", {P_TEXT, P_SHORT}, "", "HELPER2 r5, r0, r1, 13", release(5));
    add("HELPER RETAIN", {P_TEXT}, "", "HELPER2 r5, r0, r0, 14", release(5));
    add("MEM_READF", {P_BLOCK}, address + I(3, 8) + I(4, 8), "MEM_READF f1, r2, r3, r4", "", UNSAFE);
    add("MEM_READF of a float32", {P_BLOCK}, address + I(3, 8) + I(4, 4), "MEM_READF f1, r2, r3, r4", "", UNSAFE);
    add("MEM_WRITEF", {P_BLOCK}, address + I(3, 16) + F(4, 1.5) + I(5, 8), "MEM_WRITEF r1, r2, r3, f4, r5", "", UNSAFE);

    // Fields of the receiver.
    add("LOAD_THIS_I", {}, "", "LOAD_THIS_I r1, {i}", "", RECEIVER);
    add("LOAD_THIS_I of a boxed int", {}, "", "LOAD_THIS_I r1, {n}", "", RECEIVER);
    add("LOAD_THIS_I of the base's field", {}, "", "LOAD_THIS_I r1, {bi}", "", RECEIVER);
    add("LOAD_THIS_F", {}, "", "LOAD_THIS_F f1, {f}", "", RECEIVER);
    add("LOAD_THIS_OBJ", {}, "", "LOAD_THIS_OBJ r1, {o}", "", RECEIVER);
    add("STORE_THIS of an int", {}, I(2, 9), "STORE_THIS r2, 1, {i}", "", RECEIVER);
    add("STORE_THIS of 2^61", {}, I(2, BIG), "STORE_THIS r2, 1, {i}", "", RECEIVER);
    add("STORE_THIS of an int over a boxed one", {}, I(2, 9), "STORE_THIS r2, 1, {n}", "", RECEIVER);
    add("STORE_THIS of a bool", {}, I(2, 1), "STORE_THIS r2, 2, {b}", "", RECEIVER);
    add("STORE_THIS of a char over a string", {}, I(2, 0x41), "STORE_THIS r2, 3, {o}", "", RECEIVER);
    add("STORE_THIS_F", {}, F(2, 0.125), "STORE_THIS_F f2, {f}", "", RECEIVER);
    add("STORE_THIS_F over an int", {}, F(2, 0.125), "STORE_THIS_F f2, {i}", "", RECEIVER);
    add("STORE_THIS_F twice", {}, F(2, 0.125), "STORE_THIS_F f2, {f}\nSTORE_THIS_F f2, {f}", "", RECEIVER);
    add("STORE_THIS_BOX", {P_TEXT}, "", "STORE_THIS_BOX r0, {o}", "", RECEIVER);
    add("LOAD_THIS_F twice", {}, "", "LOAD_THIS_F f1, {f}\nLOAD_THIS_F f4, {f}", "", RECEIVER);
    add("STORE_THIS_F, then LOAD_THIS_F", {}, F(2, 0.125), "STORE_THIS_F f2, {f}\nLOAD_THIS_F f1, {f}", "", RECEIVER);
    // Loops, whose fields the code generator may keep in registers of their own.
    const std::string loop = I(2, 0) + I(3, 3) + F(4, 0.5);
    const std::string next = "ARITH_IMM8 r2, ADD, r2, 1\nCMP_LOOP r2, r3, LT, top";
    add("a loop over a float field of the receiver", {}, loop,
        "top: QUANTUM\nLOAD_THIS_F f1, {f}\nARITH_FF f1, ADD, f1, f4\nSTORE_THIS_F f1, {f}\n" + next, "", RECEIVER);
    add("a loop over two float fields of the receiver", {}, loop,
        "top: QUANTUM\nLOAD_THIS_F f1, {f}\nLOAD_THIS_F f5, {g}\nARITH_FF f1, ADD, f1, f5\nSTORE_THIS_F f1, {f}\n"
        "ARITH_FF f5, SUB, f5, f4\nSTORE_THIS_F f5, {g}\n" + next,
        "", RECEIVER);
    add("a loop over an int field of the receiver", {}, loop,
        "top: QUANTUM\nLOAD_THIS_I r1, {i}\nARITH_IMM8 r1, ADD, r1, 1\nSTORE_THIS r1, 1, {i}\n" + next, "", RECEIVER);
    add("a loop over a float field of the receiver, with a call", {}, loop,
        "top: QUANTUM\nLOAD_THIS_F f1, {f}\nARITH_FF f1, ADD, f1, f4\nSTORE_THIS_F f1, {f}\nCALL r7, (r2), {row_inc}\n" +
            next,
        "", RECEIVER);
    add("a loop over a float field of the receiver, with a library call", {}, loop,
        "top: QUANTUM\nLOAD_THIS_F f1, {f}\nCALL_BUILTIN f6, f1, 9\nARITH_FF f1, ADD, f6, f4\nSTORE_THIS_F f1, {f}\n" +
            next,
        "", RECEIVER);

    // Fields of another instance: through the parameter (guarded at the entry) and through a
    // copy of it (its class tested by the row).
    for (const char* object : {"r0", "r7"}) {
        const std::string o = object, how = o == "r0" ? " through a parameter" : " through another register";
        const std::string copy = o == "r0" ? "" : "MOV r7, r0\n";
        const std::string cls = "{RowCell}";
        add("LOAD_OBJ_I" + how, {P_CELL}, copy, "LOAD_OBJ_I r1, " + o + ", " + cls + ", {i}");
        add("LOAD_OBJ_I of a boxed int" + how, {P_CELL}, copy, "LOAD_OBJ_I r1, " + o + ", " + cls + ", {n}");
        add("LOAD_OBJ_F" + how, {P_CELL}, copy, "LOAD_OBJ_F f1, " + o + ", " + cls + ", {f}");
        add("LOAD_OBJ_OBJ" + how, {P_CELL}, copy, "LOAD_OBJ_OBJ r1, " + o + ", " + cls + ", {o}");
        add("STORE_OBJ of an int" + how, {P_CELL}, copy + I(2, 9), "STORE_OBJ " + o + ", r2, 1, " + cls + ", {i}");
        add("STORE_OBJ of 2^61" + how, {P_CELL}, copy + I(2, BIG), "STORE_OBJ " + o + ", r2, 1, " + cls + ", {i}");
        add("STORE_OBJ of a char over a string" + how, {P_CELL}, copy + I(2, 0x41),
            "STORE_OBJ " + o + ", r2, 3, " + cls + ", {o}");
        add("STORE_OBJ_F" + how, {P_CELL}, copy + F(2, 0.125), "STORE_OBJ_F " + o + ", f2, " + cls + ", {f}");
        add("STORE_OBJ_F over an int" + how, {P_CELL}, copy + F(2, 0.125), "STORE_OBJ_F " + o + ", f2, " + cls + ", {i}");
        add("STORE_OBJ_BOX" + how, {P_CELL, P_TEXT}, copy, "STORE_OBJ_BOX " + o + ", r1, " + cls + ", {o}");
        add("LOAD_OBJ_F twice" + how, {P_CELL}, copy,
            "LOAD_OBJ_F f1, " + o + ", " + cls + ", {f}\nLOAD_OBJ_F f5, " + o + ", " + cls + ", {f}");
        add("a loop over a float field" + how, {P_CELL}, copy + I(2, 0) + I(3, 3) + F(4, 0.5),
            "top: QUANTUM\nLOAD_OBJ_F f1, " + o + ", " + cls + ", {f}\nARITH_FF f1, ADD, f1, f4\nSTORE_OBJ_F " + o +
                ", f1, " + cls + ", {f}\nARITH_IMM8 r2, ADD, r2, 1\nCMP_LOOP r2, r3, LT, top");
        add("a loop over an int field" + how, {P_CELL}, copy + I(2, 0) + I(3, 3),
            "top: QUANTUM\nLOAD_OBJ_I r1, " + o + ", " + cls + ", {i}\nARITH_IMM8 r1, ADD, r1, 1\nSTORE_OBJ " + o +
                ", r1, 1, " + cls + ", {i}\nARITH_IMM8 r2, ADD, r2, 1\nCMP_LOOP r2, r3, LT, top");
    }

    // Allocation and calls. The callees end with RET of an int, of a float, and RET_NIL.
    add("NEW", {}, "", "NEW r1, {RowCell}", release(1));
    add("CALL of an int callee", {}, I(2, 41), "CALL r1, (r2), {row_inc}");
    add("CALL of an inlined callee", {}, I(2, 41), "CALL r1, (r2), {row_inc_inline}");
    add("CALL of a float callee", {}, F(2, 1.5), "CALL f1, (f2), {row_half}");
    add("CALL of a float callee of an int", {}, I(2, 3), "CALL f1, (r2), {row_scaled}");
    add("CALL of a callee returning nil", {}, I(2, 3), "CALL r1, (r2), {row_nil}");
    add("THISCALL", {}, I(2, 21), "THISCALL r1, (r2), {twice}", "", RECEIVER);
    add("THISCALL inlined", {}, I(2, 21), "THISCALL r1, (r2), {twice_inline}", "", RECEIVER);
    add("THISCALL inlined, of another class's receiver", {}, I(2, 21), "THISCALL r1, (r2), {twice_inline}", "",
        RECEIVER | SUB_RECEIVER);
    add("THISCALL of another class's receiver", {}, I(2, 21), "THISCALL r1, (r2), {twice}", "", RECEIVER | SUB_RECEIVER);
    add("SCALL", {}, I(2, 21), "SCALL r1, (r2), {RowCell}, {make}");
    add("SUPERCALL", {}, I(2, 21), "SUPERCALL r1, (r2), {base_m}", "", RECEIVER);
    add("OBJCALL through a parameter", {P_CELL}, I(2, 21), "OBJCALL r1, r0, (r2), {RowCell}, {twice}");
    add("OBJCALL through another register", {P_CELL}, "MOV r7, r0\n" + I(2, 21),
        "OBJCALL r1, r7, (r2), {RowCell}, {twice}");
    add("OBJCALL inlined", {P_CELL}, I(2, 21), "OBJCALL r1, r0, (r2), {RowCell}, {twice_inline}");
    add("OBJCALL inlined through another register", {P_CELL}, "MOV r7, r0\n" + I(2, 21),
        "OBJCALL r1, r7, (r2), {RowCell}, {twice_inline}");

    // Blocks.
    add("BLOCK_LD", {P_BLOCK}, I(2, 1), "BLOCK_LD r1, r0, r2, 8");
    add("BLOCK_ST", {P_BLOCK}, I(2, 1) + I(3, BIG), "BLOCK_ST r0, r2, r3, 8");
    add("BLK_HOIST", {P_BLOCK}, "", "BLK_HOIST r1, r2, r0, 8");
    add("BLOCK_LDH", {P_BLOCK}, "BLK_HOIST r5, r6, r0, 8\n" + I(2, 3), "BLOCK_LDH r1, r0, r5, r6, r2, 8");
    add("BLOCK_STH", {P_BLOCK}, "BLK_HOIST r5, r6, r0, 8\n" + I(2, 3) + I(3, -BIG),
        "BLOCK_STH r0, r5, r6, r2, r3, 8");

    // Registry natives through each trampoline, with each kind of argument.
    struct Generic {
        const char* what;
        std::vector<Param> params;
        std::string setup, args;
    } generics[] = {
        {"no argument", {}, "", "()"},
        {"a Value", {P_TEXT}, "", "(r0:0)"},
        {"an int", {}, I(2, 12), "(r2:1)"},
        {"an int of 2^61", {}, I(2, BIG), "(r2:1)"},
        {"a bool", {}, I(2, 1), "(r2:2)"},
        {"a char", {}, I(2, 0x263A), "(r2:3)"},
        {"a float", {}, F(3, 0.75), "(f3:4)"},
        {"every kind", {P_TEXT}, I(2, BIG) + I(3, 0) + I(4, 0x41) + F(5, 2.5), "(r0:0, r2:1, r3:2, r4:3, f5:4)"},
        {"two floats", {}, F(3, 0.75) + F(4, -3.5), "(f3:4, f4:4)"},
    };
    for (const Generic& g : generics) {
        add(std::string("CALL_GENERIC of an int result with ") + g.what, g.params, g.setup,
            "CALL_GENERIC r1, 0, " + g.args + ", {M}, 0");
        add(std::string("CALL_GENERIC of a float result with ") + g.what, g.params, g.setup,
            "CALL_GENERIC f1, 1, " + g.args + ", {M}, 1");
        add(std::string("CALL_GENERIC of a Value result with ") + g.what, g.params, g.setup,
            "CALL_GENERIC r1, 2, " + g.args + ", {M}, 2", release(1));
    }
    add("CONST", {}, "", "CONST r1, 0, 0");
    return cases;
}

TEST(JitRows, EveryRowWritesOnlyTheRegistersItDeclares) {
    World w;
    const std::vector<RegisterCase> cases = register_cases();
    // Every operation of ir.def is under test (RET and RET_NIL as the callees' returns).
    bool covered[JIT_OP_COUNT] = {};
    covered[IR_RET] = covered[IR_RET_NIL] = true;
    for (const RegisterCase& k : cases) {
        const jit_asm::Assembly a = jit_asm::assemble(expand(k.rows, w, 0) + "\nrows_end:");
        if (a.ok) {
            JitIrDecoded d;
            if (jit_ir_decode(a.ir.data(), u32(a.ir.size()), &d))
                for (const JitIrRow& row : d.rows) covered[row.code] = true;
        }
    }
    for (u32 op = 0; op < JIT_OP_COUNT; op++) EXPECT_TRUE(covered[op]) << JIT_OP_NAMES[op] << " has no case";
    for (const RegisterCase& k : cases) {
        for (bool many : {false, true}) run_register_case(w, k, many);
    }
}

// ---- Effects ----------------------------------------------------------------------------------

// A queue of released cells of its own for the test, filled on demand with dead arrays, each
// holding the last reference to a Doomed instance: taking one of them for a new cell releases
// its instance, and that runs the counted destructor. The queue the process had is put back at
// the end.
struct FullQueue {
    static constexpr u32 SIZE = 16;
    u32 saved_size = 0;
    u32 saved_limit = 0;
    Value doomed;
    std::vector<std::pair<HeapCell*, Value>> queued;  // each dead array and the instance it holds

    explicit FullQueue(Value doomed_class) : doomed(doomed_class) {
        saved_size = free_fifo.entries ? free_fifo.size : 0;
        saved_limit = number_cell_cache.limit;
        EXPECT_TRUE(init_free_fifo(SIZE));
    }
    ~FullQueue() {
        empty();
        if (saved_size != 0) {
            init_free_fifo(saved_size);
        } else {
            free(free_fifo.entries);
            free_fifo.entries = nullptr;
            free_fifo.size = 0;
            free_fifo.head = 0;
            free_fifo.count = 0;
        }
        number_cell_cache.limit = saved_limit;
    }
    // Fills the queue (made empty first), and sets the destructor count to 0.
    void fill() {
        empty();
        ASSERT_EQ(free_fifo.count, 0);
        ASSERT_EQ(number_cell_cache.count, 0u);
        // Everything is made before anything is released: a cell made while the queue holds
        // one would take it.
        std::vector<Value> arrays;
        for (u32 i = 0; i < SIZE; i++) {
            const Value a = new_array(1);
            const Value d = new_instance(doomed);
            array_push(a, d, 0);
            arrays.push_back(a);
            queued.push_back({as_cell(a), d});
        }
        for (Value a : arrays) release_value(a);
        ASSERT_EQ(u32(free_fifo.count), SIZE);
        destructors_run = 0;
    }
    // Every dead array is still queued with its contents whole.
    bool intact() const {
        for (const auto& [cell, instance] : queued) {
            if (!(cell->flags & CELL_QUEUED) || cell->type != TYPE_ARRAY || cell->count != 1 ||
                reinterpret_cast<const Value*>(cell->payload)[0] != instance)
                return false;
            const HeapCell* d = as_cell(instance);
            if (!(d->flags & CELL_LIVE) || d->type != TYPE_INSTANCE || d->ref_count != 1) return false;
        }
        return true;
    }
    // Destroys what is queued (running the destructors) and forgets it.
    void empty() {
        drain_free_fifo();
        queued.clear();
        destructors_run = 0;
    }
};

enum Expect : u8 {
    QUIET,     // no destructor runs and no queued cell is destroyed (asserted for every row declared effect-free)
    RUNS,      // a destructor runs: the queue and the count see what the row does
    DECLARED,  // the row's declared effects allow it; nothing asserted about destructors
};

struct EffectCase {
    std::string what;
    std::vector<Param> params;
    std::string setup;  // effect-free rows that put the operands in place
    std::string rows;   // the rows whose effects count
    std::string ret;    // effect-free rows that give the result: "RET r1", "RET_NIL", ...
    u32 return_mask;
    Expect expect;
    std::string result = "";  // the result described (test::describe); empty: not compared
    u32 flags = 0;
    std::vector<std::string> native_args = {};  // what the native received, described
};

void run_effect_case(World& w, FullQueue& queue, const EffectCase& k) {
    SCOPED_TRACE(k.what);
    const Value receiver_class = (k.flags & RECEIVER) ? w.cell : 0;
    Arguments args(w, k.params, (k.flags & SUB_RECEIVER) ? w.sub : receiver_class);
    const std::string text = expand(k.setup + "\nrows_begin:\n" + k.rows + "\nrows_end:\n" + k.ret, w, args.block_address);
    const jit_asm::Assembly a = jit_asm::assemble(text);
    ASSERT_TRUE(a.ok) << a.error << "\n" << text;
    RowsOf parts;
    ASSERT_TRUE(rows_of(a.ir, a, &parts)) << text;
    u8 effects = 0, around = 0;
    for (const JitIrRow& row : parts.decoded.rows) {
        JitRowEffects e;
        ASSERT_TRUE(jit_row_effects(row, w.context(row, k.return_mask), nullptr, &e)) << JIT_OP_NAMES[row.code];
        (row.at >= a.labels.at("rows_begin") && row.at < a.labels.at("rows_end") ? effects : around) |= e.effects;
    }
    ASSERT_EQ(around, 0) << "the rows around those under test must be effect-free\n" << text;
    ASSERT_FALSE(effects == 0 && k.expect == RUNS) << "a row declared effect-free cannot be expected to run a destructor";
    const Value f =
        ir_function("effects", a.ir, args.masks, k.return_mask, receiver_class ? u32(FN_METHOD) : 0u, receiver_class);
    const Held hold{f};
    const UnsafeAccess unsafe((k.flags & UNSAFE) != 0);
    ASSERT_TRUE(compile(f)) << "not compiled:\n" << text;
    CurrentFiber fiber;
    native_seen = NativeCall{};
    queue.fill();
    const u64 generic_before = jit_codegen::jit_generic_operations;
    const Value result = function_record(f)->jit_code(args.values.data(), i64(args.values.size()));
    // A case that invalidates its function goes on by name.
    if (k.what.find("by name") != std::string::npos) {
        EXPECT_TRUE(jit_code_invalidated(function_record(f))) << text;
        EXPECT_GT(jit_codegen::jit_generic_operations, generic_before) << "the generic copy did not run\n" << text;
    }
    const u32 ran = destructors_run;
    const bool intact = queue.intact();
    queue.empty();
    const std::string described = test::describe(result);
    release_value(result);
    if (fiber.rec->flags & FIBER_RAISED) {
        ADD_FAILURE() << "raised " << test::error_text(fiber.rec->pending_exception) << "\n" << text;
        test::clear_raised(fiber.rec);
        return;
    }
    if (!k.result.empty()) {
        EXPECT_EQ(described, k.result) << text;
    }
    // (The rows around those under test are effect-free: what ran, the rows under test did.)
    if (effects == 0 || k.expect == QUIET) {
        EXPECT_EQ(ran, 0u) << "destructors run under rows declared with effects " << int(effects) << "\n" << text;
        EXPECT_TRUE(intact) << "a queued cell's contents destroyed under rows declared with effects " << int(effects)
                            << "\n" << text;
    }
    if (k.expect == RUNS) {
        EXPECT_GT(ran, 0u) << "the queue did not show the rows' allocation or release\n" << text;
    }
    // The arguments of a native are boxed quietly, whatever the native may do itself.
    if (native_seen.calls != 0) {
        EXPECT_EQ(native_seen.destructors_at_entry, 0u) << "boxing the native's arguments\n" << text;
    }
    if (!k.native_args.empty()) {
        EXPECT_EQ(native_seen.args, k.native_args) << text;
    }
}

std::vector<EffectCase> effect_cases() {
    std::vector<EffectCase> cases;
    const std::string big = std::to_string(BIG), big1 = std::to_string(BIG + 1);
    const std::string address = "IMM r2, {addr}\nARITH_IMM8 r2, ADD, r2, 0\n";
    auto add = [&](std::string what, std::vector<Param> params, std::string setup, std::string rows, std::string ret,
                   u32 return_mask, Expect expect, std::string result = "", u32 flags = 0,
                   std::vector<std::string> native_args = {}) {
        cases.push_back({std::move(what), std::move(params), std::move(setup), std::move(rows), std::move(ret), return_mask,
                         expect, std::move(result), flags, std::move(native_args)});
    };
    const u32 INT = TYPE_INT, FLT = TYPE_FLOAT, ANY = TYPE_ANY;

    // The helper table, every slot.
    add("HELPER BLOCK_GET of 2^61", {P_BLOCK}, I(2, 1), "HELPER2 r1, r0, r2, 0", "RET r1", INT, QUIET, "int " + big);
    add("HELPER BLOCK_SET of 2^61", {P_BLOCK}, I(2, 2) + I(3, BIG), "HELPER3 r1, r0, r2, r3, 1",
        "HELPER2 r4, r0, r2, 0\nRET r4", INT, QUIET, "int " + big);
    add("HELPER MEM_READ of 2^61", {P_BLOCK}, address + I(3, 8) + I(4, 8), "HELPER3 r1, r2, r3, r4, 2", "RET r1", INT,
        QUIET, "int " + big, UNSAFE);
    add("HELPER MEM_WRITE of 2^61 + 1", {P_BLOCK}, address + I(3, 16) + I(4, BIG + 1) + I(5, 8),
        "HELPER4 r1, r2, r3, r4, r5, 3", "HELPER3 r6, r2, r3, r5, 2\nRET r6", INT, QUIET, "int " + big1, UNSAFE);
    add("HELPER BYTE_SWAP", {}, I(2, "0x20") + I(3, 8) + I(4, 0), "HELPER3 r1, r2, r3, r4, 4", "RET r1", INT, QUIET,
        "int " + big);
    add("HELPER MEM_COMPARE", {P_BLOCK}, address + "ARITH_IMM8 r3, ADD, r2, 8\n" + I(4, 8), "HELPER3 r1, r2, r3, r4, 5",
        "RET r1", INT, QUIET, "int -1", UNSAFE);
    add("HELPER BUFFER_READ_INT of 8 bytes", {P_BLOCK}, I(2, 8) + I(3, 8) + I(4, 0), "HELPER4 r1, r0, r2, r3, r4, 6",
        "RET r1", INT, QUIET, "int " + big);
    add("HELPER BUFFER_WRITE_INT of 2^61 + 1", {P_BLOCK}, I(2, 16) + I(3, BIG + 1) + I(4, 8) + I(6, 2),
        "HELPER4 r1, r0, r2, r3, r4, 7", "HELPER2 r5, r0, r6, 0\nRET r5", INT, QUIET, "int " + big1);
    add("HELPER BLOCK_CREATE", {}, I(2, 4) + I(3, 8) + I(4, 0), "HELPER3 r1, r2, r3, r4, 8", "RET r1", ANY, RUNS);
    add("HELPER BLOCK_FILL", {P_BYTES}, I(2, 7) + I(3, 0), "HELPER3 r1, r0, r2, r3, 9", "RET r1", INT, QUIET, "int 1");
    add("HELPER RELEASE of a shared reference", {P_TEXT}, "HELPER2 r2, r0, r0, 14\n", "HELPER2 r1, r2, r2, 10", "RET r1",
        INT, DECLARED, "int 0");
    add("HELPER ARRAY_CREATE", {}, I(2, 3) + I(3, TYPE_INT) + I(4, 0), "HELPER3 r1, r2, r3, r4, 11", "RET r1", ANY, RUNS);
    add("HELPER ORDER_VALUES_TEST", {P_TEXT, P_SHORT}, I(4, 2), "HELPER3 r5, r0, r1, r4, 12", "RET r5", INT, QUIET,
        "int 1");
    add("HELPER ADD_VALUES", {P_TEXT, P_SHORT}, "", "HELPER2 r5, r0, r1, 13", "RET r5", ANY, RUNS);
    add("HELPER RETAIN", {P_TEXT}, "", "HELPER2 r5, r0, r0, 14", "RET r5", ANY, QUIET);

    // Raw floats.
    add("MEM_READF", {P_BLOCK}, address + I(3, 8) + I(4, 8), "MEM_READF f1, r2, r3, r4", "F2I r5, f1\nRET r5", INT, QUIET,
        "int 0", UNSAFE);
    add("MEM_WRITEF", {P_BLOCK}, address + I(3, 16) + F(4, 1e300) + I(5, 8) + I(7, 2), "MEM_WRITEF r1, r2, r3, f4, r5",
        "HELPER2 r6, r0, r7, 0\nRET r6", INT, QUIET, "int " + std::to_string(std::bit_cast<i64>(2e300)), UNSAFE);

    // The tables.
    for (u32 slot = 0; slot < JIT_MATH_SLOT_COUNT; slot++) {
        const std::string s = std::to_string(slot);
        if (jit_math_slot_arity(slot) == 1)
            add("CALL_BUILTIN slot " + s, {}, F(2, -0.375), "CALL_BUILTIN f1, f2, " + s, "RET f1", FLT, QUIET);
        else
            add("CALL_BUILTIN2 slot " + s, {}, F(2, 0.375) + F(3, 1e300), "CALL_BUILTIN2 f1, f2, f3, " + s, "RET f1", FLT,
                QUIET);
    }
    for (u32 slot = 0; slot < JIT_INTRINSIC_COUNT; slot++)
        add("CALL_BUILTIN_I slot " + std::to_string(slot), {}, I(2, BIG + 0x41),
            "CALL_BUILTIN_I r1, r2, " + std::to_string(slot), "RET r1", INT, QUIET);

    // Blocks: 8-byte elements beyond the immediate range make no cell.
    add("BLOCK_LD of 2^61", {P_BLOCK}, I(2, 1), "BLOCK_LD r1, r0, r2, 8", "RET r1", INT, QUIET, "int " + big);
    add("BLOCK_LD of -2^61", {P_BLOCK}, I(2, -1), "BLOCK_LD r1, r0, r2, 8", "RET r1", INT, QUIET,
        "int " + std::to_string(-BIG));
    add("BLOCK_ST of 2^61 + 1", {P_BLOCK}, I(2, 2) + I(3, BIG + 1), "BLOCK_ST r0, r2, r3, 8",
        "BLOCK_LD r1, r0, r2, 8\nRET r1", INT, QUIET, "int " + big1);
    add("BLOCK_LDH of 2^61", {P_BLOCK}, "BLK_HOIST r5, r6, r0, 8\n" + I(2, 1), "BLOCK_LDH r1, r0, r5, r6, r2, 8", "RET r1",
        INT, QUIET, "int " + big);
    add("BLOCK_STH of 2^61 + 1", {P_BLOCK}, "BLK_HOIST r5, r6, r0, 8\n" + I(2, 0) + I(3, BIG + 1),
        "BLOCK_STH r0, r5, r6, r2, r3, 8", "BLOCK_LD r1, r0, r2, 8\nRET r1", INT, QUIET, "int " + big1);

    // Element stores inside and outside their containers: numbers are boxed quietly.
    add("STORE_ARR of 2^61 inside", {P_INTS}, I(2, 1) + I(3, BIG), "BOUNDS_CHECK r0, r2\nSTORE_ARR r0, r2, r3",
        "LOAD_ARR r1, r0, r2\nRET r1", INT, QUIET, "int " + big);
    add("STORE_ARR of 5 over a boxed int", {P_BIG_INTS}, I(2, 1) + I(3, 5), "BOUNDS_CHECK r0, r2\nSTORE_ARR r0, r2, r3",
        "LOAD_ARR r1, r0, r2\nRET r1", INT, QUIET, "int 5");
    add("STORE_ARR of 2^61 from the end", {P_INTS}, I(2, -1) + I(3, BIG), "BOUNDS_CHECK r0, r2\nSTORE_ARR r0, r2, r3",
        "LOAD_ARRC r1, r0, 3\nRET r1", INT, QUIET, "int " + big);
    add("STORE_ARR of 2^61 outside", {P_INTS}, I(2, 6) + I(3, BIG), "BOUNDS_CHECK r0, r2\nSTORE_ARR r0, r2, r3",
        "LOAD_ARR r1, r0, r2\nRET r1", INT, QUIET, "int " + big);
    add("STORE_ARRC of 2^61 outside", {P_INTS}, I(3, BIG), "BOUNDS_CHECKC r0, 5\nSTORE_ARRC r0, 5, r3",
        "LOAD_ARRC r1, r0, 5\nRET r1", INT, QUIET, "int " + big);
    add("STORE_CARR outside", {P_CHARS}, I(2, 4) + I(3, 0x1F600), "BOUNDS_CHECK r0, r2\nSTORE_CARR r0, r2, r3",
        "LEN r1, r0\nRET r1", INT, QUIET, "int 5");
    add("STORE_BARRC outside", {P_BOOLS}, I(3, 1), "BOUNDS_CHECKC r0, 7\nSTORE_BARRC r0, 7, r3", "LEN r1, r0\nRET r1", INT,
        QUIET, "int 8");
    add("STORE_FARR inside", {P_FLOATS}, I(2, 1) + F(3, 0.125), "BOUNDS_CHECK r0, r2\nSTORE_FARR r0, r2, f3",
        "LOAD_FARR f1, r0, r2\nRET f1", FLT, QUIET, "float 0.25");
    add("STORE_FARR outside", {P_FLOATS}, I(2, 5) + F(3, 0.125), "BOUNDS_CHECK r0, r2\nSTORE_FARR r0, r2, f3",
        "LOAD_FARR f1, r0, r2\nRET f1", FLT, QUIET, "float 0.25");
    add("STORE_FARRC outside", {P_FLOATS}, F(3, 0.125), "BOUNDS_CHECKC r0, 9\nSTORE_FARRC r0, 9, f3",
        "LOAD_FARRC f1, r0, 9\nRET f1", FLT, QUIET, "float 0.25");
    add("STORE_CARRC inside", {P_CHARS}, I(3, 0x1F600), "BOUNDS_CHECKC r0, 2\nSTORE_CARRC r0, 2, r3",
        "LOAD_ARRC r1, r0, 2\nRET r1", INT, QUIET, "int 128512");
    add("STORE_BARR outside", {P_BOOLS}, I(2, 5) + I(3, 1), "BOUNDS_CHECK r0, r2\nSTORE_BARR r0, r2, r3",
        "LOAD_ARR r1, r0, r2\nRET r1", INT, QUIET, "int 1");
    add("STORE_STR", {P_TEXT}, I(2, 3) + I(3, 0x5A), "BOUNDS_CHECK r0, r2\nSTORE_STR r0, r2, r3",
        "LOAD_STR r1, r0, r2\nRET r1", INT, QUIET, "int 90");
    add("STORE_STRC", {P_SHORT}, I(3, 0x5A), "BOUNDS_CHECKC r0, 2\nSTORE_STRC r0, 2, r3", "LOAD_STRC r1, r0, 2\nRET r1",
        INT, QUIET, "int 90");

    // Field stores of each kind, over numbers (quiet) and over the last reference to an
    // instance (whose release runs its destructor).
    add("STORE_THIS of 2^61", {}, I(2, BIG), "STORE_THIS r2, 1, {i}", "LOAD_THIS_I r1, {i}\nRET r1", INT, QUIET,
        "int " + big, RECEIVER);
    add("STORE_THIS of 3 over 2^61", {}, I(2, 3), "STORE_THIS r2, 1, {n}", "LOAD_THIS_I r1, {n}\nRET r1", INT, QUIET,
        "int 3", RECEIVER);
    add("STORE_THIS of a char over a string", {}, I(2, 0x41), "STORE_THIS r2, 3, {o}", "RET_NIL", ANY, QUIET, "", RECEIVER);
    add("STORE_THIS_F", {}, F(2, 0.375), "STORE_THIS_F f2, {f}", "LOAD_THIS_F f1, {f}\nRET f1", FLT, QUIET, "float 0.75",
        RECEIVER);
    add("STORE_THIS_F over an int", {}, F(2, 0.375), "STORE_THIS_F f2, {i}", "LOAD_THIS_F f1, {i}\nRET f1", FLT, QUIET,
        "float 0.75", RECEIVER);
    add("STORE_THIS_BOX of a float cell", {}, "LOAD_THIS_OBJ r2, {f}\n", "STORE_THIS_BOX r2, {g}",
        "LOAD_THIS_F f1, {g}\nRET f1", FLT, QUIET, "float 1.5", RECEIVER);
    add("STORE_THIS_BOX of a string", {P_TEXT}, "", "STORE_THIS_BOX r0, {o}", "RET_NIL", ANY, QUIET, "", RECEIVER);
    for (const char* object : {"r0", "r7"}) {
        const std::string o = object, how = o == "r0" ? " through a parameter" : " through another register";
        const std::string copy = o == "r0" ? "" : "MOV r7, r0\n";
        const std::string at = o + ", {RowCell}, ";
        add("STORE_OBJ of 2^61" + how, {P_CELL}, copy + I(2, BIG), "STORE_OBJ " + o + ", r2, 1, {RowCell}, {i}",
            "LOAD_OBJ_I r1, " + at + "{i}\nRET r1", INT, QUIET, "int " + big);
        add("STORE_OBJ of a bool over 2^61" + how, {P_CELL}, copy + I(2, 1), "STORE_OBJ " + o + ", r2, 2, {RowCell}, {n}",
            "RET_NIL", ANY, QUIET);
        add("STORE_OBJ_F over an int" + how, {P_CELL}, copy + F(2, 0.375), "STORE_OBJ_F " + o + ", f2, {RowCell}, {i}",
            "LOAD_OBJ_F f1, " + at + "{i}\nRET f1", FLT, QUIET, "float 0.75");
        add("STORE_OBJ_BOX of a float cell" + how, {P_CELL}, copy + "LOAD_OBJ_OBJ r2, " + at + "{f}\n",
            "STORE_OBJ_BOX " + o + ", r2, {RowCell}, {g}", "LOAD_OBJ_F f1, " + at + "{g}\nRET f1", FLT, QUIET, "float 1.5");
        add("STORE_OBJ of 2^61 over an instance" + how, {P_DOOMED_CELL}, copy + I(2, BIG),
            "STORE_OBJ " + o + ", r2, 1, {RowCell}, {o}", "RET_NIL", ANY, RUNS);
        add("STORE_OBJ of a char over an instance" + how, {P_DOOMED_CELL}, copy + I(2, 0x41),
            "STORE_OBJ " + o + ", r2, 3, {RowCell}, {o}", "RET_NIL", ANY, RUNS);
        add("STORE_OBJ_F over an instance" + how, {P_DOOMED_CELL}, copy + F(2, 0.375),
            "STORE_OBJ_F " + o + ", f2, {RowCell}, {o}", "RET_NIL", ANY, RUNS);
        add("STORE_OBJ_BOX over an instance" + how, {P_DOOMED_CELL, P_TEXT}, copy,
            "STORE_OBJ_BOX " + o + ", r1, {RowCell}, {o}", "RET_NIL", ANY, RUNS);
    }
    add("NEW", {}, "", "NEW r1, {RowCell}", "RET r1", ANY, RUNS);

    // Natives: int arguments outside the immediate range and float arguments are boxed quietly
    // (checked when the native is entered); each result kind.
    const std::string every = "(r0:0, r2:1, r3:2, r4:3, f5:4, f6:4)";
    const std::string every_setup = I(2, BIG) + I(3, 1) + I(4, 0x263A) + F(5, 0.75) + F(6, -1e300);
    const std::vector<std::string> received = {"string abcdefghijklmnopqrstuvwxyz", "int " + big, "bool true",
                                               "char \xE2\x98\xBA", "float 1.5", "float -2e+300"};
    add("CALL_GENERIC of an int result", {P_TEXT}, every_setup, "CALL_GENERIC r1, 0, " + every + ", {M}, 0", "RET r1", INT,
        QUIET, "int 7", 0, received);
    add("CALL_GENERIC of a float result", {P_TEXT}, every_setup, "CALL_GENERIC f1, 1, " + every + ", {M}, 1", "RET f1", FLT,
        QUIET, "float 6.25");
    add("CALL_GENERIC of a Value result", {P_TEXT}, every_setup, "CALL_GENERIC r1, 2, " + every + ", {M}, 2", "RET r1", ANY,
        QUIET);
    add("CALL_GENERIC of -2^61", {}, I(2, -BIG), "CALL_GENERIC r1, 0, (r2:1), {M}, 0", "RET r1", INT, QUIET, "int 7", 0,
        {"int " + std::to_string(-BIG)});

    // Script calls, into compiled code: the arguments go raw.
    add("CALL of 2^61", {}, I(2, BIG), "CALL r1, (r2), {row_inc}", "RET r1", INT, QUIET, "int " + big1);
    add("CALL of an inlined callee", {}, I(2, BIG), "CALL r1, (r2), {row_inc_inline}", "RET r1", INT, QUIET, "int " + big1);
    add("CALL of a float callee", {}, F(2, 1e300), "CALL f1, (f2), {row_half}", "RET f1", FLT, QUIET, "float 1e+300");
    add("THISCALL", {}, I(2, BIG), "THISCALL r1, (r2), {twice}", "RET r1", INT, QUIET, "int " + std::to_string(2 * BIG),
        RECEIVER);
    add("THISCALL of another class's receiver", {}, I(2, 21), "THISCALL r1, (r2), {twice}", "RET r1", INT, DECLARED,
        "int 42", RECEIVER | SUB_RECEIVER);
    add("THISCALL inlined", {}, I(2, BIG), "THISCALL r1, (r2), {twice_inline}", "RET r1", INT, QUIET,
        "int " + std::to_string(2 * BIG), RECEIVER);
    add("THISCALL inlined, of another class's receiver", {}, I(2, 21), "THISCALL r1, (r2), {twice_inline}", "RET r1", INT,
        DECLARED, "int 42", RECEIVER | SUB_RECEIVER);
    add("SCALL", {}, I(2, BIG), "SCALL r1, (r2), {RowCell}, {make}", "RET r1", INT, QUIET,
        "int " + std::to_string(BIG + 2));
    add("SUPERCALL", {}, I(2, BIG), "SUPERCALL r1, (r2), {base_m}", "RET r1", INT, QUIET, "int " + std::to_string(BIG - 1),
        RECEIVER);
    add("OBJCALL", {P_CELL}, I(2, BIG), "OBJCALL r1, r0, (r2), {RowCell}, {twice}", "RET r1", INT, QUIET,
        "int " + std::to_string(2 * BIG));

    // The generic copy: a native invalidates the function (its class changed), which goes on by
    // name. A field read links the class again without releasing what the old list held; the
    // stores release after, as their rows declare. (Last: the invalidation stops the callees
    // that read RowCell's fields too.)
    const std::string invalidate = "CALL_GENERIC r9, 0, (r8:1), {M}, 3\n";
    const std::string eight = I(8, 8);
    add("LOAD_THIS_I by name", {}, eight, invalidate + "LOAD_THIS_I r1, {i}", "RET r1", INT, QUIET, "int 5", RECEIVER);
    add("LOAD_THIS_F by name", {}, eight, invalidate + "LOAD_THIS_F f1, {f}", "RET f1", FLT, QUIET, "float 1.5",
        RECEIVER);
    // (A field's Value is borrowed: it is retained before it is returned.)
    const std::string retained_r1 = "HELPER2 r1, r1, r1, 14\nRET r1";
    add("LOAD_THIS_OBJ by name", {}, eight, invalidate + "LOAD_THIS_OBJ r1, {o}", retained_r1, ANY, QUIET,
        "string object text", RECEIVER);
    add("STORE_THIS of 2^61 by name", {}, eight + I(2, BIG), invalidate + "STORE_THIS r2, 1, {i}",
        "LOAD_THIS_I r1, {i}\nRET r1", INT, QUIET, "int " + big, RECEIVER);
    add("STORE_THIS_F by name", {}, eight + F(2, 0.375), invalidate + "STORE_THIS_F f2, {f}",
        "LOAD_THIS_F f1, {f}\nRET f1", FLT, QUIET, "float 0.75", RECEIVER);
    add("STORE_THIS_BOX by name", {P_TEXT}, eight, invalidate + "STORE_THIS_BOX r0, {o}",
        "LOAD_THIS_OBJ r1, {o}\n" + retained_r1, ANY, QUIET, "string abcdefghijklmnopqrstuvwxyz", RECEIVER);
    for (const char* object : {"r0", "r7"}) {
        const std::string o = object, how = o == "r0" ? " by name, through a parameter" : " by name, through another register";
        const std::string copy = eight + (o == "r0" ? "" : "MOV r7, r0\n");
        const std::string at = o + ", {RowCell}, ";
        add("LOAD_OBJ_I" + how, {P_CELL}, copy, invalidate + "LOAD_OBJ_I r1, " + at + "{i}", "RET r1", INT, QUIET, "int 5");
        add("LOAD_OBJ_F" + how, {P_CELL}, copy, invalidate + "LOAD_OBJ_F f1, " + at + "{f}", "RET f1", FLT, QUIET,
            "float 1.5");
        add("LOAD_OBJ_OBJ" + how, {P_CELL}, copy, invalidate + "LOAD_OBJ_OBJ r1, " + at + "{o}", retained_r1, ANY, QUIET,
            "string object text");
        add("STORE_OBJ of 2^61" + how, {P_CELL}, copy + I(2, BIG), invalidate + "STORE_OBJ " + o + ", r2, 1, {RowCell}, {i}",
            "LOAD_OBJ_I r1, " + at + "{i}\nRET r1", INT, QUIET, "int " + big);
        add("STORE_OBJ_F" + how, {P_CELL}, copy + F(2, 0.375), invalidate + "STORE_OBJ_F " + o + ", f2, {RowCell}, {f}",
            "LOAD_OBJ_F f1, " + at + "{f}\nRET f1", FLT, QUIET, "float 0.75");
        add("STORE_OBJ_BOX over an instance" + how, {P_DOOMED_CELL, P_TEXT}, copy,
            invalidate + "STORE_OBJ_BOX " + o + ", r1, {RowCell}, {o}", "RET_NIL", ANY, RUNS);
    }
    add("NEW by name", {P_CELL}, eight + "LOAD_OBJ_I r3, r0, {RowCell}, {i}\n", invalidate + "NEW r1, {RowCell}",
        "RET r1", ANY, RUNS);
    // (The callees have no bytecode: they run compiled, with an immediate int.)
    add("CALL by name", {P_CELL}, eight + "LOAD_OBJ_I r3, r0, {RowCell}, {i}\n" + I(2, 21),
        invalidate + "CALL r1, (r2), {row_inc}", "RET r1", INT, DECLARED, "int 22");
    add("OBJCALL by name", {P_CELL}, eight + "LOAD_OBJ_I r3, r0, {RowCell}, {i}\n" + I(2, 21),
        invalidate + "OBJCALL r1, r0, (r2), {RowCell}, {twice_inline}", "RET r1", INT, DECLARED, "int 42");
    return cases;
}

TEST(JitRows, ARowDeclaredEffectFreeRunsNoDestructor) {
    World w;
    const std::vector<EffectCase> cases = effect_cases();
    // Every operation whose code may call out, every helper slot and every trampoline is
    // under test.
    bool op_covered[JIT_OP_COUNT] = {}, helper_covered[JIT_HELPER_COUNT] = {}, result_covered[3] = {};
    for (const EffectCase& k : cases) {
        const jit_asm::Assembly a = jit_asm::assemble(expand(k.rows, w, 0));
        JitIrDecoded d;
        if (!a.ok || !jit_ir_decode(a.ir.data(), u32(a.ir.size()), &d)) continue;
        for (const JitIrRow& row : d.rows) {
            op_covered[row.code] = true;
            if (row.code == IR_HELPER2 || row.code == IR_HELPER3 || row.code == IR_HELPER4)
                helper_covered[row.op[row.code == IR_HELPER2 ? 3 : row.code == IR_HELPER3 ? 4 : 5]] = true;
            if (row.code == IR_CALL_GENERIC && row.op[2] < 3) result_covered[row.op[2]] = true;
        }
    }
    for (u32 op = 0; op < JIT_OP_COUNT; op++)
        if (JIT_OP_CALLS[op] != 0) {
            EXPECT_TRUE(op_covered[op]) << JIT_OP_NAMES[op] << " has no case";
        }
    for (u32 h = 0; h < JIT_HELPER_COUNT; h++) EXPECT_TRUE(helper_covered[h]) << JIT_RUNTIME_ROWS[h].name << " has no case";
    for (u32 r = 0; r < 3; r++) EXPECT_TRUE(result_covered[r]) << "CALL_GENERIC result kind " << r << " has no case";
    FullQueue queue(w.doomed);
    for (const EffectCase& k : cases) run_effect_case(w, queue, k);
}

// The quiet boxing of compiled code, called as compiled code calls it, with the queue full.
TEST(JitRows, QuietBoxingRunsNoDestructor) {
    World w;
    CurrentFiber fiber;
    FullQueue queue(w.doomed);
    auto slot_of = [&](const char* field) {
        const ClassRecord* k = linked_class_record(w.cell);
        for (u16 i = 0; i < k->linked_count; i++)
            if (k->linked_members[i].name_hash == name_hash_const(field)) return u64(k->linked_members[i].slot);
        ADD_FAILURE() << "no field " << field;
        return u64(0);
    };
    struct Direct {
        const char* what;
        std::function<Value(Value target)> call;  // gives what to describe (owned)
        Param target;
        std::string expected;
    } cases[] = {
        {"jit_box_int of 2^61", [](Value) { return jit_box_int(BIG); }, P_INTS, "int " + std::to_string(BIG)},
        {"jit_new_float", [](Value) { return jit_new_float(0.25); }, P_INTS, "float 0.25"},
        {"jit_store_int_slot of 2^61 over an int",
         [](Value a) {
             jit_codegen::jit_store_int_slot(&reinterpret_cast<Value*>(as_cell(a)->payload)[1], BIG);
             return retained(array_items(a)[1]);
         },
         P_INTS, "int " + std::to_string(BIG)},
        {"jit_store_int_slot of 2^61 over a boxed int",
         [](Value a) {
             jit_codegen::jit_store_int_slot(&reinterpret_cast<Value*>(as_cell(a)->payload)[1], BIG + 1);
             return retained(array_items(a)[1]);
         },
         P_BIG_INTS, "int " + std::to_string(BIG + 1)},
        {"jit_store_field_float over an int",
         [&](Value c) {
             jit_store_field_float(c, slot_of("i"), 0.5);
             return retained(instance_record(c)->fields[slot_of("i")]);
         },
         P_CELL, "float 0.5"},
        {"jit_store_field_float over a shared float cell",
         [&](Value c) {
             const Value shared = retained(instance_record(c)->fields[slot_of("f")]);
             jit_store_field_float(c, slot_of("f"), 0.5);
             release_value(shared);
             return retained(instance_record(c)->fields[slot_of("f")]);
         },
         P_CELL, "float 0.5"},
        {"jit_store_field_value of a float cell",
         [&](Value c) {
             jit_store_field_value(c, slot_of("i"), instance_record(c)->fields[slot_of("g")]);
             return retained(instance_record(c)->fields[slot_of("i")]);
         },
         P_CELL, "float 2.5"},
        {"jit_store_field_value of a boxed int",
         [&](Value c) {
             jit_store_field_value(c, slot_of("i"), instance_record(c)->fields[slot_of("n")]);
             return retained(instance_record(c)->fields[slot_of("i")]);
         },
         P_CELL, "int " + std::to_string(BIG)},
        {"jit_store_element of 2^61 inside",
         [](Value a) {
             jit_store_element(a, 2, u64(BIG), TAG_INT);
             return retained(array_items(a)[2]);
         },
         P_INTS, "int " + std::to_string(BIG)},
        {"jit_store_element of 2^61 outside",
         [](Value a) {
             jit_store_element(a, 6, u64(BIG), TAG_INT);
             return retained(array_items(a)[6]);
         },
         P_INTS, "int " + std::to_string(BIG)},
        {"jit_store_element of 2^61 at index -1",
         [](Value a) {
             jit_store_element(a, -1, u64(BIG), TAG_INT);
             return retained(array_items(a)[3]);
         },
         P_INTS, "int " + std::to_string(BIG)},
        {"jit_store_element of a float outside",
         [](Value a) {
             jit_store_element(a, 7, std::bit_cast<u64>(0.5), 0);
             return new_int(i64(array_count(a)));
         },
         P_FLOATS, "int 8"},
        {"jit_store_element of a char outside",
         [](Value a) {
             jit_store_element(a, 5, 0x263A, TAG_CHAR);
             return retained(array_items(a)[5]);
         },
         P_CHARS, "char \xE2\x98\xBA"},
        {"jit_store_element of a byte into a string",
         [](Value s) {
             jit_store_element(s, 1, 0x41, TAG_INT);
             return retained(s);
         },
         P_TEXT, "string aAcdefghijklmnopqrstuvwxyz"},
    };
    for (const Direct& d : cases) {
        SCOPED_TRACE(d.what);
        const Value target = make_param(w, d.target);
        queue.fill();
        const Value got = d.call(target);
        EXPECT_EQ(destructors_run, 0u);
        EXPECT_TRUE(queue.intact());
        queue.empty();
        EXPECT_FALSE(fiber.rec->flags & FIBER_RAISED);
        test::clear_raised(fiber.rec);
        EXPECT_EQ(test::describe(got), d.expected);
        release_value(got);
        release_value(target);
    }
}

}  // namespace
