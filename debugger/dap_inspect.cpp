// The requests that inspect a stopped program: stack frames, scopes, variables, evaluation
// of paths and disassembly, all on the current fiber. Structured values are expanded through
// variable references that live only for the current stop.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debugger/dap.h"
#include "debugger/debugger.h"
#include "debugger/variables.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/frame.h"

namespace tarvik {

namespace {

constexpr i32 MAX_VARIABLE_HANDLES = 4096;
constexpr u32 HANDLE_PATH_SIZE = 192;  // paths are cut to 191 characters
constexpr i32 FRAME_REFERENCE = 0x40000000;
constexpr u32 MAX_INSTRUCTION_STARTS = 4096;
constexpr u32 VALUE_TEXT_SIZE = 512;

struct VariableHandle {
    i32 level;
    char path[HANDLE_PATH_SIZE];
};

VariableHandle variable_handles[MAX_VARIABLE_HANDLES];
i32 variable_handle_count = 0;
u32 instruction_starts[MAX_INSTRUCTION_STARTS];

// The frame at this level of the current fiber, counted from the innermost; null when none.
CallFrame* frame_at_level(i32 level) {
    FiberRecord* f = current_fiber;
    if (f == nullptr || f->frames == nullptr || level < 0 || level >= f->frame_count) return nullptr;
    return f->frames[f->frame_count - 1 - level];
}

i32 client_line(const CallFrame* frame) {
    const i32 line = i32(frame_line(frame));
    return dap.lines_start_at_1 ? line : line - 1;
}

// A new handle for the path on that level: its reference, 0 when all are taken.
i32 add_handle(i32 level, const char* path) {
    if (variable_handle_count >= MAX_VARIABLE_HANDLES) return 0;
    VariableHandle& h = variable_handles[variable_handle_count++];
    h.level = level;
    snprintf(h.path, sizeof h.path, "%s", path);
    return variable_handle_count;
}

void write_memory_reference(StringBuffer* msg, const char* key, i32 level, u32 offset) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", (u32(level) & 0xFF) << 24 | (offset & 0xFFFFFF));
    json_write_string(msg, key);
    strbuf_append_char(msg, ':');
    json_write_string(msg, text);
}

// One variable object; a value with children gets a handle.
void variable_json(StringBuffer* msg, i32 level, const char* name, const char* path, const DebugValue* value) {
    char text[VALUE_TEXT_SIZE];
    debug_value_text(value, text, sizeof text);
    const u32 children = debug_child_count(value);
    const i32 reference = children >= 1 ? add_handle(level, path) : 0;
    strbuf_append_cstr(msg, "{\"name\":");
    json_write_string(msg, name);
    strbuf_append_cstr(msg, ",\"value\":");
    json_write_string(msg, text);
    strbuf_append_cstr(msg, ",\"type\":");
    json_write_string(msg, debug_type_name(value));
    strbuf_append_char(msg, ',');
    json_write_number(msg, "variablesReference", f64(reference));
    if (children >= 1) {
        strbuf_append_char(msg, ',');
        json_write_number(msg, "indexedVariables", f64(children));
    }
    strbuf_append_char(msg, '}');
}

// The part of a variables list a request asks for: "filter" ("indexed" or "named": only
// children of that sort), "start" (the first to send) and "count" (how many; 0 or none: all
// the rest).
struct VariablesPage {
    bool indexed;  // indexed children are wanted
    bool named;    // named children are wanted
    u32 start;
    u32 count;
};

VariablesPage requested_page(const JsonDoc* doc, i32 arguments) {
    const char* filter = json_member_string(doc, arguments, "filter", "");
    const i32 start = json_number_to_i32(json_member_number(doc, arguments, "start", 0.0));
    const i32 count = json_number_to_i32(json_member_number(doc, arguments, "count", 0.0));
    return VariablesPage{strcmp(filter, "named") != 0, strcmp(filter, "indexed") != 0, start > 0 ? u32(start) : 0,
                         count > 0 ? u32(count) : 0};
}

// A frame's locals where it stands are named variables, listed in register order without the
// empty ones.
void frame_registers_json(StringBuffer* msg, i32 level, const VariablesPage& page) {
    CallFrame* frame = frame_at_level(level);
    if (frame == nullptr || !page.named) return;
    FrameLocal locals[MAX_LOCALS];
    const u32 n = frame_locals(frame, locals);
    u32 listed = 0, sent = 0;
    for (u32 i = 0; i < n && (page.count == 0 || sent < page.count); i++) {
        const Value v = frame->registers[locals[i].slot];
        if (v == NULL_VALUE || listed++ < page.start) continue;
        char slot[24];
        const char* name = locals[i].name;
        if (name == nullptr) {
            snprintf(slot, sizeof slot, "slot%u", locals[i].slot);
            name = slot;
        }
        const DebugValue value = {DEBUG_VALUE_VALUE, v, 0.0, 0};
        if (sent++ > 0) strbuf_append_char(msg, ',');
        variable_json(msg, level, name, name, &value);
    }
}

// The children of a handle's value, which are all announced as indexed variables.
struct ChildList {
    StringBuffer* msg;
    const VariableHandle* handle;
    bool first;
};

void child_json(void* context, u32, const char* name, const DebugValue* child) {
    ChildList* list = static_cast<ChildList*>(context);
    char path[HANDLE_PATH_SIZE];
    snprintf(path, sizeof path, name[0] == '[' ? "%s%s" : "%s.%s", list->handle->path, name);
    if (!list->first) strbuf_append_char(list->msg, ',');
    list->first = false;
    variable_json(list->msg, list->handle->level, name, path, child);
}

void handle_children_json(StringBuffer* msg, i32 reference, const VariablesPage& page) {
    // Copied: expanding the children adds handles, never changes this one.
    const VariableHandle handle = variable_handles[reference - 1];
    CallFrame* frame = frame_at_level(handle.level);
    if (frame == nullptr || !page.indexed) return;
    const char* error = nullptr;
    const DebugValue parent = resolve_variable_path(frame, handle.path, &error);
    if (error || parent.kind != DEBUG_VALUE_VALUE || !is_ptr(parent.value) || parent.value == NIL_VALUE) return;
    ChildList list = {msg, &handle, true};
    debug_visit_children(&parent, page.start, page.count, child_json, &list);
}

// The disassembler's line for one instruction, without its offset tag and trailing blanks.
void instruction_text(Chunk* chunk, u32 offset, char* out, size_t size) {
    out[0] = '\0';
    char line[VALUE_TEXT_SIZE] = "";
    FILE* capture = fmemopen(line, sizeof line, "w");
    if (capture == nullptr) return;
    disassemble_instruction(chunk, offset, capture, &DISASM_DEFAULTS);
    fclose(capture);
    line[sizeof line - 1] = '\0';
    const char* text = line;
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        if (close && close[1] == ' ') text = close + 2;
    }
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' || text[length - 1] == '\r' ||
                          text[length - 1] == '\n'))
        length--;
    snprintf(out, size, "%.*s", int(length), text);
}

}  // namespace

