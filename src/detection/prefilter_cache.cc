#include "detection/prefilter_cache.h"

#include <elf.h>
#include <link.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>

#include "detection/vectorscan_prefilter.h"
#include "platform/file_util.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

constexpr char kMagic[] = "KSTPFC05";  // format of the file; 8 bytes without the NUL
constexpr size_t kMagicSize = 8;
constexpr size_t kDigestSize = 32;
constexpr uint64_t kMaxPayload = uint64_t{1} << 30;

std::mutex directoryLock;
std::optional<fs::path> cacheDirectory;

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != kDigestSize) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Tells a damaged payload from an intact one: four independent 64-bit lanes over its words
// in turn, each step a bijection of the lane for a given word, so a changed word always
// changes its lane. About 8 bytes a cycle, where SHA-256 took as long as the rest of loading
// a file. It is no defence against someone who can write the file (who could as well write
// a matching SHA-256): what guards against a file made to rule patterns out is the check of
// the patterns' own examples after loading.
std::string payloadChecksum(std::string_view bytes) {
  constexpr uint64_t kOdd = 0x9E3779B185EBCA87ULL;
  constexpr uint64_t kOther = 0xC2B2AE3D27D4EB4FULL;
  uint64_t lanes[4] = {1, 2, 3, 4};
  auto step = [&](const char* block) {
    for (int k = 0; k < 4; ++k) {
      uint64_t word = 0;
      std::memcpy(&word, block + 8 * k, sizeof word);
      lanes[k] = std::rotl(lanes[k] + word * kOther, 31) * kOdd;
    }
  };
  size_t at = 0;
  for (; at + 32 <= bytes.size(); at += 32) {
    step(bytes.data() + at);
  }
  char tail[32] = {};  // zero-padded; the length below tells padding from zero bytes
  std::memcpy(tail, bytes.data() + at, bytes.size() - at);
  step(tail);
  std::string sum;
  for (uint64_t lane : lanes) {
    uint64_t h = lane ^ (bytes.size() * kOdd);
    h ^= h >> 33;
    h *= kOther;
    h ^= h >> 29;
    h *= kOdd;
    h ^= h >> 32;
    sum.append(reinterpret_cast<const char*>(&h), sizeof h);
  }
  return sum;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

// The GNU build id of the running program: it changes with every change of the code that
// derives the data, which a version number would not.
const std::optional<std::string>& programBuildId() {
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    std::optional<std::string> found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* context) -> int {
          auto* result = static_cast<std::optional<std::string>*>(context);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& header = info->dlpi_phdr[i];
            if (header.p_type != PT_NOTE) {
              continue;
            }
            const char* note = reinterpret_cast<const char*>(info->dlpi_addr + header.p_vaddr);
            const char* end = note + header.p_memsz;
            while (note + sizeof(ElfW(Nhdr)) <= end) {
              const auto* entry = reinterpret_cast<const ElfW(Nhdr)*>(note);
              const char* name = note + sizeof(ElfW(Nhdr));
              const char* descriptor = name + ((entry->n_namesz + 3) & ~3u);
              if (descriptor + entry->n_descsz > end) {
                break;
              }
              if (entry->n_type == NT_GNU_BUILD_ID && entry->n_namesz == 4 &&
                  std::memcmp(name, "GNU", 4) == 0 && entry->n_descsz > 0) {
                *result = std::string(descriptor, entry->n_descsz);
                return 1;
              }
              note = descriptor + ((entry->n_descsz + 3) & ~3u);
            }
          }
          return 1;  // only the program itself, the first object listed
        },
        &found);
    return found;
  }();
  return id;
}

class Writer {
 public:
  void u32(uint32_t value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); }
  void i32(int32_t value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); }
  void u64(uint64_t value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); }
  void text(std::string_view value) {
    u64(value.size());
    bytes.append(value);
  }
  void units(const icu::UnicodeString& value) {
    u32(static_cast<uint32_t>(value.length()));
    bytes.append(reinterpret_cast<const char*>(value.getBuffer()),
                 static_cast<size_t>(value.length()) * sizeof(char16_t));
  }
  // A count, then the items aligned for their type (counted from the payload's start, which
  // lies at a multiple of 16 in the file), so that a reader can use them where they lie.
  template <typename T>
  void array(std::span<const T> values) {
    u32(static_cast<uint32_t>(values.size()));
    bytes.append((alignof(T) - bytes.size() % alignof(T)) % alignof(T), '\0');
    bytes.append(reinterpret_cast<const char*>(values.data()), values.size_bytes());
  }
  std::string bytes;
};

