#include "trust/secret_store.h"

#include <libsecret/secret.h>

#include <mutex>

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kService[] = "com.kestrune.Kestrune";
constexpr char kAccount[] = "ca-private-key";
constexpr char kLabel[] = "Kestrune Proxy CA key";

// Once cancelled, an operation normally completes at once; this is how long we wait for
// that before giving up on it.
constexpr std::chrono::milliseconds kCancelGrace{2000};

const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema made{};
    made.name = "com.kestrune.Kestrune";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &value;
}

// All libsecret work of the process runs on this one main context, one operation at a
// time (under storeMutex()). The D-Bus objects libsecret keeps between operations deliver
// their signals and clean-ups to the context they were made on; a context that lived for
// one call only would leave those undelivered.
GMainContext* storeContext() {
  static GMainContext* context = g_main_context_new();
  return context;
}

std::mutex& storeMutex() {
  static std::mutex mutex;
  return mutex;
}

// Drives asynchronous GIO/libsecret calls on storeContext() from the calling thread, all
// of them under one deadline. libsecret's blocking calls can wait on an unlock prompt for
// as long as it stays open; this never waits past the deadline (plus a short grace for the
// cancelled call to wind down). Hold storeMutex() while one exists.
class BoundedLoop {
 public:
  explicit BoundedLoop(std::chrono::milliseconds timeout)
      : context(storeContext()),
        cancellable(g_cancellable_new()),
        deadline(Clock::now() + timeout) {
    g_main_context_push_thread_default(context);
  }

  ~BoundedLoop() {
    // Let finished work (clean-ups of objects libsecret dropped) run now.
    for (int i = 0; i < 100 && g_main_context_iteration(context, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context);
    g_object_unref(cancellable);
  }

  BoundedLoop(const BoundedLoop&) = delete;
  BoundedLoop& operator=(const BoundedLoop&) = delete;

  GCancellable* cancel() const { return cancellable; }

  // True once an operation ran past the deadline (and was cancelled for it).
  bool timedOut() const { return expired; }

  // Starts an operation with `start(callback, userData)` and runs the context until it
  // completes. Returns its result (the caller unrefs it), or null when it did not complete.
  template <typename Start>
  GAsyncResult* run(Start&& start) {
    auto* pending = new Pending;
    start(&BoundedLoop::complete, pending);
    if (!waitFor(*pending, deadline)) {
      expired = true;
      g_cancellable_cancel(cancellable);
      if (!waitFor(*pending, Clock::now() + kCancelGrace)) {
        // The call still refers to `pending`; its callback frees it should it ever run
        // during a later operation.
        pending->abandoned = true;
        return nullptr;
      }
    }
    GAsyncResult* result = pending->result;
    delete pending;
    return result;
  }

 private:
  struct Pending {
    GAsyncResult* result = nullptr;
    bool abandoned = false;
  };

  static void complete(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (pending->abandoned) {
      delete pending;
      return;
    }
    pending->result = G_ASYNC_RESULT(g_object_ref(result));
  }

  static gboolean expire(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  }

  bool waitFor(Pending& pending, Clock::time_point until) {
    while (pending.result == nullptr) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        return false;
      }
      bool expired = false;
      GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
      g_source_set_callback(timer, &BoundedLoop::expire, &expired, nullptr);
      g_source_attach(timer, context);
      while (pending.result == nullptr && !expired) {
        g_main_context_iteration(context, TRUE);
      }
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    return true;
  }

  GMainContext* context;
  GCancellable* cancellable;
  Clock::time_point deadline;
  bool expired = false;
};

// Connects to the session bus (the connection libsecret will share). Fails at once when
// there is no bus to reach.
bool connectSessionBus(BoundedLoop& loop, std::string& why) {
  GAsyncResult* result = loop.run([&](GAsyncReadyCallback callback, gpointer data) {
    g_bus_get(G_BUS_TYPE_SESSION, loop.cancel(), callback, data);
  });
  if (result == nullptr) {
    why = "the session bus did not answer";
    return false;
  }
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &error);
  g_object_unref(result);
  if (connection == nullptr) {
    why = std::string("no session bus (") + (error ? error->message : "unknown error") + ")";
    g_clear_error(&error);
    return false;
  }
  // By default the shared connection ends the whole process when the bus goes away; for us
  // a vanished session bus only makes the store unavailable.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  g_object_unref(connection);
  return true;
}

