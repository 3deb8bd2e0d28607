#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"

namespace tarvik {

TerminalOutput platform_detect_terminal() {
    // A terminal stream takes escape sequences and UTF-8 as it is: no mode to switch on.
    const bool out_vt = isatty(STDOUT_FILENO) == 1;
    const bool err_vt = isatty(STDERR_FILENO) == 1;
    const bool emoji = out_vt || err_vt;
    const char* no_color = getenv("NO_COLOR");
    const bool color = emoji && err_vt && (!no_color || no_color[0] == '\0');
    return {emoji, color};
}

}  // namespace tarvik
