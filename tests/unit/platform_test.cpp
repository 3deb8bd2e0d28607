// The Linux platform layer: aligned regions, clocks, sleeping, random bytes, terminal flags
// and processor facts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "runtime/errors/diag.h"

namespace tarvik {
namespace {

TEST(PlatformTest, AlignedRegions) {
    struct Case {
        size_t size, alignment;
    } cases[] = {{136 * 1024, 0x80000}, {1, 64}, {4096, 4096}, {0, 16}, {24, 1}};
    for (const Case& c : cases) {
        void* p = platform_aligned_alloc(c.size, c.alignment);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.alignment;
        memset(p, 0xA5, c.size);
        platform_aligned_free(p);
    }
    platform_aligned_free(nullptr);
}

TEST(PlatformTest, PeakRssCoversWhatWasTouched) {
    const size_t size = 32u << 20;
    std::vector<char> touched(size, 1);
    EXPECT_GE(platform_peak_rss_bytes(), uint64_t(size));
}

// An empty handler: the signal only interrupts system calls.
void ignore_signal(int) {}

struct TimerInterrupts {
    struct sigaction old_action;
    TimerInterrupts(long interval_us) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = ignore_signal;  // no SA_RESTART: calls see EINTR
        sigaction(SIGALRM, &sa, &old_action);
        struct itimerval t = {{0, interval_us}, {0, interval_us}};
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~TimerInterrupts() {
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_action, nullptr);
    }
};

TEST(PlatformTest, ClocksAndSleep) {
    const uint64_t wall_s = platform_wall_clock_ns() / 1000000000ull;
    const uint64_t now = uint64_t(time(nullptr));
    EXPECT_LE(wall_s > now ? wall_s - now : now - wall_s, 2u);

    uint64_t before = platform_monotonic_ns();
    platform_sleep_ms(0);
    platform_sleep_ms(20);
    uint64_t after = platform_monotonic_ns();
    EXPECT_GE(after - before, 20000000ull);

    // Signals arriving during the sleep do not cut it short.
    TimerInterrupts interrupts(3000);
    before = platform_monotonic_ns();
    platform_sleep_ms(50);
    after = platform_monotonic_ns();
    EXPECT_GE(after - before, 50000000ull);
}

TEST(PlatformTest, RandomBytesFillEverything) {
    EXPECT_TRUE(platform_random_bytes(nullptr, 0));
    unsigned char small[16] = {};
    EXPECT_TRUE(platform_random_bytes(small, sizeof small));
    EXPECT_NE(memcmp(small, std::string(16, '\0').data(), 16), 0);

    // More than one getrandom call can give (32 MiB), with signals arriving meanwhile.
    TimerInterrupts interrupts(500);
    const size_t size = (33u << 20) + 3;
    std::vector<unsigned char> big(size, 0);
    ASSERT_TRUE(platform_random_bytes(big.data(), size));
    // Each 4 KiB page of the result, and the 3-byte tail, holds non-zero bytes: nothing was
    // left unfilled.
    for (size_t at = 0; at < size; at += 4096) {
        const size_t end = at + 4096 < size ? at + 4096 : size;
        bool any = false;
        for (size_t i = at; i < end && !any; ++i) any = big[i] != 0;
        ASSERT_TRUE(any) << "page at " << at;
    }
}

// Points standard output and standard error at chosen files for the length of a scope.
class StreamRedirect {
public:
    StreamRedirect() {
        fflush(stdout);
        fflush(stderr);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        const char* color = getenv("NO_COLOR");
        had_no_color_ = color != nullptr;
        if (color) no_color_ = color;
        saved_color_ = color_enabled;
        saved_emoji_ = emoji_enabled;
    }
    ~StreamRedirect() {
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        if (had_no_color_)
            setenv("NO_COLOR", no_color_.c_str(), 1);
        else
            unsetenv("NO_COLOR");
        color_enabled = saved_color_;
        emoji_enabled = saved_emoji_;
    }
    void point(int out_fd, int err_fd) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
    }

private:
    int saved_out_, saved_err_;
    bool had_no_color_;
    std::string no_color_;
    int32_t saved_color_, saved_emoji_;
};

TEST(PlatformTest, TerminalFlags) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        close(null_fd);
        GTEST_SKIP() << "no pseudo-terminal available";
    }
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int tty = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(tty, 0);

    struct Case {
        bool out_tty, err_tty;
        const char* no_color;  // null: unset
        int emoji, color;
    } cases[] = {
        {false, false, nullptr, 0, 0}, {true, true, nullptr, 1, 1}, {false, true, nullptr, 1, 1},
        {true, false, nullptr, 1, 0},  {true, true, "", 1, 1},      {true, true, "1", 1, 0},
        {false, true, "no", 1, 0},     {false, false, "", 0, 0},
    };
    int results[8][2];
    {
        StreamRedirect redirect;
        int i = 0;
        for (const Case& c : cases) {
            if (c.no_color)
                setenv("NO_COLOR", c.no_color, 1);
            else
                unsetenv("NO_COLOR");
            redirect.point(c.out_tty ? tty : null_fd, c.err_tty ? tty : null_fd);
            const TerminalOutput t = platform_detect_terminal();
            results[i][0] = t.emoji ? 1 : 0;
            results[i][1] = t.color ? 1 : 0;
            ++i;
        }
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(results[i][0], cases[i].emoji) << "case " << i;
        EXPECT_EQ(results[i][1], cases[i].color) << "case " << i;
    }
    close(tty);
    close(master);
    close(null_fd);
}

TEST(PlatformTest, ProcessorFacts) {
    const unsigned n = platform_processor_count();
    EXPECT_GE(n, 1u);
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    if (configured > 0) {
        EXPECT_LE(n, unsigned(configured));
    }
    // The answer matches the kernel's list of processor features.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool listed = false, seen_flags = false;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            seen_flags = true;
            listed = line.find(" sse4_2") != std::string::npos;
            break;
        }
    }
    if (seen_flags) {
        EXPECT_EQ(platform_cpu_has_sse42(), listed);
    }
    EXPECT_EQ(platform_cpu_has_sse42(), platform_cpu_has_sse42());
}

}  // namespace
}  // namespace tarvik
