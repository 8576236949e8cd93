// The per-image routine of morv_log: the base-10 logarithm of the input image,
// mapped through the reference system of the run onto the output image.
#pragma once
#include "MorvImage.h"
#include "MorvOption.h"
#include <span>

// Smallest average input value whose logarithm is taken; anything not above
// it (zero, negative, NaN) leaves the output pixel as it was.
inline constexpr float MorvLogEps = 1e-33f;

// Fills Data (and VarDat, when the output has one) of ihb[0] from ihb[1]:
// every output pixel averages (image block 1's Ave set) or sums the input
// pixels it covers, skipping dummies, and receives log10 of that value; the
// variance receives the relative variance E / V / V. The first pass into an
// output image takes the correctly rounded logarithm; later passes add to it.
// Pixels outside the input, or without valid input, keep their initial value,
// or get the dummy (VarDummy) when the image was never filled (Unfilled).
// num holds the current image number of every block.
void morv_log(CommandBlock* pcb, std::span<const long> num, std::span<ImageHeaderBlock> ihb,
              int* pstatus);
