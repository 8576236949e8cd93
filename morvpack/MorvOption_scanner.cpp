// Scanners of one option parameter, each for one parameter type, and the file
// numbers taken from a file name; used by option reading and the dialogue.
#include "MorvOption.h"

#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvExpression.h"
#include "filename.h"
#include "reference.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

// ---- Scanners ---------------------------------------------------------------------

namespace {

bool is_wildcard(const char* s1)
{
    // s1 is never null here, because scan_start checks for null first.
    return std::strcmp(s1, WildCard) == 0;
}

void lower_in_place(char* s)
{
    for (; *s; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

// Common start of every scanner: ScanEmpty for an absent word; Success and
// false for the wildcard; true when the word is to be converted.
bool scan_start(const char* s1, int* pstatus)
{
    if (!s1) {
        *pstatus = ScanEmpty;
        return false;
    }
    *pstatus = Success;
    // The wildcard returns false with Success, which param() reads as "keep the current value".
    return !is_wildcard(s1);
}

int scan_text(const char* s1, std::string* line, bool nonempty, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    // Expression words (ScanFlExp, ScanLvExp) must not be empty; ScanLine accepts an empty line.
    if (nonempty && !*s1) {
        *pstatus = ScanError;
        return 0;
    }
    try {
        IO_cut(*line, s1);
    } catch (const std::bad_alloc&) {
        *pstatus = NotEnoughMemoryAvailable;
        return 0;
    }
    return 1;
}

struct ModeName {
    const char* name;
    long bits;
};
// Matched exactly after lower-casing, so "N+FP" is accepted; any other word prints the list of
// modes.
constexpr std::array<ModeName, 9> ModeNames{{
    {"n+fp", IO_New | IO_FileProtect},
    {"n+ip", IO_New | IO_ImageProtect},
    {"n", IO_New},
    {"o+fp", IO_Old | IO_FileProtect},
    {"o+ip", IO_Old | IO_ImageProtect},
    {"o", IO_Old},
    {"a+ip", IO_ImageProtect},
    {"a+fp", IO_FileProtect},
    {"a", 0},
}};

} // namespace

int ScanLine(const char* s1, std::string* line, int* pstatus)
{
    return scan_text(s1, line, false, pstatus);
}

int ScanFlExp(const char* s1, std::string* line, int* pstatus)
{
    return scan_text(s1, line, true, pstatus);
}

int ScanLvExp(const char* s1, std::string* line, int* pstatus)
{
    return scan_text(s1, line, true, pstatus);
}

int ScanFloat(const char* s1, float* pvalue, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    *pvalue = floatexpr(s1, pstatus);
    // *pvalue is written even when evaluation fails, but param() scans into a temporary, so the
    // option keeps its old value.
    return *pstatus == Success;
}

int ScanLong(const char* s1, long* pvalue, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    *pvalue = longexpr(s1, pstatus);
    return *pstatus == Success;
}

int ScanMode(char* s1, long* pmode, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    // The word is lower-cased in place, so the caller's argv word changes; this is why ScanMode
    // and ScanSys take char*.
    lower_in_place(s1);
    for (const ModeName& m : ModeNames)
        if (std::strcmp(s1, m.name) == 0) {
            *pmode = m.bits;
            return 1;
        }
    *pstatus = ScanError;
    ShowModes();
    return 0;
}

int ScanSys(char* s1, long* prsys, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    lower_in_place(s1);
    // The lookup result is compared against IO_NoRSys, and any other value is stored as the
    // reference system.
    const long rsys = strtoref(s1);
    if (rsys == IO_NoRSys) {
        *pstatus = ScanError;
        ShowSys();
        return 0;
    }
    *prsys = rsys;
    return 1;
}

int ScanPro(const char* s1, long* ppro, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    const long pro = strtopro(s1);
    if (pro == IO_NoPro) {
        *pstatus = ScanError;
        ShowPro();
        return 0;
    }
    *ppro = pro;
    return 1;
}

int ScanAxis(const char* s1, long* paxis, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    const long axis = strtoaxis(s1);
    if (axis == IO_NoAxisType) {
        *pstatus = ScanError;
        ShowAxis();
        return 0;
    }
    *paxis = axis;
    return 1;
}

int extract_filenumbers(ImageBlock* pib, const IO_line* pName, int opt_onoff, int* pstatus)
{
    *pstatus = Success;
    if (!pName || pName->I == 0) return 0;
    const char* name = pName->V.c_str();
    // A file-number pattern numbers files; a plain name numbers images.
    const bool pattern = filename_has_pattern(name) != 0;
    // A name with a pattern sets FFirst/FLast/FInc; a plain name sets First/Last/Inc.
    const std::array<IO_long*, 3> target =
        pattern ? std::array<IO_long*, 3>{&pib->FFirst, &pib->FLast, &pib->FInc}
                : std::array<IO_long*, 3>{&pib->First, &pib->Last, &pib->Inc};
    int found = 0;
    // Parameters 1, 2 and 3 go to first, last and increment; the loop stops at the first one that
    // fails.
    for (int parno = 1; parno <= 3; ++parno) {
        found += scan_for_filenumber(target[static_cast<std::size_t>(parno - 1)], name, parno,
                                     opt_onoff, pstatus);
        if (*pstatus != Success) break;
    }
    return found;
}

int scan_for_filenumber(IO_long* pNumber, const char* fname, int parno, int opt_onoff, int* pstatus)
{
    *pstatus = Success;
    std::array<char, FilenameMaxLen + 1> field{};
    // A missing field counts 0. An empty field counts 1 but leaves the number as it was.
    if (!filename_parameter(field, fname, parno)) return 0;
    if (!field[0]) return 1;
    // Rounded half up: "2.6" gives 3, and "-2.5" gives floor(-2.0) = -2.
    const double x = std::floor(doubleexpr(field.data(), pstatus) + 0.5);
    // A number no long can hold is refused rather than converted.
    if (!(x >= static_cast<double>(LONG_MIN) && x < -static_cast<double>(LONG_MIN))) {
        // The range test also fails for NaN. A failed evaluation keeps its own status; only a
        // value out of range gets IntegerOverflow.
        if (*pstatus == Success) *pstatus = IntegerOverflow;
        return 1;
    }
    pNumber->V = static_cast<long>(x);
    pNumber->I = opt_onoff;
    return 1;
}
