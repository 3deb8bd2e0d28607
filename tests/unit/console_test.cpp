// The Console natives, called through their registry entries: output forms, marks, escapes
// only in virtual-terminal mode, line, number, password and key input from standard input,
// and raw mode on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/raw_console.h"
#include "platform/platform.h"
#include "platform/poll.h"
#include "runtime/kinds/array.h"
#include "runtime/natives/builtin_modules.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/diag.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "tests/unit/test_helpers.h"

using namespace tarvik;

namespace {

using test::str;
using test::text_of;

enum ConsoleFn : u32 {
    WRITE = 0, WRITE_LINE, WRITE_LINES, READ_LINE, READ_CHAR, READ_FLOAT, READ_INT, OK, WARN, ERROR,
    KEY_PRESSED, TRY_READ_CHAR, SET_COLOR, SET_BACKGROUND, IS_TTY, SAVE_CURSOR, RESTORE_CURSOR,
    SET_CURSOR, GET_CURSOR, SIZE, READ_PASSWORD, CLEAR, CLEAR_LINE, SET_RAW, READ_KEY,
    COLOR_DEFAULT, COLOR_RED,
};

// The module's own row (the registry's lookup table is filled when the runtime starts).
NativeEntry* console_entry(u32 fn) { return test::native_entry(MODULE_NUMBER_CONSOLE, fn); }

Value call(u32 fn, std::vector<Value> args = {}) {
    NativeEntry* e = console_entry(fn);
    return native_function(e)(args.data(), u32(args.size()));
}

// Standard output of calling fn with args (the call's result is released).
std::string output_of(u32 fn, std::vector<Value> args = {}) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    Value r = call(fn, args);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    release_value(r);
    return out;
}

// Standard input reads the given bytes from now on.
void feed_stdin(const std::string& bytes) {
    std::string path = std::string(testing::TempDir()) + "/h10_console_in_" + std::to_string(getpid());
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    ASSERT_NE(freopen(path.c_str(), "rb", stdin), nullptr);
    unlink(path.c_str());
}

class ConsoleTest : public testing::Test {
protected:
    void SetUp() override { saved_emoji = emoji_enabled; }
    void TearDown() override {
        emoji_enabled = saved_emoji;
        freopen("/dev/null", "rb", stdin);
    }
    int32_t saved_emoji = 0;
};

}  // namespace

