// kovpack/numeric/numio_base.cpp: the bottom layer: the module's state and the text helpers, apart so
// that the constant table, the machine and the grammar all build on it and on nothing above.
#include "numio_base.h"

#include <cctype>

using namespace numio_detail;

namespace numio_detail {
NumioState numio;
int ignored_errval;

bool is_alpha(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}
bool is_alnum(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}
bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

const char* skip_space(const char* s)
{
    while (is_space(*s)) ++s;
    return s;
}

// Length of a run of letters and digits that starts with a letter (0 if none).
std::size_t identifier_length(const char* s)
{
    if (!is_alpha(*s)) return 0;
    std::size_t n = 1;
    while (is_alnum(s[n])) ++n;
    return n;
}

void print_separator(FILE* out)
{
    std::fprintf(out, "   -----------------------------------------------------------\n");
}
} // namespace numio_detail

int num_strncasecmp(const char* s1, const char* s2, std::size_t n)
{
    if (s1 == nullptr) s1 = "";
    if (s2 == nullptr) s2 = "";
    for (std::size_t i = 0; i < n; ++i) {
        const int c1 = std::tolower(static_cast<unsigned char>(s1[i]));
        const int c2 = std::tolower(static_cast<unsigned char>(s2[i]));
        if (c1 != c2) return c1 < c2 ? -1 : 1;
        if (c1 == 0) break;
    }
    return 0;
}
