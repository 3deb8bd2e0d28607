// The Console module (module 12): console output and input, colours and the cursor.
//
// The table at the end is the module's row of the built-in registry. Calls of natives carry
// the module and entry numbers in the bytecode, so the entry order must never change.
//
// Output goes through the standard output stream; colour and cursor escapes are written only
// in virtual-terminal mode (emoji_enabled: standard output or standard error is a terminal).
// Line and number input read the standard input stream; key input goes through the key
// reader of platform/raw_console.h over the same stream. A read that has to wait for input
// waits beside the wake-up of signals with handlers (VM.OnSignal), whose handlers then run at
// once, nested in the read, which goes on afterwards (or stops when a handler ended the
// program).
#include <unistd.h>

#include <utility>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/raw_console.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

// ---- Output ------------------------------------------------------------------------------

Value native_write(Value* args, u32 argc) {
    for (u32 i = 0; i < argc; i++) print_value(args[i]);
    fflush(stdout);
    console_check_output(stdout);
    return nil_value();
}

Value native_write_line(Value* args, u32 argc) {
    for (u32 i = 0; i < argc; i++) print_value(args[i]);
    fputc('\n', stdout);
    fflush(stdout);
    console_check_output(stdout);
    return nil_value();
}

Value native_write_lines(Value* args, u32 argc) {
    for (u32 i = 0; i < argc; i++) {
        print_value(args[i]);
        fputc('\n', stdout);
    }
    fflush(stdout);
    console_check_output(stdout);
    return nil_value();
}

// A mark, then the values separated by one blank, then a line feed; not flushed.
Value write_marked(const char* mark, Value* args, u32 argc) {
    fputs(mark, stdout);
    for (u32 i = 0; i < argc; i++) {
        if (i > 0) fputc(' ', stdout);
        print_value(args[i]);
    }
    fputc('\n', stdout);
    console_check_output(stdout);
    return nil_value();
}

Value native_ok(Value* args, u32 argc) { return write_marked("\xE2\x9C\x85 ", args, argc); }
Value native_warn(Value* args, u32 argc) { return write_marked("\xE2\x9A\xA0\xEF\xB8\x8F ", args, argc); }
Value native_error(Value* args, u32 argc) { return write_marked("\xE2\x9D\x8C ", args, argc); }

// ---- Waiting for input --------------------------------------------------------------------

// Waits until the stream has a byte (or its end) for the read named `label` to take without
// blocking. The handlers of signals that come meanwhile run at once, as callbacks of the read.
// False when one of them ended the program: the read then stops, its bytes dropped.
bool wait_for_input(FILE* in, const char* label) {
    if (console_stream_buffered(in)) return true;
    // With no handler to run the read waits in the system's read alone, at no further cost.
    const int control = signal_wakeup_descriptor();
    if (control < 0) return true;
    while (console_wait_input(in, control) == ConsoleWaitEnd::Control) {
        if (!serve_signal_handlers(label)) return false;
    }
    return true;
}

// The next byte of standard input (locked by the caller) for the read named `label`, EOF at the
// end of input; GIVEN_UP when a signal's handler ended the program while the read waited.
constexpr int GIVEN_UP = EOF - 1;
int next_input_byte(const char* label) {
    if (!console_stream_buffered(stdin) && !wait_for_input(stdin, label)) return GIVEN_UP;
    return getc_unlocked(stdin);
}

// ---- Line and number input -----------------------------------------------------------------

constexpr u32 READ_LINE_FIRST_CAPACITY = 128;
// A line buffer that grew past this is given back after its line; a smaller one is kept for
// the next line.
constexpr u64 READ_LINE_KEPT_CAPACITY = 1 << 16;
// ReadInt and ReadFloat read at most this many bytes of a line.
constexpr int NUMBER_LINE_BYTES = 31;
constexpr int PASSWORD_LINE_BYTES = 1023;

// The bytes of the line being read, reused from line to line.
struct LineBuffer {
    char* data = nullptr;
    u64 capacity = 0;
};
LineBuffer line_buffer;

