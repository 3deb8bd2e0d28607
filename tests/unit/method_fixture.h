// Shared fixture for interpreter tests on classes and methods: script functions and methods
// assembled from text, classes defined in a scope, the disassembly of one instruction, try
// handlers installed by hand, and a fixture that runs chunks in a module scope of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/kinds/class.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "tests/unit/interp_fixture.h"

namespace tarvik::interp_test {
namespace {

// A script function over the assembled text; extra constants are appended after the text's
// own. The chunk is owned by the function.
[[maybe_unused]] Value function(const char* name, u8 arity, const std::string& text,
                                std::vector<Value> extra = {}) {
    std::string error;
    Chunk* c = tasm::assemble_chunk(text, &error);
    EXPECT_NE(c, nullptr) << error;
    for (Value v : extra) add_constant(c, v);
    Value f = new_function(name, arity, c);
    FunctionRecord* rec = function_record(f);
    rec->register_count = 8;
    compute_param_counts(rec);
    return f;
}

// A script method of `cls`. The class holds the function through its member; the function's
// defining class is not counted.
[[maybe_unused]] Value method(Value cls, const char* name, u8 arity, const std::string& text,
                              std::vector<Value> extra = {}) {
    Value f = function(name, arity, text, extra);
    function_record(f)->flags |= FN_METHOD;
    function_record(f)->defining_class = cls;
    class_set_member(cls, hash_cstring(name), MEMBER_METHOD, f, new_string(name));
    return f;
}

// A class named `name` (base name may be null), defined in `scope`, which holds it.
[[maybe_unused]] Value define_class(VarTable* scope, const char* name, const char* base) {
    Value c = new_class();
    class_record(c)->name = new_string(name);
    class_record(c)->base_name_hash = base ? hash_cstring(base) : 0;
    var_table_define(scope, hash_cstring(name), c);
    return c;
}

// The disassembly line of the instruction at offset ip.
[[maybe_unused]] std::string listing(Chunk* c, u32 ip) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    DisasmOptions options = {0, 0, 0};
    disassemble_instruction(c, ip, out, &options);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

[[maybe_unused]] i64 error_code(Value e) {
    return exception_code_value(get_member_by_hash(e, HASH_CODE));
}

// A try handler on fiber f that catches (and finishes) at catch_ip, for frame_count frames.
[[maybe_unused]] void install_handler(FiberRecord* f, u32 frame_count, u32 catch_ip) {
    TryHandler& h = f->handlers[++f->handler_top];
    h = TryHandler{};
    h.catch_ip = catch_ip;
    h.finally_ip = catch_ip;
    h.frame_count = frame_count;
    h.stack_depth = operand_stack.depth;
}

// The interpreter fixture with a module scope of its own made the current globals.
class ModuleScopeTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        scope_ = module_scope();
        saved_globals_ = current_globals;
        current_globals = scope_;
    }
    void TearDown() override {
        current_globals = saved_globals_;
        InterpTest::TearDown();
    }
    // Runs `text` (extra constants appended) as the entry frame of a nested run; the frame's
    // scope is the test's module scope. Returns the result left on the stack (owned), or 0.
    Value run_main(const std::string& text, std::vector<Value> extra = {}) {
        Chunk* c = assemble(text);
        for (Value v : extra) add_constant(c, v);
        main_ = c;
        push_frame(c, scope_);
        fiber_->time_slice = LIFTED_TIME_SLICE;
        run_interpreter(true);
        current_globals = scope_;
        return depth() ? pop() : 0;
    }
    VarTable* scope_ = nullptr;
    VarTable* saved_globals_ = nullptr;
    Chunk* main_ = nullptr;
};

}  // namespace
}  // namespace tarvik::interp_test
