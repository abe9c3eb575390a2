/*
 * Undoes stacked HTTP content codings on a request body. readContentCodings turns the
 * Content-Encoding fields into a list, and decodeContent walks that list backwards, feeding each
 * stage's output to the gzip/deflate, brotli or zstd decoder. Each decoder writes into a fixed 64
 * KiB piece and checks the running total against maxBytes before appending, so the limit holds for
 * every stage, not only the last. A failure returns a status with an empty body and a detail
 * message built by tooLarge or corrupt.
 */
#include "proxy/content_decoding.h"

#include <brotli/decode.h>
#include <strings.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_windowLogMax is stable, but declared here
#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "proxy/http_field_value.h"

namespace kestrune {
namespace {

// RFC 9659: a zstd content coding never needs a window over 8 MiB.
constexpr int kZstdWindowLogMax = 23;

// Output is produced in pieces of this size, so a stage never holds much over the limit.
constexpr size_t kPiece = 64 * 1024;

// The lengths are compared first because `a` need not be NUL-terminated; strncasecmp then compares
// exactly a.size() bytes. So "GZIP" matches "gzip" but "gzip2" does not.
bool sameText(std::string_view a, const char* b) {
  return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// The body is left empty, and the detail names the coding and the limit, e.g. "gzip body decodes
// to more than 1024 bytes".
DecodedContent tooLarge(const char* coding, size_t maxBytes) {
  return {
      DecodedContent::Status::kTooLarge,
      {},
      std::string(coding) + " body decodes to more than " + std::to_string(maxBytes) + " bytes"};
}

DecodedContent corrupt(const char* coding, const std::string& why) {
  return {
      DecodedContent::Status::kCorrupt, {}, std::string("not valid ") + coding + " data: " + why};
}

// gzip (windowBits 16+15), zlib (15) or raw deflate (-15).
DecodedContent inflateBody(std::string_view input, int windowBits, bool members, const char* name,
                           size_t maxBytes) {
  // windowBits 31 selects the gzip wrapper, 15 the zlib wrapper and -15 headerless deflate.
  // `members` lets gzip restart after each member ends.
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK)
    return corrupt(name, "decoder could not start");
  // inflateEnd runs on every return path once initialisation has succeeded.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);

  std::string out;
  std::array<unsigned char, kPiece> piece;
  size_t offset = 0;
  bool ended = false;
  while (true) {
    // avail_in is a uInt, so at most 1 GiB of input is offered per call; offset then advances only
    // by what inflate consumed.
    size_t available = std::min<size_t>(input.size() - offset, 1u << 30);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + offset));
    stream.avail_in = static_cast<uInt>(available);
    stream.next_out = piece.data();
    stream.avail_out = static_cast<uInt>(piece.size());
    int status = inflate(&stream, Z_NO_FLUSH);
    size_t produced = piece.size() - stream.avail_out;
    offset += available - stream.avail_in;
    // The check comes before appending, so out never exceeds maxBytes. With a 100 KiB limit, the
    // second full 64 KiB piece already fails.
    if (out.size() + produced > maxBytes)
      return tooLarge(name, maxBytes);
    out.append(reinterpret_cast<const char*>(piece.data()), produced);
    if (status == Z_STREAM_END) {
      ended = true;
      if (offset == input.size())
        break;
      // Only gzip accepts more input after a stream ends; for zlib or raw deflate, any further
      // byte makes the body corrupt.
      if (!members)
        return corrupt(name, "data after the end of the stream");
      // Another gzip member follows.
      inflateReset(&stream);
      // inflateReset readies the stream for the next member's header. ended goes false again, so a
      // cut-short later member is still reported.
      ended = false;
      continue;
    }
    // With no output and no input left, inflate cannot progress. ended is false on this path, so
    // the check after the loop reports the stream as cut short.
    if (status == Z_BUF_ERROR && produced == 0 && offset == input.size())
      break;  // input used up without reaching the end
    // Z_OK, and Z_BUF_ERROR after a filled piece, simply loop again. Data errors, Z_NEED_DICT and
    // memory errors end as corrupt, with zlib's message when it set one.
    if (status != Z_OK && status != Z_BUF_ERROR)
      return corrupt(name, stream.msg ? stream.msg : "inflate failed");
  }
  if (!ended)
    return corrupt(name, "the stream is cut short");
  return {DecodedContent::Status::kOk, std::move(out), {}};
}

DecodedContent deflateBody(std::string_view input, size_t maxBytes) {
  // RFC 9110 names the zlib format; some clients send raw deflate. A zlib stream starts
  // with a header whose method is 8 and whose first two bytes are a multiple of 31.
  bool zlibHeader =
      input.size() >= 2 && (static_cast<unsigned char>(input[0]) & 0x0F) == 8 &&
      ((static_cast<unsigned char>(input[0]) << 8) | static_cast<unsigned char>(input[1])) % 31 ==
          0;
  // For example, the bytes 0x78 0x9C give method 8, and 0x789C = 30876 = 31 × 996, so the body is
  // inflated as zlib; input failing either test is inflated as raw deflate.
  return inflateBody(input, zlibHeader ? 15 : -15, false, "deflate", maxBytes);
}

