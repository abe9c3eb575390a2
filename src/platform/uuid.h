#ifndef KESTRUNE_PLATFORM_UUID_H_
#define KESTRUNE_PLATFORM_UUID_H_

#include <string>

namespace kestrune {

// A random (version 4) UUID in its usual upper-case text form, e.g.
// "3F2504E0-4F89-41D3-9A0C-0305E82C3301".
std::string newUUID();

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_UUID_H_
