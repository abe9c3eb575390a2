// The first request line of a proxy connection (parseFirstLine).
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "proxy/connect_request.h"

// The line counts as complete once a CRLF appears anywhere, and the parser must report incomplete
// exactly when none does.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view received(reinterpret_cast<const char*>(data), size);
  kestrune::FirstLine line = kestrune::parseFirstLine(received);
  bool complete = received.find("\r\n") != std::string_view::npos;
  FUZZ_CHECK(complete == (line.kind != kestrune::FirstLine::Kind::kIncomplete));
  if (line.kind == kestrune::FirstLine::Kind::kConnect) {
    // A CONNECT host must appear within the first line, before the first CRLF, and must carry no
    // port colon or space.
    std::string_view first = received.substr(0, received.find("\r\n"));
    FUZZ_CHECK(first.find("CONNECT") != std::string_view::npos);
    FUZZ_CHECK(line.host.find(':') == std::string::npos);
    FUZZ_CHECK(line.host.find(' ') == std::string::npos);
    FUZZ_CHECK(first.find(line.host) != std::string_view::npos);
  } else {
    // Every other kind leaves the host empty and the port at 443.
    FUZZ_CHECK(line.host.empty());
    FUZZ_CHECK(line.port == 443);
  }
  return 0;
}
