// The Os module (module 18): processes, the environment and facts about the platform.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_OS;

constexpr NativeRow rows[] = {
    /*  0 */ native("Execute", 0, 1, 0, native_unavailable<M, 0>,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  1 */ native("Setenv", 0, 2, 0, native_unavailable<M, 1>,
        sig<TYPE_BOOL, TYPE_STRING, TYPE_STRING>),
    /*  2 */ native("Getenv", 0, 1, 0, native_unavailable<M, 2>,
        sig<TYPE_STRING, TYPE_STRING>),
    /*  3 */ native("Name", 0, 0, 0, native_unavailable<M, 3>,
        sig<TYPE_STRING>),
    /*  4 */ native("Args", 0, 0, 0, native_unavailable<M, 4>,
        sig<TYPE_ARRAY>),
    /*  5 */ native("TempDir", 0, 0, 0, native_unavailable<M, 5>,
        sig<TYPE_STRING>),
    /*  6 */ native("Sleep", 0, 1, 0, native_unavailable<M, 6>,
        sig<TYPE_BOOL, TYPE_INT>),
    /*  7 */ native("GetArgValue", 0, 1, 1, native_unavailable<M, 7>,
        sig<TYPE_STRING, TYPE_STRING, TYPE_ANY>),
    /*  8 */ native("Pid", 0, 0, 0, native_unavailable<M, 8>,
        sig<TYPE_INT>),
    /*  9 */ native("Ppid", 0, 0, 0, native_unavailable<M, 9>,
        sig<TYPE_INT>),
    /* 10 */ native("Uid", 0, 0, 0, native_unavailable<M, 10>,
        sig<TYPE_INT>),
    /* 11 */ native("Gid", 0, 0, 0, native_unavailable<M, 11>,
        sig<TYPE_INT>),
    /* 12 */ native("IsRoot", 0, 0, 0, native_unavailable<M, 12>,
        sig<TYPE_BOOL>),
    /* 13 */ native("Chdir", 0, 1, 0, native_unavailable<M, 13>,
        sig<TYPE_BOOL, TYPE_STRING>),
    /* 14 */ native("Kill", 0, 2, 0, native_unavailable<M, 14>,
        sig<TYPE_BOOL, TYPE_INT, TYPE_INT>),
    /* 15 */ native("Wait", 0, 1, 0, native_unavailable<M, 15>,
        sig<TYPE_INT, TYPE_INT>),
    /* 16 */ native("Exec", 0, 1, 1, native_unavailable<M, 16>,
        sig<TYPE_NIL, TYPE_STRING, TYPE_ARRAY>),
    /* 17 */ native("Arch", 0, 0, 0, native_unavailable<M, 17>,
        sig<TYPE_STRING>),
    /* 18 */ native("Bits", 0, 0, 0, native_unavailable<M, 18>,
        sig<TYPE_INT>),
    /* 19 */ native("ExecuteAsync", 0, 1, 0, native_unavailable<M, 19>,
        sig<TYPE_NIL, TYPE_STRING>),
    /* 20 */ native("Spawn", 0, 1, 1, native_unavailable<M, 20>,
        sig<TYPE_OBJECT, TYPE_STRING, TYPE_ARRAY>),
    /* 21 */ native("ReadPipe", 0, 1, 0, native_unavailable<M, 21>,
        sig<TYPE_STRING, TYPE_INT>),
    /* 22 */ native("WritePipe", 0, 2, 0, native_unavailable<M, 22>,
        sig<TYPE_INT, TYPE_INT, TYPE_STRING>),
    /* 23 */ native("ClosePipe", 0, 1, 0, native_unavailable<M, 23>,
        sig<TYPE_BOOL, TYPE_INT>),
    /* 24 */ native("IsAlive", 0, 1, 0, native_unavailable<M, 24>,
        sig<TYPE_BOOL, TYPE_INT>),
    /* 25 */ native("RunEx", 0, 1, 1, native_unavailable<M, 25>,
        sig<TYPE_OBJECT, TYPE_STRING, TYPE_ARRAY>),
    /* 26 */ native("GetEnvAll", 0, 0, 0, native_unavailable<M, 26>,
        sig<TYPE_OBJECT>),
    /* 27 */ native("TryWait", 0, 1, 0, native_unavailable<M, 27>,
        sig<TYPE_OBJECT, TYPE_INT>),
    /* 28 */ native("KillChild", 0, 2, 0, native_unavailable<M, 28>,
        sig<TYPE_BOOL, TYPE_INT, TYPE_INT>),
    /* 29 */ native("GetCwd", 0, 0, 0, native_unavailable<M, 29>,
        sig<TYPE_STRING>),
};

}  // namespace

NativeModule MODULE_OS = native_module<MODULE_NUMBER_OS, rows>("Os");

}  // namespace tarvik
