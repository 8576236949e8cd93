// What the conditioning layer (MorvImage_condition.cpp) offers the reading,
// output and loop layers beyond the public header.
#pragma once

#include "MorvImage_private_file.h"

#include <cstddef>
#include <span>

namespace MorvImage_detail {

std::size_t cond_count(std::span<const float> data, long dim_1, long dim_2);

} // namespace MorvImage_detail
