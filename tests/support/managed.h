#ifndef KESTRUNE_TESTS_SUPPORT_MANAGED_H_
#define KESTRUNE_TESTS_SUPPORT_MANAGED_H_

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_home.h"
#include "system/managed_config.h"

namespace kestrune::testing {

// Points the managed configuration at a file the test writes, for the life of the object.
class ManagedFile {
 public:
  explicit ManagedFile(const std::filesystem::path& path)
      : filePath(path), override(std::make_shared<FileManagedStore>(path)) {}

  void write(const std::string& json) { writeTextFile(filePath, json); }
  void remove() { std::filesystem::remove(filePath); }

 private:
  std::filesystem::path filePath;
  ManagedConfig::ScopedStoreOverride override;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_MANAGED_H_
