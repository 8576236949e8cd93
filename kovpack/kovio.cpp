// The KOV file library: file table, header syntax, reading and writing of blocks.
#include "kovio.h"

#include <sys/stat.h>

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bslio.h"
#include "cmpr.h"
#include "numio.h"
#include "raster.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Records of the in-memory model. Lists are std::list so that pointers to chains, blocks and
// symbols (ActiveBlock, LastBlockInFile, texts handed to callers) stay valid while others are
// inserted or removed.
// ---------------------------------------------------------------------------------------------

struct DFVersion {
    // Format version assumed for the file. A new file keeps 2.40. read_general_block sets 2.0 or
    // 1.0 only when the first header has no KOV_DataFormatVersion. When that key is present its
    // value is not parsed, so these defaults stay.
    std::uint16_t Major = 2;
    std::uint16_t Minor = 40;
};

// Compares major first, then minor. With (2, 0) as the limit, {1, 99} is below it and {2, 0} is
// not. locate_block uses this to decide whether a data header must be read to its end.
bool version_below(const DFVersion& v, unsigned major, unsigned minor)
{
    return v.Major < major || (v.Major == major && v.Minor < minor);
}

// Per-file flags, set by the open routines and read when blocks are activated, written or counted.
struct DFFlags {
    // Set for "old" and "read", and for "any" when the file could be opened for update. Only then
    // is the general header read and every block located.
    bool ExistingFile = false;
    // Set for the "read" mode and for BSL files. open_write_block then refuses every write with
    // FileIsNotWritable.
    bool ReadOnlyFile = false;
    // The "temp" mode: no file handle exists, and activate turns every block internal so that
    // nothing is ever written.
    bool TemporaryFile = false;
    // True when no general header exists on disk. put_data_block then skips the general block and
    // the KOV_DataBlocks update. open_as_kov_file overrides the default from the kov.GeneralBlock
    // setting, and read_general_block may set it again.
    bool NoGeneralHeader = true;
};

// Per-block flags that decide where the header and the array live and whether they must be
// written.
struct DBFlags {
    // The header lives only in memory. flush_data_block writes nothing, and disk_write_block keeps
    // the symbols instead of dropping them after a write.
    bool InternalHeader = false;
    // The array lives only in memory. kov_write_data_raw copies the caller's data, and
    // renorm_data_array keeps the converted array in the block for later reads.
    bool InternalData = false;
    // The block has a place in the file, found by locate_block or made by a flush. sync_data_block
    // keeps its SequenceNumber only then.
    bool DiskBlockUsed = false;
    // The header and binary section on disk have fixed sizes. sync_data_block fails rather than
    // let either grow, and flush_data_block rewrites the block at its old TextPos.
    bool DiskBlockFixed = false;
    // Symbols are not loaded. activate calls get_data_header to read them before the block is
    // used.
    bool HeaderExternal = false;
    // Set by every header write. Only a block with this flag or DataChanged is synced and flushed.
    bool HeaderChanged = false;
    // True while the array is not in memory, or while memory holds no bytes matching the file.
    // get_binary_array clears it after a read.
    bool DataExternal = true;
    // New array bytes are waiting to be written. flush_data_block writes the binary section only
    // while this is set.
    bool DataChanged = false;
    bool ExternalDimAlloc = false;
    // Data points at a buffer owned by the caller, not at DataOwned. Such a pointer is dropped
    // rather than freed when the block lets go of it.
    bool ExternalDataAlloc = false;
    // A sync or write of this block failed. put_data_block skips it from then on, and
    // open_write_block refuses it with BadDataBlock.
    bool BadBlock = false;
};

// One header entry: the key, its value in file form and the decoded text, plus where both were
// found or written in the file.
struct SElement {
    std::string Key;
    std::string Value; // file form: escaped, maybe quoted and broken into lines
    // Offsets of the key and value in the file. They are filled by the tokenizer on reading and by
    // flush_data_block on writing. update_general overwrites the KOV_DataBlocks value in place at
    // ValPos.
    std::uint64_t KeyPos = 0;
    std::uint64_t ValPos = 0;
    // Lengths clipped at 0xFFFF to fit 16 bits. They are only reported by kov_dump; the strings
    // themselves carry the true size.
    std::uint16_t KeyLen = 0;
    std::uint16_t ValLen = 0;
    std::string String; // decoded value with its continuation pieces joined
    // String is valid for the current Value. Every routine that replaces Value clears it, and
    // search_string rebuilds it on the next lookup.
    bool HasString = false;
    bool Read = false; // taken by the write-order iterator
};
using SymbolList = std::list<SElement>;

struct DChain;
struct DFile;

// A data block: its key, the header and binary extents in the file, an optional separate binary
// file, the loaded array with its encoding, and the header symbols.
struct DBlock {
    std::string BlockKey;
    std::uint16_t BlockKeyLen = 0;
    // TextPos is the offset of the "{" that opens the header. TextLen runs to the byte after the
    // end marker, padding included. BinaryPos equals TextPos + TextLen for blocks this code
    // writes, and BinaryLen is the array size rounded up to the block boundary.
    std::uint64_t TextPos = 0;
    std::uint64_t BinaryPos = 0;
    std::uint64_t TextLen = 0;
    std::uint64_t BinaryLen = 0;
    // Blanks that sync_data_block computes so that the written header fills exactly TextLen bytes.
    std::uint64_t PadLen = 0;
    // A separate binary file named by KOV_BinaryFileName, resolved against the directory of the
    // KOV file. A BinaryFileLen of 0 lets open_binary_source read as much as the array needs.
    std::string BinaryFileName;
    bool HasBinaryFile = false;
    std::uint64_t BinaryFilePos = 0;
    std::uint64_t BinaryFileLen = 0;
    unsigned char* Data = nullptr;              // DataOwned, or the caller's buffer
    std::unique_ptr<unsigned char[]> DataOwned; // empty while Data is the caller's
    // DataBufferLen is the capacity of the buffer behind Data; DataLen is the number of bytes that
    // hold the array.
    std::size_t DataBufferLen = 0;
    std::size_t DataLen = 0;
    // The encoding of the bytes now in Data, not of the header. get_binary_array sets it from the
    // header, and renorm_data_array updates it as it swaps and reorders.
    long DataByteOrder = 0;
    long DataRasterConfiguration = 0;
    long DataCompression = 0;
    long DataType = 0;
    long DataValueOffset = 0;
    std::vector<long> DataDim; // [N, d1 .. dN]; empty: no dimensions
    // Compressed bytes prepared for writing. A RawLen above 0 makes sync_data_block size the
    // section from it and flush_data_block write it instead of Data.
    std::vector<unsigned char> Raw;
    std::size_t RawLen = 0;
    DBFlags Flags;
    // Position of the block in file order. sync_data_block writes it into HeaderID, and
    // flush_data_block advances NextSequenceNumber when a block equal to it is appended.
    std::uint64_t SequenceNumber = 0;
    SymbolList Symbols;
    // Back pointer, valid because chains live in a std::list. block_id and sync_data_block use it
    // to name the block.
    DChain* Chain = nullptr;
};

struct DChain {
    std::string ChainKey;
    std::uint16_t ChainKeyLen = 0;
    std::list<DBlock> BlockList; // numeric order of block keys
    // Back pointer to the owning table entry. Its address stays valid because the file table is a
    // fixed array.
    DFile* File = nullptr;
};

// One entry of the file table. Used marks it taken, and release_file resets the whole entry to a
// default DFile.
struct DFile {
    int Used = 0;
    std::string Name;
    std::FILE* Channel = nullptr;
    // Buffer installed with setvbuf. release_file closes Channel before resetting the entry, so
    // the buffer is freed only after the stream no longer uses it.
    std::unique_ptr<char[]> Buffer;
    DFVersion Version;
    // Headers and binary sections are sized in multiples of this. A file's KOV_BlockBoundary
    // replaces it, and check_alignment drops it to 1 for misaligned files.
    std::uint64_t BlockBoundary = 512;
    DFFlags Flags;
    // Both point into ChainList blocks. GeneralBlock is the "All" block of chain "General".
    // ActiveBlock is the single block whose header is loaded for reading and writing.
    DBlock* GeneralBlock = nullptr;
    DBlock* ActiveBlock = nullptr;
    // Sequence number for the next block appended to the file. With a general header it starts at
    // 2, so update_general counts data blocks as this minus 2.
    std::uint64_t NextSequenceNumber = 1;
    // The block that ends furthest into the file. flush_data_block appends a new block right after
    // its binary section.
    DBlock* LastBlockInFile = nullptr;
    std::list<DChain> ChainList;
};

// Element of a named header list: a key and its decoded value.
struct HElement {
    std::string Key;
    std::string Value;
    bool Read = false;
};

// A named header list, kept sorted under the case-insensitive key comparison.
struct HList {
    std::string Key;
    std::list<HElement> ElementRoot;
    std::vector<HElement*> Order; // write order, built by kov_first_header_element
    // Next index into Order for kov_next_header_element.
    std::size_t OrderNext = 0;
};

// Key order table: "KOV_" keys come first anyway; these patterns order the rest.
constexpr std::array<const char*, 38> DefaultKeyOrder = {"ByteOrder",
                                                         "DataType",
                                                         "DataRasterConfiguration",
                                                         "Dim_*",
                                                         "Title",
                                                         "Time",
                                                         "Intensity*",
                                                         "ExposureTime",
                                                         "Dummy",
                                                         "DDummy",
                                                         "Offset_*",
                                                         "Center_*",
                                                         "BSize_*",
                                                         "PSize_*",
                                                         "Sample*",
                                                         "WaveLength",
                                                         "DetectorRotation_*",
                                                         "Projection*",
                                                         "Raster*",
                                                         "AxisType_*",
                                                         "Norm*",
                                                         "Attenuator*",
                                                         "Detector*",
                                                         "Experiment*",
                                                         "Gestion*",
                                                         "Machine*",
                                                         "Monitor*",
                                                         "Msensi*",
                                                         "Optics*",
                                                         "Proposal*",
                                                         "Psic*",
                                                         "Session*",
                                                         "Pslit*",
                                                         "Slit*",
                                                         "Station*",
                                                         "History-*",
                                                         "HS32*",
                                                         "H*"};

// All library state: the file table, the writing settings, the named header lists and the key
// order table.
struct KovState {
    std::array<DFile, KovMaxFiles> Files;
    // settings
    bool GeneralBlock = false;
    // Write a KOV_HeaderSize key into every header; read by sync_data_block.
    bool HeaderSize = true;
    // Smallest header size before rounding to the block boundary.
    std::uint64_t MinimumHeaderSize = 8192;
    // Data type written by kov_write_data; 0 keeps the type matching the caller's machine type.
    long DataTypeOut = 0;
    // Compression recorded for new arrays; 0 stands for none.
    long DataCompression = 0;
    // Offset that kov_write_data subtracts before storing and records as DataValueOffset.
    long DataValueOffset = 0;
    // Byte order given to frames of BSL files; 0 stands for this machine's order.
    long BslInputByteOrder = 0;
    // Header line width for values stored by insert_string; 0 or less disables breaking.
    long MaxLineWidth = 0;
    int Debug = 0;
    std::list<HList> Headers;
    // Starts as a copy of DefaultKeyOrder; kov_keyorder_set_table replaces it.
    std::vector<std::string> KeyOrder{DefaultKeyOrder.begin(), DefaultKeyOrder.end()};
};

// A single global state shared by every stream. The settings are read when the routines that use
// them run, so a change affects only later inserts, syncs and writes.
KovState kov;

constexpr const char* KovPrefix = "KOV_";
// Placeholder value. sync_data_block first stores it for KOV_HeaderSize and KOV_DataBlocks and
// later replaces the size with a number, adjusting the padding by the difference in length.
constexpr const char* Undetermined = "Undetermined";
// CR LF, then "}", then LF. search_end looks for these four bytes at the end of each
// boundary-sized stretch, and flush_data_block writes them last.
constexpr const char* EndMarker = "\r\n}\n";

// Compression numbers of the "Compression" key; the compression module owns their names and
// the codecs.
constexpr long CompressionNone = 1;
// Gzip and Z are the two numbers treated as compressed on reading and writing; any other value
// except CompressionNone is refused when a file is read.
constexpr long CompressionGzip = 2;
constexpr long CompressionZ = 3;

// ---------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------