// After a failure the shared service object may hold a dead connection; drop it so that
// the next operation connects afresh.
void forgetService() {
  secret_service_disconnect();
}

constexpr char kNoAnswer[] =
    "the keyring did not answer in time (a prompt nobody answered, or no keyring running)";

std::string describe(const BoundedLoop& loop, const GError* error) {
  if (loop.timedOut()) {
    return kNoAnswer;
  }
  if (error == nullptr) {
    return "the keyring refused the key";
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return "the keyring prompt was dismissed";
  }
  return std::string("the keyring refused the key (") + error->message + ")";
}

}  // namespace

std::string LibsecretStore::lastError() const {
  std::lock_guard guard(errorLock);
  return error;
}

void LibsecretStore::setError(std::string text) {
  std::lock_guard guard(errorLock);
  error = std::move(text);
}

std::optional<std::string> LibsecretStore::loadKey() {
  std::lock_guard guard(storeMutex());
  BoundedLoop loop(timeout);
  std::string why;
  if (!connectSessionBus(loop, why)) {
    setError(why);
    forgetService();
    return std::nullopt;
  }
  GAsyncResult* result = loop.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_password_lookup(schema(), loop.cancel(), callback, data, "service", kService, "account",
                           kAccount, nullptr);
  });
  if (result == nullptr) {
    setError(kNoAnswer);
    forgetService();
    return std::nullopt;
  }
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_finish(result, &error);
  g_object_unref(result);
  setError(error != nullptr ? describe(loop, error) : std::string());
  if (error != nullptr) {
    g_clear_error(&error);
    forgetService();
  }
  if (secret == nullptr) {
    return std::nullopt;
  }
  std::string key(secret);
  secret_password_free(secret);
  return key;
}

bool LibsecretStore::clearLocked() {
  BoundedLoop loop(timeout);
  std::string why;
  if (!connectSessionBus(loop, why)) {
    setError(why);
    forgetService();
    return false;
  }
  GAsyncResult* result = loop.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_password_clear(schema(), loop.cancel(), callback, data, "service", kService, "account",
                          kAccount, nullptr);
  });
  if (result == nullptr) {
    setError(kNoAnswer);
    forgetService();
    return false;
  }
  GError* error = nullptr;
  secret_password_clear_finish(result, &error);  // false without an error: nothing to clear
  g_object_unref(result);
  if (error != nullptr) {
    setError(describe(loop, error));
    g_clear_error(&error);
    forgetService();
    return false;
  }
  return true;
}

bool LibsecretStore::storeKey(const std::string& pem) {
  std::lock_guard guard(storeMutex());
  if (!clearLocked()) {
    return false;
  }
  BoundedLoop loop(timeout);
  std::string why;
  if (!connectSessionBus(loop, why)) {
    setError(why);
    forgetService();
    return false;
  }
  GAsyncResult* result = loop.run([&](GAsyncReadyCallback callback, gpointer data) {
    secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, kLabel, pem.c_str(), loop.cancel(),
                          callback, data, "service", kService, "account", kAccount, nullptr);
  });
  if (result == nullptr) {
    setError(kNoAnswer);
    forgetService();
    return false;
  }
  GError* error = nullptr;
  bool stored = secret_password_store_finish(result, &error);
  g_object_unref(result);
  if (error != nullptr || !stored) {
    setError(describe(loop, error));
    g_clear_error(&error);
    forgetService();
    return false;
  }
  setError({});
  return true;
}

void LibsecretStore::deleteKey() {
  std::lock_guard guard(storeMutex());
  clearLocked();
}

}  // namespace kestrune
