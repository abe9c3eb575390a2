#include "platform/large_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <utility>

namespace kestrune {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

LargeBlock::LargeBlock(size_t size) {
  if (size == 0) {
    return;
  }
  // Over-map so that an aligned start and a tail rounded up to a whole huge page fit; the
  // slack past the block stays untouched, so it costs address space only.
  const size_t total = size + 2 * kHugePage;
  void* region = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    return;
  }
  const auto start = reinterpret_cast<uintptr_t>(region);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  // A tail of at least half a huge page is advised as a whole one: the memory it adds is
  // less than the block itself, and filling it then costs one fault instead of hundreds.
  size_t advised = size / kHugePage * kHugePage;
  if (size - advised >= kHugePage / 2) {
    advised += kHugePage;
  }
  // Advice only: without huge pages the block works the same, in small pages.
  if (advised > 0) {
    ::madvise(reinterpret_cast<void*>(aligned), advised, MADV_HUGEPAGE);
  }
  mapping = region;
  mapped = total;
  bytes = reinterpret_cast<std::byte*>(aligned);
  length = size;
}

LargeBlock::LargeBlock(LargeBlock&& other) noexcept
    : bytes(std::exchange(other.bytes, nullptr)),
      length(std::exchange(other.length, 0)),
      mapping(std::exchange(other.mapping, nullptr)),
      mapped(std::exchange(other.mapped, 0)) {}

LargeBlock& LargeBlock::operator=(LargeBlock&& other) noexcept {
  if (this != &other) {
    release();
    bytes = std::exchange(other.bytes, nullptr);
    length = std::exchange(other.length, 0);
    mapping = std::exchange(other.mapping, nullptr);
    mapped = std::exchange(other.mapped, 0);
  }
  return *this;
}

LargeBlock::~LargeBlock() {
  release();
}

void LargeBlock::release() {
  if (mapping != nullptr) {
    ::munmap(mapping, mapped);
  }
  bytes = nullptr;
  length = 0;
  mapping = nullptr;
  mapped = 0;
}

}  // namespace kestrune
