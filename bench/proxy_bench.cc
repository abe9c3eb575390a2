// The proxy measured from outside, as separate processes: the real `kestrune serve` binary
// in a throw-away home, nginx as a real local TLS upstream, and this program as the client.
// Everything stays on loopback; every phase is bounded in time and count.
//
// It reports, each beside the direct path to nginx measured in the same run:
//   - start-up: from spawning `kestrune serve` (CA already held) to its "listening" line,
//     with and without the compiled-pattern cache, and the first request after that
//     line, whose leaf is not issued yet;
//   - fresh connections: TCP connect to the first response byte, one at a time;
//   - keep-alive load: POSTs of 1 KiB and 64 KiB over 1 and 32 connections: requests/s,
//     p50/p99 latency, and the CPU each request costs the proxy and nginx (from
//     /proc/<pid>/stat); afterwards the scan store must hold one row per proxied request.
//
// "localhost" is intercepted through the organisation's domain list, given to the proxy by
// the test-build hook KESTRUNE_TEST_MANAGED_CONFIG (the bench build enables the hooks), and
// nginx's certificate is trusted by the proxy through SSL_CERT_FILE.
//
// Usage: proxy_bench [--kestrune PATH] [--seconds S] [--fresh N] [--starts N] [--logs DIR]
//                    [--rounds N]   (runs the keep-alive cases N times in turn; medians shown)
//                    [--small]      (keep-alive cases of 1 KiB only)
//                    [--announce]   (prints the proxy's pid, then waits 2 s, before the load)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/sqlite_rows.h"
#include "support/temp_home.h"
#include "support/test_pki.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty())
    return 0;
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

// Seconds of CPU (user + system) a process has used so far, all its threads included.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {  // field 3 is the state
    if (index == 14)
      utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Whether any process has `pid` as its parent (the proxy's openssl runs, say).
bool hasChildren(pid_t pid) {
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
      continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    if (fields >> state >> parent && parent == pid)
      return true;
  }
  return false;
}

// Waits (at most a minute) until the proxy has no child process and its CPU time stands
// still for 300 ms: its leaves for the built-in hosts are issued, nothing runs beside the
// measurement.
void waitUntilIdle(pid_t pid) {
  double last = cpuSeconds(pid);
  for (int still = 0, polls = 0; still < 3 && polls < 600; ++polls) {
    std::this_thread::sleep_for(100ms);
    double now = cpuSeconds(pid);
    still = now == last && !hasChildren(pid) ? still + 1 : 0;
    last = now;
  }
}

// A child process whose standard output is read by a thread of its own, so that it never
// blocks on a full pipe, and appended to `logFile` (standard error goes there directly); a
// line containing `marker` is noted with its arrival time.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
        std::string marker, const fs::path& logFile)
      : marker(std::move(marker)), log(logFile, std::ios::app) {
    const std::string errorFile = logFile.string();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
      return;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
      environment.emplace_back(*entry);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    spawnedAt = Clock::now();
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    reader = std::thread([this, fd = out[0]] { readOutput(fd); });
  }

  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      wait();
    }
    if (reader.joinable())
      reader.join();
  }

  pid_t id() const { return pid; }

  // Milliseconds from the spawn to the marker line; nothing when it did not come in time.
  std::optional<double> waitForMarker(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock guard(lock);
    if (!changed.wait_for(guard, timeout, [this] { return markerAt.has_value() || ended; }) ||
        !markerAt)
      return std::nullopt;
    return std::chrono::duration<double, std::milli>(*markerAt - spawnedAt).count();
  }

  int stop(int signalNumber = SIGTERM) {
    ::kill(pid, signalNumber);
    return wait();
  }

  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void readOutput(int fd) {
    std::string pending;
    char buffer[65536];
    while (true) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0)
        break;
      pending.append(buffer, static_cast<size_t>(got));
      log.write(buffer, got);
      log.flush();
      if (!markerAt && pending.find(marker) != std::string::npos) {
        std::lock_guard guard(lock);
        markerAt = Clock::now();
        changed.notify_all();
      }
      if (markerAt)
        pending.clear();
      else if (size_t newline = pending.rfind('\n'); newline != std::string::npos)
        pending.erase(0, newline + 1);
    }
    ::close(fd);
    std::lock_guard guard(lock);
    ended = true;
    changed.notify_all();
  }

  std::string marker;
  std::ofstream log;
  pid_t pid = -1;
  bool reaped = false;
  Clock::time_point spawnedAt;
  std::mutex lock;
  std::condition_variable changed;
  std::optional<Clock::time_point> markerAt;
  bool ended = false;
  std::thread reader;
};

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Where a client goes: straight to nginx, or through the proxy's CONNECT.
struct Route {
  int upstreamPort = 0;
  int proxyPort = 0;   // 0 = direct
  std::string caFile;  // what the client trusts: the test root, or Kestrune's CA
};

