// Bottom of the image module's private headers: its process-wide state, the
// records and small helpers every layer uses, and what the header-block layer
// (MorvImage.cpp) offers above it. Included by MorvImage*.cpp only; the layers
// above add their own header on top of this one.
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
    int single2multi = 0;       // one input file, a series of output files
    int multi2single = 0;       // a series of input files, one output file
    ImageLoopCounts counts;     // of the last or running ImageLoop
    std::string version;        // rebuilt by every MorvImageVersion call
    bool new_image_fill = true; // NewImage fills the arrays of an output image
};
// Defined in MorvImage.cpp.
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

} // namespace MorvImage_detail
