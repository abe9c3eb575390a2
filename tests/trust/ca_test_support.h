#ifndef KESTRUNE_TESTS_TRUST_CA_TEST_SUPPORT_H_
#define KESTRUNE_TESTS_TRUST_CA_TEST_SUPPORT_H_

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_runner.h"
#include "support/background_process.h"
#include "support/temp_home.h"
#include "trust/secret_store.h"

namespace kestrune::testing {

// Wraps the real runProcess and records every child process started through it. A test may
// make chosen invocations fail (as if the tool could not be started) or answer them itself.
class RecordingRunner {
 public:
  struct Call {
    std::string executable;
    std::vector<std::string> arguments;
  };
  // Returns a result to use instead of running the tool, or nothing to run it.
  using Override = std::function<std::optional<ProcessResult>(const Call&)>;

  ProcessRunner runner();
  void setOverride(Override override);

  size_t count() const { return calls.load(); }
  std::vector<Call> recorded() const;
  void reset();

 private:
  std::atomic<size_t> calls{0};
  mutable std::mutex mutex;
  std::vector<Call> log;
  Override override;
};

// An in-memory secret store that can be switched to unavailable.
class MemorySecretStore : public SecretStore {
 public:
  std::optional<std::string> loadKey() override;
  bool storeKey(const std::string& pem) override;
  void deleteKey() override;

  std::optional<std::string> key;
  bool available = true;
  int storeCalls = 0;
};

// Output of `openssl <arguments>` (standard output and error together); nothing when it
// exits non-zero.
std::optional<std::string> openssl(const std::vector<std::string>& arguments);

// `certutil -L -d sql:<directory>` output.
std::string certutilList(const std::filesystem::path& directory);

// Creates an empty NSS database in `directory` (as a browser profile would hold).
void createNssDatabase(const std::filesystem::path& directory);

// True when `directory` holds no entries (or does not exist).
bool isEmptyDirectory(const std::filesystem::path& directory);

// A private D-Bus session bus with no service activation, for the life of the object.
// DBUS_SESSION_BUS_ADDRESS points at it meanwhile. `error()` says why it did not start.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::filesystem::path& directory);
  ~PrivateSessionBus();

  bool started() const { return address.has_value(); }
  const std::string& error() const { return failure; }
  // The bus address (when started).
  std::string busAddress() const { return address.value_or(""); }

  // Whether `name` has an owner on the bus now.
  bool hasOwner(const std::string& name) const;

 private:
  std::unique_ptr<BackgroundProcess> daemon;
  std::optional<std::string> address;
  std::unique_ptr<ScopedEnv> addressVariable;
  std::string failure;
};

// gnome-keyring-daemon's Secret Service on the current session bus, its login keyring
// created (or opened) and unlocked with `password`, or left locked when `password` is
// empty. Stopped at destruction.
class GnomeKeyring {
 public:
  GnomeKeyring(const std::filesystem::path& directory, const PrivateSessionBus& bus,
               const std::string& password);
  ~GnomeKeyring();

  bool started() const { return running; }
  const std::string& error() const { return failure; }

 private:
  pid_t pid = -1;
  bool running = false;
  std::string failure;
};

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_TRUST_CA_TEST_SUPPORT_H_
