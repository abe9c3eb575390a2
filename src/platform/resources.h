#ifndef KESTRUNE_PLATFORM_RESOURCES_H_
#define KESTRUNE_PLATFORM_RESOURCES_H_

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrune {

// The directory holding the running executable.
std::filesystem::path executableDirectory();

// The application's resource directory: <exe dir>/../share/kestrune. The build tree is laid
// out the same way as an installation, so both find their resources there.
std::filesystem::path resourceDirectory();

// The path of the resource file `name`, when it exists.
std::optional<std::filesystem::path> resourcePath(std::string_view name);

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_RESOURCES_H_
