#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/arguments.h"
#include "cli/command.h"
#include "controller/cleanup_handlers.h"
#include "controller/notifier.h"
#include "controller/proxy_manager.h"
#include "platform/console.h"
#include "platform/main_queue.h"
#include "platform/open_file_limit.h"
#include "platform/user_defaults.h"

namespace kestrune::cli {
namespace {

constexpr const char kServeHelp[] =
    "Usage: kestrune serve [--port PORT] [--no-system-proxy]\n"
    "\n"
    "Runs Kestrune's intercepting proxy on 127.0.0.1 in the foreground until interrupted\n"
    "(Ctrl-C or SIGTERM). The first run creates Kestrune's local certificate authority and\n"
    "trusts it for your user. Every activity line, scanned request and notification is\n"
    "printed as it happens; scans are stored in kestrune.sqlite and detections are logged\n"
    "to the journal.\n"
    "\n"
    "Every start brings up each route that sends traffic to it: the transparent service\n"
    "(kestrune-extension, when installed) and, unless that service already steers every\n"
    "intercepted host, the desktop auto-proxy. Each route's state is printed, with the\n"
    "reason when it is down; a stop takes them all down again.\n"
    "\n"
    "Options:\n"
    "  --port PORT         listen on PORT for this run (default: the proxyPort setting,\n"
    "                      else 8484); the setting itself is not changed\n"
    "  --no-system-proxy   leave the desktop's proxy settings alone (no desktop\n"
    "                      auto-proxy route for this run)\n"
    "  -h, --help          show this help\n"
    "\n"
    "Send one program's traffic through it:\n"
    "  HTTPS_PROXY=http://127.0.0.1:8484 SSL_CERT_FILE=<CA bundle> your-tool ...\n"
    "(the paths of the CA certificate and bundle are printed at start).\n";

// Below this many descriptors a busy client (a coding agent's parallel requests) may find
// the proxy out of them.
constexpr uint64_t kFewOpenFiles = 4096;

std::string activityLine(const LogEntry& entry) {
  return std::string("[kestrune] ") + (entry.blocked ? "! " : "") + entry.message;
}

std::string requestLine(const RequestLog& record) {
  std::string line = "[kestrune] Request → " + record.targetHost + ": " +
                     std::to_string(record.bodySize) + " bytes, ";
  if (!record.detected) {
    return line + "clean";
  }
  line += "detected, " + std::to_string(record.matchCount) +
          (record.matchCount == 1 ? " match" : " matches");
  std::string names;
  for (const std::string& name : record.patternNames) {
    names += (names.empty() ? "" : ", ") + name;
  }
  return names.empty() ? line : line + ": " + names;
}

// Console lines printed while the controller hands over a batch of request records, which
// go out together in one write once the batch is done. A line that comes while none are
// waiting is printed at once; one that comes after waiting lines joins them, so the order
// holds. Lives on the main queue.
class BatchedLines {
 public:
  explicit BatchedLines(std::shared_ptr<MainQueue> queue) : queue(std::move(queue)) {}

  void add(const std::string& line) {
    if (!pending.empty()) {
      pending += '\n';
    }
    pending += line;
    if (!flushPosted) {
      flushPosted = true;
      queue->post([this] { flush(); });
    }
  }

  void addOrPrint(const std::string& line) {
    if (pending.empty()) {
      printLine(line);
    } else {
      add(line);
    }
  }

  void flush() {
    flushPosted = false;
    if (!pending.empty()) {
      printLine(pending);
      pending.clear();
    }
  }

