#include "debugger/prompt.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "debugger/debugger.h"
#include "debugger/variables.h"
#include "platform/raw_console.h"
#include "jit/ir.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/errors/exit_status.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/object_table.h"
#include "runtime/seams.h"
#include "runtime/semantics/convert.h"
#include "runtime/values/settings.h"

namespace tarvik {

namespace {

constexpr u32 INPUT_LINE_SIZE = 512;       // a longer line is read in pieces
constexpr u32 BREAKPOINT_SPEC_SIZE = 288;  // specs are cut to 287 characters
constexpr u32 SOURCE_LINE_SIZE = 1024;     // a longer source line is listed in pieces
constexpr u32 EXIT_STATUS_DEBUGGER_QUIT = 5;

// The state of the prompt that is open (or of the last one).
CallFrame* stopped_frame = nullptr;
u32 stopped_kind = STOP_BREAKPOINT;
// Set by `q`: the program is ending as the user asked, and no later stop opens the prompt (the
// exit's destructors still run, and may meet breakpoints or fail).
bool quit_given = false;
i32 selected_frame_level = 0;
// "s", "n" or "finish": what an empty command line repeats; empty before the first step.
char last_step_command[8] = "";

const char* const FIBER_STATE_NAMES[] = {"new", "running", "suspended", "finished", "wait-io", "yielded", "wait-fiber"};

const char* const HELP_LINES[] = {
    "  s / n              step into / step over one source line",
    "  finish             run until the innermost frame returns",
    "  <enter>            repeat the last step",
    "  b [<file>:]<line>  set a line breakpoint",
    "  delete [<id>]      delete one breakpoint, or all of them",
    "  info               list breakpoints and their hit counts",
    "  bt                 backtrace, innermost frame first",
    "  frame <n>          select frame <n>",
    "  up / down [n]      move <n> frames outward / inward (default 1)",
    "  locals             locals of the selected frame",
    "  p <path>           print a value: name, name.field, name[0]",
    "  list               source around the selected frame",
    "  dis [n]            bytecode around the selected frame, n instructions either side",
    "  dis ir [fn]        JIT IR of the selected frame, or of a named function",
    "  stack              operand stack contents",
    "  fibers             every live fiber, its state and what it waits on",
    "  c                  continue execution",
    "  q                  quit the program",
    "  help               this list",
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The frame the commands look at: counted from the innermost frame of the current fiber,
// else the frame the program stopped in.
CallFrame* selected_frame() {
    FiberRecord* f = current_fiber;
    if (f && f->frames && f->frame_count > selected_frame_level)
        return f->frames[f->frame_count - 1 - selected_frame_level];
    return stopped_frame;
}

void print_frame_line(const char* mark, i32 level, const CallFrame* frame) {
    printf("%s #%-2d %s (%s:%d)\n", mark, level, frame_function_text(frame), frame_file_text(frame),
           int(frame_line(frame)));
}

// "(type) value" of one Value, as locals and p show it.
void print_typed_value(Value v) {
    const DebugValue d = {DEBUG_VALUE_VALUE, v, 0.0, 0};
    printf("(%s) ", debug_type_name(&d));
    print_value(v);
    putchar('\n');
}

const char* file_or_any(const char* file) { return file[0] ? file : "<any file>"; }

void print_breakpoints() {
    i32 count = 0;
    const BreakpointEntry* table = breakpoint_table(&count);
    if (count == 0) {
        printf("no breakpoints\n");
        return;
    }
    for (i32 i = 0; i < count; i++) {
        const BreakpointEntry& b = table[i];
        printf("  %d  %s:%d  hits=%d%s\n", int(b.id), file_or_any(b.file), int(b.line), int(b.hits),
               b.enabled ? "" : "  (disabled)");
    }
}

void print_backtrace() {
    FiberRecord* f = current_fiber;
    if (f == nullptr) {
        printf("no active fiber\n");
        return;
    }
    for (i32 i = 0; i < f->frame_count; i++)
        print_frame_line(i == selected_frame_level ? "->" : "  ", i, f->frames[f->frame_count - 1 - i]);
}

// The locals seen where the frame stands, by register.
void print_locals(const CallFrame* frame) {
    FrameLocal locals[MAX_LOCALS];
    const u32 n = frame_locals(frame, locals);
    if (n == 0) {
        printf("no locals in this frame\n");
        return;
    }
    bool named = false;
    for (u32 i = 0; i < n; i++) {
        const Value v = frame->registers[locals[i].slot];
        named = named || locals[i].name != nullptr;
        printf("  [%d] %-16s = ", int(locals[i].slot), locals[i].name ? locals[i].name : "<unnamed>");
        if (v == NULL_VALUE)
            printf("<empty slot>\n");
        else
            print_typed_value(v);
    }
    if (!named) printf("(no names: chunk compiled with --strip)\n");
}

void print_path(CallFrame* frame, const char* path) {
    if (path[0] == '\0') {
        printf("usage: p <name>[.field][[index]]\n");
        return;
    }
    const char* error = nullptr;
    const DebugValue v = resolve_variable_path(frame, path, &error);
    if (error) {
        printf("%s: %s\n", path, error);
        return;
    }
    printf("%s = ", path);
    switch (v.kind) {
    case DEBUG_VALUE_VALUE: print_typed_value(v.value); break;
    case DEBUG_VALUE_BYTE:
        if (v.byte >= 32 && v.byte <= 126)
            printf("(char) '%c'\n", char(v.byte));
        else
            printf("(char) \\u{%X}\n", v.byte);
        break;
    case DEBUG_VALUE_NUMBER: printf("(float) %g\n", v.number); break;
    default: printf("<unavailable>\n"); break;
    }
}

void list_source(const CallFrame* frame) {
    const char* path = frame_file_text(frame);
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        printf("source not available (%s)\n", path);
        return;
    }
    const u32 current = frame_line(frame);
    const u32 first = current > 5 ? current - 5 : 0;
    char text[SOURCE_LINE_SIZE];
    // A line longer than the buffer arrives in pieces: the pieces are shown one after the other
    // and only the one that ends the line moves on to the next line number.
    bool line_start = true;
    bool shown_open = false;  // a shown line still waits for its end
    for (u32 number = 1; number <= current + 5 && fgets(text, sizeof text, file);) {
        const size_t length = strlen(text);
        const bool line_end = length > 0 && text[length - 1] == '\n';
        if (line_end) text[length - 1] = '\0';
        if (number >= first) {
            if (line_start) printf("%s %4d  ", number == current ? "->" : "  ", int(number));
            fputs(text, stdout);
            if (line_end) putchar('\n');
            shown_open = !line_end;
        }
        line_start = line_end;
        if (line_end) number++;
    }
    if (shown_open) putchar('\n');  // the file's last line has no line feed
    fclose(file);
}

// A function value in scope with a body, or null.
const Chunk* function_chunk(Value v) {
    if (!is_cell_of(v, TYPE_FUNCTION) || as_cell(v)->payload == 0) return nullptr;
    return function_record(v)->chunk;
}

void disassemble_at_frame(CallFrame* frame, const char* argument) {
    if (frame == nullptr || frame->chunk == nullptr || frame->chunk->code == nullptr || frame->chunk->code_length == 0) {
        printf("no bytecode for this frame\n");
        return;
    }
    if (strncmp(argument, "ir", 2) == 0 && (argument[2] == '\0' || is_blank(argument[2]))) {
        const char* name = argument + 2;
        while (is_blank(*name)) name++;
        const Chunk* chunk = frame->chunk;
        const char* shown = frame_function_text(frame);
        if (*name) {
            chunk = function_chunk(lookup_variable(frame, name));
            if (chunk == nullptr) {
                printf("%s: no such function in scope\n", name);
                return;
            }
            shown = name;
        }
        if (chunk->jit_ir == nullptr || chunk->jit_ir_length == 0) {
            printf("%s has no JIT IR (not JIT-eligible - a function containing a breakpoint never is)\n", shown);
            return;
        }
        printf("JIT IR for %s:\n", shown);
        dump_jit_ir(chunk->jit_ir, chunk->jit_ir_length, u8(chunk->jit_register_count), stdout, "  ");
        return;
    }
    u32 window = 12;
    if (argument[0] != '\0') {
        const long n = strtol(argument, nullptr, 10);
        if (n < 1) {
            printf("usage: dis [<instructions>|ir]\n");
            return;
        }
        window = n > 64 ? 128 : u32(2 * n);
    }
    const u32 at = frame_current_instruction(frame);
    printf("bytecode at ip=%u in %s:\n", at, frame_function_text(frame));
    disassemble_window(frame->chunk, i32(at), window);
}

void print_operand_stack() {
    const u32 depth = operand_stack.base ? operand_stack.depth : 0;
    printf("operand stack (depth %u):\n", depth);
    for (u32 i = depth; i-- > 0;) {
        printf(" %p  [%d] Value=", reinterpret_cast<void*>(operand_stack.base[i]), int(i));
        print_value(operand_stack.base[i]);
        putchar('\n');
    }
}

void print_fiber(const FiberRecord* f, bool is_current) {
    const char* state = f->state < 7 ? FIBER_STATE_NAMES[f->state] : "?";
    printf("%s #%-3u %-11s frames=%-3d", is_current ? "->" : "  ", f->id, state, int(f->frame_count));
    const CallFrame* top = fiber_top_frame(const_cast<FiberRecord*>(f));
    if (top)
        printf("  %s (%s:%d)", frame_function_text(top), frame_file_text(top), int(frame_line(top)));
    else
        printf("  <no frames>");
    if (f->state == FIBER_STATE_WAIT_FIBER && f->awaited)
        printf("  waiting on fiber %u", f->awaited->id);
    else if (f->wait_mask != 0)
        printf("  waiting on events 0x%llx", (unsigned long long)f->wait_mask);
    else if (f->wake_time > 0.0)
        printf("  sleeping");
    if (f->mailbox_count > 0) printf("  mailbox=%u", unsigned(f->mailbox_count));
    putchar('\n');
}

void print_fibers() {
    bool printed = false;
    if (current_fiber) {
        print_fiber(current_fiber, true);
        printed = true;
    }
    if (fiber_table) {
        for (u32 i = 0; i < fiber_table->capacity; i++) {
            const ObjectSlot& slot = fiber_table->slots[i];
            if (slot.state != SLOT_USED || !is_fiber(slot.value)) continue;
            const FiberRecord* f = fiber_record(slot.value);
            if (f == current_fiber) continue;
            print_fiber(f, false);
            printed = true;
        }
    }
    if (!printed) printf("no live fibers\n");
}

// A number argument of the frame and delete commands: base 10, 0 when it has no digits, and
// held to +-2^62 so that no level arithmetic on it can overflow (any such value names no
// frame and no breakpoint).
i64 number_argument(const char* argument) {
    constexpr long long LIMIT = 1LL << 62;
    const long long n = strtoll(argument, nullptr, 10);
    return n < -LIMIT ? -LIMIT : n > LIMIT ? LIMIT : n;
}

void select_frame(i64 level) {
    FiberRecord* f = current_fiber;
    if (f == nullptr) {
        if (level != 0) {
            printf("no frame at that level (0-%d)\n", 0);
            return;
        }
        selected_frame_level = 0;
        print_frame_line("->", 0, stopped_frame);
        return;
    }
    if (level < 0 || level > f->frame_count - 1) {
        printf("no frame at that level (0-%d)\n", int(f->frame_count - 1));
        return;
    }
    selected_frame_level = i32(level);
    print_frame_line("->", level, f->frames[f->frame_count - 1 - level]);
}

// A decimal line number: optional leading white space, one optional sign, digits and nothing
// after them; false for anything else. Values out of range are left to add_breakpoint.
bool parse_line_number(const char* text, i64* line) {
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) p++;
    if (*p == '+' || *p == '-') p++;
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    errno = 0;
    char* end = nullptr;
    const long long value = strtoll(text, &end, 10);
    if (end == nullptr || *end != '\0' || errno == ERANGE) return false;
    *line = value;
    return true;
}

// Reports a new breakpoint, or the failure to set one.
void report_breakpoint(u32 id, const char* argument, bool by_function) {
    const BreakpointEntry* b = id ? find_breakpoint(id) : nullptr;
    if (b == nullptr) {
        printf(by_function ? "cannot set a breakpoint in '%s'\n" : "cannot set a breakpoint at '%s'\n", argument);
        return;
    }
    if (by_function)
        printf("breakpoint %d at %s:%d (%s)\n", int(b->id), file_or_any(b->file), int(b->line), argument);
    else
        printf("breakpoint %d at %s:%d\n", int(b->id), file_or_any(b->file), int(b->line));
    print_jit_note();
}

void breakpoint_command(const char* argument) {
    char spec[BREAKPOINT_SPEC_SIZE];
    if (argument[0] == '\0') {
        printf("usage: b [<file>:]<line> | b <function>\n");
        return;
    }
    if (strchr(argument, ':')) {
        snprintf(spec, sizeof spec, "%s", argument);
        report_breakpoint(set_breakpoint_from_spec(spec), argument, false);
        return;
    }
    if (argument[0] >= '0' && argument[0] <= '9') {
        snprintf(spec, sizeof spec, "%s:%s", frame_file_text(selected_frame()), argument);
        report_breakpoint(set_breakpoint_from_spec(spec), argument, false);
        return;
    }
    const char* error = nullptr;
    const DebugValue v = resolve_variable_path(selected_frame(), argument, &error);
    const Chunk* chunk = v.kind == DEBUG_VALUE_VALUE ? function_chunk(v.value) : nullptr;
    if (chunk == nullptr) {
        printf("%s: not a function in scope\n", argument);
        return;
    }
    const char* file = nullptr;
    u32 line = 0;
    if (!function_first_line(chunk, &file, &line)) {
        printf("%s: no line information (compiled with --strip)\n", argument);
        return;
    }
    report_breakpoint(add_breakpoint(file, line), argument, true);
}

void delete_command(const char* argument) {
    if (argument[0] == '\0') {
        delete_all_breakpoints();
        printf("all breakpoints deleted\n");
        return;
    }
    const i64 id = number_argument(argument);
    if (id <= 0 || id > i64(UINT32_MAX) || !delete_breakpoint(u32(id))) {
        printf("no breakpoint %lld\n", (long long)id);
        return;
    }
    printf("breakpoint %lld deleted\n", (long long)id);
}

// The argument of up and down: a count, 1 when none is given.
i64 frame_steps(const char* argument) { return argument[0] ? number_argument(argument) : 1; }

void step_command(u32 mode, const char* word) {
    if (mode == STEP_OUT)
        finish_frame();
    else
        start_stepping(mode);
    snprintf(last_step_command, sizeof last_step_command, "%s", word);
}

bool is_word(const char* word, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (strcmp(word, name) == 0) return true;
    return false;
}

}  // namespace

