// The pending-operation table, completion and delivery, and the reactor over poll.
#include "runtime/sched/async_io.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/poll.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/exec/boundary.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/sched/io_pool.h"
#include "runtime/sched/scheduler.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"

namespace tarvik {

PendingIoOp io_ops[IO_OP_SLOTS];
u32 pending_async_ops = 0;
IoStats io_stats = {};

namespace {

constexpr u32 BITMAP_WORDS = IO_OP_SLOTS / 64;
constexpr u64 CHUNK_BYTES = 8192;
constexpr u64 PER_CALL_BYTES = 0x40000;       // 256 KiB per operation per reactor call
constexpr u64 MAX_READ_BYTES = 0x40000000;    // 1 GiB
constexpr u64 FIRST_READ_CAPACITY = 256;
constexpr u32 WAIT_SLICE_MS = 50;

u64 ops_in_use[BITMAP_WORDS];
// One past the highest slot ever handed out. Allocation takes the lowest free slot, so the
// slots from here on have never been written since the process started: zero, free and not
// armed. Resets and shutdown stop here instead of writing the whole 68 KiB table, which a run
// that opens no socket then never brings into memory.
u32 slots_reached = 0;
u64 ops_armed[BITMAP_WORDS];
u64 ops_timed[BITMAP_WORDS];

inline u32 slot_of(const PendingIoOp* op) { return u32(op - io_ops); }
inline void set_bit(u64* map, u32 i) { map[i / 64] |= u64(1) << (i % 64); }
inline void clear_bit(u64* map, u32 i) { map[i / 64] &= ~(u64(1) << (i % 64)); }

void add_idle_ms(i64 ms) {
    if (ms <= 0) return;
    i64 total = i64(idle_time_ms) + ms;
    idle_time_ms = total > 0x7FFFFFFF ? 0x7FFFFFFF : i32(total);
}

// Calls visit(op) for every taken slot, from a snapshot of the in-use bitmap.
template <typename Visit>
void for_each_in_use(Visit visit) {
    u64 snapshot[BITMAP_WORDS];
    memcpy(snapshot, ops_in_use, sizeof snapshot);
    for (u32 w = 0; w < BITMAP_WORDS; w++) {
        for (u64 m = snapshot[w]; m != 0; m &= m - 1) visit(&io_ops[w * 64 + u32(std::countr_zero(m))]);
    }
}

// The bytes of a read so far as a byte block (nil for none).
Value read_block(PendingIoOp* op, u64 count) {
    Value b = new_block(u32(count), 1);
    if (!is_block(b)) return b;
    if (count > 0) memcpy(block_data(b), op->read_buffer, size_t(count));
    return b;
}

void complete_with(PendingIoOp* op, u8 status, Value raw) {
    op->status = status;
    complete_io_op(op, raw);
}

u8 status_of_error(int socket, int error_number) {
    switch (platform_socket_failure_class(socket, error_number)) {
    case SocketErrorClass::Reset: return IO_STATUS_RESET;
    case SocketErrorClass::Shutdown: return IO_STATUS_BAD_SOCKET;
    default: return IO_STATUS_FAILED;
    }
}

inline bool callable(Value v) {
    if (!is_ptr(v) || v == nil_value()) return false;
    u32 t = as_cell(v)->type;
    return t == TYPE_FUNCTION || t == TYPE_BUILTIN || t == TYPE_BOUND_METHOD || t == TYPE_FFI_FUNCTION;
}

// The reactor's moves on one ready operation. Each returns once the operation completed or
// must wait for the next readiness.
void drive_read(PendingIoOp* op) {
    u64 moved = 0;
    for (;;) {
        if (op->length >= 1 && op->read_done >= u64(op->length)) {
            complete_with(op, IO_STATUS_OK, read_block(op, u64(op->length)));
            return;
        }
        u64 chunk = op->length < 1 ? CHUNK_BYTES : u64(op->length) - op->read_done;
        if (chunk > CHUNK_BYTES) chunk = CHUNK_BYTES;
        if (op->read_done + chunk > op->read_capacity) {
            u64 cap = op->read_capacity ? op->read_capacity : FIRST_READ_CAPACITY;
            while (cap < op->read_done + chunk) cap *= 2;
            if (cap > MAX_READ_BYTES) {
                complete_with(op, IO_STATUS_TOO_LARGE, 0);
                return;
            }
            u8* grown = static_cast<u8*>(counted_realloc(op->read_buffer, i64(cap)));
            if (grown == nullptr) {
                complete_with(op, IO_STATUS_FAILED, 0);
                return;
            }
            op->read_buffer = grown;
            op->read_capacity = cap;
        }
        int error_number = 0;
        ssize_t n = platform_recv(op->socket, op->read_buffer + op->read_done, size_t(chunk), &error_number);
        if (n == 0) {
            complete_with(op, IO_STATUS_OK, read_block(op, op->read_done));
            return;
        }
        if (n < 0) {
            if (platform_socket_error_class(error_number) == SocketErrorClass::Retry) return;
            complete_with(op, status_of_error(op->socket, error_number), 0);
            return;
        }
        op->read_done += u64(n);
        io_stats.bytes_read += u64(n);
        moved += u64(n);
        if (u64(n) == chunk && moved < PER_CALL_BYTES) continue;
        if (op->length < 1 || op->read_done < u64(op->length)) return;
    }
}

void drive_write(PendingIoOp* op) {
    u64 moved = 0;
    for (;;) {
        const u8* source = op->write_data;
        if (op->write_owner != 0) {
            Value w = op->write_owner;
            u64 count;
            if (is_block(w)) {
                source = block_data(w);
                count = u64(block_count(w)) * block_element_size(w);
            } else if (is_string(w)) {
                source = reinterpret_cast<const u8*>(string_chars(w));
                count = string_length(w);
            } else {
                complete_with(op, IO_STATUS_FAILED, 0);
                return;
            }
            if (op->write_length > count) op->write_length = count;
        }
        if (op->written >= op->write_length) {
            complete_with(op, IO_STATUS_OK, new_int(i64(op->written)));
            return;
        }
        if (source == nullptr) {
            complete_with(op, IO_STATUS_FAILED, 0);
            return;
        }
        u64 chunk = op->write_length - op->written;
        if (chunk > CHUNK_BYTES) chunk = CHUNK_BYTES;
        int error_number = 0;
        ssize_t n = platform_send(op->socket, source + op->written, size_t(chunk), &error_number);
        if (n == 0) return;
        if (n < 0) {
            if (platform_socket_error_class(error_number) == SocketErrorClass::Retry) return;
            complete_with(op, status_of_error(op->socket, error_number), 0);
            return;
        }
        op->written += u64(n);
        io_stats.bytes_written += u64(n);
        moved += u64(n);
        if (u64(n) == chunk && moved < PER_CALL_BYTES) continue;
        if (op->written < op->write_length) return;
    }
}

// Shared arming rules. Null when arming must stop (the op freed or left as it was).
bool arm_common(PendingIoOp* op, int socket, u32 handle_type, u32 kind, i32 timeout_ms) {
    if (op == nullptr) return false;
    if (op->socket >= 0) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return false;
    }
    if (handle_type != IO_HANDLE_SOCKET || socket < 0) {
        free_io_op(op);
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return false;
    }
    op->socket = socket;
    op->handle_type = handle_type;
    op->kind = kind;
    op->mode = 2;
    op->timeout_ms = timeout_ms;
    op->start_ms = timeout_ms >= 1 ? u64(now_milliseconds()) : 0;
    return true;
}

void finish_arming(PendingIoOp* op) {
    platform_set_nonblocking(op->socket);
    const u32 i = slot_of(op);
    set_bit(ops_armed, i);
    if (op->timeout_ms >= 1) set_bit(ops_timed, i);
}

}  // namespace

