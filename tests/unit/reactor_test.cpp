// The asynchronous socket operations and the reactor, over socketpair peers: partial reads,
// reads until the peer closes, time-outs with and without data, writes in chunks, a peer that
// went away, closed descriptors, readiness waits, the operation table's limits and errors,
// cancelling and discarding, callbacks, and the classes of socket errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/poll.h"
#include "runtime/errors/error.h"
#include "runtime/exec/interp.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/sched/async_io.h"
#include "runtime/sched/io_pool.h"
#include "runtime/sched/scheduler.h"
#include "runtime/text/hash.h"
#include "runtime/values/memory.h"
#include "runtime/values/settings.h"
#include "tests/unit/tasm.h"

namespace tarvik {
namespace {

class ReactorTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_async_io();
        if (root_globals == nullptr) root_globals = var_table_new(nullptr);
        ASSERT_TRUE(init_ready_queue(16));
        if (fiber_table == nullptr) fiber_table = object_table_new();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a_ = sv[0];
        b_ = sv[1];
    }
    void TearDown() override {
        for (u32 i = 0; i < IO_OP_SLOTS; i++) {
            if (io_ops[i].in_use) free_io_op(&io_ops[i]);
        }
        reset_async_io();
        free_ready_queue();
        set_current_fiber(0);
        for (Value v : values_) release_value(v);
        if (a_ >= 0) close(a_);
        if (b_ >= 0) close(b_);
    }
    // A fiber waiting for I/O, as a native and the AWAIT after it leave it (entered in the
    // fiber table).
    FiberRecord* waiting_fiber() {
        FiberRecord* rec = new_fiber_record(4, 16);
        rec->id = next_fiber_id++;
        rec->state = FIBER_STATE_WAIT_IO;
        rec->flags |= FIBER_AWAITING_IO;
        Value v = new_fiber_cell(rec);
        object_table_set(fiber_table, 0, rec->id, v, 0);
        values_.push_back(v);
        return rec;
    }
    static void send_text(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), 0), ssize_t(s.size())); }
    // The bytes of a block result.
    static std::string block_text(Value v) {
        if (!is_block(v)) return "<not a block>";
        return std::string(reinterpret_cast<const char*>(block_data(v)), block_count(v));
    }
    // Calls the reactor without waiting until the fiber has a result (bounded).
    static void poll_until_delivered(FiberRecord* f, u32 wait = 10) {
        for (int i = 0; i < 200 && f->resume_value == 0; i++) poll_io(wait);
    }
    int a_ = -1, b_ = -1;
    std::vector<Value> values_;
};

TEST_F(ReactorTest, ReadOfTenBytesArrivingAsFourAndSixCompletesOnce) {
    FiberRecord* f = waiting_fiber();
    PendingIoOp* op = alloc_io_op(f);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(pending_async_ops, 1u);
    ASSERT_EQ(start_async_read(op, a_, IO_HANDLE_SOCKET, 10, 0, 0), 1);
    send_text(b_, "abcd");
    poll_io(0);
    EXPECT_EQ(f->resume_value, 0u) << "4 of 10 bytes: still pending";
    EXPECT_EQ(op->read_done, 4u);
    send_text(b_, "efghij");
    poll_until_delivered(f);
    EXPECT_EQ(block_text(f->resume_value), "abcdefghij");
    EXPECT_EQ(f->io_status, IO_STATUS_OK);
    EXPECT_EQ(f->state, u32(FIBER_STATE_SUSPENDED));
    EXPECT_TRUE(f->flags & FIBER_QUEUED) << "the delivery queues the fiber";
    EXPECT_EQ(pending_async_ops, 0u);
    EXPECT_EQ(io_stats.reads, 1u);
    EXPECT_EQ(io_stats.bytes_read, 10u);
}