void dap_clear_variable_handles() { variable_handle_count = 0; }

void dap_stack_trace(i32 request_seq) {
    StringBuffer msg;
    if (!dap_begin_message(&msg)) return;
    dap_response_header(&msg, request_seq, "stackTrace", true);
    strbuf_append_cstr(&msg, ",\"body\":{\"stackFrames\":[");
    FiberRecord* f = current_fiber;
    const i32 count = f && f->frames ? f->frame_count : 0;
    for (i32 level = 0; level < count; level++) {
        const CallFrame* frame = frame_at_level(level);
        if (level > 0) strbuf_append_char(&msg, ',');
        strbuf_append_char(&msg, '{');
        json_write_number(&msg, "id", f64(level));
        strbuf_append_cstr(&msg, ",\"name\":");
        json_write_string(&msg, frame_function_text(frame));
        strbuf_append_char(&msg, ',');
        json_write_number(&msg, "line", f64(client_line(frame)));
        strbuf_append_char(&msg, ',');
        json_write_number(&msg, "column", dap.columns_start_at_1 ? 1.0 : 0.0);
        strbuf_append_char(&msg, ',');
        write_memory_reference(&msg, "instructionPointerReference", level, frame_current_instruction(frame));
        strbuf_append_cstr(&msg, ",\"source\":{\"path\":");
        json_write_string(&msg, frame_file_text(frame));
        strbuf_append_cstr(&msg, "}}");
    }
    strbuf_append_cstr(&msg, "],");
    json_write_number(&msg, "totalFrames", f64(count));
    strbuf_append_char(&msg, '}');
    dap_send(&msg);
}

void dap_scopes(i32 request_seq, const JsonDoc* doc, i32 arguments) {
    const i32 frame_id = json_number_to_i32(json_member_number(doc, arguments, "frameId", 0.0));
    StringBuffer msg;
    if (!dap_begin_message(&msg)) return;
    dap_response_header(&msg, request_seq, "scopes", true);
    strbuf_append_cstr(&msg, ",\"body\":{\"scopes\":[{\"name\":\"Locals\",");
    json_write_number(&msg, "variablesReference", f64(frame_id | FRAME_REFERENCE));
    strbuf_append_char(&msg, ',');
    json_write_bool(&msg, "expensive", false);
    strbuf_append_cstr(&msg, "}]}");
    dap_send(&msg);
}