TEST_F(ConsoleTest, WriteFormsOfValues) {
    Value arr = new_array(0);
    array_push(arr, make_immediate_int(1), 0);
    array_push(arr, str("x"), 0);
    array_push(arr, nil_value(), 0);
    struct Row {
        u32 fn;
        std::vector<Value> args;
        std::string out;
    };
    const std::vector<Row> rows = {
        {WRITE, {str("a"), make_immediate_int(1), new_float(2.5)}, "a12.5"},
        {WRITE_LINE, {str("a"), str("b")}, "ab\n"},
        {WRITE_LINES, {str("a"), str("b")}, "a\nb\n"},
        {WRITE_LINE, {}, "\n"},
        {WRITE, {str("a\\nb")}, "a\nb"},
        {WRITE, {str("t\\tq\\\"b\\\\e\\x\\")}, "t\tq\"b\\e\\x\\"},
        {WRITE, {nil_value(), make_bool(true), make_bool(false), make_char('z'), make_char(0xE9)}, "niltruefalsez\xC3\xA9"},
        {WRITE, {new_float(7.0 / 3.0), new_float(1e300), make_immediate_int(-42)}, "2.333333333333331e+300-42"},
        {WRITE, {new_int(i64(1) << 62)}, "4611686018427387904"},
        {WRITE_LINE, {arr}, "[1, x, nil]\n"},
        {WRITE, {new_object()}, "{}"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(output_of(row.fn, row.args), row.out);
        for (Value v : row.args) release_value(v);
    }
}

TEST_F(ConsoleTest, MarkedLinesCarryTheirMarkAndBlanks) {
    EXPECT_EQ(output_of(OK, {str("done"), make_immediate_int(3)}), "\xE2\x9C\x85 done 3\n");
    EXPECT_EQ(output_of(WARN, {str("careful")}), "\xE2\x9A\xA0\xEF\xB8\x8F careful\n");
    EXPECT_EQ(output_of(ERROR, {str("bad"), nil_value()}), "\xE2\x9D\x8C bad nil\n");
    EXPECT_EQ(output_of(OK, {}), "\xE2\x9C\x85 \n");
    // The marks are written whatever the terminal mode.
    emoji_enabled = 0;
    EXPECT_EQ(output_of(ERROR, {str("x")}), "\xE2\x9D\x8C x\n");
}

TEST_F(ConsoleTest, ColourAndCursorEscapesOnlyInTerminalMode) {
    struct Row {
        u32 fn;
        std::vector<Value> args;
        std::string vt;  // written in virtual-terminal mode
    };
    const Value red = cell_value(console_entry(COLOR_RED));
    const Value dflt = cell_value(console_entry(COLOR_DEFAULT));
    const std::vector<Row> rows = {
        {SET_COLOR, {dflt}, "\x1b[0m"},
        {SET_COLOR, {red}, "\x1b[31m"},
        {SET_BACKGROUND, {red}, "\x1b[41m"},
        {SET_BACKGROUND, {dflt}, "\x1b[0m"},
        {SET_COLOR, {make_immediate_int(1)}, "\x1b[31m"},
        {SET_COLOR, {make_immediate_int(7)}, "\x1b[37m"},
        {SET_COLOR, {make_immediate_int(8)}, ""},
        {SET_COLOR, {make_immediate_int(37)}, "\x1b[37m"},
        {SET_COLOR, {make_immediate_int(41)}, ""},
        {SET_COLOR, {make_immediate_int(90)}, "\x1b[90m"},
        {SET_COLOR, {make_immediate_int(97)}, "\x1b[97m"},
        {SET_COLOR, {make_immediate_int(100)}, ""},
        {SET_COLOR, {make_immediate_int(-1)}, ""},
        {SET_COLOR, {nil_value()}, ""},
        {SET_BACKGROUND, {make_immediate_int(2)}, "\x1b[42m"},
        {SET_BACKGROUND, {make_immediate_int(36)}, "\x1b[46m"},
        {SET_BACKGROUND, {make_immediate_int(47)}, "\x1b[47m"},
        {SET_BACKGROUND, {make_immediate_int(90)}, ""},
        {SET_BACKGROUND, {make_immediate_int(107)}, "\x1b[107m"},
        {SET_BACKGROUND, {nil_value()}, ""},
        {SAVE_CURSOR, {}, "\x1b[s"},
        {RESTORE_CURSOR, {}, "\x1b[u"},
        {SET_CURSOR, {make_immediate_int(0), make_immediate_int(-5)}, "\x1b[1;1H"},
        {SET_CURSOR, {make_immediate_int(3), make_immediate_int(12)}, "\x1b[3;12H"},
        {SET_CURSOR, {nil_value(), nil_value()}, "\x1b[1;1H"},
    };
    for (int vt : {1, 0}) {
        emoji_enabled = vt;
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << "fn " << row.fn << " vt " << vt);
            EXPECT_EQ(output_of(row.fn, row.args), vt ? row.vt : "");
        }
    }
}

TEST_F(ConsoleTest, ScreenQueriesGiveNilWithoutATerminal) {
    // Under capture standard output is a file.
    fflush(stdout);
    testing::internal::CaptureStdout();
    Value tty = call(IS_TTY);
    Value size = call(SIZE);
    Value cursor = call(GET_CURSOR);
    call(CLEAR);
    call(CLEAR_LINE);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tty, FALSE_VALUE);
    EXPECT_TRUE(is_nil(size));
    EXPECT_TRUE(is_nil(cursor));
    EXPECT_EQ(out, "");
}

