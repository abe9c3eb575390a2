#ifndef KESTRUNE_PLATFORM_FILE_UTIL_H_
#define KESTRUNE_PLATFORM_FILE_UTIL_H_

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Reads a whole file. Nothing when it is missing or cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// A whole regular file mapped read-only, its pages mapped at once. Cheaper than readFile for
// a large file that is read once, as it needs no buffer of its own. Meant to be held
// briefly: a mapped file that someone else truncates meanwhile faults (SIGBUS) when read,
// so callers copy out what they keep and drop the mapping.
class MappedFile {
 public:
  // Nothing when the file is missing, empty, not a regular file or cannot be mapped.
  static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data, size}; }

 private:
  MappedFile(const char* data, size_t size) : data(data), size(size) {}

  const char* data;
  size_t size;
};

// Writes `contents` to `path` atomically: a temporary file in the same directory with
// `mode`, flushed, then renamed over the target. On failure the target is untouched,
// the temporary file is removed and `error` (when given) describes what went wrong.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode = 0644, std::string* error = nullptr);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_FILE_UTIL_H_
