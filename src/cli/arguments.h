#ifndef KESTRUNE_CLI_ARGUMENTS_H_
#define KESTRUNE_CLI_ARGUMENTS_H_

#include <optional>
#include <string>
#include <vector>

namespace kestrune::cli {

// A small reader for "--name value", "--name=value" and "--flag" arguments.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> arguments) : items(std::move(arguments)) {}

  bool done() const { return index >= items.size(); }
  const std::string& peek() const { return items[index]; }

  // When the next argument is `--name` or `--name=value`: consumes it (and the separate
  // value) and returns true; `value` receives the value, `error` a message when it is missing.
  bool option(const std::string& name, std::string& value, std::string& error);

  // When the next argument is exactly `--name`: consumes it and returns true.
  bool flag(const std::string& name);

  // Consumes and returns the next argument.
  std::string take() { return items[index++]; }

 private:
  std::vector<std::string> items;
  size_t index = 0;
};

// Parses a TCP port number, 1-65535.
std::optional<int> parsePort(const std::string& text);

}  // namespace kestrune::cli

#endif  // KESTRUNE_CLI_ARGUMENTS_H_
