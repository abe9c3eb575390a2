/*
 * Turns the route states the controller holds into the words the front ends show: a name and a
 * coverage phrase for each route kind, one status line per route, and one summary of protection as
 * a whole. summarizeProtection looks up the transparent service and desktop auto-proxy entries by
 * kind. A service that is up outranks the desktop route, and no shell entry changes the summary.
 */
#include "controller/route_state.h"

namespace kestrune {
namespace {

// Returns the first route of that kind, so a later duplicate is ignored; nullptr when there is
// none, which the caller treats as down.
const RouteState* find(const std::vector<RouteState>& routes, RouteKind kind) {
  for (const RouteState& route : routes) {
    if (route.kind == kind) {
      return &route;
    }
  }
  return nullptr;
}

}  // namespace

std::string routeName(RouteKind kind) {
  switch (kind) {
    case RouteKind::transparentService:
      return "transparent service";
    case RouteKind::desktopAutoProxy:
      return "desktop auto-proxy";
    case RouteKind::shell:
      return "shell";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to RouteKind.
  return "route";
}

std::string routeCoverage(RouteKind kind) {
  switch (kind) {
    case RouteKind::transparentService:
      return "every program, through the transparent service";
    case RouteKind::desktopAutoProxy:
      return "programs that follow the desktop proxy settings";
    case RouteKind::shell:
      return "command-line tools in shells that load kestrune env";
  }
  return "";
}

ProtectionSummary summarizeProtection(bool running, const std::vector<RouteState>& routes) {
  ProtectionSummary summary;
  if (!running) {
    summary.title = "Not Protected";
    summary.detail = "Protection is stopped: no AI traffic is scanned.";
    return summary;
  }
  const RouteState* service = find(routes, RouteKind::transparentService);
  const RouteState* desktop = find(routes, RouteKind::desktopAutoProxy);
  bool serviceUp = service && service->up;
  bool desktopUp = desktop && desktop->up;
  std::string serviceStep =
      std::string("To cover every program, install the transparent service (") +
      kServiceInstallCommand + ")";
  // nextStep takes serviceStep before the service's reason is prepended below, so nextStep stays
  // the bare step while detail carries the reason.
  summary.nextStep = serviceStep + ", or for command-line tools add " + kShellRouteHint + ".";
  if (service && !service->reason.empty()) {
    serviceStep = "Transparent service: " + service->reason + ". " + serviceStep;
  }
  // A service that is up wins whatever the desktop route says, and nothing is left to do, so
  // nextStep is cleared.
  if (serviceUp) {
    summary.nextStep.clear();
    summary.level = ProtectionSummary::Level::fullyRouted;
    summary.isProtected = true;
    summary.title = "You're Protected";
    summary.detail =
        "Kestrune scans the AI traffic of " + routeCoverage(RouteKind::transparentService) + ".";
    return summary;
  }
  // Partly routed keeps nextStep, since installing the service would still widen coverage.
  if (desktopUp) {
    summary.level = ProtectionSummary::Level::partlyRouted;
    summary.isProtected = true;
    summary.title = "You're Protected";
    summary.detail = "Kestrune scans the AI traffic of " +
                     routeCoverage(RouteKind::desktopAutoProxy) +
                     ". Programs that ignore them (Node.js fetch, most SDKs) go direct. " +
                     serviceStep + ", or for command-line tools add " + kShellRouteHint + ".";
    return summary;
  }
  // Neither route is up: the desktop reason is added here, and the service reason comes in through
  // serviceStep.
  summary.level = ProtectionSummary::Level::notRouted;
  summary.title = "Not Routed";
  std::string detail = "The proxy runs, but no traffic is routed to it.";
  if (desktop && !desktop->reason.empty()) {
    detail += " Desktop auto-proxy: " + desktop->reason + ".";
  }
  summary.detail =
      detail + " " + serviceStep + ", or for command-line tools add " + kShellRouteHint + ".";
  return summary;
}

std::string routeLine(const RouteState& route) {
  std::string line = routeName(route.kind) + ": ";
  // Example: "shell: down — <reason>", or just "shell: down" when the reason is empty.
  if (!route.up) {
    return line + "down" + (route.reason.empty() ? "" : " — " + route.reason);
  }
  line += "up";
  // Without a count nothing is added; 1 gives "(1 connection since start)" and 3 gives "(3
  // connections since start)".
  if (route.connections) {
    line += " (" + std::to_string(*route.connections) + " connection" +
            (*route.connections == 1 ? "" : "s") + " since start)";
  }
  return line;
}

}  // namespace kestrune
