// The native journal protocol, received by a socket the test binds where the journal's
// socket would be.
#include "records/journal_sender.h"

#include <gtest/gtest.h>

#include "journal_listener.h"
#include "records/json_text.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::JournalListener;
using testing::TempHome;

// TempHome is built first because both members take their socket path from it.
class JournalSenderTest : public ::testing::Test {
 protected:
  TempHome home;
  JournalListener journal{home.root() / "journal.socket"};
  JournalSender sender{home.root() / "journal.socket"};
};

TEST_F(JournalSenderTest, PlainAndMultiLineFields) {
  ASSERT_TRUE(journal.bound());
  // The multi-line value forces the length-prefixed form. "x=y" stays plain, because parse splits
  // only at the first '='.
  std::vector<JournalField> fields = {{"MESSAGE", "line one\nline two"}, {"OTHER", "x=y"}};
  // The eight bytes after MESSAGE and its newline hold the value's length, 17, least significant
  // byte first.
  EXPECT_EQ(JournalSender::serialize(fields),
            "MESSAGE\n\x11\0\0\0\0\0\0\0line one\nline two\nOTHER=x=y\n"s);

  ASSERT_TRUE(sender.send(fields));
  std::optional<testing::ReceivedJournalEntry> entry = journal.receive();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->wellFormed);
  // A small entry travels as the datagram itself.
  EXPECT_FALSE(entry->viaMemfd);
  EXPECT_EQ(entry->field("MESSAGE"), "line one\nline two");
  EXPECT_EQ(entry->field("OTHER"), "x=y");
  EXPECT_EQ(entry->fields.size(), 2u);
}

TEST_F(JournalSenderTest, EntryTooLargeForADatagramTravelsInASealedMemfd) {
  ASSERT_TRUE(journal.bound());
  // 8 << 20 is 8 MiB. The newline placed inside it forces the length-prefixed form.
  std::string large(8 << 20, 'a');  // far beyond any socket buffer the kernel allows by default
  large[12345] = '\n';
  ASSERT_TRUE(sender.send({{"MESSAGE", large}, {"PRIORITY", "5"}}));
  std::optional<testing::ReceivedJournalEntry> entry = journal.receive();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->viaMemfd);
  EXPECT_TRUE(entry->sealed);
  EXPECT_TRUE(entry->wellFormed);
  // Comparing with == under EXPECT_TRUE keeps a failure message from printing both 8 MiB strings.
  EXPECT_TRUE(entry->field("MESSAGE") == large);
  EXPECT_EQ(entry->field("PRIORITY"), "5");
}

TEST_F(JournalSenderTest, NoJournalMeansNotSent) {
  JournalSender missing(home.root() / "no-such-socket");
  EXPECT_FALSE(missing.send({{"MESSAGE", "dropped"}}));
  // This path is longer than a Unix socket address can hold.
  JournalSender tooLong(home.root() / std::string(200, 'x'));
  EXPECT_FALSE(tooLong.send({{"MESSAGE", "dropped"}}));
  // A zero timeout polls once without waiting.
  EXPECT_FALSE(journal.receive(0ms)) << "nothing reached the bound socket";
}

TEST(JsonTextTest, EscapingRules) {
  struct Case {
    nlohmann::json value;
    std::string text;
  } cases[] = {
      {"a/b", R"("a\/b")"},
      {"\\/", R"("\\\/")"},  // a backslash before a slash: both escaped
      {"say \"hi\"", R"("say \"hi\"")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\x92",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x94\x92\""},
      {"tab\tline\n\x01", R"("tab\tline\n\u0001")"},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {nlohmann::json::array(), "[]"},
      {nlohmann::json{{"z/", 1}, {"a", {"x", "y/z"}}}, R"({"a":["x","y\/z"],"z\/":1})"},
  };
  // Each value must encode to exactly the expected text, with forward slashes escaped as \/ and
  // non-ASCII text passed through.
  for (const Case& c : cases) {
    std::string encoded = encodeJsonText(c.value);
    EXPECT_EQ(encoded, c.text);
    nlohmann::json decoded = nlohmann::json::parse(encoded, nullptr, false);
    // The case with the invalid byte comes back with that byte replaced, so it cannot round-trip
    // and its equality check is skipped.
    if (c.text.find("\xef\xbf\xbd") == std::string::npos) {
      EXPECT_EQ(decoded, c.value) << "round trip of " << c.text;
    }
  }
}

TEST(JsonTextTest, TimestampsAreWholeSecondsInUtc) {
  using namespace std::chrono;
  // The 999 ms are dropped rather than rounded, so the output still shows second 09.
  sys_time<milliseconds> time = sys_days{2025y / 3 / 1} + 17h + 4min + 9s + 999ms;
  EXPECT_EQ(iso8601Utc(time), "2025-03-01T17:04:09Z");
  EXPECT_EQ(iso8601Utc(sys_days{1999y / 12 / 31} + 23h + 59min + 59s), "1999-12-31T23:59:59Z");
}

}  // namespace
}  // namespace kestrune
