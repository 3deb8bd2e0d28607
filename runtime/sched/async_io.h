// Asynchronous socket operations and the I/O reactor. A native takes a slot of a fixed table
// of 512 pending operations, arms it on a socket (read, write, or wait until readable), puts
// its fiber into WaitIO and returns nil; the compiled await then suspends the fiber. The
// reactor (poll_io), called by the scheduler every turn and in place of sleeping while
// operations are pending, moves the data in bounded chunks without blocking, applies the
// time-outs and completes finished operations, delivering each result to its fiber. It also
// drains the I/O pool's completions when a worker has signalled.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct FiberRecord;

constexpr u32 IO_OP_SLOTS = 512;
constexpr u32 IO_OWNER_NONE = 0xFFFFFFFFu;

enum IoKind : u32 { IO_KIND_READ = 1, IO_KIND_WRITE = 2, IO_KIND_WAIT_READABLE = 3 };
constexpr u32 IO_HANDLE_SOCKET = 2;

// Completion statuses (a fiber's io_status after the delivery).
enum IoStatus : u8 {
    IO_STATUS_OK = 0,
    IO_STATUS_TIMEOUT = 1,
    IO_STATUS_BAD_SOCKET = 2,  // bad or shut-down socket
    IO_STATUS_RESET = 3,       // connection reset, aborted or network reset
    IO_STATUS_TOO_LARGE = 4,   // a read would exceed 1 GiB
    IO_STATUS_FAILED = 6,      // any other failure
    IO_STATUS_CANCELLED = 7,
};

// Applied once at completion to the raw result (the reactor's own Value) to make the value the
// fiber receives; takes over the raw value's reference.
using IoTransformFn = Value (*)(Value raw);

struct PendingIoOp {
    u8 in_use;
    i32 socket;          // -1 = not armed
    u32 kind;            // an IoKind
    u32 handle_type;     // IO_HANDLE_SOCKET
    u32 mode;            // 2 once armed
    u32 owner;           // fiber id to resume; IO_OWNER_NONE = none
    u32 generation;      // grows by one each time the slot is freed
    u32 sequence;        // the owner's call number: its awaits take results in call order
    i32 length;          // read: bytes wanted; <= 0 = until the peer closes or the time-out
    i32 timeout_ms;      // <= 0 = none
    u64 start_ms;        // when the time-out started
    u8 status;           // an IoStatus
    const u8* write_data;  // write: raw source when write_owner is absent
    u64 write_length;
    u64 written;
    Value write_owner;   // write: the string or byte block being sent; owned
    u8* read_buffer;
    u64 read_done;
    u64 read_capacity;
    IoTransformFn transform;
    Value callback;      // called with the result at completion when callable; owned
    Value keep_alive;    // held until the operation is freed (the stream owning the socket); owned
};

extern PendingIoOp io_ops[IO_OP_SLOTS];
// Taken operation slots plus pool jobs not yet delivered whose fiber still waits for them.
extern u32 pending_async_ops;

struct IoStats {
    u64 reads, bytes_read, writes, bytes_written;
};
extern IoStats io_stats;

// Start-up: empty table (every slot handed out so far cleared, its socket -1; the rest were
// never written), bitmaps, pending count and statistics cleared.
void reset_async_io();

// A free slot owned by the fiber (null: none), counted as pending and numbered as the fiber's
// next asynchronous call; error 8 and null when all 512 are taken (or the fiber's ring of kept
// results cannot grow).
PendingIoOp* alloc_io_op(FiberRecord* owner);
// Frees the slot (null does nothing): buffers freed, values released, generation advanced.
void free_io_op(PendingIoOp* op);
// Arming: 1 when armed, 0 when not (errors as documented: 6 for an op armed already or a
// handle that is no socket, 3 for a negative read length, 8 out of memory; the op is freed on
// all but the first). The socket is put into non-blocking mode.
int start_async_read(PendingIoOp* op, int socket, u32 handle_type, i32 length, i32 timeout_ms, Value callback);
int start_wait_readable(PendingIoOp* op, int socket, u32 handle_type, i32 timeout_ms, Value callback);
int start_async_write(PendingIoOp* op, int socket, u32 handle_type, const u8* data, u64 length, i32 timeout_ms,
                      Value owner);
// Completes the operation with its raw result (owned; null for none): transform, callback,
// free, delivery to the owner.
void complete_io_op(PendingIoOp* op, Value raw);
// Hands the result of the fiber's call `sequence` (its reference moves) with a status to the
// fiber with this id. A fiber waiting in AWAIT for that very call is queued to resume with
// it; any other result is kept until an await takes it, so that each await receives the
// result of its own call, in the order of the calls. A fiber that has finished or is gone
// only releases the value.
void deliver_io_result(u32 fiber_id, u32 sequence, Value result, u8 status);
// Completes every operation of the fiber at once with nil and status 7; how many.
u32 cancel_fiber_io(u32 fiber_id);
// Frees every operation of the fiber without delivering anything, and orphans its I/O pool
// jobs (io_pool_orphan_jobs): none of them counts as pending any more; how many.
u32 discard_fiber_io(u32 fiber_id);
// Completes every operation armed on this socket with nil and status 2, before the socket is
// closed (its number may be reused at once); how many.
u32 cancel_socket_io(int socket);

// The reactor: 0 = do not block; 0xFFFFFFFF = no limit of the caller's (each wait is cut to
// 50 ms).
void poll_io(u32 wait_ms);

// VM exit: the pending-operation warning, every slot let go, the idle-time trace line and,
// with --stats, the I/O statistics.
void shutdown_async_io();

}  // namespace tarvik