void reset_async_io() {
    for (u32 i = 0; i < slots_reached; i++) {
        io_ops[i] = PendingIoOp{};
        io_ops[i].socket = -1;
    }
    memset(ops_in_use, 0, sizeof ops_in_use);
    memset(ops_armed, 0, sizeof ops_armed);
    memset(ops_timed, 0, sizeof ops_timed);
    pending_async_ops = 0;
    io_stats = {};
}

PendingIoOp* alloc_io_op(FiberRecord* owner) {
    for (u32 w = 0; w < BITMAP_WORDS; w++) {
        if (ops_in_use[w] == ~u64(0)) continue;
        u32 sequence = 0;
        if (owner != nullptr && !fiber_io_begin(owner, &sequence)) return nullptr;
        const u32 i = w * 64 + u32(std::countr_zero(~ops_in_use[w]));
        PendingIoOp* op = &io_ops[i];
        const u32 generation = op->generation;
        *op = PendingIoOp{};
        op->generation = generation;
        op->in_use = 1;
        op->socket = -1;
        op->owner = owner ? owner->id : IO_OWNER_NONE;
        op->sequence = sequence;
        if (i >= slots_reached) slots_reached = i + 1;
        set_bit(ops_in_use, i);
        pending_async_ops++;
        return op;
    }
    // Code 8 as for any exhausted resource, with a message that names the table, not memory.
    static_assert(IO_OP_SLOTS == 512, "the message names the table's size");
    raise_error(ERR_OUT_OF_MEMORY, "All 512 pending socket operations are taken");
    return nullptr;
}

