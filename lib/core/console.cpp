// The Console module (module 12): console output and input, colours and the cursor.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_CONSOLE;

NativeEntry entries[31] = {
    /*  0 Write */ NATIVE_ENTRY(0, 1, NATIVE_VARIADIC, (native_unavailable<M, 0>),
        TYPE_NIL, TYPE_ANY),
    /*  1 WriteLine */ NATIVE_ENTRY(0, 1, NATIVE_VARIADIC, (native_unavailable<M, 1>),
        TYPE_NIL, TYPE_ANY),
    /*  2 WriteLines */ NATIVE_ENTRY(0, 1, NATIVE_VARIADIC, (native_unavailable<M, 2>),
        TYPE_NIL, TYPE_ANY),
    /*  3 ReadLine */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 3>),
        TYPE_STRING),
    /*  4 ReadChar */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 4>),
        TYPE_CHAR),
    /*  5 ReadFloat */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 5>),
        TYPE_FLOAT),
    /*  6 ReadInt */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 6>),
        TYPE_INT),
    /*  7 Ok */ NATIVE_ENTRY(0, 1, NATIVE_VARIADIC, (native_unavailable<M, 7>),
        TYPE_NIL, TYPE_ANY),
    /*  8 Warn */ NATIVE_ENTRY(0, 1, NATIVE_VARIADIC, (native_unavailable<M, 8>),
        TYPE_NIL, TYPE_ANY),
    /*  9 Error */ NATIVE_ENTRY(0, 1, NATIVE_VARIADIC, (native_unavailable<M, 9>),
        TYPE_NIL, TYPE_ANY),
    /* 10 KeyPressed */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 10>),
        TYPE_BOOL),
    /* 11 TryReadChar */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 11>),
        TYPE_CHAR),
    /* 12 SetColor */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 12>),
        TYPE_NIL, TYPE_INT),
    /* 13 SetBackground */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 13>),
        TYPE_NIL, TYPE_INT),
    /* 14 IsTTY */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 14>),
        TYPE_BOOL),
    /* 15 SaveCursor */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 15>),
        TYPE_NIL),
    /* 16 RestoreCursor */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 16>),
        TYPE_NIL),
    /* 17 SetCursor */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 17>),
        TYPE_NIL, TYPE_INT, TYPE_INT),
    /* 18 GetCursor */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 18>),
        TYPE_OBJECT),
    /* 19 Size */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 19>),
        TYPE_ARRAY),
    /* 20 ReadPassword */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 20>),
        TYPE_STRING),
    /* 21 Clear */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 21>),
        TYPE_NIL),
    /* 22 ClearLine */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 22>),
        TYPE_NIL),
    /* 23 SetRaw */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 23>),
        TYPE_NIL, TYPE_BOOL),
    /* 24 ReadKey */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 24>),
        TYPE_OBJECT),
    /* 25 ConsoleColor.Default */ INT_CONSTANT_ENTRY(0),
    /* 26 ConsoleColor.Red */ INT_CONSTANT_ENTRY(31),
    /* 27 ConsoleColor.Green */ INT_CONSTANT_ENTRY(32),
    /* 28 ConsoleColor.Blue */ INT_CONSTANT_ENTRY(34),
    /* 29 ConsoleColor.Yellow */ INT_CONSTANT_ENTRY(33),
    /* 30 ConsoleColor.Cyan */ INT_CONSTANT_ENTRY(36),
};

const char* const names[31] = {
    "Write", "WriteLine", "WriteLines", "ReadLine", "ReadChar", "ReadFloat", "ReadInt", "Ok",
    "Warn", "Error", "KeyPressed", "TryReadChar", "SetColor", "SetBackground", "IsTTY",
    "SaveCursor", "RestoreCursor", "SetCursor", "GetCursor", "Size", "ReadPassword", "Clear",
    "ClearLine", "SetRaw", "ReadKey", "ConsoleColor.Default", "ConsoleColor.Red",
    "ConsoleColor.Green", "ConsoleColor.Blue", "ConsoleColor.Yellow", "ConsoleColor.Cyan",
};

}  // namespace

NativeModule MODULE_CONSOLE = {"Console", entries, names, 31};

}  // namespace tarvik
