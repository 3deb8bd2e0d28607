// The checks of the .tvx loader fuzz target, shared with the unit test that replays its
// saved inputs: load an image; when it loads, write the chunk again, load that, and require
// that repeated writes agree byte for byte.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytecode_file/tvx_reader.h"
#include "bytecode_file/tvx_writer.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/values/settings.h"
#include "tests/fuzz/harness.h"

namespace tarvik::fuzz {

// Registry rows (so that builtin references validate), no messages, no exits on raises, and
// the JIT on, so that IR blocks go through the JIT IR checks and are kept and written again.
inline void prepare_tvx_fuzzing() {
    prepare_harness();
    quiet_diagnostics = 1;
    error_trap = {1, 0, 0};
    settings.require_signed = 0;
    settings.small_output_enabled = 0;
    settings.jit_enabled = 1;
}

// A whole unsigned image of the chunk: the header, then the main section. Empty when the
// writer refused the chunk.
inline std::vector<u8> write_image(Chunk* chunk) {
    std::vector<u8> image;
    char* buffer = nullptr;
    size_t length = 0;
    FILE* f = open_memstream(&buffer, &length);
    if (!f) abort();
    TvxHeader h{};
    memcpy(h.magic, TVX_MAGIC, 4);
    h.compiler = TVX_COMPILER_VERSION;
    h.version = 0x01000000;
    static const u8 zeros[TVX_HEADER_SIZE] = {};
    fwrite(zeros, 1, TVX_HEADER_SIZE, f);
    const bool ok = write_main_section(f, chunk, &h);
    fflush(f);
    if (ok) {
        image.assign(reinterpret_cast<u8*>(buffer), reinterpret_cast<u8*>(buffer) + length);
        encode_tvx_header(h, image.data());
    }
    fclose(f);
    free(buffer);
    return image;
}

// Loads the image and writes it again; false when it does not load.
inline bool reload_and_write(const std::vector<u8>& image, std::vector<u8>* out) {
    TvxHeader h;
    Chunk* chunk = try_load_tvx_buffer(image.data(), image.size(), &h);
    free_pending_dependencies();
    if (!chunk) return false;
    *out = write_image(chunk);
    free_chunk(chunk);
    return true;
}

// One input. Aborts (a fuzzer finding) when a written image of an accepted input does not load
// or repeated writes disagree.
inline void check_tvx_input(const u8* data, size_t size) {
    TvxHeader h;
    Chunk* chunk = try_load_tvx_buffer(data, size, &h);
    free_pending_dependencies();
    if (!chunk) return;
    std::vector<u8> first = write_image(chunk);
    free_chunk(chunk);
    if (first.empty()) return;
    std::vector<u8> second, third;
    if (!reload_and_write(first, &second) || second.empty()) abort();
    if (!reload_and_write(second, &third)) abort();
    if (second != third) abort();
}

}  // namespace tarvik::fuzz
