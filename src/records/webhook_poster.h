#ifndef KESTRUNE_RECORDS_WEBHOOK_POSTER_H_
#define KESTRUNE_RECORDS_WEBHOOK_POSTER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/url.h"

namespace kestrune {

struct CurlLibrary;

// Posts JSON bodies to webhooks from one background worker thread (libcurl), so callers
// never wait on the network. Each post: method POST, "Content-Type: application/json",
// the given "User-Agent", a 5-second limit for the whole exchange, redirects not followed,
// no cookies, no netrc, nothing kept on disk; the result is not examined and a failed post
// is never retried. At most kMaxInFlight posts run at once; the others wait in a queue of
// at most kQueueLimit. When the queue is full the oldest waiting post is dropped: while
// a webhook is slow or unreachable the newest events are the ones still worth delivering.
class WebhookPoster {
 public:
  static constexpr size_t kQueueLimit = 256;
  static constexpr size_t kMaxInFlight = 8;
  static constexpr long kTimeoutMs = 5000;

  WebhookPoster();
  // Stops the worker; posts still queued or running are abandoned.
  ~WebhookPoster();
  WebhookPoster(const WebhookPoster&) = delete;
  WebhookPoster& operator=(const WebhookPoster&) = delete;

  // The port of this process's proxy listener (on 127.0.0.1), 0 for none. A proxy from the
  // environment (HTTPS_PROXY and the like) that leads there is not used for posts.
  void setOwnListenerPort(int port);

  // True for an http or https URL with a host.
  static bool acceptsUrl(const Url& url);

  // Queues one post and returns at once; false (and nothing queued) when `url` is not
  // accepted or libcurl could not be loaded.
  bool post(const Url& url, std::string body, std::string userAgent);

  // Waits until no post is queued or running; false when `timeout` passed first.
  bool waitUntilIdle(std::chrono::milliseconds timeout);

  // Posts queued and not yet started.
  size_t backlog();

 private:
  struct Request {
    std::string url;
    std::string body;
    std::string userAgent;
  };

  void run();

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Request> queue;
  size_t running = 0;  // posts handed to libcurl and not yet finished
  bool stopping = false;
  std::atomic<int> ownListenerPort{0};
  const CurlLibrary* curl = nullptr;  // nothing when libcurl could not be loaded
  void* multi = nullptr;              // CURLM*, made when the worker starts
  std::thread worker;
};

}  // namespace kestrune

#endif  // KESTRUNE_RECORDS_WEBHOOK_POSTER_H_