// The standard input stream is locked once per line and read with getc_unlocked, which takes
// each byte straight from the stream's buffer: every other reader of standard input (ReadChar,
// ReadInt, the key reader) goes through the same stream and sees exactly the bytes this one
// left.
Value native_read_line(Value*, u32) {
    // The buffer is this read's while it runs: a signal handler that runs while the read waits
    // may read a line of its own, into a buffer of its own, and the bytes of this line read
    // so far stay where they are.
    LineBuffer b = std::exchange(line_buffer, LineBuffer{});
    if (b.data == nullptr) {
        b.data = static_cast<char*>(malloc(READ_LINE_FIRST_CAPACITY));
        if (!b.data) return nil_value();
        b.capacity = READ_LINE_FIRST_CAPACITY;
    }
    u64 length = 0;
    bool any = false;
    bool failed = false;
    bool given_up = false;
    flockfile(stdin);
    for (;;) {
        if (length >= MAX_STRING_BYTES) break;  // longer text is cut here
        const int c = next_input_byte("Console.ReadLine");
        if (c == GIVEN_UP) given_up = true;
        if (c == EOF || c == GIVEN_UP) break;
        any = true;
        if (length + 2 > b.capacity) {
            char* grown = static_cast<char*>(realloc(b.data, b.capacity * 2));
            if (!grown) {
                failed = true;
                break;
            }
            b.data = grown;
            b.capacity *= 2;
        }
        b.data[length++] = char(c);
        if (c == '\n') break;
    }
    funlockfile(stdin);
    Value result = given_up ? NULL_VALUE : nil_value();
    if (any && !failed && !given_up) {
        while (length > 0 && (b.data[length - 1] == '\n' || b.data[length - 1] == '\r')) length--;
        result = new_string_from(b.data, u32(length));
    }
    // Kept for the next line unless it grew large, or a handler's read kept one meanwhile.
    if (failed || b.capacity > READ_LINE_KEPT_CAPACITY || line_buffer.data != nullptr) {
        free(b.data);
    } else {
        line_buffer = b;
    }
    return result;
}

Value native_read_char(Value*, u32) {
    flockfile(stdin);
    const int c = next_input_byte("Console.ReadChar");
    funlockfile(stdin);
    if (c == GIVEN_UP) return NULL_VALUE;
    return make_char(u32(c));  // the end of input is EOF (-1) taken as 0xFFFFFFFF
}

// What a read of a short line found.
enum class ShortLine { LINE, END, GIVEN_UP };

// A line as fgets reads one: at most size - 1 bytes, up to and with its line feed, the rest of
// a longer line left to the next read; END when the input ended before a byte.
ShortLine read_short_line(char* line, int size, const char* label) {
    int n = 0;
    ShortLine outcome = ShortLine::LINE;
    flockfile(stdin);
    while (n + 1 < size) {
        const int c = next_input_byte(label);
        if (c == GIVEN_UP) outcome = ShortLine::GIVEN_UP;
        if (c == EOF || c == GIVEN_UP) break;
        line[n++] = char(c);
        if (c == '\n') break;
    }
    funlockfile(stdin);
    line[n] = '\0';
    if (outcome == ShortLine::LINE && n == 0) outcome = ShortLine::END;
    return outcome;
}

// One line of at most 31 bytes without its line feed; END at the end of input.
ShortLine read_number_line(char* line, const char* label) {
    const ShortLine outcome = read_short_line(line, NUMBER_LINE_BYTES + 1, label);
    if (outcome != ShortLine::LINE) return outcome;
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    return outcome;
}

// The number ends the text or is followed by white space.
bool number_end_ok(const char* end) {
    return *end == '\0' || *end == ' ' || *end == '\t' || *end == '\n' || *end == '\v' ||
           *end == '\f' || *end == '\r';
}