bool is_white(int c)
{
    // Used by the tokenizer, the value encoder and parse_unsigned alike, so form feed and vertical
    // tab count as blanks everywhere.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// ASCII case-insensitive prefix test: "kov_Title" has the prefix "KOV_".
bool has_prefix_nocase(std::string_view key, std::string_view prefix)
{
    if (key.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(key[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Exact and case-sensitive, unlike has_prefix_nocase. So "kov_x" sorts first under
// compare_keys_view but is not treated as a "KOV_" key by lookup, ordered or kov_read_header.
bool has_kov_prefix(std::string_view key)
{
    return key.substr(0, 4) == KovPrefix;
}

// Appends strerror(errno). flush_data_block sets errno to EOVERFLOW itself before calling it for
// an overflow.
void print_system_error(const char* text)
{
    std::fprintf(stderr, "%s: %s\n", text, std::strerror(errno));
}

// Missing result pointers end the process, because there would be no place to report the error.
void check_status_pointers(const int* pErrorValue, const int* pstatus, const char* routine)
{
    if (!pErrorValue || !pstatus) {
        std::fprintf(stderr, "ERROR: %s: NULL error or status pointer\n", routine);
        std::exit(EXIT_FAILURE);
    }
}

// Overflow-checked arithmetic for every size taken from a file or a caller.
bool mul_overflow(std::uint64_t a, std::uint64_t b, std::uint64_t* r)
{
    // Thin wrapper over the compiler builtin. The result is stored even when the product
    // overflows, and callers then discard it.
    return __builtin_mul_overflow(a, b, r);
}
bool add_overflow(std::uint64_t a, std::uint64_t b, std::uint64_t* r)
{
    return __builtin_add_overflow(a, b, r);
}

// Rounds n up to a multiple of boundary; false on overflow.
bool round_up(std::uint64_t n, std::uint64_t boundary, std::uint64_t* r)
{
    // A boundary of 0 or 1 leaves n as it is. For n = 1000 and boundary 512 the rest is 488, and
    // 24 is added to give 1024.
    if (boundary <= 1) {
        *r = n;
        return true;
    }
    std::uint64_t rest = n % boundary;
    if (rest == 0) {
        *r = n;
        return true;
    }
    return !add_overflow(n, boundary - rest, r);
}

// A whole unsigned decimal number with optional surrounding white space (the values of the
// file-describing keys, e.g. the blank-padded "KOV_DataBlocks").
bool parse_unsigned(const std::string& text, std::uint64_t* value)
{
    // Examples: "  12 " gives 12. An empty string, "1 2", "-1", "0x10" and any number above 2^64 -
    // 1 are refused, and *value stays unchanged.
    std::size_t i = 0;
    while (i < text.size() && is_white(text[i])) ++i;
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    std::uint64_t v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        // Each digit is applied as v * 10 + d, both steps overflow-checked, so a long digit string
        // fails instead of wrapping.
        if (mul_overflow(v, 10, &v) || add_overflow(v, std::uint64_t(text[i] - '0'), &v))
            return false;
        ++i;
    }
    while (i < text.size() && is_white(text[i])) ++i;
    if (i != text.size()) return false;
    *value = v;
    return true;
}

// Header values are numeric expressions (num_str2long, num_str2double); only white space may
// follow the expression.
template <typename T>
bool eval_number(const std::string& text, T (*evaluate)(const char*, const char**, int*), T* value)
{
    // A null tail means the evaluator did not report where it stopped; the value is then accepted
    // without a trailing check.
    int err = NumSuccess;
    const char* tail = nullptr;
    T v = evaluate(text.c_str(), &tail, &err);
    if (err != NumSuccess) return false;
    if (tail)
        while (*tail)
            if (!is_white(static_cast<unsigned char>(*tail++))) return false;
    *value = v;
    return true;
}

// Used for Dim_ values and other integer keys; a numeric expression is allowed, not only digits.
bool eval_long(const std::string& text, long* value)
{
    return eval_number(text, &num_str2long, value);
}

// Decimal text of a signed long, for keys and values.
std::string format_long(long v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld", v);
    return buf;
}

std::string format_u64(std::uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Key comparison
// ---------------------------------------------------------------------------------------------

// Continuation depth of a key: 0 without "~", the positive number after the first "~", or -1.
long continuation_depth(std::string_view key, std::size_t* cut)
{
    // Examples: "Title" gives 0 with cut 5; "Title~3" gives 3 with cut 5. "Title~", "Title~0" and
    // "Title~x" give -1 and leave the whole key as the base.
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
        // Stops before depth * 10 + 9 could pass LONG_MAX, so an oversized suffix reads as
        // unreadable instead of overflowing.
        if (depth > (LONG_MAX - 9) / 10) {
            *cut = key.size();
            return -1;
        }
        depth = depth * 10 + (c - '0');
    }
    // "~0" and "~000" are not continuation keys; depth 1 is the first piece after the base.
    if (depth <= 0) {
        *cut = key.size();
        return -1;
    }
    *cut = t;
    return depth;
}

// Depth only, for callers that need no base length.
long continuation_depth(std::string_view key)
{
    std::size_t cut = 0;
    return continuation_depth(key, &cut);
}

// The printable non-blank characters of the first 64 characters, upper case if asked.
std::size_t reduce_key(std::string_view key, bool upper, char* out)
{
    // At most KovMaxKeyLen input characters are looked at, so out needs KovMaxKeyLen bytes. "Dim
    // 1" reduces to "Dim1", or "DIM1" in upper case, so blanks never separate keys.
    std::size_t n = 0;
    std::size_t len = std::min<std::size_t>(key.size(), KovMaxKeyLen);
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (!std::isgraph(c)) continue;
        out[n++] = static_cast<char>(upper ? std::toupper(c) : c);
    }
    return n;
}

// Maps std::string_view::compare results to -1, 0 or 1.
int compare_bytes(std::string_view a, std::string_view b)
{
    int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// An optional sign is taken off and leading zeros are stripped, and the digit strings are
// left-padded with "0" to equal length. "+007" against "12" compares "07" with "12" and gives -1.
// Between negatives the result is reversed, so -3 sorts after -12. Non-digit characters still
// compare as bytes.
int compare_numeric(std::string_view a, std::string_view b)
{
    auto split = [](std::string_view s, bool* negative) {
        *negative = false;
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            *negative = s[0] == '-';
            s.remove_prefix(1);
        }
        std::size_t z = 0;
        while (z < s.size() && s[z] == '0') ++z;
        s.remove_prefix(z);
        // An all-zero or empty number becomes "0", so "000" and "0" are equal. "-0" still counts
        // as negative and sorts before "0".
        return s.empty() ? std::string_view("0") : s;
    };
    bool na = false, nb = false;
    std::string_view da = split(a, &na), db = split(b, &nb);
    if (na != nb) return na ? -1 : 1;
    int r;
    if (da.size() != db.size()) {
        // Padding the shorter with "0" on the left compares "0" against the longer's digits.
        std::string pa(std::max(da.size(), db.size()) - da.size(), '0');
        std::string pb(std::max(da.size(), db.size()) - db.size(), '0');
        pa += da;
        pb += db;
        r = compare_bytes(pa, pb);
    } else {
        r = compare_bytes(da, db);
    }
    return na ? -r : r;
}

// Key order used for every list. Keys with the "KOV_" prefix (any case) come first. Next come the
// reduced bases: mode 0 is case-sensitive, mode 1 upper case, mode 2 numeric. Equal bases fall
// back to the continuation depth. Any other mode ends the process.
int compare_keys_view(std::string_view key1, std::string_view key2, int sortmode)
{
    bool p1 = has_prefix_nocase(key1, KovPrefix), p2 = has_prefix_nocase(key2, KovPrefix);
    // "KOV_DataBlocks" sorts before "Dim_1" whatever the letters that follow.
    if (p1 != p2) return p1 ? -1 : 1;
    std::size_t cut1 = 0, cut2 = 0;
    long d1 = continuation_depth(key1, &cut1);
    long d2 = continuation_depth(key2, &cut2);
    char r1[KovMaxKeyLen], r2[KovMaxKeyLen];
    int r;
    switch (sortmode) {
    case 0:
    case 1: {
        std::size_t n1 = reduce_key(key1.substr(0, cut1), sortmode == 1, r1);
        std::size_t n2 = reduce_key(key2.substr(0, cut2), sortmode == 1, r2);
        r = compare_bytes({r1, n1}, {r2, n2});
        break;
    }
    case 2: {
        std::size_t n1 = reduce_key(key1.substr(0, cut1), true, r1);
        std::size_t n2 = reduce_key(key2.substr(0, cut2), true, r2);
        r = compare_numeric({r1, n1}, {r2, n2});
        break;
    }
    default:
        std::fprintf(stderr, "ERROR: Unknown sortmode\n");
        std::exit(EXIT_FAILURE);
    }
    if (r != 0) return r;
    // Equal bases: the plain key comes first and continuation pieces follow by depth. This keeps
    // "Title", "Title~1", "Title~2" adjacent, which update_string and insert_string rely on. A key
    // with an unreadable suffix comes last.
    if (d1 == d2) return 0;
    if (d1 < 0) return 1;
    if (d2 < 0) return -1;
    return d1 < d2 ? -1 : 1;
}

// Case and blanks are ignored, so "Dim_1" and "dim 1" are the same symbol. insert_symbol replaces
// only the value, so the first spelling stays.
bool same_key(std::string_view a, std::string_view b)
{
    return compare_keys_view(a, b, 1) == 0;
}

// Only a warning: the routines that store a key cut it to KovMaxKeyLen themselves. The length is
// printed twice, once as size_t and once as unsigned long.
void warn_long_key(std::string_view key, bool symbol_search)
{
    if (key.size() <= KovMaxKeyLen) return;
    std::string k(key);
    std::fprintf(stderr,
                 symbol_search ? "\nWARNING (search_symbol): The length %zu | %lu of %10s... "
                                 "exceeds %d\n"
                               : "\nWARNING: The length %zu | %lu of %10s... exceeds %d\n",
                 key.size(), static_cast<unsigned long>(key.size()), k.c_str(), KovMaxKeyLen);
}

// ---------------------------------------------------------------------------------------------
// Symbols
// ---------------------------------------------------------------------------------------------

SymbolList::iterator find_symbol(SymbolList& list, std::string_view key)
{
    // Format keys are linked at the head out of sort order, so equality is searched in full.
    for (auto it = list.begin(); it != list.end(); ++it)
        if (same_key(it->Key, key)) return it;
    return list.end();
}

// Returns the stored element. An existing key (same_key) gets the new value and keeps its spelling
// and file positions. A new key, cut to KovMaxKeyLen, goes before the first key that sorts above
// it. Both the search and the insert walk the list linearly.
SElement& insert_symbol(DBlock& block, std::string_view key, std::string value)
{
    SymbolList& list = block.Symbols;
    auto found = find_symbol(list, key);
    if (found != list.end()) {
        found->Value = std::move(value);
        found->ValLen =
            static_cast<std::uint16_t>(std::min<std::size_t>(found->Value.size(), 0xFFFF));
        // The decoded text no longer matches, and search_string rebuilds it on demand.
        found->HasString = false;
        found->String.clear();
        return *found;
    }
    warn_long_key(key, false);
    auto pos = list.begin();
    while (pos != list.end() && compare_keys_view(pos->Key, key, 1) < 0) ++pos;
    SElement e;
    e.Key = std::string(key.substr(0, KovMaxKeyLen));
    e.KeyLen = static_cast<std::uint16_t>(e.Key.size());
    e.Value = std::move(value);
    // ValLen is clipped at 0xFFFF for its 16-bit field; Value keeps its full length.
    e.ValLen = static_cast<std::uint16_t>(std::min<std::size_t>(e.Value.size(), 0xFFFF));
    return *list.insert(pos, std::move(e));
}

// Format keys are written first: linked at the head, replacing an equal key.
void insert_symbol_root(DBlock& block, std::string_view key, std::string value)
{
    // Removes any equal key, then pushes the new one to the front. sync_data_block inserts
    // HeaderSize, BlockBoundary, DataBlocks and then DataFormatVersion. The last pushed ends up
    // first, so the general header is written DataFormatVersion, DataBlocks, BlockBoundary,
    // HeaderSize.
    auto found = find_symbol(block.Symbols, key);
    if (found != block.Symbols.end()) block.Symbols.erase(found);
    SElement e;
    e.Key = std::string(key.substr(0, KovMaxKeyLen));
    e.KeyLen = static_cast<std::uint16_t>(e.Key.size());
    e.Value = std::move(value);
    e.ValLen = static_cast<std::uint16_t>(std::min<std::size_t>(e.Value.size(), 0xFFFF));
    block.Symbols.push_front(std::move(e));
}

// ---------------------------------------------------------------------------------------------
// Value encoding, decoding, continuation keys and line breaking
// ---------------------------------------------------------------------------------------------

constexpr std::size_t PieceLimit = 253;  // encoded characters per continuation piece
// The "\r\n" after a "\l" only makes the file readable and is dropped on decoding. Near the end of
// a piece it is left out, so the piece stays close to PieceLimit.
constexpr std::size_t PieceNoCrLf = 249; // from here a "\l" is not followed by CR LF

// Encodes characters of value from pos into one piece; *next receives the first character
// not encoded. The piece is quoted when white space or quotes at its ends would be lost.
std::string str2val(std::string_view value, std::size_t pos, std::size_t* next)
{
    // The limit is checked before each character, so an escape begun at 252 characters ends the
    // piece at 254. Quotes can add two more.
    std::string out;
    while (pos < value.size() && out.size() < PieceLimit) {
        char c = value[pos++];
        switch (c) {
        case '{':
            out += "\\(";
            break;
        case '}':
            out += "\\)";
            break;
        case ';':
            out += "\\:";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\r':
        case '\n':
            // A CR LF pair in the text becomes a single "\l", and decoding gives back a plain LF.
            if (c == '\r' && pos < value.size() && value[pos] == '\n') ++pos;
            out += "\\l";
            if (out.size() < PieceNoCrLf) out += "\r\n";
            break;
        default:
            out += c;
        }
    }
    *next = pos;
    // Quoting keeps what val2str would trim: an empty value is written as two quotes, and " a" as
    // a quoted " a". Quotes are also added when the piece begins or ends with a quote character.
    if (out.empty() || is_white(static_cast<unsigned char>(out.front())) ||
        is_white(static_cast<unsigned char>(out.back())) || out.front() == '"' || out.back() == '"')
        out = '"' + out + '"';
    return out;
}

// Decodes the file form of one value (one piece).
std::string val2str(std::string_view raw)
{
    // The leading blanks and one opening quote are skipped, and raw CR and LF are dropped.
    // Backslash escapes are decoded. Trailing blanks and one closing quote are then removed, but
    // never characters that came from escapes. For a quoted "a " the result is "a " with its
    // blank.
    std::size_t i = 0;
    while (i < raw.size() && is_white(static_cast<unsigned char>(raw[i]))) ++i;
    if (i < raw.size() && raw[i] == '"') ++i;
    std::string out;
    std::size_t kept = 0; // characters up to here came from escapes and are not trimmed
    while (i < raw.size()) {
        char c = raw[i++];
        if (c == '\r' || c == '\n') continue;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character is dropped.
        if (i == raw.size()) break;
        char e = raw[i++];
        switch (e) {
        // Backslash followed by a line end is a break made by breakval and yields nothing.
        case '\r':
            if (i < raw.size() && raw[i] == '\n') ++i;
            continue;
        case '\n':
            continue;
        case ':':
            out += ';';
            break;
        case ')':
            out += '}';
            break;
        case '(':
            out += '{';
            break;
        case 's':
            out += ' ';
            break;
        case 't':
            out += '\t';
            break;
        case 'f':
            out += '\f';
            break;
        case 'v':
            out += '\v';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 'l':
            out += '\n';
            break;
        // An unknown escape stands for its character, so a doubled backslash gives one backslash
        // and a backslash-quote gives a quote.
        default:
            out += e;
        }
        // Everything up to here came from escapes or lies between them, so trimming will not
        // remove it: "\s" survives as a trailing blank.
        kept = out.size();
    }
    while (out.size() > kept && is_white(static_cast<unsigned char>(out.back()))) out.pop_back();
    if (out.size() > kept && out.back() == '"') out.pop_back();
    return out;
}

// Breaks an encoded piece into lines of at most width characters (first line after
// "key = "), each but the last ended by a backslash and CR LF.
std::string breakval(std::string_view piece, std::size_t keylen, long width)
{
    // With no width limit the piece is returned as encoded, its "\l\r\n" line ends included.
    if (width <= 0) return std::string(piece);
    // Raw line ends and existing backslash line ends go first.
    std::string s;
    // Raw line ends and backslash line ends are removed first. A piece that was broken before is
    // broken anew, and "\l\r\n" shrinks to "\l".
    for (std::size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '\\' && i + 1 < piece.size()) {
            char e = piece[i + 1];
            if (e == '\r' || e == '\n') {
                ++i;
                continue;
            }
            s += c;
            s += e;
            ++i;
            continue;
        }
        s += c;
    }
    const std::size_t W = static_cast<std::size_t>(width);
    // A line too narrow for "key = " gets no breaks at all.
    if (W < keylen + 3) return s;
    // The first line holds the width minus "key = " minus one column for the trailing backslash.
    // For width 80 and key "Title" that is 80 - 3 - 5 - 1 = 71 characters; later lines get 79.
    std::size_t first = W >= keylen + 3 + 1 + 1 ? W - 3 - keylen - 1 : 1;
    first = std::max<std::size_t>(first, 1);
    const std::size_t further = W > 1 ? W - 1 : std::numeric_limits<std::size_t>::max();
    // Which characters start an escape pair.
    std::vector<bool> pair_start(s.size(), false);
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == '\\') {
            pair_start[i] = true;
            ++i;
        }
    std::string out;
    std::size_t pos = 0;
    std::size_t limit = first;
    // The last line needs no backslash, so it may be one character longer than the limit.
    while (s.size() - pos > limit + 1) {
        std::size_t end = pos + limit; // exclusive
        // A line would end on the backslash of a pair: it stops one character earlier and the pair
        // moves to the next line.
        if (pair_start[end - 1]) --end;
        // After the last blank within the limit, unless that leaves nothing on the line.
        for (std::size_t j = end; j > pos + 1; --j)
            if (s[j - 1] == ' ' && !(j >= 2 && pair_start[j - 2])) {
                end = j;
                break;
            }
        // Only reached with a limit of 1 and a pair at the start: the pair is written whole so
        // that the loop moves on.
        if (end == pos) end = pos + std::min<std::size_t>(2, s.size() - pos); // lone pair
        out.append(s, pos, end - pos);
        out += "\\\r\n";
        pos = end;
        limit = further;
    }
    out.append(s, pos, std::string::npos);
    return out;
}

// The key of continuation piece depth, or false if it cannot be formed.
bool continuation_key(std::string_view key, long depth, std::string* out)
{
    // Depth 0 is the key itself; "Title" at depth 2 becomes "Title~2". A key that already holds
    // "~", or a piece key longer than KovMaxKeyLen, cannot be continued, and insert_string then
    // fails.
    if (depth == 0) {
        *out = std::string(key);
        return true;
    }
    if (key.find('~') != std::string_view::npos) return false;
    std::string k = std::string(key) + "~" + format_long(depth);
    if (k.size() > KovMaxKeyLen) return false;
    *out = std::move(k);
    return true;
}

// Compares the part before a valid "~n" with base, ignoring case and blanks.
bool same_base(std::string_view key, std::string_view base)
{
    std::size_t cut = 0;
    continuation_depth(key, &cut);
    return compare_keys_view(key.substr(0, cut), base, 1) == 0;
}

// Rebuilds the decoded String of a key from its pieces; returns the symbol after the last.
SymbolList::iterator update_string(SymbolList& list, SymbolList::iterator sym)
{
    // Decodes this piece and appends the pieces that follow in list order, while each has the next
    // depth on the same base. The sort order puts "Title~1" directly after "Title", before
    // "Title2". A gap such as Title, Title~2 ends the text after Title.
    std::string text = val2str(sym->Value);
    std::size_t cut = 0;
    long base_depth = continuation_depth(sym->Key, &cut);
    std::string_view base = std::string_view(sym->Key).substr(0, cut);
    auto next = std::next(sym);
    // Starting on a continuation key continues from its own depth.
    long depth = base_depth > 0 ? base_depth : 0;
    while (next != list.end()) {
        if (continuation_depth(next->Key) != depth + 1 || !same_base(next->Key, base)) break;
        text += val2str(next->Value);
        ++depth;
        ++next;
    }
    sym->String = std::move(text);
    sym->HasString = true;
    return next;
}

// The decoded text is built lazily on the first lookup and stays cached until the value changes.
SElement* search_string(DBlock& block, std::string_view key)
{
    warn_long_key(key, true);
    auto it = find_symbol(block.Symbols, key);
    if (it == block.Symbols.end()) return nullptr;
    if (!it->HasString) update_string(block.Symbols, it);
    return &*it;
}

// Keys are written as they are: characters the reader takes for syntax would break the header,
// and a "#" at the start of a line turns the entry into a comment.
bool writable_key(std::string_view key)
{
    // A leading "#" would make the reader skip the entry as a comment.
    if (key.empty() || key.front() == '#') return false;
    // The six-character view includes the NUL byte, so "=", ";", "}", CR, LF and NUL are all
    // refused; "a=b" cannot be a key.
    return key.find_first_of(std::string_view("=;}\r\n\0", 6)) == std::string_view::npos;
}

// Stores a value with continuation keys and line breaking; false if the key cannot be written
// or the value needs more continuation keys than can be formed.
bool insert_string(DBlock& block, std::string_view BaseKey, std::string_view String)
{
    // Splits the text into pieces of about PieceLimit encoded characters. Each piece is stored
    // under "key", "key~1", "key~2" and so on. The full text is cached in the base, and pieces
    // left over from a longer earlier value are removed.
    if (!writable_key(BaseKey)) return false;
    std::size_t pos = 0;
    long depth = 0;
    SElement* base = nullptr;
    std::string last_key;
    // A do-while, so an empty text still stores one piece, the quoted empty value.
    do {
        std::string key;
        if (!continuation_key(BaseKey, depth, &key)) return false;
        std::size_t next = 0;
        std::string piece = str2val(String, pos, &next);
        // The line width is measured with the key of this piece, which is longer than the base key
        // from depth 1 on.
        if (kov.MaxLineWidth > 0) piece = breakval(piece, key.size(), kov.MaxLineWidth);
        SElement& e = insert_symbol(block, key, std::move(piece));
        // The address stays valid through later inserts because the symbols are a std::list.
        if (depth == 0) base = &e;
        last_key = e.Key;
        pos = next;
        ++depth;
    } while (pos < String.size());
    // The base gets the original text directly, so no decoding of the pieces is needed.
    base->String = std::string(String);
    base->HasString = true;
    // Pieces of an earlier, longer value.
    auto last = find_symbol(block.Symbols, last_key);
    auto it = std::next(last);
    std::size_t cut = 0;
    continuation_depth(BaseKey, &cut);
    while (it != block.Symbols.end() && continuation_depth(it->Key) > 0 &&
           same_base(it->Key, BaseKey.substr(0, cut)))
        it = block.Symbols.erase(it);
    return true;
}

// Removes a key and its continuation keys; false if the key is absent.
bool remove_string(DBlock& block, std::string_view key)
{
    // The base and its continuation pieces are removed together; they are adjacent by the sort
    // order.
    auto it = find_symbol(block.Symbols, key);
    if (it == block.Symbols.end()) return false;
    it = block.Symbols.erase(it);
    while (it != block.Symbols.end() && continuation_depth(it->Key) > 0 && same_base(it->Key, key))
        it = block.Symbols.erase(it);
    return true;
}

} // namespace

// =============================================================================================
// Data types, byte order and value conversion
// =============================================================================================

namespace {

// A row of the data type table, indexed by the data type number. It holds three accepted names,
// the stored item size and the matching machine type.
struct DataTypeRow {
    const char* Name;
    const char* Alias;
    const char* Alias2;
    std::size_t Bytes;
    long MachineType;
};

// The VAX and Convex rows have sizes but no machine type, so their arrays can be sized but not
// converted. Numbers 11 and 12 are unassigned.
constexpr std::array<DataTypeRow, 17> DataTypes = {{
    {"Invalid", "Invalid", "Invalid", 0, MInvalid},
    {"UnsignedByte", "Unsigned8", "UnsignedByte", 1, MUnsignedChar},
    {"SignedByte", "Signed8", "SignedByte", 1, MChar},
    {"UnsignedShort", "Unsigned16", "UnsignedShort", 2, MUnsignedShort},
    {"SignedShort", "Signed16", "SignedShort", 2, MShort},
    {"UnsignedInteger", "Unsigned32", "UnsignedLong", 4, MUnsignedInteger},
    {"SignedInteger", "Signed32", "SignedLong", 4, MInteger},
    {"Unsigned64", "Unsigned64", "Unsigned64", 8, MUnsignedLong},
    {"Signed64", "Signed64", "Signed64", 8, MLong},
    {"FloatValue", "FloatIEEE32", "Float", 4, MFloat},
    {"DoubleValue", "DoubleIEEE64", "DoubleValue", 8, MDouble},
    {"UnAssigned", "UnAssigned", "UnAssigned", 0, MInvalid},
    {"UnAssigned", "UnAssigned", "UnAssigned", 0, MInvalid},
    {"FloatVAX32", "FloatVAX32", "FloatVAX32", 4, MInvalid},
    {"DoubleVAX64", "DoubleVAX64", "DoubleVAX64", 8, MInvalid},
    {"FloatConvex32", "FloatConvex32", "FloatConvex32", 4, MInvalid},
    {"DoubleConvex64", "DoubleConvex64", "DoubleConvex64", 8, MInvalid},
}};
// Ties the table length to the last data type number, so the indices and the enumeration cannot
// drift apart.
static_assert(DataTypes.size() == DoubleConvex64 + 1);

// A machine type's name and its size on this platform.
struct MachineTypeRow {
    const char* Name;
    std::size_t Bytes;
};

// Indexed by machine type number; the sizes come from sizeof, so "long" is 4 or 8 bytes depending
// on the platform.
constexpr std::array<MachineTypeRow, 11> MachineTypes = {{
    {"Invalid", 0},
    {"unsigned char", sizeof(unsigned char)},
    {"char", sizeof(char)},
    {"unsigned short", sizeof(unsigned short)},
    {"short", sizeof(short)},
    {"unsigned int", sizeof(unsigned int)},
    {"int", sizeof(int)},
    {"unsigned long", sizeof(unsigned long)},
    {"long", sizeof(long)},
    {"float", sizeof(float)},
    {"double", sizeof(double)},
}};
static_assert(MachineTypes.size() == MDouble + 1);

// Indexed by byte order number. kov_string2byteorder accepts all four names, while
// kov_byteorder2string names only numbers up to HighByteFirst.
constexpr std::array<const char*, 4> ByteOrderNames = {"Invalid", "LowByteFirst", "HighByteFirst",
                                                       "FixedByteOrder"};

// Converts every element with the rule of the destination type. Widening conversions run from
// the last element to the first so that dest may overlap src.
template <typename D, typename S, typename F>
void convert_array(void* dest, const void* src, std::size_t n, F rule)
{
    // Elements go through memcpy, so the buffers need no alignment and no type punning takes
    // place.
    auto* d = static_cast<unsigned char*>(dest);
    const auto* s = static_cast<const unsigned char*>(src);
    if (dest != src) {
        // Distinct buffers: a plain loop the compiler can vectorise.
        for (std::size_t i = 0; i < n; ++i) {
            S x;
            std::memcpy(&x, s + i * sizeof(S), sizeof(S));
            D y = rule(x);
            std::memcpy(d + i * sizeof(D), &y, sizeof(D));
        }
    } else if (sizeof(D) > sizeof(S)) {
        for (std::size_t i = n; i-- > 0;) {
            S x;
            std::memcpy(&x, s + i * sizeof(S), sizeof(S));
            D y = rule(x);
            std::memcpy(d + i * sizeof(D), &y, sizeof(D));
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            S x;
            std::memcpy(&x, s + i * sizeof(S), sizeof(S));
            D y = rule(x);
            std::memcpy(d + i * sizeof(D), &y, sizeof(D));
        }
    }
}

// floor(x + 0.5 + o) clipped to [lo, hi]; NaN gives 0 (a cast of NaN is undefined).
template <typename D> D round_clip(double v)
{
    // The caller has already added 0.5 and the offset, so the floor rounds half up: 2.5 gives 3,
    // and -2.5 gives -2. Values past the range of D are clipped to it.
    if (std::isnan(v)) return 0;
    v = std::floor(v);
    constexpr double lo = static_cast<double>(std::numeric_limits<D>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<D>::max());
    // For long, the limit as a double is 2^63, which long cannot hold, so every value at or above
    // it is clipped before the cast.
    if (v <= lo) return std::numeric_limits<D>::min();
    if (v >= hi) return std::numeric_limits<D>::max();
    return static_cast<D>(v);
}

// Conversion rule chosen by destination type. Floating destinations add the offset. Integer
// destinations round floating sources half up and clip them. Integer sources are clipped for
// unsigned short and wrap for the signed types.
template <typename D, typename S>
void convert_to(void* dest, const void* src, long o, std::size_t n)
{
    constexpr bool floating = std::is_floating_point_v<S>;
    if constexpr (std::is_same_v<D, double>) {
        // The offset is added in double after the source is widened.
        const double od = static_cast<double>(o);
        convert_array<D, S>(dest, src, n, [od](S x) { return static_cast<double>(x) + od; });
    } else if constexpr (std::is_same_v<D, float>) {
        // The source is converted to float first and the offset added in float, so large integers
        // lose digits beyond float precision.
        const float of = static_cast<float>(o);
        convert_array<D, S>(dest, src, n, [of](S x) { return static_cast<float>(x) + of; });
    } else if constexpr (std::is_same_v<D, unsigned short>) {
        // Floating sources are rounded half up and clipped to 0 to 65535.
        if constexpr (floating) {
            const double od = static_cast<double>(o);
            convert_array<D, S>(dest, src, n, [od](S x) {
                return round_clip<unsigned short>(static_cast<double>(x) + 0.5 + od);
            });
        } else {
            // Integer source plus offset in 128 bits cannot overflow even for unsigned long; the
            // sum is then clipped, so 70000 gives 65535 and -5 gives 0.
            convert_array<D, S>(dest, src, n, [o](S x) {
                __int128 v = static_cast<__int128>(x) + o;
                return static_cast<unsigned short>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
            });
        }
    } else {
        // short, int, long: the offset first narrowed to the destination width; integer
        // sources wrap, floating sources are rounded half up and clipped.
        using U = std::make_unsigned_t<D>;
        // The offset is first narrowed modulo the destination width: 70000 becomes 4464 for short.
        const D on = static_cast<D>(o);
        if constexpr (floating) {
            const double od = static_cast<double>(on);
            convert_array<D, S>(dest, src, n, [od](S x) {
                return round_clip<D>(static_cast<double>(x) + 0.5 + od);
            });
        } else {
            // Integer sources wrap: int 40000 stored as short becomes -25536.
            convert_array<D, S>(dest, src, n, [on](S x) {
                return static_cast<D>(static_cast<U>(static_cast<U>(on) + static_cast<U>(x)));
            });
        }
    }
}

// Dispatch on the source machine type; -1 for a type with no conversion.
template <typename D>
int convert_from(void* dest, const void* src, long o, long mtype_src, std::size_t n)
{
    switch (mtype_src) {
    case MUnsignedChar:
        convert_to<D, unsigned char>(dest, src, o, n);
        return 0;
    case MChar:
        convert_to<D, signed char>(dest, src, o, n);
        return 0;
    case MUnsignedShort:
        convert_to<D, unsigned short>(dest, src, o, n);
        return 0;
    case MShort:
        convert_to<D, short>(dest, src, o, n);
        return 0;
    case MUnsignedInteger:
        convert_to<D, unsigned int>(dest, src, o, n);
        return 0;
    case MInteger:
        convert_to<D, int>(dest, src, o, n);
        return 0;
    case MUnsignedLong:
        convert_to<D, unsigned long>(dest, src, o, n);
        return 0;
    case MLong:
        convert_to<D, long>(dest, src, o, n);
        return 0;
    case MFloat:
        convert_to<D, float>(dest, src, o, n);
        return 0;
    case MDouble:
        convert_to<D, double>(dest, src, o, n);
        return 0;
    default:
        return -1;
    }
}

} // namespace

// Numbers outside the table give "Invalid".
const char* kov_datatype2string(long n)
{
    if (n < 0 || n >= static_cast<long>(DataTypes.size())) return DataTypes[0].Name;
    return DataTypes[n].Name;
}

// Three passes: all main names, then all first aliases, then all second aliases, each compared
// without regard to case and blanks. The first match wins. "float" matches no main name or first
// alias and is found as the second alias "Float", giving FloatValue.
long kov_string2datatype(const char* text)
{
    if (!text) return InvalidDType;
    for (int table = 0; table < 3; ++table)
        for (std::size_t i = 0; i < DataTypes.size(); ++i) {
            const DataTypeRow& r = DataTypes[i];
            const char* name = table == 0 ? r.Name : (table == 1 ? r.Alias : r.Alias2);
            if (compare_keys_view(name, text, 1) == 0) return static_cast<long>(i);
        }
    return InvalidDType;
}

// Stored item size of a data type. The VAX and Convex types report their sizes although no
// conversion exists for them.
std::size_t kov_data_sizeof(long datatype)
{
    if (datatype < 1 || datatype >= static_cast<long>(DataTypes.size())) return 0;
    return DataTypes[datatype].Bytes;
}

// Item size of a machine type on this platform; 0 outside the table.
std::size_t kov_machine_sizeof(long mtype)
{
    if (mtype < 0 || mtype >= static_cast<long>(MachineTypes.size())) return 0;
    return MachineTypes[mtype].Bytes;
}

// MInvalid for numbers outside the table and for types with no machine equivalent.
long kov_datatype2machinetype(long datatype)
{
    if (datatype < 0 || datatype >= static_cast<long>(DataTypes.size())) return MInvalid;
    return DataTypes[datatype].MachineType;
}

