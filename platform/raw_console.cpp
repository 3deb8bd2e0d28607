#include "platform/raw_console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/poll.h"

namespace tarvik {

void (*console_output_lost_report)(int error_number) = nullptr;

namespace {

// Wait for the rest of an escape sequence before taking the escape byte as a key.
constexpr int ESCAPE_WAIT_MS = 30;
// Wait for the terminal's answer to the cursor position query.
constexpr int CURSOR_REPLY_WAIT_MS = 100;

// Raw mode state: the mode saved by the first SetRaw(true).
bool raw_active = false;
termios raw_saved{};
// The modes in force before the key reads and password reads under way changed them, oldest
// first: such a read may run inside another's wait (a signal handler's), and each puts back
// the mode it found; the first is the one the exit restores. Deeper reads change no mode.
constexpr int MODE_DEPTH = 8;
termios mode_before[MODE_DEPTH];
int mode_depth = 0;
bool exit_restore_installed = false;

// The error number of the first failed write to standard output (other than by a reader that
// has gone), 0 while none failed.
int output_lost_error = 0;

void note_output_lost(int error_number) {
    if (output_lost_error != 0) return;
    output_lost_error = error_number != 0 ? error_number : EIO;
    if (console_output_lost_report != nullptr) {
        console_output_lost_report(output_lost_error);
    } else {
        fprintf(stderr, "Error: Standard output cannot be written: %s\n", strerror(output_lost_error));
    }
}

// The error number of the last failed write of the standard writers to descriptor 1 or 2 (0:
// none), taken when the failure is looked at: errno may have changed by then.
std::atomic<int> standard_write_error[3];

// The write function of the standard writers: every byte, with EINTR retried and a full
// non-blocking descriptor waited on (platform_wait_for_room). The count written; less than
// size when a write failed, whose error number is kept for console_output_failed.
ssize_t write_standard(void* cookie, const char* data, size_t size) {
    const int fd = int(reinterpret_cast<intptr_t>(cookie));
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && platform_wait_for_room(fd)) continue;
        const int error = n < 0 ? errno : EIO;
        if (error == EPIPE) console_end_by_broken_pipe();
        standard_write_error[fd].store(error, std::memory_order_relaxed);
        errno = error;
        break;
    }
    return ssize_t(done);
}

void restore_at_exit() {
    if (mode_depth > 0) tcsetattr(STDIN_FILENO, TCSANOW, &mode_before[0]);
    if (raw_active) tcsetattr(STDIN_FILENO, TCSANOW, &raw_saved);
}

// Keeps the mode a read found before it changes it; false when reads nest too deep to keep it.
bool keep_mode_before(const termios& t) {
    if (mode_depth == MODE_DEPTH) return false;
    console_install_exit_restore();
    mode_before[mode_depth++] = t;
    return true;
}

// Puts back the mode the innermost read found.
void put_back_mode() {
    if (mode_depth == 0) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &mode_before[--mode_depth]);
}

bool stream_has_buffered(FILE* in) { return console_stream_buffered(in); }

