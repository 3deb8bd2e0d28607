// Test fixture for the interpreter: a fiber made current with its operand stack installed,
// frames pushed by hand over chunks assembled from text, and helpers to read results.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/exec/interp.h"
#include "runtime/kinds/vartable.h"
#include "tests/unit/tasm.h"

namespace tarvik::interp_test {

class InterpTest : public ::testing::Test {
protected:
    static constexpr u32 FRAMES = 16;
    static constexpr u32 STACK_SLOTS = 256;

    void SetUp() override {
        if (root_globals == nullptr) root_globals = var_table_new(nullptr);
        saved_root_ = root_globals;
        fiber_ = new_fiber_record(FRAMES, STACK_SLOTS);
        ASSERT_NE(fiber_, nullptr);
        Value cell = new_fiber_cell(fiber_);
        set_current_fiber(cell);
        release_value(cell);  // the current-fiber slot holds its own reference
        operand_stack = {fiber_->stack, 0, fiber_->stack_capacity};
    }

    void TearDown() override {
        while (operand_stack.depth > 0) release_value(operand_stack.base[--operand_stack.depth]);
        fiber_->stack_depth = 0;
        reset_fiber();
        for (TryHandler& h : fiber_->handlers) {
            release_value(h.pending_value);
            h.pending_value = 0;
        }
        fiber_->handler_top = -1;
        release_value(fiber_->pending_exception);
        fiber_->pending_exception = 0;
        operand_stack = {nullptr, 0, 0};
        set_current_fiber(0);
        for (Chunk* c : chunks_) free_chunk(c);
        for (VarTable* t : scopes_) var_table_free(t);
        root_globals = saved_root_;
        current_globals = nullptr;
    }

    // Assembles text into a chunk owned by the fixture.
    Chunk* assemble(const std::string& text) {
        std::string error;
        Chunk* c = tasm::assemble_chunk(text, &error);
        EXPECT_NE(c, nullptr) << error << "\n" << text;
        if (c != nullptr) chunks_.push_back(c);
        return c;
    }

    // A scope whose parent is the root table, freed by the fixture.
    VarTable* module_scope() {
        VarTable* t = var_table_new(root_globals);
        scopes_.push_back(t);
        return t;
    }

    // Pushes a frame over chunk (ip 0, root globals unless given, no function).
    CallFrame* push_frame(Chunk* chunk, VarTable* globals = nullptr) {
        CallFrame* f = &fiber_->frames[fiber_->frame_count++];
        f->chunk = chunk;
        f->ip = 0;
        f->registers_in_use = 0;
        f->defining_class = 0;
        f->function = 0;
        f->globals = globals ? globals : root_globals;
        f->line = LINE_NONE;
        f->function_name = nullptr;
        return f;
    }

    // Releases every register of frame in use.
    static void clear_registers(CallFrame* f) {
        for (u32 r = 0; r < f->registers_in_use; r++) {
            release_value(f->registers[r]);
            f->registers[r] = 0;
        }
        f->registers_in_use = 0;
    }

    // The offset of a label in the assembled text.
    static u32 label(const std::string& text, const char* name) {
        tasm::Assembly a = tasm::assemble(text);
        EXPECT_TRUE(a.ok) << a.error;
        auto it = a.labels.find(name);
        EXPECT_NE(it, a.labels.end()) << name;
        return it == a.labels.end() ? 0 : it->second;
    }

    // Sets register r of frame (taking over v).
    static void set_reg(CallFrame* f, u8 r, Value v) { store_register(f, f->registers, r, v); }

    // Assembles, pushes as the only frame and runs one slice.
    CallFrame* run_text(const std::string& text, u32 slice = 0) {
        Chunk* c = assemble(text);
        if (c == nullptr) return nullptr;
        CallFrame* f = push_frame(c);
        fiber_->time_slice = slice;
        run_interpreter(false);
        return f;
    }

    u32 depth() const { return operand_stack.depth; }
    Value top() const { return operand_stack.depth ? operand_stack.base[operand_stack.depth - 1] : 0; }
    Value slot(u32 i) const { return operand_stack.base[i]; }
    // Pops the top (the caller owns it).
    Value pop() { return operand_stack.base[--operand_stack.depth]; }

    FiberRecord* fiber_ = nullptr;
    std::vector<Chunk*> chunks_;
    std::vector<VarTable*> scopes_;
    VarTable* saved_root_ = nullptr;
};

inline Value imm(i64 v) { return make_immediate_int(v); }

}  // namespace tarvik::interp_test