long kov_machinetype2datatype(long mtype)
{
    // Data types 1 to 10 map to machine types 1 to 10 one to one.
    if (mtype < MUnsignedChar || mtype > MDouble) return InvalidDType;
    return mtype;
}

const char* kov_machinetype2string(long mtype)
{
    if (mtype < 0 || mtype >= static_cast<long>(MachineTypes.size())) return MachineTypes[0].Name;
    return MachineTypes[mtype].Name;
}

// Reads the first byte of a 16-bit one: it is 1 only on a little-endian machine.
long kov_byteorder()
{
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1 ? LowByteFirst : HighByteFirst;
}

// Numbers above HighByteFirst, FixedByteOrder included, are named "Invalid".
const char* kov_byteorder2string(long n)
{
    if (n < 0 || n > HighByteFirst) return ByteOrderNames[0];
    return ByteOrderNames[n];
}

// Case- and blank-insensitive match against all four names.
long kov_string2byteorder(const char* text)
{
    if (!text) return InvalidBOrder;
    for (std::size_t i = 0; i < ByteOrderNames.size(); ++i)
        if (compare_keys_view(ByteOrderNames[i], text, 1) == 0) return static_cast<long>(i);
    return InvalidBOrder;
}

namespace {
// n items of width sizeof(T) from s to d (which may be s), each reversed.
template <class T, class Swap>
void swap_items(unsigned char* d, const unsigned char* s, std::size_t n, Swap swap)
{
    // Each item is read whole before its swapped form is stored, so d may equal s.
    for (std::size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, s + sizeof(T) * i, sizeof(T));
        v = swap(v);
        std::memcpy(d + sizeof(T) * i, &v, sizeof(T));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The baseline instruction set has no byte shuffle; where the processor has one, items of 2,
// 4 or 8 bytes are swapped 32 bytes at a time. Returns the items done (d may be s: every
// piece is loaded before it is stored).
__attribute__((target("avx2"))) std::size_t swap_shuffled(unsigned char* d, const unsigned char* s,
                                                          std::size_t item, std::size_t n)
{
    // The shuffle works within each 16-byte half, so the mask indexes within a half. For 4-byte
    // items, byte 0 takes byte 3 and byte 5 takes byte 6, and byte 17 (1 in the second half) takes
    // byte 2.
    alignas(32) unsigned char order[32];
    for (std::size_t k = 0; k < 32; ++k)
        order[k] = static_cast<unsigned char>(k % 16 / item * item + item - 1 - k % item);
    const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(order));
    const std::size_t bytes = n * item;
    std::size_t k = 0;
    // Only whole 32-byte stretches are done here; the remainder is returned to the scalar loop.
    for (; k + 32 <= bytes; k += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), _mm256_shuffle_epi8(v, mask));
    }
    // Items done: every 32-byte stretch holds whole items because 2, 4 and 8 divide 32.
    return k / item;
}

std::size_t swap_fast(unsigned char* d, const unsigned char* s, std::size_t item, std::size_t n)
{
    // The processor test runs once, when the static is first initialised.
    static const bool shuffle = __builtin_cpu_supports("avx2");
    return shuffle ? swap_shuffled(d, s, item, n) : 0;
}
#else
// Without the vector path no items are done here, and kov_bswap swaps them all in the scalar loop.
std::size_t swap_fast(unsigned char*, const unsigned char*, std::size_t, std::size_t)
{
    return 0;
}
#endif
} // namespace

// Reverses the bytes of each of n items; dest may be src. Null pointers end the process with
// status 255. Items of 1 byte are left as they are.
void kov_bswap(void* dest, const void* src, std::size_t item, std::size_t n)
{
    if (!dest || !src) {
        std::fprintf(stderr, "SEVERE: kov_bswap: NULL pointer\n");
        std::exit(255);
    }
    auto* d = static_cast<unsigned char*>(dest);
    const auto* s = static_cast<const unsigned char*>(src);
    // The vector path takes whole 32-byte stretches, and the pointers and count are then moved
    // past them for the scalar remainder.
    if (item == 2 || item == 4 || item == 8) {
        const std::size_t done = swap_fast(d, s, item, n);
        d += done * item;
        s += done * item;
        n -= done;
    }
    switch (item) {
    case 2:
        return swap_items<std::uint16_t>(d, s, n,
                                         [](std::uint16_t v) { return __builtin_bswap16(v); });
    case 4:
        return swap_items<std::uint32_t>(d, s, n,
                                         [](std::uint32_t v) { return __builtin_bswap32(v); });
    case 8:
        return swap_items<std::uint64_t>(d, s, n,
                                         [](std::uint64_t v) { return __builtin_bswap64(v); });
    default:
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char* e = d + i * item;
            const unsigned char* f = s + i * item;
            // The same item is reversed in place; otherwise it is copied reversed.
            if (e == f) {
                std::reverse(e, e + item);
            } else {
                for (std::size_t k = 0; k < item; ++k) e[k] = f[item - 1 - k];
            }
        }
    }
}

// Supports six destination types: double, float, long, int, short and unsigned short. Any other
// destination, or a source outside the machine types, returns -1. The offset is added during the
// conversion.
int kov_machine2machine(void* dest, long mtype_dest, const void* src, long value_offset,
                        long mtype_src, std::size_t n)
{
    if (!dest || !src) {
        std::fprintf(stderr, "SEVERE: kov_machine2machine: NULL pointer\n");
        std::exit(255);
    }
    if (kov.Debug) {
        kov_showmachinetypes(1);
        std::printf("Conversion of %s to %s\n", kov_machinetype2string(mtype_src),
                    kov_machinetype2string(mtype_dest));
    }
    if (mtype_src <= MInvalid || mtype_src > MDouble) return -1;
    // Same type, same buffer and no offset: nothing needs to change.
    if (mtype_dest == mtype_src && dest == src && value_offset == 0) return 0;
    const char* name = nullptr;
    int r = -1;
    switch (mtype_dest) {
    case MDouble:
        name = "Convert2Double";
        r = convert_from<double>(dest, src, value_offset, mtype_src, n);
        break;
    case MFloat:
        name = "Convert2Float";
        r = convert_from<float>(dest, src, value_offset, mtype_src, n);
        break;
    case MLong:
        name = "Convert2Long";
        r = convert_from<long>(dest, src, value_offset, mtype_src, n);
        break;
    case MInteger:
        name = "Convert2Integer";
        r = convert_from<int>(dest, src, value_offset, mtype_src, n);
        break;
    case MShort:
        name = "Convert2Short";
        r = convert_from<short>(dest, src, value_offset, mtype_src, n);
        break;
    case MUnsignedShort:
        name = "Convert2UnsignedShort";
        r = convert_from<unsigned short>(dest, src, value_offset, mtype_src, n);
        break;
    default:
        return -1;
    }
    if (kov.Debug && name) std::printf("%s\n", name);
    return r;
}

// dim[0] is the count, followed by the sizes. A count of 0 or less gives 1. A size of 0 or less,
// or an overflowing product, gives 0. For {2, 3, 4} the result is 12.
long kov_dim_product(const long* dim)
{
    if (!dim) return 0;
    if (dim[0] <= 0) return 1;
    long p = 1;
    for (long i = 1; i <= dim[0]; ++i) {
        if (dim[i] <= 0) return 0;
        if (__builtin_mul_overflow(p, dim[i], &p)) return 0;
    }
    return p;
}

// Lists data types with their machine types; without full, types with no conversion are left out.
void kov_showdatatypes(int full)
{
    if (full) std::printf(" %15s               = %15s\n", "DataType", "MachineType");
    for (long i = 1; i < static_cast<long>(DataTypes.size()); ++i) {
        long m = DataTypes[i].MachineType;
        if (!full && m == MInvalid) continue;
        std::printf(" %15s (%5lu bytes) = %15s (%5lu bytes)\n", DataTypes[i].Name,
                    static_cast<unsigned long>(DataTypes[i].Bytes), kov_machinetype2string(m),
                    static_cast<unsigned long>(kov_machine_sizeof(m)));
    }
}

// Lists machine types 1 to MDouble with their data types and sizes.
void kov_showmachinetypes(int full)
{
    if (full) std::printf(" %15s               = %15s\n", "MachineType", "DataType");
    for (long m = 1; m <= MDouble; ++m) {
        long d = kov_machinetype2datatype(m);
        if (!full && d == InvalidDType) continue;
        std::printf(" %15s (%5lu bytes) = %15s (%5lu bytes)\n", kov_machinetype2string(m),
                    static_cast<unsigned long>(kov_machine_sizeof(m)), kov_datatype2string(d),
                    static_cast<unsigned long>(kov_data_sizeof(d)));
    }
}

// =============================================================================================
// Header tokenizer (byte level)
// =============================================================================================

namespace {

// Character reader that knows its file offset and the previous character (a "#" starts a
// comment only right after a line feed).
struct Reader {
    // The file offset is tracked by the reader itself. This makes positions exact without an
    // ftello after every character.
    std::FILE* f;
    std::uint64_t pos = 0;
    int last = -1;

