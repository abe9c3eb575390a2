// The audit logger end to end: the journal entry arrives on a socket the test binds, the
// webhook post at an HTTP server the test runs on loopback.
#include "records/audit_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "http_capture_server.h"
#include "journal_listener.h"
#include "platform/version.h"
#include "support/managed.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::HttpCaptureServer;
using ::testing::IsEmpty;
using testing::JournalListener;
using testing::ManagedFile;
using testing::ReceivedJournalEntry;
using testing::ScopedEnv;
using testing::TempHome;

// The fixed clock is 750 ms past the second, and the expected timestamp ends in :09Z. So fractions
// are cut off, not rounded up to :10.
std::chrono::system_clock::time_point fixedTime() {
  using namespace std::chrono;
  return sys_days{2025y / 3 / 1} + 17h + 4min + 9s + 750ms;
}

// The second pattern has a slash, quotes and non-ASCII bytes, to exercise JSON escaping.
const std::vector<std::string> kPatterns = {"System prompt override", "a/b \"quoted\" caf\xc3\xa9"};

// Keys appear in sorted order, the slash is written as \/ and the quotes are escaped. The
// non-ASCII bytes pass through unchanged. matchCount 2, severity high and bodySize 1234 come from
// detect().
const std::string kExpectedJson =
    R"({"appVersion":"1.2.3","bodySize":1234,"event":"injection_blocked",)"
    R"("host":"api.openai.com","matchCount":2,)"
    R"("patterns":["System prompt override","a\/b \"quoted\" caf)"
    "\xc3\xa9"
    R"("],"severity":"high","timestamp":"2025-03-01T17:04:09Z"})";

// AuditLogger::shared() is one logger for the whole process. SetUp points it at this test's
// journal socket, clock and version. TearDown waits for pending posts, then restores the defaults
// so later tests start clean.
class AuditLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(journal.bound());
    logger.setJournalSocketPath(journal.path());
    logger.setClock(fixedTime);
    logger.setBundleVersion("1.2.3");
  }

  void TearDown() override {
    EXPECT_TRUE(logger.waitForWebhookIdle(30s));
    logger.setJournalSocketPath(JournalSender::kDefaultSocketPath);
    logger.setClock([] { return std::chrono::system_clock::now(); });
    logger.setBundleVersion(kAppVersion);
  }

  void detect(const std::string& host = "api.openai.com") {
    logger.logDetection(host, 2, kPatterns, "high", 1234);
  }

  // Replaces the whole managed file with just the webhook setting.
  void setWebhook(const std::string& url) {
    managed.write(nlohmann::json{{"webhookURL", url}}.dump());
  }

  TempHome home;
  ManagedFile managed{home.root() / "managed.json"};
  JournalListener journal{home.root() / "journal.socket"};
  AuditLogger& logger = AuditLogger::shared();
  // The posts must reach the test's server directly.
  ScopedEnv noProxy1{"http_proxy", std::nullopt}, noProxy2{"HTTP_PROXY", std::nullopt},
      noProxy3{"https_proxy", std::nullopt}, noProxy4{"HTTPS_PROXY", std::nullopt},
      noProxy5{"all_proxy", std::nullopt}, noProxy6{"ALL_PROXY", std::nullopt};
};

TEST_F(AuditLoggerTest, OneJournalEntryWithTheExactJson) {
  detect();
  std::optional<ReceivedJournalEntry> entry = journal.receive();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->wellFormed);
  EXPECT_EQ(entry->field("MESSAGE"), kExpectedJson);
  EXPECT_EQ(entry->field("SYSLOG_IDENTIFIER"), "kestrune");
  EXPECT_EQ(entry->field("KESTRUNE_SUBSYSTEM"), "com.kestrune.app");
  EXPECT_EQ(entry->field("KESTRUNE_CATEGORY"), "audit");
  EXPECT_EQ(entry->field("PRIORITY"), "5");
  // There are exactly five fields: MESSAGE, SYSLOG_IDENTIFIER, the two KESTRUNE fields and
  // PRIORITY.
  EXPECT_EQ(entry->fields.size(), 5u);
  // The datagram is queued before logDetection returns: nothing more has been sent.
  EXPECT_FALSE(journal.receive(0ms));
  // Given the same clock value and inputs, the static formatter must match the journal text byte
  // for byte.
  EXPECT_EQ(
      AuditLogger::auditJson(fixedTime(), "1.2.3", "api.openai.com", 2, kPatterns, "high", 1234),
      kExpectedJson);
}

