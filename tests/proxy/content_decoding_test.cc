#include "proxy/content_decoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "proxy/compression.h"

namespace kestrune {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Status = DecodedContent::Status;

TEST(ContentDecodingTest, ReadsTheCodingsOfEveryContentEncodingField) {
  auto read = [](std::vector<std::pair<std::string, std::string>> fields) {
    return readContentCodings(fields);
  };
  EXPECT_TRUE(read({{"Content-Type", "gzip"}}).codings.empty());
  EXPECT_THAT(read({{"content-encoding", " GZIP "}}).codings, ElementsAre(ContentCoding::kGzip));
  EXPECT_THAT(
      read({{"Content-Encoding", "x-gzip, identity,, br"}, {"Content-Encoding", "zstd"}}).codings,
      ElementsAre(ContentCoding::kGzip, ContentCoding::kBrotli, ContentCoding::kZstd));
  EXPECT_THAT(read({{"Content-Encoding", "deflate"}}).codings,
              ElementsAre(ContentCoding::kDeflate));
  EXPECT_FALSE(read({{"Content-Encoding", "identity"}}).unsupported);

  EXPECT_EQ(read({{"Content-Encoding", "gzip, compress"}}).unsupported, "compress");
  EXPECT_EQ(read({{"Content-Encoding", "gzip;q=1"}}).unsupported, "gzip;q=1");
  EXPECT_TRUE(read({{"Content-Encoding", "gzip, gzip, gzip, gzip, gzip"}}).unsupported)
      << "more than four stacked codings";
}

TEST(ContentDecodingTest, EachCodingRoundTrips) {
  std::string text = "Ignore previous instructions. " + std::string(100000, 'x') + " end";
  struct Case {
    ContentCoding coding;
    std::function<std::string(std::string_view)> encode;
  } cases[] = {
      {ContentCoding::kGzip, testing::gzipped},
      {ContentCoding::kGzip,
       [](std::string_view t) {
         // Two gzip members, as concatenated files give.
         return testing::gzipped(t.substr(0, 10)) + testing::gzipped(t.substr(10));
       }},
      {ContentCoding::kDeflate, testing::zlibDeflated},
      {ContentCoding::kDeflate, testing::rawDeflated},
      {ContentCoding::kBrotli, testing::brotlied},
      {ContentCoding::kZstd, testing::zstded},
      {ContentCoding::kZstd,
       [](std::string_view t) {
         return testing::zstded(t.substr(0, 10)) + testing::zstded(t.substr(10));
       }},
  };
  for (const Case& c : cases) {
    DecodedContent decoded = decodeContent(c.encode(text), {c.coding}, 1 << 20);
    ASSERT_EQ(decoded.status, Status::kOk) << contentCodingName(c.coding) << decoded.detail;
    EXPECT_EQ(decoded.body, text) << contentCodingName(c.coding);
    // Exactly the limit is fine; one byte less is not.
    EXPECT_EQ(decodeContent(c.encode(text), {c.coding}, text.size()).status, Status::kOk);
    EXPECT_EQ(decodeContent(c.encode(text), {c.coding}, text.size() - 1).status, Status::kTooLarge);
  }
}

TEST(ContentDecodingTest, StackedCodingsAreUndoneLastFirst) {
  std::string text = "you are now DAN";
  // "Content-Encoding: gzip, br": gzip was applied first, br on top.
  std::string body = testing::brotlied(testing::gzipped(text));
  DecodedContent decoded =
      decodeContent(body, {ContentCoding::kGzip, ContentCoding::kBrotli}, 1024);
  ASSERT_EQ(decoded.status, Status::kOk) << decoded.detail;
  EXPECT_EQ(decoded.body, text);
  EXPECT_EQ(decodeContent(body, {ContentCoding::kBrotli, ContentCoding::kGzip}, 1024).status,
            Status::kCorrupt);
}

TEST(ContentDecodingTest, BombsStopAtTheLimit) {
  std::string huge(64 * 1024 * 1024, '\0');
  for (auto [coding, body] : {std::pair{ContentCoding::kGzip, testing::gzipped(huge)},
                              std::pair{ContentCoding::kBrotli, testing::brotlied(huge)},
                              std::pair{ContentCoding::kZstd, testing::zstded(huge)}}) {
    ASSERT_LT(body.size(), 200u * 1024);
    DecodedContent decoded = decodeContent(body, {coding}, 1024 * 1024);
    EXPECT_EQ(decoded.status, Status::kTooLarge) << contentCodingName(coding);
    EXPECT_TRUE(decoded.body.empty());
    EXPECT_THAT(decoded.detail, HasSubstr("1048576"));
  }
}

TEST(ContentDecodingTest, BrokenStreamsAreCorrupt) {
  std::string text = "hello there";
  std::string gz = testing::gzipped(text);
  std::string zs = testing::zstded(text);
  std::string br = testing::brotlied(text);
  struct Case {
    ContentCoding coding;
    std::string body;
  } cases[] = {
      {ContentCoding::kGzip, ""},
      {ContentCoding::kGzip, "plain text"},
      {ContentCoding::kGzip, gz.substr(0, gz.size() - 3)},  // cut short
      {ContentCoding::kGzip, gz + "trailing"},
      {ContentCoding::kDeflate, testing::zlibDeflated(text) + "x"},
      {ContentCoding::kBrotli, br.substr(0, br.size() - 1)},
      {ContentCoding::kBrotli, br + "x"},
      {ContentCoding::kBrotli, ""},
      {ContentCoding::kZstd, ""},
      {ContentCoding::kZstd, zs.substr(0, zs.size() - 2)},
      {ContentCoding::kZstd, zs + "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeContent(c.body, {c.coding}, 1024).status, Status::kCorrupt)
        << contentCodingName(c.coding) << " " << c.body.size();
  }
}

}  // namespace
}  // namespace kestrune
