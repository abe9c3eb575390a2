#ifndef KESTRUNE_PROXY_CONNECT_REQUEST_H_
#define KESTRUNE_PROXY_CONNECT_REQUEST_H_

#include <string>
#include <string_view>

namespace kestrune {

// What the first request line on a new proxy connection asks for.
struct FirstLine {
  enum class Kind {
    kIncomplete,  // no "\r\n" received yet
    kConnect,     // "CONNECT <target>": host and port are set
    kPacFile,     // "GET /proxy.pac" with any query: answered with the PAC script
    kEndpoint,    // a request for the base-URL endpoint: target is set
    kOther,       // anything else: answered with the status response
  };
  Kind kind = Kind::kIncomplete;
  std::string host;
  int port = 443;
  std::string target;
};

// Examines the text received so far. The first line is the text before the first "\r\n".
// It is split on spaces into words, runs of spaces counting as one; a line whose first word
// is exactly "CONNECT" and that has a second word is a CONNECT. The target is split on ":"
// with empty pieces dropped: the host is the first piece (or empty), the port the second
// piece as a decimal integer with optional sign, 443 when absent or not a number. The port
// is not range-checked here (a value that does not fit an int reads as 0). A GET whose
// target is "/proxy.pac", with or without a query, asks for the auto-proxy script. Any other
// request whose target starts with "/" and is not "/" (with or without a query) is for the
// base-URL endpoint.
FirstLine parseFirstLine(std::string_view received);

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_CONNECT_REQUEST_H_