// Reads what Writer wrote; every read checks the bounds, and a failed one leaves the
// reader failed for good.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest(bytes), total(bytes.size()) {}
  bool ok() const { return good; }
  bool done() const { return good && rest.empty(); }

  template <typename T>
  T number() {
    T value{};
    if (!take(&value, sizeof value)) {
      return T{};
    }
    return value;
  }
  // A count of items, each at least `itemSize` bytes, that must fit in what is left.
  uint32_t count(size_t itemSize) {
    uint32_t value = number<uint32_t>();
    if (good && itemSize > 0 && value > rest.size() / itemSize) {
      good = false;
      return 0;
    }
    return value;
  }
  // Items that Writer::array wrote, where they lie in the bytes read.
  template <typename T>
  std::span<const T> array() {
    uint32_t size = number<uint32_t>();
    const size_t padding = (alignof(T) - (total - rest.size()) % alignof(T)) % alignof(T);
    if (!good || rest.size() < padding || (rest.size() - padding) / sizeof(T) < size) {
      good = false;
      return {};
    }
    rest.remove_prefix(padding);
    std::span<const T> values(reinterpret_cast<const T*>(rest.data()), size);
    rest.remove_prefix(values.size_bytes());
    return values;
  }
  std::string_view textView() {
    uint64_t size = number<uint64_t>();
    if (!good || size > rest.size()) {
      good = false;
      return {};
    }
    std::string_view value = rest.substr(0, size);
    rest.remove_prefix(size);
    return value;
  }

 private:
  bool take(void* out, size_t size) {
    if (!good || rest.size() < size) {
      good = false;
      return false;
    }
    std::memcpy(out, rest.data(), size);
    rest.remove_prefix(size);
    return true;
  }
  std::string_view rest;
  size_t total;
  bool good = true;
};

std::string encode(const PrefilterData& data) {
  Writer out;
  const LiteralSet::Tables tables = data.literals ? data.literals->tables() : LiteralSet::Tables();
  out.u32(tables.literalCount);
  out.array(tables.unitInto);
  out.array(tables.firstChild);
  out.array(tables.fail);
  out.array(tables.outputBegin);
  out.array(tables.outputs);
  out.array(tables.outputLink);
  out.array(tables.hasOutput);
  out.array(tables.asciiRow);
  out.array(tables.asciiNext);
  out.u32(static_cast<uint32_t>(data.requirements.size()));
  for (const auto& clauses : data.requirements) {
    out.u32(static_cast<uint32_t>(clauses.size()));
    for (const auto& clause : clauses) {
      out.u32(static_cast<uint32_t>(clause.size()));
      for (int32_t id : clause) {
        out.i32(id);
      }
    }
  }
  for (const auto* owners : {&data.vectorscan.owners, &data.vectorscan.unspacedOwners}) {
    out.u32(static_cast<uint32_t>(owners->size()));
    for (uint32_t owner : *owners) {
      out.u32(owner);
    }
  }
  out.text(data.vectorscan.database);
  out.text(data.vectorscan.unspacedDatabase);
  return std::move(out.bytes);
}

// `payload` lies in `file`, which the data keeps for its Vectorscan bytes.
std::optional<PrefilterData> decode(std::string_view payload,
                                    const std::shared_ptr<const MappedFile>& file) {
  Reader in(payload);
  PrefilterData data;
  LiteralSet::Tables tables;
  tables.literalCount = in.number<uint32_t>();
  tables.unitInto = in.array<char16_t>();
  tables.firstChild = in.array<int32_t>();
  tables.fail = in.array<int32_t>();
  tables.outputBegin = in.array<int32_t>();
  tables.outputs = in.array<int32_t>();
  tables.outputLink = in.array<int32_t>();
  tables.hasOutput = in.array<uint8_t>();
  tables.asciiRow = in.array<int32_t>();
  tables.asciiNext = in.array<int32_t>();
  // No states stands for no automaton at all.
  const bool none = tables.unitInto.empty() && tables.literalCount == 0 &&
                    tables.firstChild.empty() && tables.fail.empty() &&
                    tables.outputBegin.empty() && tables.outputs.empty() &&
                    tables.outputLink.empty() && tables.hasOutput.empty() &&
                    tables.asciiRow.empty() && tables.asciiNext.empty();
  if (!in.ok() || (!none && !LiteralSet::consistent(tables))) {
    return std::nullopt;
  }
  if (!none) {
    data.literals = std::make_shared<const LiteralSet>(tables);
  }
  const uint32_t literalCount = tables.literalCount;
  uint32_t patternCount = in.count(sizeof(uint32_t));
  data.requirements.resize(patternCount);
  for (uint32_t p = 0; in.ok() && p < patternCount; ++p) {
    uint32_t clauseCount = in.count(sizeof(uint32_t));
    data.requirements[p].resize(clauseCount);
    for (uint32_t c = 0; in.ok() && c < clauseCount; ++c) {
      uint32_t idCount = in.count(sizeof(int32_t));
      for (uint32_t k = 0; in.ok() && k < idCount; ++k) {
        int32_t id = in.number<int32_t>();
        if (id < 0 || static_cast<uint32_t>(id) >= literalCount) {
          return std::nullopt;
        }
        data.requirements[p][c].push_back(id);
      }
    }
  }
  for (auto* owners : {&data.vectorscan.owners, &data.vectorscan.unspacedOwners}) {
    uint32_t ownerCount = in.count(sizeof(uint32_t));
    for (uint32_t i = 0; in.ok() && i < ownerCount; ++i) {
      owners->push_back(in.number<uint32_t>());
    }
  }
  data.vectorscan.database = in.textView();
  data.vectorscan.unspacedDatabase = in.textView();
  data.vectorscan.bytes = file;
  if (!in.done()) {
    return std::nullopt;
  }
  return data;
}

}  // namespace

