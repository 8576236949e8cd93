// What the source files of the dialogue module share beyond the public
// header. Included by MorvInput*.cpp only.
#pragma once

#include <string>
#include <string_view>

namespace MorvInput_detail {

// at most len - 1 characters of s
inline void copy_cut(std::string_view s, std::string& sout, long len)
{
    if (len < 2) {
        sout.clear();
        return;
    }
    sout.assign(s.substr(0, static_cast<std::size_t>(len - 1)));
}

} // namespace MorvInput_detail
