#ifndef KESTRUNE_TESTS_DETECTION_REFERENCE_SCAN_H_
#define KESTRUNE_TESTS_DETECTION_REFERENCE_SCAN_H_

#include <string>
#include <vector>

#include "detection/injection_filter.h"

namespace kestrune::testing {

// The scan exactly as the algorithm states it, without shortcuts: every enabled pattern run
// over the text and, when they differ canonically, its folded copies (a copy's range moved
// back by folding every prefix of the text that ends where normalisation may cut it); each
// kept match widened to the grapheme clusters it touches, overlapping ranges joined, and
// replaced last first. The filter must always agree with it.
FilterResult referenceScan(const std::vector<FilterPattern>& patterns, const std::string& text);

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_DETECTION_REFERENCE_SCAN_H_
