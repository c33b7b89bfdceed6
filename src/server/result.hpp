#pragma once
// The one way a fallible function of this program answers: a value, or why
// there is none. OS failures carry a std::error_code; a layer's own failures
// carry that layer's small failure type (or a message).
#include <boost/system/result.hpp>
#include <system_error>

namespace korvella {

template <class T, class E = std::error_code>
using Result = boost::system::result<T, E>;

}  // namespace korvella