TEST_F(ReactorTest, ReadOfLengthZeroCompletesWhenThePeerCloses) {
    FiberRecord* f = waiting_fiber();
    ASSERT_EQ(start_async_read(alloc_io_op(f), a_, IO_HANDLE_SOCKET, 0, 0, 0), 1);
    std::string big(20000, 'x');
    send_text(b_, big);
    poll_io(0);
    EXPECT_EQ(f->resume_value, 0u);
    close(b_);
    b_ = -1;
    poll_until_delivered(f);
    EXPECT_EQ(block_text(f->resume_value), big);
    EXPECT_EQ(f->io_status, IO_STATUS_OK);
}

TEST_F(ReactorTest, TimeOutsDeliverWhatArrivedOrNil) {
    FiberRecord* with_data = waiting_fiber();
    FiberRecord* without = waiting_fiber();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The clock starts before the operations do: their deadlines count from their start, and
    // a busy machine can spend much of the 30 ms between starting them and the first poll.
    const f64 t0 = now_milliseconds();
    ASSERT_EQ(start_async_read(alloc_io_op(with_data), a_, IO_HANDLE_SOCKET, 100, 30, 0), 1);
    ASSERT_EQ(start_async_read(alloc_io_op(without), sv[0], IO_HANDLE_SOCKET, 100, 30, 0), 1);
    send_text(b_, "xyz");
    for (int i = 0; i < 400 && (with_data->resume_value == 0 || without->resume_value == 0); i++)
        poll_io(0xFFFFFFFFu);
    const f64 waited = now_milliseconds() - t0;
    EXPECT_EQ(block_text(with_data->resume_value), "xyz");
    EXPECT_EQ(with_data->io_status, IO_STATUS_TIMEOUT);
    EXPECT_EQ(without->resume_value, nil_value());
    EXPECT_EQ(without->io_status, IO_STATUS_TIMEOUT);
    EXPECT_GE(waited, 25.0);
    // Well past the 30 ms time-out only when the time-out was ignored or misread (seconds for
    // milliseconds); a busy machine delays a wake-up by far less.
    EXPECT_LT(waited, 10000.0);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(ReactorTest, TwoOperationsOnOneSocketBothComplete) {
    FiberRecord* f1 = waiting_fiber();
    FiberRecord* f2 = waiting_fiber();
    ASSERT_EQ(start_wait_readable(alloc_io_op(f1), a_, IO_HANDLE_SOCKET, 0, 0), 1);
    ASSERT_EQ(start_async_read(alloc_io_op(f2), a_, IO_HANDLE_SOCKET, 2, 0, 0), 1);
    send_text(b_, "hi");
    poll_io(100);
    EXPECT_EQ(f1->resume_value, TRUE_VALUE) << "readiness wait completes with true";
    EXPECT_EQ(block_text(f2->resume_value), "hi");
}

TEST_F(ReactorTest, WriteOfTwentyThousandBytesCompletesInOneCall) {
    FiberRecord* f = waiting_fiber();
    std::string data(20000, 'q');
    Value owner = new_string_from(data.data(), u32(data.size()));
    values_.push_back(owner);
    ASSERT_EQ(start_async_write(alloc_io_op(f), a_, IO_HANDLE_SOCKET, nullptr, data.size(), 0, owner), 1);
    poll_io(0);
    ASSERT_TRUE(is_int(f->resume_value));
    EXPECT_EQ(int_of(f->resume_value), 20000);
    EXPECT_EQ(io_stats.bytes_written, 20000u);
    EXPECT_EQ(io_stats.writes, 1u);
    std::string got(20000, '\0');
    size_t have = 0;
    while (have < got.size()) {
        ssize_t n = recv(b_, &got[have], got.size() - have, 0);
        ASSERT_GT(n, 0);
        have += size_t(n);
    }
    EXPECT_EQ(got, data);
}

TEST_F(ReactorTest, WriteToAPeerThatWentAwayIsAReset) {
    FiberRecord* f = waiting_fiber();
    static const u8 bytes[4] = {1, 2, 3, 4};
    close(b_);
    b_ = -1;
    ASSERT_EQ(start_async_write(alloc_io_op(f), a_, IO_HANDLE_SOCKET, bytes, 4, 0, 0), 1);
    poll_until_delivered(f);
    EXPECT_EQ(f->resume_value, nil_value());
    EXPECT_EQ(f->io_status, IO_STATUS_RESET) << "no SIGPIPE; the failure is a reset";
}

TEST_F(ReactorTest, AClosedDescriptorCompletesAsABadSocket) {
    FiberRecord* f = waiting_fiber();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(start_async_read(alloc_io_op(f), sv[0], IO_HANDLE_SOCKET, 5, 0, 0), 1);
    close(sv[0]);
    close(sv[1]);
    poll_until_delivered(f);
    EXPECT_EQ(f->resume_value, nil_value());
    EXPECT_EQ(f->io_status, IO_STATUS_BAD_SOCKET);
}

TEST_F(ReactorTest, ClosingASocketCompletesItsOperationsFirst) {
    FiberRecord* f = waiting_fiber();
    ASSERT_EQ(start_async_read(alloc_io_op(f), a_, IO_HANDLE_SOCKET, 5, 0, 0), 1);
    EXPECT_EQ(cancel_socket_io(a_), 1u);
    EXPECT_EQ(f->io_status, IO_STATUS_BAD_SOCKET);
    EXPECT_EQ(pending_async_ops, 0u);
}

TEST_F(ReactorTest, NothingPendingReturnsAtOnceWhateverTheWait) {
    const i32 idle = idle_time_ms;
    const f64 t0 = now_milliseconds();
    poll_io(60000);
    poll_io(0xFFFFFFFFu);
    // A wait of its own would have taken a minute (or for ever) and counted as idle time.
    EXPECT_LT(now_milliseconds() - t0, 30000.0);
    EXPECT_EQ(idle_time_ms, idle);
}

TEST_F(ReactorTest, PendingWithoutSocketsSleepsOnlyWhenAskedToWait) {
    PendingIoOp* op = alloc_io_op(nullptr);  // taken, never armed
    ASSERT_NE(op, nullptr);
    const int saved = io_pool.wake_fd;  // no wake-up descriptor either
    io_pool.wake_fd = -1;
    // Without a wait it returns without sleeping: every sleep here counts as idle time.
    const i32 idle = idle_time_ms;
    poll_io(0);
    EXPECT_EQ(idle_time_ms, idle);
    const f64 t0 = now_milliseconds();
    poll_io(10);
    EXPECT_GE(now_milliseconds() - t0, 45.0);
    EXPECT_EQ(idle_time_ms - idle, 50);
    io_pool.wake_fd = saved;
    free_io_op(op);
}

TEST_F(ReactorTest, TableLimitsAndArmingErrors) {
    ScopedErrorTrap trap;
    std::vector<PendingIoOp*> ops;
    for (u32 i = 0; i < IO_OP_SLOTS; i++) ops.push_back(alloc_io_op(nullptr));
    EXPECT_EQ(pending_async_ops, IO_OP_SLOTS);
    EXPECT_EQ(alloc_io_op(nullptr), nullptr);
    EXPECT_EQ(trap.code(), u32(ERR_OUT_OF_MEMORY));
    for (PendingIoOp* op : ops) free_io_op(op);
    EXPECT_EQ(pending_async_ops, 0u);

    struct Case {
        const char* what;
        int fd;
        u32 handle;
        i32 length;
        u32 code;
    } cases[] = {
        {"negative length", 0, IO_HANDLE_SOCKET, -1, ERR_INVALID_ARGUMENTS},
        {"handle that is no socket", 0, 1, 4, ERR_RUNTIME},
    };
    for (const Case& c : cases) {
        ScopedErrorTrap inner;
        PendingIoOp* op = alloc_io_op(nullptr);
        const u32 generation = op->generation;
        EXPECT_EQ(start_async_read(op, c.fd == 0 ? a_ : c.fd, c.handle, c.length, 0, 0), 0) << c.what;
        EXPECT_EQ(inner.code(), c.code) << c.what;
        EXPECT_FALSE(op->in_use) << c.what << ": the slot is freed";
        EXPECT_EQ(op->generation, generation + 1) << c.what;
    }
    EXPECT_EQ(pending_async_ops, 0u);

    // Arming an armed operation is refused and leaves the first arming in force.
    ScopedErrorTrap twice;
    PendingIoOp* op = alloc_io_op(nullptr);
    ASSERT_EQ(start_async_read(op, a_, IO_HANDLE_SOCKET, 3, 0, 0), 1);
    EXPECT_EQ(start_wait_readable(op, b_, IO_HANDLE_SOCKET, 0, 0), 0);
    EXPECT_EQ(twice.code(), u32(ERR_RUNTIME));
    EXPECT_EQ(op->socket, a_);
    EXPECT_EQ(op->kind, u32(IO_KIND_READ));
    free_io_op(op);
}

TEST_F(ReactorTest, CancelCompletesWithStatusSevenAndDiscardDeliversNothing) {
    FiberRecord* f = waiting_fiber();
    ASSERT_EQ(start_async_read(alloc_io_op(f), a_, IO_HANDLE_SOCKET, 5, 0, 0), 1);
    EXPECT_EQ(cancel_fiber_io(f->id), 1u);
    EXPECT_EQ(f->resume_value, nil_value());
    EXPECT_EQ(f->io_status, IO_STATUS_CANCELLED);

    FiberRecord* g = waiting_fiber();
    ASSERT_EQ(start_async_read(alloc_io_op(g), a_, IO_HANDLE_SOCKET, 5, 0, 0), 1);
    ASSERT_EQ(start_wait_readable(alloc_io_op(g), b_, IO_HANDLE_SOCKET, 0, 0), 1);
    EXPECT_EQ(discard_fiber_io(g->id), 2u);
    EXPECT_EQ(g->resume_value, 0u);
    EXPECT_EQ(g->state, u32(FIBER_STATE_WAIT_IO));
    EXPECT_EQ(pending_async_ops, 0u);
    EXPECT_EQ(cancel_fiber_io(IO_OWNER_NONE), 0u);
}

// The fiber's next call numbers, as the natives take them.
u32 begin_call(FiberRecord* f) {
    u32 sequence = 0;
    EXPECT_TRUE(fiber_io_begin(f, &sequence));
    return sequence;
}

TEST_F(ReactorTest, DeliveryDropsTheSchedulersReferenceOnceOnly) {
    FiberRecord* f = waiting_fiber();
    const u32 first = begin_call(f), second = begin_call(f);
    Value fv = values_.back();
    // The scheduler keeps one reference while the fiber's slice ended in WaitIO.
    retain_value(fv);
    f->flags |= FIBER_IO_HELD;
    const u32 count = as_cell(fv)->ref_count;
    deliver_io_result(f->id, first, new_int(1), 0);
    EXPECT_FALSE(f->flags & (FIBER_IO_HELD | FIBER_AWAITING_IO));
    // One reference went (the scheduler's); the queue took one of its own.
    EXPECT_EQ(as_cell(fv)->ref_count, count);
    EXPECT_EQ(f->resume_value, make_immediate_int(1));
    // A second delivery (the fiber started two operations) finds nothing held: it drops no
    // reference and keeps the result for the fiber's next await.
    deliver_io_result(f->id, second, new_int(2), 0);
    EXPECT_EQ(as_cell(fv)->ref_count, count);
    EXPECT_EQ(f->resume_value, make_immediate_int(1));
    Value v = 0;
    u8 status = 9;
    EXPECT_TRUE(fiber_io_take(f, f->io_taken, &v, &status));
    EXPECT_EQ(v, make_immediate_int(2));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fiber_io_outstanding(f));
}

