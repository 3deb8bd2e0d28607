// Starting and watching child processes: posix_spawn with default signal dispositions and an
// empty signal mask, pipes that are close-on-exec on the parent's side, and a popen-like
// shell runner that captures standard output and standard error together.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvik {

// Descriptors the child gets as 0, 1 and 2; -1 keeps the parent's own.
struct ChildStdio {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts argv[0] (looked up along PATH when it has no "/") with these arguments. The child's
// id, or -1 when it could not be started (also when the program does not exist).
pid_t platform_spawn(const std::vector<std::string>& argv, const ChildStdio& stdio);

// Replaces the process image with argv[0] (looked up along PATH when it has no "/"; argv ends
// with a null pointer). The new program starts as a spawned child does: default signal
// dispositions (SIGPIPE no longer ignored) and an empty signal mask. Returns only when the
// exec failed, with this process's own signal state back in place.
void platform_exec(char* const argv[]);

// Runs `sh -c command` with standard output and standard error captured together. False when
// the shell cannot be started or the output exceeds `limit` bytes (the output is then
// dropped); the exit status is not looked at.
bool platform_shell_output(const std::string& command, size_t limit, std::string* output);

// Waits for a child and gives its exit code (128 + the signal number for a child ended by a
// signal). False when the id is not a child of this process.
bool platform_wait_child(pid_t pid, bool block, bool* exited, int* code);

// Whether a process with this id exists (and, for a child, has not ended yet).
bool platform_process_alive(pid_t pid);

// Process ids the system accepts for a single process: 1 to INT32_MAX.
inline bool platform_valid_pid(long long pid) { return pid >= 1 && pid <= 0x7FFFFFFF; }

}  // namespace tarvik
