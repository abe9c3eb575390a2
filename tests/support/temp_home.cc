#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>

namespace kestrune::testing {
namespace {

std::optional<std::string> currentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void assign(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name(name), previous(currentValue(name)) {
  assign(name, value);
}

ScopedEnv::~ScopedEnv() {
  assign(name, previous);
}

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  rootPath = pattern;
  std::filesystem::create_directories(rootPath / "home");
  std::filesystem::create_directories(tempDirectory());
  // Compiled prefilters are a cache keyed by what they were built from and checked on
  // load, so a test run may share one (KESTRUNE_TEST_SHARED_CACHE) instead of compiling the
  // shipped set again in every child process. Only Kestrune's own cache directory is
  // shared: the rest of the cache home stays private (GLib also keeps runtime files there
  // when XDG_RUNTIME_DIR is unset).
  const std::string cacheHome = (rootPath / "cache").string();
  if (const char* shared = std::getenv("KESTRUNE_TEST_SHARED_CACHE");
      shared != nullptr && *shared != '\0') {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(shared) / "kestrune", error);
    std::filesystem::create_directories(cacheHome, error);
    std::filesystem::create_directory_symlink(std::filesystem::path(shared) / "kestrune",
                                              rootPath / "cache" / "kestrune", error);
  }
  const std::map<std::string, std::string> variables = {
      {"HOME", (rootPath / "home").string()},     {"XDG_DATA_HOME", dataHome().string()},
      {"XDG_CONFIG_HOME", configHome().string()}, {"XDG_CACHE_HOME", cacheHome},
      {"TMPDIR", tempDirectory().string()},
  };
  for (const auto& [name, value] : variables) {
    saved[name] = currentValue(name);
    assign(name, value);
  }
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved) {
    assign(name, value);
  }
  std::error_code ignored;
  std::filesystem::remove_all(rootPath, ignored);
}

std::filesystem::path TempHome::appDataDirectory() const {
  return dataHome() / "com.kestrune.Kestrune";
}

void writeTextFile(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

}  // namespace kestrune::testing
