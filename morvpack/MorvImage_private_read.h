// What the reading layer (MorvImage_read.cpp) offers the output and loop
// layers beyond the public header; the top of the private header stack.
#pragma once

#include "MorvImage_private_condition.h"

namespace MorvImage_detail {

void set_interpolation_mode(CommandBlock* pcb);

} // namespace MorvImage_detail