TEST_F(ConsoleTest, ReadLineFromPipedInput) {
    feed_stdin("abc\r\n\n\r\n\r\r\nlast");
    std::vector<std::string> want = {"abc", "", "", "", "last"};
    for (const std::string& w : want) {
        Value v = call(READ_LINE);
        EXPECT_EQ(text_of(v), w);
        release_value(v);
    }
    EXPECT_TRUE(is_nil(call(READ_LINE)));
    EXPECT_TRUE(is_nil(call(READ_LINE)));
}

TEST_F(ConsoleTest, ReadLineGrowsPastItsFirstBuffer) {
    std::string line(1000, 'q');
    feed_stdin(line + "\nnext\n");
    Value v = call(READ_LINE);
    EXPECT_EQ(text_of(v), line);
    release_value(v);
    v = call(READ_LINE);
    EXPECT_EQ(text_of(v), "next");
    release_value(v);
}

// Lines of every length around the stream's buffer refills, CR LF ends, a NUL byte, a line
// far longer than the line buffer kept between calls, and ReadChar and ReadInt between them:
// every reader starts exactly where the last one stopped, and the last line needs no line feed.
TEST_F(ConsoleTest, ReadLineKeepsEveryByteBetweenRefillsAndOtherReaders) {
    struct Step {
        u32 fn;
        std::string line;  // READ_LINE: the line; READ_CHAR: the char; READ_INT: the digits
    };
    std::vector<Step> steps;
    std::string input;
    for (int i = 0; i < 1500; i++) {
        std::string line(size_t(i * 37 % 301), char('a' + i % 26));
        if (i % 11 == 0) line += std::string("x\0y", 3);
        steps.push_back({READ_LINE, line});
        input += line + (i % 5 == 0 ? "\r\n" : "\n");
        if (i % 97 == 0) {
            steps.push_back({READ_CHAR, "#"});
            steps.push_back({READ_INT, std::to_string(i)});
            input += "#" + std::to_string(i) + "\n";
        }
        if (i == 700) {
            const std::string huge(200000, 'h');
            steps.push_back({READ_LINE, huge});
            input += huge + "\n";
        }
    }
    steps.push_back({READ_LINE, "last line"});
    input += "last line";
    feed_stdin(input);
    for (size_t k = 0; k < steps.size(); k++) {
        SCOPED_TRACE(k);
        const Step& st = steps[k];
        Value v = call(st.fn);
        if (st.fn == READ_LINE) {
            ASSERT_TRUE(is_string(v));
            EXPECT_EQ(std::string(string_chars(v), string_length(v)), st.line);
        } else if (st.fn == READ_CHAR) {
            EXPECT_EQ(v, make_char(u32(u8(st.line[0]))));
        } else {
            EXPECT_EQ(v, make_immediate_int(std::stoll(st.line)));
        }
        release_value(v);
    }
    EXPECT_TRUE(is_nil(call(READ_LINE)));
}

TEST_F(ConsoleTest, ReadIntFromPipedInput) {
    feed_stdin(
        "  42  \n"
        "42abc\n"
        "99999999999999999999\n"
        "1152921504606846976\n"
        "-7\r\n"
        "x\n"
        "\n"
        "1234567890123456789012345678901234\n");
    EXPECT_EQ(call(READ_INT), make_immediate_int(42));
    EXPECT_TRUE(is_nil(call(READ_INT)));
    EXPECT_TRUE(is_nil(call(READ_INT)));
    Value big = call(READ_INT);
    ASSERT_TRUE(is_int(big));
    EXPECT_FALSE(is_immediate_int(big));  // 2^60 lives in a cell
    EXPECT_EQ(int_of(big), i64(1) << 60);
    release_value(big);
    EXPECT_EQ(call(READ_INT), make_immediate_int(-7));
    EXPECT_TRUE(is_nil(call(READ_INT)));
    EXPECT_TRUE(is_nil(call(READ_INT)));
    // 31 bytes are read at once (a number beyond 64 bits); the rest is the next line.
    EXPECT_TRUE(is_nil(call(READ_INT)));
    EXPECT_EQ(call(READ_INT), make_immediate_int(234));
    EXPECT_TRUE(is_nil(call(READ_INT)));  // end of input
}

