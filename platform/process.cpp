#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvik {

pid_t platform_spawn(const std::vector<std::string>& argv, const ChildStdio& stdio) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The parent's descriptors are close-on-exec, so only these three reach the child.
    if (stdio.in >= 0) posix_spawn_file_actions_adddup2(&actions, stdio.in, 0);
    if (stdio.out >= 0) posix_spawn_file_actions_adddup2(&actions, stdio.out, 1);
    if (stdio.err >= 0) posix_spawn_file_actions_adddup2(&actions, stdio.err, 2);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

void platform_exec(char* const argv[]) {
    // Ignored dispositions and the blocked mask would survive the exec; the new program gets
    // the defaults. Only the dispositions that are not the default (SIGPIPE and SIGXFSZ, ignored
    // from start-up) are changed.
    struct sigaction dfl = {}, kept_pipe, kept_size;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, &kept_pipe);
    sigaction(SIGXFSZ, &dfl, &kept_size);
    sigset_t none, kept_mask;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &kept_mask);
    execvp(argv[0], argv);
    const int failure = errno;
    pthread_sigmask(SIG_SETMASK, &kept_mask, nullptr);
    sigaction(SIGPIPE, &kept_pipe, nullptr);
    sigaction(SIGXFSZ, &kept_size, nullptr);
    errno = failure;
}

bool platform_shell_output(const std::string& command, size_t limit, std::string* output) {
    output->clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    ChildStdio stdio;
    stdio.out = fds[1];
    stdio.err = fds[1];
    const pid_t pid = platform_spawn({"/bin/sh", "-c", command}, stdio);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (ok && output->size() + size_t(n) > limit) {
            ok = false;
            output->clear();
        }
        if (ok) output->append(buffer, size_t(n));
    }
    close(fds[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ok;
}

bool platform_wait_child(pid_t pid, bool block, bool* exited, int* code) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    if (r == 0) {
        *exited = false;
        *code = 0;
        return true;
    }
    *exited = true;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
    return true;
}

bool platform_process_alive(pid_t pid) {
    siginfo_t info;
    info.si_pid = 0;
    // A child that has ended but is not yet reaped counts as ended; it stays waitable.
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == 0;
    return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace tarvik
