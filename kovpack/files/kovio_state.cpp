// The bottom layer of the file library: its process-wide state, the settings and queries that
// only read or change that state, and the small helpers that every other layer uses.
#include "kovio_private.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cmpr.h"
#include "raster.h"

using namespace kovio_detail;

// =============================================================================================
// Settings, limits and queries
// =============================================================================================

// The one state of the library; the other parts reach it through kovio_private.h.
namespace kovio_detail {

// The single instance of the library's state; its destructor runs when the program ends normally,
// so files still marked used are abandoned then rather than committed.
KovState kov;

// Visits every slot and abandons only those still in use, discarding what their runs wrote.
KovState::~KovState()
{
    for (DFile& f : Files)
        if (f.Used) abandon_file(f);
}

// Releases a file's channel, shadow and lock without committing anything; it returns false only
// when truncating or fclose fails, since unlink and close results are ignored. Each released field
// is reset (null channel, empty shadow, descriptor -1), so a second call on the same file does
// nothing more.
bool abandon_file(DFile& f)
{
    bool ok = true;
    if (f.Channel) {
        // Appends of a run that did not finish are not its result either.
        if (f.Write.Writable && f.Write.Shadow.empty() && f.Write.TargetExisted) {
            // The flush is needed before measuring: without it, bytes still buffered in the stream
            // would be written by fclose after the truncation and extend the file again.
            std::fflush(f.Channel);
            struct stat st {};
            // Truncation happens only when the file grew: with SizeAtOpen 4096 and a current size
            // of 6000 it is cut back to 4096, while a size of 4096 or less is left alone.
            if (fstat(fileno(f.Channel), &st) == 0 &&
                static_cast<std::uint64_t>(st.st_size) > f.Write.SizeAtOpen &&
                ftruncate(fileno(f.Channel), static_cast<off_t>(f.Write.SizeAtOpen)) != 0)
                ok = false;
        }
        // The stream is closed even when truncation failed, so the descriptor is never leaked.
        if (std::fclose(f.Channel) != 0) ok = false;
        f.Channel = nullptr;
    }
    // The shadow path is deleted whether or not unlink succeeds, and the name is cleared so it is
    // not removed twice.
    if (!f.Write.Shadow.empty()) {
        ::unlink(f.Write.Shadow.c_str());
        f.Write.Shadow.clear();
    }
    // Closing the lock descriptor and storing -1 marks the file as holding no lock.
    if (f.Write.LockFd >= 0) {
        ::close(f.Write.LockFd);
        f.Write.LockFd = -1;
    }
    return ok;
}

// With a null reason the text comes from errno, so this must be called before anything else can
// change errno. The stored detail is replaced by each call and shown by kov_report_data_error only
// for the same error value.
void set_error_detail(int error, const std::string& name, const char* reason)
{
    kov.DetailError = error;
    kov.Detail = name + ": " + (reason ? reason : std::strerror(errno));
}

// ---------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------

bool has_prefix_nocase(std::string_view key, std::string_view prefix)
{
    // Compares ASCII letters without case, casting to unsigned char so bytes above 127 stay
    // defined for toupper; an empty prefix matches any key.
    if (key.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(key[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The "KOV_" prefix first, then the reduced base key (a NUL ends it: reduced characters are
// printable, so a shorter key sorts first as in a byte comparison), then the continuation depth
// in big-endian bytes, no depth (-1) last. A key is ranked as it is stored, cut to the key limit:
// a marker past the cut must not tell apart two keys that the file holds as one.
KeyRank key_rank(std::string_view key)
{
    // Keys are cut first, so two keys that differ only past KovMaxKeyLen get the same rank.
    key = key.substr(0, KovMaxKeyLen);
    std::size_t cut = 0;
    // continuation_depth reports through cut where the base key ends; the rest of the key is left
    // out of the reduced part.
    const long depth = continuation_depth(key, &cut);
    KeyRank rank;
    char* out = rank.Bytes.data();
    *out++ = has_prefix_nocase(key, KovPrefix) ? '\0' : '\1';
    out += reduce_key(key.substr(0, cut), true, out);
    *out++ = '\0';
    // A depth of -1 becomes all one bits, so a key without depth sorts after any real depth.
    const std::uint64_t d = depth < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(depth);
    // Big-endian bytes make a byte comparison match numeric order: depth 3 is seven zero bytes
    // then 03, which sorts before depth 256 (zeros, then 01 00).
    for (int shift = 56; shift >= 0; shift -= 8)
        *out++ = static_cast<char>(static_cast<unsigned char>(d >> shift));
    // The length counts the prefix byte, the reduced key, the NUL and the eight depth bytes.
    rank.Len = static_cast<std::uint8_t>(out - rank.Bytes.data());
    return rank;
}

// Reads errno, so it must follow the failing call directly; while kov.Writing is set, the message
// names the file being written.
void print_system_error(const char* text)
{
    if (kov.Writing.empty())
        std::fprintf(stderr, "%s: %s\n", text, std::strerror(errno));
    else
        std::fprintf(stderr, "ERROR: %s: %s: %s\n", kov.Writing.c_str(), text,
                     std::strerror(errno));
}

void check_status_pointers(const int* pErrorValue, const int* pstatus, const char* routine)
{
    // A null pointer leaves nowhere to report the failure, so the process stops instead of
    // returning.
    if (!pErrorValue || !pstatus) {
        std::fprintf(stderr, "ERROR: %s: NULL error or status pointer\n", routine);
        std::exit(EXIT_FAILURE);
    }
}

// Rounds n up to a multiple of boundary; false on overflow.
bool round_up(std::uint64_t n, std::uint64_t boundary, std::uint64_t* r)
{
    // A boundary of 0 or 1 leaves n unchanged and also avoids the division by zero below.
    if (boundary <= 1) {
        *r = n;
        return true;
    }
    // For n 1000 and boundary 512 the rest is 488, so 24 is added, giving 1024; a multiple such as
    // 1024 is returned as it is.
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
    // Accepts leading white space and then at least one digit; a sign, an empty string or a string
    // of only blanks is rejected.
    std::size_t i = 0;
    while (i < text.size() && is_white(text[i])) ++i;
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    std::uint64_t v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        // Each digit is checked for overflow, so a number above 2^64-1 fails instead of wrapping.
        if (mul_overflow(v, 10, &v) || add_overflow(v, std::uint64_t(text[i] - '0'), &v))
            return false;
        ++i;
    }
    while (i < text.size() && is_white(text[i])) ++i;
    // Anything other than white space after the digits rejects the text ("12a" fails); *value is
    // written only on success.
    if (i != text.size()) return false;
    *value = v;
    return true;
}

bool eval_long(const std::string& text, long* value)
{
    return eval_number(text, &num_str2long, value);
}

std::string format_long(long v)
{
    // 32 bytes hold any 64-bit decimal value with its sign and NUL.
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

// Any value other than RoutineSucceeded, including unknown ones, sets status_error.
void set_result(int* pErrorValue, int* pstatus, int error)
{
    *pErrorValue = error;
    *pstatus = error == RoutineSucceeded ? status_success : status_error;
}

// Elements and bytes of an array; false on overflow.
bool array_size(const std::vector<long>& dim, std::size_t item, std::uint64_t* elements,
                std::uint64_t* bytes)
{
    // Only dim[1] onward are multiplied, so dim[0] does not count; dim {2, 3, 4} with item 8 gives
    // 12 elements and 96 bytes, and a dim of size 0 or 1 gives 1 element.
    std::uint64_t n = 1;
    for (std::size_t i = 1; i < dim.size(); ++i)
        if (mul_overflow(n, static_cast<std::uint64_t>(dim[i]), &n)) return false;
    *elements = n;
    // The byte count must also stay within half of the size_t range.
    return !mul_overflow(n, item, bytes) && *bytes <= std::numeric_limits<std::size_t>::max() / 2;
}

} // namespace kovio_detail

// These queries return compile-time limits and do not depend on the state.
long kov_maxfiles()
{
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

// Any nonzero argument turns the setting on; this and the following setters always return 0,
// except where a check returns -1.
int kov_general_block(int writetodisk)
{
    kov.GeneralBlock = writetodisk != 0;
    return 0;
}

int kov_headersize(int writetodisk)
{
    kov.HeaderSize = writetodisk != 0;
    return 0;
}

// A value above KovMaxMinimumHeaderSize returns -1 and leaves the current setting unchanged.
int kov_set_minimumheadersize(unsigned long n)
{
    if (n > KovMaxMinimumHeaderSize) return -1;
    kov.MinimumHeaderSize = n;
    return 0;
}

int kov_set_datatype(long datatype_out)
{
    kov.DataTypeOut = datatype_out;
    return 0;
}

int kov_set_datacompression(long n)
{
    // A number without a codec would be written into the header of an array stored
    // uncompressed, and the file could not be read.
    if (n != 0 && n != CompressionNone && n != CompressionGzip && n != CompressionZ) return -1;
    // 0 is accepted as well as the three named codecs.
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

// Returns whatever value was last set, without checking it.
long kov_get_bsl_input_byteorder()
{
    return kov.BslInputByteOrder;
}

int kov_set_max_line_width(long width)
{
    kov.MaxLineWidth = width;
    return 0;
}

const char* kovio_version()
{
    return "kovio : V2.40 2026-12-16";
}

const char* kov_dataformat_version()
{
    return "2.40";
}

// Passes the same level on to the number, compression and raster layers as well as storing it.
int kovio_debug(int debug)
{
    kov.Debug = debug;
    numio_debug(debug);
    cmpr_debug(debug);
    raster_debug(debug);
    return 0;
}

std::string kov_report_data_error(int ErrorValue)
{
    // Entries are indexed by ErrorValue + 1: -1 maps to RoutineFailed at index 0, and the null
    // slot means the value 10 has no name.
    static constexpr std::array<const char*, 55> texts = {"RoutineFailed",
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
                                                          "NonFiniteNumber",
                                                          "FileIsLocked",
                                                          "CouldNotCommitFile",
                                                          "CannotOpenAsHdf5File"};
    // Ties the table size to the last error value, so adding an error value without adding its
    // text stops the build.
    static_assert(texts.size() == CannotOpenAsHdf5File + 2);
    char buf[128];
    const int i = ErrorValue + 1;
    // Values outside the table or on its null slot are printed as UnknownErrorValue with their
    // number; 10 and 999 both take this path.
    if (i >= 0 && i < static_cast<int>(texts.size()) && texts[static_cast<std::size_t>(i)])
        std::snprintf(buf, sizeof buf, "\n%s\n", texts[static_cast<std::size_t>(i)]);
    else
        std::snprintf(buf, sizeof buf, "\n%s : %d\n", "UnknownErrorValue", ErrorValue);
    std::string text = buf;
    // The reason the system gave, when the last failure of this kind left one.
    if (ErrorValue == kov.DetailError && !kov.Detail.empty()) text += kov.Detail + "\n";
    return text;
}

void kov_print_filetable(FILE* out, int level, int verbose)
{
    // A level of zero or less, or a null stream, prints nothing.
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
            // Blocks are listed only when verbose is set or level is at least 2; otherwise each
            // chain shows just its block count.
            if (!verbose && level < 2) continue;
            // The active block is found by comparing addresses with f.ActiveBlock, not by key.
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

int kov_raster_normalization(void* dest, const void* src, std::span<const long> data_dim,
                             long raster_configuration, std::size_t item)
{
    // The last argument is always null here, so callers of this wrapper cannot supply it.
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