    explicit Reader(std::FILE* file) : f(file)
    {
        off_t p = ftello(file);
        pos = p < 0 ? 0 : static_cast<std::uint64_t>(p);
    }
    int get()
    {
        // The unlocked call avoids taking the stream lock for every header character.
        int c = getc_unlocked(f);
        if (c != EOF) ++pos;
        last = c;
        return c;
    }
    // Seeking clears the previous character, so a "#" read first after a seek is not taken as a
    // comment.
    bool seek(std::uint64_t p)
    {
        if (p > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
        if (fseeko(f, static_cast<off_t>(p), SEEK_SET) != 0) return false;
        pos = p;
        last = -1;
        return true;
    }
};

// EOF is printed as a blank in error messages.
int shown(int c)
{
    return c == EOF ? ' ' : c;
}

// 0 after "}" followed by LF or CR LF, 1 for another character, -1 at end of file.
int check_end(Reader& r)
{
    // Reads at most two characters after the "}" of a header end.
    int c = r.get();
    if (c == '\n') return 0;
    if (c == EOF) return -1;
    if (c != '\r') return 1;
    c = r.get();
    if (c == '\n') return 0;
    return c == EOF ? -1 : 1;
}

// 0 if "{" follows (after at most one CR and one LF), -1 end of file, -2 NUL, 1 otherwise.
int check_start(Reader& r)
{
    // One CR and then one LF may come before the "{": "\r\n{" and "\n{" start a header, "\n\r{"
    // does not.
    int c = r.get();
    if (c == '\r') c = r.get();
    if (c == '\n') c = r.get();
    if (c == '{') return 0;
    if (c == EOF) return -1;
    if (c == 0) return -2;
    return 1;
}

// Reads the next key: 0 key read, 1 header end, -1 syntax error.
int get_key(Reader& r, std::string& key, std::uint64_t* key_pos, std::size_t* key_len)
{
    // Loops until a key with "=" or the header end is found; lines without "=" are skipped whole.
    for (;;) {
        int c;
        for (;;) {
            // The previous character is taken before reading, so "#" begins a comment only
            // directly after a line feed.
            int prev = r.last;
            c = r.get();
            if (c == '#' && prev == '\n') {
                do c = r.get();
                while (c != '\n' && c != EOF);
                if (c == EOF) break;
                continue;
            }
            // Blanks and ";" separators between entries are skipped.
            if (c == EOF || !(is_white(c) || c == ';')) break;
        }
        // A "}" outside a value ends the header only when a line end follows it; "}x" is a syntax
        // error.
        if (c == '}') {
            if (check_end(r) != 0) {
                std::fprintf(stderr,
                             "\nERROR: position %ld, end marker \xB4%c\xB4 not followed by eol\n",
                             static_cast<long>(r.pos - 1), '}');
                return -1;
            }
            return 1;
        }
        *key_pos = r.pos - 1;
        key.clear();
        std::size_t n = 0;
        bool last_white = false;
        bool restart = false;
        // Every white-space character in a key becomes one blank, without collapsing. Only the
        // first KovMaxKeyLen characters are kept, while n counts the full length.
        for (;;) {
            if (c == '=') break;
            // A line without "=" is silently ignored and the search starts again.
            if (c == '\r' || c == '\n' || c == ';') {
                restart = true; // a line without "=" is ignored
                break;
            }
            if (c == '}' || c == EOF || c == 0) {
                std::fprintf(stderr, "\nERROR: position %ld, '%c' read, separator '%c' not found\n",
                             static_cast<long>(r.pos - (c == EOF ? 0 : 1)), shown(c), '=');
                return -1;
            }
            last_white = is_white(c);
            if (n < KovMaxKeyLen) key.push_back(last_white ? ' ' : static_cast<char>(c));
            ++n;
            c = r.get();
        }
        if (restart) continue;
        // Only one trailing blank is removed, so "Title  =" leaves "Title ". Keys are compared
        // without blanks, so lookups still find it. When the key was cut, its last stored
        // character is not the one that was blank.
        if (last_white && n <= KovMaxKeyLen) {
            key.pop_back();
            --n;
        }
        *key_len = n;
        return 0;
    }
}

// Reads the value after "=": 0, or -1 on a syntax error.
int get_val(Reader& r, std::string& val, std::uint64_t* val_pos, std::size_t* val_len)
{
    // The value begins at the first non-blank after "="; *val_pos records that offset.
    int c;
    do c = r.get();
    while (c != EOF && is_white(c));
    *val_pos = r.pos - (c == EOF ? 0 : 1);
    val.clear();
    std::size_t n = 0;
    bool last_white = false;
    // The value runs to the next ";" and may span lines. Stored values escape ";" and "}", so only
    // EOF or NUL can end it early.
    for (;;) {
        if (c == ';') break;
        if (c == EOF || c == 0) {
            std::fprintf(stderr, "\nERROR: position %ld,'%c' read, terminator '%c' not found\n",
                         static_cast<long>(r.pos - (c == EOF ? 0 : 1)), shown(c), ';');
            return -1;
        }
        last_white = is_white(c);
        if (n < KovMaxValLen) val.push_back(static_cast<char>(c));
        ++n;
        c = r.get();
    }
    // As with keys, one trailing blank is removed; val2str trims the rest when the value is
    // decoded.
    if (last_white && n <= KovMaxValLen) {
        val.pop_back();
        --n;
    }
    *val_len = n;
    return 0;
}

// Reads entries into block; level 0 stops before the first key without the "KOV_" prefix,
// level 1 reads to the header end. 0, or -1 on a syntax error.
// Adds entries read from a file to the symbols of a block as insert_symbol would one by one
// (the first spelling of a key stays, the last value wins), but sorting once, so that a header
// of very many keys costs n log n rather than n squared.
void merge_symbols(DBlock& block, std::vector<SElement>& read)
{
    // The stable sort keeps the block's existing symbols before those read, and those read in file
    // order. The first of a group of equal keys keeps its spelling, and the last one read gives
    // the value: "Title = a;" followed by "TITLE = b;" gives key "Title" with value "b".
    std::vector<SElement> all;
    all.reserve(block.Symbols.size() + read.size());
    for (SElement& e : block.Symbols) all.push_back(std::move(e));
    for (SElement& e : read) all.push_back(std::move(e));
    std::stable_sort(all.begin(), all.end(), [](const SElement& a, const SElement& b) {
        return compare_keys_view(a.Key, b.Key, 1) < 0;
    });
    block.Symbols.clear();
    for (SElement& e : all) {
        // Equal keys are adjacent after the sort, so comparing with the last kept one finds every
        // duplicate.
        if (!block.Symbols.empty() && same_key(block.Symbols.back().Key, e.Key)) {
            SElement& kept = block.Symbols.back();
            kept.Value = std::move(e.Value);
            kept.KeyPos = e.KeyPos;
            kept.ValPos = e.ValPos;
            kept.KeyLen = e.KeyLen;
            kept.ValLen = e.ValLen;
            kept.HasString = false;
            kept.String.clear();
        } else {
            block.Symbols.push_back(std::move(e));
        }
    }
}

// Tokenizes entries until the header end and merges them into the block. At level 0 the first key
// without the "KOV_" prefix stops the reading, and the reader is put back at the start of that
// key.
int get_symbol_list(Reader& r, DBlock& block, int level)
{
    std::string key, val;
    std::vector<SElement> read;
    for (;;) {
        std::uint64_t key_pos = 0, val_pos = 0;
        std::size_t key_len = 0, val_len = 0;
        int k = get_key(r, key, &key_pos, &key_len);
        if (k < 0) return -1;
        if (k == 1) break;
        // The prefix is tested without regard to case here, unlike has_kov_prefix.
        if (level == 0 && !has_prefix_nocase(key, KovPrefix)) {
            if (!r.seek(key_pos)) return -1;
            break;
        }
        if (get_val(r, val, &val_pos, &val_len) < 0) return -1;
        SElement e;
        e.Key = key;
        e.Value = val;
        e.KeyPos = key_pos;
        e.ValPos = val_pos;
        e.KeyLen = static_cast<std::uint16_t>(std::min<std::size_t>(key_len, 0xFFFF));
        e.ValLen = static_cast<std::uint16_t>(std::min<std::size_t>(val_len, 0xFFFF));
        read.push_back(std::move(e));
    }
    merge_symbols(block, read);
    return 0;
}

// Positions the file just after the header end: 0, -1 not found, -2 seek error.
int search_end(Reader& r, std::uint64_t start, std::uint64_t block_boundary)
{
    // With a boundary below 4, the header end is found by scanning bytes from start for "}"
    // followed by a line end. Stored values escape "}", so their contents cannot end the search.
    if (block_boundary < 4) {
        if (!r.seek(start)) {
            print_system_error("search_end->fseek");
            return -2;
        }
        for (;;) {
            int c = r.get();
            if (c == EOF) return -1;
            if (c == '}') {
                int e = check_end(r);
                if (e == 0) return 0;
                if (e < 0) return -1;
            }
        }
    }
    // The end marker must fill the last four bytes of a boundary-sized stretch. With start 0 and
    // boundary 512, bytes 508 to 511 are tested, then 1020 to 1023, until a read fails at the file
    // end.
    for (std::uint64_t k = 1;; ++k) {
        std::uint64_t p = 0;
        // An overflowing offset ends the search as not found.
        if (mul_overflow(k, block_boundary, &p) || add_overflow(p, start, &p) || p < 4) return -1;
        p -= 4;
        if (!r.seek(p)) return -1;
        char buf[4];
        if (std::fread(buf, 1, 4, r.f) != 4) return -1;
        // fread bypasses Reader::get, so the position is set by hand.
        r.pos = p + 4;
        if (std::memcmp(buf, EndMarker, 4) == 0) return 0;
    }
}

// "<block key>.<chain key>", as "5.Image.Psd". This is the form written into KOV_DataBlockID and
// split again by locate_block.
std::string block_id(const DBlock& block)
{
    return block.BlockKey + "." + (block.Chain ? block.Chain->ChainKey : std::string());
}

std::string last_block_id(const DFile& file)
{
    return file.LastBlockInFile ? block_id(*file.LastBlockInFile) : std::string();
}

// Prints a framed message with the file name, the position in decimal and hexadecimal, and the id
// of the last block read.
void print_file_message(std::FILE* out, const DFile& file, std::uint64_t position, const char* text,
                        const char* kind)
{
    std::fprintf(out, "\n   %s FILE %s\n", "KOV", kind);
    std::fprintf(out, "   %s\n", text);
    std::fprintf(out, "   File name    : %s\n", file.Name.c_str());
    std::fprintf(out, "   File position: %lu (%#lx)\n", static_cast<unsigned long>(position),
                 static_cast<unsigned long>(position));
    if (file.LastBlockInFile)
        std::fprintf(out, "   Last block ID: %s\n", last_block_id(file).c_str());
    else
        std::fprintf(out, "   Last block ID: (no block read)\n");
    std::fprintf(out, "\n");
}

void print_file_error(std::FILE* out, const DFile& file, std::uint64_t position, const char* text)
{
    print_file_message(out, file, position, text, "ERROR");
}

void print_file_warning(std::FILE* out, const DFile& file, std::uint64_t position, const char* text)
{
    print_file_message(out, file, position, text, "WARNING");
}

// =============================================================================================
// Chains, blocks and the file table
// =============================================================================================

DChain* search_chain(DFile& file, std::string_view key)
{
    // Chains are few, so a linear search with case-insensitive keys is used.
    warn_long_key(key, false);
    for (DChain& c : file.ChainList)
        if (compare_keys_view(c.ChainKey, key, 1) == 0) return &c;
    return nullptr;
}

DBlock* search_block(DChain& chain, std::string_view key)
{
    warn_long_key(key, false);
    // Blocks are sorted numerically (mode 2), so the walk stops at the first greater key: "10"
    // after "9", not after "1".
    for (DBlock& b : chain.BlockList) {
        int r = compare_keys_view(b.BlockKey, key, 2);
        if (r == 0) return &b;
        if (r > 0) break;
    }
    return nullptr;
}

// Chains are kept sorted. A key above the current last is appended directly. Otherwise an existing
// chain with an equal key is returned, or the new one is inserted in order. The key is cut to
// KovMaxKeyLen, while ChainKeyLen keeps the original length up to 0xFFFF.
DChain& insert_data_chain(DFile& file, std::string_view key)
{
    // Keys above the last one are appended without a walk (chains created in sorted order).
    auto pos = file.ChainList.end();
    // Also true for an empty list, which then searches nothing and inserts at the front.
    if (file.ChainList.empty() || compare_keys_view(file.ChainList.back().ChainKey, key, 1) >= 0) {
        if (DChain* c = search_chain(file, key)) return *c;
        pos = file.ChainList.begin();
        while (pos != file.ChainList.end() && compare_keys_view(pos->ChainKey, key, 1) < 0) ++pos;
    }
    DChain c;
    c.ChainKey = std::string(key.substr(0, KovMaxKeyLen));
    c.ChainKeyLen = static_cast<std::uint16_t>(std::min<std::size_t>(key.size(), 0xFFFF));
    c.File = &file;
    return *file.ChainList.insert(pos, std::move(c));
}

// A new block linked in before pos.
DBlock& append_data_block(DChain& chain, std::string_view key, std::list<DBlock>::iterator pos)
{
    // Block keys are cut to KovMaxKeyLen like chain keys.
    DBlock b;
    b.BlockKey = std::string(key.substr(0, KovMaxKeyLen));
    b.BlockKeyLen = static_cast<std::uint16_t>(std::min<std::size_t>(key.size(), 0xFFFF));
    b.Chain = &chain;
    return *chain.BlockList.insert(pos, std::move(b));
}

// Returns the existing block for an equal key. This is how a repeated block id in a file, or a
// second write to the same number, reaches the same DBlock.
DBlock& insert_data_block(DChain& chain, std::string_view key)
{
    // Images usually arrive in ascending order: a key above the last one is appended without
    // walking the list (a BSL file brings as many blocks as its binary files hold frames).
    if (!chain.BlockList.empty() && compare_keys_view(chain.BlockList.back().BlockKey, key, 2) < 0)
        return append_data_block(chain, key, chain.BlockList.end());
    if (DBlock* b = search_block(chain, key)) return *b;
    auto pos = chain.BlockList.begin();
    while (pos != chain.BlockList.end() && compare_keys_view(pos->BlockKey, key, 2) < 0) ++pos;
    return append_data_block(chain, key, pos);
}

// The reference becomes invalid after this. The block is found by address because the list holds
// values.
void remove_data_block(DBlock& block)
{
    DChain& chain = *block.Chain;
    for (auto it = chain.BlockList.begin(); it != chain.BlockList.end(); ++it)
        if (&*it == &block) {
            chain.BlockList.erase(it);
            return;
        }
}

// Releases the loaded data of a block (the caller's buffer is only forgotten).
void release_data(DBlock& b)
{
    // The owned buffer is freed, and a caller's buffer is only forgotten. DataExternal is set so
    // that the next read goes back to the file.
    b.DataOwned.reset();
    b.Data = nullptr;
    b.DataBufferLen = 0;
    b.DataLen = 0;
    b.Flags.ExternalDataAlloc = false;
    b.DataByteOrder = 0;
    b.DataRasterConfiguration = 0;
    b.DataCompression = 0;
    b.DataType = 0;
    b.DataValueOffset = 0;
    b.Flags.DataExternal = true;
}

// Words of the default chain keys. Index 1 names the general chain, and index 2 starts the key of
// a data chain.
constexpr std::array<const char*, 3> ClassWords = {"Invalid", "General", "Image"};
constexpr std::array<const char*, 3> InstanceWords = {"Invalid", "Psd", "Error"};

// Chain key of a chain number: the general block's "KOV_DataKey-<n>" or the default.
bool chain_key(DFile& file, long DataChain, std::string* out)
{
    // Chain 0 is always the general chain "General".
    if (DataChain == 0) {
        *out = ClassWords[1];
        return true;
    }
    // Without a general block no chain key can be formed, and callers report MissingKeyDefinition.
    if (!file.GeneralBlock) return false;
    char key[40];
    std::snprintf(key, sizeof key, "KOV_DataKey-%u", static_cast<unsigned>(DataChain));
    if (SElement* s = search_string(*file.GeneralBlock, key)) {
        *out = s->String.substr(0, KovMaxKeyLen);
        return true;
    }
    // Absolute value computed in unsigned, so LONG_MIN does not overflow.
    unsigned long n = DataChain > 0 ? static_cast<unsigned long>(DataChain)
                                    : 0UL - static_cast<unsigned long>(DataChain);
    // A key found in the general block wins. Otherwise positive chains get "Image.Psd" and
    // negative ones "Image.Error", with ".n" added when the absolute value exceeds 1. Chain 1
    // gives "Image.Psd", chain -3 "Image.Error.3".
    std::string k = std::string(ClassWords[2]) + "." + InstanceWords[DataChain > 0 ? 1 : 2];
    if (n > 1) k += "." + format_u64(n);
    *out = k;
    return true;
}

// The general block is always "All"; data blocks are named by their decimal number.
std::string block_key(long DataNumber, long DataChain)
{
    return DataChain == 0 ? std::string("All") : format_long(DataNumber);
}

// Only checks the range, not whether the entry is in use.
bool valid_stream(int stream)
{
    return stream >= 0 && stream < KovMaxFiles;
}

// Closes the handle and drops everything of a table entry.
bool release_file(DFile& f)
{
    // The close result is reported, but the entry is reset in either case.
    bool ok = true;
    if (f.Channel && std::fclose(f.Channel) != 0) ok = false;
    f = DFile{};
    return ok;
}

// =============================================================================================
// Reading the general header and locating blocks
// =============================================================================================

// Directory part of a file name, "./" when it has none.
std::string directory_of(const std::string& name)
{
    // "data/a.kov" gives "data/"; a name without a slash gives "./".
    std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return "./";
    return name.substr(0, slash + 1);
}

// Binary file keys of a header; false (with a message) if the position is missing or bad.
bool take_binary_file_keys(DFile& file, DBlock& src, DBlock& dst)
{
    // A missing KOV_BinaryFileName is no error: the data then lies in the file itself. A missing
    // or unreadable position fails, while a missing size leaves 0, which open_binary_source reads
    // as no limit.
    SElement* name = search_string(src, "KOV_BinaryFileName");
    if (!name) return true;
    SElement* pos = search_string(src, "KOV_BinaryFilePosition");
    if (!pos) {
        std::fprintf(stderr, "ERROR: The key \"%s\" requires the key \"%s\"\n",
                     "KOV_BinaryFileName", "KOV_BinaryFilePosition");
        return false;
    }
    std::uint64_t p = 0, len = 0;
    if (!parse_unsigned(pos->String, &p)) return false;
    if (SElement* size = search_string(src, "KOV_BinaryFileSize"))
        if (!parse_unsigned(size->String, &len)) return false;
    dst.BinaryFileName = directory_of(file.Name) + name->String;
    dst.HasBinaryFile = true;
    dst.BinaryFilePos = p;
    dst.BinaryFileLen = len;
    return true;
}

// Product of the "Dim_" values of a header times the size of its data type (0 when it has
// no dimensions); false on unreadable values or overflow.
bool header_array_bytes(DBlock& src, std::uint64_t* bytes)
{
    // Multiplies Dim_1, Dim_2 and so on while they exist, stopping at the first missing one. The
    // type defaults to FloatValue. For Dim_1 = 100, Dim_2 = 50 and SignedShort the result is 5000
    // * 2 = 10000 bytes. Unlike read_dimensions, a size of 0 is accepted here.
    std::uint64_t n = 1;
    long count = 0;
    for (long i = 1; i <= KovMaxDimensions; ++i) {
        SElement* d = search_string(src, "Dim_" + format_long(i));
        if (!d) break;
        long v = 0;
        if (!eval_long(d->String, &v) || v < 0) return false;
        if (mul_overflow(n, static_cast<std::uint64_t>(v), &n)) return false;
        ++count;
    }
    long type = FloatValue;
    if (SElement* t = search_string(src, "DataType")) type = kov_string2datatype(t->String.c_str());
    if (count == 0) n = 0;
    return !mul_overflow(n, kov_data_sizeof(type), bytes);
}

// The binary section must start at a multiple of the block boundary, else the file is read
// with boundary 1.
void check_alignment(DFile& file, std::uint64_t binary_pos, std::uint64_t binary_len, bool general)
{
    // For a misaligned section the file drops to boundary 1 for good, so later headers are found
    // by a byte scan. An empty section gets no warning but still changes the boundary.
    if (file.BlockBoundary <= 1 || binary_pos % file.BlockBoundary == 0) return;
    if (binary_len != 0) {
        std::fprintf(stderr, "WARNING: The binary section of this block starts at position %lu.\n",
                     static_cast<unsigned long>(binary_pos));
        std::fprintf(stderr,
                     general ? "         This is not a multiple of the block boundary %lu.\n"
                             : "         This is not a multiple of the block boundary %lu\n",
                     static_cast<unsigned long>(file.BlockBoundary));
    }
    std::fprintf(stderr, "\nINFO: Reading the file %s with block boundary 1.\n\n",
                 file.Name.c_str());
    file.BlockBoundary = 1;
}

// Creates chain "General" with block "All" and the default KOV_DataKey-1 = "Image.Psd". For
// temporary files, or when no general header is wanted, it is marked internal so that it is never
// written.
DBlock& create_general_block(DFile& file)
{
    DChain& chain = insert_data_chain(file, ClassWords[1]);
    DBlock& g = insert_data_block(chain, "All");
    insert_symbol(g, "KOV_DataKey-1", "Image.Psd");
    file.GeneralBlock = &g;
    if (file.Flags.TemporaryFile || file.Flags.NoGeneralHeader) {
        g.Flags.InternalHeader = true;
        g.Flags.InternalData = true;
    }
    return g;
}

// 0, or -1 when the file cannot be read as a KOV file.
int read_general_block(DFile& file)
{
    // Reads the first header. It either becomes the general header, or the file turns out to have
    // none, in which case the first header is a data block to be located later.
    Reader r(file.Channel);
    if (!r.seek(0)) return -1;
    DBlock& g = *file.GeneralBlock;
    int start = check_start(r);
    // A file with no byte at all counts as a valid file without a general header.
    bool empty = start == -1 && r.pos == 0;
    if (!empty && start != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "This file is not a %s file", "KOV");
        print_file_error(stderr, file, r.pos, text);
        return -1;
    }
    if (!empty && get_symbol_list(r, g, 1) != 0) {
        print_file_error(stderr, file, r.pos, "Error reading header values");
        return -1;
    }
    // A first header without KOV_DataFormatVersion is a data block. With KOV_DataBlockID it is
    // version 2.0; without it, version 1.0 with boundary 1. The symbols read are discarded and the
    // file is rewound, so locate_block reads that header again as a block.
    if (empty || !search_string(g, "KOV_DataFormatVersion")) {
        file.Flags.NoGeneralHeader = true;
        if (empty || search_string(g, "KOV_DataBlockID")) {
            file.Version = {2, 0};
        } else {
            file.Version = {1, 0};
            file.BlockBoundary = 1;
        }
        // The first header is a data block: locate it again.
        g.Symbols.clear();
        insert_symbol(g, "KOV_DataKey-1", "Image.Psd");
        g.Flags.InternalHeader = true;
        g.Flags.InternalData = true;
        if (!r.seek(0)) return -1;
        return 0;
    }
    // A boundary given by the file replaces the default; 0 or unreadable text is an error.
    if (SElement* b = search_string(g, "KOV_BlockBoundary")) {
        std::uint64_t v = 0;
        if (!parse_unsigned(b->String, &v) || v == 0) {
            print_file_error(stderr, file, b->ValPos, "Error reading header values");
            return -1;
        }
        file.BlockBoundary = v;
    }
    std::uint64_t binary_len = 0;
    if (SElement* s = search_string(g, "KOV_BinarySize"))
        if (!parse_unsigned(s->String, &binary_len)) {
            print_file_error(stderr, file, s->ValPos, "Error reading header values");
            return -1;
        }
    if (search_string(g, "KOV_BinaryFileName") && !search_string(g, "KOV_BinaryFilePosition")) {
        std::fprintf(stderr, "ERROR: %s requires %s\n", "KOV_BinaryFileName",
                     "KOV_BinaryFilePosition");
        return -1;
    }
    if (!take_binary_file_keys(file, g, g)) return -1;
    // The end marker is searched on the boundary first and then byte by byte, which also covers
    // headers not padded to the boundary.
    if (search_end(r, 0, file.BlockBoundary) != 0 && search_end(r, 0, 1) != 0) {
        print_file_error(stderr, file, r.pos, "Header end marker not found");
        return -1;
    }
    g.TextPos = 0;
    // The header ends at the current position, and the binary section starts there.
    g.TextLen = r.pos;
    g.BinaryPos = r.pos;
    g.BinaryLen = binary_len;
    check_alignment(file, g.BinaryPos, binary_len, true);
    g.Flags.DiskBlockUsed = true;
    g.Flags.DiskBlockFixed = true;
    g.Flags.HeaderExternal = false;
    file.LastBlockInFile = &g;
    std::uint64_t end = 0;
    // The reader is moved past the general binary section, to where locate_block expects the first
    // data header.
    if (add_overflow(g.BinaryPos, g.BinaryLen, &end) || !r.seek(end)) {
        print_system_error("read_general_block->fseek");
        return -1;
    }
    return 0;
}

// 0 block located, 1 end of file, 2 stopped at a warning, -1 internal failure.
int locate_block(DFile& file, DBlock** pblock)
{
    // Starts where the previous block's binary section ended. Returns 1 at EOF. Returns 2, with a
    // warning, for anything else that is no header, and the file then opens with the blocks
    // located so far.
    Reader r(file.Channel);
    const std::uint64_t text_pos = r.pos;
    int start = check_start(r);
    if (start == -1) return 1;
    if (start != 0) {
        print_file_warning(stderr, file, text_pos, "Expecting EOF or header start");
        return 2;
    }
    DBlock scratch;
    // Version 1 headers are read whole because their id keys lack the "KOV_" prefix. Version 2
    // headers stop after the leading "KOV_" keys, which hold the id and size.
    const bool v1 = version_below(file.Version, 2, 0);
    if (get_symbol_list(r, scratch, v1 ? 1 : 0) != 0) {
        print_file_warning(stderr, file, r.pos,
                           v1 ? "Error reading header values V1.xx"
                              : "Error reading header values");
        return 2;
    }
    std::string id;
    // Id sources in order of preference: KOV_DataBlockID ("5.Image.Psd"), an "Image" key with the
    // block number, the number in HeaderID, and finally the sequence number. With a general header
    // the first block without an id gets NextSequenceNumber 2 - 1, so "1.Image.Psd".
    if (SElement* s = search_string(scratch, "KOV_DataBlockID")) {
        id = s->String;
    } else if (SElement* s = search_string(scratch, "Image")) {
        id = s->String + ".Image.Psd";
    } else if (SElement* s = search_string(scratch, "HeaderID")) {
        // HeaderID as sync_data_block writes it, "VK:000005:000000:000000", gives block 5: the
        // digits after the first colon.
        std::size_t colon = s->String.find(':');
        const char* p = colon == std::string::npos ? nullptr : s->String.c_str() + colon + 1;
        if (!p || !std::isdigit(static_cast<unsigned char>(*p))) {
            print_file_warning(stderr, file, text_pos, "Error reading V1.xx header id");
            return 2;
        }
        errno = 0;
        unsigned long n = std::strtoul(p, nullptr, 10);
        if (errno == ERANGE) {
            print_file_warning(stderr, file, text_pos, "Error reading V1.xx header id");
            return 2;
        }
        id = format_u64(n) + ".Image.Psd";
    } else {
        std::fprintf(stderr, "WARNING: Missing block ID, using sequence number\n");
        id = format_u64(file.NextSequenceNumber - 1) + ".Image.Psd";
    }
    // Split at the first dot: "5.Image.Psd" gives block "5" and chain "Image.Psd". An id without a
    // dot goes to the chain with the empty key.
    std::size_t dot = id.find('.');
    std::string bkey = id.substr(0, dot);
    std::string ckey = dot == std::string::npos ? std::string() : id.substr(dot + 1);

    std::uint64_t binary_len = 0;
    bool have_len = false;
    // The binary size comes from KOV_BinarySize, then "Size", and otherwise from the Dim_ values
    // and DataType.
    for (const char* k : {"KOV_BinarySize", "Size"})
        if (SElement* s = search_string(scratch, k)) {
            if (!parse_unsigned(s->String, &binary_len)) {
                print_file_warning(stderr, file, s->ValPos, "Error reading header values");
                return 2;
            }
            have_len = true;
            break;
        }
    if (!have_len && !header_array_bytes(scratch, &binary_len)) {
        print_file_warning(stderr, file, text_pos, "Error reading header values");
        return 2;
    }
    // Scratch block that only receives the binary file keys until the target block is known.
    DBlock located;
    if (search_string(scratch, "KOV_BinaryFileName") &&
        !search_string(scratch, "KOV_BinaryFilePosition")) {
        std::fprintf(stderr, "ERROR: The key \"%s\" requires the key \"%s\"\n",
                     "KOV_BinaryFileName", "KOV_BinaryFilePosition");
        print_file_warning(stderr, file, text_pos, "Missing binary file position");
        return 2;
    }
    if (!take_binary_file_keys(file, scratch, located)) {
        print_file_warning(stderr, file, text_pos, "Error reading header values");
        return 2;
    }
    if (search_end(r, text_pos, file.BlockBoundary) != 0 && search_end(r, text_pos, 1) != 0) {
        print_file_warning(stderr, file, r.pos, "Header end marker not found");
        return 2;
    }
    const std::uint64_t binary_pos = r.pos;
    check_alignment(file, binary_pos, binary_len, false);

    DBlock* block = nullptr;
    try {
        DChain& chain = insert_data_chain(file, ckey);
        block = &insert_data_block(chain, bkey);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // An id naming the general block or the active block would overwrite blocks in use, so the
    // location stops there.
    if (block == file.GeneralBlock || block == file.ActiveBlock) {
        print_file_warning(stderr, file, text_pos, "Error reading block id");
        return 2;
    }
    // A repeated id replaces the location found earlier, because insert_data_block returns the
    // existing block.
    block->Symbols.clear();
    release_data(*block);
    block->DataDim.clear();
    block->TextPos = text_pos;
    block->TextLen = binary_pos - text_pos;
    block->BinaryPos = binary_pos;
    block->BinaryLen = binary_len;
    block->BinaryFileName = located.BinaryFileName;
    block->HasBinaryFile = located.HasBinaryFile;
    // Without a separate file the array lies in this file, so the binary section also serves as
    // the source position and length.
    block->BinaryFilePos = located.HasBinaryFile ? located.BinaryFilePos : binary_pos;
    block->BinaryFileLen = located.HasBinaryFile ? located.BinaryFileLen : binary_len;
    block->Flags = DBFlags{};
    block->Flags.DiskBlockUsed = true;
    block->Flags.DiskBlockFixed = true;
    block->Flags.HeaderExternal = true;
    block->Flags.DataExternal = true;
    // Blocks are numbered in file order, and the last one located becomes the place after which
    // new blocks are appended.
    block->SequenceNumber = file.NextSequenceNumber++;
    file.LastBlockInFile = block;
    *pblock = block;
    std::uint64_t end = 0;
    // Seeking beyond the end is allowed; the next call then sees EOF and ends the location.
    if (add_overflow(binary_pos, binary_len, &end) || !r.seek(end)) {
        print_file_warning(stderr, file, binary_pos, "Cannot find start of next block");
        return 2;
    }
    return 0;
}

// Loads the header of a located block: 0, or -1.
int get_data_header(DFile& file, DBlock& block)
{
    // Loads the whole header of a located block from TextPos. Any error leaves the block without
    // symbols. Afterwards the header is marked loaded and unchanged.
    if (!block.Flags.HeaderExternal) return 0;
    if (!file.Channel) return -1;
    Reader r(file.Channel);
    if (!r.seek(block.TextPos)) {
        print_system_error("get_data_header->fseek");
        return -1;
    }
    if (check_start(r) != 0) {
        print_system_error("get_data_header->check_start");
        return -1;
    }
    block.Symbols.clear();
    if (get_symbol_list(r, block, 1) != 0) {
        print_system_error("get_data_header->get_symbol_list");
        block.Symbols.clear();
        return -1;
    }
    block.Flags.DiskBlockUsed = true;
    block.Flags.DiskBlockFixed = true;
    block.Flags.HeaderExternal = false;
    block.Flags.HeaderChanged = false;
    return 0;
}

} // namespace

// =============================================================================================
// Writing blocks
// =============================================================================================

namespace {

// Pattern match of the key order table: printable non-blank characters, upper case; a "*"
// skips up to the first character equal to the one after it.
bool keyorder_match(std::string_view key, std::string_view pattern)
{
    // Both strings are reduced to upper case without blanks. A "*" jumps to the first later
    // occurrence of the character that follows it, without retrying. "Dim_*" matches "dim_12", and
    // "A*BC" does not match "ABXBC" because only the first "B" is tried. A pattern without "*"
    // must match the whole key.
    char kb[KovMaxKeyLen], pb[KovMaxKeyLen];
    std::size_t kn = reduce_key(key, true, kb), pn = reduce_key(pattern, true, pb);
    std::size_t k = 0, p = 0;
    while (p < pn) {
        if (pb[p] == '*') {
            while (p < pn && pb[p] == '*') ++p;
            if (p == pn) return true;
            while (k < kn && kb[k] != pb[p]) ++k;
            if (k == kn) return false;
            continue;
        }
        if (k == kn || kb[k] != pb[p]) return false;
        ++k;
        ++p;
    }
    return k == kn;
}

// Write order: the leading run of "KOV_" keys, then each pattern of the key order table,
// then the rest, each group in list order.
template <typename List, typename KeyOf> auto ordered(List& list, KeyOf key_of, bool kov_first)
{
    // Builds the write order by pointers into the list; they stay valid while no element is
    // removed. The Read flags mark elements already placed.
    std::vector<typename List::value_type*> out;
    out.reserve(list.size());
    for (auto& e : list) e.Read = false;
    auto it = list.begin();
    // Only the leading run is taken. "KOV_" keys sort first, but the test here is case-sensitive,
    // so a "kov_" key ends the run.
    if (kov_first)
        for (; it != list.end() && has_kov_prefix(key_of(*it)); ++it) {
            it->Read = true;
            out.push_back(&*it);
        }
    // Table patterns in table order; keys matching the same pattern keep their list order. The
    // cost is the table length times the list length.
    for (const std::string& pattern : kov.KeyOrder)
        for (auto& e : list)
            if (!e.Read && keyorder_match(key_of(e), pattern)) {
                e.Read = true;
                out.push_back(&e);
            }
    for (auto& e : list)
        if (!e.Read) {
            e.Read = true;
            out.push_back(&e);
        }
    return out;
}

// "{\r\n" and the end marker, then each entry as key, " = ", value and " ;\r\n". One entry "Size"
// = "1024" gives 7 + 4 + 3 + 4 + 4 = 22.
std::uint64_t netto_length(const DBlock& block)
{
    std::uint64_t n = 3 + 4;
    for (const SElement& s : block.Symbols) n += s.Key.size() + 3 + s.Value.size() + 4;
    return n;
}

// Header padding: lines of 78 blanks and CR LF, ending in blanks, exactly len characters.
std::string padding(std::uint64_t len)
{
    // For 200 characters: 78 blanks, CR LF, 78 blanks, CR LF, then 38 blanks up to 198, and
    // finally 2 blanks. Lengths below 2 are all blanks.
    std::string pad;
    pad.reserve(len);
    std::uint64_t col = 0;
    while (len >= 2 && pad.size() < len - 2) {
        if (col < 78) {
            pad += ' ';
            ++col;
        } else {
            pad += "\r\n";
            col = 0;
        }
    }
    pad.append(len - pad.size(), ' ');
    return pad;
}

// Computes BinaryLen, the format keys, TextLen and PadLen: 0, or -1 if a block on disk would
// have to grow.
int sync_data_block(DFile& file, DBlock& block)
{
    // Fixes the sizes before writing: the binary length, the format keys, HeaderID and Size, and
    // then the header length. KOV_HeaderSize is replaced last, and the padding makes the header
    // exactly TextLen bytes long.
    const bool general = &block == file.GeneralBlock;
    // A compressed array is written from Raw, so its length decides the section size.
    std::uint64_t bytes = block.RawLen ? block.RawLen : block.DataLen;
    std::uint64_t binary_len = 0;
    // Rounded to the boundary: 10000 bytes with boundary 512 give 10240, and the rest is filled
    // with blanks when written.
    if (!round_up(bytes, file.BlockBoundary, &binary_len)) return -1;
    // A block already on disk keeps its section even when the new array needs less, and fails when
    // it would need more.
    if (block.Flags.DiskBlockFixed) {
        if (binary_len > block.BinaryLen) {
            std::fprintf(stderr,
                         "ERROR: sync_data_block: binary section of block %s would grow "
                         "from %lu to %lu bytes\n",
                         block_id(block).c_str(), static_cast<unsigned long>(block.BinaryLen),
                         static_cast<unsigned long>(binary_len));
            return -1;
        }
    } else {
        block.BinaryLen = binary_len;
    }
    if (general) {
        if (kov.HeaderSize) insert_symbol_root(block, "KOV_HeaderSize", Undetermined);
        // A KOV_BlockBoundary already in the general header changes the boundary used for the rest
        // of the file.
        if (SElement* b = search_string(block, "KOV_BlockBoundary")) {
            std::uint64_t v = 0;
            if (!parse_unsigned(b->String, &v) || v == 0) {
                std::fprintf(stderr, "ERROR: sync_data_block: bad KOV_BlockBoundary %s\n",
                             b->String.c_str());
                return -1;
            }
            file.BlockBoundary = v;
        } else {
            insert_symbol_root(block, "KOV_BlockBoundary", format_u64(file.BlockBoundary));
        }
        // KOV_DataBlocks is kept "Undetermined"; update_general later overwrites it in place with
        // the count, padded to the same width.
        insert_symbol_root(block, "KOV_DataBlocks", Undetermined);
        insert_symbol_root(block, "KOV_DataFormatVersion", kov_dataformat_version());
    } else {
        // Root inserts for a data block yield the order KOV_DataBlockID, KOV_BinarySize,
        // KOV_HeaderSize at the head of the header.
        if (kov.HeaderSize) insert_symbol_root(block, "KOV_HeaderSize", Undetermined);
        insert_symbol_root(block, "KOV_BinarySize", format_u64(block.BinaryLen));
        insert_symbol_root(block, "KOV_DataBlockID", block_id(block));
        // Version 1 readers know the block by the chain key without ".Psd".
        std::string compat = block.Chain->ChainKey;
        if (compat.size() >= 4 && has_prefix_nocase(compat.substr(compat.size() - 4), ".PSD"))
            compat.resize(compat.size() - 4);
        if (!compat.empty()) insert_symbol(block, compat, block.BlockKey);
    }
    // A block not yet on disk takes the next sequence number; flush_data_block advances the
    // counter when it is appended.
    if (!block.Flags.DiskBlockUsed) block.SequenceNumber = file.NextSequenceNumber;
    char id[64];
    // Blanks of the fixed-width fields become zeros: sequence 5 gives "VK:000005:000000:000000".
    // Numbers above six digits widen the field.
    std::snprintf(id, sizeof id, "VK:%6lu:%6u:%6u",
                  static_cast<unsigned long>(block.SequenceNumber), 0u, 0u);
    for (char* p = id; *p; ++p)
        if (*p == ' ') *p = '0';
    insert_symbol(block, "HeaderID", id);
    // Also written as "Size", which locate_block accepts when KOV_BinarySize is missing.
    insert_symbol(block, "Size", format_u64(block.BinaryLen));

    // Measured with KOV_HeaderSize still "Undetermined", so the replacement below only changes the
    // padding.
    const std::uint64_t netto = netto_length(block);
    std::uint64_t text_len = 0;
    // At least MinimumHeaderSize, rounded to the boundary: 900 bytes of entries with 8192 and 512
    // give 8192.
    if (!round_up(std::max(netto, kov.MinimumHeaderSize), file.BlockBoundary, &text_len)) return -1;
    if (block.Flags.DiskBlockFixed) {
        if (text_len > block.TextLen) {
            std::fprintf(stderr,
                         "ERROR: sync_data_block: header of block %s would grow from %lu "
                         "to %lu bytes\n",
                         block_id(block).c_str(), static_cast<unsigned long>(block.TextLen),
                         static_cast<unsigned long>(text_len));
            return -1;
        }
        text_len = block.TextLen;
    }
    block.TextLen = text_len;
    std::int64_t pad = static_cast<std::int64_t>(text_len - netto);
    // Replacing "Undetermined" (12 characters) with "8192" (4) shortens the entries by 8, so the
    // padding grows by 8 and TextLen stays exact.
    if (kov.HeaderSize) {
        std::string v = format_u64(text_len);
        insert_symbol(block, "KOV_HeaderSize", v);
        pad += static_cast<std::int64_t>(std::strlen(Undetermined)) -
               static_cast<std::int64_t>(v.size());
    }
    // Only possible if the size text were longer than the placeholder.
    if (pad < 0) return -1;
    block.PadLen = static_cast<std::uint64_t>(pad);
    return 0;
}

// A zero-length write always succeeds, even for a null pointer.
bool write_bytes(std::FILE* f, const void* p, std::size_t n, const char* step)
{
    if (n == 0 || std::fwrite(p, 1, n, f) == n) return true;
    print_system_error(step);
    return false;
}

bool write_text(std::FILE* f, std::string_view s, const char* step)
{
    return write_bytes(f, s.data(), s.size(), step);
}

bool write_blanks(std::FILE* f, std::uint64_t n, const char* step)
{
    // Writes blanks from a fixed 4096-byte chunk, so padding of any size needs no allocation.
    static constexpr std::size_t chunk = 4096;
    char blanks[chunk];
    std::memset(blanks, ' ', chunk);
    while (n > 0) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk));
        if (!write_bytes(f, blanks, k, step)) return false;
        n -= k;
    }
    return true;
}