// True when a byte (or the end of input) can be read from the stream within timeout_ms
// (-1: wait as long as it takes).
bool stream_ready(FILE* in, int timeout_ms) {
    if (stream_has_buffered(in)) return true;
    int fd = fileno(in);
    if (fd < 0) return true;  // a memory stream never blocks
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

ConsoleWaitEnd console_wait_input(FILE* in, int control) {
    if (stream_has_buffered(in) || feof(in) || ferror(in)) return ConsoleWaitEnd::Input;
    const int fd = fileno(in);
    if (fd < 0) return ConsoleWaitEnd::Input;
    pollfd p[2] = {{fd, POLLIN, 0}, {control, POLLIN, 0}};
    nfds_t count = control >= 0 ? 2 : 1;
    for (;;) {
        const int r = poll(p, count, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ConsoleWaitEnd::Input;  // the read meets what is wrong
        if (count == 2 && (p[1].revents & (POLLERR | POLLNVAL)) != 0) {
            count = 1;  // a descriptor that cannot be waited on is waited on no longer
            continue;
        }
        // Input at hand first: a read that need not wait is not held up.
        if (p[0].revents != 0) return ConsoleWaitEnd::Input;
        if (count == 2 && p[1].revents != 0) {
            uint64_t value;
            ssize_t n = read(control, &value, sizeof value);
            (void)n;
            return ConsoleWaitEnd::Control;
        }
    }
}

namespace {

int next_byte(FILE* in) {
    int c = getc(in);
    return c == EOF ? -1 : c;
}

void push_code(KeyReader* r, int code) {
    if (r->pending_count < int(sizeof r->pending / sizeof r->pending[0])) r->pending[r->pending_count++] = code;
}

int pop_code(KeyReader* r) {
    int code = r->pending[0];
    r->pending_count--;
    memmove(r->pending, r->pending + 1, sizeof(int) * size_t(r->pending_count));
    return code;
}

// Scan codes of the keys that arrive as "ESC [ n ~".
bool tilde_key(int n, int* lead, int* scan) {
    struct Row {
        int n, lead, scan;
    };
    static const Row rows[] = {
        {1, 224, 71},  {7, 224, 71},  {4, 224, 79},  {8, 224, 79},  {2, 224, 82},  {3, 224, 83},
        {5, 224, 73},  {6, 224, 81},  {11, 0, 59},   {12, 0, 60},   {13, 0, 61},   {14, 0, 62},
        {15, 0, 63},   {17, 0, 64},   {18, 0, 65},   {19, 0, 66},   {20, 0, 67},   {21, 0, 68},
        {23, 0, 133},  {24, 0, 134},
    };
    for (const Row& row : rows) {
        if (row.n == n) {
            *lead = row.lead;
            *scan = row.scan;
            return true;
        }
    }
    return false;
}

// Scan codes of the keys that end in a letter: "ESC [ A" or "ESC O P" and the like.
bool letter_key(int letter, int* lead, int* scan) {
    switch (letter) {
        case 'A': *lead = 224; *scan = 72; return true;  // Up
        case 'B': *lead = 224; *scan = 80; return true;  // Down
        case 'C': *lead = 224; *scan = 77; return true;  // Right
        case 'D': *lead = 224; *scan = 75; return true;  // Left
        case 'H': *lead = 224; *scan = 71; return true;  // Home
        case 'F': *lead = 224; *scan = 79; return true;  // End
        case 'P': *lead = 0; *scan = 59; return true;    // F1
        case 'Q': *lead = 0; *scan = 60; return true;    // F2
        case 'R': *lead = 0; *scan = 61; return true;    // F3
        case 'S': *lead = 0; *scan = 62; return true;    // F4
        default: return false;
    }
}

// Decodes what follows an escape byte into the pending codes.
void decode_escape(KeyReader* r) {
    FILE* in = r->in;
    if (!stream_ready(in, ESCAPE_WAIT_MS)) {
        push_code(r, 27);
        return;
    }
    int second = next_byte(in);
    if (second != '[' && second != 'O') {
        push_code(r, 27);
        if (second >= 0) push_code(r, second);
        return;
    }
    // Collect the parameter bytes up to the final byte of the sequence.
    int seq[12];
    int n = 0;
    int final_byte = -1;
    while (n < 12 && stream_ready(in, ESCAPE_WAIT_MS)) {
        int c = next_byte(in);
        if (c < 0) break;
        if (c >= 0x40 && c <= 0x7E) {
            final_byte = c;
            break;
        }
        seq[n++] = c;
    }
    int lead = 0, scan = 0;
    bool known = false;
    if (final_byte == '~' && second == '[') {
        int number = 0;
        bool digits = n > 0;
        for (int i = 0; i < n; i++) {
            if (seq[i] < '0' || seq[i] > '9') digits = false;
            else number = number * 10 + (seq[i] - '0');
        }
        known = digits && tilde_key(number, &lead, &scan);
    } else if (final_byte >= 0 && n == 0) {
        known = letter_key(final_byte, &lead, &scan);
    }
    if (known) {
        push_code(r, lead);
        push_code(r, scan);
        return;
    }
    push_code(r, 27);
    push_code(r, second);
    for (int i = 0; i < n; i++) push_code(r, seq[i]);
    if (final_byte >= 0) push_code(r, final_byte);
}

// Line input and echo off on standard input for one key operation; returns whether the mode
// was changed (and must be put back with end_key_mode).
bool begin_key_mode() {
    if (raw_active || !isatty(STDIN_FILENO)) return false;
    termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0 || !keep_mode_before(t)) return false;
    t.c_lflag &= ~tcflag_t(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    return true;
}

void end_key_mode(bool changed) {
    if (changed) put_back_mode();
}

KeyReader stdin_keys{nullptr, {}, 0};

KeyReader* stdin_reader() {
    if (!stdin_keys.in) key_reader_init(&stdin_keys, stdin);
    return &stdin_keys;
}

}  // namespace

bool console_is_tty(int fd) { return isatty(fd) == 1; }

void console_end_by_broken_pipe() {
    restore_at_exit();
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);  // not reached: the signal ends the process
}

void console_output_failed(FILE* stream) {
    int saved = errno;
    int fd = fileno(stream);
    if (fd < 0 && (stream == stdout || stream == stderr)) {
        // A standard writer: its own record of the failure.
        fd = stream == stdout ? STDOUT_FILENO : STDERR_FILENO;
        if (const int kept = standard_write_error[fd].exchange(0, std::memory_order_relaxed); kept != 0) saved = kept;
    }
    bool reader_gone = saved == EPIPE;
    if (!reader_gone && fd >= 0) {
        // errno may have been changed since the failed write: a pipe or socket whose reader
        // has gone reports an error condition on its write side.
        pollfd p = {fd, POLLOUT, 0};
        reader_gone = poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
    }
    if (reader_gone) console_end_by_broken_pipe();
    clearerr(stream);
    if (stream == stdout) note_output_lost(saved);
    errno = saved;
}

void console_standard_write_failed(int standard, int error_number) {
    if (error_number == EPIPE) console_end_by_broken_pipe();
    if (standard == STDOUT_FILENO) note_output_lost(error_number);
}

int console_output_lost() { return output_lost_error; }

void console_hold_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // Opened read-only, so that writes fail; close-on-exec, so that programs this one
        // starts find the descriptor closed, as it was. open takes the lowest free number:
        // this one, as the lower ones are open by now.
        int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (held < 0) held = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (held >= 0 && held != fd) {
            dup3(held, fd, O_CLOEXEC);
            close(held);
        }
    }
}