// One TLS connection to "localhost", through the proxy when the route says so.
class TlsClient {
 public:
  TlsClient(SSL_CTX* context, const Route& route) {
    fd = connectLoopback(route.proxyPort != 0 ? route.proxyPort : route.upstreamPort);
    if (fd < 0) {
      std::fprintf(stderr, "proxy_bench: cannot connect: %s\n", std::strerror(errno));
      return;
    }
    if (route.proxyPort != 0) {
      std::string connect = "CONNECT localhost:" + std::to_string(route.upstreamPort) +
                            " HTTP/1.1\r\nHost: localhost:" + std::to_string(route.upstreamPort) +
                            "\r\n\r\n";
      char answer[39];
      size_t got = 0;
      if (!sendAll(fd, connect))
        return;
      while (got < sizeof answer) {
        ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0) {
          std::fprintf(stderr, "proxy_bench: no answer to CONNECT\n");
          return;
        }
        got += static_cast<size_t>(n);
      }
      if (std::memcmp(answer, "HTTP/1.1 200", 12) != 0) {
        std::fprintf(stderr, "proxy_bench: CONNECT refused: %.39s\n", answer);
        return;
      }
    }
    ssl = SSL_new(context);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    if (!ok)
      ERR_print_errors_fp(stderr);
  }
  ~TlsClient() {
    if (ssl != nullptr)
      SSL_free(ssl);
    if (fd >= 0)
      ::close(fd);
  }
  bool connected() const { return ok; }

  bool write(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      int n = SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent));
      if (n <= 0)
        return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // One whole response framed by Content-Length.
  bool readResponse() {
    std::string head;
    char buffer[16384];
    size_t end;
    while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0)
        return false;
      buffered.append(buffer, static_cast<size_t>(n));
    }
    head = buffered.substr(0, end);
    size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (size_t at = head.find(name); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
    size_t total = end + 4 + length;
    while (buffered.size() < total) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0)
        return false;
      buffered.append(buffer, static_cast<size_t>(n));
    }
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
      std::fprintf(stderr, "proxy_bench: unexpected response: %s\n", head.c_str());
      return false;
    }
    buffered.erase(0, total);
    return true;
  }

  // Reads the first byte of the response only.
  bool readFirstByte() {
    char first;
    int n = SSL_read(ssl, &first, 1);
    if (n != 1) {
      std::fprintf(stderr, "proxy_bench: read failed: %d\n", SSL_get_error(ssl, n));
      ERR_print_errors_fp(stderr);
    }
    return n == 1;
  }

 private:
  int fd = -1;
  SSL* ssl = nullptr;
  bool ok = false;
  std::string buffered;
};

SSL_CTX* clientContext(const std::string& caFile) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  return context;
}

std::string postRequest(size_t bodySize) {
  std::string body = R"({"model":"bench","messages":[{"role":"user","content":")";
  const std::string words = "The quick brown fox jumps over the lazy dog near the river bank. ";
  while (body.size() + words.size() + 4 < bodySize)
    body += words;
  while (body.size() + 4 < bodySize)
    body += 'x';
  body += "\"}]}";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct LoadResult {
  bool ok = true;
  size_t requests = 0;
  double seconds = 0;
  double p50 = 0, p99 = 0;   // milliseconds
  double proxyCpuUs = 0;     // per request; 0 on the direct route
  double upstreamCpuUs = 0;  // nginx, per request
};