Value native_read_int(Value*, u32) {
    char line[NUMBER_LINE_BYTES + 1];
    const ShortLine read = read_number_line(line, "Console.ReadInt");
    if (read != ShortLine::LINE) return read == ShortLine::GIVEN_UP ? NULL_VALUE : nil_value();
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(line, &end, 10);
    if (end == line || errno == ERANGE || !number_end_ok(end)) return nil_value();
    return new_int(i64(v));
}

Value native_read_float(Value*, u32) {
    char line[NUMBER_LINE_BYTES + 1];
    const ShortLine read = read_number_line(line, "Console.ReadFloat");
    if (read != ShortLine::LINE) return read == ShortLine::GIVEN_UP ? NULL_VALUE : nil_value();
    char* end = nullptr;
    errno = 0;
    double v = strtod(line, &end);
    if (end == line || errno == ERANGE || !number_end_ok(end)) return nil_value();
    return new_float(v);
}

Value native_read_password(Value*, u32) {
    char line[PASSWORD_LINE_BYTES + 1];
    fflush(stdout);
    console_check_output(stdout);
    bool echo_changed = console_echo_off();
    const ShortLine read = read_short_line(line, int(sizeof line), "Console.ReadPassword");
    console_echo_restore(echo_changed);
    if (read == ShortLine::GIVEN_UP) return NULL_VALUE;
    fputc('\n', stdout);
    line[strcspn(line, "\r\n")] = '\0';
    return new_string(line);
}

// ---- Key input ---------------------------------------------------------------------------

// Key and cursor objects keep their member names as keys, so that they print and convert to
// JSON with them.
Value make_key_object(Value key, u32 code, bool special) {
    Value obj = new_object();
    set_named_member(obj, "Key", key);
    set_named_member(obj, "Char", make_char(code));
    set_named_member(obj, "IsSpecial", make_bool(special));
    return obj;
}

const char* function_key_name(int d) {
    static const char* const f1_to_f10[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10"};
    if (d >= 59 && d <= 68) return f1_to_f10[d - 59];
    if (d == 133) return "F11";
    if (d == 134) return "F12";
    return nullptr;
}

const char* navigation_key_name(int d) {
    switch (d) {
        case 71: return "Home";
        case 72: return "Up";
        case 73: return "PageUp";
        case 75: return "Left";
        case 77: return "Right";
        case 79: return "End";
        case 80: return "Down";
        case 81: return "PageDown";
        case 82: return "Insert";
        case 83: return "Delete";
        default: return nullptr;
    }
}

Value native_key_pressed(Value*, u32) { return make_bool(console_kbhit()); }

Value native_try_read_char(Value*, u32) {
    if (!console_kbhit()) return nil_value();
    int c = console_getch();
    return c < 0 ? nil_value() : make_char(u32(c));
}

// The wait of a key read before a key that has not come yet.
bool wait_for_key(FILE* in) { return wait_for_input(in, "Console.ReadKey"); }

Value native_read_key(Value*, u32) {
    int c = console_getch(wait_for_key);
    if (c == CONSOLE_READ_GIVEN_UP) return NULL_VALUE;
    if (c < 0) return nil_value();  // end of input: no key will come
    if (c == 0 || c == 224) {
        int d = console_getch(wait_for_key);
        if (d == CONSOLE_READ_GIVEN_UP) return NULL_VALUE;
        if (d < 0) return nil_value();
        const char* name = c == 0 ? function_key_name(d) : navigation_key_name(d);
        if (name) return make_key_object(new_string(name), 0, true);
        char text[16];
        snprintf(text, sizeof text, "0x%02X", unsigned(d) & 0xFFu);
        return make_key_object(new_string(text), 0, true);
    }
    if (c == 8 || c == 127) return make_key_object(new_string("Backspace"), 8, false);
    if (c == 9) return make_key_object(new_string("Tab"), 9, false);
    if (c == 10 || c == 13) return make_key_object(new_string("Enter"), 10, false);
    if (c == 27) return make_key_object(new_string("Escape"), 27, false);
    const char byte = char(c);
    return make_key_object(new_string_from(&byte, 1), u32(c), false);
}

// ---- Colours and cursor --------------------------------------------------------------------

bool vt_mode() { return emoji_enabled != 0; }

// The SGR code a colour argument gives, or -1 for none.
int foreground_code(i64 n) {
    if (n == 0) return 0;
    if (n >= 1 && n <= 7) return int(30 + n);
    if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) return int(n);
    return -1;
}

