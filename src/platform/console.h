#ifndef KESTRUNE_PLATFORM_CONSOLE_H_
#define KESTRUNE_PLATFORM_CONSOLE_H_

#include <string_view>

namespace kestrune {

// Writes one diagnostic line ("[kestrune] ...") to standard output and flushes it, so that
// lines from several threads never interleave and reach a pipe at once.
void printLine(std::string_view line);

// The same for standard error.
void printErrorLine(std::string_view line);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_CONSOLE_H_