TEST_F(ConsoleTest, ReadFloatAndReadChar) {
    feed_stdin("2.5\ninf\n1e400\n3.5x\n0x1p3\nab");
    Value v = call(READ_FLOAT);
    ASSERT_TRUE(is_float(v));
    EXPECT_EQ(float_of(v), 2.5);
    release_value(v);
    v = call(READ_FLOAT);
    ASSERT_TRUE(is_float(v));
    EXPECT_TRUE(std::isinf(float_of(v)));
    release_value(v);
    EXPECT_TRUE(is_nil(call(READ_FLOAT)));
    EXPECT_TRUE(is_nil(call(READ_FLOAT)));
    v = call(READ_FLOAT);
    ASSERT_TRUE(is_float(v));
    EXPECT_EQ(float_of(v), 8.0);
    release_value(v);
    EXPECT_EQ(call(READ_CHAR), make_char('a'));
    EXPECT_EQ(call(READ_CHAR), make_char('b'));
    EXPECT_EQ(call(READ_CHAR), make_char(0xFFFFFFFFu));
}

TEST_F(ConsoleTest, ReadPasswordCutsTheLineAndEchoesANewline) {
    feed_stdin("secret\r\nrest\n");
    fflush(stdout);
    testing::internal::CaptureStdout();
    Value v = call(READ_PASSWORD);
    Value w = call(READ_PASSWORD);
    Value x = call(READ_PASSWORD);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\n\n");
    EXPECT_EQ(text_of(v), "secret");
    EXPECT_EQ(text_of(w), "rest");
    EXPECT_EQ(text_of(x), "");  // end of input gives the empty text, never nil
    release_value(v);
    release_value(w);
    release_value(x);
}

namespace {

struct Key {
    std::string key;
    u32 code;
    bool special;
};

Key read_key() {
    Value k = call(READ_KEY);
    if (is_nil(k)) return {"<nil>", 0, false};
    Key out{text_of(get_member_by_hash(k, hash_cstring("Key"))),
            immediate_char(get_member_by_hash(k, hash_cstring("Char"))),
            get_member_by_hash(k, hash_cstring("IsSpecial")) == TRUE_VALUE};
    release_value(k);
    return out;
}

}  // namespace

TEST_F(ConsoleTest, ReadKeyDecodesKeysIntoNamesAndCodes) {
    static const char keys[] = "\x1b[24~" "a" "\x1b[A" "\x1bOP" "\x1b[3~" "\x1b[H" "\x1b[6~" "\x7f" "\b" "\r"
                               "\n" "\t" "\x00\x86" "\xE0\x86" "\xE0\x48" "\x00\x3B" "\x1b[99~" "\x1b" "Z" "\x1b";
    feed_stdin(std::string(keys, sizeof keys - 1));
    const std::vector<Key> want = {
        {"F12", 0, true},     {"a", 'a', false},     {"Up", 0, true},       {"F1", 0, true},
        {"Delete", 0, true},  {"Home", 0, true},     {"PageDown", 0, true}, {"Backspace", 8, false},
        {"Backspace", 8, false}, {"Enter", 10, false}, {"Enter", 10, false}, {"Tab", 9, false},
        {"F12", 0, true},     {"0x86", 0, true},     {"Up", 0, true},       {"F1", 0, true},
        // An unknown sequence comes through byte by byte.
        {"Escape", 27, false}, {"[", '[', false},    {"9", '9', false},     {"9", '9', false},
        {"~", '~', false},
        // An escape followed by another key is an escape and that key.
        {"Escape", 27, false}, {"Z", 'Z', false},
        // A lone escape at the end.
        {"Escape", 27, false},
    };
    for (size_t i = 0; i < want.size(); i++) {
        Key k = read_key();
        EXPECT_EQ(k.key, want[i].key) << i;
        EXPECT_EQ(k.code, want[i].code) << i;
        EXPECT_EQ(k.special, want[i].special) << i;
    }
    EXPECT_EQ(read_key().key, "<nil>");
    EXPECT_EQ(call(KEY_PRESSED), FALSE_VALUE);
    EXPECT_TRUE(is_nil(call(TRY_READ_CHAR)));
}