int background_code(i64 n) {
    if (n == 0) return 0;
    if (n >= 1 && n <= 7) return int(40 + n);
    if (n >= 30 && n <= 37) return int(n + 10);
    if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) return int(n);
    return -1;
}

Value write_colour(Value* args, u32 argc, int (*code_of)(i64)) {
    if (argc != 1 || !is_int(args[0]) || !vt_mode()) return nil_value();
    int code = code_of(int_of(args[0]));
    if (code < 0) return nil_value();
    if (code == 0) fputs("\x1b[0m", stdout);
    else fprintf(stdout, "\x1b[%dm", code);
    fflush(stdout);
    console_check_output(stdout);
    return nil_value();
}

Value native_set_color(Value* args, u32 argc) { return write_colour(args, argc, foreground_code); }
Value native_set_background(Value* args, u32 argc) { return write_colour(args, argc, background_code); }

Value native_is_tty(Value*, u32) { return make_bool(console_is_tty(STDOUT_FILENO)); }

Value write_escape(const char* text) {
    if (vt_mode()) {
        fputs(text, stdout);
        fflush(stdout);
        console_check_output(stdout);
    }
    return nil_value();
}

Value native_save_cursor(Value*, u32) { return write_escape("\x1b[s"); }
Value native_restore_cursor(Value*, u32) { return write_escape("\x1b[u"); }

Value native_set_cursor(Value* args, u32 argc) {
    i64 row = arg_int(args, argc, 0);
    i64 column = arg_int(args, argc, 1);
    if (row < 1) row = 1;
    if (column < 1) column = 1;
    if (row > 0x7FFFFFFF) row = 0x7FFFFFFF;
    if (column > 0x7FFFFFFF) column = 0x7FFFFFFF;
    // Outside virtual-terminal mode standard output is no terminal here: nothing to move.
    if (vt_mode()) {
        fprintf(stdout, "\x1b[%d;%dH", int(row), int(column));
        fflush(stdout);
        console_check_output(stdout);
    }
    return nil_value();
}

Value native_get_cursor(Value*, u32) {
    int column = 0, row = 0;
    if (!console_cursor_position(&column, &row)) return nil_value();
    Value obj = new_object();
    set_named_member(obj, "Cols", make_immediate_int(column));
    set_named_member(obj, "Rows", make_immediate_int(row));
    return obj;
}

Value native_size(Value*, u32) {
    int columns = 0, rows = 0;
    if (!console_window_size(&columns, &rows)) return nil_value();
    Value arr = new_array(2);
    array_push(arr, make_immediate_int(columns), 0);
    array_push(arr, make_immediate_int(rows), 0);
    return arr;
}

// ---- Screen and input mode -----------------------------------------------------------------

// The terminal has no fill operation: blanking the screen or the line takes escapes, written
// only to a terminal.
Value native_clear(Value*, u32) {
    if (console_is_tty(STDOUT_FILENO)) {
        fputs("\x1b[2J\x1b[H", stdout);
        fflush(stdout);
        console_check_output(stdout);
    }
    return nil_value();
}

Value native_clear_line(Value*, u32) {
    if (console_is_tty(STDOUT_FILENO)) {
        fputs("\r\x1b[2K", stdout);
        fflush(stdout);
        console_check_output(stdout);
    }
    return nil_value();
}

