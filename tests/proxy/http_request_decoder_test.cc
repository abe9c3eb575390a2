#include "proxy/http_request_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrune {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct Collected {
  std::vector<RequestHead> heads;
  std::vector<std::string> bodies;
  int ends = 0;
};

HTTPRequestDecoder::Handler collector(Collected& c) {
  return {[&c](RequestHead&& head) {
            c.heads.push_back(std::move(head));
            c.bodies.emplace_back();
          },
          [&c](std::string_view chunk) { c.bodies.back().append(chunk); }, [&c] { ++c.ends; },
          nullptr};
}

TEST(HTTPRequestDecoderTest, KeepsFieldsAsReceivedAndSplitsPipelinedRequests) {
  Collected c;
  HTTPRequestDecoder decoder(collector(c));
  std::string stream =
      "POST /a?b=c HTTP/1.0\r\nConnection: keep-alive\r\nX-One: 1\r\nx-one: 2\r\n"
      "Content-Length: 5\r\n\r\nhello"
      "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  // Byte by byte: nothing depends on how the stream is cut.
  for (char byte : stream) {
    ASSERT_TRUE(decoder.feed(std::string_view(&byte, 1)));
  }
  ASSERT_EQ(c.ends, 2);
  EXPECT_EQ(c.heads[0].method, "POST");
  EXPECT_EQ(c.heads[0].target, "/a?b=c");
  EXPECT_EQ(c.heads[0].versionMinor, 0);
  EXPECT_THAT(c.heads[0].fields, ElementsAre(Pair("Connection", "keep-alive"), Pair("X-One", "1"),
                                             Pair("x-one", "2"), Pair("Content-Length", "5")));
  EXPECT_EQ(c.bodies[0], "hello");
  EXPECT_EQ(c.heads[1].target, "/next");
  EXPECT_EQ(c.bodies[1], "");
}

TEST(HTTPRequestDecoderTest, RemovesChunkedCodingAndDropsTrailers) {
  Collected c;
  HTTPRequestDecoder decoder(collector(c));
  ASSERT_TRUE(decoder.feed(
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n"
      "Trailer-Field: x\r\n\r\n"));
  ASSERT_EQ(c.ends, 1);
  EXPECT_TRUE(c.heads[0].chunked);
  EXPECT_EQ(c.bodies[0], "abcde");
  EXPECT_THAT(c.heads[0].fields, ElementsAre(Pair("Transfer-Encoding", "chunked")));
}

TEST(HTTPRequestDecoderTest, RejectsWhatIsNotAPlainRequestStream) {
  for (const char* bad : {
           "NOT HTTP AT ALL\r\n\r\n",
           "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
           "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nframes",
           "CONNECT other:443 HTTP/1.1\r\n\r\n",
       }) {
    Collected c;
    HTTPRequestDecoder decoder(collector(c));
    EXPECT_FALSE(decoder.feed(bad)) << bad;
    EXPECT_FALSE(decoder.feed("GET / HTTP/1.1\r\n\r\n")) << "stays failed";
  }
}

}  // namespace
}  // namespace kestrune
