#ifndef KESTRUNE_TESTS_SUPPORT_TEMP_HOME_H_
#define KESTRUNE_TESTS_SUPPORT_TEMP_HOME_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kestrune::testing {

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name;
  std::optional<std::string> previous;
};

// A fresh temporary home for one test: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and TMPDIR all point inside a new directory, which is removed (and the
// variables restored) at destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return rootPath; }
  std::filesystem::path dataHome() const { return rootPath / "data"; }
  std::filesystem::path configHome() const { return rootPath / "config"; }
  std::filesystem::path tempDirectory() const { return rootPath / "tmp"; }
  // <data home>/com.kestrune.Kestrune (not created here).
  std::filesystem::path appDataDirectory() const;

 private:
  std::filesystem::path rootPath;
  std::map<std::string, std::optional<std::string>> saved;
};

// Writes a file, creating its parent directories. Fails the current test on error.
void writeTextFile(const std::filesystem::path& path, const std::string& contents);

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_SUPPORT_TEMP_HOME_H_
