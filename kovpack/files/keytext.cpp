// The reduced form of header keys, shared by the file modules; white space is inline in the
// header.
#include "keytext.h"

#include <algorithm>
#include <cctype>
#include <climits>

// Continuation depth of a key: 0 without "~", the positive number after the first "~", or -1.
long continuation_depth(std::string_view key, std::size_t* cut)
{
    std::size_t t = key.find('~');
    if (t == std::string_view::npos) {
        *cut = key.size();
        return 0;
    }
    std::string_view rest = key.substr(t + 1);
    if (rest.empty()) {
        *cut = key.size();
        return -1;
    }
    long depth = 0;
    for (char c : rest) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            *cut = key.size();
            return -1;
        }
        if (depth > (LONG_MAX - 9) / 10) {
            *cut = key.size();
            return -1;
        }
        depth = depth * 10 + (c - '0');
    }
    if (depth <= 0) {
        *cut = key.size();
        return -1;
    }
    *cut = t;
    return depth;
}

long continuation_depth(std::string_view key)
{
    std::size_t cut = 0;
    return continuation_depth(key, &cut);
}

// The printable non-blank characters of the first 64 characters, upper case if asked.
std::size_t reduce_key(std::string_view key, bool upper, char* out)
{
    std::size_t n = 0;
    std::size_t len = std::min<std::size_t>(key.size(), KeyTextMaxLen);
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (!std::isgraph(c)) continue;
        out[n++] = static_cast<char>(upper ? std::toupper(c) : c);
    }
    return n;
}
