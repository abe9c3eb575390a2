#ifndef KESTRUNE_PROXY_HTTP_REQUEST_DECODER_H_
#define KESTRUNE_PROXY_HTTP_REQUEST_DECODER_H_

#include <llhttp.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

// Method, request target, version and header fields of one request, as received.
struct RequestHead {
  std::string method;
  std::string target;
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<std::pair<std::string, std::string>> fields;  // order and letter case kept
  bool chunked = false;  // the body arrived with chunked transfer coding
};

// An HTTP/1.1 request decoder over llhttp. Bytes go in as they arrive; each request comes
// out as a head, its body in pieces (with any chunked transfer coding already removed) and
// an end. Several requests may come out of one feed (pipelining). Trailers are dropped.
class HTTPRequestDecoder {
 public:
  struct Handler {
    std::function<void(RequestHead&&)> head;
    std::function<void(std::string_view)> body;
    std::function<void()> end;
  };

  explicit HTTPRequestDecoder(Handler handler);
  HTTPRequestDecoder(const HTTPRequestDecoder&) = delete;
  HTTPRequestDecoder& operator=(const HTTPRequestDecoder&) = delete;

  // Decodes `bytes`. False when they are not a valid request stream (including an
  // Upgrade or CONNECT request, since the tunnel carries plain HTTP only, and a request
  // after one that asked to close the connection); the connection must then be closed. A handler
  // may stop decoding early by calling stop(); feed then returns true and ignores the rest.
  bool feed(std::string_view bytes);

  void stop() { stopped = true; }

  // llhttp's reason for the last failure.
  std::string errorReason() const;

 private:
  static int onMessageBegin(llhttp_t* parser);
  static int onMethod(llhttp_t* parser, const char* at, size_t length);
  static int onUrl(llhttp_t* parser, const char* at, size_t length);
  static int onHeaderField(llhttp_t* parser, const char* at, size_t length);
  static int onHeaderValue(llhttp_t* parser, const char* at, size_t length);
  static int onHeaderValueComplete(llhttp_t* parser);
  static int onHeadersComplete(llhttp_t* parser);
  static int onBody(llhttp_t* parser, const char* at, size_t length);
  static int onMessageComplete(llhttp_t* parser);

  llhttp_settings_t settings;
  llhttp_t parser;
  Handler handler;
  RequestHead head;
  std::string field;
  std::string value;
  bool inTrailers = false;
  bool stopped = false;
  bool failed = false;
  bool lastRequested = false;  // the last request asked to close the connection
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_HTTP_REQUEST_DECODER_H_
