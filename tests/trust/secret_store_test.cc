/*
 * Tests the libsecret-backed key store, and the certificate authority that uses it, against a real
 * gnome-keyring-daemon on a private session bus. What the service holds is read back with
 * libsecret directly. The fixture starts the bus and then the keyring, skips the test when either
 * cannot run, and tears them down keyring first. Tests without the fixture cover three cases: a
 * session bus address that leads nowhere, a bus with no Secret Service, and a service that takes
 * calls but never answers. In each, the store must fail within its time limit, and the authority
 * keeps its key in a private file instead.
 */
#include "trust/secret_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include "platform/file_util.h"
#include "support/temp_home.h"
#include "trust/ca_test_support.h"
#include "trust/certificate_authority.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::GnomeKeyring;
using ::testing::HasSubstr;
using testing::PrivateSessionBus;
using testing::ScopedEnv;
using testing::TempHome;

constexpr char kKeyringPassword[] = "test-login-password";

// What the Secret Service holds under our attributes, read with libsecret directly.
struct StoredItem {
  std::string label;
  std::string collection;
  std::string secret;
};

// Searches every collection, locked or not, for items with the store's service and account
// attributes, loading their secrets. Failures are reported as test failures, and whatever was
// found so far is returned.
std::vector<StoredItem> storedItems() {
  std::vector<StoredItem> found;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    ADD_FAILURE() << "no secret service: " << error->message;
    g_clear_error(&error);
    return found;
  }
  // The table has no destroy functions, so the string literals are neither copied nor freed; the
  // const_cast only satisfies the gpointer parameters.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"),
                      const_cast<char*>("com.kestrune.Kestrune"));
  g_hash_table_insert(attributes, const_cast<char*>("account"),
                      const_cast<char*>("ca-private-key"));
  GList* items = secret_service_search_sync(
      service, nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    ADD_FAILURE() << "search failed: " << error->message;
    g_clear_error(&error);
  }
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    StoredItem stored;
    gchar* label = secret_item_get_label(item);
    stored.label = label != nullptr ? label : "";
    g_free(label);
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    // The collection is the item path without its last part: an item at
    // /org/freedesktop/secrets/collection/login/1 gives /org/freedesktop/secrets/collection/login.
    stored.collection = path.substr(0, path.rfind('/'));
    if (SecretValue* value = secret_item_get_secret(item)) {
      stored.secret = secret_value_get_text(value);
      secret_value_unref(value);
    }
    found.push_back(stored);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return found;
}

// A private session bus with gnome-keyring's Secret Service, its login keyring unlocked.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_unique<PrivateSessionBus>(home.root() / "dbus");
    if (!bus->started()) {
      GTEST_SKIP() << "cannot start a private D-Bus session: " << bus->error();
    }
    startKeyring(kKeyringPassword);
  }

  void TearDown() override {
    // The test's own libsecret calls share the bus connection; it must not end the test
    // process when the bus goes away below.
    if (bus && bus->started()) {
      if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        g_object_unref(connection);
      }
    }
    // The keyring daemon is stopped while its bus is still running, and only then the bus itself.
    keyring.reset();
    bus.reset();
  }

  // Any previous daemon is stopped first so that two never run on the same directory. GTEST_SKIP
  // here returns only from this helper, so callers that go on must check IsSkipped themselves.
  void startKeyring(const std::string& password) {
    keyring.reset();
    keyring = std::make_unique<GnomeKeyring>(home.root() / "keyring", *bus, password);
    if (!keyring->started()) {
      GTEST_SKIP() << "gnome-keyring-daemon cannot run here: " << keyring->error();
    }
  }

  fs::path appDir() const { return home.appDataDirectory(); }

  TempHome home;
  std::unique_ptr<PrivateSessionBus> bus;
  std::unique_ptr<GnomeKeyring> keyring;
};