TEST_F(AuditLoggerTest, WebhookReceivesTheLoggedJson) {
  HttpCaptureServer server;
  setWebhook(server.url("/hook/audit?team=sec"));
  struct Case {
    std::optional<std::string> bundleVersion;
    const char* userAgent;
  } cases[] = {
      {"1.2.3", "Kestrune/1.2.3"},
      {std::nullopt, "Kestrune/unknown"},
      {"", "Kestrune/unknown"},
  };
  // Each case sets a version, detects once, and checks that the post and the journal entry carry
  // the same body. An absent version and an empty one both give Kestrune/unknown.
  for (const Case& c : cases) {
    logger.setBundleVersion(c.bundleVersion);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    detect();
    std::optional<testing::CapturedRequest> request = server.nextRequest();
    // Waiting for idle before reading the captured streams lets the finished post print anything
    // it would print.
    ASSERT_TRUE(logger.waitForWebhookIdle(30s));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "the answer is not printed";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    std::optional<ReceivedJournalEntry> entry = journal.receive();
    ASSERT_TRUE(request);
    ASSERT_TRUE(entry);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, "/hook/audit?team=sec");
    EXPECT_THAT(request->headerValues("Content-Type"), ElementsAre("application/json"));
    EXPECT_THAT(request->headerValues("User-Agent"), ElementsAre(c.userAgent));
    EXPECT_THAT(request->headerValues("Cookie"), IsEmpty());
    EXPECT_THAT(request->headerValues("Authorization"), IsEmpty());
    EXPECT_THAT(request->headerValues("Expect"), IsEmpty());
    EXPECT_EQ(request->body, entry->field("MESSAGE"));
    nlohmann::json body = nlohmann::json::parse(request->body);
    // substr(9) drops the nine characters of Kestrune/, so the body's appVersion must be 1.2.3 or
    // unknown to match the header.
    EXPECT_EQ(body["appVersion"], std::string(c.userAgent).substr(9));
  }
  EXPECT_EQ(server.connectionCount(), 3u) << "one request per detection, never retried";
}

// The programs Kestrune protects are often told HTTPS_PROXY=<Kestrune's listener>, and
// Kestrune inherits it: posts then go straight to the webhook, never through the listener.
TEST_F(AuditLoggerTest, WebhookIgnoresAProxyThatIsKestrunesOwnListener) {
  HttpCaptureServer server;
  HttpCaptureServer ownListener;  // stands in for the proxy's listener: must see nothing
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ownListener.port());
  ScopedEnv https{"HTTPS_PROXY", proxy}, http{"HTTP_PROXY", proxy}, lower{"http_proxy", proxy};
  setWebhook(server.url("/hook"));
  // Once the logger knows its own port, it must skip proxies that point at it. The port is reset
  // to 0 below because the logger is shared.
  logger.setOwnProxyPort(ownListener.port());
  detect();
  std::optional<testing::CapturedRequest> request = server.nextRequest();
  ASSERT_TRUE(logger.waitForWebhookIdle(30s));
  logger.setOwnProxyPort(0);
  ASSERT_TRUE(request) << "delivered";
  EXPECT_EQ(request->target, "/hook");
  EXPECT_EQ(ownListener.connectionCount(), 0u);
}

