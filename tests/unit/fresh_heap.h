// Runs a test body in a process of its own, with a pristine heap.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tarvik {
namespace {

// Runs body in a new process with a pristine heap; the test fails unless every check in it
// passed. The child's failed checks are written to stderr, which the parent shows.
template <class Body>
[[maybe_unused]] void run_with_fresh_heap(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                body();
            }
            bool failed = false;
            for (int i = 0; i < results.size(); i++) {
                const ::testing::TestPartResult& r = results.GetTestPartResult(i);
                if (!r.failed()) continue;
                failed = true;
                fprintf(stderr, "%s:%d: %s\n", r.file_name(), r.line_number(), r.summary());
            }
            fflush(stdout);
            fflush(stderr);
            std::_Exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvik
