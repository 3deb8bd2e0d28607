// The Os module (module 18): processes, the environment and facts about the platform.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/system/file_io.h"
#include "lib/system/path_rules.h"
#include "platform/process.h"
#include "runtime/native_api.h"

extern char** environ;

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_OS;

constexpr size_t MAX_OUTPUT = 16777215;
constexpr u32 MAX_CHILDREN = 256;
constexpr u32 MAX_WAIT_MS = 86400000;

// Children started with pipes, so that KillChild acts only on the program's own children.
std::vector<pid_t> spawned_children;

bool is_spawned(pid_t pid) {
    return std::find(spawned_children.begin(), spawned_children.end(), pid) != spawned_children.end();
}
void forget_child(pid_t pid) {
    auto it = std::find(spawned_children.begin(), spawned_children.end(), pid);
    if (it != spawned_children.end()) {
        *it = spawned_children.back();
        spawned_children.pop_back();
    }
}

std::string str_arg(const Value* args, u32 argc, u32 i) {
    const auto p = arg_string(args, argc, i);
    return p ? std::string(*p) : std::string();
}

// The program and the texts of an untyped argument array.
std::vector<std::string> argument_vector(const Value* args, u32 argc) {
    std::vector<std::string> argv{str_arg(args, argc, 0)};
    const Value list = arg(args, argc, 1);
    if (is_array(list) && !is_typed_array(list)) {
        for (u32 i = 0; i < array_count(list); i++) {
            char buffer[64];
            const Value v = array_items(list)[i];
            argv.emplace_back(value_to_cstring(v == 0 ? nil_value() : v, buffer, sizeof buffer));
        }
    }
    return argv;
}

Value text_value(const std::string& text) { return new_string(text.c_str()); }

// ---- Shell commands -----------------------------------------------------------------------

Value os_execute(Value* args, u32 argc) {
    std::string out;
    if (!platform_shell_output(str_arg(args, argc, 0), MAX_OUTPUT, &out)) return nil_value();
    return text_value(out);
}

struct ExecuteJob {
    std::string command;
    std::string output{};
    bool ok = false;
};

void execute_work(void* arg, u64* result) {
    ExecuteJob* job = static_cast<ExecuteJob*>(arg);
    job->ok = platform_shell_output(job->command, MAX_OUTPUT, &job->output);
    *result = reinterpret_cast<u64>(job);
}

Value execute_done(u64 result) {
    ExecuteJob* job = reinterpret_cast<ExecuteJob*>(result);
    Value v = job->ok ? text_value(job->output) : nil_value();
    delete job;
    return v;
}

Value os_executeasync(Value* args, u32 argc) {
    return await_pool_job(execute_work, execute_done, new ExecuteJob{str_arg(args, argc, 0)});
}

// ---- Child processes ------------------------------------------------------------------------

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

Value os_spawn(Value* args, u32 argc) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        close_all({in[0], in[1], out[0], out[1], err[0], err[1]});
        return nil_value();
    }
    ChildStdio stdio{in[0], out[1], err[1]};
    const pid_t pid = platform_spawn(argument_vector(args, argc), stdio);
    close_all({in[0], out[1], err[1]});
    if (pid < 0) {
        close_all({in[1], out[0], err[0]});
        return nil_value();
    }
    if (spawned_children.size() < MAX_CHILDREN) spawned_children.push_back(pid);
    Value o = new_object();
    if (native_failed()) return NULL_VALUE;
    set_named_member(o, "Pid", new_int(pid));
    set_named_member(o, "Stdin", new_int(in[1]));
    set_named_member(o, "Stdout", new_int(out[0]));
    set_named_member(o, "Stderr", new_int(err[0]));
    return o;
}

Value os_readpipe(Value* args, u32 argc) {
    const i64 fd = arg_int(args, argc, 0);
    if (fd < 0 || fd > 0x7FFFFFFF) return nil_value();
    struct pollfd p = {int(fd), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return nil_value();
    int waiting = 0;
    if (ioctl(int(fd), FIONREAD, &waiting) != 0 || waiting <= 0) return nil_value();
    char buffer[4096];
    const long n = read_retry(int(fd), buffer, size_t(std::min(waiting, 4095)));
    if (n <= 0) return nil_value();
    buffer[n] = '\0';
    return new_string(buffer);
}

Value os_writepipe(Value* args, u32 argc) {
    const i64 fd = arg_int(args, argc, 0);
    const auto text = arg_string(args, argc, 1);
    if (fd < 0 || fd > 0x7FFFFFFF || !text) return new_int(-1);
    if (!write_fully(int(fd), text->data(), text->size())) return new_int(-1);
    return new_int(i64(text->size()));
}

Value os_closepipe(Value* args, u32 argc) {
    const i64 fd = arg_int(args, argc, 0);
    // The standard descriptors are not the program's pipes.
    if (fd <= 2 || fd > 0x7FFFFFFF) return make_bool(false);
    return make_bool(close(int(fd)) == 0);
}

Value os_runex(Value* args, u32 argc) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        close_all({out[0], out[1], err[0], err[1]});
        return nil_value();
    }
    ChildStdio stdio{-1, out[1], err[1]};
    fflush(nullptr);
    const pid_t pid = platform_spawn(argument_vector(args, argc), stdio);
    close_all({out[1], err[1]});
    if (pid < 0) {
        close_all({out[0], err[0]});
        return nil_value();
    }
    std::string text[2];
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            const long n = read_retry(p[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                open_count--;
            } else if (text[i].size() + size_t(n) <= MAX_OUTPUT) {
                text[i].append(buffer, size_t(n));
            }
        }
    }
    close_all({p[0].fd, p[1].fd});
    bool exited = false;
    int code = 0;
    platform_wait_child(pid, true, &exited, &code);
    Value o = new_object();
    if (native_failed()) return NULL_VALUE;
    set_named_member(o, "Exit", new_int(code));
    set_named_member(o, "Stdout", text_value(text[0]));
    set_named_member(o, "Stderr", text_value(text[1]));
    return o;
}

Value os_exec(Value* args, u32 argc) {
    const std::vector<std::string> argv = argument_vector(args, argc);
    std::vector<char*> v;
    for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    fflush(nullptr);  // what the program printed must not be lost with the process image
    platform_exec(v.data());
    return nil_value();
}

// ---- Waiting, probing, terminating ----------------------------------------------------------

Value os_wait(Value* args, u32 argc) {
    const i64 pid = arg_int(args, argc, 0);
    if (!platform_valid_pid(pid)) return nil_value();
    bool exited;
    int code;
    if (!platform_wait_child(pid_t(pid), true, &exited, &code)) return nil_value();
    forget_child(pid_t(pid));
    return new_int(code & 0xFF);
}

Value os_trywait(Value* args, u32 argc) {
    const i64 pid = arg_int(args, argc, 0);
    bool alive = false;
    int code = 0;
    if (platform_valid_pid(pid)) {
        bool exited;
        if (platform_wait_child(pid_t(pid), false, &exited, &code)) {
            alive = !exited;
            if (exited) forget_child(pid_t(pid));
        } else {
            alive = platform_process_alive(pid_t(pid));
            code = 0;
        }
    }
    Value o = new_object();
    if (native_failed()) return NULL_VALUE;
    set_named_member(o, "Alive", make_bool(alive));
    set_named_member(o, "Exit", new_int(code));
    return o;
}

Value os_isalive(Value* args, u32 argc) {
    const i64 pid = arg_int(args, argc, 0);
    return make_bool(platform_valid_pid(pid) && platform_process_alive(pid_t(pid)));
}

Value os_kill(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const i64 pid = arg_int(args, argc, 0);
    const i64 sig = arg_int(args, argc, 1);
    if (!platform_valid_pid(pid)) return make_bool(false);
    if (sig == 0) return make_bool(kill(pid_t(pid), 0) == 0 || errno == EPERM);
    // A signal number the system knows is sent as it is; anything else terminates.
    const int s = sig >= 1 && sig <= SIGRTMAX ? int(sig) : SIGKILL;
    return make_bool(kill(pid_t(pid), s) == 0);
}

Value os_killchild(Value* args, u32 argc) {
    const i64 pid = arg_int(args, argc, 0);
    if (!platform_valid_pid(pid) || !is_spawned(pid_t(pid))) return make_bool(false);
    return make_bool(kill(pid_t(pid), SIGKILL) == 0);
}

// ---- Environment and system facts -----------------------------------------------------------

Value os_getenv(Value* args, u32 argc) {
    const char* v = getenv(str_arg(args, argc, 0).c_str());
    return v == nullptr ? nil_value() : new_string(v);
}

Value os_setenv(Value* args, u32 argc) {
    const std::string name = str_arg(args, argc, 0), value = str_arg(args, argc, 1);
    if (name.empty() || name.find('=') != std::string::npos) return make_bool(false);
    // An empty value removes the variable.
    const int rc = value.empty() ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
    return make_bool(rc == 0);
}

Value os_getenvall(Value*, u32) {
    Value o = new_object();
    if (native_failed()) return NULL_VALUE;
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
        const char* eq = strchr(*e, '=');
        if (eq == nullptr || eq == *e) continue;
        set_named_member(o, std::string_view(*e, size_t(eq - *e)), new_string(eq + 1));
        if (native_failed()) {
            release_value(o);
            return NULL_VALUE;
        }
    }
    return o;
}

Value os_args(Value*, u32) {
    Value a = new_array(8);
    if (native_failed()) return NULL_VALUE;
    for (u32 i = 0; i < script_argument_count(); i++) array_push(a, new_string(script_argument(i)), 0);
    return a;
}

Value os_getargvalue(Value* args, u32 argc) {
    const std::string name = str_arg(args, argc, 0);
    for (u32 i = 0; i < script_argument_count(); i++) {
        const char* a = script_argument(i);
        const char* eq = strchr(a, '=');
        if (strstr(a, name.c_str()) != nullptr && eq != nullptr) return new_string(eq + 1);
    }
    return argc >= 2 && args[1] != 0 ? retained(args[1]) : nil_value();
}

Value os_getcwd(Value*, u32) {
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) == nullptr ? nil_value() : new_string(cwd);
}

Value os_chdir(Value* args, u32 argc) { return make_bool(chdir(str_arg(args, argc, 0).c_str()) == 0); }

Value os_tempdir(Value*, u32) { return new_string(temp_directory().c_str()); }

Value os_sleep(Value* args, u32 argc) {
    const i32 ms = i32(u32(arg_int(args, argc, 0)));
    if (ms >= 1) blocking_sleep_ms(std::min<u32>(u32(ms), MAX_WAIT_MS));
    return make_bool(true);
}

Value os_pid(Value*, u32) { return new_int(getpid()); }
Value os_ppid(Value*, u32) { return new_int(getppid()); }
Value os_uid(Value*, u32) { return new_int(getuid()); }
Value os_gid(Value*, u32) { return new_int(getgid()); }
Value os_isroot(Value*, u32) { return make_bool(geteuid() == 0); }
Value os_name(Value*, u32) { return new_string("Linux"); }

Value os_arch(Value*, u32) {
    struct utsname u;
    return new_string(uname(&u) == 0 ? u.machine : "x86_64");
}

Value os_bits(Value*, u32) { return new_int(i64(sizeof(void*) * 8)); }

constexpr NativeRow rows[] = {
    /*  0 */ native("Execute", 0, 1, 0, os_execute,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  1 */ native("Setenv", 0, 2, 0, os_setenv,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /*  2 */ native("Getenv", 0, 1, 0, os_getenv,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  3 */ native("Name", 0, 0, 0, os_name,
        sig<TYPE_STRING>),
    /*  4 */ native("Args", 0, 0, 0, os_args,
        sig<TYPE_ARRAY>),
    /*  5 */ native("TempDir", 0, 0, 0, os_tempdir,
        sig<TYPE_STRING>),
    /*  6 */ native("Sleep", 0, 1, 0, os_sleep,
        sig<TYPE_BOOL, TYPE_INT>),
    /*  7 */ native("GetArgValue", 0, 1, 1, os_getargvalue,
        sig<TYPE_STRING, TYPE_STRING, TYPE_ANY>),
    /*  8 */ native("Pid", 0, 0, 0, os_pid,
        sig<TYPE_INT>),
    /*  9 */ native("Ppid", 0, 0, 0, os_ppid,
        sig<TYPE_INT>),
    /* 10 */ native("Uid", 0, 0, 0, os_uid,
        sig<TYPE_INT>),
    /* 11 */ native("Gid", 0, 0, 0, os_gid,
        sig<TYPE_INT>),
    /* 12 */ native("IsRoot", 0, 0, 0, os_isroot,
        sig<TYPE_BOOL>),
    /* 13 */ native("Chdir", 0, 1, 0, os_chdir,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 14 */ native("Kill", 0, 2, 0, os_kill,
        sig<TYPE_BOOL, TYPE_INT, TYPE_INT>),
    /* 15 */ native("Wait", 0, 1, 0, os_wait,
        sig<TYPE_INT, TYPE_INT>),
    /* 16 */ native("Exec", 0, 1, 1, os_exec,
        sig<TYPE_NIL, TYPE_STRING, TYPE_ARRAY>),
    /* 17 */ native("Arch", 0, 0, 0, os_arch,
        sig<TYPE_STRING>),
    /* 18 */ native("Bits", 0, 0, 0, os_bits,
        sig<TYPE_INT>),
    /* 19 */ native("ExecuteAsync", 0, 1, 0, os_executeasync,
        sig<TYPE_NIL, TYPE_STRING>),
    /* 20 */ native("Spawn", 0, 1, 1, os_spawn,
        sig<TYPE_OBJECT, TYPE_STRING, TYPE_ARRAY>),
    /* 21 */ native("ReadPipe", 0, 1, 0, os_readpipe,
        sig<TYPE_STRING, TYPE_INT>),
    /* 22 */ native("WritePipe", 0, 2, 0, os_writepipe,
        sig<TYPE_INT, TYPE_INT, TYPE_STRING>),
    /* 23 */ native("ClosePipe", 0, 1, 0, os_closepipe,
        sig<TYPE_BOOL, TYPE_INT>),
    /* 24 */ native("IsAlive", 0, 1, 0, os_isalive,
        sig<TYPE_BOOL, TYPE_INT>),
    /* 25 */ native("RunEx", 0, 1, 1, os_runex,
        sig<TYPE_OBJECT, TYPE_STRING, TYPE_ARRAY>),
    /* 26 */ native("GetEnvAll", 0, 0, 0, os_getenvall,
        sig<TYPE_OBJECT>),
    /* 27 */ native("TryWait", 0, 1, 0, os_trywait,
        sig<TYPE_OBJECT, TYPE_INT>),
    /* 28 */ native("KillChild", 0, 2, 0, os_killchild,
        sig<TYPE_BOOL, TYPE_INT, TYPE_INT>),
    /* 29 */ native("GetCwd", 0, 0, 0, os_getcwd,
        sig<TYPE_STRING>),
};

}  // namespace

NativeModule MODULE_OS = native_module<MODULE_NUMBER_OS, rows>("Os");

}  // namespace tarvik
