// The socket-operation table after a reset and at exit: every slot handed out so far comes back
// cleared (free, socket -1; a reset also starts generations over), however far into the table
// it lay, and allocation after a reset starts over at the first slot.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/sched/async_io.h"
#include "runtime/values/memory.h"

namespace tarvik {
namespace {

// Takes n slots; they are the first n, in order, on a table just reset.
std::vector<PendingIoOp*> take_slots(u32 n) {
    std::vector<PendingIoOp*> ops;
    for (u32 i = 0; i < n; i++) {
        PendingIoOp* op = alloc_io_op(nullptr);
        EXPECT_EQ(op, &io_ops[i]);
        ops.push_back(op);
    }
    return ops;
}

TEST(AsyncIoSlots, ResetClearsEverySlotHandedOut) {
    reset_async_io();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // 130 slots reach into the third bitmap word; the last is armed, every other one is freed
    // (its generation advanced).
    std::vector<PendingIoOp*> ops = take_slots(130);
    ASSERT_EQ(start_wait_readable(ops[129], sv[0], IO_HANDLE_SOCKET, 0, 0), 1);
    for (u32 i = 0; i < 129; i += 2) free_io_op(ops[i]);
    EXPECT_EQ(io_ops[0].generation, 1u);
    EXPECT_EQ(io_ops[129].socket, sv[0]);

    reset_async_io();
    EXPECT_EQ(pending_async_ops, 0u);
    for (u32 i = 0; i < 130; i++) {
        EXPECT_EQ(io_ops[i].in_use, 0) << "slot " << i;
        EXPECT_EQ(io_ops[i].socket, -1) << "slot " << i;
        EXPECT_EQ(io_ops[i].generation, 0u) << "slot " << i;
    }
    PendingIoOp* first = alloc_io_op(nullptr);
    EXPECT_EQ(first, &io_ops[0]);
    EXPECT_EQ(first->generation, 0u);
    free_io_op(first);
    reset_async_io();
    close(sv[0]);
    close(sv[1]);
}

TEST(AsyncIoSlots, ExitReleasesPendingOperationsWhereverTheyLie) {
    reset_async_io();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Only the 70th slot is still pending at exit; it holds the callback.
    std::vector<PendingIoOp*> ops = take_slots(70);
    Value callback = new_array(0);
    ASSERT_EQ(start_async_read(ops[69], sv[0], IO_HANDLE_SOCKET, 4, 0, callback), 1);
    EXPECT_EQ(as_cell(callback)->ref_count, 2u);
    for (u32 i = 0; i < 69; i++) free_io_op(ops[i]);
    EXPECT_EQ(pending_async_ops, 1u);

    testing::internal::CaptureStdout();
    shutdown_async_io();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("There are 1 pending IO-operations upon exit\n", 0), 0u) << out;
    EXPECT_EQ(as_cell(callback)->ref_count, 1u);
    EXPECT_EQ(pending_async_ops, 0u);
    for (u32 i = 0; i < 70; i++) {
        EXPECT_EQ(io_ops[i].in_use, 0) << "slot " << i;
        EXPECT_EQ(io_ops[i].socket, -1) << "slot " << i;
    }
    release_value(callback);
    reset_async_io();
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
}  // namespace tarvik
