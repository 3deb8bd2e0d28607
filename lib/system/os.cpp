// The Os module (module 18): processes, the environment and facts about the platform.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_OS;

NativeEntry entries[30] = {
    /*  0 Execute */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 0>),
        TYPE_STRING, TYPE_STRING),
    /*  1 Setenv */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 1>),
        TYPE_BOOL, TYPE_STRING, TYPE_STRING),
    /*  2 Getenv */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 2>),
        TYPE_STRING, TYPE_STRING),
    /*  3 Name */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 3>),
        TYPE_STRING),
    /*  4 Args */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 4>),
        TYPE_ARRAY),
    /*  5 TempDir */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 5>),
        TYPE_STRING),
    /*  6 Sleep */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 6>),
        TYPE_BOOL, TYPE_INT),
    /*  7 GetArgValue */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 7>),
        TYPE_STRING, TYPE_STRING, TYPE_ANY),
    /*  8 Pid */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 8>),
        TYPE_INT),
    /*  9 Ppid */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 9>),
        TYPE_INT),
    /* 10 Uid */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 10>),
        TYPE_INT),
    /* 11 Gid */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 11>),
        TYPE_INT),
    /* 12 IsRoot */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 12>),
        TYPE_BOOL),
    /* 13 Chdir */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 13>),
        TYPE_BOOL, TYPE_STRING),
    /* 14 Kill */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 14>),
        TYPE_BOOL, TYPE_INT, TYPE_INT),
    /* 15 Wait */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 15>),
        TYPE_INT, TYPE_INT),
    /* 16 Exec */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 16>),
        TYPE_NIL, TYPE_STRING, TYPE_ARRAY),
    /* 17 Arch */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 17>),
        TYPE_STRING),
    /* 18 Bits */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 18>),
        TYPE_INT),
    /* 19 ExecuteAsync */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 19>),
        TYPE_NIL, TYPE_STRING),
    /* 20 Spawn */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 20>),
        TYPE_OBJECT, TYPE_STRING, TYPE_ARRAY),
    /* 21 ReadPipe */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 21>),
        TYPE_STRING, TYPE_INT),
    /* 22 WritePipe */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 22>),
        TYPE_INT, TYPE_INT, TYPE_STRING),
    /* 23 ClosePipe */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 23>),
        TYPE_BOOL, TYPE_INT),
    /* 24 IsAlive */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 24>),
        TYPE_BOOL, TYPE_INT),
    /* 25 RunEx */ NATIVE_ENTRY(0, 1, 1, (native_unavailable<M, 25>),
        TYPE_OBJECT, TYPE_STRING, TYPE_ARRAY),
    /* 26 GetEnvAll */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 26>),
        TYPE_OBJECT),
    /* 27 TryWait */ NATIVE_ENTRY(0, 1, 0, (native_unavailable<M, 27>),
        TYPE_OBJECT, TYPE_INT),
    /* 28 KillChild */ NATIVE_ENTRY(0, 2, 0, (native_unavailable<M, 28>),
        TYPE_BOOL, TYPE_INT, TYPE_INT),
    /* 29 GetCwd */ NATIVE_ENTRY(0, 0, 0, (native_unavailable<M, 29>),
        TYPE_STRING),
};

const char* const names[30] = {
    "Execute", "Setenv", "Getenv", "Name", "Args", "TempDir", "Sleep", "GetArgValue", "Pid", "Ppid",
    "Uid", "Gid", "IsRoot", "Chdir", "Kill", "Wait", "Exec", "Arch", "Bits", "ExecuteAsync",
    "Spawn", "ReadPipe", "WritePipe", "ClosePipe", "IsAlive", "RunEx", "GetEnvAll", "TryWait",
    "KillChild", "GetCwd",
};

}  // namespace

NativeModule MODULE_OS = {"Os", entries, names, 30};

}  // namespace tarvik