// Covers the whole life of one item: none at first, one after the first store, still one after the
// second, readable by a fresh store, gone after delete, and a second delete with nothing stored
// does not fail.
TEST_F(SecretServiceTest, StoresReplacesLoadsAndDeletesTheKey) {
  LibsecretStore store;
  EXPECT_FALSE(store.loadKey());

  ASSERT_TRUE(store.storeKey("first key"));
  std::vector<StoredItem> items = storedItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Kestrune Proxy CA key");
  EXPECT_EQ(items[0].collection, "/org/freedesktop/secrets/collection/login");
  EXPECT_EQ(items[0].secret, "first key");

  ASSERT_TRUE(store.storeKey("second key"));
  items = storedItems();
  ASSERT_EQ(items.size(), 1u) << "replaced, not added";
  EXPECT_EQ(items[0].secret, "second key");
  EXPECT_EQ(LibsecretStore().loadKey(), "second key");

  store.deleteKey();
  EXPECT_FALSE(store.loadKey());
  EXPECT_TRUE(storedItems().empty());
  store.deleteKey();  // nothing left to delete
}

TEST_F(SecretServiceTest, CertificateAuthorityKeepsItsKeyInTheKeyring) {
  {
    CertificateAuthority ca;
    ASSERT_TRUE(ca.installCA());
    // The key must not reach disk when the keyring accepts it.
    EXPECT_FALSE(fs::exists(appDir() / "ca.key"));
  }
  std::vector<StoredItem> items = storedItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_THAT(items[0].secret, HasSubstr("PRIVATE KEY-----"));

  // The next start loads the CA from the keyring and "ca.pem", and can issue leaves.
  CertificateAuthority restarted;
  EXPECT_TRUE(restarted.isInstalled());
  std::optional<CertificateAndKey> leaf = restarted.leafCertAndKey("api.openai.com");
  ASSERT_TRUE(leaf);
  testing::writeTextFile(home.root() / "leaf.pem", leaf->cert);
  // openssl verify succeeds only if the leaf chains to the certificate in ca.pem, which shows that
  // the reloaded key matches that certificate.
  EXPECT_TRUE(testing::openssl(
      {"verify", "-CAfile", (appDir() / "ca.pem").string(), (home.root() / "leaf.pem").string()}));

  restarted.uninstallCA();
  EXPECT_TRUE(storedItems().empty());
  EXPECT_FALSE(CertificateAuthority().isInstalled());
}

TEST_F(SecretServiceTest, OlderLayoutKeyMovesIntoTheKeyring) {
  fs::create_directories(appDir());
  // -nodes writes an unencrypted key file, the on-disk layout the authority is expected to pick up
  // and move into the keyring.
  ASSERT_TRUE(
      testing::openssl({"req", "-x509", "-new", "-newkey", "rsa:2048", "-keyout",
                        (appDir() / "ca.key").string(), "-out", (appDir() / "ca.pem").string(),
                        "-days", "30", "-nodes", "-subj", "/CN=Kestrune Proxy CA/O=Kestrune"}));
  std::optional<std::string> key = readFile(appDir() / "ca.key");

  CertificateAuthority ca;
  EXPECT_TRUE(ca.isInstalled());
  EXPECT_FALSE(fs::exists(appDir() / "ca.key"));
  std::vector<StoredItem> items = storedItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, key);
}

TEST_F(SecretServiceTest, LockedKeyringFailsWithoutWaiting) {
  ASSERT_TRUE(LibsecretStore().storeKey("stored while unlocked"));
  startKeyring("");  // the same keyring, now locked, and no prompt can be answered
  if (HasFatalFailure() || IsSkipped()) {
    return;
  }
  secret_service_disconnect();  // forget the session opened with the daemon stopped above
  // The limit makes a call that would wait on an unlock prompt fail after 3 s instead.
  LibsecretStore store(std::chrono::milliseconds(3000));
  EXPECT_FALSE(store.loadKey());
  EXPECT_FALSE(store.storeKey("another key"));
}

