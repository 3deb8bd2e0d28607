// The Compress module (module 26): zlib and deflate streams.
//
// Zip writes a zlib stream of a string's or block's bytes; Unzip reads a zlib stream or raw
// deflate data back, with a cap on the output and a time budget. Bad input gives nil; sizes
// beyond 2^31 raise 6, failed allocations 8.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <cstdlib>
#include <cstring>

#include "lib/system/compress_engine.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {


constexpr u64 UNZIP_DEFAULT_LIMIT = 0x80000000ull;  // 2 GiB
constexpr u32 UNZIP_BUDGET_MS = 30000;

// A result block of element size 1 over the engine's buffer, which it takes over: the buffer
// is first trimmed to the result's bytes (an inflated stream's buffer grows in steps, the last
// one mostly unused; a deflated one is sized for the worst case), which gives the rest back
// without a copy of the result.
Value bytes_block(uint8_t* data, size_t size) {
    if (block_region_registry.total_bytes + size >= MAX_BLOCK_TOTAL_BYTES) {
        free(data);
        return nil_value();
    }
    const size_t kept = size > 0 ? size : 1;
    if (void* trimmed = realloc(data, kept)) data = static_cast<uint8_t*>(trimmed);
    heap_allocated_total += kept;
    return new_block_adopt(data, u32(size), 1);
}

Value finish(CompressStatus status, uint8_t* data, size_t size) {
    switch (status) {
    case CompressStatus::Ok: return bytes_block(data, size);
    case CompressStatus::Refused: return nil_value();
    case CompressStatus::TooLarge: return native_raise_code(ERR_RUNTIME);
    case CompressStatus::NoMemory: return native_raise_code(ERR_OUT_OF_MEMORY);
    }
    return nil_value();
}

Value compress_zip(Value* args, u32 argc) {
    const std::optional<std::string_view> in = arg_bytes(args, argc, 0);
    if (!in) return nil_value();
    if (is_block(args[0]) && block_data(args[0]) == nullptr && !in->empty()) return nil_value();
    int level = 6;
    if (argc >= 2 && is_int(args[1])) {
        const i32 v = i32(u32(u64(int_of(args[1]))));
        level = v < 0 ? 0 : v > 9 ? 9 : v;
    }
    uint8_t* out = nullptr;
    size_t size = 0;
    const CompressStatus st = deflate_zlib(reinterpret_cast<const uint8_t*>(in->data()), in->size(), level, &out, &size);
    return finish(st, out, size);
}

Value compress_unzip(Value* args, u32 argc) {
    if (argc < 1 || !is_block(args[0])) return nil_value();
    const Value b = args[0];
    const u64 n = u64(block_count(b)) * block_element_size(b);
    if (n > 0xFFFFFFFFull || !mem_guard_check(block_data(b), u32(n))) return NULL_VALUE;
    u64 limit = UNZIP_DEFAULT_LIMIT;
    if (argc >= 2 && is_int(args[1]) && int_of(args[1]) > 0) {
        const u64 v = u64(int_of(args[1]));
        limit = v < limit ? v : limit;
    }
    uint8_t* out = nullptr;
    size_t size = 0;
    const CompressStatus st = inflate_limited(block_data(b), n, limit, UNZIP_BUDGET_MS, &out, &size);
    return finish(st, out, size);
}

constexpr NativeRow rows[] = {
    /* 0 */ native("Zip", NATIVE_PURE, 1, 1, compress_zip,
        sig<TYPE_BLOCK, MASK_STRING_OR_BLOCK, TYPE_INT>),
    /* 1 */ native("Unzip", NATIVE_PURE, 1, 1, compress_unzip,
        sig<TYPE_BLOCK, TYPE_BLOCK, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_COMPRESS = native_module<MODULE_NUMBER_COMPRESS, rows>("Compress");

}  // namespace tarvik