// Writes header and (changed) data at the block's place in the file: 0, or -1.
int flush_data_block(DFile& file, DBlock& block)
{
    // Only changed blocks with a header on disk are written.
    if (!(block.Flags.HeaderChanged || block.Flags.DataChanged) || block.Flags.InternalHeader)
        return 0;
    std::FILE* f = file.Channel;
    if (!f) return -1;
    std::uint64_t pos = 0;
    // A block on disk is rewritten in place. A new one is appended after the last block, at
    // TextPos + TextLen + BinaryLen. With no block in the file it goes to offset 0.
    if (block.Flags.DiskBlockFixed) {
        pos = block.TextPos;
    } else if (const DBlock* last = file.LastBlockInFile) {
        if (add_overflow(last->TextPos, last->TextLen, &pos) ||
            add_overflow(pos, last->BinaryLen, &pos)) {
            // errno carries the reason into print_system_error.
            errno = EOVERFLOW;
            print_system_error("flush_data_block->get_block_pos");
            return -1;
        }
    }
    if (pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0) {
        print_system_error("flush_data_block->fseek");
        return -1;
    }
    block.TextPos = pos;
    if (!write_text(f, "{\r\n", "flush_data_block->header_begin")) return -1;
    // Tracks the write offset so that every symbol records where its key and value now lie;
    // update_general rewrites KOV_DataBlocks at that ValPos.
    std::uint64_t cur = pos + 3;
    std::vector<SElement*> order;
    try {
        order = ordered(
            block.Symbols, [](const SElement& s) -> const std::string& { return s.Key; }, true);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "flush_data_block ordersymbols\n");
        return -1;
    }
    for (SElement* s : order) {
        s->KeyPos = cur;
        if (!write_text(f, s->Key, "flush_data_block->Key") ||
            !write_text(f, " = ", "flush_data_block->symbol_separator"))
            return -1;
        cur += s->Key.size() + 3;
        s->ValPos = cur;
        if (!write_text(f, s->Value, "flush_data_block->Value") ||
            !write_text(f, " ;\r\n", "flush_data_block->symbol_terminator"))
            return -1;
        cur += s->Value.size() + 4;
    }
    // Entries plus padding plus end marker fill TextLen exactly, so the marker ends a boundary
    // stretch where search_end will find it.
    if (!write_text(f, padding(block.PadLen), "flush_data_block->pad_spaces") ||
        !write_text(f, EndMarker, "flush_data_block->header_end"))
        return -1;
    block.Flags.HeaderChanged = false;
    // After the data are written they lie in this file, so any separate binary file reference is
    // dropped.
    if (block.Flags.DataChanged && !block.Flags.InternalData) {
        block.BinaryPos = block.TextPos + block.TextLen;
        block.BinaryFileName.clear();
        block.HasBinaryFile = false;
        block.BinaryFilePos = block.BinaryPos;
        block.BinaryFileLen = block.BinaryLen;
        const bool raw = block.RawLen > 0;
        const std::size_t n = raw ? block.RawLen : block.DataLen;
        // The array, compressed or not, is followed by blanks up to BinaryLen.
        if (!write_bytes(f, raw ? block.Raw.data() : block.Data, n, "flush_data_block->fwrite") ||
            !write_blanks(f, block.BinaryLen - n, "flush_data_block->fwrite"))
            return -1;
        block.Flags.DataChanged = false;
    }
    if (std::fflush(f) != 0) {
        print_system_error("flush_data_block->fflush");
        return -1;
    }
    // A newly appended block becomes the last in the file and uses up its sequence number;
    // rewriting a block in place changes neither.
    if (block.SequenceNumber == file.NextSequenceNumber) {
        file.LastBlockInFile = &block;
        ++file.NextSequenceNumber;
    }
    block.Flags.DiskBlockUsed = true;
    block.Flags.DiskBlockFixed = true;
    return 0;
}

// Rewrites the block count of the general header in place: 0, or -1.
int update_general(DFile& file)
{
    // The general block is sequence 1, so after 3 data blocks NextSequenceNumber is 5 and the
    // count is 3.
    DBlock& g = *file.GeneralBlock;
    std::uint64_t count = file.NextSequenceNumber >= 2 ? file.NextSequenceNumber - 2 : 0;
    auto it = find_symbol(g.Symbols, "KOV_DataBlocks");
    if (it != g.Symbols.end()) {
        std::string v = format_u64(count);
        // The new text takes exactly the width of the old value, the 12 characters of the
        // placeholder, so "3" becomes "3" plus 11 blanks. The file is overwritten without shifting
        // anything, and parse_unsigned accepts the trailing blanks.
        const std::size_t width = it->Value.size();
        if (v.size() < width) v.append(width - v.size(), ' ');
        v.resize(width);
        it->Value = v;
        it->HasString = false;
        // The value is overwritten in the file only when the general header is on disk.
        if (g.Flags.DiskBlockUsed && !g.Flags.InternalHeader && file.Channel) {
            if (fseeko(file.Channel, static_cast<off_t>(it->ValPos), SEEK_SET) != 0) {
                print_system_error("rewrite_symbol->fseek");
                return -1;
            }
            if (std::fputs(v.c_str(), file.Channel) < 0) {
                print_system_error("rewrite_symbol->fputs");
                return -1;
            }
        }
    }
    // Back to the file end after the in-place rewrite.
    if (!file.Flags.TemporaryFile && file.Channel && fseeko(file.Channel, 0, SEEK_END) != 0) {
        print_system_error("update_general->fseek");
        return -1;
    }
    return 0;
}

// Sync, write and count a changed block; a failure marks it bad: 0, or -1.
int put_data_block(DFile& file, DBlock& block)
{
    // Skips bad and unchanged blocks. The order is sync, then flush, then recount, and any failure
    // marks the block bad.
    if (block.Flags.BadBlock || !(block.Flags.HeaderChanged || block.Flags.DataChanged)) return 0;
    if (&block == file.GeneralBlock && file.Flags.NoGeneralHeader) return 0;
    int r = sync_data_block(file, block);
    if (r == 0) r = flush_data_block(file, block);
    if (r == 0 && !file.Flags.NoGeneralHeader) r = update_general(file);
    if (r != 0) {
        block.Flags.BadBlock = true;
        return -1;
    }
    return 0;
}

// Compresses the changed data into Raw, which has room for DataLen bytes only: data that do
// not shrink cannot be written compressed.
int put_compressed_block(DBlock& block)
{
    // Raw has room for DataLen bytes, so an array that does not shrink makes cmpr_deflate fail and
    // the block is not written.
    static const char* const E = "ERROR: put_compressed_block";
    try {
        block.Raw.resize(block.DataLen);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s malloc\n", E);
        return -1;
    }
    std::size_t converted = 0;
    int errval = 0;
    const std::span<char> out(reinterpret_cast<char*>(block.Raw.data()), block.DataLen);
    const std::span<const char> inp(reinterpret_cast<const char*>(block.Data), block.DataLen);
    if (cmpr_deflate(out, inp, static_cast<int>(block.DataCompression), &converted, &errval) != 0) {
        std::fprintf(stderr, "%s cmpr_deflate (errval=%d)\n", E, errval);
        block.Raw.clear();
        return -1;
    }
    block.RawLen = converted;
    return 0;
}

// Writes a block if it changed, then releases its symbols and data unless they stay in
// memory (internal blocks, the general block): 0, or -1 with *pErrorValue.
int disk_write_block(DFile& file, DBlock& block, int* pErrorValue)
{
    // Compresses if needed, writes the block, then frees Raw. Except for internal blocks and the
    // general block, the symbols and array are then dropped and read again from the file on the
    // next activation.
    const bool general = &block == file.GeneralBlock;
    if (block.Flags.DataChanged && !block.Flags.InternalData && !block.Flags.BadBlock &&
        (block.DataCompression == CompressionGzip || block.DataCompression == CompressionZ)) {
        if (put_compressed_block(block) != 0) {
            block.Flags.BadBlock = true;
            *pErrorValue = WriteDataError;
            return -1;
        }
    }
    int r = put_data_block(file, block);
    // Raw is freed whether or not the write succeeded.
    block.Raw.clear();
    block.Raw.shrink_to_fit();
    block.RawLen = 0;
    if (r != 0) {
        *pErrorValue = WriteDataError;
        return -1;
    }
    if (!block.Flags.InternalHeader && !general) {
        block.Symbols.clear();
        block.Flags.HeaderExternal = true;
    }
    if (!block.Flags.InternalData && !general) {
        release_data(block);
        block.DataDim.clear();
    }
    return 0;
}

// Deactivates the active block; a block that never reached the disk because its write failed
// is dropped, so that it is not taken for an image of the file.
int release_active_block(DFile& file, int* pErrorValue)
{
    // Writes the active block and clears ActiveBlock. A block that failed and never reached the
    // disk is removed from its chain; a failure while writing leaves it active.
    DBlock* active = file.ActiveBlock;
    if (!active) return 0;
    if (disk_write_block(file, *active, pErrorValue) != 0) return -1;
    file.ActiveBlock = nullptr;
    if (active->Flags.BadBlock && !active->Flags.DiskBlockUsed && active != file.GeneralBlock)
        remove_data_block(*active);
    return 0;
}

// =============================================================================================
// Block activation
// =============================================================================================

DFile* check_stream(int stream, int* pErrorValue)
{
    // Checks the range and then the Used flag; the error is set and null returned for either.
    if (!valid_stream(stream)) {
        *pErrorValue = InvalidStream;
        return nullptr;
    }
    DFile& f = kov.Files[static_cast<std::size_t>(stream)];
    if (!f.Used) {
        *pErrorValue = NoFileOpen;
        return nullptr;
    }
    return &f;
}

// Only one block is active per file. Switching writes the old one first, then loads the header of
// the new one. A temporary file turns each block internal on activation.
int activate(DFile& file, DBlock& block, int* pErrorValue)
{
    if (file.Flags.TemporaryFile) {
        block.Flags.InternalHeader = true;
        block.Flags.InternalData = true;
        block.Flags.HeaderExternal = false;
    }
    if (file.ActiveBlock == &block) return 0;
    // Writing the old block comes before loading the new header; a failure leaves neither
    // activated.
    if (release_active_block(file, pErrorValue) != 0) return -1;
    if (block.Flags.HeaderExternal && get_data_header(file, block) != 0) {
        *pErrorValue = ReadDataError;
        return -1;
    }
    file.ActiveBlock = &block;
    return 0;
}

// 0 found and active, 1 absent, -1 error.
int open_read_block(int stream, long DataNumber, long DataChain, DBlock** pblock, int* pErrorValue)
{
    // Finds an existing block only, never creates one. Returns 1 with CouldNotFindHeader set when
    // it is absent.
    DFile* file = check_stream(stream, pErrorValue);
    if (!file) return -1;
    std::string ckey;
    if (!chain_key(*file, DataChain, &ckey)) {
        *pErrorValue = MissingKeyDefinition;
        return -1;
    }
    DChain* chain = search_chain(*file, ckey);
    DBlock* block = chain ? search_block(*chain, block_key(DataNumber, DataChain)) : nullptr;
    if (!block) {
        *pErrorValue = CouldNotFindHeader;
        return 1;
    }
    if (activate(*file, *block, pErrorValue) != 0) return -1;
    *pblock = block;
    return 0;
}

// 0 active (created if missing), -1 error.
int open_write_block(int stream, long DataNumber, long DataChain, DBlock** pblock, int* pErrorValue)
{
    // The general block (chain 0) may only be written while it or no block is active, because it
    // must be the first header in the file. This test comes before the stream check.
    if (!valid_stream(stream)) {
        *pErrorValue = InvalidStream;
        return -1;
    }
    DFile& f = kov.Files[static_cast<std::size_t>(stream)];
    if (DataChain == 0 && f.Used && f.ActiveBlock && f.ActiveBlock != f.GeneralBlock) {
        *pErrorValue = GeneralBlockNotFirst;
        return -1;
    }
    DFile* file = check_stream(stream, pErrorValue);
    if (!file) return -1;
    if (file->Flags.ReadOnlyFile) {
        *pErrorValue = FileIsNotWritable;
        return -1;
    }
    std::string ckey;
    if (!chain_key(*file, DataChain, &ckey)) {
        *pErrorValue = MissingKeyDefinition;
        return -1;
    }
    DChain* chain = nullptr;
    try {
        chain = &insert_data_chain(*file, ckey);
    } catch (const std::bad_alloc&) {
        *pErrorValue = CouldNotInsertChain;
        return -1;
    }
    DBlock* block = nullptr;
    try {
        block = &insert_data_block(*chain, block_key(DataNumber, DataChain));
    } catch (const std::bad_alloc&) {
        *pErrorValue = CouldNotInsertBlock;
        return -1;
    }
    // A block whose earlier write failed stays refused.
    if (block->Flags.BadBlock) {
        *pErrorValue = BadDataBlock;
        return -1;
    }
    if (activate(*file, *block, pErrorValue) != 0) return -1;
    *pblock = block;
    return 0;
}

// RoutineSucceeded maps to status_success, every other value to status_error.
void set_result(int* pErrorValue, int* pstatus, int error)
{
    *pErrorValue = error;
    *pstatus = error == RoutineSucceeded ? status_success : status_error;
}

// =============================================================================================
// Opening
// =============================================================================================

// The first unused entry, reset, marked used and named; -1 if none is free.
int take_stream(const char* fname)
{
    // The entry is reset before use, so nothing of a former file remains.
    for (int i = 0; i < KovMaxFiles; ++i) {
        DFile& f = kov.Files[static_cast<std::size_t>(i)];
        if (f.Used) continue;
        f = DFile{};
        f.Used = 1;
        f.Name = fname;
        return i;
    }
    return -1;
}

// Installs the stream buffer on the open handle: RoutineSucceeded or the error number.
int install_buffer(DFile& f)
{
    // setvbuf is called right after fopen, before any input or output, as the C library requires.
    try {
        f.Buffer = std::make_unique<char[]>(KovBufferSize);
    } catch (const std::bad_alloc&) {
        return CouldNotMallocMemory;
    }
    if (std::setvbuf(f.Channel, f.Buffer.get(), _IOFBF, KovBufferSize) != 0)
        return CouldNotSetBuffer;
    return RoutineSucceeded;
}

// Takes a table entry, opens the file for the mode, and creates the general block. For existing
// files it reads the general header and locates every block. Any failure releases the entry.
int open_as_kov_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus)
{
    int stream = take_stream(fname);
    if (stream < 0) {
        set_result(pErrorValue, pstatus, NoMoreStreamsAvailable);
        return -1;
    }
    DFile& f = kov.Files[static_cast<std::size_t>(stream)];
    // The library setting decides for new files; read_general_block may set it again for existing
    // ones.
    f.Flags.NoGeneralHeader = !kov.GeneralBlock;
    auto fail = [&](int error) {
        // When closing fails during a read error, the close error is reported instead.
        if (!release_file(f) && error == ErrorReadingGeneralBlock) error = CouldNotCloseFile;
        set_result(pErrorValue, pstatus, error);
        return -1;
    };
    const std::string_view m = mode;
    // "old" opens for update and needs the file; "new" creates or truncates it; "any" tries update
    // first and creates otherwise; "read" opens read-only; "temp" opens nothing.
    if (m == "old") {
        f.Channel = std::fopen(fname, "r+b");
        f.Flags.ExistingFile = true;
    } else if (m == "new") {
        f.Channel = std::fopen(fname, "w+b");
    } else if (m == "any") {
        f.Channel = std::fopen(fname, "r+b");
        f.Flags.ExistingFile = f.Channel != nullptr;
        if (!f.Channel) f.Channel = std::fopen(fname, "w+b");
    } else if (m == "read") {
        f.Channel = std::fopen(fname, "rb");
        f.Flags.ExistingFile = true;
        f.Flags.ReadOnlyFile = true;
    } else if (m == "temp") {
        f.Flags.TemporaryFile = true;
    } else {
        return fail(CouldNotOpenFile);
    }
    if (!f.Flags.TemporaryFile) {
        if (!f.Channel) return fail(CouldNotOpenFile);
        if (int e = install_buffer(f); e != RoutineSucceeded) return fail(e);
    }
    try {
        f.ActiveBlock = &create_general_block(f);
    } catch (const std::bad_alloc&) {
        return fail(ErrorCreatingGeneralBlock);
    }
    std::size_t located = 0;
    if (f.Flags.ExistingFile) {
        if (read_general_block(f) != 0) return fail(ErrorReadingGeneralBlock);
        // With a general header on disk, the general block is sequence 1 and data blocks start at
        // 2.
        if (!f.Flags.NoGeneralHeader) {
            f.LastBlockInFile = f.GeneralBlock;
            f.GeneralBlock->SequenceNumber = 1;
            f.NextSequenceNumber = 2;
        }
        // A warning (2) just ends the location; only an internal failure (-1) fails the open.
        for (;;) {
            DBlock* b = nullptr;
            int r = locate_block(f, &b);
            if (r == 0) {
                ++located;
                continue;
            }
            if (r < 0) return fail(ErrorLocatingBlocks);
            break;
        }
    } else {
        f.GeneralBlock->Flags.HeaderChanged = true;
    }
    // "old" needs at least one data block; "read" opens a file without any.
    if (m == "old" && located == 0) return fail(CouldNotFindHeader);
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return stream;
}

