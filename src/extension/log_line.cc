/*
 * Builds the prefixed, newline-ended line and writes it to standard error, repeating after partial
 * writes and giving up silently on an error or a zero-byte write.
 */
#include "extension/log_line.h"

#include <unistd.h>

#include <string>

namespace kestrune {

void logExtensionLine(std::string_view text) {
  std::string line = "[kestrune-ext] ";
  line.append(text);
  line.push_back('\n');
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) {
      return;
    }
    written += static_cast<size_t>(n);
  }
}

}  // namespace kestrune
