/*
 * Feeds relayed response bytes through an llhttp response parser whose callbacks pop one queued
 * forwarded request per final response and skip 1xx ones; a parse failure marks the stream lost
 * for good.
 */
#include "proxy/response_tracker.h"

namespace kestrune {
namespace {

ResponseTracker* self(llhttp_t* parser) {
  return static_cast<ResponseTracker*>(parser->data);
}

}  // namespace

ResponseTracker::ResponseTracker() {
  llhttp_settings_init(&settings);
  settings.on_headers_complete = &ResponseTracker::onHeadersComplete;
  settings.on_message_complete = &ResponseTracker::onMessageComplete;
  llhttp_init(&parser, HTTP_RESPONSE, &settings);
  // A server may keep sending after a "Connection: close" response; that is its business.
  llhttp_set_lenient_keep_alive(&parser, 1);
  parser.data = this;
}

void ResponseTracker::requestForwarded(bool head) {
  waiting.push_back(head);
}

void ResponseTracker::observe(std::string_view bytes) {
  if (isLost || bytes.empty())
    return;
  if (llhttp_execute(&parser, bytes.data(), bytes.size()) != HPE_OK)
    isLost = true;
}

void ResponseTracker::upstreamEnded() {
  if (!isLost && llhttp_finish(&parser) != HPE_OK)
    isLost = true;
}

int ResponseTracker::onHeadersComplete(llhttp_t* parser) {
  ResponseTracker* t = self(parser);
  t->interim = parser->status_code >= 100 && parser->status_code < 200;
  // Returning 1 tells llhttp the message has no body, so a HEAD answer carrying Content-Length
  // completes at its headers.
  if (!t->interim && !t->waiting.empty() && t->waiting.front())
    return 1;  // the answer to HEAD: no body, whatever its fields say
  return 0;
}

int ResponseTracker::onMessageComplete(llhttp_t* parser) {
  ResponseTracker* t = self(parser);
  // A 100 Continue completes as a message but leaves its request waiting for the final response.
  if (!t->interim && !t->waiting.empty())
    t->waiting.pop_front();
  t->interim = false;
  return 0;
}

}  // namespace kestrune
