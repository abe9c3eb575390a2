// kestrune status and kestrune uninstall, run as real child processes in a temporary home,
// with the real openssl and certutil.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "platform/child_process.h"
#include "records/storage_manager.h"
#include "support/background_process.h"
#include "support/loopback.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundProcess;
using testing::builtExecutable;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;

// Result of one kestrune run: the exit status and both outputs as text.
struct CommandRun {
  int status;
  std::string out;
  std::string err;
};

// Fails the test if the process did not start. It waits up to 180 seconds, because a status or
// uninstall run may call openssl and certutil, and it puts a "\n" after each output line.
CommandRun kestrune(const std::vector<std::string>& arguments) {
  BackgroundProcess process(builtExecutable("kestrune"), arguments);
  EXPECT_TRUE(process.started());
  CommandRun run;
  run.status = process.wait(std::chrono::seconds(180));
  for (const std::string& line : process.outputLines()) {
    run.out += line + "\n";
  }
  run.err = process.errorOutput();
  return run;
}

// Lists the certificates in an NSS sql: database. Only the output is used; the exit status is
// ignored.
std::string certutilList(const fs::path& database) {
  ProcessOptions options;
  options.captureOutput = true;
  return runProcess("/usr/bin/certutil", {"-L", "-d", "sql:" + database.string()}, options).output;
}

// Each test gets a fresh temporary home whose settings give a free port.
class ManageCommandsTest : public ::testing::Test {
 protected:
  ManageCommandsTest() {
    // The port comes from the settings file, so no other proxy on 8484 can answer for ours.
    testing::writeTextFile(home.configHome() / "kestrune" / "settings.json",
                           "{\"proxyPort\": " + std::to_string(port) + "}");
  }

  testing::TempHome home;
  // Points D-Bus clients at a socket path that does not exist, so no real session bus is reached.
  ScopedEnv noSessionBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  ScopedEnv noRuntimeDirectory{"XDG_RUNTIME_DIR", std::nullopt};
  // Initialised before the constructor body runs, so the settings file gets this port.
  int port = testing::unusedLoopbackPort();
  // The user's NSS database and a Firefox profile, both under the temporary home; status and
  // uninstall must name each one.
  fs::path userDatabase = home.root() / "home" / ".pki" / "nssdb";
  fs::path firefoxProfile = home.root() / "home" / ".mozilla" / "firefox" / "x1.default-release";
};

