// The disassembly of a chunk as one line for comparisons in tests: one entry per instruction,
// the disassembler's line without its offset, blanks collapsed, entries joined by "; ".
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/disasm.h"

namespace tarvik {
namespace {

[[maybe_unused]] std::string Ops(Chunk* c) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    DisasmOptions options = {0, 0, 0};
    disassemble_function(c, -1, f, &options);
    fclose(f);
    std::string text(data, size);
    free(data);
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t close = line.find("] ");
        if (close != std::string::npos) line = line.substr(close + 2);
        std::string squeezed;
        for (char ch : line) {
            if (ch == ' ' && (squeezed.empty() || squeezed.back() == ' ')) continue;
            squeezed += ch;
        }
        while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
        if (!out.empty()) out += "; ";
        out += squeezed;
    }
    return out;
}

}  // namespace
}  // namespace tarvik
