// Giving the memory a program has stopped using back to the system, at the scheduler's turns
// and before its waits (defined with the heap, runtime/kinds/heap.cpp).
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// The allocator keeps freed memory for what the program builds next (see
// platform_keep_freed_memory): a program that drops a structure and builds another like it
// reuses it instead of faulting it in again. Memory that stays unused goes back to the system:
// once the resident size has grown by GIVE_BACK_MIN_BYTES over what the program was last seen
// to need, and the allocator has held at least that much free, without the program eating into
// it, for the hold time (half a second at first), the empty slabs and the allocator's free
// memory are given back, as VM.CompactMemory does but without draining the free-object FIFO.
// A wait at least as long as the hold time gives it back at once, and so does a wait without
// end while the hold time is half a second. When the program needs the memory again soon after
// (its resident size grows back by half of what went), the hold time doubles, up to 8 seconds,
// so that a loop of large rounds does not fault its memory in again every round; it halves again
// when memory given back stays unused.
//
// Called with 0 at every turn of the scheduler and with the length of each wait (in
// milliseconds, 0xFFFFFFFF for one without end) before it starts. Between looks (every 100 ms)
// a call costs a clock reading.
constexpr u64 GIVE_BACK_MIN_BYTES = u64(8) << 20;
void give_back_unused_memory(u32 wait_ms);

}  // namespace tarvik
