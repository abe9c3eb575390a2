/*
 * Reads command-line arguments through a cursor that only moves forward. option() and flag()
 * consume the next argument only when it matches. parsePort() validates port text.
 */
#include "cli/arguments.h"

#include <charconv>

namespace kestrune::cli {

bool Arguments::option(const std::string& name, std::string& value, std::string& error) {
  if (done())
    return false;
  const std::string& current = items[index];
  // A missing separate value still consumes the name and returns true, with `error` set. The
  // caller can then report it instead of treating it as unknown.
  if (current == name) {
    if (index + 1 >= items.size()) {
      error = name + " needs a value";
      ++index;
      return true;
    }
    value = items[index + 1];
    index += 2;
    return true;
  }
  // The '=' must come right after the name, so "--portal=1" does not match "--port". "--port="
  // gives an empty value.
  if (current.size() > name.size() && current.compare(0, name.size(), name) == 0 &&
      current[name.size()] == '=') {
    value = current.substr(name.size() + 1);
    ++index;
    return true;
  }
  return false;
}

bool Arguments::flag(const std::string& name) {
  if (done() || items[index] != name)
    return false;
  ++index;
  return true;
}

std::optional<int> parsePort(const std::string& text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars rejects a leading sign or space, and the end check rejects trailing text such as
  // "80x".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 ||
      port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace kestrune::cli
