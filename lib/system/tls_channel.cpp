#include "lib/system/tls_channel.h"

#include <cstdio>

namespace tarvik::tls {

namespace {

constexpr size_t FILL_START = 16384;
const char* READ_FAILED = "TLS read failed (recv timeout or connection error)";

// Reads more plaintext behind the unread bytes: the count, 0 at the peer's end, -1 on failure.
long fill(TlsChannel& ch) {
    if (ch.position > 0) {
        ch.buffer.erase(0, ch.position);
        ch.position = 0;
    }
    size_t used = ch.buffer.size();
    size_t room = used < FILL_START ? FILL_START : used;
    ch.buffer.resize(used + room);
    long n = tls_read(ch.connection, ch.buffer.data() + used, room);
    ch.buffer.resize(used + (n > 0 ? size_t(n) : 0));
    if (n < 0) ch.last_error = READ_FAILED;
    return n;
}

size_t unread(const TlsChannel& ch) { return ch.buffer.size() - ch.position; }

struct Slot {
    TlsChannel* channel = nullptr;
    uint32_t generation = 1;
};
std::vector<Slot> slots;

}  // namespace

bool read_line(TlsChannel& ch, std::string& out) {
    size_t searched = 0;
    for (;;) {
        size_t nl = ch.buffer.find('\n', ch.position + searched);
        if (nl != std::string::npos) {
            size_t end = nl;
            if (end > ch.position && ch.buffer[end - 1] == '\r') end--;
            out.assign(ch.buffer, ch.position, end - ch.position);
            ch.position = nl + 1;
            return true;
        }
        searched = unread(ch);
        if (searched >= MAX_LINE) {
            char text[64];
            snprintf(text, sizeof text, "line exceeds %u bytes", unsigned(MAX_LINE));
            ch.last_error = text;
            return false;
        }
        if (fill(ch) <= 0) {
            if (unread(ch) == 0) return false;
            out.assign(ch.buffer, ch.position, std::string::npos);
            ch.position = ch.buffer.size();
            return true;
        }
    }
}

bool read_n(TlsChannel& ch, int64_t count, std::string& out) {
    out.clear();
    if (count < 0) return false;
    if (uint64_t(count) > MAX_TEXT) {
        ch.last_error = "read exceeds max string size";
        return false;
    }
    while (out.size() < size_t(count)) {
        if (unread(ch) == 0 && fill(ch) <= 0) break;
        size_t take = std::min(unread(ch), size_t(count) - out.size());
        out.append(ch.buffer, ch.position, take);
        ch.position += take;
    }
    return true;
}

bool read_all(TlsChannel& ch, std::string& out) {
    char text[64];
    snprintf(text, sizeof text, "response exceeds %u bytes", unsigned(MAX_TEXT));
    out.assign(ch.buffer, ch.position, std::string::npos);
    ch.buffer.clear();
    ch.position = 0;
    if (out.size() >= MAX_TEXT) {
        ch.last_error = text;
        return false;
    }
    for (;;) {
        size_t used = out.size();
        out.resize(used + 8192);
        long n = tls_read(ch.connection, out.data() + used, 8192);
        out.resize(used + (n > 0 ? size_t(n) : 0));
        if (n == 0) break;
        if (n < 0) {
            ch.last_error = READ_FAILED;
            break;
        }
        if (out.size() >= MAX_TEXT) {
            ch.last_error = text;
            return false;
        }
    }
    return true;
}

int64_t write(TlsChannel& ch, const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        size_t piece = std::min<size_t>(length - done, 1048576);
        if (tls_write(ch.connection, data + done, piece) < 0) {
            ch.last_error = "TLS write failed";
            return -1;
        }
        done += piece;
    }
    return int64_t(done);
}

uint64_t table_add(TlsChannel* ch) {
    size_t i = 0;
    while (i < slots.size() && slots[i].channel != nullptr) i++;
    if (i == slots.size()) slots.resize(slots.empty() ? 16 : slots.size() * 2);
    slots[i].channel = ch;
    return (uint64_t(slots[i].generation) << 32) + (i + 1);
}

TlsChannel* table_get(int64_t handle) {
    if (handle < 1) return nullptr;
    uint64_t index = (uint64_t(handle) & 0xFFFFFFFFull) - 1;
    uint32_t generation = uint32_t(uint64_t(handle) >> 32);
    if (index >= slots.size() || slots[index].channel == nullptr || slots[index].generation != generation)
        return nullptr;
    return slots[index].channel;
}

void table_remove(int64_t handle) {
    uint64_t index = (uint64_t(handle) & 0xFFFFFFFFull) - 1;
    Slot& s = slots[index];
    s.channel = nullptr;
    s.generation = s.generation == 0x7FFFFFFF ? 1 : ((s.generation + 1) & 0x7FFFFFFF);
}

void free_channel(TlsChannel* ch) {
    tls_free(ch->connection);
    delete ch;
}

}  // namespace tarvik::tls
