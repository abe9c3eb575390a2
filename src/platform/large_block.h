#ifndef KESTRUNE_PLATFORM_LARGE_BLOCK_H_
#define KESTRUNE_PLATFORM_LARGE_BLOCK_H_

#include <cstddef>

namespace kestrune {

// Zeroed memory for large tables that are filled once and then kept, such as a loaded
// pattern set's automata. It is mapped apart from the heap, aligned to 2 MiB, and the kernel
// is asked to back it with transparent huge pages: filling a few megabytes then costs a few
// page faults instead of one for every 4 KiB, which on some virtual machines is most of the
// cost of a start. Where huge pages are off it is ordinary memory. Move-only; not
// thread-safe beyond what its owner does with the bytes.
class LargeBlock {
 public:
  LargeBlock() = default;
  // `size` bytes; empty (data() null) when the memory cannot be mapped.
  explicit LargeBlock(size_t size);
  LargeBlock(LargeBlock&& other) noexcept;
  LargeBlock& operator=(LargeBlock&& other) noexcept;
  LargeBlock(const LargeBlock&) = delete;
  LargeBlock& operator=(const LargeBlock&) = delete;
  ~LargeBlock();

  std::byte* data() const { return bytes; }
  size_t size() const { return length; }

 private:
  void release();

  std::byte* bytes = nullptr;
  size_t length = 0;
  void* mapping = nullptr;  // the whole mapping, of which `bytes` is the aligned part
  size_t mapped = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_LARGE_BLOCK_H_
