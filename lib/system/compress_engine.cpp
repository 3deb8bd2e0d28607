#include "lib/system/compress_engine.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tarvik {

namespace {

uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

constexpr uint64_t MAX_BUFFER = 0x7FFFFFFF;

}  // namespace

uint32_t deflate_capacity(uint64_t n64) {
    if (n64 > 0xFFFFFFFFull) return 0;
    const uint32_t n = uint32_t(n64);
    const uint32_t a = n * 110u / 100u + 128u;  // wraps for large n, as 32-bit arithmetic does
    const uint32_t b = n / 31744u * 5u + n + 133u;
    const uint32_t cap = a > b ? a : b;
    if (int32_t(cap) <= 0) return 0;
    return cap;
}

CompressStatus deflate_zlib(const uint8_t* in, size_t n, int level, uint8_t** out, size_t* out_size) {
    *out = nullptr;
    *out_size = 0;
    if (level < 0) level = 0;
    if (level > 9) level = 9;
    const uint32_t cap = deflate_capacity(n);
    if (cap == 0 || n > MAX_BUFFER) return CompressStatus::TooLarge;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return CompressStatus::NoMemory;
    // Where the first formula wrapped (inputs of about 39 MB and more) the second one can lie
    // below what zlib needs for incompressible data in one finishing call; take zlib's bound
    // then, so that such inputs still compress.
    uint64_t need = cap;
    const uint64_t bound = deflateBound(&zs, uLong(n));
    if (bound > need) need = bound;
    if (need > MAX_BUFFER) {
        deflateEnd(&zs);
        return CompressStatus::TooLarge;
    }
    // Only the bytes deflate writes are ever read: the rest need not be cleared.
    uint8_t* buf = static_cast<uint8_t*>(malloc(need));
    if (buf == nullptr) {
        deflateEnd(&zs);
        return CompressStatus::NoMemory;
    }
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = uInt(n);
    zs.next_out = buf;
    zs.avail_out = uInt(need);
    const int rc = deflate(&zs, Z_FINISH);
    const size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        free(buf);
        return CompressStatus::Refused;
    }
    *out = buf;
    *out_size = produced;
    return CompressStatus::Ok;
}

CompressStatus inflate_limited(const uint8_t* in, size_t n, uint64_t limit, uint32_t budget_ms,
                               uint8_t** out, size_t* out_size) {
    *out = nullptr;
    *out_size = 0;
    if (limit < 1 || limit > 0x80000000ull) limit = 0x80000000ull;
    if (n >= 2 && in[0] == 0x1F && in[1] == 0x8B) return CompressStatus::Refused;
    const int window = (n >= 2 && in[0] == 0x78) ? 15 : -15;
    if (n > (MAX_BUFFER - 64) / 3) return CompressStatus::TooLarge;
    uint64_t cap = uint64_t(n) * 3 + 64;
    if (cap > limit) cap = limit;
    if (cap < 1 || cap > MAX_BUFFER) return CompressStatus::TooLarge;
    uint8_t* buf = static_cast<uint8_t*>(malloc(cap));
    if (buf == nullptr) return CompressStatus::NoMemory;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, window) != Z_OK) {
        free(buf);
        return CompressStatus::NoMemory;
    }
    const uint64_t start = now_ms();
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = uInt(n);
    zs.next_out = buf;
    zs.avail_out = uInt(cap);
    CompressStatus status = CompressStatus::Refused;
    for (;;) {
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            status = CompressStatus::Ok;
            break;
        }
        if (rc != Z_OK) break;  // corrupt, truncated (no progress possible) or bad checksum
        if (zs.avail_out != 0) {
            // Input ran out before the stream ended: truncated.
            if (zs.avail_in == 0) break;
            continue;
        }
        uint64_t next = cap * 2;
        if (next > limit) next = limit;
        if (next <= cap) break;  // over the limit
        if (next > MAX_BUFFER) {
            status = CompressStatus::TooLarge;
            break;
        }
        uint8_t* grown = static_cast<uint8_t*>(realloc(buf, next));
        if (grown == nullptr) {
            status = CompressStatus::NoMemory;
            break;
        }
        buf = grown;
        zs.next_out = buf + cap;
        zs.avail_out = uInt(next - cap);
        cap = next;
        if (now_ms() - start >= budget_ms) break;
    }
    const size_t produced = zs.total_out;
    inflateEnd(&zs);
    if (status != CompressStatus::Ok) {
        free(buf);
        return status;
    }
    *out = buf;
    *out_size = produced;
    return CompressStatus::Ok;
}

}  // namespace tarvik