// Without any Secret Service the key stays in its private file, and everything else works.
TEST(SecretStoreAbsentTest, NoSessionBusKeepsTheKeyFile) {
  TempHome home;
  // The address names a socket that is never created, so every connection attempt fails at once.
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
  LibsecretStore store;
  EXPECT_FALSE(store.loadKey());
  EXPECT_FALSE(store.storeKey("key"));
  store.deleteKey();

  fs::path keyFile = home.appDataDirectory() / "ca.key";
  {
    CertificateAuthority ca;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(ca.installCA());
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(output, HasSubstr("[kestrune] Secret store unavailable (no session bus"));
    EXPECT_THAT(output, HasSubstr("CA key kept in " + keyFile.string() + "\n"));
    EXPECT_THAT(ca.keyStorageNote().value_or(""), HasSubstr("no session bus"));
    EXPECT_TRUE(ca.isInstalled());
    ASSERT_TRUE(fs::exists(keyFile));
    struct stat info {};
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    // The fallback key file must be readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }

  // The refusal is remembered: the next start does not ask the store again.
  ::testing::internal::CaptureStdout();
  CertificateAuthority restarted;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(restarted.isInstalled());
  EXPECT_TRUE(fs::exists(keyFile));
  EXPECT_TRUE(restarted.keyStorageNote());
  EXPECT_TRUE(restarted.leafCertAndKey("api.openai.com"));

  restarted.uninstallCA();
  EXPECT_FALSE(fs::exists(keyFile));
  // Uninstalling removes the marker that records the refusal, as well as the key and certificate
  // files.
  EXPECT_FALSE(fs::exists(CertificateAuthority::keyringDeclinedPath()));
  EXPECT_FALSE(fs::exists(home.appDataDirectory() / "ca.pem"));
}

TEST(SecretStoreAbsentTest, SessionBusWithoutSecretServiceFails) {
  TempHome home;
  PrivateSessionBus bus(home.root() / "dbus");
  if (!bus.started()) {
    GTEST_SKIP() << "cannot start a private D-Bus session: " << bus.error();
  }
  // This bus has no service activation, so the name has no owner and both calls fail rather than
  // start a service.
  LibsecretStore store(std::chrono::milliseconds(3000));
  EXPECT_FALSE(store.storeKey("key"));
  EXPECT_FALSE(store.loadKey());
  // The shared session connection would end the process when the bus object goes away at the end
  // of this scope, so exit-on-close is switched off first.
  if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_object_unref(connection);
  }
}

// Takes every method call it receives and never answers: a Secret Service stuck as if
// waiting on an unlock prompt that nobody answers.
GDBusMessage* dropMethodCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer) {
  // A filter that returns nullptr drops the message and owns the reference it was given, hence the
  // unref; replies, signals and outgoing messages pass through.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

TEST(SecretStoreAbsentTest, UnansweredSecretServiceGivesUp) {
  TempHome home;
  PrivateSessionBus bus(home.root() / "dbus");
  if (!bus.started()) {
    GTEST_SKIP() << "cannot start a private D-Bus session: " << bus.error();
  }
  GError* error = nullptr;
  // A separate connection, so the name it takes is served by nobody; the message-bus flag makes it
  // register with the bus before use.
  GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
      bus.busAddress().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(silent, nullptr) << error->message;
  g_dbus_connection_set_exit_on_close(silent, FALSE);
  // Added before RequestName; the reply to that request is not a method call, so it still gets
  // through.
  g_dbus_connection_add_filter(silent, dropMethodCalls, nullptr, nullptr);
  // Flags 0 ask for the name plainly. The result code in the reply is not inspected; ownership is
  // checked with hasOwner below.
  GVariant* reply = g_dbus_connection_call_sync(
      silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  g_variant_unref(reply);
  ASSERT_TRUE(bus.hasOwner("org.freedesktop.secrets"));

  // Each call gives up after its time limit instead of waiting for the answer.
  LibsecretStore store(std::chrono::milliseconds(500));
  EXPECT_FALSE(store.loadKey());
  EXPECT_FALSE(store.storeKey("key"));
  store.deleteKey();

  // Both connections are set not to exit on close. The silent one is closed before the bus object,
  // declared earlier, is destroyed.
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  g_dbus_connection_close_sync(silent, nullptr, nullptr);
  g_object_unref(silent);
}

}  // namespace
}  // namespace kestrune
