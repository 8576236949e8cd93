// kovpack/numeric/numio_grammar.h: what the grammar offers the two layers that read expressions,
// evaluation and compilation.
#pragma once

#include "numio_listing.h"

namespace numio_detail {

// The floating-point grammar's entry: a whole expression appended to program.
void condition(NumProg* program, const char** ps, int level, int* perrval);
// The integer grammar's entry: the value of an integer expression, computed as it is read.
long int_expression(const char** ps, int level, int* perrval);

} // namespace numio_detail