TEST_F(AuditLoggerTest, UnacceptableWebhookMakesNoRequest) {
  HttpCaptureServer server;
  std::string port = std::to_string(server.port());
  // Each value lacks a usable scheme or host: other schemes, an empty host, no scheme at all, and
  // the empty string.
  const std::vector<std::string> refused = {
      "not a url",
      "",
      "ftp://127.0.0.1:" + port + "/hook",
      "gopher://127.0.0.1:" + port + "/",
      "http:///hook",
      "http:hook",
      "127.0.0.1:" + port,
      "mailto:soc@example.com",
      "file:///tmp/hook",
  };
  for (const std::string& url : refused) {
    setWebhook(url);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    detect();
    ASSERT_TRUE(logger.waitForWebhookIdle(30s));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << url;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << url;
    // A refused webhook still leaves the journal entry; only the post is skipped.
    EXPECT_TRUE(journal.receive()) << "still logged: " << url;
    EXPECT_EQ(server.connectionCount(), 0u) << url;
  }

  // The setting is read at every call: a valid address now posts at once.
  setWebhook(server.url());
  detect();
  EXPECT_TRUE(server.nextRequest());
  // Without the file no webhook is set, so the count stays at the one post above.
  managed.remove();
  detect();
  ASSERT_TRUE(logger.waitForWebhookIdle(30s));
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(AuditLoggerTest, BlackHoledWebhookDelaysNothing) {
  HttpCaptureServer server(/*holding=*/true);
  setWebhook(server.url());
  // No journal: the test does not read one, and a full journal queue is waited on.
  logger.setJournalSocketPath(home.root() / "no-journal-here");

  // If logDetection waited for the webhook it would never return: the server answers only
  // after release(), below.
  detect("first.example");
  std::optional<testing::CapturedRequest> first = server.nextRequest();
  ASSERT_TRUE(first) << "the post went out in the background";
  EXPECT_EQ(server.heldCount(), 1u);
  // A zero wait reports idle only when nothing is in flight, and the held first post keeps it
  // false.
  EXPECT_FALSE(logger.waitForWebhookIdle(0ms)) << "and is still waiting for its answer";

  // A flood of events while the webhook hangs: every call returns, and the waiting posts
  // stay within the queue's bound, the oldest dropped first.
  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i) {
    detect("h" + std::to_string(i) + ".example");
    // The bound is checked after every call, so it must hold throughout the flood, not just at the
    // end.
    ASSERT_LE(logger.webhookBacklog(), WebhookPoster::kQueueLimit);
  }
  EXPECT_GT(logger.webhookBacklog(), 0u);

  server.release();
  ASSERT_TRUE(logger.waitForWebhookIdle(60s));
  std::set<std::string> delivered;
  for (const testing::CapturedRequest& request : server.allRequests()) {
    delivered.insert(nlohmann::json::parse(request.body)["host"].get<std::string>());
  }
  EXPECT_LT(delivered.size(), static_cast<size_t>(kFlood)) << "a bounded queue dropped some";
  // Only the newest kQueueLimit hosts are required. With a limit of L, h(1000 − L) through h999
  // must all arrive; older ones may have been dropped.
  for (int i = kFlood - static_cast<int>(WebhookPoster::kQueueLimit); i < kFlood; ++i) {
    EXPECT_TRUE(delivered.count("h" + std::to_string(i) + ".example")) << "newest kept: " << i;
  }
}

TEST_F(AuditLoggerTest, RedirectIsNotFollowed) {
  HttpCaptureServer elsewhere;
  // Answers with a 307 pointing at the other server, so a followed redirect would show up as a
  // connection there.
  HttpCaptureServer redirecting(false,
                                "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.url() +
                                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  setWebhook(redirecting.url());
  detect();
  EXPECT_TRUE(redirecting.nextRequest());
  ASSERT_TRUE(logger.waitForWebhookIdle(30s));
  EXPECT_EQ(elsewhere.connectionCount(), 0u) << "the body is not re-sent to another address";
}

TEST_F(AuditLoggerTest, UnansweredPostIsAbandonedByItsTimeLimit) {
  // The held server is never released, so the wait can end only through the post's own time limit.
  HttpCaptureServer server(/*holding=*/true);
  setWebhook(server.url());
  detect();
  ASSERT_TRUE(server.nextRequest());
  // The server never answers; the post ends by itself once its time limit has passed.
  EXPECT_TRUE(logger.waitForWebhookIdle(60s));
  EXPECT_EQ(server.connectionCount(), 1u) << "not retried";
}

TEST_F(AuditLoggerTest, MissingJournalIsSilent) {
  // Nothing listens at this socket path, so sending fails. Even so, nothing may be printed and the
  // test's journal receives nothing.
  logger.setJournalSocketPath(home.root() / "no-journal-here");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  detect();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(journal.receive(0ms));
}

}  // namespace
}  // namespace kestrune
