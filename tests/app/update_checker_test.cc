// The update checker: feeds signed with scripts/sign-update-feed are accepted only with
// the matching key and untouched contents; every fault ends in a failure with its own
// message. Fetches go over real HTTPS to a server on loopback.
#include "app/update_checker.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include "app/auto_updater.h"
#include "app/fake_controller.h"
#include "app/kestrune_app.h"
#include "platform/child_process.h"
#include "platform/file_util.h"
#include "platform/user_defaults.h"
#include "support/temp_home.h"
#include "support/test_pki.h"
#include "support/test_upstream.h"

namespace kestrune {
namespace {

using Outcome = UpdateCheckResult::Outcome;
using testing::TempHome;
using testing::writeTextFile;

// The path to the signing script, resolved from the source directory the build defines.
const std::string kScript = std::string(KESTRUNE_SOURCE_DIR) + "/scripts/sign-update-feed";

class UpdateCheckerTest : public ::testing::Test {
 protected:
  // Makes two key pairs with the script. The release pair signs every feed; only the public half
  // of the second pair is kept, for the wrong-key case. If a key file cannot be read, readFile's
  // empty fallback is used.
  UpdateCheckerTest() {
    privateKey = home.root() / "release.key.pem";
    publicKey = home.root() / "release.pub.pem";
    EXPECT_TRUE(runProcess(kScript, {"--generate-key", privateKey, publicKey}).succeeded());
    publicKeyPEM = readFile(publicKey).value_or("");
    std::filesystem::path otherPrivate = home.root() / "other.key.pem";
    std::filesystem::path otherPublic = home.root() / "other.pub.pem";
    EXPECT_TRUE(runProcess(kScript, {"--generate-key", otherPrivate, otherPublic}).succeeded());
    otherKeyPEM = readFile(otherPublic).value_or("");
  }

  // The signed document for `feed`, made by the script.
  std::string sign(const std::string& feed) {
    // The same file is rewritten on each call, so signing is sequential. The script's captured
    // standard output is the signed document.
    std::filesystem::path file = home.root() / "feed.json";
    writeTextFile(file, feed);
    ProcessOptions options;
    options.captureOutput = true;
    ProcessResult result = runProcess(kScript, {file.string(), privateKey.string()}, options);
    EXPECT_TRUE(result.succeeded());
    return result.output;
  }

  static std::string feed(const std::string& version,
                          const std::string& url = "https://kestrune.example/download") {
    // A feed object holding the version, the download address and the notes; the address has a
    // default.
    return nlohmann::json{{"version", version}, {"downloadURL", url}, {"notes", "Faster scans."}}
        .dump();
  }

  TempHome home;
  std::filesystem::path privateKey;
  std::filesystem::path publicKey;
  std::string publicKeyPEM;
  std::string otherKeyPEM;
};

// Standard Base64 with '=' padding, used to build signed documents by hand. Full three-byte groups
// become four characters. A tail of one byte becomes two characters plus "==", and a tail of two
// bytes three characters plus "=". For 5 bytes, the loop encodes bytes 0 to 2, stops at i = 3
// because 5 < 5 is false, and the two-byte tail gives 8 characters in total.
std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Each char is cast to uint8_t before shifting, so a negative char cannot set high bits
    // through sign extension.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) {
      out += alphabet[(n >> shift) & 63];
    }
  }
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += std::string{alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += std::string{alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63],
                       '='};
  }
  return out;
}

TEST_F(UpdateCheckerTest, SignedFeedsAreComparedWithTheRunningVersion) {
  struct Case {
    const char* name;
    std::string version;
    Outcome outcome;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"newer", "0.2.0", Outcome::updateAvailable, "Kestrune 0.2.0 is available. You have 0.1.0."},
      {"newer patch, longer form", "0.1.0.1", Outcome::updateAvailable,
       "Kestrune 0.1.0.1 is available. You have 0.1.0."},
      {"same", "0.1", Outcome::upToDate, "Kestrune 0.1.0 is up to date."},
      {"older", "0.0.9", Outcome::upToDate, "Kestrune 0.1.0 is up to date."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three-argument call uses the current time; the feed was signed just before, so it is
    // within its lifetime.
    UpdateCheckResult result =
        update_checker::evaluate(sign(feed(c.version)), publicKeyPEM, "0.1.0");
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
    ASSERT_TRUE(result.feed.has_value());
    EXPECT_EQ(result.feed->version, c.version);
    EXPECT_EQ(result.feed->downloadURL, "https://kestrune.example/download");
    EXPECT_EQ(result.feed->notes, "Faster scans.");
  }
}

