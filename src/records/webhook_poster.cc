/*
 * Queues JSON posts and sends them from one worker thread through a libcurl multi handle; both the
 * thread and the multi handle start on the first accepted post. post() appends to a bounded queue
 * and wakes the worker twice: once through the condition variable, once through the multi handle's
 * poll. run() turns queued requests into Transfer objects, up to kMaxInFlight of them, and drives
 * them with multiPerform. A finished Transfer is removed from the multi handle, then destroyed.
 * `lock` guards queue, running, stopping and multi; waitUntilIdle is satisfied only when the queue
 * is empty and running is zero.
 */
#include "records/webhook_poster.h"

#include <memory>
#include <vector>

#include "platform/curl_library.h"
#include "proxy/corporate_proxy.h"

namespace kestrune {
namespace {

// One post handed to libcurl; owns what the easy handle points at.
struct Transfer {
  const CurlLibrary& curl;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  // libcurl reads the POSTFIELDS pointer in place rather than copying it, so the body must live as
  // long as the easy handle does; keeping it here ties both lifetimes together.
  std::string body;

  explicit Transfer(const CurlLibrary& curl) : curl(curl) {}
  // The easy handle is cleaned up before the header list it points at is freed.
  ~Transfer() {
    if (easy != nullptr)
      curl.easyCleanup(easy);
    curl.slistFreeAll(headers);
  }
};

// The webhook's answer is not examined; reading it keeps libcurl from printing it.
size_t discardBody(char*, size_t size, size_t count, void*) {
  // Returning fewer bytes than were passed would make libcurl abort the transfer with a write
  // error.
  return size * count;
}

// Returns nullptr on any failure; the partly built Transfer is then destroyed, which releases
// whatever handle and headers it already holds.
std::unique_ptr<Transfer> makeTransfer(const CurlLibrary& curl, std::string url, std::string body,
                                       const std::string& userAgent, bool bypassProxy) {
  auto transfer = std::make_unique<Transfer>(curl);
  transfer->url = std::move(url);
  transfer->body = std::move(body);
  transfer->easy = curl.easyInit();
  if (transfer->easy == nullptr) {
    return nullptr;
  }
  // An empty "Expect:" removes libcurl's default "Expect: 100-continue", so the body goes out
  // without waiting for an interim reply.
  for (const std::string& header : {std::string("Content-Type: application/json"),
                                    "User-Agent: " + userAgent, std::string("Expect:")}) {
    curl_slist* grown = curl.slistAppend(transfer->headers, header.c_str());
    if (grown == nullptr) {
      // On failure the old list is left in transfer->headers, so the destructor still frees it.
      return nullptr;
    }
    transfer->headers = grown;
  }
  CURL* easy = transfer->easy;
  // The && chain stops at the first option libcurl rejects. NOSIGNAL keeps timeouts from using
  // signals, which matters because this runs on a worker thread. NOPROXY "*" turns every proxy
  // off, but only when bypassProxy is set.
  bool ok =
      curl.easySetopt(easy, CURLOPT_URL, transfer->url.c_str()) == CURLE_OK &&
      curl.easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl.easySetopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl.easySetopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) == CURLE_OK &&
      curl.easySetopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl.easySetopt(easy, CURLOPT_TIMEOUT_MS, WebhookPoster::kTimeoutMs) == CURLE_OK &&
      curl.easySetopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
      curl.easySetopt(easy, CURLOPT_POSTFIELDS, transfer->body.data()) == CURLE_OK &&
      curl.easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                      static_cast<curl_off_t>(transfer->body.size())) == CURLE_OK &&
      curl.easySetopt(easy, CURLOPT_HTTPHEADER, transfer->headers) == CURLE_OK &&
      curl.easySetopt(easy, CURLOPT_WRITEFUNCTION, discardBody) == CURLE_OK &&
      curl.easySetopt(easy, CURLOPT_PRIVATE, transfer.get()) == CURLE_OK &&
      (!bypassProxy || curl.easySetopt(easy, CURLOPT_NOPROXY, "*") == CURLE_OK);
  return ok ? std::move(transfer) : nullptr;
}

}  // namespace

WebhookPoster::WebhookPoster() {
  // Loading and initialising libcurl (and through it OpenSSL) here, before this object is
  // complete, makes a static WebhookPoster outlive their exit-time clean-up.
  curl = CurlLibrary::get();
}

// Setting stopping under the lock, then waking multiPoll, lets run() leave both its condition wait
// and a libcurl sleep; it then detaches its transfers and cleans up the multi handle.
WebhookPoster::~WebhookPoster() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
    if (multi != nullptr) {
      curl->multiWakeup(static_cast<CURLM*>(multi));
    }
  }
  changed.notify_all();
  if (worker.joinable()) {
    worker.join();
  }
}

