#include "debugger/dap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "debugger/dap_wire.h"
#include "debugger/debugger.h"
#include "platform/loopback_socket.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/object_table.h"
#include "runtime/seams.h"

namespace tarvik {

DapState dap = {-1, -1, 0, 0, 0, 128, 1, 1, 1};

namespace {

constexpr i32 POLL_INTERVAL = 128;
constexpr u32 OUTGOING_CAPACITY = 512;
// While the program runs, a message that has begun must go on arriving: a client that stops
// in the middle of one would otherwise hold the running program in a read. Stopped, or before
// the program starts, waiting for the client is what the program is doing anyway.
constexpr int RUNNING_READ_WAIT_MS = 5000;
// A client that takes no byte of a message for this long has stopped reading: it is dropped,
// in any state, and the program goes on without it instead of waiting for it forever.
constexpr int SEND_STALL_MS = 5000;

// The message read while the program runs, and the one read in the listener or while
// stopped (those two never overlap); one parsed document for each reading loop.
char poll_buffer[DAP_MESSAGE_BUFFER_SIZE];
char wait_buffer[DAP_MESSAGE_BUFFER_SIZE];
JsonDoc poll_doc;
JsonDoc listen_doc;
JsonDoc stopped_doc;

const char* const STOPPED_REASON_NAMES[] = {"entry", "breakpoint", "step", "exception", "pause"};

DapByteSink sink = {nullptr, nullptr};  // none: the client socket

ssize_t read_client(void* context, void* buffer, size_t size, int* error_number) {
    return loopback_recv(*static_cast<i32*>(context), buffer, size, error_number);
}

ssize_t read_client_while_running(void* context, void* buffer, size_t size, int* error_number) {
    const i32 fd = *static_cast<i32*>(context);
    if (!loopback_readable_within(fd, RUNNING_READ_WAIT_MS)) {
        *error_number = ETIMEDOUT;
        return -1;
    }
    return loopback_recv(fd, buffer, size, error_number);
}

// One message from the client into buffer: its length, 0 on any failure.
u64 read_client_message(char* buffer, bool running) {
    DapByteSource source = {&dap.client_socket, running ? read_client_while_running : read_client};
    return dap_read_message_from(&source, buffer);
}

// The client is gone (for this run): no pause can come any more.
void mark_closed() {
    dap.closed = 1;
    set_pause_poll(nullptr);
}

void forget_client() {
    loopback_close(dap.client_socket);
    dap.client_socket = -1;
    set_pause_poll(nullptr);
}

// The debugger's pause poll while the editor is attached: serves what the editor sent, then
// takes its pause request.
bool take_pause_request() {
    dap_poll();
    const bool pause = dap.pause_requested != 0;
    dap.pause_requested = 0;
    return pause;
}

// The debugger's stop handler from the start of the connection on: the stop goes to the
// editor; once it has gone no prompt opens in its place.
void stop_for_editor(CallFrame* frame, u32 kind, const char* text) {
    if (dap_attached()) dap_send_stopped(frame, kind, text);
}

bool send_to_client(const void* bytes, size_t size) {
    if (sink.write) return sink.write(sink.context, bytes, size);
    return loopback_send_all(dap.client_socket, bytes, size, SEND_STALL_MS);
}

void write_event_head(StringBuffer* msg, const char* event) {
    strbuf_append_char(msg, '{');
    json_write_number(msg, "seq", f64(dap.next_seq++));
    strbuf_append_cstr(msg, ",\"type\":\"event\",\"event\":");
    json_write_string(msg, event);
}

void send_plain_event(const char* event) {
    StringBuffer msg;
    if (!dap_begin_message(&msg)) return;
    write_event_head(&msg, event);
    dap_send(&msg);
}

void answer_initialize(i32 seq, const char* command, const JsonDoc* doc, i32 arguments) {
    dap.lines_start_at_1 = json_member_bool(doc, arguments, "linesStartAt1", true) ? 1 : 0;
    dap.columns_start_at_1 = json_member_bool(doc, arguments, "columnsStartAt1", true) ? 1 : 0;
    StringBuffer msg;
    if (dap_begin_message(&msg)) {
        dap_response_header(&msg, seq, command, true);
        strbuf_append_cstr(&msg, ",\"body\":{");
        json_write_bool(&msg, "supportsConfigurationDoneRequest", true);
        strbuf_append_char(&msg, ',');
        json_write_bool(&msg, "supportsEvaluateForHovers", true);
        strbuf_append_char(&msg, ',');
        json_write_bool(&msg, "supportsTerminateRequest", true);
        strbuf_append_char(&msg, ',');
        json_write_bool(&msg, "supportsDisassembleRequest", true);
        strbuf_append_char(&msg, ',');
        json_write_bool(&msg, "supportsConditionalBreakpoints", false);
        strbuf_append_char(&msg, ',');
        json_write_bool(&msg, "supportsSetVariable", false);
        strbuf_append_char(&msg, ',');
        json_write_bool(&msg, "supportsRestartRequest", false);
        strbuf_append_char(&msg, '}');
        dap_send(&msg);
    }
    send_plain_event("initialized");
}

// A breakpoint for the path (none: any file) and the client's line: its id, or 0.
u32 set_breakpoint_at(const char* path, i32 client_line) {
    return add_breakpoint(path, dap.lines_start_at_1 ? i64(client_line) : i64(client_line) + 1);
}

void answer_set_breakpoints(i32 seq, const char* command, const JsonDoc* doc, i32 arguments) {
    StringBuffer msg;
    if (!dap_begin_message(&msg)) return;
    dap_response_header(&msg, seq, command, true);
    strbuf_append_cstr(&msg, ",\"body\":{\"breakpoints\":[");
    if (arguments >= 0 && doc->nodes[arguments].kind == JSON_OBJECT) {
        const i32 source = json_member(doc, arguments, "source", JSON_OBJECT);
        const char* path = json_member_string(doc, source, "path", nullptr);
        if (path) delete_breakpoints_of(path);
        const i32 list = json_member(doc, arguments, "breakpoints", JSON_ARRAY);
        bool first = true;
        for (i32 e = list >= 0 ? doc->nodes[list].first_child : -1; e >= 0; e = doc->nodes[e].next) {
            const i32 line = json_number_to_i32(json_member_number(doc, e, "line", 0.0));
            const u32 id = set_breakpoint_at(path, line);
            if (!first) strbuf_append_char(&msg, ',');
            first = false;
            strbuf_append_char(&msg, '{');
            json_write_bool(&msg, "verified", id != 0);
            strbuf_append_char(&msg, ',');
            json_write_number(&msg, "id", f64(id));
            strbuf_append_char(&msg, ',');
            json_write_number(&msg, "line", f64(line));
            strbuf_append_char(&msg, '}');
        }
    }
    strbuf_append_cstr(&msg, "]}");
    dap_send(&msg);
}

void write_thread(StringBuffer* msg, bool* first, u32 id, const char* format) {
    char name[48];
    snprintf(name, sizeof name, format, id);
    if (!*first) strbuf_append_char(msg, ',');
    *first = false;
    strbuf_append_char(msg, '{');
    json_write_number(msg, "id", f64(id));
    strbuf_append_cstr(msg, ",\"name\":");
    json_write_string(msg, name);
    strbuf_append_char(msg, '}');
}

void answer_threads(i32 seq, const char* command) {
    StringBuffer msg;
    if (!dap_begin_message(&msg)) return;
    dap_response_header(&msg, seq, command, true);
    strbuf_append_cstr(&msg, ",\"body\":{\"threads\":[");
    bool first = true;
    if (current_fiber) write_thread(&msg, &first, current_fiber->id, "fiber %u (running)");
    if (fiber_table) {
        for (u32 i = 0; i < fiber_table->capacity; i++) {
            const ObjectSlot& slot = fiber_table->slots[i];
            if (slot.state != SLOT_USED || !is_fiber(slot.value) || as_cell(slot.value)->payload == 0) continue;
            const FiberRecord* f = fiber_record(slot.value);
            if (f == current_fiber) continue;
            write_thread(&msg, &first, f->id, "fiber %u");
        }
    }
    strbuf_append_cstr(&msg, "]}");
    dap_send(&msg);
}

void disconnect_client() {
    mark_closed();
    continue_execution();
    delete_all_breakpoints();
}

bool is_one_of(const char* command, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (strcmp(command, name) == 0) return true;
    return false;
}

}  // namespace

bool dap_begin_message(StringBuffer* msg) {
    strbuf_init(msg, OUTGOING_CAPACITY);
    return msg->data != nullptr;
}

void dap_send(StringBuffer* msg) {
    strbuf_append_char(msg, '}');
    if (dap.client_socket >= 0) {
        char header[48];
        const u32 header_length = dap_frame_header(msg->length, header);
        if (!send_to_client(header, header_length) || !send_to_client(msg->data, size_t(msg->length)))
            forget_client();
    }
    strbuf_free(msg);
}

void dap_response_header(StringBuffer* msg, i32 request_seq, const char* command, bool success) {
    strbuf_append_char(msg, '{');
    json_write_number(msg, "seq", f64(dap.next_seq++));
    strbuf_append_cstr(msg, ",\"type\":\"response\",");
    json_write_number(msg, "request_seq", f64(request_seq));
    strbuf_append_char(msg, ',');
    json_write_bool(msg, "success", success);
    strbuf_append_cstr(msg, ",\"command\":");
    json_write_string(msg, command);
}

void dap_respond_ok(i32 request_seq, const char* command) {
    StringBuffer msg;
    if (!dap_begin_message(&msg)) return;
    dap_response_header(&msg, request_seq, command, true);
    dap_send(&msg);
}

void dap_respond_error(i32 request_seq, const char* command, const char* message) {
    StringBuffer msg;
    if (!dap_begin_message(&msg)) return;
    dap_response_header(&msg, request_seq, command, false);
    strbuf_append_cstr(&msg, ",\"message\":");
    json_write_string(&msg, message);
    dap_send(&msg);
}

bool dap_handle_request(JsonDoc* doc, i32 root, bool running) {
    const char* command = json_member_string(doc, root, "command", "");
    const i32 seq = json_number_to_i32(json_member_number(doc, root, "seq", 0.0));
    const i32 arguments = json_find_member(doc, root, "arguments");
    if (strcmp(command, "initialize") == 0) {
        answer_initialize(seq, command, doc, arguments);
        return false;
    }
    if (is_one_of(command, {"launch", "attach", "setExceptionBreakpoints"})) {
        dap_respond_ok(seq, command);
        return false;
    }
    if (strcmp(command, "setBreakpoints") == 0) {
        answer_set_breakpoints(seq, command, doc, arguments);
        return false;
    }
    if (strcmp(command, "threads") == 0) {
        answer_threads(seq, command);
        return false;
    }
    if (strcmp(command, "configurationDone") == 0) {
        dap.configuration_done = 1;
        dap_respond_ok(seq, command);
        return true;
    }
    if (is_one_of(command, {"disconnect", "terminate"})) {
        dap_respond_ok(seq, command);
        disconnect_client();
        return true;
    }
    if (strcmp(command, "pause") == 0) {
        dap.pause_requested = 1;
        dap_respond_ok(seq, command);
        return false;
    }
    if (running) {
        dap_respond_error(seq, command, "not available while the program is running");
        return false;
    }
    if (strcmp(command, "stackTrace") == 0) {
        dap_stack_trace(seq);
    } else if (strcmp(command, "scopes") == 0) {
        dap_scopes(seq, doc, arguments);
    } else if (strcmp(command, "variables") == 0) {
        dap_variables(seq, doc, arguments);
    } else if (strcmp(command, "evaluate") == 0) {
        dap_evaluate(seq, doc, arguments);
    } else if (strcmp(command, "disassemble") == 0) {
        dap_disassemble(seq, doc, arguments);
    } else if (strcmp(command, "continue") == 0) {
        continue_execution();
        dap_respond_ok(seq, command);
        return true;
    } else if (is_one_of(command, {"next", "stepIn", "stepOut"})) {
        start_stepping(command[0] == 'n' ? STEP_OVER : strcmp(command, "stepIn") == 0 ? STEP_INTO : STEP_OUT);
        dap_respond_ok(seq, command);
        return true;
    } else {
        dap_respond_error(seq, command, "not supported");
    }
    return false;
}

i32 dap_listen(u32 port) {
    // Stops go to the editor for the rest of the run: the console prompt stays closed.
    set_stop_handler(stop_for_editor);
    seams.debugger.exited = dap_send_exited;
    i32 listener = -1;
    const LoopbackListenResult result = loopback_listen(port, &listener);
    if (result == LoopbackListenResult::NoSocket) {
        fprintf(stderr, "DAP: cannot create socket\n");
        return 0;
    }
    if (result == LoopbackListenResult::NotBound) {
        fprintf(stderr, "DAP: cannot listen on port %d\n", int(port));
        return 0;
    }
    dap.listen_socket = listener;
    fprintf(stderr, "DAP: listening on 127.0.0.1:%d\n", int(port));
    fflush(stderr);
    dap.client_socket = loopback_accept(listener);
    if (dap.client_socket < 0) {
        fprintf(stderr, "DAP: accept failed\n");
        loopback_close(dap.listen_socket);
        dap.listen_socket = -1;
        return 0;
    }
    set_pause_poll(take_pause_request);
    while (dap.client_socket >= 0 && !dap.configuration_done && !dap.closed) {
        const u64 length = read_client_message(wait_buffer, false);
        if (length == 0) {
            mark_closed();
            break;
        }
        const i32 root = json_parse_message(&listen_doc, wait_buffer, length);
        if (root >= 0) dap_handle_request(&listen_doc, root, false);
    }
    return 1;
}

void dap_poll() {
    if (!dap_attached()) return;
    if (--dap.poll_countdown > 0) return;
    dap.poll_countdown = POLL_INTERVAL;
    while (dap.client_socket >= 0 && !dap.closed && loopback_readable_within(dap.client_socket, 0)) {
        const u64 length = read_client_message(poll_buffer, true);
        if (length == 0) {
            mark_closed();
            return;
        }
        const i32 root = json_parse_message(&poll_doc, poll_buffer, length);
        if (root >= 0) dap_handle_request(&poll_doc, root, true);
    }
}

void dap_send_stopped(CallFrame* frame, u32 kind, const char* text) {
    (void)frame;
    if (dap.client_socket < 0) return;
    dap_clear_variable_handles();
    StringBuffer msg;
    if (dap_begin_message(&msg)) {
        write_event_head(&msg, "stopped");
        strbuf_append_cstr(&msg, ",\"body\":{\"reason\":");
        json_write_string(&msg, kind < 5 ? STOPPED_REASON_NAMES[kind] : "entry");
        strbuf_append_cstr(&msg, ",\"description\":");
        json_write_string(&msg, text ? text : "");
        strbuf_append_char(&msg, ',');
        json_write_number(&msg, "threadId", f64(current_fiber ? current_fiber->id : 0));
        strbuf_append_char(&msg, ',');
        json_write_bool(&msg, "allThreadsStopped", true);
        if (kind == STOP_EXCEPTION) {
            strbuf_append_cstr(&msg, ",\"text\":");
            json_write_string(&msg, text ? text : "unhandled exception");
        }
        strbuf_append_char(&msg, '}');
        dap_send(&msg);
    }
    while (dap.client_socket >= 0 && !dap.closed) {
        const u64 length = read_client_message(wait_buffer, false);
        if (length == 0) {
            mark_closed();
            break;
        }
        const i32 root = json_parse_message(&stopped_doc, wait_buffer, length);
        if (root >= 0 && dap_handle_request(&stopped_doc, root, false)) break;
    }
    dap_clear_variable_handles();
}

void dap_send_exited(i32 status) {
    if (dap.client_socket >= 0) {
        StringBuffer msg;
        if (dap_begin_message(&msg)) {
            write_event_head(&msg, "exited");
            strbuf_append_cstr(&msg, ",\"body\":{");
            json_write_number(&msg, "exitCode", f64(status));
            strbuf_append_char(&msg, '}');
            dap_send(&msg);
        }
        send_plain_event("terminated");
        forget_client();
    }
    if (dap.listen_socket >= 0) {
        loopback_close(dap.listen_socket);
        dap.listen_socket = -1;
    }
}

void dap_set_sink(const DapByteSink* to) { sink = to ? *to : DapByteSink{nullptr, nullptr}; }

void reset_dap_state() {
    dap = {-1, -1, 0, 0, 0, POLL_INTERVAL, 1, 1, 1};
    set_pause_poll(nullptr);
    dap_clear_variable_handles();
}

}  // namespace tarvik
