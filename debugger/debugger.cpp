#include "debugger/debugger.h"

#include <cstdio>
#include <cstring>

#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/string.h"
#include "runtime/seams.h"
#include "runtime/values/settings.h"

namespace tarvik {

DebuggerState debugger = {0, STEP_NONE, 0, 0, {}, 0, 1, 0, 0};

namespace {

// The front end's two entry points (see set_stop_handler and set_pause_poll).
StopHandler stop_handler = nullptr;
PausePoll pause_poll = nullptr;

void no_exit_notice(i32) {}

// A stop: the front end decides when the program goes on.
void stop_at(CallFrame* frame, u32 kind, const char* text) {
    if (stop_handler) stop_handler(frame, kind, text);
}

// The fiber whose lines a step follows, and how deep it is.
void current_fiber_position(u32* id, i32* frame_count) {
    *id = current_fiber ? current_fiber->id : 0;
    *frame_count = current_fiber ? current_fiber->frame_count : 0;
}

// Drops every leading "./" or ".\" (in any mix, repeatedly).
const char* skip_dot_separators(const char* text) {
    while (text[0] == '.' && (text[1] == '/' || text[1] == '\\')) text += 2;
    return text;
}

// Whether `shorter` is the tail of `longer` that begins at its start or after a separator.
bool is_path_tail(const char* shorter, size_t n, const char* longer, size_t m) {
    if (n > m || memcmp(longer + (m - n), shorter, n) != 0) return false;
    if (n == m) return true;
    const char before = longer[m - n - 1];
    return before == '/' || before == '\\';
}

}  // namespace

void install_debugger(StopHandler front_end) {
    seams.debugger = {debug_line_hook, debugger_stop, post_mortem, no_exit_notice};
    stop_handler = front_end;
}

void set_stop_handler(StopHandler handler) { stop_handler = handler; }

void set_pause_poll(PausePoll poll) {
    pause_poll = poll;
    refresh_hook_flag();
}

void arm_debugger() {
    debugger.stop_at_entry = 1;
    debug_hook_enabled = 1;
}

void reset_debugger_state() {
    debugger = {0, STEP_NONE, 0, 0, {}, 0, 1, 0, 0};
    debug_hook_enabled = 0;
}

const char* frame_function_text(const CallFrame* frame) {
    return frame && frame->function_name ? frame->function_name : "<anon>";
}

const char* frame_file_text(const CallFrame* frame) {
    return frame && frame->chunk && frame->chunk->file_name ? frame->chunk->file_name : "<unknown>";
}

u32 frame_line(const CallFrame* frame) { return frame && frame->line != LINE_NONE ? frame->line : 0; }

void refresh_hook_flag() {
    bool armed = debugger.step_mode != STEP_NONE || debugger.stop_at_entry != 0 || pause_poll != nullptr;
    for (i32 i = 0; !armed && i < debugger.breakpoint_count; i++) armed = debugger.breakpoints[i].enabled != 0;
    debug_hook_enabled = armed ? 1 : 0;
}

void print_jit_note() {
    if (debugger.jit_note_printed || !settings.jit_enabled) return;
    debugger.jit_note_printed = 1;
    printf("note: --jit is on, so stepping and line breakpoints do not reach JIT-compiled functions (run "
           "with --debug to disable the JIT)\n");
}

void start_stepping(u32 mode) {
    debugger.step_mode = mode == STEP_INTO ? STEP_INTO : mode == STEP_OVER ? STEP_OVER : STEP_OUT;
    current_fiber_position(&debugger.step_fiber_id, &debugger.step_frame_count);
    debug_hook_enabled = 1;
    print_jit_note();
}

void finish_frame() { start_stepping(STEP_OUT); }

void continue_execution() {
    debugger.step_mode = STEP_NONE;
    refresh_hook_flag();
}

bool breakpoint_file_matches(const char* breakpoint_file, const char* chunk_file) {
    if (breakpoint_file == nullptr || breakpoint_file[0] == '\0') return true;
    if (chunk_file == nullptr) return false;
    const char* bp = skip_dot_separators(breakpoint_file);
    const char* file = skip_dot_separators(chunk_file);
    const size_t n = strlen(bp), m = strlen(file);
    if (n == 0 || m == 0) return false;
    if (n <= m && is_path_tail(bp, n, file, m)) return true;
    return m <= n && is_path_tail(file, m, bp, n);
}

u32 add_breakpoint(const char* file, i64 line) {
    if (debugger.breakpoint_count >= MAX_BREAKPOINTS || line < 1 || line > BREAKPOINT_MAX_LINE) return 0;
    BreakpointEntry& entry = debugger.breakpoints[debugger.breakpoint_count];
    memset(&entry, 0, sizeof entry);
    entry.id = debugger.next_breakpoint_id++;
    entry.line = u32(line);
    entry.enabled = 1;
    if (file) {
        const size_t length = strlen(file);
        if (length >= BREAKPOINT_FILE_SIZE) return 0;  // the id stays used
        memcpy(entry.file, file, length + 1);
    }
    debugger.breakpoint_count++;
    refresh_hook_flag();
    return entry.id;
}

bool delete_breakpoint(u32 id) {
    for (i32 i = 0; i < debugger.breakpoint_count; i++) {
        if (debugger.breakpoints[i].id != id) continue;
        memmove(&debugger.breakpoints[i], &debugger.breakpoints[i + 1],
                sizeof(BreakpointEntry) * size_t(debugger.breakpoint_count - i - 1));
        debugger.breakpoint_count--;
        refresh_hook_flag();
        return true;
    }
    return false;
}

void delete_all_breakpoints() {
    debugger.breakpoint_count = 0;
    refresh_hook_flag();
}

void delete_breakpoints_of(const char* path) {
    i32 kept = 0;
    for (i32 i = 0; i < debugger.breakpoint_count; i++) {
        const BreakpointEntry& entry = debugger.breakpoints[i];
        if (breakpoint_file_matches(entry.file, path) || breakpoint_file_matches(path, entry.file)) continue;
        if (kept != i) debugger.breakpoints[kept] = entry;
        kept++;
    }
    debugger.breakpoint_count = kept;
    refresh_hook_flag();
}

const BreakpointEntry* breakpoint_table(i32* count) {
    *count = debugger.breakpoint_count;
    return debugger.breakpoints;
}

const BreakpointEntry* find_breakpoint(u32 id) {
    for (i32 i = 0; i < debugger.breakpoint_count; i++)
        if (debugger.breakpoints[i].id == id) return &debugger.breakpoints[i];
    return nullptr;
}

bool function_first_line(const Chunk* chunk, const char** file, u32* line) {
    if (chunk == nullptr || chunk->code == nullptr || chunk->code_length == 0) return false;
    *file = nullptr;
    *line = 0;
    const u8* code = chunk->code;
    const u32 n = chunk->code_length;
    for (u32 at = 0; at < n;) {
        const u32 size = instruction_length(code, n, at);
        if (size == 0) return false;
        const bool whole = u64(at) + 3 <= n;
        if (code[at] == OP_FILENAME && whole) {
            const u16 index = read_u16_le(code + at + 1);
            if (index < chunk->constant_count && is_string(chunk->constants[index]))
                *file = string_chars(chunk->constants[index]);
        } else if (code[at] == OP_LINE && whole) {
            *line = read_u16_le(code + at + 1);
            return true;
        }
        at += size;
    }
    return false;
}

void debug_line_hook(CallFrame* frame) {
    if (frame == nullptr || debugger.prompt_active) return;
    if (pause_poll && pause_poll()) {
        continue_execution();
        stop_at(frame, STOP_PAUSE, "Paused");
        return;
    }
    const u32 line = frame_line(frame);
    const char* chunk_file = frame->chunk ? frame->chunk->file_name : nullptr;
    BreakpointEntry* hit = nullptr;
    for (i32 i = 0; i < debugger.breakpoint_count; i++) {
        BreakpointEntry& entry = debugger.breakpoints[i];
        if (!entry.enabled || entry.line != line || !breakpoint_file_matches(entry.file, chunk_file)) continue;
        entry.hits++;
        hit = &entry;
        break;
    }
    if (debugger.stop_at_entry && frame->function_name && strcmp(frame->function_name, "Main") == 0) {
        debugger.stop_at_entry = 0;
        continue_execution();
        stop_at(frame, STOP_ENTRY, "Entry");
        return;
    }
    if (hit) {
        char text[48];
        snprintf(text, sizeof text, "Breakpoint %u", hit->id);
        continue_execution();
        stop_at(frame, STOP_BREAKPOINT, text);
        return;
    }
    if (current_fiber == nullptr || debugger.step_mode == STEP_NONE || current_fiber->id != debugger.step_fiber_id)
        return;
    const i32 depth = current_fiber->frame_count;
    const bool stop = debugger.step_mode == STEP_INTO ||
                      (debugger.step_mode == STEP_OVER && depth <= debugger.step_frame_count) ||
                      (debugger.step_mode == STEP_OUT && depth < debugger.step_frame_count);
    if (!stop) return;
    continue_execution();
    stop_at(frame, STOP_STEP, "Step");
}

void debugger_stop(CallFrame* frame, u32 kind, const char* text) {
    continue_execution();
    stop_at(frame, kind, text);
}

void post_mortem(CallFrame* frame, Value exception) {
    debugger.stop_at_entry = 0;
    continue_execution();
    char text[48];
    if (exception == NULL_VALUE) {
        snprintf(text, sizeof text, "Unhandled exception");
    } else {
        const bool has_members = is_ptr(exception) && (as_cell(exception)->type == TYPE_EXCEPTION ||
                                                       as_cell(exception)->type == TYPE_OBJECT ||
                                                       as_cell(exception)->type == TYPE_INSTANCE);
        const Value code = has_members ? get_member_by_hash(exception, HASH_CODE) : NULL_VALUE;
        snprintf(text, sizeof text, "Unhandled exception: code %lld",
                 (long long)(code == NULL_VALUE ? -1 : exception_code_value(code)));
    }
    stop_at(frame, STOP_EXCEPTION, text);
    // The program ends now whatever closed the stop: a step asked for there has nothing to
    // step through (destructors may still run on the way out).
    continue_execution();
}

}  // namespace tarvik
