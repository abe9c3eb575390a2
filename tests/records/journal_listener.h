#ifndef KESTRUNE_TESTS_RECORDS_JOURNAL_LISTENER_H_
#define KESTRUNE_TESTS_RECORDS_JOURNAL_LISTENER_H_

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kestrune::testing {

using namespace std::chrono_literals;

// One journal entry as it arrived on the socket.
struct ReceivedJournalEntry {
  std::multimap<std::string, std::string> fields;
  bool viaMemfd = false;  // the entry came in a memfd passed with SCM_RIGHTS
  bool sealed = false;    // that memfd carried the seals the journal requires
  bool wellFormed = true;

  // The value of `name`; empty when missing.
  std::string field(const std::string& name) const;
};

// A Unix datagram socket bound at a path, standing where the journal's socket would be,
// that parses what senders of the native journal protocol write to it.
class JournalListener {
 public:
  explicit JournalListener(std::filesystem::path path);
  ~JournalListener();
  JournalListener(const JournalListener&) = delete;
  JournalListener& operator=(const JournalListener&) = delete;

  bool bound() const { return fd >= 0; }
  const std::filesystem::path& path() const { return socketPath; }

  // The next entry, or nothing when none arrives within `timeout`.
  std::optional<ReceivedJournalEntry> receive(std::chrono::milliseconds timeout = 10s);

  // Parses the native protocol's wire form.
  static std::optional<std::multimap<std::string, std::string>> parse(const std::string& data);

 private:
  std::filesystem::path socketPath;
  int fd = -1;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_RECORDS_JOURNAL_LISTENER_H_
