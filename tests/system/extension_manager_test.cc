// The extension manager of a build without the network extension.
#include "system/extension_manager.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace kestrune {
namespace {

// Completions must be deferred to the main queue. Before context.run(), none has run. After it,
// installing and enabling report false, while disabling and the status check still complete.
TEST(UnavailableExtensionManagerTest, ActivationFailsLaterAndNothingIsEnabled) {
  asio::io_context context;
  auto mainQueue = std::make_shared<AsioMainQueue>(context);
  UnavailableExtensionManager manager(mainQueue);
  int changes = 0;
  manager.setChangeHandler([&] { ++changes; });

  std::optional<bool> activated;
  std::optional<bool> enabled;
  bool disabled = false;
  bool checked = false;
  manager.installExtension([&](bool result) { activated = result; });
  manager.enableProxy([&](bool result) { enabled = result; });
  manager.disableProxy([&] { disabled = true; });
  manager.checkStatus([&] { checked = true; });
  manager.removeExtension();
  // Completions never run inside the call that was given them.
  EXPECT_FALSE(activated);
  EXPECT_FALSE(enabled);
  // Runs every completion posted to the main queue and returns once none is left.
  context.run();

  EXPECT_EQ(activated, false);
  EXPECT_EQ(enabled, false);
  EXPECT_TRUE(disabled);
  EXPECT_TRUE(checked);
  EXPECT_FALSE(manager.extensionInstalled());
  EXPECT_FALSE(manager.proxyEnabled());
  ASSERT_TRUE(manager.errorMessage());
  // The message comes from the failed enable attempt: a fixed prefix followed by the class's own
  // constant.
  EXPECT_EQ(*manager.errorMessage(), std::string("Failed to enable proxy: ") +
                                         UnavailableExtensionManager::kUnavailableMessage);
  // Requires at least one change notification, not an exact count.
  EXPECT_GT(changes, 0);
}

}  // namespace
}  // namespace kestrune