TEST_F(ReactorTest, ResultsReachTheAwaitsInTheOrderOfTheCalls) {
    // Five calls, completing in the order 3, 1, 4, 0, 2, while the fiber awaits call 0 (its
    // slice ended there): only call 0's result wakes it, the others are kept for the awaits
    // that follow, each with its own status.
    FiberRecord* f = waiting_fiber();
    Value fv = values_.back();
    u32 calls[5];
    for (u32& c : calls) c = begin_call(f);
    f->io_awaiting = calls[0];
    retain_value(fv);
    f->flags |= FIBER_IO_HELD;
    for (u32 k : {3u, 1u, 4u}) {
        deliver_io_result(f->id, calls[k], new_int(i64(100 + k)), u8(k));
        EXPECT_EQ(f->resume_value, 0u) << "call " << k << " is not the awaited one";
        EXPECT_TRUE(f->flags & FIBER_IO_HELD) << "the scheduler's reference stays while the fiber waits";
        EXPECT_FALSE(f->flags & FIBER_QUEUED);
    }
    deliver_io_result(f->id, calls[0], new_int(100), 0);
    EXPECT_EQ(f->resume_value, make_immediate_int(100));
    EXPECT_TRUE(f->flags & FIBER_QUEUED);
    EXPECT_FALSE(f->flags & FIBER_IO_HELD);
    Value v = 0;
    u8 status = 0;
    ASSERT_TRUE(fiber_io_take(f, f->io_taken, &v, &status));
    EXPECT_EQ(v, make_immediate_int(101));
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(fiber_io_take(f, f->io_taken, &v, &status)) << "call 2 has not completed";
    // A native waiting for its own call takes it ahead of the older ones; the awaits pass it.
    ASSERT_TRUE(fiber_io_take(f, calls[4], &v, &status));
    EXPECT_EQ(v, make_immediate_int(104));
    deliver_io_result(f->id, calls[2], new_int(102), 2);
    ASSERT_TRUE(fiber_io_take(f, f->io_taken, &v, &status));
    EXPECT_EQ(v, make_immediate_int(102));
    ASSERT_TRUE(fiber_io_take(f, f->io_taken, &v, &status));
    EXPECT_EQ(v, make_immediate_int(103));
    EXPECT_FALSE(fiber_io_outstanding(f)) << "call 4 was taken already";
    // A late or unknown delivery only lets go of its value.
    Value late = new_array(1);
    retain_value(late);
    deliver_io_result(f->id, calls[1], late, 0);
    EXPECT_EQ(as_cell(late)->ref_count, 1u);
    release_value(late);
}

