/*
 * Wraps llhttp to turn a client's byte stream into request heads, body pieces and ends for one
 * Handler. The constructor registers static callbacks and stores `this` in the parser, so each
 * callback recovers the decoder with self(). The callbacks build the RequestHead and enforce
 * RequestBounds; a bound breach goes through refuse(), which records the first refusal and makes
 * llhttp stop with an error. feed() turns the result into true or false. A callback that returns
 * HPE_PAUSED (after stop(), a last request, or a pause()) halts llhttp, and feed() keeps the
 * unread bytes in `held` until resume().
 */
#include "proxy/http_request_decoder.h"

#include <strings.h>

#include "proxy/http_field_value.h"

namespace kestrune {
namespace {

// The decoder can be neither copied nor moved (its copy constructor is deleted), so the pointer
// set in the constructor stays valid for the parser's life.
HTTPRequestDecoder* self(llhttp_t* parser) {
  return static_cast<HTTPRequestDecoder*>(parser->data);
}

}  // namespace

HTTPRequestDecoder::HTTPRequestDecoder(Handler handler, RequestBounds bounds)
    : handler(std::move(handler)), bounds(bounds) {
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
  // Set after llhttp_init, which clears the parser structure.
  parser.data = this;
}

bool HTTPRequestDecoder::feed(std::string_view bytes) {
  if (refused)
    return false;
  // After stop() or a request that ends the connection, input is accepted but never decoded.
  if (stopped || lastRequested)
    return true;
  llhttp_errno_t error = llhttp_execute(&parser, bytes.data(), bytes.size());
  // Checked again because a callback during this execute may have stopped decoding; the HPE_PAUSED
  // that ended it is then not a failure.
  if (stopped || lastRequested)
    return true;
  // Only a pause from onMessageComplete keeps input. For example, with 150 bytes fed and the first
  // request ending at byte 100, `at` is about data+100 and the remaining 50 bytes go to `held`. A
  // position outside this buffer holds nothing.
  if (paused && error == HPE_PAUSED) {
    const char* at = llhttp_get_error_pos(&parser);
    if (at == nullptr || at < bytes.data() || at > bytes.data() + bytes.size())
      at = bytes.data() + bytes.size();
    held.assign(at, static_cast<size_t>(bytes.data() + bytes.size() - at));
    return true;
  }
  // A callback's refuse() already set `refused` and returned -1; that more specific refusal is
  // kept instead of a generic 400.
  if (error == HPE_INVALID_TRANSFER_ENCODING && !refused) {
    // llhttp's own check of the coding list (chunked not last, or given twice).
    refused =
        RequestRefusal{501, "Transfer-Encoding other than a single \"chunked\" is not supported"};
  } else if (error != HPE_OK && !refused) {
    const char* reason = llhttp_get_error_reason(&parser);
    refused = RequestRefusal{
        400, std::string("malformed request: ") + (reason ? reason : llhttp_errno_name(error))};
  }
  return !refused;
}

bool HTTPRequestDecoder::resume() {
  if (!paused)
    return !refused;
  paused = false;
  llhttp_resume(&parser);
  // Moved out first, because feed() may fill `held` again if a later request pauses too.
  std::string rest = std::move(held);
  held.clear();
  return rest.empty() ? !refused : feed(rest);
}

int HTTPRequestDecoder::refuse(int status, std::string reason) {
  if (!refused)
    refused = RequestRefusal{status, std::move(reason)};
  // Always -1, so llhttp ends the execute with a callback error.
  return -1;
}

int HTTPRequestDecoder::countHeadBytes(size_t length) {
  // Counts only the bytes of the method, target, field names and values, not the separators,
  // across the whole head.
  headBytes += length;
  if (headBytes > bounds.maxHeadBytes) {
    return refuse(431,
                  "request head larger than " + std::to_string(bounds.maxHeadBytes) + " bytes");
  }
  return 0;
}

int HTTPRequestDecoder::onMessageBegin(llhttp_t* parser) {
  HTTPRequestDecoder* d = self(parser);
  d->head = RequestHead();
  d->field.clear();
  d->value.clear();
  d->headBytes = 0;
  d->fieldCount = 0;
  d->bodyReceived = 0;
  d->inTrailers = false;
  d->sawTransferEncoding = false;
  d->readingHead = true;
  if (d->handler.begin)
    d->handler.begin();
  // Checked after the begin handler, which may have called stop().
  return d->stopped ? HPE_PAUSED : 0;
}

int HTTPRequestDecoder::onMethod(llhttp_t* parser, const char* at, size_t length) {
  HTTPRequestDecoder* d = self(parser);
  d->head.method.append(at, length);
  return d->countHeadBytes(length);
}

int HTTPRequestDecoder::onUrl(llhttp_t* parser, const char* at, size_t length) {
  HTTPRequestDecoder* d = self(parser);
  d->head.target.append(at, length);
  // Checked on the accumulated target, since llhttp may deliver it in several pieces across feeds.
  if (d->head.target.size() > d->bounds.maxTargetBytes) {
    return d->refuse(
        414, "request target longer than " + std::to_string(d->bounds.maxTargetBytes) + " bytes");
  }
  return d->countHeadBytes(length);
}

int HTTPRequestDecoder::onHeaderField(llhttp_t* parser, const char* at, size_t length) {
  HTTPRequestDecoder* d = self(parser);
  d->field.append(at, length);
  if (d->field.size() > d->bounds.maxFieldNameBytes) {
    return d->refuse(431, "header field name longer than " +
                              std::to_string(d->bounds.maxFieldNameBytes) + " bytes");
  }
  return d->countHeadBytes(length);
}

int HTTPRequestDecoder::onHeaderValue(llhttp_t* parser, const char* at, size_t length) {
  HTTPRequestDecoder* d = self(parser);
  d->value.append(at, length);
  if (d->value.size() > d->bounds.maxFieldValueBytes) {
    return d->refuse(431, "header field value longer than " +
                              std::to_string(d->bounds.maxFieldValueBytes) + " bytes");
  }
  return d->countHeadBytes(length);
}

int HTTPRequestDecoder::onHeaderValueComplete(llhttp_t* parser) {
  HTTPRequestDecoder* d = self(parser);
  // fieldCount is reset in onHeadersComplete, so trailers get their own maxFields allowance; they
  // are checked but never stored.
  if (++d->fieldCount > d->bounds.maxFields) {
    return d->refuse(431, std::string("more than ") + std::to_string(d->bounds.maxFields) +
                              (d->inTrailers ? " trailer" : " header") + " fields");
  }
  if (!d->inTrailers) {
    if (strcasecmp(d->field.c_str(), "Transfer-Encoding") == 0) {
      // Only plain chunked framing is undone here; any other transfer coding would reach
      // the scan still encoded and lose its label upstream.
      if (d->sawTransferEncoding) {
        return d->refuse(501, "more than one Transfer-Encoding field");
      }
      d->sawTransferEncoding = true;
      // The value is trimmed before comparing: " chunked " passes, while "gzip, chunked" is
      // refused.
      if (strcasecmp(std::string(trimmedFieldValue(d->value)).c_str(), "chunked") != 0) {
        return d->refuse(
            501, "Transfer-Encoding \"" + d->value + "\" is not supported; only \"chunked\" is");
      }
    }
    d->head.fields.emplace_back(std::move(d->field), std::move(d->value));
  }
  d->field.clear();
  d->value.clear();
  return 0;
}

int HTTPRequestDecoder::onHeadersComplete(llhttp_t* parser) {
  HTTPRequestDecoder* d = self(parser);
  d->readingHead = false;
  // Refusals here come before handler.head, so the handler never sees an upgrade or an over-limit
  // declared body.
  if (parser->upgrade) {
    // What follows an Upgrade or CONNECT is not HTTP, and nothing may pass uninspected.
    return d->refuse(501, parser->method == HTTP_CONNECT
                              ? "CONNECT inside the intercepted connection is not supported"
                              : "protocol upgrades are not supported");
  }
  // content_length means something only when F_CONTENT_LENGTH is set. A chunked body is bounded in
  // onBody instead.
  if ((parser->flags & F_CONTENT_LENGTH) && parser->content_length > d->bounds.maxBodyBytes) {
    return d->refuse(413, "declared body of " + std::to_string(parser->content_length) +
                              " bytes is larger than the " +
                              std::to_string(d->bounds.maxBodyBytes) + "-byte limit");
  }
  d->head.versionMajor = llhttp_get_http_major(parser);
  d->head.versionMinor = llhttp_get_http_minor(parser);
  d->head.chunked = (parser->flags & F_CHUNKED) != 0;
  d->inTrailers = true;  // header fields after this point are trailers
  d->fieldCount = 0;
  if (d->handler.head)
    d->handler.head(std::move(d->head));
  return d->stopped ? HPE_PAUSED : 0;
}

int HTTPRequestDecoder::onBody(llhttp_t* parser, const char* at, size_t length) {
  HTTPRequestDecoder* d = self(parser);
  // Counts de-chunked bytes. The piece that crosses the limit is refused before it reaches the
  // handler, so the handler never gets more than maxBodyBytes.
  d->bodyReceived += length;
  if (d->bodyReceived > d->bounds.maxBodyBytes) {
    return d->refuse(
        413, "body larger than the " + std::to_string(d->bounds.maxBodyBytes) + "-byte limit");
  }
  if (d->handler.body)
    d->handler.body(std::string_view(at, length));
  return d->stopped ? HPE_PAUSED : 0;
}

int HTTPRequestDecoder::onMessageComplete(llhttp_t* parser) {
  HTTPRequestDecoder* d = self(parser);
  // A request that ends the connection (HTTP/1.0 without keep-alive, or "Connection:
  // close") is the last: whatever follows it is never decoded.
  d->lastRequested = llhttp_should_keep_alive(parser) == 0;
  if (d->handler.end)
    d->handler.end();
  // A pause is honoured only if decoding goes on after this request; a stopped or last request
  // already halts everything.
  if (d->pauseRequested && !d->stopped && !d->lastRequested) {
    d->pauseRequested = false;
    d->paused = true;
  }
  return d->stopped || d->lastRequested || d->paused ? HPE_PAUSED : 0;
}

}  // namespace kestrune