// Chains and blocks of an open BSL stream: chain m holds the frames of memory m, block f the
// frame f, its header in memory and its data in the memory's binary file. 0, or -1.
int present_bsl_file(DFile& f, int bsl)
{
    // Maps a BSL file to chains and blocks. Title and SubTitle go into the general block, each
    // memory becomes a chain, and each frame becomes a block holding dimensions, type, byte order
    // and compression, with its data in the memory's binary file.
    const char *title = nullptr, *subtitle = nullptr;
    if (read_bsl_file_headers(bsl, &title, &subtitle) != 0) return -1;
    if (!insert_string(*f.GeneralBlock, "Title", title) ||
        !insert_string(*f.GeneralBlock, "SubTitle", subtitle))
        return -1;
    const char* order =
        kov_byteorder2string(kov.BslInputByteOrder ? kov.BslInputByteOrder : kov_byteorder());
    long minmem = 0, maxmem = 0;
    if (bsl_memory_range(bsl, &minmem, &maxmem) != 0) return -1;
    // Chains are created in key order, so that a header with many memories does not walk the
    // chain list for each of them.
    std::vector<std::pair<std::string, long>> chains;
    // Chain keys come from chain_key, so memory 1 uses KOV_DataKey-1, "Image.Psd", and memory 2
    // gets "Image.Psd.2".
    for (long m = minmem; m <= maxmem; ++m)
        if (!chain_key(f, m, &chains.emplace_back(std::string(), m).first)) return -1;
    // Sorted so that insert_data_chain appends each chain without walking the list.
    std::sort(chains.begin(), chains.end(), [](const auto& a, const auto& b) {
        return compare_keys_view(a.first, b.first, 1) < 0;
    });
    for (const auto& [ckey, m] : chains) {
        long minfra = 0, maxfra = 0;
        if (bsl_frame_range(bsl, m, &minfra, &maxfra) != 0) return -1;
        DChain& chain = insert_data_chain(f, ckey);
        for (long n = minfra; n <= maxfra; ++n) {
            const BslDataSpec* frame_data = read_bsl_data_spec(bsl, m, n);
            if (!frame_data) return -1;
            // Frame numbers become block keys, which sort numerically.
            DBlock& b = insert_data_block(chain, format_long(n));
            // The header exists only in memory and is never written.
            b.Flags.InternalHeader = true;
            b.Flags.DataExternal = true;
            b.BinaryFileName = frame_data->BinaryFileName;
            b.HasBinaryFile = true;
            b.BinaryFilePos = frame_data->BinaryFilePos;
            b.BinaryFileLen = frame_data->BinaryFileLen;
            if (!insert_string(b, "Dim_1", format_long(frame_data->Dim[1])) ||
                !insert_string(b, "Dim_2", format_long(frame_data->Dim[2])) ||
                !insert_string(b, "DataType", kov_datatype2string(frame_data->DataType)) ||
                !insert_string(b, "ByteOrder", order) ||
                !insert_string(b, "Compression", kov_compression2string(frame_data->Compression)))
                return -1;
        }
    }
    return 0;
}

// A BSL header file as a read-only stream; the handle stays on the header file.
int open_as_bsl_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus)
{
    const std::string_view m = mode;
    // BSL files are read-only, so only "old" and "read" are allowed.
    if (m != "old" && m != "read") {
        set_result(pErrorValue, pstatus, CannotOpenAsBslFile);
        return -1;
    }
    int stream = take_stream(fname);
    if (stream < 0) {
        set_result(pErrorValue, pstatus, NoMoreStreamsAvailable);
        return -1;
    }
    DFile& f = kov.Files[static_cast<std::size_t>(stream)];
    f.Flags.NoGeneralHeader = true;
    int bsl = -1;
    auto fail = [&](int error) {
        if (error == CannotOpenAsBslFile)
            std::fprintf(stderr, "ERROR: %s is neither a KOV file nor a readable BSL file\n",
                         fname);
        if (bsl >= 0) close_bsl_file(bsl);
        release_file(f);
        set_result(pErrorValue, pstatus, error);
        return -1;
    };
    try {
        f.ActiveBlock = &create_general_block(f);
    } catch (const std::bad_alloc&) {
        return fail(ErrorCreatingGeneralBlock);
    }
    // The BSL handle is used only to build the tables and is closed. The entry's own handle is
    // then opened on the header file.
    bsl = open_bsl_file(fname, "read");
    if (bsl < 0) return fail(CannotOpenAsBslFile);
    try {
        if (present_bsl_file(f, bsl) != 0) return fail(CannotOpenAsBslFile);
    } catch (const std::bad_alloc&) {
        return fail(CouldNotMallocMemory);
    }
    close_bsl_file(bsl);
    bsl = -1;
    f.Channel = std::fopen(fname, "rb");
    if (!f.Channel) return fail(CouldNotOpenFile);
    if (int e = install_buffer(f); e != RoutineSucceeded) return fail(e);
    f.Flags.ExistingFile = true;
    f.Flags.ReadOnlyFile = true;
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return stream;
}

} // namespace

int kov_open_data_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus)
{
    // For the read modes the file is probed first: a missing file or a directory fails. A file
    // whose first character after one CR and one LF is not "{" is opened as a BSL file, and an
    // empty file as a KOV file.
    check_status_pointers(pErrorValue, pstatus, "kov_open_data_file");
    if (!fname || !mode) {
        set_result(pErrorValue, pstatus, CouldNotOpenFile);
        return -1;
    }
    const std::string_view m = mode;
    if (m == "old" || m == "read") {
        std::FILE* probe = std::fopen(fname, "rb");
        struct stat st {};
        if (probe && (fstat(fileno(probe), &st) != 0 || S_ISDIR(st.st_mode))) {
            std::fclose(probe);
            probe = nullptr;
        }
        if (!probe) {
            set_result(pErrorValue, pstatus, CouldNotOpenFile);
            return -1;
        }
        int c = std::getc(probe);
        const bool empty = c == EOF;
        if (c == '\r') c = std::getc(probe);
        if (c == '\n') c = std::getc(probe);
        std::fclose(probe);
        if (!empty && c != '{') return open_as_bsl_file(fname, mode, pErrorValue, pstatus);
    }
    try {
        return open_as_kov_file(fname, mode, pErrorValue, pstatus);
    } catch (const std::bad_alloc&) {
        set_result(pErrorValue, pstatus, CouldNotMallocMemory);
        return -1;
    }
}

// Writes the active block and closes the file. A stream number out of range keeps the success
// result; an unused entry reports NoFileOpen.
void kov_close_data_file(int stream, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_close_data_file");
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    if (!valid_stream(stream)) return;
    DFile& f = kov.Files[static_cast<std::size_t>(stream)];
    if (!f.Used) {
        set_result(pErrorValue, pstatus, NoFileOpen);
        return;
    }
    int error = RoutineSucceeded;
    if (f.ActiveBlock) {
        int e = RoutineSucceeded;
        if (disk_write_block(f, *f.ActiveBlock, &e) != 0) error = e;
    }
    if (!release_file(f) && error == RoutineSucceeded) error = CouldNotCloseFile;
    set_result(pErrorValue, pstatus, error);
}

// Finds an open stream by exact file name. An incompatible mode sets IncompatibleOpeningModes but
// still returns the index; -1 means no such stream.
int kov_search_stream(const char* fname, const char* mode, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_search_stream");
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    if (!fname) return -1;
    for (int i = 0; i < KovMaxFiles; ++i) {
        const DFile& f = kov.Files[static_cast<std::size_t>(i)];
        if (!f.Used || f.Name != fname) continue;
        const std::string_view m = mode ? mode : "";
        const bool writable = !f.Flags.ReadOnlyFile;
        // "read" fits any open file. "old" needs an existing writable file, "new" one that was
        // created, and "any" any writable file.
        bool ok = m == "read" || (m == "old" && f.Flags.ExistingFile && writable) ||
                  (m == "new" && !f.Flags.ExistingFile && writable) || (m == "any" && writable);
        if (!ok) set_result(pErrorValue, pstatus, IncompatibleOpeningModes);
        return i;
    }
    return -1;
}

// Closes every open file without writing its active block, unlike kov_close_data_file.
void kov_free_data_file()
{
    for (DFile& f : kov.Files)
        if (f.Used) release_file(f);
}

void kov_free_all()
{
    kov_history_free(nullptr);
    kov_free_header(nullptr);
    kov_free_data_file();
}

// Returns 1 when the block exists, without activating it or reading its header.
int kov_test_header(int stream, long DataNumber, long DataChain, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_test_header");
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    DFile* file = check_stream(stream, pErrorValue);
    if (!file) {
        *pstatus = status_error;
        return 0;
    }
    std::string ckey;
    if (!chain_key(*file, DataChain, &ckey)) {
        set_result(pErrorValue, pstatus, MissingKeyDefinition);
        return 0;
    }
    DChain* chain = search_chain(*file, ckey);
    return chain && search_block(*chain, block_key(DataNumber, DataChain)) ? 1 : 0;
}

// Defaults -1 and -2 report "no blocks" as min above max. The first and last keys of the
// numerically sorted list give the range; a key such as "All" reads as 0.
int kov_search_minmax_number(int stream, long DataChain, long* pMinNumber, long* pMaxNumber,
                             int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_search_minmax_number");
    if (pMinNumber) *pMinNumber = -1;
    if (pMaxNumber) *pMaxNumber = -2;
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    DFile* file = check_stream(stream, pErrorValue);
    if (!file) {
        *pstatus = status_error;
        return 0;
    }
    std::string ckey;
    if (!chain_key(*file, DataChain, &ckey)) {
        set_result(pErrorValue, pstatus, MissingKeyDefinition);
        return 0;
    }
    DChain* chain = search_chain(*file, ckey);
    if (!chain) {
        set_result(pErrorValue, pstatus, CouldNotFindHeader);
        return 0;
    }
    if (chain->BlockList.empty()) {
        set_result(pErrorValue, pstatus, NoDataBlocksFound);
        return 0;
    }
    auto number = [](const std::string& key) {
        return static_cast<long>(std::strtoul(key.c_str(), nullptr, 10));
    };
    if (pMinNumber) *pMinNumber = number(chain->BlockList.front().BlockKey);
    if (pMaxNumber) *pMaxNumber = number(chain->BlockList.back().BlockKey);
    return 1;
}

// =============================================================================================
// Reading headers and data
// =============================================================================================

namespace {

// Looks a key up in the block, then (unless it is a "KOV_" key) in the general block.
SElement* lookup(DFile& file, DBlock& block, std::string_view key)
{
    // "KOV_" keys describe one block only; other keys missing in the block are taken from the
    // general header, so a key set there applies to every block.
    if (SElement* s = search_string(block, key)) return s;
    if (!has_kov_prefix(key) && file.GeneralBlock && &block != file.GeneralBlock)
        return search_string(*file.GeneralBlock, key);
    return nullptr;
}

// Result of a header lookup: 1 found, 0 absent, -1 error; *pErrorValue set.
int read_header_string(int stream, long DataNumber, long DataChain, const char* keyword,
                       SElement** psym, int* pErrorValue)
{
    // Returns 1 with the symbol, 0 when the block or key is missing, and -1 on errors.
    DBlock* block = nullptr;
    int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r == 1) return 0;
    if (r != 0) return -1;
    SElement* s =
        keyword ? lookup(kov.Files[static_cast<std::size_t>(stream)], *block, keyword) : nullptr;
    if (!s) {
        *pErrorValue = CouldNotFindSymbol;
        return 0;
    }
    *pErrorValue = RoutineSucceeded;
    *psym = s;
    return 1;
}

// The dimensions of a header ([N, d1 .. dN]); false with a message for unreadable values.
// Sizes below 1 are refused: no array of them can be read or allocated.
int read_dimensions(DFile& file, DBlock& block, std::vector<long>* dim, bool verbose)
{
    // Returns 1 with [N, d1 .. dN], 0 when Dim_1 is missing, and -1 for an unreadable or
    // non-positive size. The sizes are read consecutively and stop at the first missing key;
    // lookup lets the general header supply them.
    std::vector<long> d{0};
    for (long i = 1; i <= KovMaxDimensions; ++i) {
        std::string key = "Dim_" + format_long(i);
        SElement* s = lookup(file, block, key);
        if (!s) break;
        long v = 0;
        if (!eval_long(s->String, &v) || v < 1) {
            if (verbose)
                std::fprintf(stderr, "ERROR: Failed to read header value %s\n", key.c_str());
            return -1;
        }
        d.push_back(v);
    }
    d[0] = static_cast<long>(d.size() - 1);
    if (d[0] == 0) return 0;
    *dim = std::move(d);
    return 1;
}

// Elements and bytes of an array; false on overflow.
bool array_size(const std::vector<long>& dim, std::size_t item, std::uint64_t* elements,
                std::uint64_t* bytes)
{
    // Dims [2, 100, 50] with 4-byte items give 5000 elements and 20000 bytes. The bytes must stay
    // below half the size_t range.
    std::uint64_t n = 1;
    for (std::size_t i = 1; i < dim.size(); ++i)
        if (mul_overflow(n, static_cast<std::uint64_t>(dim[i]), &n)) return false;
    *elements = n;
    return !mul_overflow(n, item, bytes) && *bytes <= std::numeric_limits<std::size_t>::max() / 2;
}

// Fits dimensions into a caller array whose capacity is in element 0: missing ones become 1,
// those beyond the capacity must be 1.
bool copydim(long* dest, const std::vector<long>& src)
{
    // With capacity 3 in dest[0] and src [2, 100, 50], dest gets 100, 50, 1. With capacity 1, src
    // [2, 100, 1] fits, but [2, 100, 50] fails. dest[0] is left as it is.
    const long capacity = dest[0];
    if (capacity < 0) return false;
    const long n = src.empty() ? 0 : src[0];
    for (long i = capacity + 1; i <= n; ++i)
        if (src[static_cast<std::size_t>(i)] != 1) return false;
    for (long i = 1; i <= capacity; ++i) dest[i] = i <= n ? src[static_cast<std::size_t>(i)] : 1;
    return true;
}

// A value that cannot be evaluated is reported and replaced by the fallback.
long header_long_or(DFile& file, DBlock& block, const char* key, long fallback)
{
    SElement* s = lookup(file, block, key);
    if (!s) return fallback;
    long v = 0;
    if (eval_long(s->String, &v)) return v;
    std::fprintf(stderr, "WARNING: Failed to convert header value %s = %s\n", key,
                 s->String.c_str());
    std::fprintf(stderr, "         Using %s = %ld\n", key, fallback);
    return fallback;
}

// Compression number of a "Compression" value (names and aliases, letter case and blanks
// ignored, or the number itself); 0 if unknown.
long compression_number(const std::string& text)
{
    // Wrapper over the compression module.
    return kov_string2compression(text.c_str());
}

const char* compression_name(long n)
{
    return kov_compression2string(n);
}

// Bytes that can be read from the current position of f, if the size can be known.
bool bytes_left(std::FILE* f, std::uint64_t pos, std::uint64_t* left)
{
    // Only regular files have a known size; for pipes and devices the caller keeps its own bound.
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    *left = size > pos ? size - pos : 0;
    return true;
}

// Where and how the stored array of a block lies, found before anything is allocated.
struct BinarySource {
    // Defaults for headers without the keys: FloatValue, HighByteFirst, no compression, offset 0,
    // raster configuration 1.
    long type = FloatValue, order = HighByteFirst, compression = CompressionNone;
    long offset = 0, raster = 1;
    std::size_t item = 0;
    std::uint64_t length = 0; // bytes of the array
    std::uint64_t supply = 0; // bytes to take from the file
    bool compressed = false;
    std::FILE* in = nullptr;
    // Closes a separate binary file on every early return; the success path releases and closes it
    // itself.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> separate{nullptr, &std::fclose};
};

// Positions src.in at the stored array of a block and checks that the file can fill the
// array: 0, or -1 after a message (E names the caller).
int open_binary_source(DFile& file, DBlock& b, BinarySource& src, const char* E)
{
    // Works out the array size from the header, opens and positions the source, and proves that it
    // can deliver that many bytes, all before any allocation. b.DataDim is set as soon as the
    // dimensions are known.
    std::vector<long> dim;
    if (read_dimensions(file, b, &dim, true) != 1) {
        std::fprintf(stderr, "%s missing array dimensions\n", E);
        return -1;
    }
    if (SElement* s = lookup(file, b, "DataType"))
        src.type = kov_string2datatype(s->String.c_str());
    if (SElement* s = lookup(file, b, "ByteOrder"))
        src.order = kov_string2byteorder(s->String.c_str());
    if (SElement* s = lookup(file, b, "Compression"))
        src.compression = compression_number(s->String);
    src.offset = header_long_or(file, b, "DataValueOffset", 0);
    src.raster = header_long_or(file, b, "DataRasterConfiguration", 1);

    std::uint64_t elements = 0;
    src.item = kov_data_sizeof(src.type);
    if (src.item == 0) {
        std::fprintf(stderr, "%s unknown data type\n", E);
        return -1;
    }
    if (!array_size(dim, src.item, &elements, &src.length)) {
        std::fprintf(stderr, "%s array size overflows\n", E);
        return -1;
    }
    const long compression = src.compression;
    src.compressed = compression == CompressionGzip || compression == CompressionZ;
    if (compression != CompressionNone && !src.compressed) {
        std::fprintf(stderr, "%s unknown compression\n", E);
        return -1;
    }
    std::uint64_t start = b.HasBinaryFile ? b.BinaryFilePos : b.BinaryPos;
    std::uint64_t avail = b.HasBinaryFile ? b.BinaryFileLen : b.BinaryLen;
    // A separate file of length 0 has no stated limit; the file size alone bounds the read.
    const bool unlimited = b.HasBinaryFile && b.BinaryFileLen == 0;
    b.DataDim = dim;

    src.in = file.Channel;
    if (b.HasBinaryFile) {
        src.separate.reset(std::fopen(b.BinaryFileName.c_str(), "rb"));
        // A name without a dot is tried again with a trailing ".".
        if (!src.separate && b.BinaryFileName.find('.') == std::string::npos)
            src.separate.reset(std::fopen((b.BinaryFileName + ".").c_str(), "rb"));
        if (!src.separate) {
            std::fprintf(stderr, "%s fopen\n", E);
            return -1;
        }
        src.in = src.separate.get();
    }
    if (!src.in || start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        fseeko(src.in, static_cast<off_t>(start), SEEK_SET) != 0) {
        std::fprintf(stderr, "%s fseek\n", E);
        return -1;
    }
    // Never allocate more than the file can supply. Compressed input is at most the array
    // length, and no deflate stream expands beyond a fixed ratio: a section too short to fill
    // the array fails here, before the allocation.
    const std::uint64_t length = src.length;
    // The number of bytes taken is the least of the section length, the array length and what the
    // file still holds.
    std::uint64_t supply = unlimited ? length : std::min(avail, length);
    std::uint64_t left = 0;
    if (bytes_left(src.in, start, &left)) supply = std::min(supply, left);
    src.supply = supply;
    // Compressed input: even at the largest expansion the deflate format allows, the supply must
    // be able to fill the array.
    if (src.compressed && cmpr_max_inflated(static_cast<std::size_t>(supply)) < length) {
        std::fprintf(stderr, "%s %zu | %lu compressed bytes cannot fill array size %zu | %lu\n", E,
                     static_cast<std::size_t>(supply), static_cast<unsigned long>(supply),
                     static_cast<std::size_t>(length), static_cast<unsigned long>(length));
        return -1;
    }
    if (!src.compressed && supply < length) {
        std::fprintf(stderr, "%s read bytes %zu | %lu less than array size %zu | %lu\n", E,
                     static_cast<std::size_t>(supply), static_cast<unsigned long>(supply),
                     static_cast<std::size_t>(length), static_cast<unsigned long>(length));
        return -1;
    }
    return 0;
}

// Reads the stored array of a block into a buffer: 0, or -1 after a message.
// to_machine_order: swap the elements into this machine's byte order while each piece read is
// still in the cache (the conversion for the caller would swap them anyway).
int get_binary_array(DFile& file, DBlock& b, unsigned char* buffer, std::size_t buflen,
                     bool must_use_buffer, bool to_machine_order)
{
    // Reads the array into the caller's buffer or into DataOwned and records the encoding of what
    // is now in memory. Compressed data are inflated; uncompressed data may be swapped to machine
    // order while being read.
    static const char* const E = "ERROR: get_binary_array:";
    BinarySource src;
    if (open_binary_source(file, b, src, E) != 0) return -1;
    const std::uint64_t length = src.length, supply = src.supply;
    const std::size_t item = src.item;
    const bool compressed = src.compressed;
    std::FILE* in = src.in;
    long order = src.order;

    unsigned char* caller = buffer;
    // A caller buffer that is already b.Data counts as no buffer unless its use is required.
    if (caller && caller == b.Data && !must_use_buffer) caller = nullptr;
    // A buffer from an earlier caller is forgotten, never freed.
    if (b.Flags.ExternalDataAlloc) {
        b.Data = nullptr;
        b.DataBufferLen = 0;
        b.Flags.ExternalDataAlloc = false;
    }
    // An owned buffer that is too small, or not wanted because the caller's must be used, is
    // freed.
    if (b.DataOwned && (b.DataBufferLen < length || must_use_buffer)) {
        b.DataOwned.reset();
        b.Data = nullptr;
        b.DataBufferLen = 0;
    }
    unsigned char* dest = nullptr;
    // Own memory is used when no caller buffer is given, or when the given one is too small and
    // not required.
    if (!caller || (buflen < length && !must_use_buffer)) {
        if (!b.DataOwned) {
            try {
                // At least 1 byte, so an empty array still has a pointer. The bytes are left
                // uninitialised because the read overwrites them.
                b.DataOwned = std::make_unique_for_overwrite<unsigned char[]>(
                    std::max<std::size_t>(static_cast<std::size_t>(length), 1));
            } catch (const std::bad_alloc&) {
                std::fprintf(stderr, "%s malloc\n", E);
                return -1;
            }
            b.DataBufferLen = static_cast<std::size_t>(length);
        }
        b.Data = b.DataOwned.get();
        dest = b.Data;
    } else {
        if (buflen < length) {
            std::fprintf(stderr, "%s supplied buffer < %zu | %lu bytes\n", E,
                         static_cast<std::size_t>(length), static_cast<unsigned long>(length));
            return -1;
        }
        b.Data = caller;
        b.DataBufferLen = buflen;
        b.Flags.ExternalDataAlloc = true;
        dest = caller;
    }
    std::size_t got = 0;
    if (compressed) {
        int errval = 0;
        const std::span<char> out(reinterpret_cast<char*>(dest), static_cast<std::size_t>(length));
        if (cmpr_frinflate(out, in, static_cast<std::size_t>(supply),
                           static_cast<int>(src.compression), &got, &errval) != 0) {
            std::fprintf(stderr, "%s cmpr_frinflate errval=%d\n", E, errval);
            return -1;
        }
    } else {
        // Swapping while reading: 2^18-byte pieces (262144 bytes, divisible by 2, 4 and 8) are
        // swapped in place right after each read.
        const bool swap = to_machine_order && item > 1 && order != kov_byteorder();
        constexpr std::size_t piece = std::size_t(1) << 18; // a multiple of every element size
        // Without swapping, the whole array is read in one call.
        const std::size_t step = swap ? piece : static_cast<std::size_t>(length);
        while (got < length) {
            std::size_t k = std::min<std::size_t>(step, static_cast<std::size_t>(length) - got);
            if (std::fread(dest + got, 1, k, in) != k) {
                std::fprintf(stderr, "%s fread\n", E);
                return -1;
            }
            if (swap) kov_bswap(dest + got, dest + got, item, k / item);
            got += k;
        }
        // The array in memory is now in machine order, and that is what is recorded.
        if (swap) order = kov_byteorder();
    }
    if (got != length) {
        std::fprintf(stderr, "%s read bytes %zu | %lu less than array size %zu | %lu\n", E, got,
                     static_cast<unsigned long>(got), static_cast<std::size_t>(length),
                     static_cast<unsigned long>(length));
        return -1;
    }
    // The separate file is closed here so that a close error is reported.
    if (src.separate && std::fclose(src.separate.release()) != 0) {
        std::fprintf(stderr, "%s fclose\n", E);
        return -1;
    }
    b.DataLen = static_cast<std::size_t>(length);
    b.DataType = src.type;
    b.DataByteOrder = order;
    b.DataRasterConfiguration = src.raster;
    b.DataValueOffset = src.offset;
    // The array in memory is no longer compressed.
    b.DataCompression = CompressionNone;
    b.Flags.DataExternal = false;
    return 0;
}

