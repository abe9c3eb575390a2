// The process-wide clean-up handlers, in a real child process with fake gsettings.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/background_process.h"
#include "support/fake_desktop_tools.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::BackgroundProcess;
using testing::FakeDesktopTools;

// Each mode gets its own temporary home and fake gsettings, so the two child runs share nothing.
// The mode starts as 'manual' rather than 'none', so finding 'manual' again at the end shows the
// handler put back the mode that was there before the child switched it to 'auto'.
TEST(CleanupHandlersTest, SigtermAndExitSwitchTheAutoProxyOff) {
  for (const char* mode : {"signal", "exit"}) {
    SCOPED_TRACE(mode);
    testing::TempHome home;
    // Points the session bus at a socket path that does not exist, so no real desktop session bus
    // is used.
    testing::ScopedEnv noSessionBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
    FakeDesktopTools tools(home.root() / "tools", /*gnome=*/true, /*kde=*/false);
    tools.setGnome("mode", "'manual'");

    BackgroundProcess child(testing::builtExecutable("controller_cleanup_child"),
                            {(home.root() / "tools").string(), mode});
    ASSERT_TRUE(child.waitForLine("ready")) << child.errorOutput();
    EXPECT_EQ(tools.gnome("mode"), "'auto'");
    // In "exit" mode the child calls std::exit itself right after printing "ready", so only
    // "signal" mode needs the SIGTERM; both modes must end with status 0.
    if (std::string(mode) == "signal") {
      child.signal(SIGTERM);
    }
    EXPECT_EQ(child.wait(), 0) << child.errorOutput();
    EXPECT_EQ(tools.gnome("mode"), "'manual'");
  }
}

}  // namespace
}  // namespace kestrune