DecodedContent brotliBody(std::string_view input, size_t maxBytes) {
  // The decoder uses its default allocators, and its state is destroyed on every return.
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state)
    return corrupt("br", "decoder could not start");
  std::string out;
  std::array<uint8_t, kPiece> piece;
  const uint8_t* next = reinterpret_cast<const uint8_t*>(input.data());
  size_t available = input.size();
  while (true) {
    uint8_t* outNext = piece.data();
    size_t outAvailable = piece.size();
    // Brotli advances next and available itself, so each call continues where the last one
    // stopped; only the output piece starts fresh.
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available, &next,
                                                               &outAvailable, &outNext, nullptr);
    size_t produced = piece.size() - outAvailable;
    if (out.size() + produced > maxBytes)
      return tooLarge("br", maxBytes);
    out.append(reinterpret_cast<const char*>(piece.data()), produced);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Leftover input after a completed stream, such as a second concatenated stream, makes the
        // body corrupt.
        if (available != 0)
          return corrupt("br", "data after the end of the stream");
        return {DecodedContent::Status::kOk, std::move(out), {}};
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // All input was handed over at once, so a request for more input means the stream is
      // truncated.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return corrupt("br", "the stream is cut short");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return corrupt("br", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

DecodedContent zstdBody(std::string_view input, size_t maxBytes) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  // windowLogMax 23 makes a frame that needs a window over 8 MiB fail with a zstd error rather
  // than be decoded.
  if (!context ||
      ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax)))
    return corrupt("zstd", "decoder could not start");
  std::string out;
  std::array<char, kPiece> piece;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  size_t last = 1;  // 0 once a frame is complete and flushed
  if (input.empty())
    return corrupt("zstd", "the stream is cut short");
  while (true) {
    ZSTD_outBuffer outBuffer{piece.data(), piece.size(), 0};
    // last is 0 only when a frame has been fully decoded and flushed. With concatenated frames,
    // the next call begins the next frame.
    last = ZSTD_decompressStream(context.get(), &outBuffer, &in);
    if (ZSTD_isError(last))
      return corrupt("zstd", ZSTD_getErrorName(last));
    if (out.size() + outBuffer.pos > maxBytes)
      return tooLarge("zstd", maxBytes);
    out.append(piece.data(), outBuffer.pos);
    // A full output piece may leave decoded data still buffered, so the loop runs again even after
    // all input is read.
    if (in.pos == in.size && outBuffer.pos < outBuffer.size) {
      // All input read and the decoder had room to spare: it has given all it can.
      if (last != 0)
        return corrupt("zstd", "the stream is cut short");
      return {DecodedContent::Status::kOk, std::move(out), {}};
    }
  }
}

}  // namespace

// Values outside the four enumerators map to "?".
const char* contentCodingName(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::kGzip:
      return "gzip";
    case ContentCoding::kDeflate:
      return "deflate";
    case ContentCoding::kBrotli:
      return "br";
    case ContentCoding::kZstd:
      return "zstd";
  }
  return "?";
}

// Lists from several fields are appended in field order, so a "gzip" field followed by a "br"
// field gives the same result as one "gzip, br" field.
ContentCodings readContentCodings(const std::vector<std::pair<std::string, std::string>>& fields) {
  ContentCodings result;
  for (const auto& [name, value] : fields) {
    if (strcasecmp(name.c_str(), "Content-Encoding") != 0)
      continue;
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      // find returns npos for the last element, and substr(0, npos) then takes the rest.
      std::string_view element = trimmedFieldValue(rest.substr(0, comma));
      if (element.empty()) {
        // Empty list elements are allowed and mean nothing.
      } else if (sameText(element, "gzip") || sameText(element, "x-gzip")) {
        result.codings.push_back(ContentCoding::kGzip);
      } else if (sameText(element, "deflate")) {
        result.codings.push_back(ContentCoding::kDeflate);
      } else if (sameText(element, "br")) {
        result.codings.push_back(ContentCoding::kBrotli);
      } else if (sameText(element, "zstd")) {
        result.codings.push_back(ContentCoding::kZstd);
      } else if (!sameText(element, "identity")) {
        result.unsupported = std::string(element);
        return result;
      }
      // The fifth known coding trips this check. Here `unsupported` is the whole field value
      // rather than one element.
      if (result.codings.size() > ContentCodings::kMaxStacked) {
        result.unsupported = value;
        return result;
      }
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
  }
  return result;
}

DecodedContent decodeContent(std::string_view body, const std::vector<ContentCoding>& codings,
                             size_t maxBytes) {
  // The body is copied, so each stage reads the previous stage's own string.
  DecodedContent current{DecodedContent::Status::kOk, std::string(body), {}};
  // The raw size is checked only when there are no codings; otherwise each decoder enforces the
  // limit on its own output.
  if (codings.empty() && body.size() > maxBytes)
    return tooLarge("identity", maxBytes);
  // Codings are undone in reverse order: for "gzip, br", brotli is undone first, then gzip.
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    DecodedContent next;
    switch (*coding) {
      case ContentCoding::kGzip:
        next = inflateBody(current.body, 16 + 15, true, "gzip", maxBytes);
        break;
      case ContentCoding::kDeflate:
        next = deflateBody(current.body, maxBytes);
        break;
      case ContentCoding::kBrotli:
        next = brotliBody(current.body, maxBytes);
        break;
      case ContentCoding::kZstd:
        next = zstdBody(current.body, maxBytes);
        break;
    }
    // The first failing stage's result is returned as is, with its empty body.
    if (next.status != DecodedContent::Status::kOk)
      return next;
    current = std::move(next);
  }
  return current;
}

}  // namespace kestrune