void free_io_op(PendingIoOp* op) {
    if (op == nullptr) return;
    const u32 i = slot_of(op);
    counted_free(op->read_buffer);
    Value owner = op->write_owner, callback = op->callback, kept = op->keep_alive;
    const u32 generation = op->generation + 1;
    const bool was_in_use = op->in_use != 0;
    *op = PendingIoOp{};
    op->generation = generation;
    op->socket = -1;
    clear_bit(ops_armed, i);
    clear_bit(ops_timed, i);
    clear_bit(ops_in_use, i);
    if (was_in_use && pending_async_ops > 0) pending_async_ops--;
    release_value(owner);
    release_value(callback);
    release_value(kept);
}

int start_async_read(PendingIoOp* op, int socket, u32 handle_type, i32 length, i32 timeout_ms, Value callback) {
    if (op == nullptr) return 0;
    if (op->socket >= 0) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return 0;
    }
    if (length < 0) {
        free_io_op(op);
        raise_error(ERR_INVALID_ARGUMENTS, RUNTIME_ERROR_MESSAGES[ERR_INVALID_ARGUMENTS]);
        return 0;
    }
    if (!arm_common(op, socket, handle_type, IO_KIND_READ, timeout_ms)) return 0;
    retain_value(callback);
    op->callback = callback;
    op->length = length;
    if (length >= 1 && op->read_capacity < u64(length)) {
        u8* buffer = static_cast<u8*>(counted_calloc(length));
        if (buffer == nullptr) {
            free_io_op(op);
            return 0;
        }
        counted_free(op->read_buffer);
        op->read_buffer = buffer;
        op->read_capacity = u64(length);
        op->read_done = 0;
    }
    finish_arming(op);
    return 1;
}

int start_wait_readable(PendingIoOp* op, int socket, u32 handle_type, i32 timeout_ms, Value callback) {
    if (!arm_common(op, socket, handle_type, IO_KIND_WAIT_READABLE, timeout_ms)) return 0;
    retain_value(callback);
    op->callback = callback;
    op->length = 0;
    finish_arming(op);
    return 1;
}

int start_async_write(PendingIoOp* op, int socket, u32 handle_type, const u8* data, u64 length, i32 timeout_ms,
                      Value owner) {
    if (!arm_common(op, socket, handle_type, IO_KIND_WRITE, timeout_ms)) return 0;
    retain_value(owner);
    op->write_owner = owner;
    op->write_data = data;
    op->write_length = length;
    op->written = 0;
    finish_arming(op);
    return 1;
}

