#ifndef KESTRUNE_PROXY_RESPONSE_TRACKER_H_
#define KESTRUNE_PROXY_RESPONSE_TRACKER_H_

#include <llhttp.h>

#include <cstddef>
#include <deque>
#include <string_view>

namespace kestrune {

// Follows the framing of the responses relayed to a client, without altering or holding
// them, so that the proxy knows when every request it forwarded has had its final
// response. Only then may it answer the client itself (a 100 Continue, a refusal) or close
// the connection: anything written earlier would be read as part of, or in place of, a
// response still on its way. Interim (1xx) responses do not count; a response to HEAD has
// no body. Not thread-safe: used on its connection's loop.
class ResponseTracker {
 public:
  ResponseTracker();
  ResponseTracker(const ResponseTracker&) = delete;
  ResponseTracker& operator=(const ResponseTracker&) = delete;

  // One more request was forwarded (in order); `head` when its method was HEAD.
  void requestForwarded(bool head);

  // Bytes of the response stream, as relayed.
  void observe(std::string_view bytes);

  // The upstream connection ended: a response delimited by the close is complete.
  void upstreamEnded();

  // True when every forwarded request has had its final response. Never true again once
  // the stream could not be followed (see lost()).
  bool settled() const { return !isLost && waiting.empty(); }

  // The upstream sent something that is not an HTTP/1.1 response stream.
  bool lost() const { return isLost; }

 private:
  static int onHeadersComplete(llhttp_t* parser);
  static int onMessageComplete(llhttp_t* parser);

  llhttp_settings_t settings;
  llhttp_t parser;
  std::deque<bool> waiting;  // per forwarded request without a final response: HEAD?
  bool interim = false;
  bool isLost = false;
};

}  // namespace kestrune

#endif  // KESTRUNE_PROXY_RESPONSE_TRACKER_H_
