// The terminal layer under the Console natives: raw and no-echo input modes (restored at
// exit), key input decoded into the two-code form of extended keys (0 or 224, then a scan
// code), the window size and the cursor position.
#pragma once

#include <cstdio>
#include <cstdint>

namespace tarvik {

// True when descriptor fd is a terminal.
bool console_is_tty(int fd);

// Standard output and standard error whose reader has gone. SIGPIPE is ignored in this process
// (platform/signals.h), so that writes to sockets and to pipes the program opened fail with
// EPIPE; a write to standard output or standard error that fails because its reader has gone
// (the program runs as `prog | head -1`) ends the program instead, as SIGPIPE would: the
// status a shell reports is 128 + SIGPIPE (141), and nothing else is written or run.
//
// Standard output that cannot be written for any other reason (a full disk, `> /dev/full`, a
// descriptor closed when the program started) does not end the program: the first such
// failure is reported once on standard error, and the program cannot end with status 0
// (see console_output_lost), for what it printed is lost.
//
// After a write(2) that failed with error_number to a duplicate of standard stream `standard`
// (0, 1 or 2): ends the program when the failure is EPIPE, and records standard output as lost
// (reported once) when `standard` is 1.
void console_standard_write_failed(int standard, int error_number);
// Ends the program as SIGPIPE would (the terminal modes this layer changed restored first).
[[noreturn]] void console_end_by_broken_pipe();
// After writing to stdout or stderr through stdio: when the stream's error flag is set and
// its reader has gone, the program ends; any other failure of stdout records it as lost (and
// reports it once). The flag is cleared. Costs one flag test when nothing failed. (With the
// writers of console_set_up_standard_writers, a reader that has gone ends the program at the
// failed write already.)
void console_output_failed(FILE* stream);
inline void console_check_output(FILE* stream) {
    if (ferror(stream)) console_output_failed(stream);
}
// The error number of the first write to standard output that failed other than by a reader
// that has gone (EIO when none was known); 0 while none failed.
int console_output_lost();
// Reports standard output as lost on standard error, once, with the error number; the runtime
// installs its error printer here (null: a plain line).
extern void (*console_output_lost_report)(int error_number);

// Standard descriptors 0, 1 and 2 that are closed when the process starts (`prog >&-`) are
// held by a descriptor that cannot be written, before anything else opens one: otherwise the
// first file or socket opened would take the number, and what the program prints would go
// there. Writes to a held standard output fail (EBADF), so its output is reported as lost;
// a held standard input reads as empty. Called first thing at start-up.
void console_hold_standard_descriptors();

// Gives stdout and stderr writers that wait for room as a blocking write does: a standard
// descriptor that another program left non-blocking (a parent's pipe that fails with EAGAIN
// as soon as it is full) would otherwise lose what stdio had buffered at the first full pipe.
// stdout keeps stdio's buffering (by lines on a terminal, else in blocks), stderr stays
// unbuffered; a write that fails for any other reason fails as before, and one whose reader
// has gone ends the program (console_end_by_broken_pipe). Called at start-up, before anything
// is written; the streams keep no descriptor number of their own (fileno gives -1) and always
// write to descriptors 1 and 2.
void console_set_up_standard_writers();

// Raw input mode of standard input: line input, echo and signal keys off. Turning it on
// saves the terminal's mode once; turning it off restores that mode. Nothing happens when
// standard input is no terminal. The saved mode is also restored when the process exits.
void console_set_raw(bool on);
bool console_raw_active();
// Registers the exit-time restore of the terminal modes this layer changed (idempotent).
void console_install_exit_restore();

// Echo of standard input off for one read; returns a token for console_echo_restore. No
// effect (token false) when standard input is no terminal. Such reads and key reads nest, each
// putting back the mode it found.
bool console_echo_off();
void console_echo_restore(bool token);

// Whether the stream holds bytes read ahead that a read takes without the system (glibc's FILE
// keeps its read window public).
inline bool console_stream_buffered(FILE* in) { return in->_IO_read_ptr < in->_IO_read_end; }

// What a console read's wait found: the stream can be read without blocking (a byte, its end,
// or a failure that the read then meets), or the descriptor watched beside it turned readable.
enum class ConsoleWaitEnd { Input, Control };
// Waits until a byte of the stream can be read without blocking, or until `control` (an
// eventfd; -1 for none) turns readable: its counter is then read back to zero and Control
// comes back. Input that is at hand comes first: a stream with bytes read ahead, at its end or
// failed, without a descriptor or whose descriptor can be read gives Input at once, however
// the control descriptor stands.
ConsoleWaitEnd console_wait_input(FILE* in, int control);

// A console read's wait before a byte that would block (see console_getch); false gives the
// read up.
using ConsoleInputWait = bool (*)(FILE* in);
// What console_getch gives when its wait gave the read up.
constexpr int CONSOLE_READ_GIVEN_UP = -2;

// Key input. A KeyReader reads bytes from a stream and turns terminal escape sequences into
// the codes a console keyboard gives: an arrow, navigation or function key as two codes
// (224 or 0, then its scan code), every other byte as itself. A lone escape (no further byte
// within a short wait) is the code 27; an unknown sequence passes through byte by byte.
struct KeyReader {
    FILE* in;
    int pending[16];  // codes decoded but not yet handed out, oldest first
    int pending_count;
};
void key_reader_init(KeyReader* reader, FILE* in);
// The next code, or -1 at the end of input. Waits for a key.
int key_reader_getch(KeyReader* reader);
// True when a code can be read without waiting; false at the end of input.
bool key_reader_kbhit(KeyReader* reader);

// The process's keyboard: a KeyReader over standard input. On a terminal each read turns off
// line input and echo for its duration (unless raw mode is on already). Reads nest (a read
// inside the wait of another): each puts back the mode it found. console_getch calls `wait`
// (when given) before a key that is not decoded yet, with the terminal in the key read's mode;
// when it gives the read up, CONSOLE_READ_GIVEN_UP comes back and the mode is put back.
int console_getch(ConsoleInputWait wait = nullptr);
bool console_kbhit();

// The window of standard output as columns and rows; false when it is no terminal.
bool console_window_size(int* columns, int* rows);
// The cursor of the terminal, 0-based (column, row); false when there is no terminal or it
// does not answer the position query within a short time.
bool console_cursor_position(int* column, int* row);

}  // namespace tarvik
