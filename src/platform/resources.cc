/*
 * Locates the program's installed files relative to the running executable, which it finds through
 * the /proc/self/exe link.
 */
#include "platform/resources.h"

#include <system_error>

namespace kestrune {

std::filesystem::path executableDirectory() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    // When the link cannot be read the working directory is used instead, and if that fails too
    // the result is an empty path.
    return std::filesystem::current_path(ec);
  }
  return exe.parent_path();
}

std::filesystem::path resourceDirectory() {
  return (executableDirectory() / ".." / "share" / "kestrune").lexically_normal();
}

std::optional<std::filesystem::path> resourcePath(std::string_view name) {
  std::filesystem::path candidate = resourceDirectory() / name;
  std::error_code ec;
  if (std::filesystem::is_regular_file(candidate, ec)) {
    return candidate;
  }
  return std::nullopt;
}

}  // namespace kestrune
