#ifndef KESTRUNE_RECORDS_JOURNAL_SENDER_H_
#define KESTRUNE_RECORDS_JOURNAL_SENDER_H_

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune {

// One field of a journal entry. Names are upper-case letters, digits and underscores.
struct JournalField {
  std::string name;
  std::string value;
};

// Writes entries to the systemd journal through its native protocol: one datagram per
// entry on the journal's Unix socket, or, for an entry too large for a datagram, a sealed
// memfd holding it passed with SCM_RIGHTS. Without a journal socket entries are dropped.
// A full journal queue is waited on for at most kSendTimeoutMs milliseconds, then the entry is
// dropped. Thread-safe.
class JournalSender {
 public:
  static constexpr const char kDefaultSocketPath[] = "/run/systemd/journal/socket";
  static constexpr int kSendTimeoutMs = 100;

  explicit JournalSender(std::filesystem::path socketPath = kDefaultSocketPath);
  ~JournalSender();
  JournalSender(const JournalSender&) = delete;
  JournalSender& operator=(const JournalSender&) = delete;

  // Sends one entry; false when it could not be handed to the journal.
  bool send(const std::vector<JournalField>& fields);

  // Sends to another socket from now on. Tests only.
  void setSocketPath(std::filesystem::path path);

  // The entry in the native protocol's wire form: "NAME=value\n" per field, or, for a
  // value holding a line feed, "NAME\n", the value's length as 64-bit little-endian,
  // the value and "\n".
  static std::string serialize(const std::vector<JournalField>& fields);

 private:
  bool sendViaMemfd(const std::string& entry, const void* address, unsigned addressLength);

  std::mutex lock;
  std::filesystem::path socketPath;
  int socketFd = -1;
};

}  // namespace kestrune

#endif  // KESTRUNE_RECORDS_JOURNAL_SENDER_H_
