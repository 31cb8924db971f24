// 64-bit totals: byte and bit counts of whole collections pass 2^32.
#pragma once

#include <cstdint>

namespace qv {

using qv_ullong = std::uint64_t;
using qv_llong = std::int64_t;

}  // namespace qv
