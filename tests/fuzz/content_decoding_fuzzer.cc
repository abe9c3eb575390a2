// The request-body decoders: arbitrary bytes under each coding (and stacks of them) must
// end in a result within the limit, never a crash; and any text encoded by the real
// encoders must come back exactly.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "proxy/compression.h"
#include "proxy/content_decoding.h"

using kestrune::ContentCoding;
using kestrune::DecodedContent;

namespace {

constexpr ContentCoding kCodings[] = {ContentCoding::kGzip, ContentCoding::kDeflate,
                                      ContentCoding::kBrotli, ContentCoding::kZstd};

std::string encode(ContentCoding coding, std::string_view text, bool raw) {
  switch (coding) {
    case ContentCoding::kGzip:
      return kestrune::testing::gzipped(text);
    case ContentCoding::kDeflate:
      return raw ? kestrune::testing::rawDeflated(text) : kestrune::testing::zlibDeflated(text);
    case ContentCoding::kBrotli:
      return kestrune::testing::brotlied(text);
    case ContentCoding::kZstd:
      return kestrune::testing::zstded(text);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  // First byte: the codings (two bits each, one or two of them) and the mode.
  std::vector<ContentCoding> codings{kCodings[data[0] & 3]};
  if (data[0] & 4)
    codings.push_back(kCodings[(data[0] >> 3) & 3]);
  bool roundTrip = (data[0] & 0x80) != 0;
  size_t limit = 1 + static_cast<size_t>(data[1]) * 512;
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  if (!roundTrip) {
    DecodedContent decoded = kestrune::decodeContent(bytes, codings, limit);
    if (decoded.status == DecodedContent::Status::kOk) {
      FUZZ_CHECK(decoded.body.size() <= limit);
    } else {
      FUZZ_CHECK(decoded.body.empty());
      FUZZ_CHECK(!decoded.detail.empty());
    }
    return 0;
  }
  // Every stage's output must fit the limit: the text, and with two codings the text under
  // the first one as well.
  std::string encoded(bytes);
  bool fits = true;
  for (ContentCoding coding : codings) {
    fits = fits && encoded.size() <= limit;
    encoded = encode(coding, encoded, (data[0] & 0x40) != 0);
  }
  DecodedContent decoded = kestrune::decodeContent(encoded, codings, limit);
  if (fits) {
    FUZZ_CHECK(decoded.status == DecodedContent::Status::kOk);
    FUZZ_CHECK(decoded.body == bytes);
  } else {
    FUZZ_CHECK(decoded.status == DecodedContent::Status::kTooLarge);
  }
  return 0;
}
