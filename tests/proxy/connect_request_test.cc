#include "proxy/connect_request.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using Kind = FirstLine::Kind;

TEST(ConnectRequestTest, FirstLineTable) {
  struct Case {
    const char* received;
    Kind kind;
    const char* host;
    int port;
  } cases[] = {
      {"CONNECT api.openai.com:443 HTTP/1.1", Kind::kIncomplete, "", 443},
      {"CONNECT api.openai.com:443 HTTP/1.1\r\n", Kind::kConnect, "api.openai.com", 443},
      {"CONNECT api.openai.com:8443 HTTP/1.1\r\nHost: x\r\n\r\n", Kind::kConnect, "api.openai.com",
       8443},
      {"CONNECT api.openai.com HTTP/1.1\r\n", Kind::kConnect, "api.openai.com", 443},
      {"CONNECT api.openai.com: HTTP/1.1\r\n", Kind::kConnect, "api.openai.com", 443},
      {"CONNECT api.openai.com:https HTTP/1.1\r\n", Kind::kConnect, "api.openai.com", 443},
      {"CONNECT api.openai.com:+8443\r\n", Kind::kConnect, "api.openai.com", 8443},
      {"CONNECT api.openai.com:-1\r\n", Kind::kConnect, "api.openai.com", -1},
      {"CONNECT api.openai.com:70000\r\n", Kind::kConnect, "api.openai.com", 70000},
      {"CONNECT api.openai.com:99999999999999999999\r\n", Kind::kConnect, "api.openai.com", 443},
      {"CONNECT ::443\r\n", Kind::kConnect, "443", 443},
      {"CONNECT :443\r\n", Kind::kConnect, "443", 443},
      {"CONNECT a:1:2\r\n", Kind::kConnect, "a", 1},
      {"   CONNECT    api.openai.com:443    HTTP/1.1\r\n", Kind::kConnect, "api.openai.com", 443},
      {"CONNECT api.openai.com:443\r\n", Kind::kConnect, "api.openai.com", 443},
      {"CONNECT\r\n", Kind::kOther, "", 443},
      {"CONNECT \r\n", Kind::kOther, "", 443},
      {"connect api.openai.com:443 HTTP/1.1\r\n", Kind::kOther, "", 443},
      {"GET / HTTP/1.1\r\n", Kind::kOther, "", 443},
      {"GET http://api.openai.com/ HTTP/1.1\r\n", Kind::kOther, "", 443},
      {"\r\nCONNECT api.openai.com:443 HTTP/1.1\r\n", Kind::kOther, "", 443},
      {"CONNECT\tapi.openai.com:443\r\n", Kind::kOther, "", 443},
      {"GET /proxy.pac HTTP/1.1\r\n", Kind::kPacFile, "", 443},
      {"GET /proxy.pac?v=0123abcd HTTP/1.1\r\n", Kind::kPacFile, "", 443},
      // For the endpoint, `host` holds the expected target.
      {"GET /proxy.pac/x HTTP/1.1\r\n", Kind::kEndpoint, "/proxy.pac/x", 443},
      {"HEAD /proxy.pac HTTP/1.1\r\n", Kind::kEndpoint, "/proxy.pac", 443},
      {"GET /?x=1 HTTP/1.1\r\n", Kind::kOther, "", 443},
      {"POST  /openai/v1/chat?x=1  HTTP/1.1\r\n", Kind::kEndpoint, "/openai/v1/chat?x=1", 443},
  };
  for (const Case& c : cases) {
    FirstLine line = parseFirstLine(c.received);
    EXPECT_EQ(line.kind, c.kind) << c.received;
    if (c.kind == Kind::kConnect) {
      EXPECT_EQ(line.host, c.host) << c.received;
      EXPECT_EQ(line.port, c.port) << c.received;
    }
    if (c.kind == Kind::kEndpoint) {
      EXPECT_EQ(line.target, c.host) << c.received;
    }
  }
}

}  // namespace
}  // namespace kestrune