TEST_F(ConsoleTest, KeyPressedAndTryReadChar) {
    feed_stdin("xy");
    EXPECT_EQ(call(KEY_PRESSED), TRUE_VALUE);
    EXPECT_EQ(call(TRY_READ_CHAR), make_char('x'));
    EXPECT_EQ(call(READ_CHAR), make_char('y'));  // the key test did not consume it
    EXPECT_EQ(call(KEY_PRESSED), FALSE_VALUE);
}

TEST_F(ConsoleTest, KeyReaderOverAPipeWaitsForTheRestOfASequence) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* in = fdopen(fds[0], "rb");
    KeyReader reader;
    key_reader_init(&reader, in);
    EXPECT_FALSE(key_reader_kbhit(&reader));  // nothing written yet, no end of input
    ASSERT_EQ(write(fds[1], "\x1b[D\x1b", 4), 4);
    EXPECT_TRUE(key_reader_kbhit(&reader));
    EXPECT_EQ(key_reader_getch(&reader), 224);
    EXPECT_EQ(key_reader_getch(&reader), 75);  // Left
    EXPECT_EQ(key_reader_getch(&reader), 27);  // nothing followed within the wait
    close(fds[1]);
    EXPECT_FALSE(key_reader_kbhit(&reader));
    EXPECT_EQ(key_reader_getch(&reader), -1);
    fclose(in);
}

