/*
 * Drives HTTPRequestDecoder through feed() with a handler that records each request head, its body
 * bytes and each request end, then checks what the decoder kept, how it split a stream, and which
 * input it refused. The head callback opens a new empty body and the chunk callback appends to the
 * newest one, so bodies[i] always belongs to heads[i]. Refusal cases read the status and reason
 * from refusal() and show that once feed() returns false, every later feed() also returns false.
 * Once finished() is true, later bytes are ignored rather than refused.
 */
#include "proxy/http_request_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrune {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Filled only by the handler from collector(); ends counts completed requests, so a test can
// assert it before indexing heads or bodies.
struct Collected {
  std::vector<RequestHead> heads;
  std::vector<std::string> bodies;
  int ends = 0;
};

// Captures c by reference, so c must outlive the decoder. The chunk slot uses bodies.back(), which
// works only because the head slot always runs first and pushes an empty body. The fourth slot is
// left null.
HTTPRequestDecoder::Handler collector(Collected& c) {
  return {[&c](RequestHead&& head) {
            c.heads.push_back(std::move(head));
            c.bodies.emplace_back();
          },
          [&c](std::string_view chunk) { c.bodies.back().append(chunk); }, [&c] { ++c.ends; },
          nullptr};
}

// A POST with a 5-byte body followed by a GET, fed one byte at a time, so every boundary (request
// line, field, blank line, body, next request) lands in its own call.
TEST(HTTPRequestDecoderTest, KeepsFieldsAsReceivedAndSplitsPipelinedRequests) {
  Collected c;
  HTTPRequestDecoder decoder(collector(c));
  std::string stream =
      "POST /a?b=c HTTP/1.0\r\nConnection: keep-alive\r\nX-One: 1\r\nx-one: 2\r\n"
      "Content-Length: 5\r\n\r\nhello"
      "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  // Byte by byte: nothing depends on how the stream is cut.
  for (char byte : stream) {
    // The view points at the loop variable, which is overwritten on the next pass. The test passes
    // only if the decoder keeps its own copy of any partial line.
    ASSERT_TRUE(decoder.feed(std::string_view(&byte, 1)));
  }
  // ASSERT rather than EXPECT, so the test stops before indexing heads[1] or bodies[1] when fewer
  // than two requests ended.
  ASSERT_EQ(c.ends, 2);
  EXPECT_EQ(c.heads[0].method, "POST");
  EXPECT_EQ(c.heads[0].target, "/a?b=c");
  EXPECT_EQ(c.heads[0].versionMinor, 0);
  // Both X-One fields stay separate, in arrival order and with their own case; nothing is merged
  // or lower-cased.
  EXPECT_THAT(c.heads[0].fields, ElementsAre(Pair("Connection", "keep-alive"), Pair("X-One", "1"),
                                             Pair("x-one", "2"), Pair("Content-Length", "5")));
  EXPECT_EQ(c.bodies[0], "hello");
  EXPECT_EQ(c.heads[1].target, "/next");
  // The GET has no length field and no chunked coding, so its body is the empty string opened by
  // the head callback.
  EXPECT_EQ(c.bodies[1], "");
}

// Chunk sizes 3 and 2 yield "abcde"; the trailer field after the zero-size chunk reaches neither
// the body nor the head's field list.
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

// Four refusals: a line that is not a request line, two conflicting Content-Length values, an
// upgrade carrying extra bytes, and CONNECT. Feeding a valid request afterwards must still fail.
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

// Only maxBodyBytes is changed (to 10). The other cases expect these limits: a target under 16
// KiB; a field name up to 1024 bytes; a field value up to exactly 16 KiB; at most 100 fields, in
// the head or in the trailers; and 64 KiB for all fields together.
TEST(HTTPRequestDecoderTest, RefusalsCarryTheirStatus) {
  RequestBounds bounds;
  bounds.maxBodyBytes = 10;
  std::string manyFields;
  for (int i = 0; i < 101; ++i)
    manyFields += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string stream;
    int status;  // 0: accepted
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nframes", 501},
      {"CONNECT other:443 HTTP/1.1\r\n\r\n", 501},
      // Only one Transfer-Encoding field, saying exactly "chunked".
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\ntransfer-encoding:  Chunked \r\n\r\n1\r\na\r\n0\r\n\r\n", 0},
      // Body limit: declared, and received through chunks.
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n01234\r\n", 413},
      // Head bounds.
      {"GET /" + std::string(16 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\n" + std::string(1025, 'N') + ": v\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nX: " + std::string(16 * 1024 + 1, 'v') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nX: " + std::string(16 * 1024, 'v') + "\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\n" + manyFields + "\r\n", 431},
      {"GET / HTTP/1.1\r\n" + manyFields.substr(manyFields.find("X-1:")) + "\r\n", 0},
      {[] {
         // Five fields of 15 KiB each give 75 KiB in all, over the 64 KiB total, while every
         // single value stays under 16 KiB.
         std::string head = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 5; ++i)
           head += "X" + std::to_string(i) + ": " + std::string(15 * 1024, 'v') + "\r\n";
         return head + "\r\n";
       }(),
       431},  // each field fine, together over 64 KiB
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + manyFields + "\r\n", 431},
  };
  // A fresh decoder per case, so one case's refusal cannot leak into the next.
  for (const Case& c : cases) {
    Collected collected;
    HTTPRequestDecoder decoder(collector(collected), bounds);
    bool accepted = decoder.feed(c.stream);
    // refusal() is dereferenced only when feed() failed. The stream is cut to 80 characters so the
    // long-head cases keep the failure message short.
    EXPECT_EQ(accepted ? 0 : decoder.refusal()->status, c.status) << c.stream.substr(0, 80);
    if (!accepted) {
      EXPECT_FALSE(decoder.refusal()->reason.empty());
      // A refused decoder accepts nothing more, even a valid request.
      EXPECT_FALSE(decoder.feed("GET / HTTP/1.1\r\n\r\n")) << "stays refused";
    }
  }
}

// An HTTP/1.0 request without keep-alive, or a 1.1 request with Connection: close, is the last
// one. The second request in the same stream is never reported, and feed() keeps returning true.
TEST(HTTPRequestDecoderTest, NothingAfterTheLastRequestIsDecoded) {
  for (const char* stream : {
           "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
           "GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       }) {
    Collected c;
    HTTPRequestDecoder decoder(collector(c));
    EXPECT_TRUE(decoder.feed(stream));
    // Bytes that arrive after the decoder has finished are dropped without turning into a refusal.
    EXPECT_TRUE(decoder.feed("garbage"));
    EXPECT_TRUE(decoder.finished());
    ASSERT_EQ(c.heads.size(), 1u) << stream;
    EXPECT_EQ(c.heads[0].target, "/a");
  }
}

}  // namespace
}  // namespace kestrune