// `connections` keep-alive connections, each sending one request after the other for
// `duration` (at most `limit` requests each).
LoadResult runLoad(const Route& route, size_t bodySize, int connections,
                   std::chrono::milliseconds duration, pid_t proxyPid, pid_t upstreamPid) {
  const std::string request = postRequest(bodySize);
  SSL_CTX* context = clientContext(route.caFile);
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  std::atomic<bool> failed{false};
  std::barrier connected(connections + 1);
  std::barrier finished(connections + 1);
  std::atomic<bool> go{false};
  Clock::time_point deadline;
  std::mutex deadlineLock;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      TlsClient client(context, route);
      // One request first, so that the connection and the upstream one behind it are set.
      bool ok = client.connected() && client.write(request) && client.readResponse();
      if (!ok)
        failed = true;
      connected.arrive_and_wait();
      while (!go.load())
        std::this_thread::yield();
      Clock::time_point end;
      {
        std::lock_guard guard(deadlineLock);
        end = deadline;
      }
      std::vector<double>& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(65536);
      while (ok && Clock::now() < end && mine.size() < 200000) {
        Clock::time_point start = Clock::now();
        if (!client.write(request) || !client.readResponse()) {
          failed = true;
          break;
        }
        mine.push_back(millisecondsSince(start));
      }
      finished.arrive_and_wait();
    });
  }
  connected.arrive_and_wait();
  double proxyBefore = proxyPid > 0 ? cpuSeconds(proxyPid) : 0;
  double upstreamBefore = cpuSeconds(upstreamPid);
  Clock::time_point start = Clock::now();
  {
    std::lock_guard guard(deadlineLock);
    deadline = start + duration;
  }
  go = true;
  finished.arrive_and_wait();
  LoadResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Work the proxy defers (records handed to its main thread, batched store writes) belongs
  // to these requests too: wait until its CPU time stands still for 300 ms (at most 10 s).
  double proxyCpu = 0;
  if (proxyPid > 0) {
    double last = cpuSeconds(proxyPid);
    for (int still = 0, polls = 0; still < 3 && polls < 100; ++polls) {
      std::this_thread::sleep_for(100ms);
      double now = cpuSeconds(proxyPid);
      still = now == last ? still + 1 : 0;
      last = now;
    }
    proxyCpu = last - proxyBefore;
  }
  double upstreamCpu = cpuSeconds(upstreamPid) - upstreamBefore;
  for (std::thread& thread : threads)
    thread.join();
  SSL_CTX_free(context);
  std::vector<double> all;
  for (const std::vector<double>& mine : latencies)
    all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  result.ok = !failed;
  result.requests = all.size();
  result.p50 = percentile(all, 0.50);
  result.p99 = percentile(all, 0.99);
  if (!all.empty()) {
    result.proxyCpuUs = proxyCpu * 1e6 / static_cast<double>(all.size());
    result.upstreamCpuUs = upstreamCpu * 1e6 / static_cast<double>(all.size());
  }
  return result;
}

// Milliseconds from TCP connect to the first response byte, for `count` fresh connections
// on each route, the two routes taking turns so that both see the same machine. The first
// `warmUp` of each are not counted.
std::pair<std::vector<double>, std::vector<double>> freshConnections(const Route& first,
                                                                     const Route& second, int count,
                                                                     int warmUp = 3) {
  const std::string request = "GET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const Route* routes[] = {&first, &second};
  SSL_CTX* contexts[] = {clientContext(first.caFile), clientContext(second.caFile)};
  std::vector<double> times[2];
  for (int i = 0; i < count + warmUp; ++i) {
    for (int r = 0; r < 2; ++r) {
      Clock::time_point start = Clock::now();
      TlsClient client(contexts[r], *routes[r]);
      bool ok = client.connected() && client.write(request) && client.readFirstByte();
      double elapsed = millisecondsSince(start);
      if (!ok) {
        std::fprintf(stderr, "proxy_bench: a fresh connection failed\n");
        i = count + warmUp;
        break;
      }
      if (i >= warmUp)
        times[r].push_back(elapsed);
    }
  }
  SSL_CTX_free(contexts[0]);
  SSL_CTX_free(contexts[1]);
  return {std::move(times[0]), std::move(times[1])};
}

struct Options {
  std::string kestrune = std::string(KESTRUNE_BINARY_DIR) + "/bin/kestrune";
  double seconds = 2.0;
  int fresh = 200;
  int starts = 3;
  std::string logs;       // where to copy the processes' output at the end; nothing = nowhere
  bool announce = false;  // name the proxy's pid before the load, for a profiler to attach
  int rounds = 1;         // keep-alive rounds; on a noisy host the median of several says more
  bool smallOnly = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc)
        return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--kestrune" && (v = value()))
      options.kestrune = *v;
    else if (arg == "--seconds" && (v = value()))
      options.seconds = std::clamp(std::atof(v->c_str()), 0.2, 30.0);
    else if (arg == "--fresh" && (v = value()))
      options.fresh = std::clamp(std::atoi(v->c_str()), 1, 5000);
    else if (arg == "--announce")
      options.announce = true;
    else if (arg == "--logs" && (v = value()))
      options.logs = *v;
    else if (arg == "--starts" && (v = value()))
      options.starts = std::clamp(std::atoi(v->c_str()), 1, 20);
    else if (arg == "--rounds" && (v = value()))
      options.rounds = std::clamp(std::atoi(v->c_str()), 1, 50);
    else if (arg == "--small")
      options.smallOnly = true;
    else {
      std::fprintf(stderr,
                   "usage: proxy_bench [--kestrune PATH] [--seconds S] [--fresh N] "
                   "[--starts N] [--logs DIR] [--rounds N] [--small] [--announce]\n");
      return std::nullopt;
    }
  }
  return options;
}

