/*
 * Decides from a client's first bytes whether they are a TLS ClientHello and, if so, which host
 * name its server_name extension asks for. scanClientHello joins the payloads of the leading
 * handshake records and reads the four-byte handshake header. It then hands the message body to
 * scanHelloBody, which walks the fixed fields and the extension list and passes the server_name
 * extension to scanServerName. Every read goes through Reader, whose reads fail rather than run
 * past the span. The callers turn a failed read into needMore or notClientHello.
 */
#include "extension/client_hello.h"

#include <optional>
#include <vector>

namespace kestrune {
namespace {

using Status = ClientHelloScan::Status;

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHelloType = 1;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameType = 0;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecordPayload = 16384 + 2048;

// Builds every outcome other than serverName, which alone carries a name.
ClientHelloScan result(Status status) {
  return ClientHelloScan{status, {}};
}

// Bounds-checked reads over one message.
class Reader {
 public:
  // A Reader is a span and a cursor and is cheap to copy. A read that fails leaves the position
  // where it was, and every caller returns at once after one.
  explicit Reader(std::span<const uint8_t> bytes) : bytes(bytes) {}

  bool readU8(uint8_t& value) {
    if (left() < 1)
      return false;
    value = bytes[position++];
    return true;
  }
  bool readU16(uint16_t& value) {
    if (left() < 2)
      return false;
    // Big-endian, as are all TLS length fields: bytes 0x01 0xBB give 443.
    value = static_cast<uint16_t>(bytes[position] << 8 | bytes[position + 1]);
    position += 2;
    return true;
  }
  bool readU24(uint32_t& value) {
    if (left() < 3)
      return false;
    value = static_cast<uint32_t>(bytes[position]) << 16 |
            static_cast<uint32_t>(bytes[position + 1]) << 8 | bytes[position + 2];
    position += 3;
    return true;
  }
  // The next `length` bytes as a reader of their own.
  std::optional<Reader> take(size_t length) {
    // The sub-reader shares the bytes. This reader moves past them whether or not the caller reads
    // them all, which is how skip() passes over a whole field.
    if (left() < length)
      return std::nullopt;
    Reader part(bytes.subspan(position, length));
    position += length;
    return part;
  }
  bool skip(size_t length) { return take(length).has_value(); }
  size_t left() const { return bytes.size() - position; }
  std::span<const uint8_t> rest() const { return bytes.subspan(position); }

 private:
  std::span<const uint8_t> bytes;
  size_t position = 0;
};

// Accepts 1 to 255 bytes, each of them a letter, digit, '-', '_' or '.'.
bool validHostName(std::span<const uint8_t> name) {
  if (name.empty() || name.size() > 255)
    return false;
  for (uint8_t c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok)
      return false;
  }
  return true;
}

// The server_name extension's body: the first host_name entry.
ClientHelloScan scanServerName(Reader body) {
  uint16_t listLength = 0;
  // The list length must be non-zero and equal exactly what is left of the extension body. Any
  // mismatch counts as malformed rather than as missing.
  if (!body.readU16(listLength) || listLength != body.left() || listLength == 0)
    return result(Status::notClientHello);
  while (body.left() > 0) {
    uint8_t type = 0;
    uint16_t length = 0;
    if (!body.readU8(type) || !body.readU16(length))
      return result(Status::notClientHello);
    std::optional<Reader> name = body.take(length);
    if (!name)
      return result(Status::notClientHello);
    // Entries of other name types are skipped by their length. The first host_name entry ends the
    // scan, and the entries after it are not examined.
    if (type == kHostNameType) {
      std::span<const uint8_t> bytes = name->rest();
      // A host_name that is not a valid name makes the whole hello malformed, not merely nameless.
      if (!validHostName(bytes))
        return result(Status::notClientHello);
      return ClientHelloScan{Status::serverName, std::string(bytes.begin(), bytes.end())};
    }
  }
  return result(Status::noServerName);
}

// A complete ClientHello body (after the four-byte handshake header).
ClientHelloScan scanHelloBody(Reader hello) {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t sessionIdLength = 0;
  uint16_t suitesLength = 0;
  uint8_t compressionLength = 0;
  // Walks the fixed part in wire order: major version 3, 32 random bytes, a session id of at most
  // 32 bytes, a non-empty even-length list of two-byte cipher suites, and at least one compression
  // method. Any short read or out-of-range length fails the chain.
  if (!hello.readU8(major) || !hello.readU8(minor) || major != 3 || !hello.skip(32) ||
      !hello.readU8(sessionIdLength) || sessionIdLength > 32 || !hello.skip(sessionIdLength) ||
      !hello.readU16(suitesLength) || suitesLength < 2 || suitesLength % 2 != 0 ||
      !hello.skip(suitesLength) || !hello.readU8(compressionLength) || compressionLength < 1 ||
      !hello.skip(compressionLength)) {
    return result(Status::notClientHello);
  }
  // Nothing after the compression methods means the hello has no extension block.
  if (hello.left() == 0)
    return result(Status::noServerName);  // no extensions at all
  uint16_t extensionsLength = 0;
  // The extension block must fill the message exactly, so trailing bytes make it malformed.
  if (!hello.readU16(extensionsLength) || extensionsLength != hello.left())
    return result(Status::notClientHello);

  // Scanning carries on after the server_name extension, so the framing of every extension is
  // still checked and a second server_name can be refused.
  std::optional<ClientHelloScan> found;
  while (hello.left() > 0) {
    uint16_t type = 0;
    uint16_t length = 0;
    if (!hello.readU16(type) || !hello.readU16(length))
      return result(Status::notClientHello);
    std::optional<Reader> body = hello.take(length);
    if (!body)
      return result(Status::notClientHello);
    if (type == kServerNameExtension) {
      if (found)
        return result(Status::notClientHello);  // at most one of each extension
      found = scanServerName(*body);
      // A nameless server_name (noServerName) does not stop the loop; only a malformed one does.
      if (found->status == Status::notClientHello)
        return *found;
    }
  }
  return found ? *found : result(Status::noServerName);
}

}  // namespace

