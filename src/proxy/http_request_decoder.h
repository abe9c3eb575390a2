#ifndef KESTRUNE_PROXY_HTTP_REQUEST_DECODER_H_
#define KESTRUNE_PROXY_HTTP_REQUEST_DECODER_H_

#include <llhttp.h>

#include <functional>
#include <optional>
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

// Why the decoder refused a request stream: the HTTP status to answer with and one line
// saying what was wrong.
struct RequestRefusal {
  int status = 0;
  std::string reason;
};

// Bounds on one request. A local client could otherwise make the proxy hold any amount.
struct RequestBounds {
  size_t maxBodyBytes = 32 * 1024 * 1024;  // declared or received (after de-chunking): 413
  size_t maxTargetBytes = 16 * 1024;       // request target: 414
  size_t maxFieldNameBytes = 1024;         // one field name: 431
  size_t maxFieldValueBytes = 16 * 1024;   // one field value: 431
  size_t maxFields = 100;                  // header fields, and trailer fields apart: 431
  size_t maxHeadBytes = 64 * 1024;         // request line and all fields together: 431
};

// An HTTP/1.1 request decoder over llhttp. Bytes go in as they arrive; each request comes
// out as a head, its body in pieces (with any chunked transfer coding already removed) and
// an end. Several requests may come out of one feed (pipelining). Trailers are dropped.
//
// It refuses (feed returns false, refusal() says why): a malformed stream (400); a head
// past `bounds` (414, 431); a body declared or received over the limit (413); any
// Transfer-Encoding other than one field saying exactly "chunked" (501); an Upgrade or
// CONNECT request, since the tunnel carries plain HTTP only (501). Bytes after a request
// that ends the connection (HTTP/1.0 without keep-alive, or "Connection: close") are
// ignored: that request is the last one the connection carries.
class HTTPRequestDecoder {
 public:
  struct Handler {
    std::function<void(RequestHead&&)> head;
    std::function<void(std::string_view)> body;
    std::function<void()> end;
    std::function<void()> begin;  // the first byte of a request arrived (optional)
  };

  explicit HTTPRequestDecoder(Handler handler, RequestBounds bounds = {});
  HTTPRequestDecoder(const HTTPRequestDecoder&) = delete;
  HTTPRequestDecoder& operator=(const HTTPRequestDecoder&) = delete;

  // Decodes `bytes`. False when the stream is refused (see above); it stays refused. A
  // handler may stop decoding early by calling stop(); feed then returns true and ignores
  // the rest.
  bool feed(std::string_view bytes);

  void stop() { stopped = true; }

  // Called from the end() handler: decoding stops after this request, and the bytes after
  // it are held (feed returns true) until resume(), which decodes them and returns as feed
  // does. No feed() may come in between.
  void pause() { pauseRequested = true; }
  bool resume();

  // Set once feed has returned false.
  const std::optional<RequestRefusal>& refusal() const { return refused; }

  // Body bytes received so far for the request being decoded.
  size_t bodyBytes() const { return bodyReceived; }

  // True between the first byte of a request and the end of its head.
  bool inHead() const { return readingHead; }

  // True once a request that ends the connection was decoded.
  bool finished() const { return lastRequested; }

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

  // Records the first refusal and makes llhttp stop with an error.
  int refuse(int status, std::string reason);
  int countHeadBytes(size_t length);

  llhttp_settings_t settings;
  llhttp_t parser;
  Handler handler;
  RequestBounds bounds;
  RequestHead head;
  std::string field;
  std::string value;
  size_t headBytes = 0;
  size_t fieldCount = 0;
  size_t bodyReceived = 0;
  bool inTrailers = false;
  bool readingHead = false;
  bool sawTransferEncoding = false;
  bool stopped = false;
  bool pauseRequested = false;
  bool paused = false;
  std::string held;            // bytes after the request decoding paused at
  bool lastRequested = false;  // the last request asked to close the connection
  std::optional<RequestRefusal> refused;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_HTTP_REQUEST_DECODER_H_
