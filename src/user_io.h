// The argument dialogue of morv_log.
#pragma once
#include "MorvOption.h"
#include <span>

// Usage (without any argument), banner, then the positional arguments of the
// output block 0 and input block 1, prompting for the missing ones; checks that
// the input header carries what the reference systems need and prints the
// summary of the values set.
void user_io(CommandBlock* pcb, std::span<ImageBlock> ib, int* pstatus);