void complete_io_op(PendingIoOp* op, Value raw) {
    if (op == nullptr) return;
    const u32 owner = op->owner;
    const u32 sequence = op->sequence;
    const u8 status = op->status;
    const u32 kind = op->kind;
    if (op->transform != nullptr && raw != 0) raw = op->transform(raw);
    op->transform = nullptr;
    Value result = raw != 0 ? raw : nil_value();
    if (callable(op->callback)) {
        Value callback = op->callback;
        retain_value(callback);
        // The callback runs on a host fiber of its own: completions come between slices, when
        // the fiber that ran last is no fiber to borrow (and may be none). A fiber function
        // runs inline here rather than starting a fiber of its own. The call takes over the
        // callback's and the result's references (so that an exit inside the callback lets
        // them go).
        FunctionRecord* fr = is_function(callback) ? function_record(callback) : nullptr;
        const bool was_async = fr != nullptr && (fr->flags & FN_ASYNC);
        if (was_async) fr->flags &= ~u32(FN_ASYNC);
        Value r = host_boundary_call_owning(callback, &result, 1, nullptr);
        if (was_async) fr->flags |= FN_ASYNC;
        release_value(r);
        free_io_op(op);
        deliver_io_result(owner, sequence, nil_value(), status);
    } else {
        free_io_op(op);
        deliver_io_result(owner, sequence, result, status);
    }
    if (kind == IO_KIND_READ) io_stats.reads++;
    if (kind == IO_KIND_WRITE) io_stats.writes++;
}

void deliver_io_result(u32 fiber_id, u32 sequence, Value result, u8 status) {
    Value fv = fiber_id == IO_OWNER_NONE ? nil_value() : fiber_by_id(fiber_id);
    if (is_fiber(fv)) {
        FiberRecord* f = fiber_record(fv);
        const bool held = (f->flags & FIBER_IO_HELD) != 0;
        bool let_go = false;  // drop the reference the scheduler kept while the fiber waited
        if ((f->flags & FIBER_AWAITING_IO) && f->io_awaiting == sequence) {
            // The fiber waits in AWAIT for this very call: it resumes with the result.
            f->flags &= u8(~FIBER_AWAITING_IO);
            fiber_io_done(f, sequence);
            f->io_status = status;
            Value old = f->resume_value;
            f->resume_value = result;
            release_value(old);
            f->state = FIBER_STATE_SUSPENDED;
            enqueue_fiber_quietly(fv);
            let_go = held;
        } else {
            // Kept for the await of its own call. A fiber waiting for an older call goes on
            // waiting. One whose slice ended in WaitIO without an AWAIT (pre-empted) goes on
            // where it stopped, with nothing pushed; one whose native is still running goes
            // on running.
            fiber_io_keep(f, sequence, result, status);
            if (!(f->flags & FIBER_AWAITING_IO) && f->state == FIBER_STATE_WAIT_IO) {
                if (held) {
                    f->state = FIBER_STATE_SUSPENDED;
                    enqueue_fiber_quietly(fv);
                    let_go = true;
                } else if (f == current_fiber) {
                    f->state = FIBER_STATE_RUNNING;
                }
            }
        }
        if (let_go) f->flags &= u8(~FIBER_IO_HELD);
        release_value(fv);
        if (let_go) release_value(fv);
        return;
    }
    release_value(fv);
    release_value(result);
    if (fiber_id == IO_OWNER_NONE || fiber_table == nullptr) return;
    Value gone = object_table_get(fiber_table, fiber_id);
    if (is_live_fiber(gone) && (fiber_record(gone)->flags & FIBER_IO_HELD)) {
        fiber_record(gone)->flags &= u8(~FIBER_IO_HELD);
        release_value(gone);
    }
}

u32 cancel_fiber_io(u32 fiber_id) {
    if (fiber_id == IO_OWNER_NONE) return 0;
    u32 n = 0;
    for_each_in_use([&](PendingIoOp* op) {
        if (!op->in_use || op->owner != fiber_id) return;
        op->status = IO_STATUS_CANCELLED;
        complete_io_op(op, 0);
        n++;
    });
    return n;
}

u32 discard_fiber_io(u32 fiber_id) {
    if (fiber_id == IO_OWNER_NONE) return 0;
    u32 n = 0;
    for_each_in_use([&](PendingIoOp* op) {
        if (!op->in_use || op->owner != fiber_id) return;
        free_io_op(op);
        n++;
    });
    // Pool jobs cannot be taken back from their workers: they run on, and their results are
    // dropped when they come.
    return n + io_pool_orphan_jobs(fiber_id);
}

