// What the source files of the option module share beyond the public header.
// Included by MorvOption*.cpp only.
#pragma once

namespace MorvOption_detail {

inline const char* nz(const char* s)
{
    return s ? s : "";
}

} // namespace MorvOption_detail
