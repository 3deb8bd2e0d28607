// The process-wide settings with their defaults.
#include "runtime/values/settings.h"

namespace tarvik {

Settings settings;

}  // namespace tarvik
