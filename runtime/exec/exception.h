// The built-in Exception class, the exceptions raise_error builds from it, stack traces and
// the reports of unhandled exceptions.
//
// Exception is one static class cell, defined in the root globals. Its members, in order:
// the methods constructor, toString, Name and StackTraceString (static builtin cells that take
// the instance as argument 0), one integer constant per error code (code 13 has none) and the
// fields Code (0), Error (nil) and StackTrace (nil). An exception is an ordinary instance of
// this class or of a script class derived from it: Code holds the error code, Error the
// message and StackTrace an array of strings, innermost call last.
#pragma once

#include "runtime/text/hash.h"
#include "runtime/values/value.h"

namespace tarvik {

inline constexpr u64 HASH_EXCEPTION = name_hash_const("Exception");
inline constexpr u64 HASH_CODE = name_hash_const("Code");
inline constexpr u64 HASH_ERROR = name_hash_const("Error");
inline constexpr u64 HASH_STACK_TRACE = name_hash_const("StackTrace");
inline constexpr u64 HASH_TO_STRING = name_hash_const("ToString");
inline constexpr u64 HASH_NAME = name_hash_const("Name");
inline constexpr u64 HASH_STACK_TRACE_STRING = name_hash_const("StackTraceString");

// The Exception class cell (static: never counted or freed).
extern HeapCell exception_class_cell;
inline Value exception_class() { return cell_value(&exception_class_cell); }

// Builds the class once and defines "Exception" in the root globals (when they exist).
// Called by VM start-up; later calls only repeat the definition.
void init_exception_class();

// A new instance of Exception with Code = code, Error = the message as a string and
// StackTrace = build_stack_trace(). Builds the class first when start-up has not.
Value new_exception(u32 code, const char* message);

// The stack-trace array of the current fiber: one string per frame, outermost first
// ("at NAME (FILE) [ip=%d, line=%d]" and its variants). Nil without a current fiber.
Value build_stack_trace();

// "Exception (code %lld): %s\n" on standard output with Code as an integer and the Error text.
void print_exception(Value exception);

// Reports the current fiber's pending exception (an uncaught throw or an error whose handler
// was outside the run) and ends the program with its Code as the status (6 without one).
[[noreturn]] void report_unhandled_exception();
// The report alone: gives the status the program is to end with.
u32 report_unhandled_exception_only();
// Where a run of script code called from native or compiled code returns with an exception
// pending and no try handler is left anywhere on the current fiber: nothing can take the
// exception any more, so it is reported now, before the native, the compiled frames or the
// code that contains a callback's errors let go of anything (as the interpreter reports it
// before its frames unwind), and the program is to end with its status: the exit's destructor
// pass runs at once (when it has not). The fiber stays marked, its exception dropped, so that
// every caller returns promptly. False (nothing done) when a handler is left, nothing is
// pending, or the program is ending already (but for a destructor of the exit's pass, which
// decides anew).
bool end_at_uncaught_exception();

// Code read as an integer: immediate or boxed int, char (code point) and bool (0/1) as they
// are, a float truncated toward zero, anything else 0.
i64 exception_code_value(Value code);

// The natives behind the methods; args[0] is the instance and argc counts it.
Value exception_constructor(Value* args, u32 argc);
Value exception_to_string(Value* args, u32 argc);
Value exception_name(Value* args, u32 argc);
Value exception_stack_trace_string(Value* args, u32 argc);

}  // namespace tarvik