 private:
  std::shared_ptr<MainQueue> queue;
  std::string pending;
  bool flushPosted = false;
};

// Where the CA files are and how programs with their own trust stores use them.
void printTrustHints(const ProxyManager& controller, int port) {
  std::optional<std::filesystem::path> caFile = controller.ca()->caCertFilePath();
  std::optional<std::filesystem::path> bundle = controller.ca()->caBundleFilePath();
  if (caFile) {
    printLine("[kestrune] CA certificate: " + caFile->string() +
              " (Node.js: NODE_EXTRA_CA_CERTS=" + caFile->string() + ")");
  }
  if (bundle) {
    printLine("[kestrune] CA bundle (system roots + Kestrune CA): " + bundle->string() +
              " (SSL_CERT_FILE, REQUESTS_CA_BUNDLE)");
  }
  // `kestrune env` takes the configured port; a port for this run only is named.
  std::string envCommand = "kestrune env";
  if (port != UserDefaults().proxyPort())
    envCommand += " --port " + std::to_string(port);
  printLine("[kestrune] For a shell (add to ~/.bashrc or ~/.zshrc): eval \"$(" + envCommand +
            ")\"");
  printLine("[kestrune] For one program: HTTPS_PROXY=http://127.0.0.1:" + std::to_string(port) +
            (bundle ? " SSL_CERT_FILE=" + bundle->string() : std::string()) + " <program>");
}

}  // namespace

int runServe(const std::vector<std::string>& argv) {
  Arguments arguments(argv);
  std::optional<int> port;
  bool manageSystemProxy = true;
  while (!arguments.done()) {
    std::string value;
    std::string error;
    if (arguments.flag("--help") || arguments.flag("-h")) {
      std::fputs(kServeHelp, stdout);
      return kExitOk;
    }
    if (arguments.flag("--no-system-proxy")) {
      manageSystemProxy = false;
      continue;
    }
    if (arguments.option("--port", value, error)) {
      if (!error.empty()) {
        std::fprintf(stderr, "kestrune serve: %s\n", error.c_str());
        return kExitUsage;
      }
      port = parsePort(value);
      if (!port) {
        std::fprintf(stderr, "kestrune serve: invalid port '%s' (expected 1-65535)\n",
                     value.c_str());
        return kExitUsage;
      }
      continue;
    }
    std::fprintf(stderr, "kestrune serve: unknown argument '%s'\n\n%s", arguments.peek().c_str(),
                 kServeHelp);
    return kExitUsage;
  }

  // Two descriptors for every connection served.
  uint64_t openFileLimit = raiseOpenFileLimit();
  if (openFileLimit < kFewOpenFiles) {
    printErrorLine("[kestrune] Only " + std::to_string(openFileLimit) +
                   " open files are allowed (ulimit -n): about " +
                   std::to_string(openFileLimit / 2) + " connections at once");
  }

  asio::io_context context;
  auto work = asio::make_work_guard(context);
  auto mainQueue = std::make_shared<AsioMainQueue>(context);
  BatchedLines lines(mainQueue);  // outlives the controller, whose observer prints through it

  ProxyManager::Options options;
  options.portOverride = port;
  options.manageSystemProxy = manageSystemProxy;
  options.registerCleanupHandlers = manageSystemProxy;
  ProxyManager::Dependencies dependencies;
  dependencies.notifier = std::make_shared<PrintingNotifier>();
  std::shared_ptr<ProxyManager> controller =
      ProxyManager::create(mainQueue, std::move(dependencies), options);

  int exitStatus = kExitOk;
  bool finishing = false;
  // Stops the controller (auto-proxy off, listener closed) and leaves the loop once the
  // proxy's threads are gone.
  auto finish = [&](int status) {
    if (finishing) {
      return;
    }
    finishing = true;
    exitStatus = status;
    controller->stop([&context] { context.stop(); });
  };

  ProxyManagerObserver observer;
  observer.logAdded = [&lines](const LogEntry& entry) { lines.addOrPrint(activityLine(entry)); };
  observer.requestHandled = [&lines](const RequestLog& record) { lines.add(requestLine(record)); };
  observer.startFinished = [&](bool listening, const std::string& errorDescription) {
    if (listening) {
      printTrustHints(*controller, controller->listeningPort().value_or(controller->port()));
      return;
    }
    printErrorLine("kestrune serve: " + controller->errorMessage().value_or("cannot listen") +
                   " (" + errorDescription + ")");
    finish(kExitFailure);
  };
  controller->addObserver(std::move(observer));

  // SIGINT here; SIGTERM through the controller's clean-up handler, which switches the
  // auto-proxy off first (or here too when the desktop settings are left alone).
  asio::signal_set signals(context, SIGINT);
  if (manageSystemProxy) {
    setTerminationHandler(
        [mainQueue, &finish] { mainQueue->post([&finish] { finish(kExitOk); }); });
  } else {
    signals.add(SIGTERM);
  }
  signals.async_wait([&](const std::error_code& error, int) {
    if (!error) {
      finish(kExitOk);
    }
  });

  controller->initializeStorage();
  if (!controller->caInstalled()) {
    controller->setup();
  } else {
    controller->start();
  }
  if (controller->caInstalled()) {
    context.run();
  } else {
    printErrorLine("kestrune serve: " +
                   controller->errorMessage().value_or("CA installation was cancelled."));
    exitStatus = kExitFailure;
  }

  if (manageSystemProxy) {
    setTerminationHandler(nullptr);
  }
  controller.reset();
  // Lines of the last records, drained as the controller stopped.
  lines.flush();
  return exitStatus;
}

}  // namespace kestrune::cli