TEST_F(UpdateCheckerTest, EveryFaultIsAFailureWithItsOwnMessage) {
  std::string good = sign(feed("9.0.0"));
  nlohmann::json envelope = nlohmann::json::parse(good);
  nlohmann::json tampered = envelope;
  // Swaps in a different feed but keeps the original signature.
  tampered["feed"] = base64(feed("9.0.0", "https://evil.example/kestrune"));
  nlohmann::json noSignature = envelope;
  noSignature.erase("signature");
  nlohmann::json badBase64 = envelope;
  // "!!!!" is not valid Base64.
  badBase64["signature"] = "!!!!";

  struct Case {
    const char* name;
    std::string document;
    std::string key;
    std::string message;
  };
  // Tampered contents and a wrong key cannot be told apart, so both give this same message.
  const std::string invalidSignature =
      "The update feed's signature is not valid: it was changed or not signed with Kestrune's "
      "release key.";
  // A JSON array is valid JSON but not an envelope object. A numeric downloadURL counts as naming
  // no download page, even though the document is signed.
  const std::vector<Case> cases = {
      {"tampered contents", tampered.dump(), publicKeyPEM, invalidSignature},
      {"wrong key", good, otherKeyPEM, invalidSignature},
      {"not JSON", "<html>Not here</html>", publicKeyPEM, "The update feed is not valid JSON."},
      {"no signature", noSignature.dump(), publicKeyPEM,
       "The update feed is not a signed Kestrune feed."},
      {"signature not base64", badBase64.dump(), publicKeyPEM,
       "The update feed is not a signed Kestrune feed."},
      {"JSON array", "[1,2]", publicKeyPEM, "The update feed is not a signed Kestrune feed."},
      {"unusable key", good, "not a key",
       "The update key built into Kestrune is not a usable Ed25519 public key."},
      {"signed, no download page", sign(R"({"version": "9.0.0", "downloadURL": 5})"), publicKeyPEM,
       "The update feed does not name a version and a download page."},
      {"signed, bad version", sign(feed("nine")), publicKeyPEM,
       "The update feed's version \"nine\" is not a version number."},
      {"signed, not a web page", sign(feed("9.0.0", "file:///etc/passwd")), publicKeyPEM,
       "The update feed's download page is not a web address."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateCheckResult result = update_checker::evaluate(c.document, c.key, "0.1.0");
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_EQ(result.message, c.message);
  }
}

// An older signed feed served in place of the current one (a replay) is refused once it is
// past the feed's lifetime, and so is a signed feed with no issue time at all.
TEST_F(UpdateCheckerTest, StaleOrUndatedFeedsAreRefused) {
  using namespace std::chrono;
  // The expected message quotes back the issue time given to the script through the environment,
  // so the script takes its issue time from that variable; ScopedEnv sets it only for the sign()
  // call inside the braces.
  const system_clock::time_point issued = sys_days{2026y / 1 / 31} + hours{12};
  std::string old;
  {
    testing::ScopedEnv at("SIGN_UPDATE_FEED_ISSUED", "2026-01-31T12:00:00Z");
    old = sign(feed("0.2.0"));
  }
  ASSERT_FALSE(old.empty());
  // One day after issue the feed is accepted; issued plus kMaxFeedAge plus one second is refused.
  EXPECT_EQ(update_checker::evaluate(old, publicKeyPEM, "0.1.0", issued + hours{24}).outcome,
            Outcome::updateAvailable)
      << "a day old";
  UpdateCheckResult stale = update_checker::evaluate(old, publicKeyPEM, "0.1.0",
                                                     issued + update_checker::kMaxFeedAge + 1s);
  EXPECT_EQ(stale.outcome, Outcome::failed);
  EXPECT_EQ(stale.message,
            "The update feed is out of date (issued 2026-01-31T12:00:00Z): it may be an old copy, "
            "so a newer release could be hidden.");
  // Without a time argument the real clock is used, and the feed is past its lifetime. The outcome
  // is failed, not up to date, even though 0.3.0 is newer than the feed's 0.2.0.
  EXPECT_EQ(update_checker::evaluate(old, publicKeyPEM, "0.3.0").outcome, Outcome::failed)
      << "today: never \"up to date\" on an old feed";

  // Signed by hand without the script: valid signature, no issue time.
  std::filesystem::path file = home.root() / "undated.json";
  writeTextFile(file, feed("0.2.0"));
  ProcessOptions capture;
  capture.captureOutput = true;
  // openssl pkeyutl with -rawin signs the raw file bytes; the envelope built from it has only the
  // feed and signature fields, so it carries no issue time.
  ProcessResult signature = runProcess(
      "/usr/bin/openssl",
      {"pkeyutl", "-sign", "-rawin", "-inkey", privateKey.string(), "-in", file.string()}, capture);
  ASSERT_TRUE(signature.succeeded());
  std::string undated =
      nlohmann::json{{"feed", base64(feed("0.2.0"))}, {"signature", base64(signature.output)}}
          .dump();
  UpdateCheckResult result = update_checker::evaluate(undated, publicKeyPEM, "0.1.0");
  EXPECT_EQ(result.outcome, Outcome::failed);
  EXPECT_EQ(result.message,
            "The update feed carries no issue time; it cannot be told from an old copy.");
}

// Versions compare number by number, and missing parts count as zero. The result is -1, 0 or 1, or
// std::nullopt when either side is malformed.
TEST(UpdateVersionTest, ComparesDottedNumbers) {
  EXPECT_EQ(update_checker::compareVersions("1.2.3", "1.2.3"), 0);
  EXPECT_EQ(update_checker::compareVersions("1.2", "1.2.0"), 0);
  EXPECT_EQ(update_checker::compareVersions("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(update_checker::compareVersions("0.9", "0.10"), -1);
  for (const char* bad : {"", "1.", ".1", "1..2", "1.2a", "-1", "v1.0"}) {
    EXPECT_EQ(update_checker::compareVersions(bad, "1.0"), std::nullopt) << bad;
  }
}

class UpdateFetchTest : public UpdateCheckerTest {
 protected:
  // setResponse sets the whole raw HTTP/1.1 reply, with Content-Length and Connection: close, for
  // the connections that follow.
  void serve(const std::string& body, const std::string& status = "200 OK") {
    server->setResponse("HTTP/1.1 " + status +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  std::string url() const {
    return "https://localhost:" + std::to_string(server->port()) + "/feed.json";
  }
  // Trusts the test PKI root, which the server's certificate was issued from. Calls without these
  // options fail the TLS handshake.
  update_checker::FetchOptions trusted() const {
    update_checker::FetchOptions options;
    options.caFile = pki.root().certFile.string();
    options.timeoutMs = 10000;
    return options;
  }

  testing::TestPki pki{home.root() / "pki"};
  // Declared after pki, so the certificate exists before the server starts. It is held in a
  // unique_ptr so tests can destroy it to close the port.
  std::unique_ptr<testing::TestUpstream> server =
      std::make_unique<testing::TestUpstream>(pki.issue("updates", "localhost"));
};

TEST_F(UpdateFetchTest, AcceptsAGoodFeedOverHttpsAndRefusesATamperedOne) {
  serve(sign(feed("0.3.0")));
  UpdateCheckResult good = update_checker::check(url(), publicKeyPEM, "0.1.0", trusted());
  EXPECT_EQ(good.outcome, Outcome::updateAvailable) << good.message;
  EXPECT_EQ(good.message, "Kestrune 0.3.0 is available. You have 0.1.0.");

  nlohmann::json tampered = nlohmann::json::parse(sign(feed("0.3.0")));
  tampered["feed"] = base64(feed("0.4.0"));
  serve(tampered.dump());
  UpdateCheckResult refused = update_checker::check(url(), publicKeyPEM, "0.1.0", trusted());
  EXPECT_EQ(refused.outcome, Outcome::failed);
  // A tampered feed fetched over HTTPS is refused the same way as in evaluate().
  EXPECT_NE(refused.message.find("signature is not valid"), std::string::npos);
}

TEST_F(UpdateFetchTest, ServerAndTransportFaultsAreClearFailures) {
  serve("Not Found", "404 Not Found");
  UpdateCheckResult notFound = update_checker::check(url(), publicKeyPEM, "0.1.0", trusted());
  EXPECT_EQ(notFound.outcome, Outcome::failed);
  EXPECT_EQ(notFound.message, "The update server answered with status 404.");

  serve(sign(feed("0.3.0")));
  // Called without the test root, so the server's certificate is not trusted and the transport
  // fails.
  UpdateCheckResult untrusted = update_checker::check(url(), publicKeyPEM, "0.1.0");
  EXPECT_EQ(untrusted.outcome, Outcome::failed);
  EXPECT_EQ(untrusted.message.rfind("Could not reach the update server: ", 0), 0u)
      << untrusted.message;

  // The port is saved before the server is destroyed, so the same address can be tried once
  // nothing is listening.
  int port = server->port();
  server.reset();
  UpdateCheckResult unreachable = update_checker::check(
      "https://localhost:" + std::to_string(port) + "/feed.json", publicKeyPEM, "0.1.0", trusted());
  EXPECT_EQ(unreachable.outcome, Outcome::failed);
  EXPECT_EQ(unreachable.message.rfind("Could not reach the update server: ", 0), 0u)
      << unreachable.message;

  // Plain http is refused with its own message; the port is never used for it.
  UpdateCheckResult plain =
      update_checker::check("http://localhost:1/feed.json", publicKeyPEM, "0.1.0");
  EXPECT_EQ(plain.message, "The update feed address must start with https://.");
}

TEST_F(UpdateFetchTest, AutoUpdaterChecksOnAWorkerAndPublishesTheResult) {
  serve(sign(feed("0.1.0")));
  AutoUpdater updater({url(), publicKeyPEM, "0.1.0", trusted()});
  EXPECT_TRUE(updater.canCheckForUpdates());
  QSignalSpy canCheck(&updater, &AutoUpdater::canCheckForUpdatesChanged);
  QSignalSpy finished(&updater, &AutoUpdater::checkFinished);
  updater.checkForUpdates();
  // The second call while a check is running is ignored. This gives exactly one checkFinished, two
  // canCheck changes (false, then true) and a single connection to the server.
  EXPECT_FALSE(updater.canCheckForUpdates());  // while the check runs
  updater.checkForUpdates();                   // ignored
  // wait() runs the event loop for up to 20 seconds until the worker's signal arrives.
  ASSERT_TRUE(finished.wait(20000));
  ASSERT_EQ(finished.size(), 1);
  auto result = finished.takeFirst().at(0).value<UpdateCheckResult>();
  EXPECT_EQ(result.outcome, Outcome::upToDate);
  EXPECT_EQ(result.message, "Kestrune 0.1.0 is up to date.");
  EXPECT_TRUE(updater.canCheckForUpdates());
  EXPECT_EQ(canCheck.size(), 2);
  EXPECT_EQ(server->connectionCount(), 1u);

  AutoUpdater none({});
  EXPECT_FALSE(none.canCheckForUpdates());
  QSignalSpy noneFinished(&none, &AutoUpdater::checkFinished);
  none.checkForUpdates();
  // Fifty milliseconds of event loop give a queued signal time to arrive; none does.
  QTest::qWait(50);
  EXPECT_EQ(noneFinished.size(), 0);
}

TEST_F(UpdateFetchTest, PanelEntryShowsTheResultInItsOwnDialog) {
  UserDefaults().set(settings::kHasCompletedOnboarding, true);
  serve(sign(feed("0.5.0")));
  testing::FakeController controller;
  AutoUpdater updater({url(), publicKeyPEM, "0.1.0", trusted()});
  KestruneApp app(controller, updater, [] {});
  app.launch();
  // Finds a visible top-level widget named updateResult; qobject_cast returns null if it is not a
  // QMessageBox.
  auto findResult = [] {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->objectName() == "updateResult" && window->isVisible()) {
        return qobject_cast<QMessageBox*>(window);
      }
    }
    return static_cast<QMessageBox*>(nullptr);
  };
  for (QToolButton* button : app.panel()->findChildren<QToolButton*>()) {
    if (button->text() == "Check for Updates...") {
      button->click();
    }
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return findResult() != nullptr; }, 20000));
  QMessageBox* box = findResult();
  EXPECT_EQ(box->text(), "Kestrune 0.5.0 is available. You have 0.1.0.");
  EXPECT_TRUE(box->informativeText().endsWith("Download: https://kestrune.example/download"));
  // Closing the box matters, because findResult only returns visible windows, so the next wait
  // sees only the new dialog.
  box->close();

  server.reset();  // now unreachable
  // This check is started on the updater directly, not through the panel, and the dialog still
  // appears.
  updater.checkForUpdates();
  ASSERT_TRUE(QTest::qWaitFor([&] { return findResult() != nullptr; }, 20000));
  box = findResult();
  EXPECT_EQ(box->text(), "Kestrune could not check for updates.");
  EXPECT_TRUE(box->informativeText().startsWith("Could not reach the update server: "));
  // The fake records each controller call; only initializeStorage may appear.
  for (const std::string& call : controller.calls) {
    EXPECT_EQ(call, "initializeStorage");  // the check changed nothing in the controller
  }
  box->close();
}

TEST(AutoUpdaterConfigurationTest, FeedFromTheSettingElseTheBuild) {
  TempHome home;
  // The built-in configuration carries a PEM public key and a non-empty version.
  AutoUpdater::Configuration builtIn = AutoUpdater::defaultConfiguration();
  EXPECT_NE(builtIn.publicKeyPEM.find("BEGIN PUBLIC KEY"), std::string::npos);
  EXPECT_FALSE(builtIn.currentVersion.empty());
  writeTextFile(home.configHome() / "kestrune" / "settings.json",
                R"({"updateFeedURL": "https://updates.kestrune.example/feed.json"})");
  // After settings.json under the config home names a feed, a new call returns that address, so
  // each call reads the settings file again.
  EXPECT_EQ(AutoUpdater::defaultConfiguration().feedURL,
            "https://updates.kestrune.example/feed.json");
}

}  // namespace
}  // namespace kestrune
