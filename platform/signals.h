// Console control on Linux: the terminal and system signals that stand for console-control
// events, taken by a control thread of our own, and the wake-ups that end the VM's idle sleep
// and a console read's wait when such an event arrives.
//
// SIGINT stands for the interrupt event (control type 0), SIGQUIT for break (1), SIGHUP for
// the closed console (2) and SIGTERM for shut-down (6). They are blocked in every thread
// (blocked before any thread starts, so every thread inherits the block) and taken with
// sigwaitinfo by the control thread, which hands the control type to the handler.
#pragma once

#include <csignal>
#include <cstdint>

namespace tarvik {

// Control types as the handler receives them.
constexpr uint32_t CONTROL_INTERRUPT = 0;
constexpr uint32_t CONTROL_BREAK = 1;
constexpr uint32_t CONTROL_CLOSE = 2;
constexpr uint32_t CONTROL_LOGOFF = 5;
constexpr uint32_t CONTROL_SHUTDOWN = 6;

// The signals that carry console-control events (SIGINT, SIGQUIT, SIGHUP, SIGTERM).
void platform_console_signal_set(sigset_t* set);

// Blocks those signals in the calling thread (and so in every thread it starts later);
// idempotent.
void platform_block_console_signals();

// The signal state a run starts with: SIGPIPE ignored, so that a write to a pipe or socket
// whose reader has gone fails (EPIPE) instead of ending the process; SIGXFSZ ignored, so that
// a write past the file size limit (`ulimit -f`) fails (EFBIG) as a write to a full disk does,
// instead of ending the process; and the console-control signals blocked. Call it first thing in main, before anything can write, open a descriptor
// or start a thread: it first holds the standard descriptors the process started without
// (console_hold_standard_descriptors, platform/raw_console.h) and gives stdout and stderr
// writers that wait for room (console_set_up_standard_writers).
// Children and programs started by exec get the default state back (platform/process.h).
void platform_start_up_signals();

// The control type a signal stands for, or -1 when it stands for none.
int platform_control_type_of_signal(int signo);

// Handler of a control event, run on the control thread: true when handled.
using ConsoleControlHandler = bool (*)(uint32_t control_type);

// Blocks the signals and starts the control thread (once) with this handler. False when the
// thread cannot be started.
bool platform_start_console_control(ConsoleControlHandler handler);
// The control thread ignores every signal from now on (the process is ending).
void platform_stop_console_control();

// Wake-up of the idle wait: platform_wait_for_wakeup sleeps up to ms milliseconds and returns
// early when platform_post_wakeup was called (from any thread) since the last wait. It
// returns true when it was woken.
void platform_post_wakeup();
bool platform_wait_for_wakeup(uint32_t ms);
// The descriptor behind the wake-up (readable while a wake-up is pending), for a reactor that
// waits in its own poll instead of platform_wait_for_wakeup; -1 when it cannot be made. Such a
// reactor reads the 8-byte counter to consume the wake-up.
int platform_wakeup_descriptor();

// The wake-up of a read that keeps the whole program waiting (a console read): an eventfd,
// signalled by the control thread each time the handler took an event (returned true). Such a
// read waits on it beside its input and, when it turns readable, reads its counter back to
// zero and runs the handlers of the events then pending; events the scheduler delivered first
// leave it signalled, and that read finds nothing pending. Made when the control thread
// starts; -1 before, or when it cannot be made.
int platform_control_wakeup_descriptor();

}  // namespace tarvik
