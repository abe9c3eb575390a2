/*
 * Builds each detection's audit event as JSON text and sends it to two sinks: the journal through
 * JournalSender and, when the managed configuration names a webhook, the WebhookPoster. The clock
 * and version live under settingsLock, which their setters share, so test seams can swap them
 * while other threads log. The journal socket and proxy port settings are passed straight on to
 * their sinks.
 */
#include "records/audit_logger.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/version.h"
#include "records/json_text.h"
#include "system/managed_config.h"

namespace kestrune {

AuditLogger& AuditLogger::shared() {
  // A function-local static is constructed once, on the first call, even when several threads call
  // at once.
  static AuditLogger instance;
  return instance;
}

AuditLogger::AuditLogger()
    : clock([] { return std::chrono::system_clock::now(); }), bundleVersion(kAppVersion) {
#ifdef KESTRUNE_TESTING_HOOKS
  // Test builds only: lets a test receive the audit events of a whole `kestrune` process.
  if (const char* path = std::getenv("KESTRUNE_JOURNAL_SOCKET"); path && *path) {
    osLog.setSocketPath(path);
  }
#endif
}

void AuditLogger::setJournalSocketPath(std::filesystem::path path) {
  osLog.setSocketPath(std::move(path));
}

void AuditLogger::setClock(Clock newClock) {
  std::lock_guard<std::mutex> guard(settingsLock);
  clock = std::move(newClock);
}

void AuditLogger::setBundleVersion(std::optional<std::string> version) {
  std::lock_guard<std::mutex> guard(settingsLock);
  bundleVersion = std::move(version);
}

void AuditLogger::setOwnProxyPort(int port) {
  webhookSession.setOwnListenerPort(port);
}

bool AuditLogger::waitForWebhookIdle(std::chrono::milliseconds timeout) {
  return webhookSession.waitUntilIdle(timeout);
}

size_t AuditLogger::webhookBacklog() {
  return webhookSession.backlog();
}

std::string AuditLogger::appVersion() {
  std::lock_guard<std::mutex> guard(settingsLock);
  // A missing and an empty version both give "unknown", e.g. after setBundleVersion(std::nullopt)
  // or setBundleVersion("").
  if (!bundleVersion || bundleVersion->empty()) {
    return "unknown";
  }
  return *bundleVersion;
}

std::string AuditLogger::auditJson(std::chrono::system_clock::time_point timestamp,
                                   const std::string& appVersion, const std::string& host,
                                   int matchCount, const std::vector<std::string>& patterns,
                                   const std::string& severity, int64_t bodySize) {
  nlohmann::json entry = {
      {"timestamp", iso8601Utc(timestamp)},
      {"event", kEvent},
      {"host", host},
      {"matchCount", matchCount},
      {"patterns", patterns},
      {"severity", severity},
      {"bodySize", bodySize},
      {"appVersion", appVersion},
  };
  return encodeJsonText(entry);
}

void AuditLogger::logDetection(const std::string& host, int matchCount,
                               const std::vector<std::string>& patterns,
                               const std::string& severity, int64_t bodySize) {
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    now = clock();
  }
  // appVersion() takes settingsLock itself, so it runs only after the block above has released it;
  // std::mutex is not recursive, and nesting the two would deadlock.
  std::string version = appVersion();
  std::string json;
  try {
    json = auditJson(now, version, host, matchCount, patterns, severity, bodySize);
  } catch (const nlohmann::json::exception&) {
    return;  // nothing to log and nothing to post
  }

  // The result of send is not checked, so the webhook is still tried when the journal refuses the
  // entry. PRIORITY 5 is the syslog level "notice".
  osLog.send({
      {"MESSAGE", json},
      {"PRIORITY", "5"},
      {"SYSLOG_IDENTIFIER", "kestrune"},
      {"KESTRUNE_SUBSYSTEM", kSubsystem},
      {"KESTRUNE_CATEGORY", kCategory},
  });

  // Read afresh at every event, so a changed managed setting applies from the next one.
  std::optional<Url> webhook = ManagedConfig::webhookURL();
  if (!webhook) {
    return;
  }
  // The JSON text is moved because nothing reads it after this post.
  webhookSession.post(*webhook, std::move(json), "Kestrune/" + version);
}

}  // namespace kestrune
