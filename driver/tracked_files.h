// The tracked file table lives in the runtime (runtime/tracked_files.h), where the natives
// that open files reach it too; this header stays for the callers that include it from here.
#pragma once

#include "runtime/tracked_files.h"
