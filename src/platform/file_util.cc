/*
 * Wraps POSIX file calls for whole-file input and output. MappedFile maps a regular file
 * read-only. readFile reads a file into a string with plain reads. writeFileAtomically writes a
 * temporary sibling and renames it over the target. The two readers return nothing on failure; the
 * writer reports through an optional error string that describe fills.
 */
#include "platform/file_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrune {
namespace {

// Formats "<what> <path>: <strerror text>" into `error`, and does nothing when the caller passed
// no error string.
void describe(std::string* error, const std::string& what, const std::filesystem::path& path,
              int code) {
  if (error != nullptr) {
    *error = what + " " + path.string() + ": " + std::strerror(code);
  }
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  struct stat status {};
  void* mapped = MAP_FAILED;
  size_t size = 0;
  // A failed fstat, a non-regular file or a zero size leaves `mapped` at MAP_FAILED, so all three
  // return nothing below. MAP_POPULATE faults the pages in during the call.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    size = static_cast<size_t>(status.st_size);
    mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  }
  ::close(fd);
  if (mapped == MAP_FAILED) {
    return nullptr;
  }
  return std::shared_ptr<const MappedFile>(new MappedFile(static_cast<const char*>(mapped), size));
}

MappedFile::~MappedFile() {
  ::munmap(const_cast<char*>(data), size);
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  // Sized from fstat (one byte over, so that the end shows without growing) and read in
  // large blocks; a file that grows meanwhile is still read to its end.
  struct stat status {};
  size_t expected = 0;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    expected = static_cast<size_t>(status.st_size);
  }
  // A 10-byte file gets a 4096-byte buffer and a 10,000-byte file gets 10,001 bytes, so the final
  // read that returns 0 still has room and needs no resize.
  std::string contents(std::max<size_t>(expected + 1, 4096), '\0');
  bool ok = true;
  size_t filled = 0;
  for (;;) {
    if (filled == contents.size()) {
      contents.resize(contents.size() * 2);
    }
    ssize_t got = ::read(fd, contents.data() + filled, contents.size() - filled);
    // An interrupted read is retried; any other error fails the whole read rather than returning
    // part of the file.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    filled += static_cast<size_t>(got);
  }
  ::close(fd);
  if (!ok) {
    return std::nullopt;
  }
  contents.resize(filled);
  return contents;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                         std::string* error) {
  std::string temporary = path.string() + ".tmp-XXXXXX";
  // mkstemp fills in the XXXXXX in place and creates the file with mode 0600, which fchmod then
  // replaces with `mode`.
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    describe(error, "cannot create a temporary file for", path, errno);
    return false;
  }
  bool ok = fchmod(fd, mode) == 0;
  const char* data = contents.data();
  size_t left = contents.size();
  while (ok && left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      ok = false;
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  ok = ok && fsync(fd) == 0;
  // errno is saved before close can overwrite it, so the message names the first failure; a close
  // or rename failure replaces it only when nothing failed earlier.
  int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    describe(error, "cannot write", path, savedErrno);
  }
  return ok;
}

}  // namespace kestrune