// Makes the raw array of the block available and fits its dimensions into dim (if given).
int read_data_array(DFile& file, DBlock& b, unsigned char* buffer, std::size_t buflen,
                    bool must_use_buffer, bool to_machine_order, long* dim, int* pErrorValue)
{
    // Reads the array only when it is not in memory yet; dimensions are then fitted into the
    // caller's array.
    if (b.Flags.DataExternal &&
        get_binary_array(file, b, buffer, buflen, must_use_buffer, to_machine_order) != 0) {
        *pErrorValue = CouldNotGetBinaryArray;
        return -1;
    }
    if (dim && !copydim(dim, b.DataDim)) {
        *pErrorValue = NotNdData;
        return -1;
    }
    return 0;
}

// Converts the raw array to machine type mtype in machine byte order and raster
// configuration 1: 0, or -1 with *pErrorValue.
int renorm_data_array(DBlock& b, unsigned char* buffer, std::size_t buflen, long mtype,
                      unsigned char** pout, std::size_t* poutlen, int* pErrorValue)
{
    // Swaps to machine order, normalizes the raster configuration in place, then converts to mtype
    // into the caller's buffer, the block's buffer or a new one. Afterwards the block records what
    // its buffer now holds.
    static const char* const E = "ERROR: renorm_data_array:";
    if (b.Flags.DataExternal) {
        *pErrorValue = ExternalData;
        return -1;
    }
    if (b.DataDim.empty()) {
        *pErrorValue = MissingArrayDimensions;
        return -1;
    }
    // The caller's buffer counts only when it differs from the block's.
    unsigned char* caller = buffer == b.Data ? nullptr : buffer;
    const std::size_t out_item = kov_machine_sizeof(mtype);
    const std::size_t in_item = kov_data_sizeof(b.DataType);
    std::uint64_t n = 0, out_len = 0, in_len = 0;
    // The stored array must fit what was read: in_len may not exceed DataLen.
    if (out_item == 0 || in_item == 0 || !array_size(b.DataDim, out_item, &n, &out_len) ||
        !array_size(b.DataDim, in_item, &n, &in_len) || in_len > b.DataLen) {
        *pErrorValue = DataConversionFailed;
        return -1;
    }
    // Neither a given caller buffer nor a borrowed block buffer can be enlarged.
    if ((caller && buflen < out_len) ||
        (!caller && b.Flags.ExternalDataAlloc && b.DataBufferLen < out_len)) {
        std::fprintf(stderr, "%s allocated buffer < %zu | %lu bytes\n", E,
                     static_cast<std::size_t>(out_len), static_cast<unsigned long>(out_len));
        *pErrorValue = DataBufferTooSmall;
        return -1;
    }
    if (b.DataByteOrder != kov_byteorder()) {
        kov_bswap(b.Data, b.Data, in_item, static_cast<std::size_t>(n));
        b.DataByteOrder = kov_byteorder();
    }
    if (b.DataRasterConfiguration != 1) {
        // In place: the reordering goes through a temporary copy of its own, and the raw
        // array stays consistent with the configuration recorded for it.
        int errval = 0;
        if (raster_normalization(b.Data, b.Data, b.DataDim, b.DataRasterConfiguration, in_item,
                                 &errval) != 0) {
            if (errval == RasterNormNoMemory) {
                std::fprintf(stderr, "%s malloc of %zu | %lu bytes failed\n", E,
                             static_cast<std::size_t>(in_len), static_cast<unsigned long>(in_len));
                *pErrorValue = CouldNotMallocMemory;
            } else {
                *pErrorValue = DataConversionFailed;
            }
            return -1;
        }
        b.DataRasterConfiguration = 1;
    }
    // The conversion goes into the caller's buffer, into the block's own buffer if it is large
    // enough (convert_array copes with the overlap), or into a new one.
    std::unique_ptr<unsigned char[]> fresh;
    unsigned char* dest = caller;
    if (!dest) {
        if (b.DataBufferLen >= out_len) {
            dest = b.Data;
        } else {
            try {
                fresh = std::make_unique_for_overwrite<unsigned char[]>(
                    static_cast<std::size_t>(out_len));
            } catch (const std::bad_alloc&) {
                std::fprintf(stderr, "%s malloc of %zu | %lu bytes failed\n", E,
                             static_cast<std::size_t>(out_len),
                             static_cast<unsigned long>(out_len));
                *pErrorValue = CouldNotMallocMemory;
                return -1;
            }
            dest = fresh.get();
        }
    }
    // DataValueOffset is added here, so the caller gets true values.
    if (kov_machine2machine(dest, mtype, b.Data, b.DataValueOffset,
                            kov_datatype2machinetype(b.DataType),
                            static_cast<std::size_t>(n)) != 0) {
        *pErrorValue = DataConversionFailed;
        return -1;
    }
    // An internal block keeps the converted array as its data, now of the machine's data type with
    // offset 0.
    if (b.Flags.InternalData) {
        // Nothing of a temporary file is on disk: the block keeps its array for later reads.
        if (dest == caller) {
            *pout = caller;
            *poutlen = buflen;
            return 0;
        }
        if (fresh) {
            b.DataOwned = std::move(fresh);
            b.Data = b.DataOwned.get();
            b.DataBufferLen = static_cast<std::size_t>(out_len);
        }
        b.DataLen = static_cast<std::size_t>(out_len);
        b.DataType = kov_machinetype2datatype(mtype);
        b.DataValueOffset = 0;
        *pout = b.Data;
        *poutlen = b.DataBufferLen;
        return 0;
    }
    // The block now points at the converted result. DataType 0 and DataExternal make the next read
    // reload from the file, because the buffer no longer holds file bytes.
    if (dest != b.Data) {
        if (!b.Flags.ExternalDataAlloc) b.DataOwned.reset();
        if (fresh) {
            b.DataOwned = std::move(fresh);
            b.Data = b.DataOwned.get();
            b.DataBufferLen = static_cast<std::size_t>(out_len);
            b.Flags.ExternalDataAlloc = false;
        } else {
            b.Data = caller;
            b.DataBufferLen = buflen;
            b.Flags.ExternalDataAlloc = true;
        }
    }
    b.DataLen = static_cast<std::size_t>(out_len);
    b.DataValueOffset = 0;
    b.DataType = 0;
    b.Flags.DataExternal = true;
    *pout = b.Data;
    *poutlen = b.DataBufferLen;
    return 0;
}

// Common entry of the header readers: status pointers, result mapping.
int header_result(int r, int* pstatus)
{
    // Found gives 1 with success. Absent gives 0 with status error. An error gives 1 with status
    // error, so a return of 0 means only "not there".
    if (r == 1) {
        *pstatus = status_success;
        return 1;
    }
    *pstatus = status_error;
    return r < 0 ? 1 : 0;
}

} // namespace

// The returned pointer is into the symbol. It stays valid until the value changes or the block's
// symbols are dropped when another block becomes active.
int kov_read_header_string(int stream, long DataNumber, long DataChain, const char* keyword,
                           const char** String, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_read_header_string");
    SElement* s = nullptr;
    int r = read_header_string(stream, DataNumber, DataChain, keyword, &s, pErrorValue);
    if (r == 1 && String) *String = s->String.c_str();
    return header_result(r, pstatus);
}

// Value needs room for KovMaxLinLen characters and the NUL; longer text is cut.
int kov_read_header_line(int stream, long DataNumber, long DataChain, const char* keyword,
                         char* Value, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_read_header_line");
    SElement* s = nullptr;
    int r = read_header_string(stream, DataNumber, DataChain, keyword, &s, pErrorValue);
    if (r == 1 && Value) {
        std::size_t n = std::min<std::size_t>(s->String.size(), KovMaxLinLen);
        std::memcpy(Value, s->String.data(), n);
        Value[n] = '\0';
    }
    return header_result(r, pstatus);
}

namespace {

// A header value evaluated as a number of type T and stored as Value's type.
template <typename T, typename V>
int read_header_number(int stream, long DataNumber, long DataChain, const char* keyword,
                       T (*evaluate)(const char*, const char**, int*), V* Value, int* pErrorValue,
                       int* pstatus)
{
    // A value that is found but cannot be evaluated becomes an error: NumberConversionFailed,
    // status error, return 1.
    SElement* s = nullptr;
    int r = read_header_string(stream, DataNumber, DataChain, keyword, &s, pErrorValue);
    T v{};
    if (r == 1 && !eval_number(s->String, evaluate, &v)) {
        *pErrorValue = NumberConversionFailed;
        r = -1;
    } else if (r == 1 && Value) {
        *Value = static_cast<V>(v);
    }
    return header_result(r, pstatus);
}

} // namespace

// The value is evaluated as a long expression.
int kov_read_header_long(int stream, long DataNumber, long DataChain, const char* keyword,
                         long* Value, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_read_header_long");
    return read_header_number(stream, DataNumber, DataChain, keyword, &num_str2long, Value,
                              pErrorValue, pstatus);
}

// Evaluated in double and narrowed to float.
int kov_read_header_float(int stream, long DataNumber, long DataChain, const char* keyword,
                          float* Value, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_read_header_float");
    return read_header_number(stream, DataNumber, DataChain, keyword, &num_str2double, Value,
                              pErrorValue, pstatus);
}

// Reads the dimensions and the array byte size from the header without reading data. A null *pDim
// receives a pointer to the block's own dimension array, valid while the block keeps it; a given
// array gets the dimensions fitted in.
int kov_read_data_dimension(int stream, long DataNumber, long DataChain, long** pDim,
                            std::size_t* pDataArraySize, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_read_data_dimension");
    DBlock* block = nullptr;
    int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r != 0) {
        *pstatus = status_error;
        return r == 1 ? 0 : 1;
    }
    DFile& file = kov.Files[static_cast<std::size_t>(stream)];
    std::vector<long> dim;
    if (read_dimensions(file, *block, &dim, false) != 1) {
        set_result(pErrorValue, pstatus, CouldNotReadDimension);
        return 1;
    }
    long type = FloatValue;
    if (SElement* s = lookup(file, *block, "DataType"))
        type = kov_string2datatype(s->String.c_str());
    std::uint64_t n = 0, bytes = 0;
    if (!array_size(dim, kov_data_sizeof(type), &n, &bytes)) {
        set_result(pErrorValue, pstatus, CouldNotReadDimension);
        return 1;
    }
    if (pDim && *pDim && !copydim(*pDim, dim)) {
        set_result(pErrorValue, pstatus, NotNdData);
        return 1;
    }
    block->DataDim = std::move(dim);
    if (pDim && !*pDim) *pDim = block->DataDim.data();
    if (pDataArraySize) *pDataArraySize = static_cast<std::size_t>(bytes);
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

// Proves that the block's array can be read, without reading it; an array already in memory is
// accepted as is.
int kov_test_data(int stream, long DataNumber, long DataChain, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_test_data");
    DBlock* block = nullptr;
    int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r != 0) {
        *pstatus = status_error;
        return 0;
    }
    // An array already in memory is there in full.
    if (block->Flags.DataExternal) {
        BinarySource src;
        if (open_binary_source(kov.Files[static_cast<std::size_t>(stream)], *block, src,
                               "ERROR: kov_test_data:") != 0) {
            set_result(pErrorValue, pstatus, CouldNotGetBinaryArray);
            return 0;
        }
    }
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

// Reads and converts an array to MachineType. *pData may give a buffer of *pDataArraySize bytes.
// On return it points at the result, which may be the block's buffer if the given one was not
// used.
int kov_read_data(int stream, long DataNumber, long DataChain, long** pDim,
                  std::size_t* pDataArraySize, void** pData, long MachineType, int* pErrorValue,
                  int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_read_data");
    DBlock* block = nullptr;
    int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r != 0) {
        *pstatus = status_error;
        return r == 1 ? 0 : 1;
    }
    DFile& file = kov.Files[static_cast<std::size_t>(stream)];
    auto* buffer = static_cast<unsigned char*>(pData ? *pData : nullptr);
    // A buffer size counts only together with a buffer.
    std::size_t buflen = buffer && pDataArraySize ? *pDataArraySize : 0;
    long* dim = pDim ? *pDim : nullptr;
    unsigned char* out = nullptr;
    std::size_t outlen = 0;
    // Swapping during the read spares renorm_data_array its separate swap pass.
    if (read_data_array(file, *block, buffer, buflen, false, true, dim, pErrorValue) != 0 ||
        renorm_data_array(*block, buffer, buflen, MachineType, &out, &outlen, pErrorValue) != 0) {
        *pstatus = status_error;
        return 1;
    }
    if (pData) *pData = out;
    if (pDataArraySize) *pDataArraySize = outlen;
    if (pDim && !*pDim) *pDim = block->DataDim.data();
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

// Returns the array exactly as stored (type, offset, byte order, raster configuration),
// decompressed but not converted.
int kov_read_data_raw(int stream, long DataNumber, long DataChain, long** pDim,
                      std::size_t* pDataArraySize, void** pData, long* pDataType,
                      long* pDataValueOffset, long* pByteOrder, long* pRasterConfiguration,
                      int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_read_data_raw");
    DBlock* block = nullptr;
    int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r != 0) {
        *pstatus = status_error;
        return r == 1 ? 0 : 1;
    }
    DFile& file = kov.Files[static_cast<std::size_t>(stream)];
    auto* buffer = static_cast<unsigned char*>(pData ? *pData : nullptr);
    std::size_t buflen = buffer && pDataArraySize ? *pDataArraySize : 0;
    long* dim = pDim ? *pDim : nullptr;
    // Raw bytes must come from the file, not from an earlier conversion.
    if (!block->Flags.DataExternal && !block->Flags.InternalData) release_data(*block);
    if (read_data_array(file, *block, buffer, buflen, buffer != nullptr, false, dim, pErrorValue) !=
        0) {
        *pstatus = status_error;
        return 1;
    }
    if (pData) *pData = block->Data;
    if (pDataArraySize) *pDataArraySize = block->DataLen;
    if (pDim && !*pDim) *pDim = block->DataDim.data();
    if (pDataType) *pDataType = block->DataType;
    if (pDataValueOffset) *pDataValueOffset = block->DataValueOffset;
    if (pByteOrder) *pByteOrder = block->DataByteOrder;
    if (pRasterConfiguration) *pRasterConfiguration = block->DataRasterConfiguration;
    // The caller may change its buffer: a later read goes back to the file.
    if (block->Flags.ExternalDataAlloc && !block->Flags.InternalData) {
        block->Data = nullptr;
        block->DataBufferLen = 0;
        block->Flags.ExternalDataAlloc = false;
        block->Flags.DataExternal = true;
    }
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

// =============================================================================================
// Writing headers and data
// =============================================================================================

