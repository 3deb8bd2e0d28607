// Shared pieces for the tests of calls from host code into script functions: a script function
// over assembled text, and a callee that loops long enough to outlast any time slice.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/kinds/function.h"
#include "tests/unit/interp_fixture.h"

namespace tarvik::interp_test {
namespace {

// A script function over assembled text (the function owns the chunk).
[[maybe_unused]] Value script_function(const char* name, u32 arity, const std::string& text) {
    Chunk* body = tasm::assemble_chunk(text);
    EXPECT_NE(body, nullptr) << text;
    Value fn = new_function(name, arity, body);
    function_record(fn)->scope = nullptr;
    compute_param_counts(function_record(fn));
    return fn;
}

// A function of one argument n that counts register 1 up from 0 to n and returns it.
[[maybe_unused]] Value counting_function() {
    return script_function("count", 1, R"(
        IMM8 0
        SET_LOCAL 1
        top: GET_LOCAL 1
        GET_LOCAL 0
        LESS
        JUMP_IF_FALSE done
        INC_LOCAL 1
        LOOP top
        done: GET_LOCAL 1
        RETURN)");
}

}  // namespace
}  // namespace tarvik::interp_test
