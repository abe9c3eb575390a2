#ifndef KESTRUNE_TRUST_SECRET_STORE_H_
#define KESTRUNE_TRUST_SECRET_STORE_H_

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune {

// A per-user store that holds one secret: the CA private key PEM. An operation that fails
// yields nothing or false; lastError() then says why, in words for the user.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Why the last operation on the calling thread's behalf failed ("" when unknown).
  virtual std::string lastError() const { return {}; }

  // The stored key, or nothing when there is none or the store cannot be read.
  virtual std::optional<std::string> loadKey() = 0;

  // Replaces any stored key by `pem`. True only once the store has accepted it.
  virtual bool storeKey(const std::string& pem) = 0;

  // Removes the stored key, if any.
  virtual void deleteKey() = 0;
};

// The user's Secret Service (GNOME Keyring, KWallet...) through libsecret: schema
// "com.kestrune.Kestrune", attributes service="com.kestrune.Kestrune" and
// account="ca-private-key", in the default collection under the label
// "Kestrune Proxy CA key".
//
// Every operation is bounded by `timeout`: a missing session bus, a missing Secret Service
// provider, a locked collection or an unlock prompt nobody answers in time all count as a
// failure. Calls are serialised across the process; any thread may call.
class LibsecretStore : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

  explicit LibsecretStore(std::chrono::milliseconds timeout = kDefaultTimeout) : timeout(timeout) {}

  std::optional<std::string> loadKey() override;
  bool storeKey(const std::string& pem) override;
  void deleteKey() override;
  std::string lastError() const override;

 private:
  bool clearLocked();
  void setError(std::string error);

  std::chrono::milliseconds timeout;
  mutable std::mutex errorLock;
  std::string error;
};

}  // namespace kestrune

#endif  // KESTRUNE_TRUST_SECRET_STORE_H_