u32 cancel_socket_io(int socket) {
    if (socket < 0) return 0;
    u32 n = 0;
    for_each_in_use([&](PendingIoOp* op) {
        if (!op->in_use || op->socket != socket) return;
        complete_with(op, IO_STATUS_BAD_SOCKET, 0);
        n++;
    });
    return n;
}

void poll_io(u32 wait) {
    if (pending_async_ops == 0) {
        // Only jobs of cancelled fibers may be in flight: what they posted is let go, without
        // a wait.
        if (io_pool.jobs_in_flight > 0 && io_pool.completion_count.load(std::memory_order_relaxed) > 0)
            drain_io_completions();
        return;
    }
    // Entries of the poll set and of the read and write lists, on the stack.
    struct Entry {
        u32 fd_index;
        u32 generation;
        u32 slot;
    };
    static_assert(IO_OP_SLOTS <= 1024);
    pollfd fds[IO_OP_SLOTS + 1];
    Entry reads[IO_OP_SLOTS], writes[IO_OP_SLOTS];
    u32 nfds = 0, nreads = 0, nwrites = 0;
    i64 smallest_timeout = -1;
    // Operations the scan below completes (timed out, or writes already done) have queued
    // their fibers: the poll must then only look, not wait. Waiting the caller's time (a
    // distant timer's) would leave those fibers queued until it passed.
    bool completed = false;

    auto fd_index = [&](int fd, short events) -> u32 {
        for (u32 k = 0; k < nfds; k++) {
            if (fds[k].fd == fd) {
                fds[k].events |= events;
                return k;
            }
        }
        fds[nfds] = {fd, events, 0};
        return nfds++;
    };

    const f64 now = now_milliseconds();
    u64 armed[BITMAP_WORDS];
    memcpy(armed, ops_armed, sizeof armed);
    for (u32 w = 0; w < BITMAP_WORDS; w++) {
        for (u64 m = armed[w]; m != 0; m &= m - 1) {
            const u32 i = w * 64 + u32(std::countr_zero(m));
            PendingIoOp* op = &io_ops[i];
            if (!op->in_use || op->socket < 0) continue;
            if (ops_timed[w] & (u64(1) << (i % 64))) {
                const i64 elapsed = i64(u64(now) - op->start_ms);
                if (elapsed >= op->timeout_ms) {
                    Value partial = op->kind == IO_KIND_READ && op->read_done > 0 ? read_block(op, op->read_done) : 0;
                    complete_with(op, IO_STATUS_TIMEOUT, partial);
                    completed = true;
                    continue;
                }
                const i64 left = i64(op->timeout_ms) - elapsed;
                if (smallest_timeout < 0 || left < smallest_timeout) smallest_timeout = left;
            }
            if (op->kind == IO_KIND_WRITE) {
                if (op->written >= op->write_length) {
                    complete_with(op, IO_STATUS_OK, new_int(i64(op->written)));
                    completed = true;
                    continue;
                }
                writes[nwrites++] = {fd_index(op->socket, POLLOUT), op->generation, i};
            } else {
                reads[nreads++] = {fd_index(op->socket, POLLIN), op->generation, i};
            }
        }
    }
    const int wake_fd = io_pool.wake_fd;
    i32 wake_index = -1;
    if (wake_fd >= 0) {
        wake_index = i32(nfds);
        fds[nfds++] = {wake_fd, POLLIN, 0};
    }
    if (nfds == 0) {
        if (io_pool.jobs_in_flight > 0) {
            drain_io_completions();
            return;
        }
        if (wait == 0 || completed) return;
        platform_sleep_ms(WAIT_SLICE_MS);
        add_idle_ms(WAIT_SLICE_MS);
        return;
    }
    i64 timeout;
    if (i32(wait) < 0) {
        timeout = WAIT_SLICE_MS;
        if (smallest_timeout >= 0 && smallest_timeout < timeout) timeout = smallest_timeout;
    } else {
        timeout = wait;
        if (smallest_timeout >= 0 && smallest_timeout < timeout) timeout = smallest_timeout;
    }
    if (completed) timeout = 0;
    const f64 before = now_milliseconds();
    const int ready = platform_poll(fds, nfds, int(timeout));
    if (timeout > 0) add_idle_ms(i64(now_milliseconds() - before));
    if (ready < 0) {
        for_each_in_use([&](PendingIoOp* op) {
            if (!op->in_use || op->socket < 0) return;
            if (op->handle_type == IO_HANDLE_SOCKET && platform_is_socket(op->socket)) return;
            complete_with(op, IO_STATUS_BAD_SOCKET, 0);
        });
        if (io_pool.jobs_in_flight > 0) drain_io_completions();
        return;
    }
    if (ready == 0) {
        if (io_pool.jobs_in_flight > 0) drain_io_completions();
        return;
    }
    auto still_same = [&](const Entry& e, u32 kind_test) -> PendingIoOp* {
        PendingIoOp* op = &io_ops[e.slot];
        if (!op->in_use || op->generation != e.generation || op->socket < 0) return nullptr;
        const bool is_write = op->kind == IO_KIND_WRITE;
        if ((kind_test == IO_KIND_WRITE) != is_write) return nullptr;
        return op;
    };
    for (u32 k = 0; k < nreads; k++) {
        PendingIoOp* op = still_same(reads[k], IO_KIND_READ);
        if (op == nullptr) continue;
        const short rev = fds[reads[k].fd_index].revents;
        if (rev & POLLNVAL) {
            complete_with(op, IO_STATUS_BAD_SOCKET, 0);
            continue;
        }
        if (!(rev & (POLLIN | POLLERR | POLLHUP))) continue;
        if (op->kind == IO_KIND_WAIT_READABLE) {
            complete_with(op, IO_STATUS_OK, TRUE_VALUE);
        } else {
            drive_read(op);
        }
    }
    for (u32 k = 0; k < nwrites; k++) {
        PendingIoOp* op = still_same(writes[k], IO_KIND_WRITE);
        if (op == nullptr) continue;
        const short rev = fds[writes[k].fd_index].revents;
        if (rev & POLLNVAL) {
            complete_with(op, IO_STATUS_BAD_SOCKET, 0);
            continue;
        }
        if (!(rev & (POLLOUT | POLLERR | POLLHUP))) continue;
        drive_write(op);
    }
    if (wake_index >= 0 && (fds[wake_index].revents & POLLIN)) {
        if (io_pool.worker_count > 0 && io_pool.completion_count.load() > 0) {
            drain_io_completions();
        } else {
            // A wake-up for the scheduler itself (a console event): consumed here, handled by
            // the scheduler's next turn.
            platform_eventfd_drain(wake_fd);
        }
    }
}

