// Text utilities: line editing, copying and splitting, and the checks for the
// reserved answers. Pure text work, below the expression front ends that use it.
#include "MorvInput.h"

#include "MorvInput_private.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

using namespace MorvInput_detail;

namespace {

// The cast to unsigned char keeps bytes above 127 out of the negative range, for which
// std::isspace has undefined behaviour; the same holds for the tolower and toupper calls below.
bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void to_lower(std::string& s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void to_upper(std::string& s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The first 4 characters in lower case: reserved words are recognised there.
std::string head4(std::string_view s)
{
    std::string h(s.substr(0, 4));
    to_lower(h);
    return h;
}

void trim(std::string& s)
{
    // An all-blank string leaves b equal to the size and e equal to b, so the result is empty.
    std::size_t b = 0;
    while (b < s.size() && is_space(s[b])) ++b;
    std::size_t e = s.size();
    while (e > b && is_space(s[e - 1])) --e;
    s = s.substr(b, e - b);
}

enum class Occurrence { First, Last };
enum class Part { Before, After };

// The four splitting functions. Without an occurrence the part that would
// reach to the far end of s1 (before the first, after the last) is all of s1.
std::optional<std::size_t> split(std::string_view s1, std::string_view s2, std::string& sout,
                                 long len, Occurrence which, Part part)
{
    // An empty separator counts as not found, although find("") would report a hit at position 0.
    const std::size_t p = s2.empty()                   ? std::string_view::npos
                          : which == Occurrence::First ? s1.find(s2)
                                                       : s1.rfind(s2);
    if (p == std::string_view::npos) {
        // With no hit, "before the first" and "after the last" return all of s1, and the two other
        // parts return empty text; for example, LeftFL("abc", "x") gives "abc" while RightFL gives
        // "".
        const bool whole = (which == Occurrence::First) == (part == Part::Before);
        copy_cut(whole ? s1 : std::string_view(), sout, len);
        return std::nullopt;
    }
    // For s1 "a=b=c" and s2 "=", the first hit is p = 1, so the after part is "b=c"; the last hit
    // is p = 3, so the before part is "a=b". The position returned is the index of the hit in s1.
    copy_cut(part == Part::Before ? s1.substr(0, p) : s1.substr(p + s2.size()), sout, len);
    return p;
}
} // namespace

// ---- Text utilities ---------------------------------------------------------------

std::string& EditLine(int EditFlag, std::string& str)
{
    // The collapsing loop copies the first character unchanged, so without this a leading tab
    // would survive as a tab.
    std::replace(str.begin(), str.end(), '\t', ' ');
    if (EditFlag & EditUnComment) {
        // Everything from the first comment character on is dropped before the blank handling, so
        // blanks left in front of it are then collapsed or trimmed.
        const std::size_t p = str.find(CommentChar);
        if (p != std::string::npos) str.erase(p);
    }
    if (EditFlag & EditUnBlank) {
        std::erase_if(str, is_space);
    } else if (!str.empty()) {
        std::string out;
        out.reserve(str.size());
        // Each later run of blanks becomes one space, so "a \t  b" turns into "a b"; leading and
        // trailing blanks go only through trim below.
        out += str[0];
        std::size_t i = 1;
        while (i < str.size()) {
            if (is_space(str[i])) {
                while (i < str.size() && is_space(str[i])) ++i;
                out += ' ';
            } else {
                out += str[i++];
            }
        }
        str = std::move(out);
    }
    if (EditFlag & (EditUnBlank | EditTrim)) trim(str);
    // When both case flags are set, lower case wins.
    if (EditFlag & EditLowerCase)
        to_lower(str);
    else if (EditFlag & EditUpperCase)
        to_upper(str);
    return str;
}

std::string& CopyLine(const char* s1, std::string& sout, long len, int conversion)
{
    // A null s1 is handled like empty text; len below 2 also yields an empty sout.
    copy_cut(s1 ? std::string_view(s1) : std::string_view(), sout, len);
    // Conversion -1 lowers and 1 raises; any other value leaves the text as it is.
    if (conversion == -1)
        to_lower(sout);
    else if (conversion == 1)
        to_upper(sout);
    return sout;
}

int DefaultCheck(std::string_view s1)
{
    return s1.empty() ? -1 : 0;
}

int NullCheck(std::string_view s1)
{
    // Only the first four characters are compared, in any case, so a longer answer that begins
    // with a token also counts.
    const std::string h = head4(s1);
    return (h == NullToken1 || h == NullToken2) ? -1 : 0;
}

int AbortCheck(std::string_view s1)
{
    // EOD counts anywhere in the answer, whereas Terminator3 counts only within the first four
    // characters.
    if (s1.find(EOD) != std::string_view::npos) return -1;
    const std::string h = head4(s1);
    if (h == Terminator1 || h == Terminator2) return -1;
    return h.find(Terminator3) != std::string::npos ? -1 : 0;
}

int SkipCheck(std::string_view s1)
{
    const std::string_view skip(SkipToken);
    if (s1 == skip) return -1;
    // The skip token followed by one control character below 16, such as a line feed (10) or a
    // carriage return (13), is also taken as a skip.
    if (s1.size() == skip.size() + 1 && s1.starts_with(skip) &&
        static_cast<unsigned char>(s1.back()) < 16)
        return -1;
    return 0;
}

std::optional<std::size_t> LeftFL(std::string_view s1, std::string_view s2, std::string& sout,
                                  long len)
{
    return split(s1, s2, sout, len, Occurrence::First, Part::Before);
}

std::optional<std::size_t> RightFL(std::string_view s1, std::string_view s2, std::string& sout,
                                   long len)
{
    return split(s1, s2, sout, len, Occurrence::First, Part::After);
}

std::optional<std::size_t> LeftFR(std::string_view s1, std::string_view s2, std::string& sout,
                                  long len)
{
    return split(s1, s2, sout, len, Occurrence::Last, Part::Before);
}

std::optional<std::size_t> RightFR(std::string_view s1, std::string_view s2, std::string& sout,
                                   long len)
{
    return split(s1, s2, sout, len, Occurrence::Last, Part::After);
}
