#ifndef KESTRUNE_PLATFORM_CURL_LIBRARY_H_
#define KESTRUNE_PLATFORM_CURL_LIBRARY_H_

#include <curl/curl.h>

#include <string>

namespace kestrune {

// libcurl, loaded when it is first needed rather than linked. Most runs of this program
// never post or download anything, and loading libcurl with the two dozen libraries it
// depends on would add about 10 ms to every start, `kestrune scan` included.
//
// The members are libcurl's functions of the same names. The library is loaded once per
// process, initialised with curl_global_init(CURL_GLOBAL_DEFAULT), and never unloaded.
struct CurlLibrary {
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_perform) easyPerform;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  decltype(&curl_multi_init) multiInit;
  decltype(&curl_multi_cleanup) multiCleanup;
  decltype(&curl_multi_add_handle) multiAddHandle;
  decltype(&curl_multi_remove_handle) multiRemoveHandle;
  decltype(&curl_multi_perform) multiPerform;
  decltype(&curl_multi_info_read) multiInfoRead;
  decltype(&curl_multi_poll) multiPoll;
  decltype(&curl_multi_wakeup) multiWakeup;

  // The loaded library; nothing when it could not be loaded or initialised, and then
  // loadError() says why. The first call loads it; thread-safe.
  static const CurlLibrary* get();
  static const std::string& loadError();
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_CURL_LIBRARY_H_
