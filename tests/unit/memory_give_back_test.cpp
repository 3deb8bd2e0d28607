// The policy that gives memory a program no longer uses back to the system, driven with
// made-up figures of a simulated program: a spike followed by small work, by a long wait, by
// a wait without end or by a loop of short sleeps goes back; rounds that build, drop and sleep
// keep their memory, however late their wake-ups; rounds that sleep long enough to look like a
// spike followed by idleness give their memory back once or twice, then keep it; the back-off
// comes down again when memory given back stays unused; a costly reading of the free amount
// is made less often. No clock and no process figures are read: the program is simulated.
#include <gtest/gtest.h>

#include <cmath>

#include "runtime/kinds/memory_give_back.h"

using namespace tarvik;

namespace {

constexpr u64 MiB = u64(1) << 20;

// A program as the policy sees it: what it keeps, what the allocator holds free (resident, or
// already given back and counted free still), what it allocated since the last look.
struct Program {
    GiveBackPolicy policy;
    f64 now = 10000;
    u64 live = 30 * MiB;    // resident bytes in use
    u64 free_resident = 0;  // freed and still resident
    u64 free_unbacked = 0;  // freed, given back, still in the allocator's lists
    u64 allocated = 0;
    f64 reading_cost = 0.05;
    int readings = 0;
    int give_backs = 0;
    f64 last_due = INFINITY;

    u64 rss() const { return live + free_resident; }

    // One call of the scheduler: a turn (0) or the start of a wait.
    void call(u32 wait_ms) {
        if (!policy.wants_look(now, wait_ms)) return;
        const u64 a = allocated;
        allocated = 0;
        last_due = policy.look(now, wait_ms, rss(), a, read_held);
        if (last_due == 0) give_back();
    }

    void give_back() {
        const u64 before = rss();
        free_unbacked += free_resident;
        free_resident = 0;
        give_backs++;
        policy.given_back(now, before, rss(), free_unbacked);
    }

    // Runs for ms with a turn every 10 ms, allocating `bytes` in all (taken from the free
    // memory first, resident then unbacked, then grown) and keeping it.
    void run(f64 ms, u64 bytes = 0) {
        const int steps = int(ms / 10);
        for (int i = 0; i < steps; i++) {
            u64 chunk = bytes / u64(steps);
            allocated += chunk;
            const u64 from_resident = std::min(chunk, free_resident);
            free_resident -= from_resident;
            chunk -= from_resident;
            const u64 from_unbacked = std::min(chunk, free_unbacked);
            free_unbacked -= from_unbacked;  // faulted in again
            live += from_resident + chunk;
            call(0);
            now += 10;
        }
    }

    // Frees bytes of what it keeps.
    void drop(u64 bytes) {
        live -= bytes;
        free_resident += bytes;
    }

    // A wait asked for `asked` ms that lasts `lasted` (a late wake-up on a busy machine).
    void sleep(f64 asked, f64 lasted) {
        call(u32(asked));
        now += lasted;
    }
    void sleep(f64 ms) { sleep(ms, ms); }

    // Builds `bytes` over build_ms, drops it and sleeps; `fibers` fibers do so one after the
    // other with their sleeps overlapping (each sleep cut into the parts between wake-ups).
    void rounds(int count, u64 bytes, f64 build_ms, f64 sleep_ms, f64 late_ms = 0) {
        for (int r = 0; r < count; r++) {
            run(build_ms, bytes);
            drop(bytes);
            run(20);
            sleep(sleep_ms, sleep_ms + late_ms);
        }
    }

    static Program* current;
    static GiveBackPolicy::HeldReading read_held() {
        current->readings++;
        return {current->free_resident + current->free_unbacked, current->reading_cost};
    }
};
Program* Program::current = nullptr;

struct Simulated : Program {
    Simulated() { current = this; }
};

// A spike of 300 MiB built over 600 ms and dropped.
void spike(Program& p) {
    p.run(300);
    p.run(600, 300 * MiB);
    p.drop(300 * MiB);
}

}  // namespace

TEST(MemoryGiveBack, ASpikeGoesBackWithinTheRunHoldOfSmallWork) {
    Simulated p;
    spike(p);
    const f64 dropped = p.now;
    while (p.give_backs == 0 && p.now - dropped < 5000) p.run(10, 64 * 1024);
    EXPECT_EQ(p.give_backs, 1);
    EXPECT_GE(p.now - dropped, GiveBackPolicy::RUN_HOLD_MS - 10);
    EXPECT_LE(p.now - dropped, GiveBackPolicy::RUN_HOLD_MS + 2 * GiveBackPolicy::LOOK_INTERVAL_MS);
    EXPECT_EQ(p.rss(), p.live);
    // Nothing more goes back while nothing more is freed.
    p.run(3000, 1 * MiB);
    EXPECT_EQ(p.give_backs, 1);
}

TEST(MemoryGiveBack, ALongWaitOrAWaitWithoutEndGivesASpikeBackAtOnce) {
    for (u32 wait : {1000u, 6000u, 86400000u, WAIT_WITHOUT_END}) {
        Simulated p;
        spike(p);
        p.call(wait);
        EXPECT_EQ(p.give_backs, 1) << "a wait of " << wait << " ms";
    }
    // A shorter wait does not, nor does a turn.
    Simulated p;
    spike(p);
    p.call(0);
    p.call(900);
    EXPECT_EQ(p.give_backs, 0);
}

