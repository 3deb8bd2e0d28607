// tarvikvm: the command line. Prepares the console flags, reads the options left to right
// into the process settings and hands over to exactly one mode.
#include "driver/options.h"
#include "driver/run.h"
#include "platform/console.h"
#include "platform/platform.h"

using namespace tarvik;

int main(int argc, char** argv) {
    platform_detect_terminal();
    console_install_exit_restore();
    ParsedCommandLine parsed;
    ParseOutcome outcome = parse_command_line(argc, argv, &parsed);
    if (outcome.finished) exit_process(outcome.status);
    exit_process(dispatch_command_line(parsed));
}