void dap_variables(i32 request_seq, const JsonDoc* doc, i32 arguments) {
    const i32 reference = json_number_to_i32(json_member_number(doc, arguments, "variablesReference", 0.0));
    StringBuffer msg;
    if (!dap_begin_message(&msg)) return;
    dap_response_header(&msg, request_seq, "variables", true);
    strbuf_append_cstr(&msg, ",\"body\":{\"variables\":[");
    const VariablesPage page = requested_page(doc, arguments);
    if (reference >= 0 && (reference & FRAME_REFERENCE) != 0)
        frame_registers_json(&msg, reference & ~FRAME_REFERENCE, page);
    else if (reference >= 1 && reference <= variable_handle_count)
        handle_children_json(&msg, reference, page);
    strbuf_append_cstr(&msg, "]}");
    dap_send(&msg);
}

void dap_evaluate(i32 request_seq, const JsonDoc* doc, i32 arguments) {
    const char* expression = json_member_string(doc, arguments, "expression", "");
    const i32 frame_id = json_number_to_i32(json_member_number(doc, arguments, "frameId", 0.0));
    CallFrame* frame = frame_at_level(frame_id);
    if (frame == nullptr) {
        dap_respond_error(request_seq, "evaluate", "cannot evaluate");
        return;
    }
    const char* error = nullptr;
    const DebugValue value = resolve_variable_path(frame, expression, &error);
    if (error || value.kind == DEBUG_VALUE_NONE) {
        dap_respond_error(request_seq, "evaluate", error ? error : "cannot evaluate");
        return;
    }
    char text[VALUE_TEXT_SIZE];
    debug_value_text(&value, text, sizeof text);
    const i32 reference = debug_child_count(&value) > 0 ? add_handle(frame_id, expression) : 0;
    StringBuffer msg;
    if (!dap_begin_message(&msg)) return;
    dap_response_header(&msg, request_seq, "evaluate", true);
    strbuf_append_cstr(&msg, ",\"body\":{\"result\":");
    json_write_string(&msg, text);
    strbuf_append_cstr(&msg, ",\"type\":");
    json_write_string(&msg, debug_type_name(&value));
    strbuf_append_char(&msg, ',');
    json_write_number(&msg, "variablesReference", f64(reference));
    strbuf_append_char(&msg, '}');
    dap_send(&msg);
}

void dap_disassemble(i32 request_seq, const JsonDoc* doc, i32 arguments) {
    const char* memory = json_member_string(doc, arguments, "memoryReference", "");
    const i64 count = json_number_to_i32(json_member_number(doc, arguments, "instructionCount", 32.0));
    const i64 offset = json_number_to_i32(json_member_number(doc, arguments, "instructionOffset", 0.0));
    const u32 reference = u32(strtoull(memory, nullptr, 0));
    const i32 level = i32(reference >> 24);
    CallFrame* frame = frame_at_level(level);
    Chunk* chunk = frame ? frame->chunk : nullptr;
    if (chunk == nullptr || chunk->code == nullptr || chunk->code_length == 0 || count < 1) {
        dap_respond_error(request_seq, "disassemble", "no bytecode for that frame");
        return;
    }
    u32 starts = 0;
    for (u32 at = 0; at < chunk->code_length && starts < MAX_INSTRUCTION_STARTS;) {
        instruction_starts[starts++] = at;
        const u32 size = instruction_length(chunk->code, chunk->code_length, at);
        if (size == 0) break;
        at += size;
    }
    const u32 low = reference & 0xFFFFFF;
    const u32 target = low != 0 ? low : frame_current_instruction(frame);
    i64 k = 0;
    for (u32 i = 0; i < starts; i++) {
        if (instruction_starts[i] == target) {
            k = i;
            break;
        }
    }
    i64 start = k + offset;
    if (start < 1) start = 0;
    const i64 wanted = count < i64(MAX_INSTRUCTION_STARTS) ? count : i64(MAX_INSTRUCTION_STARTS);
    const i64 end = start + wanted < i64(starts) ? start + wanted : i64(starts);
    StringBuffer msg;
    if (!dap_begin_message(&msg)) return;
    dap_response_header(&msg, request_seq, "disassemble", true);
    strbuf_append_cstr(&msg, ",\"body\":{\"instructions\":[");
    for (i64 j = start; j < end; j++) {
        char text[VALUE_TEXT_SIZE];
        instruction_text(chunk, instruction_starts[j], text, sizeof text);
        if (j > start) strbuf_append_char(&msg, ',');
        strbuf_append_char(&msg, '{');
        write_memory_reference(&msg, "address", level, instruction_starts[j]);
        strbuf_append_cstr(&msg, ",\"instruction\":");
        json_write_string(&msg, text);
        strbuf_append_cstr(&msg, ",\"location\":{\"path\":");
        json_write_string(&msg, frame_file_text(frame));
        strbuf_append_cstr(&msg, "},");
        json_write_number(&msg, "line", f64(client_line(frame)));
        strbuf_append_char(&msg, '}');
    }
    strbuf_append_cstr(&msg, "]}");
    dap_send(&msg);
}

}  // namespace tarvik
