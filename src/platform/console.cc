/*
 * Serializes console output through one mutex, writing each line and its newline and flushing
 * before releasing it, so concurrent lines from printLine and printErrorLine stay whole.
 */
#include "platform/console.h"

#include <cstdio>
#include <mutex>

namespace kestrune {
namespace {

std::mutex consoleLock;

void writeLine(FILE* stream, std::string_view line) {
  std::lock_guard<std::mutex> guard(consoleLock);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void printLine(std::string_view line) {
  writeLine(stdout, line);
}

void printErrorLine(std::string_view line) {
  writeLine(stderr, line);
}

}  // namespace kestrune