TEST_F(ReactorTest, TheRingOfKeptResultsGrowsAndKeepsItsOrder) {
    // Many calls before any await (the ring grows past its first slot several times, with
    // results kept across each growth), then a call given up because it armed nothing.
    FiberRecord* f = waiting_fiber();
    f->flags &= u8(~FIBER_AWAITING_IO);
    std::vector<u32> calls;
    for (int i = 0; i < 300; i++) {
        calls.push_back(begin_call(f));
        if (i % 3 == 0) deliver_io_result(f->id, calls.back(), new_int(i), 0);
    }
    for (int i = 0; i < 300; i++) {
        if (i % 3 != 0) deliver_io_result(f->id, calls[size_t(i)], new_int(i), 0);
    }
    const u32 given_up = begin_call(f);
    fiber_io_done(f, given_up);
    for (int i = 0; i < 300; i++) {
        Value v = 0;
        u8 status = 0;
        ASSERT_TRUE(fiber_io_take(f, f->io_taken, &v, &status)) << i;
        EXPECT_EQ(v, make_immediate_int(i));
    }
    EXPECT_FALSE(fiber_io_outstanding(f));
    // Kept results of a fiber that ends are let go with it.
    const u32 kept = begin_call(f);
    Value held = new_array(1);
    retain_value(held);
    deliver_io_result(f->id, kept, held, 0);
    fiber_io_clear(f);
    EXPECT_EQ(as_cell(held)->ref_count, 1u);
    release_value(held);
}

