#include "runtime/errors/exit_status.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/errors/diag.h"
#include "runtime/kinds/vartable.h"
#include "runtime/sched/vm.h"
#include "runtime/seams.h"

namespace tarvik {

void exit_runtime(u32 status) {
    // Once the runtime has started, the one exit path keeps the shutdown order.
    if (root_globals != nullptr) exit_vm(status);
    flush_stdout();
    seams.debugger.exited(i32(status));
    end_process(status);
}

void end_process(u32 status) {
    flush_stdout();
    fflush(stderr);
    exit(int(status));
}

void end_process_immediately(u32 status) {
    fflush(stdout);
    fflush(stderr);
    _Exit(int(status));
}

}  // namespace tarvik
