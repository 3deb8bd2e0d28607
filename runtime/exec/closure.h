// Closures, constructors and binding: the instructions that make callable values at run time.
// FN publishes a compiled function under the current scope, FN_CAPTURE makes a closure that
// carries copies of local values, BIND_THIS binds a method to the running method's receiver,
// NEW creates an instance and runs its class's constructor, and SUPER gives the base class's
// constructor bound to the receiver.
//
// The op_* functions follow the convention of runtime/exec/call.h: the interpreter stores the next
// instruction's offset into the running frame first and acts on the CallStep returned.
#pragma once

#include "runtime/exec/call.h"
#include "runtime/values/value.h"

namespace tarvik {

struct VarTable;

// FN: stamps the function constant with the current scope and pushes it. A constant that is
// no function raises code 6.
CallStep op_fn(Value constant);

// FN_CAPTURE: a new closure of the prototype `constant` whose scope is a new table (parent:
// the current scope) holding copies of the registers named by the n captures at `captures`
// (n x {u16 name constant, u8 register}, read from the instruction). `constants` is the
// running chunk's pool.
CallStep op_fn_capture(Value constant, u32 n, const u8* captures, const Value* constants);

// The closure FN_CAPTURE makes, without the captured values: a copy of the prototype's record
// with FN_CLOSURE and FN_OWNS_SCOPE, no forward target, the prototype retained and an empty
// scope table whose parent is `parent`. Nil after an allocation failure (code 8 raised).
Value new_closure(Value prototype, VarTable* parent);

// BIND_THIS: pops a method and pushes it bound to register 0.
CallStep op_bind_this();

// NEW: pops the class above argc arguments, makes an instance, runs the constructor on it to
// its end and pushes the instance. A script constructor runs nested with the slice lifted; one
// that suspends its fiber is left to finish later as an ordinary call whose result is dropped,
// and the instance then arrives on the stack when it returns.
CallStep op_new(u32 argc);

// SUPER: pushes the base class's constructor bound to register 0.
CallStep op_super();

// What `super` (SUPER, SUPER_INVOKE) starts from in the method running in frame: the base of
// the method's defining class, resolved by its name on the way, into *base (0 when the class
// has none). False after raising code 0 when this (register 0) is null or nil or the frame runs
// no method of a class.
bool super_base(const CallFrame* frame, Value* base);

}  // namespace tarvik