TEST(MemoryGiveBack, ShortWaitsAddUpToTheWaitHold) {
    // After a spike the program sleeps 50 ms at a time and works 5 ms between the sleeps: its
    // running time never comes to the run hold, its waits come to the wait hold.
    Simulated p;
    spike(p);
    const f64 dropped = p.now;
    while (p.give_backs == 0 && p.now - dropped < 10000) {
        p.sleep(50);
        p.call(0);
        p.now += 5;
    }
    EXPECT_EQ(p.give_backs, 1);
    EXPECT_LE(p.now - dropped, 1.3 * GiveBackPolicy::WAIT_HOLD_MS);
}

TEST(MemoryGiveBack, RoundsThatSleepLessThanASecondKeepTheirMemory) {
    struct Case {
        const char* name;
        u64 bytes;
        f64 build_ms, sleep_ms, late_ms;
    };
    const Case cases[] = {
        {"600 ms sleeps", 120 * MiB, 300, 600, 0},
        {"750 ms sleeps", 120 * MiB, 300, 750, 0},
        {"750 ms sleeps woken 600 ms late", 120 * MiB, 300, 750, 600},
        {"slow builds, 700 ms sleeps", 120 * MiB, 3000, 700, 200},
        {"short rounds", 20 * MiB, 50, 200, 0},
        {"large rounds woken late", 500 * MiB, 1000, 900, 2000},
    };
    for (const Case& c : cases) {
        Simulated p;
        p.rounds(20, c.bytes, c.build_ms, c.sleep_ms, c.late_ms);
        EXPECT_EQ(p.give_backs, 0) << c.name;
    }
}

TEST(MemoryGiveBack, RoundsThatWaitLongerGiveBackOnceOrTwiceThenKeepTheirMemory) {
    // Each give-back is faulted in again by the next round: the holds double until the
    // rounds' sleeps fall short of the wait hold.
    struct Case {
        f64 sleep_ms;
        int most;
    };
    for (const Case c : {Case{1500, 1}, Case{3000, 2}, Case{6000, 3}}) {
        Simulated p;
        p.rounds(20, 120 * MiB, 300, c.sleep_ms);
        EXPECT_GE(p.give_backs, 1) << c.sleep_ms;
        EXPECT_LE(p.give_backs, c.most) << c.sleep_ms;
        EXPECT_GT(p.policy.backoff(), 1u);
    }
    // Sleeps longer than the longest wait hold still give the memory back every round.
    Simulated p;
    p.rounds(6, 120 * MiB, 300, 9000);
    EXPECT_EQ(p.give_backs, 6);
    EXPECT_EQ(p.policy.backoff(), GiveBackPolicy::LONGEST_BACKOFF);
}

TEST(MemoryGiveBack, TheBackOffComesDownWhenMemoryGivenBackStaysUnused) {
    Simulated p;
    p.rounds(2, 120 * MiB, 300, 1500);
    ASSERT_EQ(p.policy.backoff(), 2u);
    // A spike given back that is not needed again for a while halves the holds.
    spike(p);
    p.sleep(5000);
    ASSERT_EQ(p.give_backs, 2);
    p.run(GiveBackPolicy::JUDGE_WINDOW_MS + 200, 1 * MiB);
    EXPECT_EQ(p.policy.backoff(), 1u);
}

TEST(MemoryGiveBack, AWaitWithoutEndWaitsOutTheHoldOnceTheProgramHasReusedItsMemory) {
    Simulated p;
    p.rounds(2, 120 * MiB, 300, 1500);
    ASSERT_EQ(p.policy.backoff(), 2u);
    spike(p);
    p.now += GiveBackPolicy::LOOK_INTERVAL_MS;
    // Not at once: the read waits for input up to what remains of the wait hold first.
    ASSERT_TRUE(p.policy.wants_look(p.now, WAIT_WITHOUT_END));
    const f64 due = p.policy.look(p.now, WAIT_WITHOUT_END, p.rss(), 0, Program::read_held);
    EXPECT_GT(due, 0);
    EXPECT_LE(due, p.policy.wait_hold());
    // The scheduler's waits without end (slices of 50 ms) give it back once they add up to it.
    const f64 start = p.now;
    const int before = p.give_backs;
    while (p.give_backs == before && p.now - start < 10000) {
        p.call(0);
        p.call(WAIT_WITHOUT_END);
        p.now += 50;
    }
    EXPECT_EQ(p.give_backs, before + 1);
    EXPECT_LE(p.now - start, p.policy.wait_hold() * 1.2);
}

TEST(MemoryGiveBack, NothingGoesBackBelowTheLeastAmountOrWhatWentBackBefore) {
    Simulated p;
    p.run(300, 20 * MiB);
    p.drop(GIVE_BACK_MIN_BYTES - MiB);
    p.call(WAIT_WITHOUT_END);
    p.call(5000);
    EXPECT_EQ(p.give_backs, 0);
    // What went back is still counted free by the allocator: it is not given back again.
    spike(p);
    p.call(5000);
    ASSERT_EQ(p.give_backs, 1);
    p.run(1000);
    p.call(5000);
    p.call(WAIT_WITHOUT_END);
    EXPECT_EQ(p.give_backs, 1);
}

TEST(MemoryGiveBack, ACostlyReadingOfTheFreeAmountIsMadeLessOften) {
    Simulated cheap;
    cheap.run(5000, 10 * MiB);
    Simulated costly;
    costly.reading_cost = 20;  // a walk over a million free blocks
    costly.run(5000, 10 * MiB);
    EXPECT_GE(cheap.readings, 40);
    EXPECT_LE(costly.readings, 5000 / (20 * (GiveBackPolicy::READING_SHARE - 1)) + 1);
    // Readings that far apart still find a spike unused.
    spike(costly);
    costly.run(5000, 1 * MiB);
    EXPECT_EQ(costly.give_backs, 1);
}
