// The unit tests compile fragments (no Main, names that nothing declares) to test the parser
// and the code generator; the analyzer's own tests turn analysis on where they need it.
#include "compiler/diagnostics.h"

namespace {
const int analysis_off_for_fragments = (tarvik::default_diagnostic_settings.analysis_enabled = 0, 0);
}  // namespace
