#pragma once
#include <string>

namespace korvella::registry {

// A random version-4 UUID, lower-case and hyphenated (36 characters).
// Safe to call from any thread.
std::string new_uuid_v4();

}  // namespace korvella::registry
