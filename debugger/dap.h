// The debugger over the Debug Adapter Protocol: one editor connected over the loopback with
// --dap=PORT. dap_listen waits for it before the program runs; while the program runs the line
// hook polls the socket every 128th line; at a stop the stopped event goes out and requests are
// served until one resumes; at exit the exited and terminated events close the connection.
// Everything runs on the VM thread (or in main before the runtime starts); there is no thread
// of its own. dap_listen makes the adapter the debugger's stop handler for the rest of the
// run, and its pause poll while the editor is attached.
#pragma once

#include "debugger/dap_json.h"
#include "debugger/dap_wire.h"
#include "runtime/text/strbuf.h"
#include "runtime/values/value.h"

namespace tarvik {

struct CallFrame;

struct DapState {
    i32 listen_socket;        // -1 when none
    i32 client_socket;        // -1 when none (never set up, or closed after a failed send)
    u8 closed;                // the client disconnected or a read failed; never cleared
    u8 configuration_done;
    u8 pause_requested;       // taken by the line hook
    i32 poll_countdown;       // the socket is looked at when it runs out
    u32 next_seq;             // of the next outgoing message
    u8 lines_start_at_1;      // the client's numbering
    u8 columns_start_at_1;
};

extern DapState dap;

inline bool dap_attached() { return dap.client_socket >= 0 && dap.closed == 0; }

// Listens on 127.0.0.1:port, takes one client and serves it until its configuration is done
// (or it leaves): 1, or 0 after a set-up failure reported on standard error.
i32 dap_listen(u32 port);

// From the line hook while attached: every 128th call serves each message already waiting.
void dap_poll();

// A stop reported to the client; returns when a request resumes the program.
void dap_send_stopped(CallFrame* frame, u32 kind, const char* text);

// The exit status to the client, then both sockets close.
void dap_send_exited(i32 status);

// Answers one request; true when the program is to resume. `running`: it came while the
// program runs, so requests that need a stopped program are refused.
bool dap_handle_request(JsonDoc* doc, i32 root, bool running);

// Outgoing messages: the head of a response (left open), a plain success, a failure.
void dap_response_header(StringBuffer* msg, i32 request_seq, const char* command, bool success);
void dap_respond_ok(i32 request_seq, const char* command);
void dap_respond_error(i32 request_seq, const char* command, const char* message);
// Starts a message buffer; false (nothing to send) when it could not be allocated.
bool dap_begin_message(StringBuffer* msg);
// Closes the top-level object, frames and sends the message, frees the buffer.
void dap_send(StringBuffer* msg);

// The inspection requests of a stopped program: each sends exactly one response.
void dap_stack_trace(i32 request_seq);
void dap_scopes(i32 request_seq, const JsonDoc* doc, i32 arguments);
void dap_variables(i32 request_seq, const JsonDoc* doc, i32 arguments);
void dap_evaluate(i32 request_seq, const JsonDoc* doc, i32 arguments);
void dap_disassemble(i32 request_seq, const JsonDoc* doc, i32 arguments);
// Forgets the variable references handed out (at the start and end of every stop).
void dap_clear_variable_handles();

// Outgoing messages go to this sink instead of the client socket while one is set (null: the
// socket again). A message is still sent only while the client socket is valid.
void dap_set_sink(const DapByteSink* sink);

// Back to the state before any connection (for tests).
void reset_dap_state();

}  // namespace tarvik
