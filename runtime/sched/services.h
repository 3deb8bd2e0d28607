// Wiring of the runtime's own services (timers, events, asynchronous I/O and the I/O pool)
// into the scheduler and the VM's start-up and exit.
#pragma once

namespace tarvik {

// Installs the timer, event and I/O functions in scheduler_services and vm_services. init_vm
// calls it first; tests that drive the scheduler without init_vm call it themselves.
void install_runtime_services();

}  // namespace tarvik