namespace {

// Activates the block for writing and stores one text value: 1, or 0 with the error.
int write_header_text(int stream, long DataNumber, long DataChain, const char* keyword,
                      std::string_view value, int* pErrorValue, int* pstatus)
{
    // Opens the block for writing, creating it if needed, and stores the value with insert_string.
    DBlock* block = nullptr;
    if (open_write_block(stream, DataNumber, DataChain, &block, pErrorValue) != 0) {
        *pstatus = status_error;
        return 0;
    }
    try {
        if (!keyword || !insert_string(*block, keyword, value)) {
            set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
            return 0;
        }
    } catch (const std::bad_alloc&) {
        set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
        return 0;
    }
    block->Flags.HeaderChanged = true;
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

// Linear search, case-insensitive.
HList* find_header_list(std::string_view key)
{
    for (HList& h : kov.Headers)
        if (compare_keys_view(h.Key, key, 1) == 0) return &h;
    return nullptr;
}

// Sorted insert that replaces the value of an equal key. Order is cleared, so an iteration must
// restart with kov_first_header_element.
HElement& add_element(HList& list, std::string_view key, std::string_view value)
{
    auto pos = list.ElementRoot.begin();
    for (; pos != list.ElementRoot.end(); ++pos) {
        int r = compare_keys_view(pos->Key, key, 1);
        if (r == 0) {
            pos->Value = std::string(value);
            list.Order.clear();
            return *pos;
        }
        if (r > 0) break;
    }
    list.Order.clear();
    return *list.ElementRoot.insert(pos, HElement{std::string(key), std::string(value), false});
}

} // namespace

// A null value is written as an empty string.
int kov_write_header_string(int stream, long DataNumber, long DataChain, const char* keyword,
                            const char* Value, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_header_string");
    return write_header_text(stream, DataNumber, DataChain, keyword, Value ? Value : "",
                             pErrorValue, pstatus);
}

int kov_write_header_line(int stream, long DataNumber, long DataChain, const char* keyword,
                          const char* Value, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_header_line");
    return write_header_text(stream, DataNumber, DataChain, keyword, Value ? Value : "",
                             pErrorValue, pstatus);
}

int kov_write_header_long(int stream, long DataNumber, long DataChain, const char* keyword,
                          long Value, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_header_long");
    // Written as decimal text.
    return write_header_text(stream, DataNumber, DataChain, keyword, format_long(Value),
                             pErrorValue, pstatus);
}

// Refuses NaN and infinities, then formats with KovNDigitsFloat digits and the optional unit into
// a buffer of KovMaxKeyLen + 1 characters.
int kov_write_header_unit(int stream, long DataNumber, long DataChain, const char* keyword,
                          float Value, const char* unit, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_header_unit");
    if (!std::isfinite(Value)) {
        set_result(pErrorValue, pstatus, NonFiniteNumber);
        return 0;
    }
    char buf[KovMaxKeyLen + 1];
    int err = NumSuccess;
    if (!num_double2str(buf, static_cast<double>(Value), unit, KovNDigitsFloat, &err) ||
        err != NumSuccess) {
        set_result(pErrorValue, pstatus, NumberConversionFailed);
        return 0;
    }
    return write_header_text(stream, DataNumber, DataChain, keyword, buf, pErrorValue, pstatus);
}

int kov_write_header_float(int stream, long DataNumber, long DataChain, const char* keyword,
                           float Value, int* pErrorValue, int* pstatus)
{
    return kov_write_header_unit(stream, DataNumber, DataChain, keyword, Value, nullptr,
                                 pErrorValue, pstatus);
}

// Copies every element of a named header list into the block. On failure the header is still
// marked changed, so the elements already inserted are written too.
int kov_write_header(int stream, long DataNumber, long DataChain, const char* header_key,
                     int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_header");
    HList* list = header_key ? find_header_list(header_key) : nullptr;
    if (!list) {
        set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
        return 0;
    }
    DBlock* block = nullptr;
    if (open_write_block(stream, DataNumber, DataChain, &block, pErrorValue) != 0) {
        *pstatus = status_error;
        return 0;
    }
    try {
        for (const HElement& e : list->ElementRoot) {
            if (!insert_string(*block, e.Key, e.Value)) {
                block->Flags.HeaderChanged = true;
                set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
                return 0;
            }
        }
    } catch (const std::bad_alloc&) {
        block->Flags.HeaderChanged = true;
        set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
        return 0;
    }
    block->Flags.HeaderChanged = true;
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

// "KOV_" keys cannot be deleted. A missing block counts as success. The block is found by the read
// path and then activated for writing, which refuses read-only files.
int kov_delete_key(int stream, long DataNumber, long DataChain, const char* keyword,
                   int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_delete_key");
    if (!keyword || has_kov_prefix(keyword)) {
        set_result(pErrorValue, pstatus, CouldNotDeleteString);
        return 0;
    }
    DBlock* block = nullptr;
    int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r == 1) {
        set_result(pErrorValue, pstatus, RoutineSucceeded);
        return 1;
    }
    if (r != 0 || open_write_block(stream, DataNumber, DataChain, &block, pErrorValue) != 0) {
        *pstatus = status_error;
        return 0;
    }
    if (remove_string(*block, keyword)) block->Flags.HeaderChanged = true;
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

// Checks the dimensions and type, makes the block point at the data, and rewrites its Dim_ and
// encoding keys. It then writes the block at once by releasing it. A size of 0 is allowed and
// needs no data pointer.
int kov_write_data_raw(int stream, long DataNumber, long DataChain, const long* Dim,
                       const void* pData, long DataType, long DataValueOffset, long ByteOrder,
                       long RasterConfiguration, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_data_raw");
    if (!Dim || Dim[0] < 0 || Dim[0] > KovMaxDimensions) {
        set_result(pErrorValue, pstatus, CouldNotWriteDimension);
        return 0;
    }
    std::vector<long> dim(Dim, Dim + Dim[0] + 1);
    for (std::size_t i = 1; i < dim.size(); ++i)
        if (dim[i] < 0) {
            set_result(pErrorValue, pstatus, CouldNotWriteDimension);
            return 0;
        }
    const std::size_t item = kov_data_sizeof(DataType);
    std::uint64_t n = 0, bytes = 0;
    if (item == 0 || kov_datatype2machinetype(DataType) == MInvalid) {
        set_result(pErrorValue, pstatus, DataConversionFailed);
        return 0;
    }
    if (!array_size(dim, item, &n, &bytes) || (bytes > 0 && !pData)) {
        set_result(pErrorValue, pstatus, CouldNotWriteDimension);
        return 0;
    }
    DBlock* block = nullptr;
    if (open_write_block(stream, DataNumber, DataChain, &block, pErrorValue) != 0) {
        *pstatus = status_error;
        return 0;
    }
    DFile& file = kov.Files[static_cast<std::size_t>(stream)];
    // The block's previous owned array is freed; a borrowed one is only replaced.
    if (!block->Flags.ExternalDataAlloc) block->DataOwned.reset();
    // Data that never reach a disk must outlive the caller's buffer, so they are copied.
    if (block->Flags.InternalData) {
        // Nothing reaches a disk: the block must keep its own copy.
        try {
            block->DataOwned = std::make_unique_for_overwrite<unsigned char[]>(
                std::max<std::size_t>(static_cast<std::size_t>(bytes), 1));
        } catch (const std::bad_alloc&) {
            set_result(pErrorValue, pstatus, CouldNotMallocMemory);
            return 0;
        }
        if (bytes) std::memcpy(block->DataOwned.get(), pData, static_cast<std::size_t>(bytes));
        block->Data = block->DataOwned.get();
        block->Flags.ExternalDataAlloc = false;
    } else {
        // Otherwise the caller's buffer is used until the block is written, which happens before
        // this call returns.
        block->Data = static_cast<unsigned char*>(const_cast<void*>(pData));
        block->Flags.ExternalDataAlloc = true;
    }
    block->DataLen = block->DataBufferLen = static_cast<std::size_t>(bytes);
    block->DataType = DataType;
    block->DataValueOffset = DataValueOffset;
    block->DataByteOrder = ByteOrder;
    block->DataRasterConfiguration = RasterConfiguration;
    block->DataCompression = kov.DataCompression ? kov.DataCompression : CompressionNone;
    block->DataDim = dim;
    block->Flags.DataExternal = false;

    int error = RoutineSucceeded;
    try {
        for (std::size_t i = 1; i < dim.size() && !error; ++i)
            if (!insert_string(*block, "Dim_" + format_long(static_cast<long>(i)),
                               format_long(dim[i])))
                error = CouldNotWriteDimension;
        // Dimensions of an earlier, larger array would describe data that is not there.
        for (long i = static_cast<long>(dim.size()); !error; ++i)
            if (!remove_string(*block, "Dim_" + format_long(i))) break;
        if (!error) {
            insert_string(*block, "DataType", kov_datatype2string(DataType));
            if (DataValueOffset != 0)
                insert_string(*block, "DataValueOffset", format_long(DataValueOffset));
            else
                remove_string(*block, "DataValueOffset");
            insert_string(*block, "ByteOrder", kov_byteorder2string(ByteOrder));
            if (RasterConfiguration != 1)
                insert_string(*block, "DataRasterConfiguration", format_long(RasterConfiguration));
            else
                remove_string(*block, "DataRasterConfiguration");
            insert_string(*block, "Compression", compression_name(block->DataCompression));
            // The data will lie in this file, so references to a separate binary file are removed.
            if (!block->Flags.InternalData)
                for (const char* k :
                     {"KOV_BinaryFileName", "KOV_BinaryFilePosition", "KOV_BinaryFileSize"})
                    remove_string(*block, k);
        }
    } catch (const std::bad_alloc&) {
        error = CouldNotWriteBinary;
    }
    block->Flags.HeaderChanged = true;
    block->Flags.DataChanged = true;
    // Writes the block now, while the caller's buffer is still valid.
    if (!error && release_active_block(file, &error) != 0 && error == RoutineSucceeded)
        error = WriteDataError;
    // The caller keeps its buffer: the block must not point to it after this call.
    if (file.ActiveBlock == block && block->Flags.ExternalDataAlloc) {
        block->Data = nullptr;
        block->DataBufferLen = block->DataLen = 0;
        block->Flags.ExternalDataAlloc = false;
        block->Flags.DataExternal = true;
        block->Flags.DataChanged = false;
    }
    set_result(pErrorValue, pstatus, error);
    return error == RoutineSucceeded ? 1 : 0;
}

// Writes in the type set by kov_set_datatype, or in the caller's type. With the offset from
// kov_set_datavalueoffset, values are stored minus the offset, which is recorded: with offset 100,
// a value of 150 is stored as 50 and read back as 150.
int kov_write_data(int stream, long DataNumber, long DataChain, const long* Dim, const void* pData,
                   long MachineType, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_data");
    const long out_type = kov.DataTypeOut ? kov.DataTypeOut : kov_machinetype2datatype(MachineType);
    const long out_mtype = kov_datatype2machinetype(out_type);
    const long offset = kov.DataValueOffset;
    if (out_mtype == MInvalid || kov_machinetype2datatype(MachineType) == InvalidDType) {
        set_result(pErrorValue, pstatus, DataConversionFailed);
        return 0;
    }
    // Without conversion or offset the caller's buffer is written directly.
    if (out_mtype == MachineType && offset == 0)
        return kov_write_data_raw(stream, DataNumber, DataChain, Dim, pData, out_type, offset,
                                  kov_byteorder(), 1, pErrorValue, pstatus);
    // n is 0 for a zero-sized or overflowing array, which then needs no conversion.
    long n = kov_dim_product(Dim);
    std::uint64_t bytes = 0;
    if (!Dim || !pData ||
        mul_overflow(static_cast<std::uint64_t>(n), kov_machine_sizeof(out_mtype), &bytes)) {
        set_result(pErrorValue, pstatus, CouldNotWriteDimension);
        return 0;
    }
    std::unique_ptr<unsigned char[]> tmp;
    try {
        tmp = std::make_unique_for_overwrite<unsigned char[]>(
            std::max<std::size_t>(static_cast<std::size_t>(bytes), 1));
    } catch (const std::bad_alloc&) {
        set_result(pErrorValue, pstatus, CouldNotMallocMemory);
        return 0;
    }
    if (n > 0 && kov_machine2machine(tmp.get(), out_mtype, pData, -offset, MachineType,
                                     static_cast<std::size_t>(n)) != 0) {
        set_result(pErrorValue, pstatus, DataConversionFailed);
        return 0;
    }
    return kov_write_data_raw(stream, DataNumber, DataChain, Dim, tmp.get(), out_type, offset,
                              kov_byteorder(), 1, pErrorValue, pstatus);
}

// A null table restores the defaults. Otherwise the table ends at the first null or empty string.
int kov_keyorder_set_table(const char* const* table)
{
    kov.KeyOrder.clear();
    if (!table) {
        kov.KeyOrder.assign(DefaultKeyOrder.begin(), DefaultKeyOrder.end());
        return 0;
    }
    for (; *table && **table; ++table) kov.KeyOrder.emplace_back(*table);
    return 0;
}

void kov_keyorder_print_table(FILE* out)
{
    for (std::size_t i = 0; i < kov.KeyOrder.size(); ++i)
        std::fprintf(out, "keyorder_DefaultTable[%u] = %s\n", static_cast<unsigned>(i),
                     kov.KeyOrder[i].c_str());
}

// =============================================================================================
// Named header lists
// =============================================================================================

int kov_new_header(const char* header_key)
{
    // An existing list of that name is emptied. A new one is inserted in sorted order.
    if (!header_key) return 0;
    try {
        if (HList* h = find_header_list(header_key)) {
            h->ElementRoot.clear();
            h->Order.clear();
            return 1;
        }
        auto pos = kov.Headers.begin();
        while (pos != kov.Headers.end() && compare_keys_view(pos->Key, header_key, 1) < 0) ++pos;
        HList h;
        h.Key = header_key;
        kov.Headers.insert(pos, std::move(h));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

// A null key frees all lists; an unknown key still returns 1.
int kov_free_header(const char* header_key)
{
    if (!header_key) {
        kov.Headers.clear();
        return 1;
    }
    for (auto it = kov.Headers.begin(); it != kov.Headers.end(); ++it)
        if (compare_keys_view(it->Key, header_key, 1) == 0) {
            kov.Headers.erase(it);
            return 1;
        }
    return 1;
}

// A null key or value is stored as an empty string.
int kov_add_header_element(const char* header_key, const char* key, const char* value,
                           int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_add_header_element");
    HList* h = header_key ? find_header_list(header_key) : nullptr;
    if (!h) {
        set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
        return 0;
    }
    try {
        add_element(*h, key ? key : "", value ? value : "");
    } catch (const std::bad_alloc&) {
        set_result(pErrorValue, pstatus, CouldNotInsertElement);
        return 0;
    }
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

// A missing key or list element is no error.
int kov_delete_header_element(const char* header_key, const char* key, int* pErrorValue,
                              int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_delete_header_element");
    HList* h = header_key ? find_header_list(header_key) : nullptr;
    if (!h) {
        set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
        return 0;
    }
    for (auto it = h->ElementRoot.begin(); key && it != h->ElementRoot.end(); ++it)
        if (compare_keys_view(it->Key, key, 1) == 0) {
            h->ElementRoot.erase(it);
            h->Order.clear();
            break;
        }
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

// The value pointer stays valid until that element changes or is deleted.
int kov_search_header_element(const char* header_key, const char* key, const char** value,
                              int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_search_header_element");
    if (value) *value = nullptr;
    HList* h = header_key ? find_header_list(header_key) : nullptr;
    if (!h) {
        set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
        return 0;
    }
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    for (const HElement& e : h->ElementRoot)
        if (key && compare_keys_view(e.Key, key, 1) == 0) {
            if (value) *value = e.Value.c_str();
            return 1;
        }
    return 0;
}

// Builds the write order without moving "KOV_" keys first, then returns the first element.
int kov_first_header_element(const char* header_key, const char** key, const char** value,
                             int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_first_header_element");
    HList* h = header_key ? find_header_list(header_key) : nullptr;
    if (!h) {
        if (key) *key = nullptr;
        if (value) *value = nullptr;
        set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
        return 0;
    }
    h->Order = ordered(
        h->ElementRoot, [](const HElement& e) -> const std::string& { return e.Key; }, false);
    h->OrderNext = 0;
    return kov_next_header_element(header_key, key, value, pErrorValue, pstatus);
}

// Returns 1 even after the last element; the end shows as null key and value.
int kov_next_header_element(const char* header_key, const char** key, const char** value,
                            int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_next_header_element");
    if (key) *key = nullptr;
    if (value) *value = nullptr;
    HList* h = header_key ? find_header_list(header_key) : nullptr;
    if (!h) {
        set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
        return 0;
    }
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    if (h->OrderNext < h->Order.size()) {
        const HElement* e = h->Order[h->OrderNext++];
        if (key) *key = e->Key.c_str();
        if (value) *value = e->Value.c_str();
    }
    return 1;
}

// Level 0 or less prints nothing; level 2 or verbose adds the elements.
void kov_print_header(FILE* out, const char* header_key, int level, int verbose)
{
    if (level <= 0 || !out) return;
    for (const HList& h : kov.Headers) {
        if (header_key && compare_keys_view(h.Key, header_key, 1) != 0) continue;
        std::fprintf(out, "header list %s (%zu elements)\n", h.Key.c_str(), h.ElementRoot.size());
        if (verbose || level > 1)
            for (const HElement& e : h.ElementRoot)
                std::fprintf(out, "  %s = %s\n", e.Key.c_str(), e.Value.c_str());
    }
}

// Copies the non-"KOV_" keys of the general header and then those of the block into a named list,
// creating the list if needed. Block values replace general ones with the same key.
int kov_read_header(int stream, long DataNumber, long DataChain, const char* header_key,
                    int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_read_header");
    DBlock* block = nullptr;
    int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r != 0) {
        *pstatus = status_error;
        return r == 1 ? 0 : 1;
    }
    if (!header_key || (!find_header_list(header_key) && !kov_new_header(header_key))) {
        set_result(pErrorValue, pstatus, CouldNotCreateHeader);
        return 1;
    }
    HList& h = *find_header_list(header_key);
    DFile& file = kov.Files[static_cast<std::size_t>(stream)];
    auto copy = [&](DBlock& b) {
        for (auto it = b.Symbols.begin(); it != b.Symbols.end();) {
            auto next = update_string(b.Symbols, it);
            // update_string joins the continuation pieces and returns the symbol after them, so
            // pieces are never copied on their own.
            if (!has_kov_prefix(it->Key)) add_element(h, it->Key, it->String);
            it = next;
        }
    };
    try {
        if (file.GeneralBlock && block != file.GeneralBlock) copy(*file.GeneralBlock);
    } catch (const std::bad_alloc&) {
        set_result(pErrorValue, pstatus, CouldNotReadGeneralHeader);
        return 1;
    }
    try {
        copy(*block);
    } catch (const std::bad_alloc&) {
        set_result(pErrorValue, pstatus, CouldNotReadHeader);
        return 1;
    }
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

// =============================================================================================
// Settings, limits and queries
// =============================================================================================

long kov_maxfiles()
{
    // Limits fixed at build time.
    return KovMaxFiles;
}
long kov_maxkeylen()
{
    return KovMaxKeyLen;
}
long kov_maxvallen()
{
    return KovMaxValLen;
}
long kov_maxlinlen()
{
    return KovMaxLinLen;
}
long kov_maxdatachains()
{
    return KovMaxDataChains;
}
long kov_buffersize()
{
    return KovBufferSize;
}
long kov_maxdimensions()
{
    return KovMaxDimensions;
}

// Read when a file is opened, so it affects only files opened afterwards.
int kov_general_block(int writetodisk)
{
    kov.GeneralBlock = writetodisk != 0;
    return 0;
}

// Read by sync_data_block, so it affects headers written afterwards.
int kov_headersize(int writetodisk)
{
    kov.HeaderSize = writetodisk != 0;
    return 0;
}

int kov_set_minimumheadersize(unsigned long n)
{
    kov.MinimumHeaderSize = n;
    return 0;
}

// 0 keeps the type of the caller's data.
int kov_set_datatype(long datatype_out)
{
    kov.DataTypeOut = datatype_out;
    return 0;
}

int kov_set_datacompression(long n)
{
    kov.DataCompression = n;
    return 0;
}

int kov_set_datavalueoffset(long n)
{
    kov.DataValueOffset = n;
    return 0;
}

int kov_set_bsl_input_byteorder(long byteorder)
{
    kov.BslInputByteOrder = byteorder;
    return 0;
}

long kov_get_bsl_input_byteorder()
{
    return kov.BslInputByteOrder;
}

// Applied when a value is stored; values stored earlier keep their line breaks.
int kov_set_max_line_width(long width)
{
    kov.MaxLineWidth = width;
    return 0;
}

const char* kovio_version()
{
    return "kovio : V2.40 2026-12-16";
}

// The value written into KOV_DataFormatVersion of new general headers.
const char* kov_dataformat_version()
{
    return "2.40";
}

// The debug level is passed on to the number, compression and raster modules.
int kovio_debug(int debug)
{
    kov.Debug = debug;
    numio_debug(debug);
    cmpr_debug(debug);
    raster_debug(debug);
    return 0;
}

// The table is indexed by ErrorValue + 1, so -1 names the first text. Index 11 is empty, so the
// value 10 and any value out of range are reported as unknown with the number.
std::string kov_report_data_error(int ErrorValue)
{
    static constexpr std::array<const char*, 52> texts = {"RoutineFailed",
                                                          "RoutineSucceeded",
                                                          "CouldNotMallocMemory",
                                                          "CouldNotFreeHeaders",
                                                          "CouldNotGetBinaryArray",
                                                          "NoMoreStreamsAvailable",
                                                          "InvalidStream",
                                                          "CouldNotOpenFile",
                                                          "EndOfFileDetected",
                                                          "CouldNotFindHeader",
                                                          "CouldNotFindSymbol",
                                                          nullptr,
                                                          "BadDataBlock",
                                                          "CouldNotFindKeyword",
                                                          "WriteDataError",
                                                          "ReadDataError",
                                                          "NoFileOpen",
                                                          "NotTalnDataFile",
                                                          "NoDataBlocksFound",
                                                          "ExternalData",
                                                          "FileIsNotWritable",
                                                          "FileIsNotOpened",
                                                          "IncompatibleOpeningModes",
                                                          "CouldNotCloseFile",
                                                          "CouldNotCloseBlock",
                                                          "CouldNotInsertChain",
                                                          "CouldNotInsertBlock",
                                                          "CouldNotInsertSymbol",
                                                          "MissingKeyDefinition",
                                                          "GeneralBlockNotFirst",
                                                          "ErrorCreatingGeneralBlock",
                                                          "ErrorReadingGeneralBlock",
                                                          "ErrorLocatingBlocks",
                                                          "CouldNotSetBuffer",
                                                          "NumberConversionFailed",
                                                          "DataConversionFailed",
                                                          "DataBufferTooSmall",
                                                          "MissingArrayDimensions",
                                                          "NotNdData",
                                                          "Not2dData",
                                                          "CouldNotWriteDimension",
                                                          "CouldNotReadDimension",
                                                          "CouldNotWriteBinary",
                                                          "CannotReOpenGeneralBlock",
                                                          "CannotOpenAsBslFile",
                                                          "CouldNotInsertElement",
                                                          "CouldNotDeleteString",
                                                          "CouldNotFindHeaderKey",
                                                          "CouldNotCreateHeader",
                                                          "CouldNotReadGeneralHeader",
                                                          "CouldNotReadHeader",
                                                          "NonFiniteNumber"};
    static_assert(texts.size() == NonFiniteNumber + 2);
    char buf[128];
    const int i = ErrorValue + 1;
    if (i >= 0 && i < static_cast<int>(texts.size()) && texts[static_cast<std::size_t>(i)])
        std::snprintf(buf, sizeof buf, "\n%s\n", texts[static_cast<std::size_t>(i)]);
    else
        std::snprintf(buf, sizeof buf, "\n%s : %d\n", "UnknownErrorValue", ErrorValue);
    return buf;
}

// Level 0 or less prints nothing; the blocks are listed from level 2 or when verbose.
void kov_print_filetable(FILE* out, int level, int verbose)
{
    if (level <= 0 || !out) return;
    for (std::size_t i = 0; i < kov.Files.size(); ++i) {
        const DFile& f = kov.Files[i];
        if (!f.Used) continue;
        std::fprintf(out,
                     "stream %zu: %s (version %u.%02u, block boundary %lu, next sequence %lu)\n", i,
                     f.Name.c_str(), f.Version.Major, f.Version.Minor,
                     static_cast<unsigned long>(f.BlockBoundary),
                     static_cast<unsigned long>(f.NextSequenceNumber));
        std::fprintf(out, "  existing %d read-only %d temporary %d no general header %d\n",
                     f.Flags.ExistingFile, f.Flags.ReadOnlyFile, f.Flags.TemporaryFile,
                     f.Flags.NoGeneralHeader);
        for (const DChain& c : f.ChainList) {
            std::fprintf(out, "  chain %s (%zu blocks)\n", c.ChainKey.c_str(), c.BlockList.size());
            if (!verbose && level < 2) continue;
            for (const DBlock& b : c.BlockList)
                std::fprintf(out, "    block %s seq %lu text %lu+%lu binary %lu+%lu%s%s\n",
                             b.BlockKey.c_str(), static_cast<unsigned long>(b.SequenceNumber),
                             static_cast<unsigned long>(b.TextPos),
                             static_cast<unsigned long>(b.TextLen),
                             static_cast<unsigned long>(b.BinaryPos),
                             static_cast<unsigned long>(b.BinaryLen),
                             &b == f.ActiveBlock ? " active" : "", b.Flags.BadBlock ? " bad" : "");
        }
    }
}

// Null keys compare as empty.
int compare_keys(const char* key1, const char* key2, int sortmode)
{
    return compare_keys_view(key1 ? key1 : "", key2 ? key2 : "", sortmode);
}

// Format 0 prints names, 10000 adds header and binary positions, and 10001 adds key positions.
// Format 1 prints tab-separated lines; formats 2 and 6 print values only, 6 ending lines with LF.
// Each block listed is activated, so changed blocks get written. Lists end at the first null or
// empty string.
int kov_dump(FILE* out, int stream, int format, const char* const* chainkey,
             const char* const* blockkey, const char* const* keyword)
{
    if (!valid_stream(stream) || !kov.Files[static_cast<std::size_t>(stream)].Used || !out)
        return 0;
    DFile& file = kov.Files[static_cast<std::size_t>(stream)];
    auto count = [](const char* const* list) {
        std::size_t n = 0;
        while (list && list[n] && list[n][0]) ++n;
        return n;
    };
    const std::size_t nchains = count(chainkey), nblocks = count(blockkey), nkeys = count(keyword);
    const char* eol = "\r\n";
    if (format == 0 || format == 10000 || format == 10001)
        std::fprintf(out, "file = %s%s", file.Name.c_str(), eol);

    std::vector<DChain*> chains;
    if (nchains == 0) {
        for (DChain& c : file.ChainList) chains.push_back(&c);
    } else {
        for (std::size_t i = 0; i < nchains; ++i)
            if (DChain* c = search_chain(file, chainkey[i])) chains.push_back(c);
    }
    for (DChain* c : chains) {
        std::vector<DBlock*> blocks;
        if (nblocks == 0) {
            for (DBlock& b : c->BlockList) blocks.push_back(&b);
        } else {
            for (std::size_t i = 0; i < nblocks; ++i)
                if (DBlock* b = search_block(*c, blockkey[i])) blocks.push_back(b);
        }
        if (format == 1 && nkeys == 0) {
            std::fprintf(out, "%s\t%s", file.Name.c_str(), c->ChainKey.c_str());
            for (DBlock* b : blocks)
                if (b != file.GeneralBlock) std::fprintf(out, "\t%s", b->BlockKey.c_str());
            std::fprintf(out, "%s", eol);
            continue;
        }
        for (DBlock* b : blocks) {
            if (b == file.GeneralBlock) continue;
            int e = 0;
            // A block that cannot be activated is left out.
            if (activate(file, *b, &e) != 0) continue;
            switch (format) {
            case 0:
            case 10000:
            case 10001:
                std::fprintf(out, "chain = %s%s", c->ChainKey.c_str(), eol);
                std::fprintf(out, "  block = %s%s", b->BlockKey.c_str(), eol);
                if (format != 0) {
                    std::fprintf(out, "   HeaderBlockPos = %lu (%#lx), Length = %lu (%#lx)%s",
                                 static_cast<unsigned long>(b->TextPos),
                                 static_cast<unsigned long>(b->TextPos),
                                 static_cast<unsigned long>(b->TextLen),
                                 static_cast<unsigned long>(b->TextLen), eol);
                    std::fprintf(out, "   BinaryBlockPos = %lu (%#lx), Length = %lu (%#lx)%s",
                                 static_cast<unsigned long>(b->BinaryPos),
                                 static_cast<unsigned long>(b->BinaryPos),
                                 static_cast<unsigned long>(b->BinaryLen),
                                 static_cast<unsigned long>(b->BinaryLen), eol);
                }
                for (std::size_t k = 0; k < nkeys; ++k) {
                    SElement* s = lookup(file, *b, keyword[k]);
                    if (!s) continue;
                    std::fprintf(out, "   %s = %s%s", keyword[k], s->String.c_str(), eol);
                    if (format == 10001) {
                        std::fprintf(out, "    KeyPos = %lu (%#lx), Length = %u (%#x)%s",
                                     static_cast<unsigned long>(s->KeyPos),
                                     static_cast<unsigned long>(s->KeyPos), s->KeyLen, s->KeyLen,
                                     eol);
                        std::fprintf(out, "    ValPos = %lu (%#lx), Length = %u (%#x)%s",
                                     static_cast<unsigned long>(s->ValPos),
                                     static_cast<unsigned long>(s->ValPos), s->ValLen, s->ValLen,
                                     eol);
                    }
                }
                break;
            case 1:
                std::fprintf(out, "%s\t%s\t%s", file.Name.c_str(), c->ChainKey.c_str(),
                             b->BlockKey.c_str());
                for (std::size_t k = 0; k < nkeys; ++k)
                    if (SElement* s = lookup(file, *b, keyword[k]))
                        std::fprintf(out, "\t%s", s->String.c_str());
                std::fprintf(out, "%s", eol);
                break;
            case 2:
            case 6: {
                bool first = true;
                for (std::size_t k = 0; k < nkeys; ++k)
                    if (SElement* s = lookup(file, *b, keyword[k])) {
                        std::fprintf(out, first ? "%s" : "\t%s", s->String.c_str());
                        first = false;
                    }
                std::fprintf(out, "%s", format == 2 ? eol : "\n");
                break;
            }
            default:
                break;
            }
        }
        // Formats above 9 end each chain with a blank line.
        if (format > 9) std::fprintf(out, "%s", eol);
    }
    return 1;
}

// No error number is asked for.
int kov_raster_normalization(void* dest, const void* src, std::span<const long> data_dim,
                             long raster_configuration, std::size_t item)
{
    return raster_normalization(dest, src, data_dim, raster_configuration, item, nullptr);
}

long kov_raster_order2number(std::span<const long> order)
{
    return raster_order2number(order);
}

long kov_raster_inversion(long x)
{
    return raster_inversion(x);
}

long kov_raster_multiplication(long a, long x)
{
    return raster_multiplication(a, x);
}
