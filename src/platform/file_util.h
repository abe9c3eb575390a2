#ifndef KESTRUNE_PLATFORM_FILE_UTIL_H_
#define KESTRUNE_PLATFORM_FILE_UTIL_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Reads a whole file. Nothing when it is missing or cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Writes `contents` to `path` atomically: a temporary file in the same directory with
// `mode`, flushed, then renamed over the target. On failure the target is untouched,
// the temporary file is removed and `error` (when given) describes what went wrong.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode = 0644, std::string* error = nullptr);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_FILE_UTIL_H_
