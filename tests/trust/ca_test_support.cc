/*
 * Helpers for the trust tests: a process runner that logs each call and can answer some itself, an
 * in-memory secret store, wrappers around the openssl and certutil tools, and two objects that
 * start real daemons. A PrivateSessionBus starts dbus-daemon on a socket in a given directory and
 * points DBUS_SESSION_BUS_ADDRESS at it. A GnomeKeyring started after it inherits that variable,
 * so it registers on that bus, and it should be destroyed before the bus. Each daemon object
 * records a reason in its failure text instead of throwing, so tests can check started() and skip.
 */
#include "trust/ca_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/child_process.h"

// Declared by hand because posix_spawn below is given the whole environment, which is how the
// keyring daemon sees the bus address set by PrivateSessionBus.
extern char** environ;

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kDbusSend[] = "/usr/bin/dbus-send";

// Polls the condition every 50 ms until the deadline, then checks once more, so a condition that
// turns true right at the end still counts; with 10 s that is about 200 tries before the last one.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// Runs dbus-send against the current session bus and returns its printed reply. It returns an
// empty string when the call fails, so callers that search the reply simply find nothing.
std::string dbusSend(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"--session", "--print-reply"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  ProcessOptions options;
  options.captureOutput = true;
  ProcessResult result = runProcess(kDbusSend, all, options);
  return result.succeeded() ? result.output : std::string();
}

}  // namespace

// The returned function captures this, so it must not be called after the RecordingRunner is gone.
// Each call is logged before the override decides anything, so calls the override answers are
// recorded too. The override is copied under the lock and run outside it, so a slow override, or
// one that calls setOverride, does not block or deadlock; when it returns nothing the real tool
// runs.
ProcessRunner RecordingRunner::runner() {
  return [this](const std::string& executable, const std::vector<std::string>& arguments,
                const ProcessOptions& options) {
    Call call{executable, arguments};
    Override current;
    {
      std::lock_guard guard(mutex);
      log.push_back(call);
      current = override;
    }
    ++calls;
    if (current) {
      if (std::optional<ProcessResult> answer = current(call)) {
        return *answer;
      }
    }
    return runProcess(executable, arguments, options);
  };
}

void RecordingRunner::setOverride(Override replacement) {
  std::lock_guard guard(mutex);
  override = std::move(replacement);
}

std::vector<RecordingRunner::Call> RecordingRunner::recorded() const {
  std::lock_guard guard(mutex);
  return log;
}

// Clears the log and the count but keeps any override in place.
void RecordingRunner::reset() {
  std::lock_guard guard(mutex);
  log.clear();
  calls = 0;
}

// While unavailable the store reports no key even if one is held, and deleteKey leaves it alone,
// so switching back to available shows the earlier key again.
std::optional<std::string> MemorySecretStore::loadKey() {
  return available ? key : std::nullopt;
}

// Counts every attempt, refused ones included, before availability is checked.
bool MemorySecretStore::storeKey(const std::string& pem) {
  ++storeCalls;
  if (!available) {
    return false;
  }
  key = pem;
  return true;
}

void MemorySecretStore::deleteKey() {
  if (available) {
    key.reset();
  }
}

// Error output is appended after standard output, so checks can find messages from either stream.
std::optional<std::string> openssl(const std::vector<std::string>& arguments) {
  ProcessOptions options;
  options.captureOutput = true;
  options.captureErrorOutput = true;
  ProcessResult result = runProcess("/usr/bin/openssl", arguments, options);
  if (!result.succeeded()) {
    return std::nullopt;
  }
  return result.output + result.errorOutput;
}

std::string certutilList(const fs::path& directory) {
  ProcessOptions options;
  options.captureOutput = true;
  return runProcess("/usr/bin/certutil", {"-L", "-d", "sql:" + directory.string()}, options).output;
}

void createNssDatabase(const fs::path& directory) {
  fs::create_directories(directory);
  ProcessResult result = runProcess("/usr/bin/certutil",
                                    {"-N", "--empty-password", "-d", "sql:" + directory.string()});
  ASSERT_TRUE(result.succeeded()) << "certutil -N failed in " << directory;
}

// Uses the error_code overloads so no exception is thrown; a path that does not exist counts as
// empty.
bool isEmptyDirectory(const fs::path& directory) {
  std::error_code error;
  return !fs::exists(directory, error) || fs::is_empty(directory, error);
}

