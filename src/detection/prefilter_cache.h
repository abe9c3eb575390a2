#ifndef KESTRUNE_DETECTION_PREFILTER_CACHE_H_
#define KESTRUNE_DETECTION_PREFILTER_CACHE_H_

#include <unicode/unistr.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detection/injection_filter.h"
#include "detection/literal_prefilter.h"
#include "detection/vectorscan_prefilter.h"

namespace kestrune {

// What an InjectionFilter derives from its patterns for its prefilters, in a storable form:
// the automaton that finds the patterns' literals, each pattern's clauses (as indexes of
// those literals), and the Vectorscan databases with the pattern of each of their ids (see
// vectorscan_prefilter.h).
struct PrefilterData {
  std::shared_ptr<const LiteralSet> literals;  // nothing when no pattern needs a literal
  std::vector<std::vector<std::vector<int32_t>>> requirements;
  StoredVectorscanPrefilter vectorscan;
};

// Keeps PrefilterData on disk so that a process does not derive it again (compiling the
// Vectorscan database and building the literal automaton are most of the cost of building
// a filter). One file per pattern set, "prefilter-<key>.bin" in the cache directory, found
// by a key that covers everything the data depends on: the patterns (source, options,
// enabled, order), the prefiltering mode, this program's build, the ICU and Vectorscan
// versions and the processor's features. A file is used only when its header, key and
// checksum all agree and it decodes whole into consistent tables; anything else
// counts as absent, and the filter is built and the file written anew.
// Files are written atomically (mode 0600, directory 0700); at most kMaxFiles are kept.
//
// The cache is off until a directory is set, once per process, before filters are built
// (the command line sets <XDG cache home>/kestrune). All functions are thread-safe.
class PrefilterCache {
 public:
  static constexpr size_t kMaxFiles = 8;

  // Where files go; nothing turns the cache off.
  static void setDirectory(std::optional<std::filesystem::path> directory);
  static std::optional<std::filesystem::path> directory();

  // The key for `patterns` in hexadecimal (64 digits); nothing when this program's build
  // cannot be identified, and then nothing is cached.
  static std::optional<std::string> key(const std::vector<FilterPattern>& patterns, bool full);

  static std::filesystem::path filePath(const std::filesystem::path& directory,
                                        const std::string& key);

  // The data stored under `key`, when a file holds it intact. Its Vectorscan bytes are read
  // from the file in place (mapped): keep the data only as long as it takes to load them.
  static std::optional<PrefilterData> load(const std::filesystem::path& directory,
                                           const std::string& key);

  // Writes `data` under `key`, then removes the oldest other files beyond kMaxFiles. False
  // when it could not be written (the cache is then just not used).
  static bool store(const std::filesystem::path& directory, const std::string& key,
                    const PrefilterData& data);
};

}  // namespace kestrune

#endif  // KESTRUNE_DETECTION_PREFILTER_CACHE_H_