void WebhookPoster::setOwnListenerPort(int port) {
  ownListenerPort.store(port);
}

bool WebhookPoster::acceptsUrl(const Url& url) {
  return (url.scheme == "http" || url.scheme == "https") && url.hasAuthority && !url.host.empty();
}

bool WebhookPoster::post(const Url& url, std::string body, std::string userAgent) {
  if (!acceptsUrl(url) || curl == nullptr) {
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    if (stopping) {
      return false;
    }
    // multi is set under the lock before the thread starts, so run() sees it on entry.
    if (!worker.joinable()) {
      multi = curl->multiInit();
      if (multi == nullptr) {
        return false;
      }
      worker = std::thread([this] { run(); });
    }
    // Drops the oldest waiting post. For example, with 256 waiting, post number 257 evicts the
    // front one.
    if (queue.size() >= kQueueLimit) {
      queue.pop_front();
    }
    queue.push_back(Request{url.text, std::move(body), std::move(userAgent)});
    // Wakes a worker that is sleeping in multiPoll rather than on the condition variable.
    curl->multiWakeup(static_cast<CURLM*>(multi));
  }
  changed.notify_all();
  return true;
}

bool WebhookPoster::waitUntilIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, timeout, [this] { return queue.empty() && running == 0; });
}

size_t WebhookPoster::backlog() {
  std::lock_guard<std::mutex> guard(lock);
  return queue.size();
}

void WebhookPoster::run() {
  auto* handle = static_cast<CURLM*>(multi);
  std::vector<std::unique_ptr<Transfer>> transfers;
  while (true) {
    {
      std::unique_lock<std::mutex> guard(lock);
      // While transfers are running this wait passes at once, so the loop goes on to multiPerform
      // instead of blocking here.
      changed.wait(guard, [&] { return stopping || !queue.empty() || running > 0; });
      if (stopping) {
        break;
      }
      bool bypassProxy = false;
      if (!queue.empty() && running < kMaxInFlight) {
        // A proxy setting that leads back to Kestrune's own listener is not followed (the
        // post would loop through the proxy that sends it). Resolving it may wait on DNS,
        // so posters are not held up meanwhile.
        guard.unlock();
        std::optional<CorporateProxy::Config> proxy = CorporateProxy::detect();
        bypassProxy = proxy && CorporateProxy::leadsToOwnListener(*proxy, ownListenerPort.load());
        guard.lock();
        if (stopping) {
          break;
        }
      }
      // A request whose Transfer cannot be built, or that libcurl will not accept, is dropped
      // without counting toward running.
      while (!queue.empty() && running < kMaxInFlight) {
        Request request = std::move(queue.front());
        queue.pop_front();
        std::unique_ptr<Transfer> transfer = makeTransfer(
            *curl, std::move(request.url), std::move(request.body), request.userAgent, bypassProxy);
        if (transfer && curl->multiAddHandle(handle, transfer->easy) == CURLM_OK) {
          transfers.push_back(std::move(transfer));
          ++running;
        }
      }
      // Tells waitUntilIdle callers that everything is done before the loop waits again.
      if (queue.empty() && running == 0) {
        guard.unlock();
        changed.notify_all();
        continue;
      }
    }

    int stillRunning = 0;
    curl->multiPerform(handle, &stillRunning);
    size_t finished = 0;
    int left = 0;
    while (CURLMsg* message = curl->multiInfoRead(handle, &left)) {
      if (message->msg != CURLMSG_DONE)
        continue;
      CURL* easy = message->easy_handle;
      // The handle leaves the multi handle before its Transfer is erased, because the Transfer
      // destructor cleans up the easy handle.
      curl->multiRemoveHandle(handle, easy);
      for (auto it = transfers.begin(); it != transfers.end(); ++it) {
        if ((*it)->easy == easy) {
          transfers.erase(it);
          break;
        }
      }
      ++finished;
    }
    if (finished > 0) {
      {
        std::lock_guard<std::mutex> guard(lock);
        running -= finished;
      }
      changed.notify_all();
      continue;  // start waiting posts before sleeping
    }
    // Sleeps until a socket is ready, a libcurl timer is due, or post() wakes it.
    curl->multiPoll(handle, nullptr, 0, 1000, nullptr);
  }

  // Transfers still open at stop are detached and freed unfinished.
  for (const std::unique_ptr<Transfer>& transfer : transfers) {
    curl->multiRemoveHandle(handle, transfer->easy);
  }
  transfers.clear();
  curl->multiCleanup(handle);
}

}  // namespace kestrune