ClientHelloScan scanClientHello(std::span<const uint8_t> bytes) {
  // Gather the handshake bytes of consecutive handshake records.
  std::vector<uint8_t> handshake;
  Reader records(bytes);
  while (records.left() > 0) {
    // A header cut short must still begin with the handshake type and, when present, major version
    // 3. A lone 0x16 gives needMore, while "GE" from an HTTP request gives notClientHello.
    if (records.left() < kRecordHeader) {
      // Check what there is of the header so non-TLS input is refused early.
      std::span<const uint8_t> head = records.rest();
      if (head[0] != kHandshakeRecord || (head.size() > 1 && head[1] != 3))
        return result(Status::notClientHello);
      break;
    }
    uint8_t type = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t length = 0;
    // These reads cannot fail, because at least kRecordHeader bytes are left.
    records.readU8(type);
    records.readU8(major);
    records.readU8(minor);
    records.readU16(length);
    if (type != kHandshakeRecord || major != 3 || length == 0 || length > kMaxRecordPayload)
      return result(Status::notClientHello);
    std::span<const uint8_t> payload = records.rest();
    // A record whose payload has not fully arrived adds what is there and ends gathering. The
    // length check below then reports needMore.
    bool partial = payload.size() < length;
    payload = payload.first(partial ? payload.size() : length);
    handshake.insert(handshake.end(), payload.begin(), payload.end());
    if (partial)
      break;
    records.skip(length);
    // Enough of the handshake for its header? Stop once the message is complete.
    if (handshake.size() >= 4) {
      uint32_t messageLength = static_cast<uint32_t>(handshake[1]) << 16 |
                               static_cast<uint32_t>(handshake[2]) << 8 | handshake[3];
      if (handshake.size() >= 4 + size_t{messageLength})
        break;
    }
  }

  // The type is checked before the length, so a non-hello handshake is refused even when only its
  // first byte has arrived.
  if (!handshake.empty() && handshake[0] != kClientHelloType)
    return result(Status::notClientHello);
  Reader message(handshake);
  uint8_t messageType = 0;
  uint32_t messageLength = 0;
  // Empty input, or fewer than four handshake bytes, is a prefix still to be completed.
  if (!message.readU8(messageType) || !message.readU24(messageLength))
    return result(Status::needMore);
  // Messages over kMaxClientHelloSize, header included, are not waited for. 38 is the version (2)
  // plus random (32) plus the session-id, suites and compression length fields (1 + 2 + 1).
  if (messageLength + size_t{4} > kMaxClientHelloSize || messageLength < 38)
    return result(Status::notClientHello);
  // Any bytes after the message are ignored.
  std::optional<Reader> hello = message.take(messageLength);
  if (!hello)
    return result(Status::needMore);
  return scanHelloBody(*hello);
}

}  // namespace kestrune
