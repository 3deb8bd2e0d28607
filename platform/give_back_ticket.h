// A run of pages that its owner keeps mapped and hands to the give-back pool while it does not
// use it (platform_give_back_later in platform.h; the pool is platform/page_pool.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarvik {

// The owner writes nothing into [start, start + length) from platform_give_back_later until
// platform_withdraw_give_back (the pool may give its pages back meanwhile), and keeps the
// ticket itself where it stays mapped and is not given back.
struct GiveBackTicket {
    GiveBackTicket* prev = nullptr;
    GiveBackTicket* next = nullptr;
    void* start = nullptr;
    size_t length = 0;
    double since_ms = 0;
    std::atomic<uint32_t> state{0};  // the pool's; 0 while the owner has the run
};

}  // namespace tarvik