TEST_F(ReactorTest, APreemptedFiberGoesOnWithNothingPushed) {
    // The slice ended in WaitIO without an await (the script did not await the operation).
    FiberRecord* f = waiting_fiber();
    f->flags &= u8(~FIBER_AWAITING_IO);
    const u32 call = begin_call(f);
    Value fv = values_.back();
    retain_value(fv);
    f->flags |= FIBER_IO_HELD;
    deliver_io_result(f->id, call, new_int(5), 0);
    EXPECT_EQ(f->resume_value, 0u) << "nothing is pushed into code that did not await";
    EXPECT_EQ(f->state, u32(FIBER_STATE_SUSPENDED));
    EXPECT_TRUE(f->flags & FIBER_QUEUED);
    Value v = 0;
    u8 status = 0;
    EXPECT_TRUE(fiber_io_take(f, f->io_taken, &v, &status));
    EXPECT_EQ(v, make_immediate_int(5));
}

TEST_F(ReactorTest, DeliveryToAFinishedFiberOnlyReleasesTheValue) {
    FiberRecord* f = waiting_fiber();
    f->state = FIBER_STATE_FINISHED;
    Value v = new_array(1);
    retain_value(v);
    deliver_io_result(f->id, begin_call(f), v, 0);
    EXPECT_EQ(as_cell(v)->ref_count, 1u);
    EXPECT_EQ(f->resume_value, 0u);
    EXPECT_FALSE(f->flags & FIBER_QUEUED);
    release_value(v);
    deliver_io_result(12345678, 0, new_int(3), 0);  // no such fiber
}