// The config listens only on a socket inside directory and allows every send, own and eavesdrop,
// so test services can claim any name. On any failure the reason goes into failure and address
// stays empty, so started() is false.
PrivateSessionBus::PrivateSessionBus(const fs::path& directory) {
  fs::create_directories(directory);
  fs::path config = directory / "session.conf";
  writeTextFile(config,
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/"
                "busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>session</type>\n"
                "  <listen>unix:path=" +
                    (directory / "bus").string() +
                    "</listen>\n"
                    "  <auth>EXTERNAL</auth>\n"
                    "  <policy context=\"default\">\n"
                    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                    "    <allow eavesdrop=\"true\"/>\n"
                    "    <allow own=\"*\"/>\n"
                    "  </policy>\n"
                    "</busconfig>\n");
  if (access("/usr/bin/dbus-daemon", X_OK) != 0 || access(kDbusSend, X_OK) != 0) {
    failure = "dbus-daemon or dbus-send is not installed (package dbus)";
    return;
  }
  // --print-address=1 makes the daemon write its address as the first line of standard output;
  // readLine waits up to 10 s for it.
  daemon = std::make_unique<BackgroundProcess>(
      "/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + config.string(),
                                                       "--nofork", "--print-address=1"});
  std::optional<std::string> line = daemon->started() ? daemon->readLine(10s) : std::nullopt;
  if (!line || line->empty()) {
    failure = "dbus-daemon did not start: " + daemon->errorOutput();
    return;
  }
  address = *line;
  // From here on, clients in this process and the children it starts use the private bus.
  addressVariable = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", *address);
}

// The variable is restored before the daemon is stopped, then the daemon gets SIGTERM and up to 5
// s to exit.
PrivateSessionBus::~PrivateSessionBus() {
  addressVariable.reset();
  if (daemon) {
    daemon->signal(SIGTERM);
    daemon->wait(5s);
  }
}

// dbus-send prints the NameHasOwner reply as text, so ownership is read by finding "boolean true";
// a failed call gives an empty reply and counts as no owner.
bool PrivateSessionBus::hasOwner(const std::string& name) const {
  std::string reply = dbusSend({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", "string:" + name});
  return reply.find("boolean true") != std::string::npos;
}

GnomeKeyring::GnomeKeyring(const fs::path& directory, const PrivateSessionBus& bus,
                           const std::string& password) {
  const char* executable = "/usr/bin/gnome-keyring-daemon";
  if (access(executable, X_OK) != 0) {
    failure = "gnome-keyring-daemon is not installed (package gnome-keyring)";
    return;
  }
  // The control directory is limited to its owner (0700).
  fs::path control = directory / "control";
  fs::create_directories(control);
  fs::permissions(control, fs::perms::owner_all);
  fs::path passwordFile = directory / "password";
  writeTextFile(passwordFile, password);

  // --unlock reads the login keyring's password from standard input.
  std::vector<std::string> arguments = {executable, "--foreground", "--components=secrets",
                                        "--control-directory=" + control.string()};
  if (!password.empty()) {
    arguments.push_back("--unlock");
  }
  // argv points into the strings of arguments, so those strings must stay alive until posix_spawn
  // has run.
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Standard input is the password file so that --unlock can read it; output and errors are
  // discarded to /dev/null.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, passwordFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int spawnError = posix_spawn(&pid, executable, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // After a successful spawn, the early returns below leave pid set so the destructor still stops
  // the daemon; running is set only once every wait has succeeded.
  if (spawnError != 0) {
    pid = -1;
    failure = "gnome-keyring-daemon could not be started";
    return;
  }

  bool registered = waitUntil([&] { return bus.hasOwner("org.freedesktop.secrets"); }, 10s);
  if (!registered) {
    failure = "gnome-keyring-daemon did not register org.freedesktop.secrets";
    return;
  }
  if (!password.empty()) {
    // The login keyring is made (or unlocked) right after start; wait until it is the
    // default collection.
    bool ready = waitUntil(
        [] {
          std::string reply =
              dbusSend({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                        "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
          return reply.find("/collection/login") != std::string::npos;
        },
        10s);
    if (!ready) {
      failure = "gnome-keyring-daemon did not create its login keyring";
      return;
    }
  }
  running = true;
}

// Sends SIGTERM and polls every 20 ms for up to 5 s. If the daemon is still there, it is killed
// with SIGKILL and reaped with a blocking wait, so no zombie is left.
GnomeKeyring::~GnomeKeyring() {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    auto deadline = Clock::now() + 5s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
}

}  // namespace kestrune::testing
