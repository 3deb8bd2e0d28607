// Console-control signals, the control thread and the idle wake-up (an eventfd).
#include "platform/signals.h"

#include "platform/raw_console.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarvik {

namespace {

std::atomic<ConsoleControlHandler> control_handler{nullptr};
std::atomic<bool> control_stopped{false};
std::atomic<bool> control_started{false};
std::atomic<int> wake_fd{-1};
std::atomic<int> control_wake_fd{-1};

constexpr size_t CONTROL_THREAD_STACK_BYTES = size_t(256) << 10;

int wakeup_descriptor() {
    int fd = wake_fd.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    int created = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (created < 0) return -1;
    int expected = -1;
    if (!wake_fd.compare_exchange_strong(expected, created)) {
        close(created);
        return expected;
    }
    return created;
}

void* control_thread_main(void*) {
    sigset_t set;
    platform_console_signal_set(&set);
    for (;;) {
        siginfo_t info;
        int signo = sigwaitinfo(&set, &info);
        if (signo < 0) continue;  // EINTR
        if (control_stopped.load()) continue;
        int type = platform_control_type_of_signal(signo);
        ConsoleControlHandler handler = control_handler.load();
        if (type >= 0 && handler != nullptr && handler(uint32_t(type))) {
            const int fd = control_wake_fd.load(std::memory_order_acquire);
            if (fd >= 0) {
                uint64_t one = 1;
                ssize_t n = write(fd, &one, sizeof one);
                (void)n;
            }
        }
    }
    return nullptr;
}

}  // namespace

void platform_console_signal_set(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGTERM);
}

void platform_block_console_signals() {
    sigset_t set;
    platform_console_signal_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void platform_start_up_signals() {
    // Before anything opens a descriptor: a standard descriptor the process started without
    // must not be taken by the first file or socket opened.
    console_hold_standard_descriptors();
    console_set_up_standard_writers();
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    platform_block_console_signals();
}

int platform_control_type_of_signal(int signo) {
    switch (signo) {
    case SIGINT: return int(CONTROL_INTERRUPT);
    case SIGQUIT: return int(CONTROL_BREAK);
    case SIGHUP: return int(CONTROL_CLOSE);
    case SIGTERM: return int(CONTROL_SHUTDOWN);
    default: return -1;
    }
}

bool platform_start_console_control(ConsoleControlHandler handler) {
    platform_block_console_signals();
    wakeup_descriptor();
    if (control_wake_fd.load(std::memory_order_acquire) < 0)
        control_wake_fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), std::memory_order_release);
    control_handler.store(handler);
    control_stopped.store(false);
    if (control_started.exchange(true)) return true;
    // A small stack: the thread waits for signals and runs the handler, which records them or
    // ends the process; a default stack (8 MiB) of address space would count against a limit
    // on it from the start of every program.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTROL_THREAD_STACK_BYTES);
    pthread_t thread;
    const int failed = pthread_create(&thread, &attr, control_thread_main, nullptr);
    pthread_attr_destroy(&attr);
    if (failed != 0) {
        control_started.store(false);
        return false;
    }
    pthread_detach(thread);
    return true;
}

void platform_stop_console_control() { control_stopped.store(true); }

int platform_wakeup_descriptor() { return wakeup_descriptor(); }

int platform_control_wakeup_descriptor() { return control_wake_fd.load(std::memory_order_acquire); }

void platform_post_wakeup() {
    int fd = wakeup_descriptor();
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

bool platform_wait_for_wakeup(uint32_t ms) {
    int fd = wakeup_descriptor();
    if (fd < 0) {
        usleep(useconds_t(ms) * 1000u);
        return false;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int timeout = ms > 0x7FFFFFFFu ? 0x7FFFFFFF : int(ms);
    int r;
    do {
        r = poll(&p, 1, timeout);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
        uint64_t value;
        ssize_t n = read(fd, &value, sizeof value);
        (void)n;
        return true;
    }
    return false;
}

}  // namespace tarvik
