// kovpack/numeric/numio_listing.h: what the listings offer the layers above: the program listing that
// follows a failed evaluation or run.
#pragma once

#include "numio_machine.h"

namespace numio_detail {

// Lists the program: on stderr after a program error, on stdout at debug level 3 and above.
void print_on_error(NumProg* program, int errval);

} // namespace numio_detail
