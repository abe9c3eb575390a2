#ifndef KESTRUNE_CONTROLLER_ROUTE_STATE_H_
#define KESTRUNE_CONTROLLER_ROUTE_STATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// The ways traffic reaches the proxy.
enum class RouteKind {
  transparentService,  // the kestrune-extension service redirects every program's flows
  desktopAutoProxy,    // the desktop proxy settings point at the PAC script
  shell,               // a shell that loaded `kestrune env`
};

// One route as the controller last saw it. Plain value; copied to the front ends.
struct RouteState {
  RouteKind kind = RouteKind::transparentService;
  bool up = false;
  // Why it is not up, in the user's words; empty while up.
  std::string reason;
  // Intercepted connections it brought to the proxy since protection started; nothing where
  // they cannot be told apart from other routes' connections.
  std::optional<uint64_t> connections;

  bool operator==(const RouteState&) const = default;
};

// "transparent service", "desktop auto-proxy", "shell".
std::string routeName(RouteKind kind);
// What the route covers: "every program, through the transparent service", "programs that
// follow the desktop proxy settings", "command-line tools in shells that load kestrune env".
std::string routeCoverage(RouteKind kind);

// The command that loads the shell route, and where it goes for each shell.
inline constexpr const char kShellRouteCommand[] = "eval \"$(kestrune env)\"";
inline constexpr const char kShellRouteHint[] =
    "eval \"$(kestrune env)\" in ~/.bashrc (zsh: ~/.zshrc; fish: kestrune env | source in "
    "~/.config/fish/config.fish)";
// The README's command that installs the transparent service.
inline constexpr const char kServiceInstallCommand[] = "sudo cmake --install build/release";

// What the front ends say about protection as a whole.
struct ProtectionSummary {
  enum class Level {
    stopped,       // the proxy is not running
    notRouted,     // running, but no route brings programs' traffic to it
    partlyRouted,  // the desktop auto-proxy only: programs ignoring it go direct
    fullyRouted,   // the transparent service
  };
  Level level = Level::stopped;
  // Green only with at least one route up (partly or fully routed).
  bool isProtected = false;
  // "You're Protected", "Not Routed", "Not Protected".
  std::string title;
  // What is covered, or the next step, with the reasons the routes are down.
  std::string detail;
  // The next step alone, for a view that shows each route's reason beside it (empty when
  // fully routed or stopped).
  std::string nextStep;
};

// The shell route counts as no protection of its own: Kestrune cannot see which shells
// loaded it.
ProtectionSummary summarizeProtection(bool running, const std::vector<RouteState>& routes);

// One line per route: "transparent service: up (3 connections)",
// "desktop auto-proxy: down — <reason>".
std::string routeLine(const RouteState& route);

}  // namespace kestrune

#endif  // KESTRUNE_CONTROLLER_ROUTE_STATE_H_
