// The whole way of a wait for I/O through the scheduler: a native hands work to the pool and
// returns nil, the compiled await suspends the fiber in WaitIO, the worker finishes, the
// reactor wakes and drains the completion, and the fiber resumes with the result, while other
// fibers keep running meanwhile. Also a fiber that waits for a socket read.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/vartable.h"
#include "runtime/native_api.h"
#include "runtime/sched/async_io.h"
#include "runtime/sched/io_pool.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sched/services.h"
#include "tests/unit/tasm.h"

namespace tarvik {
namespace {

constexpr NativeSignature ANY_SIGNATURE = {{TYPE_ANY, 0, 0, 0, 0, 0, 0, 0}};

void slow_work(void* arg, u64* result) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    *result = reinterpret_cast<u64>(arg) * 2;
}
Value int_completion(u64 result) { return new_int(i64(result)); }

Value native_slow_double(Value* args, u32 argc) {
    return await_pool_job(slow_work, int_completion, reinterpret_cast<void*>(u64(arg_int(args, argc, 0))));
}

int read_socket = -1;
Value native_read_four(Value*, u32) { return await_socket_read(read_socket, 4, 60000, 0); }

class AwaitIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_runtime_services();
        reset_async_io();
        if (root_globals == nullptr) root_globals = var_table_new(nullptr);
        ASSERT_TRUE(init_ready_queue(8));
        if (fiber_table == nullptr) fiber_table = object_table_new();
        exit_status = 0;
        saved_main_ = main_fiber;
        slow_ = {CELL_STATIC, 0, TYPE_BUILTIN, 1, reinterpret_cast<u64>(&native_slow_double),
                 reinterpret_cast<u64>(&ANY_SIGNATURE)};
        read_ = {CELL_STATIC, 0, TYPE_BUILTIN, 0, reinterpret_cast<u64>(&native_read_four),
                 reinterpret_cast<u64>(&ANY_SIGNATURE)};
    }
    void TearDown() override {
        stop_io_pool();
        free_ready_queue();
        operand_stack = {nullptr, 0, 0, nullptr};
        set_current_fiber(0);
        main_fiber = saved_main_;
        for (Value v : values_) release_value(v);
        current_globals = nullptr;
        reset_async_io();
    }
    // A function over an assembled body whose constant 0 is `native`.
    Value fn(const std::string& body, NativeEntry* native) {
        std::string error;
        Chunk* c = tasm::assemble_chunk(body, &error);
        EXPECT_NE(c, nullptr) << error;
        add_constant(c, cell_value(native));
        Value f = new_function("f", 0, c);
        function_record(f)->scope = nullptr;
        values_.push_back(f);
        return f;
    }
    Value fiber_of(Value f) {
        Value v = new_fiber(f);
        values_.push_back(v);
        return v;
    }
    NativeEntry slow_{}, read_{};
    std::vector<Value> values_;
    Value saved_main_ = 0;
};

TEST_F(AwaitIoTest, AFiberWaitsForAPoolJobWhileOthersRun) {
    start_io_pool(2);
    // Main: await slow_double(21), return it. Another fiber counts slices meanwhile.
    Value main_fn = fn("IMM8 21\nCONSTANT 0\nCALL 1\nAWAIT\nRETURN", &slow_);
    Value busy = fn("IMM8 0\nSET_LOCAL0\nloop: INC_LOCAL 0\nGET_LOCAL0\nIMM8 100\nLESS\nJUMP_IF_FALSE end\n"
                    "LOOP loop\nend: RETURN_NIL",
                    &slow_);
    function_record(busy)->register_count = 1;
    Value m = fiber_of(main_fn);
    Value other = fiber_of(busy);
    fiber_record(other)->time_slice = 1;
    main_fiber = m;
    enqueue_fiber(m);
    enqueue_fiber(other);
    const f64 t0 = now_milliseconds();
    run_scheduler();
    EXPECT_EQ(exit_status, 42);
    EXPECT_GE(now_milliseconds() - t0, 25.0);
    EXPECT_EQ(fiber_record(other)->state, u32(FIBER_STATE_FINISHED)) << "the other fiber ran meanwhile";
    EXPECT_EQ(pending_async_ops, 0u);
    EXPECT_FALSE(fiber_record(m)->flags & FIBER_IO_HELD) << "the scheduler's reference was dropped";
}

TEST_F(AwaitIoTest, WithTheRingSaturatedTheJobRunsInlineAndTheFiberStillResumes) {
    // No workers: the job runs inside the native, before the await.
    testing::internal::CaptureStderr();
    Value m = fiber_of(fn("IMM8 50\nCONSTANT 0\nCALL 1\nAWAIT\nRETURN", &slow_));
    main_fiber = m;
    enqueue_fiber(m);
    run_scheduler();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit_status, 100);
    EXPECT_EQ(pending_async_ops, 0u);
}

TEST_F(AwaitIoTest, AFiberThatStartsTwoJobsBeforeAwaitingGetsBothResults) {
    // var a = slow_double(10); var b = slow_double(20); return (await a) + (await b);
    const char* body = "IMM8 10\nCONSTANT 0\nCALL 1\nPOP\nIMM8 20\nCONSTANT 0\nCALL 1\nPOP\n"
                       "NIL\nAWAIT\nNIL\nAWAIT\nADD\nRETURN";
    for (bool workers : {true, false}) {
        if (workers) start_io_pool(2);
        testing::internal::CaptureStderr();
        Value m = fiber_of(fn(body, &slow_));
        main_fiber = m;
        exit_status = 0;
        enqueue_fiber(m);
        run_scheduler();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(exit_status, 60) << (workers ? "on workers" : "inline");
        EXPECT_EQ(pending_async_ops, 0u);
        EXPECT_EQ(fiber_record(m)->state, u32(FIBER_STATE_FINISHED));
        stop_io_pool();
    }
}

TEST_F(AwaitIoTest, AFiberWaitsForASocketRead) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    read_socket = sv[0];
    std::thread writer([fd = sv[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ssize_t n = send(fd, "abcd", 4, 0);
        (void)n;
    });
    // Main: await read_four(), return the block's length.
    Value m = fiber_of(fn("CONSTANT 0\nCALL 0\nAWAIT\nLEN\nRETURN", &read_));
    main_fiber = m;
    enqueue_fiber(m);
    run_scheduler();
    writer.join();
    EXPECT_EQ(exit_status, 4);
    EXPECT_EQ(fiber_record(m)->io_status, IO_STATUS_OK);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
}  // namespace tarvik
