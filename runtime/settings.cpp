// The process-wide settings with their defaults.
#include "runtime/settings.h"

namespace tarvik {

Settings settings;

}  // namespace tarvik
