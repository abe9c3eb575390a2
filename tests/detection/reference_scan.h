#ifndef KESTRUNE_TESTS_DETECTION_REFERENCE_SCAN_H_
#define KESTRUNE_TESTS_DETECTION_REFERENCE_SCAN_H_

#include <string>
#include <vector>

#include "detection/injection_filter.h"

namespace kestrune::testing {

// The scan exactly as the algorithm states it, without shortcuts: every enabled pattern run
// over the text and, when it differs canonically, its normalised copy; redaction on the real
// working text, last match first, with boundaries from a break iterator on the text as it is
// at that step. The filter must always agree with it.
FilterResult referenceScan(const std::vector<FilterPattern>& patterns, const std::string& text);

}  // namespace kestrune::testing

#endif  // KESTRUNE_TESTS_DETECTION_REFERENCE_SCAN_H_