TEST_F(ManageCommandsTest, StatusShowsTheStateAndUninstallRemovesTheCAEverywhere) {
  // Before any serve: no CA, the settings port reported as not running, no scans recorded.
  CommandRun before = kestrune({"status"});
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_THAT(before.out, HasSubstr("CA:          none"));
  EXPECT_THAT(before.out,
              HasSubstr("Proxy:       not running (port " + std::to_string(port) + ")"));
  EXPECT_THAT(before.out, HasSubstr("Today:       no scans recorded"));
  EXPECT_THAT(before.out, HasSubstr("Sys prompts: scanned like every other text "
                                    "(scanSystemPrompts on, the default)"));

  // A Firefox profile, then a first `kestrune serve`, which creates and trusts the CA.
  fs::create_directories(firefoxProfile);
  // An empty, passwordless NSS database in the profile, created before serve, so serve finds a
  // profile in which to trust its CA.
  ASSERT_TRUE(runProcess("/usr/bin/certutil",
                         {"-N", "--empty-password", "-d", "sql:" + firefoxProfile.string()}, {})
                  .succeeded());
  // On another port than the setting's, for this run only: status reports the one in use.
  const int servePort = testing::unusedLoopbackPort();
  BackgroundProcess serve(builtExecutable("kestrune"),
                          {"serve", "--no-system-proxy", "--port", std::to_string(servePort)});
  // The first run creates the CA (openssl, certutil), which takes a while on a busy machine.
  ASSERT_TRUE(serve.waitForLine("listening on 127.0.0.1:" + std::to_string(servePort),
                                std::chrono::seconds(120)))
      << serve.errorOutput();
  // Neither the service nor (with --no-system-proxy) the desktop settings route anything.
  ASSERT_TRUE(serve.waitForLine("[kestrune] ! Not Routed — ")) << serve.errorOutput();
  {
    // Two scans written straight to the database, the second detected with 3 matches, so status
    // must report "2 requests scanned, 3 injections blocked". The store leaves scope before status
    // reads the file.
    StorageManager store(home.appDataDirectory());
    store.recordScan("tls-proxy", "api.openai.com", false, 0, {}, std::nullopt, 10);
    store.recordScan("tls-proxy", "api.openai.com", true, 3, {"System prompt override"}, "high",
                     20);
  }

  const fs::path caFile = home.appDataDirectory() / "ca.pem";
  CommandRun status = kestrune({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("CA:          installed, " + caFile.string()));
  EXPECT_THAT(status.out, HasSubstr("Trusted in:  " + userDatabase.string() + "\n"));
  EXPECT_THAT(status.out, HasSubstr("Trusted in:  " + firefoxProfile.string() + "\n"));
  EXPECT_THAT(status.out,
              HasSubstr("CA bundle:   " + (home.appDataDirectory() / "ca-bundle.pem").string()));
  EXPECT_THAT(status.out,
              HasSubstr("Proxy:       listening on 127.0.0.1:" + std::to_string(servePort)));
  // The desktop route is down because serve ran with --no-system-proxy; the shell route is
  // reported up.
  EXPECT_THAT(status.out, HasSubstr("Route:       desktop auto-proxy: down — left alone"));
  EXPECT_THAT(status.out, HasSubstr("Route:       shell: up"));
  EXPECT_THAT(status.out, HasSubstr(" enabled) from the shipped set "));
  EXPECT_THAT(status.out, HasSubstr("Today:       2 requests scanned, 3 injections blocked"));

  // serve is stopped before uninstall removes the files it uses.
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0);

  // Uninstall removes the trust entry from both databases, then the key and the certificate, and
  // keeps the scan history.
  CommandRun uninstall = kestrune({"uninstall"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
  EXPECT_THAT(uninstall.out,
              HasSubstr("Removed the CA's trust entry from " + userDatabase.string() + "\n"));
  EXPECT_THAT(uninstall.out,
              HasSubstr("Removed the CA's trust entry from " + firefoxProfile.string() + "\n"));
  // No secret service here, so the key was kept in its 0600 file.
  EXPECT_THAT(uninstall.out, HasSubstr("Removed the CA key " +
                                       (home.appDataDirectory() / "ca.key").string() + "\n"));
  EXPECT_THAT(uninstall.out, HasSubstr("Removed " + caFile.string() + "\n"));
  EXPECT_THAT(uninstall.out, HasSubstr("Kept your scan history"));
  EXPECT_THAT(certutilList(userDatabase), Not(HasSubstr("Kestrune Proxy CA")));
  EXPECT_THAT(certutilList(firefoxProfile), Not(HasSubstr("Kestrune Proxy CA")));
  for (const char* name : {"ca.pem", "ca.key", "ca-bundle.pem"}) {
    EXPECT_FALSE(fs::exists(home.appDataDirectory() / name)) << name;
  }
  // The scan database survives uninstall.
  EXPECT_TRUE(fs::exists(home.appDataDirectory() / "kestrune.sqlite"));

  // A second uninstall still exits 0 and reports that nothing is left.
  CommandRun again = kestrune({"uninstall"});
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(again.out, HasSubstr("Nothing to remove"));
  EXPECT_THAT(kestrune({"status"}).out, HasSubstr("CA:          none"));
}

// For both commands, an unknown flag is a usage error (2), and --help exits 0.
TEST_F(ManageCommandsTest, BadArgumentsAreUsageErrors) {
  for (const char* command : {"status", "uninstall"}) {
    CommandRun run = kestrune({command, "--bogus"});
    EXPECT_EQ(run.status, 2) << command;
    EXPECT_THAT(run.err, HasSubstr("unknown argument '--bogus'")) << command;
    EXPECT_EQ(kestrune({command, "--help"}).status, 0) << command;
  }
}

#ifdef KESTRUNE_TESTING_HOOKS

// A test-build hook reads the managed config from this file. Uninstall must exit 1, print nothing
// on standard output and leave ca.pem in place.
TEST_F(ManageCommandsTest, UninstallIsRefusedWhenTheOrganisationPreventsIt) {
  testing::writeTextFile(home.root() / "managed.json", R"({"preventUninstall": true})");
  ScopedEnv managedFile{"KESTRUNE_TEST_MANAGED_CONFIG", (home.root() / "managed.json").string()};
  // Gives uninstall a file it would otherwise remove.
  testing::writeTextFile(home.appDataDirectory() / "ca.pem", "a certificate");

  CommandRun run = kestrune({"uninstall"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Uninstall is disabled by your organization"));
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(fs::exists(home.appDataDirectory() / "ca.pem"));
}

#endif  // KESTRUNE_TESTING_HOOKS

}  // namespace
}  // namespace kestrune