void console_set_up_standard_writers() {
    fflush(stdout);
    fflush(stderr);
    const cookie_io_functions_t io = {nullptr, write_standard, nullptr, nullptr};
    FILE* out = fopencookie(reinterpret_cast<void*>(intptr_t(STDOUT_FILENO)), "w", io);
    FILE* err = fopencookie(reinterpret_cast<void*>(intptr_t(STDERR_FILENO)), "w", io);
    if (out == nullptr || err == nullptr || setvbuf(err, nullptr, _IONBF, 0) != 0 ||
        (isatty(STDOUT_FILENO) && setvbuf(out, nullptr, _IOLBF, BUFSIZ) != 0)) {
        if (out != nullptr) fclose(out);
        if (err != nullptr) fclose(err);
        return;  // stdio's own streams stay
    }
    stdout = out;
    stderr = err;
}

void console_install_exit_restore() {
    if (exit_restore_installed) return;
    exit_restore_installed = true;
    atexit(restore_at_exit);
}

void console_set_raw(bool on) {
    if (on) {
        if (raw_active) return;
        termios t;
        if (tcgetattr(STDIN_FILENO, &t) != 0) return;
        console_install_exit_restore();
        raw_saved = t;
        t.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
        raw_active = true;
    } else {
        if (!raw_active) return;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw_saved);
        raw_active = false;
    }
}

bool console_raw_active() { return raw_active; }

bool console_echo_off() {
    termios t;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &t) != 0 || !keep_mode_before(t)) return false;
    t.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    return true;
}

void console_echo_restore(bool token) { end_key_mode(token); }

void key_reader_init(KeyReader* reader, FILE* in) {
    reader->in = in;
    reader->pending_count = 0;
}

int key_reader_getch(KeyReader* r) {
    if (r->pending_count > 0) return pop_code(r);
    int c = next_byte(r->in);
    if (c != 27) return c;
    decode_escape(r);
    return pop_code(r);
}

bool key_reader_kbhit(KeyReader* r) {
    if (r->pending_count > 0) return true;
    if (!stream_ready(r->in, 0)) return false;
    // Readable may also mean the end of input: look at the byte and put it back.
    int c = getc(r->in);
    if (c == EOF) return false;
    ungetc(c, r->in);
    return true;
}

int console_getch(ConsoleInputWait wait) {
    fflush(stdout);
    const bool changed = begin_key_mode();
    KeyReader* reader = stdin_reader();
    int c = CONSOLE_READ_GIVEN_UP;
    if (reader->pending_count > 0 || wait == nullptr || wait(reader->in)) c = key_reader_getch(reader);
    end_key_mode(changed);
    return c;
}

bool console_kbhit() {
    bool changed = begin_key_mode();
    bool hit = key_reader_kbhit(stdin_reader());
    end_key_mode(changed);
    return hit;
}

bool console_window_size(int* columns, int* rows) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
    *columns = ws.ws_col;
    *rows = ws.ws_row;
    return true;
}

bool console_cursor_position(int* column, int* row) {
    if (!isatty(STDOUT_FILENO)) return false;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios saved;
    if (tcgetattr(fd, &saved) != 0) {
        close(fd);
        return false;
    }
    termios t = saved;
    t.c_lflag &= ~tcflag_t(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    fflush(stdout);
    bool ok = write(fd, "\x1b[6n", 4) == 4;
    // The answer is "ESC [ row ; column R".
    char reply[32];
    size_t got = 0;
    while (ok && got + 1 < sizeof reply) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, CURSOR_REPLY_WAIT_MS) <= 0) break;
        ssize_t n = read(fd, reply + got, 1);
        if (n <= 0) break;
        got++;
        if (reply[got - 1] == 'R') break;
    }
    tcsetattr(fd, TCSANOW, &saved);
    close(fd);
    reply[got] = '\0';
    int r = 0, c = 0;
    if (got == 0 || reply[got - 1] != 'R' || sscanf(reply, "\x1b[%d;%dR", &r, &c) != 2 || r < 1 || c < 1)
        return false;
    *column = c - 1;
    *row = r - 1;
    return true;
}

}  // namespace tarvik
