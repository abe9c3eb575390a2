/*
 * Keeps the user's settings as one JSON object on disk. Every lookup rereads the file through
 * load, and changes are written back through store. The typed getters narrow value() by JSON type.
 * set and remove each run a locked cycle of load, modify and store.
 */
#include "platform/user_defaults.h"

#include "platform/app_paths.h"
#include "platform/file_util.h"

namespace kestrune {

std::filesystem::path UserDefaults::standardPath() {
  return userConfigHome() / "kestrune" / "settings.json";
}

UserDefaults::UserDefaults() : UserDefaults(standardPath()) {}

UserDefaults::UserDefaults(std::filesystem::path path) : filePath(std::move(path)) {}

nlohmann::json UserDefaults::load() const {
  std::optional<std::string> text = readFile(filePath);
  if (!text) {
    return nlohmann::json::object();
  }
  // Parsing without exceptions turns bad JSON into a discarded value, which is not an object, so a
  // corrupt file reads as empty, as a missing one does.
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) {
    return nlohmann::json::object();
  }
  return parsed;
}

bool UserDefaults::store(const nlohmann::json& object, std::string* error) {
  std::error_code ec;
  // The parent directory is created first because writeFileAtomically places its temporary file
  // beside the target.
  std::filesystem::create_directories(filePath.parent_path(), ec);
  if (ec) {
    if (error != nullptr) {
      *error = "cannot create " + filePath.parent_path().string() + ": " + ec.message();
    }
    return false;
  }
  // Mode 0600 leaves the file readable by its owner only.
  return writeFileAtomically(filePath, object.dump(2) + "\n", 0600, error);
}

std::optional<nlohmann::json> UserDefaults::value(std::string_view key) const {
  nlohmann::json object = load();
  auto it = object.find(key);
  if (it == object.end()) {
    return std::nullopt;
  }
  return *it;
}

std::optional<int64_t> UserDefaults::integer(std::string_view key) const {
  std::optional<nlohmann::json> v = value(key);
  if (!v) {
    return std::nullopt;
  }
  // nlohmann reports unsigned numbers as integers too, so they are split off here. An unsigned
  // value up to INT64_MAX is accepted; a larger one or a float returns nothing.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    return v->get<int64_t>();
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      return static_cast<int64_t>(u);
    }
  }
  return std::nullopt;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  std::optional<nlohmann::json> v = value(key);
  if (!v || !v->is_boolean()) {
    return std::nullopt;
  }
  return v->get<bool>();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  std::optional<nlohmann::json> v = value(key);
  if (!v || !v->is_string()) {
    return std::nullopt;
  }
  return v->get<std::string>();
}

bool UserDefaults::set(std::string_view key, const nlohmann::json& value, std::string* error) {
  // The lock spans load through store so that two threads of this process cannot lose each other's
  // key; other processes are not excluded.
  std::lock_guard<std::mutex> guard(writeLock);
  nlohmann::json object = load();
  object[std::string(key)] = value;
  return store(object, error);
}

bool UserDefaults::remove(std::string_view key, std::string* error) {
  std::lock_guard<std::mutex> guard(writeLock);
  nlohmann::json object = load();
  // Removing an absent key succeeds without rewriting the file.
  if (object.erase(std::string(key)) == 0) {
    return true;
  }
  return store(object, error);
}

int UserDefaults::proxyPort() const {
  std::optional<int64_t> port = integer(settings::kProxyPort);
  // A port of 0 or 70000, or a value that is not an integer, falls back to the default.
  if (port && *port >= 1 && *port <= 65535) {
    return static_cast<int>(*port);
  }
  return settings::kDefaultProxyPort;
}

int64_t UserDefaults::maxRequestBodyBytes() const {
  std::optional<int64_t> limit = integer(settings::kMaxRequestBodyBytes);
  if (limit && *limit > 0) {
    return *limit;
  }
  return settings::kDefaultMaxRequestBodyBytes;
}

bool UserDefaults::scanSystemPrompts() const {
  return boolean(settings::kScanSystemPrompts).value_or(true);
}

}  // namespace kestrune
