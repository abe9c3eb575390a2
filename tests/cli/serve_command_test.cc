// The kestrune command line, run as a real child process.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/background_process.h"
#include "support/loopback.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::BackgroundProcess;
using testing::builtExecutable;

TEST(ServeCommandTest, HelpAndBadArguments) {
  testing::TempHome home;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* text;  // expected in stdout (status 0) or stderr
  } cases[] = {
      {{"--help"}, 0, "serve"},
      {{"serve", "--help"}, 0, "--port"},
      {{}, 2, "Usage"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"serve", "--port", "http"}, 2, "invalid port 'http'"},
      {{"serve", "--port=0"}, 2, "invalid port '0'"},
      {{"serve", "--port"}, 2, "--port needs a value"},
      {{"serve", "--bogus"}, 2, "unknown argument '--bogus'"},
  };
  for (const Case& c : cases) {
    BackgroundProcess process(builtExecutable("kestrune"), c.arguments);
    ASSERT_TRUE(process.started());
    int status = process.wait();
    std::string out;
    for (const std::string& line : process.outputLines())
      out += line + "\n";
    EXPECT_EQ(status, c.status) << c.arguments.size();
    const std::string& where = c.status == 0 ? out : process.errorOutput();
    EXPECT_NE(where.find(c.text), std::string::npos) << where;
  }
}

TEST(ServeCommandTest, ServesUntilTerminatedAndReportsAPortInUse) {
  testing::TempHome home;
  int port = testing::unusedLoopbackPort();
  BackgroundProcess serve(builtExecutable("kestrune"), {"serve", "--port", std::to_string(port)});
  ASSERT_TRUE(serve.waitForLine("listening on 127.0.0.1:" + std::to_string(port)))
      << serve.errorOutput();

  testing::LoopbackClient client(port);
  ASSERT_TRUE(client.connected());
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.receiveUntilClosed().find("\"status\":\"running\""), std::string::npos);

  BackgroundProcess second(builtExecutable("kestrune"), {"serve", "--port", std::to_string(port)});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.errorOutput().find("Address already in use"), std::string::npos)
      << second.errorOutput();

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0);
}

}  // namespace
}  // namespace kestrune
