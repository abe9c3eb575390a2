// The ClientHello scanner on hand-built hellos (every field boundary) and on a real one
// from OpenSSL.
#include "extension/client_hello.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/client_hello_bytes.h"

namespace kestrune {
namespace {

using Bytes = std::vector<uint8_t>;
using Status = ClientHelloScan::Status;

// Writes `value` big-endian in two bytes and keeps only its low 16 bits, so 300 becomes 0x01, 0x2C
// and anything above 65535 wraps silently.
void putU16(Bytes& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Lays out a server_name extension (type 0) as type, extension length, list length, then one entry
// of name type, 2-byte name length and name. For "x.y" the entry is 6 bytes, the body 8 and the
// extension 12. The tests below patch byte 3 (low byte of the extension length) and byte 5 (low
// byte of the list length).
Bytes serverNameExtension(const std::string& name, uint8_t nameType = 0) {
  Bytes entry{nameType};
  putU16(entry, name.size());
  entry.insert(entry.end(), name.begin(), name.end());
  Bytes body;
  putU16(body, entry.size());
  append(body, entry);
  Bytes extension;
  putU16(extension, 0);
  putU16(extension, body.size());
  append(extension, body);
  return extension;
}

// A ClientHello handshake message with the given extensions block (none when absent).
Bytes helloMessage(const std::optional<Bytes>& extensions) {
  // Minimal ClientHello body: legacy version 3,3, a fixed 32-byte random, an empty session id, the
  // single suite 0x1301 and only the null compression method.
  Bytes body{3, 3};
  body.insert(body.end(), 32, 0x42);  // random
  body.push_back(0);                  // session id
  putU16(body, 2);                    // one cipher suite
  body.push_back(0x13);
  body.push_back(0x01);
  body.push_back(1);  // one compression method
  body.push_back(0);
  // With no block even the 2-byte extensions length is left out, which is how a hello without
  // extensions looks on the wire.
  if (extensions) {
    putU16(body, extensions->size());
    append(body, *extensions);
  }
  // Handshake type 1 with a 24-bit length whose top byte is fixed at 0, so the body must stay
  // under 65536 bytes.
  Bytes message{1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  append(message, body);
  return message;
}

// `message` in handshake records of at most `chunk` payload bytes each.
Bytes inRecords(const Bytes& message, size_t chunk = 16384) {
  Bytes out;
  // Each record gets header 22 (handshake), 3,1 and a 2-byte length. A 50-byte message with
  // `chunk` 20 becomes records of 20, 20 and 10 bytes.
  for (size_t at = 0; at < message.size(); at += chunk) {
    size_t length = std::min(chunk, message.size() - at);
    out.insert(out.end(), {22, 3, 1});
    putU16(out, length);
    out.insert(out.end(), message.begin() + at, message.begin() + at + length);
  }
  return out;
}

Bytes helloWithName(const std::string& name) {
  // The empty extension comes first, so the scanner has to step over one extension before it
  // reaches server_name.
  Bytes extensions{0x00, 0x17, 0x00, 0x00};  // extended master secret, empty
  append(extensions, serverNameExtension(name));
  return inRecords(helloMessage(extensions));
}

ClientHelloScan scan(const Bytes& bytes) {
  return scanClientHello(bytes);
}

TEST(ClientHelloTest, CompleteHellos) {
  ClientHelloScan named = scan(helloWithName("api.openai.com"));
  EXPECT_EQ(named.status, Status::serverName);
  EXPECT_EQ(named.serverName, "api.openai.com");

  // A hello with no extensions block and one whose block lacks server_name both count as naming
  // nothing.
  EXPECT_EQ(scan(inRecords(helloMessage(std::nullopt))).status, Status::noServerName);
  EXPECT_EQ(scan(inRecords(helloMessage(Bytes{0x00, 0x17, 0x00, 0x00}))).status,
            Status::noServerName);

  // Split across three handshake records.
  Bytes extensions = serverNameExtension("api.anthropic.com");
  ClientHelloScan split = scan(inRecords(helloMessage(extensions), 20));
  EXPECT_EQ(split.status, Status::serverName);
  EXPECT_EQ(split.serverName, "api.anthropic.com");

  // Bytes after the hello (early data, say) do not matter.
  Bytes withTail = helloWithName("openrouter.ai");
  // An application data record (type 23) with one payload byte follows the hello.
  withTail.insert(withTail.end(), {23, 3, 3, 0, 1, 0});
  EXPECT_EQ(scan(withTail).serverName, "openrouter.ai");
}

// Every strict prefix must ask for more, including the empty one and cuts inside record headers.
// With 7-byte records, many cuts land in headers.
TEST(ClientHelloTest, EveryTruncationAsksForMore) {
  for (const Bytes& full :
       {helloWithName("api.groq.com"), inRecords(helloMessage(serverNameExtension("x.y")), 7)}) {
    for (size_t length = 0; length < full.size(); ++length) {
      Bytes prefix(full.begin(), full.begin() + length);
      EXPECT_EQ(scan(prefix).status, Status::needMore) << "prefix of " << length;
    }
  }
}

TEST(ClientHelloTest, MalformedInputIsRefused) {
  // Takes its argument by value because the cases below pass both named vectors and temporaries.
  auto withExtensions = [](Bytes extensions) { return inRecords(helloMessage(extensions)); };
  Bytes duplicated = serverNameExtension("a.example");
  append(duplicated, serverNameExtension("b.example"));
  Bytes badListLength = serverNameExtension("a.example");
  badListLength[5] += 1;
  Bytes overlongExtension = serverNameExtension("a.example");
  overlongExtension[3] += 10;
  Bytes wrongType = helloWithName("api.openai.com");
  // Bytes 0 to 4 are the record header, so index 5 is the handshake type.
  wrongType[5] = 2;  // ServerHello
  Bytes alert = helloWithName("api.openai.com");
  // 21 replaces the handshake content type in the first record header.
  alert[0] = 21;
  // The record carries 4 bytes: handshake type 1 and the 24-bit length 0x010000. The body never
  // follows, yet a refusal is expected, so the announced size is judged before waiting for more.
  Bytes hugeMessage = {22, 3, 1, 0, 4, 1, 0x01, 0x00, 0x00};  // 64 KiB hello announced
  // Only a header announcing 65535 payload bytes. It too must be refused at once rather than
  // answered with needMore.
  Bytes hugeRecord = {22, 3, 1, 0xff, 0xff};
  std::string http = "GET / HTTP/1.1\r\nHost: api.openai.com\r\n\r\n";

  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"plain HTTP", Bytes(http.begin(), http.end())},
      {"one non-TLS byte", Bytes{'G'}},
      {"alert record", alert},
      {"server hello", wrongType},
      {"announced hello above the bound", hugeMessage},
      {"record above the TLS limit", hugeRecord},
      {"empty host name", withExtensions(serverNameExtension(""))},
      {"NUL in host name",
       withExtensions(serverNameExtension(std::string("api.openai.com\0x", 16)))},
      {"space in host name", withExtensions(serverNameExtension("api openai.com"))},
      {"two server_name extensions", withExtensions(duplicated)},
      {"server name list length off", withExtensions(badListLength)},
      {"extension longer than the block", withExtensions(overlongExtension)},
      {"extensions block with a stray byte", withExtensions(Bytes{0x00})},
  };
  for (const auto& c : cases) {
    // All of these must be refused outright, never reported as needing more or as naming nothing.
    EXPECT_EQ(scan(c.bytes).status, Status::notClientHello) << c.what;
  }
  // A server_name with only a non-host-name entry names nothing.
  EXPECT_EQ(scan(withExtensions(serverNameExtension("opaque", 7))).status, Status::noServerName);
}

TEST(ClientHelloTest, RealOpenSslHello) {
  // Bytes from a real OpenSSL client, covering extensions the hand-built hellos never include.
  std::string bytes = testing::clientHelloBytes("generativelanguage.googleapis.com");
  ClientHelloScan result = scan(Bytes(bytes.begin(), bytes.end()));
  EXPECT_EQ(result.status, Status::serverName);
  EXPECT_EQ(result.serverName, "generativelanguage.googleapis.com");
  bytes = testing::clientHelloBytes("");
  EXPECT_EQ(scan(Bytes(bytes.begin(), bytes.end())).status, Status::noServerName);
}

}  // namespace
}  // namespace kestrune
