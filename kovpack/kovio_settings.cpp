// Settings, limits and queries of the file library, and its process-wide state.
#include "kovio_private.h"

#include <array>
#include <vector>

#include "cmpr.h"
#include "raster.h"

using namespace kovio_detail;

// =============================================================================================
// Settings, limits and queries
// =============================================================================================

// The one state of the library; the other parts reach it through kovio_private.h.
namespace kovio_detail {

// The single instance of the library state. Every stream slot starts with Used at 0 and the
// settings take their member defaults: no general block on disk, header size written, minimum
// header size 8192, and the key order table copied from DefaultKeyOrder.
KovState kov;

} // namespace kovio_detail

// The limit queries read no state and return the compile-time constants of kovio.h, so callers can
// size their buffers before opening any stream.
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

// Any nonzero argument counts as true. The call only records the choice in kov.GeneralBlock for
// the other parts to read, and it always returns 0.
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

// The value is stored without a check, so 0 or any other size is accepted. It widens from unsigned
// long into the 64-bit MinimumHeaderSize.
int kov_set_minimumheadersize(unsigned long n)
{
    kov.MinimumHeaderSize = n;
    return 0;
}

// This setter and the ones below store their argument unchecked and always return 0. Their values
// only take effect where the other parts read the matching kov field.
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

// Returns the last value given to kov_set_bsl_input_byteorder, or 0 if it was never set.
long kov_get_bsl_input_byteorder()
{
    return kov.BslInputByteOrder;
}

int kov_set_max_line_width(long width)
{
    kov.MaxLineWidth = width;
    return 0;
}

// A fixed text whose version number agrees with the DFVersion default of 2.40.
const char* kovio_version()
{
    return "kovio : V2.40 2026-12-16";
}

// Returns only the format number, the same 2.40 that DFVersion holds by default.
const char* kov_dataformat_version()
{
    return "2.40";
}

// One call sets the level here and passes the same level on to the number, compression and raster
// modules, so all four change together.
int kovio_debug(int debug)
{
    kov.Debug = debug;
    numio_debug(debug);
    cmpr_debug(debug);
    raster_debug(debug);
    return 0;
}

// Maps an error value to its name by indexing the table at ErrorValue + 1. The first entry
// therefore belongs to -1 and "RoutineSucceeded" to 0; for example, ErrorValue 5 gives index 6,
// "InvalidStream". The text comes back framed by newlines.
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
    // Ties the table to the error enumeration: the last text sits at index NonFiniteNumber + 1.
    // Adding an error number without adding its text stops the build instead of shifting the
    // names.
    static_assert(texts.size() == NonFiniteNumber + 2);
    // The buffer holds any table name with its newlines; snprintf truncates rather than overruns
    // for the unknown form.
    char buf[128];
    const int i = ErrorValue + 1;
    // Values below -1, values past the table and the null gap at index 11 (ErrorValue 10) all fall
    // through to the "UnknownErrorValue : n" form.
    if (i >= 0 && i < static_cast<int>(texts.size()) && texts[static_cast<std::size_t>(i)])
        std::snprintf(buf, sizeof buf, "\n%s\n", texts[static_cast<std::size_t>(i)]);
    else
        std::snprintf(buf, sizeof buf, "\n%s : %d\n", "UnknownErrorValue", ErrorValue);
    // The local buffer is copied into the returned std::string, so no pointer to the stack
    // escapes.
    return buf;
}

// Prints nothing for a null stream or a level of 0 or less. Otherwise each used slot is printed
// with its index, its flags and its chains. Block lines also mark the active block and blocks
// flagged bad.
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
            // The chain line with its block count is always printed; the block lines need either
            // verbose or a level of at least 2.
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

// A null key is compared as an empty key, so the comparison never reads through a null pointer.
int compare_keys(const char* key1, const char* key2, int sortmode)
{
    return compare_keys_view(key1 ? key1 : "", key2 ? key2 : "", sortmode);
}

// Writes a listing of the selected chains, blocks and keyword values. It returns 0 with no output
// for an invalid or unused stream or a null out, and 1 otherwise. Format 0 writes key = value
// lines; 10000 adds block positions and 10001 adds symbol positions too. Format 1 writes
// tab-separated rows, and formats 2 and 6 write the bare values. Any other format prints no block
// lines.
int kov_dump(FILE* out, int stream, int format, const char* const* chainkey,
             const char* const* blockkey, const char* const* keyword)
{
    if (!valid_stream(stream) || !kov.Files[static_cast<std::size_t>(stream)].Used || !out)
        return 0;
    DFile& file = kov.Files[static_cast<std::size_t>(stream)];
    // A list ends at its first null or empty entry, and a null list counts as empty. So {"a", "",
    // "b"} counts 1 and "b" is ignored.
    auto count = [](const char* const* list) {
        std::size_t n = 0;
        while (list && list[n] && list[n][0]) ++n;
        return n;
    };
    const std::size_t nchains = count(chainkey), nblocks = count(blockkey), nkeys = count(keyword);
    const char* eol = "\r\n";
    // Only the descriptive formats name the file on a line of its own.
    if (format == 0 || format == 10000 || format == 10001)
        std::fprintf(out, "file = %s%s", file.Name.c_str(), eol);

    std::vector<DChain*> chains;
    // Without chain keys every chain is taken in list order. Otherwise the keys are taken in the
    // order given, and keys that match no chain are dropped silently; blocks are chosen the same
    // way below.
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
        // With no keywords, format 1 writes one row per chain: the file, the chain key and each
        // block key, tab-separated. No block is activated for this.
        if (format == 1 && nkeys == 0) {
            std::fprintf(out, "%s\t%s", file.Name.c_str(), c->ChainKey.c_str());
            for (DBlock* b : blocks)
                if (b != file.GeneralBlock) std::fprintf(out, "\t%s", b->BlockKey.c_str());
            std::fprintf(out, "%s", eol);
            continue;
        }
        for (DBlock* b : blocks) {
            // The general block is never dumped block by block; it is also left out of the format
            // 1 chain rows.
            if (b == file.GeneralBlock) continue;
            int e = 0;
            // A block is activated before any lookup in it. A block that fails to activate is
            // skipped, and its error value is discarded.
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
                    // A keyword missing from the block writes no line. In format 1 it writes no
                    // column, which shifts the later values one column left.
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
                        // The first value found has no leading tab, so each row has exactly one
                        // tab between values.
                        std::fprintf(out, first ? "%s" : "\t%s", s->String.c_str());
                        first = false;
                    }
                // Format 2 ends rows with CR LF, format 6 with a bare LF.
                std::fprintf(out, "%s", format == 2 ? eol : "\n");
                break;
            }
            default:
                break;
            }
        }
        // Formats 10000 and 10001 close each chain with a blank CR LF line.
        if (format > 9) std::fprintf(out, "%s", eol);
    }
    return 1;
}

// These wrappers expose the raster module under kov_ names and return its results unchanged.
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
