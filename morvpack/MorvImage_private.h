// What the source files of the image module need of each other: its
// process-wide state and the small helpers more than one part uses. Included
// by MorvImage*.cpp only.
#pragma once

#include "MorvImage.h"
#include "filename.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace MorvImage_detail {

constexpr const char* ModuleName = "MorvImage";

struct ImageModule {
    int single2multi = 0; // one input file, a series of output files
    int multi2single = 0; // a series of input files, one output file
    std::string version;  // rebuilt by every MorvImageVersion call
};
// Defined in MorvImage_file.cpp.
extern ImageModule image_module;

// File names of a block are held in IO_len buffers; the file name module
// works on longer texts, so names are built there and their length checked.
using NameBuffer = std::array<char, FilenameMaxLen + 1>;

inline bool dummy_or_nothing(long mode)
{
    return (mode & (IO_Dummy | IO_DontReadWrite)) != 0;
}

inline std::size_t bi(int blkno)
{
    return static_cast<std::size_t>(blkno);
}

// MorvImage.cpp
bool pixel_count(long Dim_1, long Dim_2, std::size_t* pn);

// MorvImage_file.cpp
void register_kov(int ErrorValue);
bool expand_line(std::string& out, const char* text, long npar, CommandBlock* pcb,
                 std::span<ImageBlock> ib, std::span<const long> Num, int blkno, int* pstatus);

// MorvImage_read.cpp
void set_interpolation_mode(CommandBlock* pcb);

// MorvImage_condition.cpp
std::size_t cond_count(std::span<const float> data, long dim_1, long dim_2);

} // namespace MorvImage_detail