// nginx on `port` with `certificate`, answering every request with a small body.
std::unique_ptr<Child> startNginx(const fs::path& directory, int port,
                                  const kestrune::testing::TestCertificate& certificate) {
  fs::create_directories(directory / "temp");
  std::string config =
      "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      "error_log " +
      (directory / "error.log").string() +
      " warn;\n"
      "pid " +
      (directory / "nginx.pid").string() +
      ";\n"
      "events { worker_connections 1024; }\n"
      "http {\n"
      "  access_log off;\n"
      "  client_body_temp_path " +
      (directory / "temp").string() +
      ";\n"
      "  proxy_temp_path " +
      (directory / "temp").string() +
      ";\n"
      "  fastcgi_temp_path " +
      (directory / "temp").string() +
      ";\n"
      "  uwsgi_temp_path " +
      (directory / "temp").string() +
      ";\n"
      "  scgi_temp_path " +
      (directory / "temp").string() +
      ";\n"
      "  client_max_body_size 1m;\n"
      "  keepalive_requests 10000000;\n"
      "  keepalive_timeout 120s;\n"
      "  server {\n"
      "    listen 127.0.0.1:" +
      std::to_string(port) +
      " ssl;\n"
      "    ssl_certificate " +
      certificate.certFile.string() +
      ";\n"
      "    ssl_certificate_key " +
      certificate.keyFile.string() +
      ";\n"
      "    default_type application/json;\n"
      "    location / { return 200 '{\"ok\":true}'; }\n"
      "  }\n"
      "}\n";
  kestrune::testing::writeTextFile(directory / "nginx.conf", config);
  auto nginx =
      std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/nginx", "-p", directory.string(),
                                                       "-e", (directory / "error.log").string(),
                                                       "-c", (directory / "nginx.conf").string()},
                              std::vector<std::string>{}, "\x01never", directory / "output.log");
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return nginx;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "proxy_bench: nginx did not start (see %s)\n",
               (directory / "error.log").c_str());
  return nullptr;
}

// Each figure the median over `runs` (taken one figure at a time).
LoadResult medianOf(const std::vector<LoadResult>& runs) {
  auto figure = [&](auto field) {
    std::vector<double> values;
    for (const LoadResult& r : runs)
      values.push_back(field(r));
    return median(values);
  };
  LoadResult result;
  for (const LoadResult& r : runs)
    result.ok = result.ok && r.ok;
  result.seconds = 1;
  result.requests = static_cast<size_t>(
      figure([](const LoadResult& r) { return static_cast<double>(r.requests) / r.seconds; }));
  result.p50 = figure([](const LoadResult& r) { return r.p50; });
  result.p99 = figure([](const LoadResult& r) { return r.p99; });
  result.proxyCpuUs = figure([](const LoadResult& r) { return r.proxyCpuUs; });
  result.upstreamCpuUs = figure([](const LoadResult& r) { return r.upstreamCpuUs; });
  return result;
}

