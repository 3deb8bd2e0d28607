#include "lib/system/httputil_chunked.h"

#include <cstdlib>

namespace tarvik::httputil {

namespace {

// The rest of a line after its first byte: up to "\n", CR bytes dropped, 63 bytes kept.
// False when a read fails before the "\n" (what was read still counts).
bool read_line(const ChunkReader& read, char first, std::string& line) {
    line.clear();
    char c = first;
    for (;;) {
        if (c == '\n') return true;
        if (c != '\r' && line.size() < 63) line.push_back(c);
        if (read(&c, 1) <= 0) return false;
    }
}

bool skip_line(const ChunkReader& read) {
    char c;
    do {
        if (read(&c, 1) <= 0) return false;
    } while (c != '\n');
    return true;
}

}  // namespace

std::string decode_chunked_stream(const ChunkReader& read) {
    std::string out;
    char first;
    if (read(&first, 1) <= 0) return out;
    out.reserve(4096);
    std::string line;
    for (;;) {
        read_line(read, first, line);
        size_t semi = line.find(';');
        if (semi != std::string::npos) line.resize(semi);
        char* end = nullptr;
        unsigned long size = strtoul(line.c_str(), &end, 16);
        if (end == line.c_str()) return out;  // no digits
        if (size == 0) {
            skip_line(read);
            return out;
        }
        if (size > CHUNKED_MAX_BYTES || out.size() + size > CHUNKED_MAX_BYTES) return out;
        size_t kept = out.size();
        out.resize(kept + size);
        size_t got = 0;
        while (got < size) {
            long n = read(out.data() + kept + got, size - got);
            if (n <= 0) {
                out.resize(kept);  // a partial chunk is dropped
                return out;
            }
            got += size_t(n);
        }
        if (!skip_line(read)) return out;
        if (read(&first, 1) <= 0) return out;
    }
}

}  // namespace tarvik::httputil