TEST_F(ReactorTest, ACallbackGetsTheResultAndTheOwnerResumesWithNil) {
    std::string error;
    Chunk* c = tasm::assemble_chunk("GET_LOCAL0\nDEFINE_GLOBAL 0\nRETURN_NIL\n.string \"reactor_cb\"", &error);
    ASSERT_NE(c, nullptr) << error;
    Value cb = new_function("cb", 1, c);
    values_.push_back(cb);
    function_record(cb)->scope = nullptr;
    function_record(cb)->param_masks[0] = 0xFFFFFFFFu & ~u32(TYPE_OPTIONAL);
    compute_param_counts(function_record(cb));
    FiberRecord* f = waiting_fiber();
    ASSERT_EQ(start_async_read(alloc_io_op(f), a_, IO_HANDLE_SOCKET, 3, 0, cb), 1);
    send_text(b_, "abc");
    // No fiber is current: the callback still runs (on a host fiber of its own).
    set_current_fiber(0);
    poll_until_delivered(f);
    EXPECT_EQ(f->resume_value, nil_value());
    Value got = var_table_lookup(root_globals, name_hash_const("reactor_cb"));
    EXPECT_EQ(block_text(got), "abc");
    EXPECT_EQ(current_fiber, nullptr) << "the host fiber is gone again";
}

TEST(SocketErrorClasses, ErrnoValuesByMeaning) {
    struct Case {
        int error_number;
        SocketErrorClass cls;
    } cases[] = {
        {EAGAIN, SocketErrorClass::Retry},       {EWOULDBLOCK, SocketErrorClass::Retry},
        {EINTR, SocketErrorClass::Retry},        {ECONNRESET, SocketErrorClass::Reset},
        {ECONNABORTED, SocketErrorClass::Reset}, {ENETRESET, SocketErrorClass::Reset},
        {EPIPE, SocketErrorClass::Reset},        {ECONNREFUSED, SocketErrorClass::Reset},
        {ESHUTDOWN, SocketErrorClass::Shutdown}, {ENOTSOCK, SocketErrorClass::Shutdown},
        {EBADF, SocketErrorClass::Shutdown},     {EIO, SocketErrorClass::Other},
        {ENOMEM, SocketErrorClass::Other},
    };
    for (const Case& c : cases) EXPECT_EQ(platform_socket_error_class(c.error_number), c.cls) << c.error_number;
}

}  // namespace
}  // namespace tarvik
