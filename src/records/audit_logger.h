#ifndef KESTRUNE_RECORDS_AUDIT_LOGGER_H_
#define KESTRUNE_RECORDS_AUDIT_LOGGER_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/journal_sender.h"
#include "records/webhook_poster.h"

namespace kestrune {

// Turns each detection into one audit event: a JSON object (keys sorted, compact) written
// to the system journal under subsystem "com.kestrune.app", category "audit", and posted
// to the organisation's managed "webhookURL" when one is set. It keeps no history; every
// failure is silent. One instance per process.
class AuditLogger {
 public:
  static constexpr const char kSubsystem[] = "com.kestrune.app";
  static constexpr const char kCategory[] = "audit";
  static constexpr const char kEvent[] = "injection_blocked";

  // The process's logger, created on first use.
  static AuditLogger& shared();

  // Logs one detection. Returns without waiting on the network: the webhook post runs on
  // a background worker and is dropped when it fails.
  void logDetection(const std::string& host, int matchCount,
                    const std::vector<std::string>& patterns, const std::string& severity,
                    int64_t bodySize);

  // The event's JSON text, as logged and posted.
  static std::string auditJson(std::chrono::system_clock::time_point timestamp,
                               const std::string& appVersion, const std::string& host,
                               int matchCount, const std::vector<std::string>& patterns,
                               const std::string& severity, int64_t bodySize);

  // The port Kestrune's proxy listens on (127.0.0.1), so that webhook posts never go
  // through it when the environment names it as the proxy; 0 for none.
  void setOwnProxyPort(int port);

  // Test seams.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  void setJournalSocketPath(std::filesystem::path path);
  void setClock(Clock clock);
  // The build's version string; nothing stands for a build without one ("unknown").
  void setBundleVersion(std::optional<std::string> version);
  // Waits until no webhook post is queued or running; false when `timeout` passed first.
  bool waitForWebhookIdle(std::chrono::milliseconds timeout);
  // Webhook posts queued and not yet started (never more than WebhookPoster::kQueueLimit).
  size_t webhookBacklog();

 private:
  AuditLogger();
  ~AuditLogger() = default;

  std::string appVersion();

  std::mutex settingsLock;
  Clock clock;
  std::optional<std::string> bundleVersion;
  JournalSender osLog;
  WebhookPoster webhookSession;
};

}  // namespace kestrune

#endif  // KESTRUNE_RECORDS_AUDIT_LOGGER_H_
