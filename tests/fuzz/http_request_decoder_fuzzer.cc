// The proxy's request decoder: chunked bodies, the body limit and the head bounds. The
// same stream decoded whole and cut in three at input-chosen places must give the same
// requests, and refuse alike; nothing past the bounds may come out. (Which refusal can
// depend on the cuts: a head both malformed and over a bound is refused with whichever is
// seen first, and llhttp sees a cut-off piece of a field at once.)
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "proxy/http_request_decoder.h"

namespace {

struct Outcome {
  std::vector<kestrune::RequestHead> heads;
  std::vector<std::string> bodies;
  int ends = 0;
  int status = 0;
  bool operator==(const Outcome& other) const {
    if (heads.size() != other.heads.size() || bodies != other.bodies || ends != other.ends ||
        status != other.status)
      return false;
    for (size_t i = 0; i < heads.size(); ++i) {
      if (heads[i].method != other.heads[i].method || heads[i].target != other.heads[i].target ||
          heads[i].fields != other.heads[i].fields || heads[i].chunked != other.heads[i].chunked)
        return false;
    }
    return true;
  }
};

Outcome decode(std::string_view stream, const std::vector<size_t>& cuts,
               const kestrune::RequestBounds& bounds) {
  Outcome outcome;
  kestrune::HTTPRequestDecoder decoder(
      {[&](kestrune::RequestHead&& head) {
         outcome.heads.push_back(std::move(head));
         outcome.bodies.emplace_back();
       },
       [&](std::string_view piece) {
         FUZZ_CHECK(!outcome.bodies.empty());
         outcome.bodies.back().append(piece);
         FUZZ_CHECK(outcome.bodies.back().size() <= bounds.maxBodyBytes);
       },
       [&] { ++outcome.ends; }, nullptr},
      bounds);
  size_t at = 0;
  for (size_t cut : cuts) {
    if (!decoder.feed(stream.substr(at, cut - at)))
      break;
    at = cut;
  }
  if (!decoder.refusal())
    decoder.feed(stream.substr(at));
  if (decoder.refusal()) {
    outcome.status = decoder.refusal()->status;
    FUZZ_CHECK(!decoder.refusal()->reason.empty());
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  kestrune::RequestBounds bounds;
  bounds.maxBodyBytes = 64 + data[0] * 4;
  bounds.maxTargetBytes = 256;
  bounds.maxFieldNameBytes = 64;
  bounds.maxFieldValueBytes = 256;
  bounds.maxFields = 8;
  bounds.maxHeadBytes = 1024;
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t first = stream.empty() ? 0 : data[1] % (stream.size() + 1);
  size_t second = first + (stream.size() - first) / 2;

  Outcome whole = decode(stream, {}, bounds);
  Outcome cut = decode(stream, {first, second}, bounds);
  FUZZ_CHECK((whole.status == 0) == (cut.status == 0));
  if (whole.status == 0) {
    FUZZ_CHECK(whole == cut);
  } else {
    // The same requests were complete before the refusal.
    FUZZ_CHECK(whole.ends == cut.ends);
    whole.heads.resize(whole.ends);
    whole.bodies.resize(whole.ends);
    cut.heads.resize(cut.ends);
    cut.bodies.resize(cut.ends);
    whole.status = cut.status = 0;
    FUZZ_CHECK(whole == cut);
  }
  for (const kestrune::RequestHead& head : whole.heads) {
    FUZZ_CHECK(head.fields.size() <= bounds.maxFields);
    FUZZ_CHECK(head.target.size() <= bounds.maxTargetBytes);
    for (const auto& [name, value] : head.fields) {
      FUZZ_CHECK(name.size() <= bounds.maxFieldNameBytes);
      FUZZ_CHECK(value.size() <= bounds.maxFieldValueBytes);
    }
  }
  FUZZ_CHECK(whole.ends <= static_cast<int>(whole.heads.size()));
  switch (whole.status) {
    case 0:
    case 400:
    case 413:
    case 414:
    case 431:
    case 501:
      break;
    default:
      FUZZ_CHECK(false && "unexpected refusal status");
  }
  return 0;
}
