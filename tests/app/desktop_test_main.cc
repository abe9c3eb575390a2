// main() of the desktop tests: each test process starts its own Xvfb display (and stops it
// at exit), then runs its tests in a QApplication on the xcb platform. Listing the tests
// starts nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <cstring>
#include <memory>

#include "support/background_process.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) {
    return RUN_ALL_TESTS();
  }
  // -displayfd 1: the server writes its display number to standard output once it is ready.
  auto xvfb = std::make_unique<kestrune::testing::BackgroundProcess>(
      "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24",
                                                "-nolisten", "tcp", "-nolisten", "unix"});
  std::optional<std::string> display = xvfb->readLine(std::chrono::seconds(30));
  if (!display || display->empty()) {
    std::fprintf(stderr, "desktop tests: Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", (":" + *display).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int status = 0;
  {
    QApplication application(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    status = RUN_ALL_TESTS();
  }
  xvfb->signal(SIGTERM);
  xvfb->wait();
  return status;
}