void printRow(const char* label, const char* route, const LoadResult& r) {
  std::printf("%-22s %-6s %9.0f %9.3f %9.3f %10.1f %10.1f%s\n", label, route,
              static_cast<double>(r.requests) / r.seconds, r.p50, r.p99, r.proxyCpuUs,
              r.upstreamCpuUs, r.ok ? "" : "  (errors)");
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> parsed = parse(argc, argv);
  if (!parsed)
    return 2;
  const Options options = *parsed;
  signal(SIGPIPE, SIG_IGN);
  if (!fs::exists(options.kestrune) || !fs::exists("/usr/sbin/nginx")) {
    std::fprintf(stderr, "proxy_bench: needs %s and /usr/sbin/nginx\n", options.kestrune.c_str());
    return 2;
  }

  kestrune::testing::TempHome home;  // HOME, XDG_* and TMPDIR of this process and its children
  kestrune::testing::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  std::vector<std::unique_ptr<kestrune::testing::ScopedEnv>> noProxy;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"})
    noProxy.push_back(std::make_unique<kestrune::testing::ScopedEnv>(name, std::nullopt));
  kestrune::testing::TestPki pki(home.root() / "pki");
  kestrune::testing::TestCertificate upstreamCertificate = pki.issue("upstream", "localhost");
  kestrune::testing::writeTextFile(home.root() / "managed.json",
                                   R"({"additionalDomains": ["localhost"]})");
  // Inherited by the children (this process's own clients name their roots explicitly).
  kestrune::testing::ScopedEnv managed{"KESTRUNE_TEST_MANAGED_CONFIG",
                                       (home.root() / "managed.json").string()};
  kestrune::testing::ScopedEnv upstreamRoot{"SSL_CERT_FILE", pki.root().certFile.string()};
  const std::vector<std::string> serveEnvironment;

  const int upstreamPort = kestrune::testing::unusedLoopbackPort();
  std::unique_ptr<Child> nginx =
      startNginx(home.root() / "nginx", upstreamPort, upstreamCertificate);
  if (!nginx)
    return 1;

  const int proxyPort = kestrune::testing::unusedLoopbackPort();
  const std::vector<std::string> serveArgs = {options.kestrune, "serve", "--port",
                                              std::to_string(proxyPort), "--no-system-proxy"};
  const std::string listening = "listening on 127.0.0.1:" + std::to_string(proxyPort);
  const fs::path cacheDirectory = home.root() / "cache" / "kestrune";
  const fs::path serveLog = home.root() / "serve.log";
  const fs::path database = home.appDataDirectory() / "kestrune.sqlite";

  // The first run creates and trusts the CA.
  {
    Child serve(serveArgs, serveEnvironment, listening, serveLog);
    if (!serve.waitForMarker(60s)) {
      std::fprintf(stderr, "proxy_bench: kestrune serve did not start\n");
      return 1;
    }
    serve.stop();
  }
  Route direct{upstreamPort, 0, pki.root().certFile.string()};
  Route proxied{upstreamPort, proxyPort, (home.appDataDirectory() / "ca.pem").string()};

  // --- Start-up, CA held: to the listening line, then the first request (leaf not issued),
  // without and with the compiled-pattern cache. A serve stopped this soon has not written
  // the cache yet, so a scan command (which compiles and stores it) fills it before each
  // run that needs it.
  const fs::path cacheFiller = home.root() / "one-line.txt";
  kestrune::testing::writeTextFile(cacheFiller, "hello\n");
  auto fillCache = [&] {
    Child scan({options.kestrune, "scan", cacheFiller.string()}, serveEnvironment, "", serveLog);
    scan.wait();
  };
  std::vector<double> coldStarts, warmStarts, coldFirstRequests, firstRequests;
  for (int run = 0; run < options.starts * 2; ++run) {
    const bool cold = run % 2 == 0;
    std::error_code ignored;
    fs::remove_all(cacheDirectory, ignored);
    if (!cold) {
      fillCache();
    }
    Child serve(serveArgs, serveEnvironment, listening, serveLog);
    std::optional<double> started = serve.waitForMarker(60s);
    if (!started) {
      std::fprintf(stderr, "proxy_bench: kestrune serve did not start\n");
      return 1;
    }
    SSL_CTX* context = clientContext(proxied.caFile);
    Clock::time_point begin = Clock::now();
    TlsClient client(context, proxied);
    bool ok = client.connected() && client.write(postRequest(1024)) && client.readResponse();
    (cold ? coldFirstRequests : firstRequests).push_back(ok ? millisecondsSince(begin) : -1);
    (cold ? coldStarts : warmStarts).push_back(*started);
    SSL_CTX_free(context);
    serve.stop();
  }

  auto storedRows = [&]() -> size_t {
    std::vector<kestrune::testing::SqliteRow> rows =
        kestrune::testing::sqliteRows(database, "SELECT COUNT(*) FROM scan_logs");
    return rows.empty() || !rows[0][0] ? 0 : std::stoul(*rows[0][0]);
  };
  const size_t rowsBefore = storedRows();

  // --- One long-lived proxy for the rest.
  Child serve(serveArgs, serveEnvironment, listening, serveLog);
  if (!serve.waitForMarker(60s)) {
    std::fprintf(stderr, "proxy_bench: kestrune serve did not start\n");
    return 1;
  }
  waitUntilIdle(serve.id());
  auto [freshDirect, freshProxy] = freshConnections(direct, proxied, options.fresh);

  const auto duration = std::chrono::milliseconds(static_cast<int64_t>(options.seconds * 1000));
  struct Case {
    const char* label;
    size_t body;
    int connections;
  } cases[] = {{"1 KiB, 1 conn", 1024, 1},
               {"1 KiB, 32 conns", 1024, 32},
               {"64 KiB, 1 conn", 65536, 1},
               {"64 KiB, 32 conns", 65536, 32}};
  if (options.announce) {
    std::fprintf(stderr, "proxy_bench: proxy pid %d, load starts in 2 s\n",
                 static_cast<int>(serve.id()));
    std::this_thread::sleep_for(2s);
  }
  const size_t caseCount = options.smallOnly ? 2 : std::size(cases);
  // Per case, every round's direct and proxied result.
  std::vector<std::pair<std::vector<LoadResult>, std::vector<LoadResult>>> rounds(caseCount);
  size_t proxiedRequests = static_cast<size_t>(freshProxy.size()) + 3;  // the fresh GETs count too
  for (int round = 0; round < options.rounds; ++round) {
    for (size_t i = 0; i < caseCount; ++i) {
      const Case& c = cases[i];
      LoadResult d = runLoad(direct, c.body, c.connections, duration, 0, nginx->id());
      LoadResult p = runLoad(proxied, c.body, c.connections, duration, serve.id(), nginx->id());
      proxiedRequests += p.requests + static_cast<size_t>(c.connections);  // + the first of each
      rounds[i].first.push_back(d);
      rounds[i].second.push_back(p);
    }
  }
  std::vector<std::pair<LoadResult, LoadResult>> loads;
  for (const auto& [d, p] : rounds)
    loads.emplace_back(medianOf(d), medianOf(p));
  int stopStatus = serve.stop();
  size_t stored = storedRows() - rowsBefore;
  nginx->stop(SIGQUIT);

  std::printf("Proxy benchmark: kestrune serve and nginx as separate processes, loopback\n\n");
  std::printf("Start-up, CA held (median of %d)\n", options.starts);
  std::printf("  to \"listening\", no pattern cache      %8.1f ms\n", median(coldStarts));
  std::printf("  first request after it (leaf not issued yet) %8.1f ms\n",
              median(coldFirstRequests));
  std::printf("  to \"listening\", pattern cache present %8.1f ms\n", median(warmStarts));
  std::printf("  first request after it (leaf not issued yet) %8.1f ms\n\n", median(firstRequests));
  std::printf("Fresh connection, connect to first response byte (%d each)\n", options.fresh);
  std::printf("  direct  p50 %7.3f ms\n", median(freshDirect));
  std::printf("  proxy   p50 %7.3f ms  (%.2fx direct)\n\n", median(freshProxy),
              median(freshDirect) > 0 ? median(freshProxy) / median(freshDirect) : 0);
  if (options.rounds > 1)
    std::printf("Keep-alive POSTs, %.1f s per case, median of %d rounds\n", options.seconds,
                options.rounds);
  else
    std::printf("Keep-alive POSTs, %.1f s per case\n", options.seconds);
  std::printf("%-22s %-6s %9s %9s %9s %10s %10s\n", "case", "route", "req/s", "p50 ms", "p99 ms",
              "proxy µs", "nginx µs");
  for (size_t i = 0; i < loads.size(); ++i) {
    printRow(cases[i].label, "direct", loads[i].first);
    printRow(cases[i].label, "proxy", loads[i].second);
  }
  std::printf(
      "\nScan store after a clean stop (exit status %d): %zu rows for %zu proxied requests%s\n",
      stopStatus, stored, proxiedRequests, stored == proxiedRequests ? "" : "  MISMATCH");
  if (!options.logs.empty()) {
    std::error_code ignored;
    fs::create_directories(options.logs, ignored);
    fs::copy_file(serveLog, fs::path(options.logs) / "serve.log",
                  fs::copy_options::overwrite_existing, ignored);
    fs::copy_file(home.root() / "nginx" / "error.log", fs::path(options.logs) / "nginx-error.log",
                  fs::copy_options::overwrite_existing, ignored);
  }
  return stored == proxiedRequests ? 0 : 1;
}
