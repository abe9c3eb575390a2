#include "platform/curl_library.h"

#include <dlfcn.h>

#include <optional>

namespace kestrune {
namespace {

// The name the runtime package installs; the development package's unversioned link may
// be missing on a machine that only runs this program.
constexpr const char kLibraryName[] = "libcurl.so.4";

struct Loaded {
  std::optional<CurlLibrary> library;
  std::string error;
};

// Resolves `name` into `slot`; false (with `error` set) when the library lacks it.
template <typename Function>
bool resolve(void* handle, const char* name, Function& slot, std::string& error) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string(kLibraryName) + " has no " + name;
    return false;
  }
  slot = reinterpret_cast<Function>(symbol);
  return true;
}

Loaded load() {
  Loaded loaded;
  // Kept open for the life of the process: transfers and libcurl's exit-time clean-up may
  // run until the very end.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    loaded.error = reason != nullptr ? reason : std::string("cannot load ") + kLibraryName;
    return loaded;
  }
  CurlLibrary curl{};
  decltype(&curl_global_init) globalInit = nullptr;
  std::string& error = loaded.error;
  bool ok = resolve(handle, "curl_global_init", globalInit, error) &&
            resolve(handle, "curl_easy_init", curl.easyInit, error) &&
            resolve(handle, "curl_easy_cleanup", curl.easyCleanup, error) &&
            resolve(handle, "curl_easy_setopt", curl.easySetopt, error) &&
            resolve(handle, "curl_easy_perform", curl.easyPerform, error) &&
            resolve(handle, "curl_easy_getinfo", curl.easyGetinfo, error) &&
            resolve(handle, "curl_easy_strerror", curl.easyStrerror, error) &&
            resolve(handle, "curl_slist_append", curl.slistAppend, error) &&
            resolve(handle, "curl_slist_free_all", curl.slistFreeAll, error) &&
            resolve(handle, "curl_multi_init", curl.multiInit, error) &&
            resolve(handle, "curl_multi_cleanup", curl.multiCleanup, error) &&
            resolve(handle, "curl_multi_add_handle", curl.multiAddHandle, error) &&
            resolve(handle, "curl_multi_remove_handle", curl.multiRemoveHandle, error) &&
            resolve(handle, "curl_multi_perform", curl.multiPerform, error) &&
            resolve(handle, "curl_multi_info_read", curl.multiInfoRead, error) &&
            resolve(handle, "curl_multi_poll", curl.multiPoll, error) &&
            resolve(handle, "curl_multi_wakeup", curl.multiWakeup, error);
  if (!ok) {
    return loaded;
  }
  if (CURLcode code = globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    loaded.error = "curl_global_init failed (" + std::to_string(static_cast<int>(code)) + ")";
    return loaded;
  }
  loaded.library = curl;
  return loaded;
}

const Loaded& loadedOnce() {
  static const Loaded loaded = load();
  return loaded;
}

}  // namespace

const CurlLibrary* CurlLibrary::get() {
  const Loaded& loaded = loadedOnce();
  return loaded.library ? &*loaded.library : nullptr;
}

const std::string& CurlLibrary::loadError() {
  return loadedOnce().error;
}

}  // namespace kestrune