u32 set_breakpoint_from_spec(const char* spec) {
    if (spec == nullptr || spec[0] == '\0') return 0;
    const char* colon = strrchr(spec, ':');
    i64 line = 0;
    if (!parse_line_number(colon ? colon + 1 : spec, &line) || line < 1 || line > BREAKPOINT_MAX_LINE) return 0;
    if (colon == nullptr) return add_breakpoint(nullptr, line);
    char file[BREAKPOINT_SPEC_SIZE];
    snprintf(file, sizeof file, "%.*s", int(colon - spec), spec);
    // A file part too long for the table still reaches it (cut just past the longest one it
    // takes), so that it is refused as every over-long file is, its id used up.
    return add_breakpoint(file, line);
}

bool run_debugger_command(CallFrame* stopped, const char* input) {
    stopped_frame = stopped;
    char line[INPUT_LINE_SIZE];
    snprintf(line, sizeof line, "%s", input);
    size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    // A command file written with CR LF line ends reads like one with LF.
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    char* p = line;
    while (is_blank(*p)) p++;
    if (*p == '\0') {
        if (last_step_command[0] == '\0') return false;
        snprintf(line, sizeof line, "%s", last_step_command);
        p = line;
    }
    char* word = p;
    while (*p && !is_blank(*p)) p++;
    if (*p) *p++ = '\0';
    while (is_blank(*p)) p++;
    char* argument = p;
    char* end = argument + strlen(argument);
    while (end > argument && is_blank(end[-1])) *--end = '\0';

    if (is_word(word, {"c", "cont", "continue"})) return true;
    if (is_word(word, {"q", "quit"})) {
        // As VM.Exit: the exit's destructors run, each once, and every run and native on the
        // way lets go of what it holds; nothing stops the program again meanwhile. At the
        // post-mortem stop the raise goes on to the end itself.
        quit_given = true;
        debugger.stop_at_entry = 0;
        delete_all_breakpoints();
        continue_execution();
        flush_stdout();
        quit_program(EXIT_STATUS_DEBUGGER_QUIT, stopped_kind == STOP_EXCEPTION);
        return true;
    }
    if (is_word(word, {"s", "step"})) {
        step_command(STEP_INTO, "s");
        return true;
    }
    if (is_word(word, {"n", "next"})) {
        step_command(STEP_OVER, "n");
        return true;
    }
    if (is_word(word, {"finish", "fin"})) {
        step_command(STEP_OUT, "finish");
        return true;
    }
    if (is_word(word, {"help", "h", "?"})) {
        for (const char* text : HELP_LINES) printf("%s\n", text);
    } else if (is_word(word, {"b", "break"})) {
        breakpoint_command(argument);
    } else if (is_word(word, {"delete", "d"})) {
        delete_command(argument);
    } else if (is_word(word, {"info"})) {
        print_breakpoints();
    } else if (is_word(word, {"bt", "backtrace", "where"})) {
        print_backtrace();
    } else if (is_word(word, {"locals"})) {
        print_locals(selected_frame());
    } else if (is_word(word, {"p", "print"})) {
        print_path(selected_frame(), argument);
    } else if (is_word(word, {"l", "list"})) {
        list_source(selected_frame());
    } else if (is_word(word, {"dis", "disas"})) {
        disassemble_at_frame(selected_frame(), argument);
    } else if (is_word(word, {"stack"})) {
        print_operand_stack();
    } else if (is_word(word, {"fibers"})) {
        print_fibers();
    } else if (is_word(word, {"frame", "f"})) {
        select_frame(argument[0] ? number_argument(argument) : selected_frame_level);
    } else if (is_word(word, {"up"})) {
        select_frame(selected_frame_level + frame_steps(argument));
    } else if (is_word(word, {"down"})) {
        select_frame(selected_frame_level - frame_steps(argument));
    } else {
        printf("unknown command '%s' (try 'help')\n", word);
    }
    return false;
}

void debugger_prompt(CallFrame* frame, u32 kind, const char* text) {
    if (debugger.prompt_active || quit_given) return;
    if (kind == STOP_EXCEPTION) printf("(post-mortem: the program cannot resume; `c` and `q` both exit)\n");
    printf("\n[%s] %s (%s:%d)", text, frame_function_text(frame), frame_file_text(frame), int(frame_line(frame)));
    if (current_fiber) printf(" [fiber %u]", current_fiber->id);
    putchar('\n');
    if (!settings.debugger_enabled && !console_is_tty(0)) {
        printf("(not a terminal - continuing; use --debug to open the prompt)\n");
        flush_stdout();
        return;
    }
    debugger.prompt_active = 1;
    selected_frame_level = 0;
    stopped_frame = frame;
    stopped_kind = kind;
    char line[INPUT_LINE_SIZE];
    for (;;) {
        printf("(tdb) ");
        flush_stdout();
        if (fgets(line, sizeof line, stdin) == nullptr) {
            putchar('\n');
            break;
        }
        const bool resume = run_debugger_command(frame, line);
        flush_stdout();
        if (resume) break;
    }
    debugger.prompt_active = 0;
    flush_stdout();
}

}  // namespace tarvik
