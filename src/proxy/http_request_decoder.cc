#include "proxy/http_request_decoder.h"

namespace kestrune {
namespace {

HTTPRequestDecoder* self(llhttp_t* parser) {
  return static_cast<HTTPRequestDecoder*>(parser->data);
}

}  // namespace

HTTPRequestDecoder::HTTPRequestDecoder(Handler handler) : handler(std::move(handler)) {
  llhttp_settings_init(&settings);
  settings.on_message_begin = &HTTPRequestDecoder::onMessageBegin;
  settings.on_method = &HTTPRequestDecoder::onMethod;
  settings.on_url = &HTTPRequestDecoder::onUrl;
  settings.on_header_field = &HTTPRequestDecoder::onHeaderField;
  settings.on_header_value = &HTTPRequestDecoder::onHeaderValue;
  settings.on_header_value_complete = &HTTPRequestDecoder::onHeaderValueComplete;
  settings.on_headers_complete = &HTTPRequestDecoder::onHeadersComplete;
  settings.on_body = &HTTPRequestDecoder::onBody;
  settings.on_message_complete = &HTTPRequestDecoder::onMessageComplete;
  llhttp_init(&parser, HTTP_REQUEST, &settings);
  parser.data = this;
}

namespace {

bool onlyLineEnds(std::string_view bytes) {
  return bytes.find_first_not_of("\r\n") == std::string_view::npos;
}

}  // namespace

bool HTTPRequestDecoder::feed(std::string_view bytes) {
  if (failed)
    return false;
  if (stopped)
    return true;
  if (lastRequested) {
    // The client announced that its last request was the final one.
    failed = !onlyLineEnds(bytes);
    return !failed;
  }
  llhttp_errno_t error = llhttp_execute(&parser, bytes.data(), bytes.size());
  if (stopped)
    return true;
  if (error == HPE_PAUSED && lastRequested) {
    const char* rest = llhttp_get_error_pos(&parser);
    failed = !onlyLineEnds(bytes.substr(static_cast<size_t>(rest - bytes.data())));
    return !failed;
  }
  if (error != HPE_OK) {
    // HPE_PAUSED_UPGRADE included: what follows an Upgrade or CONNECT is not HTTP, and
    // nothing may pass the proxy uninspected.
    failed = true;
    return false;
  }
  return true;
}

std::string HTTPRequestDecoder::errorReason() const {
  const char* reason = llhttp_get_error_reason(&parser);
  return reason ? reason : llhttp_errno_name(llhttp_get_errno(&parser));
}

int HTTPRequestDecoder::onMessageBegin(llhttp_t* parser) {
  HTTPRequestDecoder* d = self(parser);
  d->head = RequestHead();
  d->field.clear();
  d->value.clear();
  d->inTrailers = false;
  return 0;
}

int HTTPRequestDecoder::onMethod(llhttp_t* parser, const char* at, size_t length) {
  self(parser)->head.method.append(at, length);
  return 0;
}

int HTTPRequestDecoder::onUrl(llhttp_t* parser, const char* at, size_t length) {
  self(parser)->head.target.append(at, length);
  return 0;
}

int HTTPRequestDecoder::onHeaderField(llhttp_t* parser, const char* at, size_t length) {
  self(parser)->field.append(at, length);
  return 0;
}

int HTTPRequestDecoder::onHeaderValue(llhttp_t* parser, const char* at, size_t length) {
  self(parser)->value.append(at, length);
  return 0;
}

int HTTPRequestDecoder::onHeaderValueComplete(llhttp_t* parser) {
  HTTPRequestDecoder* d = self(parser);
  if (!d->inTrailers) {
    d->head.fields.emplace_back(std::move(d->field), std::move(d->value));
  }
  d->field.clear();
  d->value.clear();
  return 0;
}

int HTTPRequestDecoder::onHeadersComplete(llhttp_t* parser) {
  HTTPRequestDecoder* d = self(parser);
  d->head.versionMajor = llhttp_get_http_major(parser);
  d->head.versionMinor = llhttp_get_http_minor(parser);
  d->head.chunked = (parser->flags & F_CHUNKED) != 0;
  d->inTrailers = true;  // header fields after this point are trailers
  if (d->handler.head)
    d->handler.head(std::move(d->head));
  return d->stopped ? HPE_PAUSED : 0;
}

int HTTPRequestDecoder::onBody(llhttp_t* parser, const char* at, size_t length) {
  HTTPRequestDecoder* d = self(parser);
  if (d->handler.body)
    d->handler.body(std::string_view(at, length));
  return d->stopped ? HPE_PAUSED : 0;
}

int HTTPRequestDecoder::onMessageComplete(llhttp_t* parser) {
  HTTPRequestDecoder* d = self(parser);
  // Requests after one that ends the connection (HTTP/1.0 without keep-alive, or
  // "Connection: close") are a protocol error; stop here and check what follows.
  d->lastRequested = llhttp_should_keep_alive(parser) == 0;
  if (d->handler.end)
    d->handler.end();
  return d->stopped || d->lastRequested ? HPE_PAUSED : 0;
}

}  // namespace kestrune
