// The tracked file table lives in the runtime (runtime/sched/tracked_files.h), where the natives
// that open files reach it too; this header stays for the callers that include it from here.
#pragma once

#include "runtime/sched/tracked_files.h"
