#ifndef KESTRUNE_EXTENSION_LOG_LINE_H_
#define KESTRUNE_EXTENSION_LOG_LINE_H_

#include <string_view>

namespace kestrune {

// Writes "[kestrune-ext] " + `text` as one line to standard error, as literal text, in a
// single write (lines of different threads never interleave). The journal takes it from
// the service's unit.
void logExtensionLine(std::string_view text);

}  // namespace kestrune

#endif  // KESTRUNE_EXTENSION_LOG_LINE_H_
