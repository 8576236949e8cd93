// What the file-access layer (MorvImage_file.cpp) offers the layers above it
// beyond the public header: library error registration and key expansion.
#pragma once

#include "MorvImage_private.h"

#include <span>
#include <string>

namespace MorvImage_detail {

void register_kov(int ErrorValue);
bool expand_line(std::string& out, const char* text, long npar, CommandBlock* pcb,
                 std::span<ImageBlock> ib, std::span<const long> Num, int blkno, int* pstatus);

} // namespace MorvImage_detail