// A console read's wait: input at hand (read ahead, readable, or the end of input) needs no
// wait, whatever the descriptor watched beside it says; otherwise the wait ends when input comes
// or when that descriptor (an eventfd) turns readable, which it reads back to zero, so that the
// next wait does not end at once again.
TEST_F(ConsoleTest, ConsoleWaitEndsForInputOrTheControlDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* in = fdopen(fds[0], "rb");
    const int control = platform_eventfd_create();
    ASSERT_GE(control, 0);
    auto control_readable = [&] {
        pollfd p{control, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    platform_eventfd_signal(control);
    EXPECT_EQ(console_wait_input(in, control), ConsoleWaitEnd::Control);
    EXPECT_FALSE(control_readable()) << "the control counter was read back";
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    platform_eventfd_signal(control);
    EXPECT_EQ(console_wait_input(in, control), ConsoleWaitEnd::Input);
    EXPECT_TRUE(control_readable()) << "left for a wait that has to wait";
    EXPECT_EQ(getc(in), 'a');
    EXPECT_TRUE(console_stream_buffered(in));  // 'b' read ahead
    EXPECT_EQ(console_wait_input(in, control), ConsoleWaitEnd::Input);
    EXPECT_EQ(getc(in), 'b');
    EXPECT_EQ(console_wait_input(in, control), ConsoleWaitEnd::Control);
    EXPECT_FALSE(control_readable());
    close(fds[1]);
    EXPECT_EQ(console_wait_input(in, control), ConsoleWaitEnd::Input);  // the end of input
    EXPECT_EQ(getc(in), EOF);
    EXPECT_EQ(console_wait_input(in, -1), ConsoleWaitEnd::Input);
    platform_eventfd_close(control);
    fclose(in);
}

namespace {

// A pseudo-terminal whose terminal side stands in for descriptor `fd` while it lives.
struct PtyOn {
    int master = -1, slave = -1, fd, saved = -1;
    explicit PtyOn(int target) : fd(target) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0) return;
        saved = dup(fd);
        dup2(slave, fd);
    }
    bool ok() const { return slave >= 0; }
    ~PtyOn() {
        if (saved >= 0) {
            dup2(saved, fd);
            close(saved);
        }
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
};

tcflag_t local_flags() {
    termios t{};
    tcgetattr(STDIN_FILENO, &t);
    return t.c_lflag;
}

}  // namespace

TEST_F(ConsoleTest, RawModeSavesOnceAndRestoresTheFirstMode) {
    PtyOn pty(STDIN_FILENO);
    ASSERT_TRUE(pty.ok());
    const tcflag_t before = local_flags();
    ASSERT_TRUE(before & ICANON);
    call(SET_RAW, {nil_value()});
    EXPECT_EQ(local_flags(), before);
    call(SET_RAW, {TRUE_VALUE});
    EXPECT_TRUE(console_raw_active());
    EXPECT_EQ(local_flags() & (ICANON | ECHO | ISIG), 0u);
    call(SET_RAW, {TRUE_VALUE});  // does not save the raw mode over the first one
    call(SET_RAW, {FALSE_VALUE});
    EXPECT_FALSE(console_raw_active());
    EXPECT_EQ(local_flags(), before);
    call(SET_RAW, {FALSE_VALUE});
    EXPECT_EQ(local_flags(), before);
}

TEST_F(ConsoleTest, RawModeIsRestoredWhenTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PtyOn pty(STDIN_FILENO);
    ASSERT_TRUE(pty.ok());
    const tcflag_t before = local_flags();
    EXPECT_EXIT(
        {
            call(SET_RAW, {TRUE_VALUE});
            exit(0);
        },
        testing::ExitedWithCode(0), "");
    // The child shared the terminal: its exit put the mode back.
    EXPECT_EQ(local_flags(), before);
}

namespace {

// A key read's wait as a signal handler's reads would use it: echo off for a password read and
// a key read of its own, each putting back the mode it found.
tcflag_t flags_in_wait = 0;
int nested_key = 0;
bool reads_inside_the_wait(FILE*) {
    flags_in_wait = local_flags();
    const bool echo = console_echo_off();
    nested_key = console_getch();
    console_echo_restore(echo);
    return local_flags() == flags_in_wait;
}

bool gives_up(FILE*) { return false; }

}  // namespace

TEST_F(ConsoleTest, ReadsInsideTheWaitOfAKeyReadPutBackTheModesTheyFound) {
    PtyOn pty(STDIN_FILENO);
    ASSERT_TRUE(pty.ok());
    clearerr(stdin);
    const tcflag_t before = local_flags();
    ASSERT_TRUE(before & ICANON);
    ASSERT_EQ(write(pty.master, "ab", 2), 2);
    EXPECT_EQ(console_getch(reads_inside_the_wait), 'b');
    EXPECT_EQ(flags_in_wait & (ICANON | ECHO), 0u) << "the wait runs in the key read's mode";
    EXPECT_EQ(nested_key, 'a');
    EXPECT_EQ(local_flags(), before);
    // A wait that gives the read up: nothing read, the mode put back.
    EXPECT_EQ(console_getch(gives_up), CONSOLE_READ_GIVEN_UP);
    EXPECT_EQ(local_flags(), before);
}

TEST_F(ConsoleTest, ColourIsDecidedByTheTerminalStreams) {
    fflush(stdout);
    fflush(stderr);
    const char* saved_env = getenv("NO_COLOR");
    std::string saved_no_color = saved_env ? saved_env : "";
    int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    const int32_t saved_color = color_enabled;
    unsetenv("NO_COLOR");
    {
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        detect_terminal_output();
        EXPECT_EQ(emoji_enabled, 0);
        EXPECT_EQ(color_enabled, 0);
        Value r = call(SET_COLOR, {make_immediate_int(31)});  // writes nothing in this mode
        EXPECT_TRUE(is_nil(r));
    }
    {
        PtyOn pty(STDERR_FILENO);
        ASSERT_TRUE(pty.ok());
        detect_terminal_output();
        EXPECT_EQ(emoji_enabled, 1);
        EXPECT_EQ(color_enabled, 1);
        setenv("NO_COLOR", "1", 1);
        detect_terminal_output();
        EXPECT_EQ(emoji_enabled, 1);
        EXPECT_EQ(color_enabled, 0);
    }
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    close(null_fd);
    if (saved_env) setenv("NO_COLOR", saved_no_color.c_str(), 1);
    else unsetenv("NO_COLOR");
    color_enabled = saved_color;
}

TEST_F(ConsoleTest, KeysFromATerminalArriveWithoutEnter) {
    PtyOn pty(STDIN_FILENO);
    ASSERT_TRUE(pty.ok());
    clearerr(stdin);
    const tcflag_t before = local_flags();
    ASSERT_TRUE(before & ICANON);
    EXPECT_EQ(call(KEY_PRESSED), FALSE_VALUE);
    // A key typed without Enter: line input would hold it back; the key natives see it.
    ASSERT_EQ(write(pty.master, "q", 1), 1);
    // The terminal hands the key on when it gets to it: asked again until it has (a busy
    // machine may take a while), never for ever.
    Value pressed = FALSE_VALUE;
    for (int tries = 0; tries < 2000 && pressed != TRUE_VALUE; tries++) {
        pressed = call(KEY_PRESSED);
        if (pressed != TRUE_VALUE) usleep(5000);
    }
    EXPECT_EQ(pressed, TRUE_VALUE);
    EXPECT_EQ(call(TRY_READ_CHAR), make_char('q'));
    EXPECT_EQ(local_flags(), before);  // the terminal's mode is back after each key read
    ASSERT_EQ(write(pty.master, "\x1b[B", 3), 3);
    Key k = read_key();
    EXPECT_EQ(k.key, "Down");
    EXPECT_TRUE(k.special);
    EXPECT_EQ(local_flags(), before);
    clearerr(stdin);
}

TEST_F(ConsoleTest, SizeIsTheTerminalWindow) {
    fflush(stdout);
    PtyOn pty(STDOUT_FILENO);
    ASSERT_TRUE(pty.ok());
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 40;
    ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
    Value size = call(SIZE);
    Value tty = call(IS_TTY);
    fflush(stdout);
    ASSERT_TRUE(is_array(size));
    ASSERT_EQ(array_count(size), 2u);
    EXPECT_EQ(array_items(size)[0], make_immediate_int(100));
    EXPECT_EQ(array_items(size)[1], make_immediate_int(40));
    EXPECT_EQ(tty, TRUE_VALUE);
    release_value(size);
}

TEST_F(ConsoleTest, GetCursorAsksTheTerminal) {
    // The query needs a controlling terminal: a child in its own session takes the pty.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave_name = ptsname(master);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The answer a terminal gives, row 5, column 10 (1-based), is typed ahead, before the
    // child exists: the query waits only a moment for it, which a busy machine might not give
    // this process to write it in once the child runs. It waits in the terminal until the
    // child reads it.
    ASSERT_EQ(write(master, "\x1b[5;10R", 7), 7);
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
        if (slave < 0) _exit(2);
        dup2(slave, STDOUT_FILENO);
        Value cursor = call(GET_CURSOR);
        long cols = -1, rows = -1;
        if (!is_nil(cursor)) {
            cols = long(immediate_int(get_member_by_hash(cursor, hash_cstring("Cols"))));
            rows = long(immediate_int(get_member_by_hash(cursor, hash_cstring("Rows"))));
        }
        char text[64];
        int n = snprintf(text, sizeof text, "%ld %ld", cols, rows);
        if (write(report[1], text, size_t(n)) != n) _exit(3);
        _exit(0);
    }
    close(report[1]);
    std::string seen;
    char buf[64];
    for (int tries = 0; tries < 3000 && seen.find("\x1b[6n") == std::string::npos; tries++) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) seen.append(buf, size_t(n));
        }
    }
    EXPECT_NE(seen.find("\x1b[6n"), std::string::npos);
    std::string result;
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) result.append(buf, size_t(n));
    int status = 0;
    waitpid(child, &status, 0);
    close(report[0]);
    close(master);
    EXPECT_EQ(result, "9 4");  // 0-based column and row
}
