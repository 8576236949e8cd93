// Text rules that the file modules share (kovio, bslio, cmpr): what counts as white space in a
// header, and the reduced form under which header keys and the names in their values compare.
#pragma once

#include <cstddef>
#include <string_view>

// Characters at the start of a key that count in comparisons (the file library's key limit).
inline constexpr std::size_t KeyTextMaxLen = 64;

// White space of the "C" locale, whatever locale is set.
inline bool is_white(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Continuation depth of a key: 0 without "~", the positive number after the first "~", or -1.
// *cut receives the length of the base key (all of it unless the depth is positive).
long continuation_depth(std::string_view key, std::size_t* cut);
long continuation_depth(std::string_view key);

// Writes the printable non-blank characters of the first KeyTextMaxLen characters of key to
// out (room for KeyTextMaxLen), upper case if asked; returns their number.
std::size_t reduce_key(std::string_view key, bool upper, char* out);