void shutdown_async_io() {
    if (pending_async_ops != 0) printf("There are %u pending IO-operations upon exit\n", pending_async_ops);
    for (u32 i = 0; i < slots_reached; i++) {
        PendingIoOp* op = &io_ops[i];
        if (op->in_use) {
            counted_free(op->read_buffer);
            Value owner = op->write_owner, callback = op->callback, kept = op->keep_alive;
            const u32 generation = op->generation;
            *op = PendingIoOp{};
            op->generation = generation;
            release_value(owner);
            release_value(callback);  // held by a pending operation: let go too
            release_value(kept);
        }
        op->socket = -1;
    }
    memset(ops_in_use, 0, sizeof ops_in_use);
    memset(ops_armed, 0, sizeof ops_armed);
    memset(ops_timed, 0, sizeof ops_timed);
    pending_async_ops = 0;
    print_trace_info("Total VM idle time (ms): %d\n", int(idle_time_ms));
    if (settings.stats_enabled) {
        printf("\n=== I/O Statistics ===\n");
        printf("Total VM idle time (ms): %d\n", int(idle_time_ms));
        printf("Total I/O reads:         %llu  (%llu bytes)\n", (unsigned long long)io_stats.reads,
               (unsigned long long)io_stats.bytes_read);
        printf("Total I/O writes:        %llu  (%llu bytes)\n", (unsigned long long)io_stats.writes,
               (unsigned long long)io_stats.bytes_written);
        printf("I/O pool workers:        %d\n", int(io_pool.workers_statistic));
        printf("Pool jobs run inline:    %llu  (queue was full - raise --io-threads)\n",
               (unsigned long long)io_pool.inline_runs);
    }
}

}  // namespace tarvik