Value native_set_raw(Value* args, u32 argc) {
    // The signature lets only a bool or nil through; nil does nothing.
    if (!arg_given(args, argc, 0)) return nil_value();
    console_set_raw(arg_bool(args, argc, 0));
    return nil_value();
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Write", 0, 1, NATIVE_VARIADIC, native_write,
        sig<TYPE_NIL, TYPE_ANY>),
    /*  1 */ native("WriteLine", 0, 1, NATIVE_VARIADIC, native_write_line,
        sig<TYPE_NIL, TYPE_ANY>),
    /*  2 */ native("WriteLines", 0, 1, NATIVE_VARIADIC, native_write_lines,
        sig<TYPE_NIL, TYPE_ANY>),
    /*  3 */ native("ReadLine", 0, 0, 0, native_read_line,
        sig<TYPE_STRING>),
    /*  4 */ native("ReadChar", 0, 0, 0, native_read_char,
        sig<TYPE_CHAR>),
    /*  5 */ native("ReadFloat", 0, 0, 0, native_read_float,
        sig<TYPE_FLOAT>),
    /*  6 */ native("ReadInt", 0, 0, 0, native_read_int,
        sig<TYPE_INT>),
    /*  7 */ native("Ok", 0, 1, NATIVE_VARIADIC, native_ok,
        sig<TYPE_NIL, TYPE_ANY>),
    /*  8 */ native("Warn", 0, 1, NATIVE_VARIADIC, native_warn,
        sig<TYPE_NIL, TYPE_ANY>),
    /*  9 */ native("Error", 0, 1, NATIVE_VARIADIC, native_error,
        sig<TYPE_NIL, TYPE_ANY>),
    /* 10 */ native("KeyPressed", 0, 0, 0, native_key_pressed,
        sig<TYPE_BOOL>),
    /* 11 */ native("TryReadChar", 0, 0, 0, native_try_read_char,
        sig<TYPE_CHAR>),
    /* 12 */ native("SetColor", 0, 1, 0, native_set_color,
        sig<TYPE_NIL, TYPE_INT>),
    /* 13 */ native("SetBackground", 0, 1, 0, native_set_background,
        sig<TYPE_NIL, TYPE_INT>),
    /* 14 */ native("IsTTY", 0, 0, 0, native_is_tty,
        sig<TYPE_BOOL>),
    /* 15 */ native("SaveCursor", 0, 0, 0, native_save_cursor,
        sig<TYPE_NIL>),
    /* 16 */ native("RestoreCursor", 0, 0, 0, native_restore_cursor,
        sig<TYPE_NIL>),
    /* 17 */ native("SetCursor", 0, 2, 0, native_set_cursor,
        sig<TYPE_NIL, TYPE_INT, TYPE_INT>),
    /* 18 */ native("GetCursor", 0, 0, 0, native_get_cursor,
        sig<TYPE_OBJECT>),
    /* 19 */ native("Size", 0, 0, 0, native_size,
        sig<TYPE_ARRAY>),
    /* 20 */ native("ReadPassword", 0, 0, 0, native_read_password,
        sig<TYPE_STRING>),
    /* 21 */ native("Clear", 0, 0, 0, native_clear,
        sig<TYPE_NIL>),
    /* 22 */ native("ClearLine", 0, 0, 0, native_clear_line,
        sig<TYPE_NIL>),
    /* 23 */ native("SetRaw", 0, 1, 0, native_set_raw,
        sig<TYPE_NIL, TYPE_BOOL>),
    /* 24 */ native("ReadKey", 0, 0, 0, native_read_key,
        sig<TYPE_OBJECT>),
    /* 25 */ int_constant("ConsoleColor.Default", 0),
    /* 26 */ int_constant("ConsoleColor.Red", 31),
    /* 27 */ int_constant("ConsoleColor.Green", 32),
    /* 28 */ int_constant("ConsoleColor.Blue", 34),
    /* 29 */ int_constant("ConsoleColor.Yellow", 33),
    /* 30 */ int_constant("ConsoleColor.Cyan", 36),
};

}  // namespace

NativeModule MODULE_CONSOLE = native_module<MODULE_NUMBER_CONSOLE, rows>("Console");

}  // namespace tarvik
