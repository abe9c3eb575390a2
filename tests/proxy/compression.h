#ifndef KESTRUNE_TESTS_PROXY_COMPRESSION_H_
#define KESTRUNE_TESTS_PROXY_COMPRESSION_H_

#include <string>
#include <string_view>

namespace kestrune::testing {

// Encoders for test bodies, with the Debian libraries the proxy decodes with.
std::string gzipped(std::string_view text);
std::string zlibDeflated(std::string_view text);  // "deflate" as RFC 9110 names it
std::string rawDeflated(std::string_view text);   // what some clients send as "deflate"
std::string brotlied(std::string_view text);
std::string zstded(std::string_view text);

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_PROXY_COMPRESSION_H_