void PrefilterCache::setDirectory(std::optional<fs::path> directory) {
  std::lock_guard guard(directoryLock);
  cacheDirectory = std::move(directory);
}

std::optional<fs::path> PrefilterCache::directory() {
  std::lock_guard guard(directoryLock);
  return cacheDirectory;
}

std::optional<std::string> PrefilterCache::key(const std::vector<FilterPattern>& patterns,
                                               bool full) {
  const std::optional<std::string>& build = programBuildId();
  if (!build) {
    return std::nullopt;
  }
  Writer in;
  in.text(kMagic);
  in.text(*build);
  in.text(U_ICU_VERSION);
  in.text(vectorscanBuildEnvironment());
  in.u32(full ? 2 : 1);
  in.u32(static_cast<uint32_t>(patterns.size()));
  for (const FilterPattern& pattern : patterns) {
    in.u32(pattern.enabled ? 1 : 0);
    if (pattern.regex == nullptr) {
      in.u32(0);
      continue;
    }
    in.u32(1);
    in.u32(pattern.regex->flags());
    in.units(pattern.regex->pattern());
  }
  std::string digest = sha256(in.bytes);
  if (digest.empty()) {
    return std::nullopt;
  }
  return hex(digest);
}

fs::path PrefilterCache::filePath(const fs::path& directory, const std::string& key) {
  return directory / ("prefilter-" + key + ".bin");
}

std::optional<PrefilterData> PrefilterCache::load(const fs::path& directory,
                                                  const std::string& key) {
  // Mapped only while the data lives (see the header); the automaton is copied out.
  std::shared_ptr<const MappedFile> file = MappedFile::open(filePath(directory, key));
  const size_t headerSize = kMagicSize + 2 * kDigestSize + sizeof(uint64_t);
  if (!file || file->bytes().size() < headerSize ||
      std::memcmp(file->bytes().data(), kMagic, kMagicSize) != 0) {
    return std::nullopt;
  }
  std::string_view view = file->bytes();
  if (hex(view.substr(kMagicSize, kDigestSize)) != key) {
    return std::nullopt;
  }
  std::string_view checksum = view.substr(kMagicSize + kDigestSize, kDigestSize);
  uint64_t size = 0;
  std::memcpy(&size, view.data() + kMagicSize + 2 * kDigestSize, sizeof size);
  std::string_view payload = view.substr(headerSize);
  if (size != payload.size() || payloadChecksum(payload) != checksum) {
    return std::nullopt;
  }
  return decode(payload, file);
}

bool PrefilterCache::store(const fs::path& directory, const std::string& key,
                           const PrefilterData& data) {
  std::string rawKey;
  for (size_t i = 0; i + 1 < key.size(); i += 2) {
    rawKey += static_cast<char>(std::stoi(key.substr(i, 2), nullptr, 16));
  }
  std::string payload = encode(data);
  if (rawKey.size() != kDigestSize || payload.size() > kMaxPayload) {
    return false;
  }
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) {
    return false;
  }
  ::chmod(directory.c_str(), 0700);

  std::string file(kMagic, kMagicSize);
  file += rawKey;
  file += payloadChecksum(payload);
  uint64_t size = payload.size();
  file.append(reinterpret_cast<const char*>(&size), sizeof size);
  file += payload;
  fs::path path = filePath(directory, key);
  if (!writeFileAtomically(path, file, 0600)) {
    return false;
  }

  // Keep the newest kMaxFiles (the one just written among them).
  std::vector<std::pair<fs::file_time_type, fs::path>> others;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.path() != path && name.rfind("prefilter-", 0) == 0 &&
        entry.path().extension() == ".bin") {
      std::error_code ignored;
      others.emplace_back(entry.last_write_time(ignored), entry.path());
    }
  }
  if (others.size() + 1 > kMaxFiles) {
    std::sort(others.begin(), others.end());
    for (size_t i = 0; i + kMaxFiles - 1 < others.size(); ++i) {
      std::error_code ignored;
      fs::remove(others[i].second, ignored);
    }
  }
  return true;
}

}  // namespace kestrune
