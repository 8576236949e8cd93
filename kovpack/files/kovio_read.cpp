// Reading headers and data arrays of a KOV file, header lists filled from a block and the
// listing of a file: the reading interface on top of the file table.
#include "kovio_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "cmpr.h"
#include "filename.h"
#include "raster.h"

using namespace kovio_detail;

// =============================================================================================
// Reading headers and data
// =============================================================================================

namespace kovio_detail {
namespace {

// Looks a key up in the block, then (unless it is a "KOV_" key) in the general block.
SElement* lookup(DFile& file, DBlock& block, std::string_view key)
{
    // A key found in the block itself wins over the same key in the general block. The general
    // block is searched second only for keys without the "KOV_" prefix, and only when the block is
    // not the general block already.
    if (SElement* s = search_string(block, key)) return s;
    if (!has_kov_prefix(key) && file.GeneralBlock && &block != file.GeneralBlock)
        return search_string(*file.GeneralBlock, key);
    return nullptr;
}

// Result of a header lookup: 1 found, 0 absent, -1 error; *pErrorValue set.
int read_header_string(int stream, long DataNumber, long DataChain, const char* keyword,
                       SElement** psym, int* pErrorValue)
{
    DBlock* block = nullptr;
    // open_read_block's result 1 is reported as "absent" (0), and any other nonzero result as an
    // error (-1). In both cases *pErrorValue is left as open_read_block set it.
    int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r == 1) return 0;
    if (r != 0) return -1;
    // A null keyword finds nothing, so it ends in CouldNotFindSymbol with result 0, the same as a
    // key that is not there.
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
    // Element 0 holds the count once the loop ends. Reading stops at the first missing Dim_i, so
    // with Dim_1=512, Dim_2=256 and no Dim_3, d becomes {2, 512, 256}, and a Dim_4 after the gap
    // is ignored.
    std::vector<long> d{0};
    for (long i = 1; i <= KovMaxDimensions; ++i) {
        std::string key = "Dim_" + format_long(i);
        SElement* s = lookup(file, block, key);
        if (!s) break;
        long v = 0;
        // An unparseable size, or one of 0 or below, fails the whole header with -1. *dim is then
        // left untouched, and so it is when no Dim_1 exists (result 0).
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

// Fits dimensions into a caller array whose capacity is in element 0: missing ones become 1,
// those beyond the capacity must be 1.
bool copydim(long* dest, const std::vector<long>& src)
{
    // Example: capacity 2 with src {3, 100, 200, 1} passes, because the extra dimension is 1, and
    // gives dest {2, 100, 200}. Capacity 3 with src {2, 100, 200} gives {3, 100, 200, 1}. An empty
    // src fills every slot with 1.
    const long capacity = dest[0];
    if (capacity < 0) return false;
    const long n = src.empty() ? 0 : src[0];
    for (long i = capacity + 1; i <= n; ++i)
        if (src[static_cast<std::size_t>(i)] != 1) return false;
    for (long i = 1; i <= capacity; ++i) dest[i] = i <= n ? src[static_cast<std::size_t>(i)] : 1;
    return true;
}

// An absent key returns fallback silently. A value that eval_long cannot read also returns
// fallback, but with a warning on stderr that names both the key and the fallback.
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
    return kov_string2compression(text.c_str());
}

// How the header says the array is stored; absent keys leave the defaults of the caller.
void stored_form(DFile& file, DBlock& b, long* type, long* order, long* compression)
{
    // The strings are converted by the kov_string2* functions. An unrecognised value therefore
    // becomes whatever those functions return, and callers check that result, as
    // open_binary_source does for InvalidBOrder.
    if (SElement* s = lookup(file, b, "DataType")) *type = kov_string2datatype(s->String.c_str());
    if (SElement* s = lookup(file, b, "ByteOrder"))
        *order = kov_string2byteorder(s->String.c_str());
    if (SElement* s = lookup(file, b, "Compression")) *compression = compression_number(s->String);
}

// Bytes that can be read from the current position of f, if the size can be known.
bool bytes_left(std::FILE* f, std::uint64_t pos, std::uint64_t* left)
{
    // fstat failure and non-regular streams return false, so the caller keeps its uncapped supply.
    // A position at or past the end gives 0 bytes left rather than wrapping.
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    *left = size > pos ? size - pos : 0;
    return true;
}

// Where and how the stored array of a block lies, found before anything is allocated.
struct BinarySource {
    // These defaults apply when the header has no DataType, ByteOrder, Compression,
    // DataValueOffset or DataRasterConfiguration key.
    long type = FloatValue, order = HighByteFirst, compression = CompressionNone;
    long offset = 0, raster = 1;
    std::size_t item = 0;
    std::uint64_t length = 0; // bytes of the array
    // supply is at most length. For compressed data it is the number of input bytes handed to the
    // inflater.
    std::uint64_t supply = 0; // bytes to take from the file
    bool compressed = false;
    // in points either to the file's own channel or to separate. It is never closed through this
    // pointer; separate closes its file when the source is destroyed.
    std::FILE* in = nullptr;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> separate{nullptr, &std::fclose};
};

// Positions src.in at the stored array of a block and checks that the file can fill the
// array: 0, or -1 after a message (E names the caller).
int open_binary_source(DFile& file, DBlock& b, BinarySource& src, const char* E)
{
    std::vector<long> dim;
    // Verbose here, so a bad Dim_i value prints its own message before this one.
    if (read_dimensions(file, b, &dim, true) != 1) {
        std::fprintf(stderr, "%s missing array dimensions\n", E);
        return -1;
    }
    stored_form(file, b, &src.type, &src.order, &src.compression);
    src.offset = header_long_or(file, b, "DataValueOffset", 0);
    src.raster = header_long_or(file, b, "DataRasterConfiguration", 1);

    std::uint64_t elements = 0;
    // The checks run in a fixed order: type size, byte order, array size overflow, compression.
    // Only then is a file opened or seeked, so a bad header fails without touching the file.
    src.item = kov_data_sizeof(src.type);
    if (src.item == 0) {
        std::fprintf(stderr, "%s unknown data type\n", E);
        return -1;
    }
    // Guessing an order would hand out the array swapped or not without a word.
    if (src.order == InvalidBOrder) {
        std::fprintf(stderr, "%s unknown byte order\n", E);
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
    // A separate binary file has its own offset and length. Otherwise the array lies inside the
    // KOV file itself at BinaryPos.
    std::uint64_t start = b.HasBinaryFile ? b.BinaryFilePos : b.BinaryPos;
    std::uint64_t avail = b.HasBinaryFile ? b.BinaryFileLen : b.BinaryLen;
    // A separate file with a recorded length of 0 gives no length from the header. Only the file's
    // real size then bounds the supply.
    const bool unlimited = b.HasBinaryFile && b.BinaryFileLen == 0;
    // The dimensions are stored on the block before any file step, so they stay set even if
    // opening or seeking fails below.
    b.DataDim = dim;

    src.in = file.Channel;
    if (b.HasBinaryFile) {
        // Only a regular file has a size that bounds the array: a FIFO, a device or a
        // directory is refused here, before anything waits on it or is allocated for it.
        bool not_regular = false;
        src.separate.reset(fopen_regular(b.BinaryFileName.c_str(), "rb", &not_regular));
        // The second try appends "." to a name without any dot. It runs only when the first open
        // failed for a reason other than "not a regular file".
        if (!src.separate && !not_regular && b.BinaryFileName.find('.') == std::string::npos)
            src.separate.reset(fopen_regular((b.BinaryFileName + ".").c_str(), "rb", &not_regular));
        if (!src.separate) {
            std::fprintf(stderr, "%s binary file %s %s\n", E, b.BinaryFileName.c_str(),
                         not_regular ? "is not a regular file" : "cannot be opened");
            return -1;
        }
        src.in = src.separate.get();
    }
    // The start offset must fit off_t for fseeko. A larger value is reported as an fseek failure
    // instead of being truncated.
    if (!src.in || start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        fseeko(src.in, static_cast<off_t>(start), SEEK_SET) != 0) {
        std::fprintf(stderr, "%s fseek\n", E);
        return -1;
    }
    // Never allocate more than the file can supply. Compressed input is at most the array
    // length, and no deflate stream expands beyond a fixed ratio: a section too short to fill
    // the array fails here, before the allocation.
    const std::uint64_t length = src.length;
    // Example: avail 1000, length 4096, not unlimited gives supply 1000. If the file holds only
    // 500 bytes after start, bytes_left lowers it to 500.
    std::uint64_t supply = unlimited ? length : std::min(avail, length);
    std::uint64_t left = 0;
    if (bytes_left(src.in, start, &left)) supply = std::min(supply, left);
    src.supply = supply;
    // cmpr_max_inflated bounds how much the supply can expand to. If even that bound is below
    // length, the array cannot be filled and nothing is allocated.
    if (src.compressed && cmpr_max_inflated(static_cast<std::size_t>(supply)) < length) {
        std::fprintf(stderr, "%s %zu | %lu compressed bytes cannot fill array size %zu | %lu\n", E,
                     static_cast<std::size_t>(supply), static_cast<unsigned long>(supply),
                     static_cast<std::size_t>(length), static_cast<unsigned long>(length));
        return -1;
    }
    // Uncompressed data needs one input byte per array byte. Example: supply 1000 against length
    // 4096 fails here.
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
    static const char* const E = "ERROR: get_binary_array:";
    BinarySource src;
    // The HDF5 path skips open_binary_source. src.in, src.supply and src.compressed keep their
    // defaults, and the frame is read through h5io instead.
    if (b.H5Frame) {
        // A frame of an HDF5 series: h5io reads it in its own type and this machine's order.
        if (!file.H5 || b.H5Series >= h5io_series(*file.H5).size()) {
            std::fprintf(stderr, "%s no HDF5 series for this block\n", E);
            return -1;
        }
        const H5ioSeries& series = h5io_series(*file.H5)[b.H5Series];
        src.type = series.DataType;
        src.order = kov_byteorder();
        src.item = kov_data_sizeof(src.type);
        src.length = series.FrameBytes;
        // A frame is always two-dimensional: columns first, then rows.
        b.DataDim = {2, static_cast<long>(series.Columns), static_cast<long>(series.Rows)};
    } else if (open_binary_source(file, b, src, E) != 0) {
        return -1;
    }
    const std::uint64_t length = src.length, supply = src.supply;
    const std::size_t item = src.item;
    const bool compressed = src.compressed;
    std::FILE* in = src.in;
    long order = src.order;

    unsigned char* caller = buffer;
    // A caller buffer that is already the block's data is treated as no buffer, unless its use is
    // forced. This avoids recording the block's own buffer as a caller's buffer.
    if (caller && caller == b.Data && !must_use_buffer) caller = nullptr;
    // A buffer borrowed from an earlier caller is only forgotten here, not freed. The block owns
    // it no more than the caller does.
    if (b.Flags.ExternalDataAlloc) {
        b.Data = nullptr;
        b.DataBufferLen = 0;
        b.Flags.ExternalDataAlloc = false;
    }
    // An owned buffer that is too small is freed, and so is any owned buffer when the caller's
    // buffer must be used, so the array is not held twice.
    if (b.DataOwned && (b.DataBufferLen < length || must_use_buffer)) {
        b.DataOwned.reset();
        b.Data = nullptr;
        b.DataBufferLen = 0;
    }
    unsigned char* dest = nullptr;
    // The block's own buffer is used when no caller buffer is given, or when the caller's is too
    // small and not forced. An existing owned buffer was kept above only if it holds length bytes.
    if (!caller || (buflen < length && !must_use_buffer)) {
        if (!b.DataOwned) {
            try {
                // At least one byte is allocated, so a zero-length array still gets a valid
                // pointer, while DataBufferLen records the true length of 0.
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
        // This branch is reached with a small buffer only when must_use_buffer is set. The read is
        // refused rather than overrunning the caller's memory.
        if (buflen < length) {
            std::fprintf(stderr, "%s supplied buffer < %zu | %lu bytes\n", E,
                         static_cast<std::size_t>(length), static_cast<unsigned long>(length));
            return -1;
        }
        b.Data = caller;
        b.DataBufferLen = buflen;
        // The block now points at memory it does not own. The flag makes the next read drop the
        // pointer instead of freeing it.
        b.Flags.ExternalDataAlloc = true;
        dest = caller;
    }
    std::size_t got = 0;
    if (b.H5Frame) {
        const int e = h5io_read_frame(*file.H5, b.H5Series, b.H5FrameNumber,
                                      std::span(dest, static_cast<std::size_t>(length)));
        if (e != H5ioSucceeded) {
            std::fprintf(stderr, "%s HDF5 frame %llu: %s\n", E,
                         static_cast<unsigned long long>(b.H5FrameNumber + 1), h5io_error_text(e));
            return -1;
        }
        got = static_cast<std::size_t>(length);
    } else if (compressed) {
        int errval = 0;
        const std::span<char> out(reinterpret_cast<char*>(dest), static_cast<std::size_t>(length));
        // The inflater takes at most supply bytes from in and reports the bytes produced in got,
        // which is checked against length below.
        if (cmpr_frinflate(out, in, static_cast<std::size_t>(supply),
                           static_cast<int>(src.compression), &got, &errval) != 0) {
            std::fprintf(stderr, "%s cmpr_frinflate errval=%d\n", E, errval);
            return -1;
        }
    } else {
        // Swapping is needed only for elements wider than one byte whose stored order differs from
        // this machine's.
        const bool swap = to_machine_order && item > 1 && order != kov_byteorder();
        constexpr std::size_t piece = std::size_t(1) << 18; // a multiple of every element size
        // Without a swap the whole array is read in one fread. With a swap it is read in 256 KiB
        // pieces, each swapped right after it is read.
        const std::size_t step = swap ? piece : static_cast<std::size_t>(length);
        while (got < length) {
            // length is a whole number of elements, so the last, shorter piece is one too, and k /
            // item counts whole elements. Example: item 4, length 300000 gives pieces of 262144
            // and 37856 bytes, that is 65536 and 9464 elements.
            std::size_t k = std::min<std::size_t>(step, static_cast<std::size_t>(length) - got);
            if (std::fread(dest + got, 1, k, in) != k) {
                std::fprintf(stderr, "%s fread\n", E);
                return -1;
            }
            if (swap) kov_bswap(dest + got, dest + got, item, k / item);
            got += k;
        }
        // The recorded order must follow the swap, or the later conversion would swap the data
        // back.
        if (swap) order = kov_byteorder();
    }
    // This check matters for the inflate path, where got can fall short of length without an
    // error. The fread path fails earlier.
    if (got != length) {
        std::fprintf(stderr, "%s read bytes %zu | %lu less than array size %zu | %lu\n", E, got,
                     static_cast<unsigned long>(got), static_cast<std::size_t>(length),
                     static_cast<unsigned long>(length));
        return -1;
    }
    // The separate file is closed explicitly so an fclose error is reported. On the earlier error
    // returns, the unique_ptr closes it without a check.
    if (src.separate && std::fclose(src.separate.release()) != 0) {
        std::fprintf(stderr, "%s fclose\n", E);
        return -1;
    }
    // From here the block describes an uncompressed array in memory. DataExternal false tells
    // read_data_array and renorm_data_array that no file read is needed.
    b.DataLen = static_cast<std::size_t>(length);
    b.DataType = src.type;
    b.DataByteOrder = order;
    b.DataRasterConfiguration = src.raster;
    b.DataValueOffset = src.offset;
    b.DataCompression = CompressionNone;
    b.Flags.DataExternal = false;
    return 0;
}

// Makes the raw array of the block available and fits its dimensions into dim (if given).
int read_data_array(DFile& file, DBlock& b, unsigned char* buffer, std::size_t buflen,
                    bool must_use_buffer, bool to_machine_order, long* dim, int* pErrorValue)
{
    // An array already in memory is not read again. Its dimensions come from the earlier read.
    if (b.Flags.DataExternal &&
        get_binary_array(file, b, buffer, buflen, must_use_buffer, to_machine_order) != 0) {
        *pErrorValue = CouldNotGetBinaryArray;
        return -1;
    }
    // dim uses the copydim layout, with its capacity in element 0. A dimension past that capacity
    // other than 1 fails with NotNdData.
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
    static const char* const E = "ERROR: renorm_data_array:";
    // The raw array must have been read into memory first, as read_data_array does.
    if (b.Flags.DataExternal) {
        *pErrorValue = ExternalData;
        return -1;
    }
    if (b.DataDim.empty()) {
        *pErrorValue = MissingArrayDimensions;
        return -1;
    }
    // A buffer equal to b.Data counts as no caller buffer, so the conversion may reuse or replace
    // the block's storage.
    unsigned char* caller = buffer == b.Data ? nullptr : buffer;
    const std::size_t out_item = kov_machine_sizeof(mtype);
    const std::size_t in_item = kov_data_sizeof(b.DataType);
    std::uint64_t n = 0, out_len = 0, in_len = 0;
    // Example: dims {2, 100, 50}, stored 2-byte items and 4-byte output give n 5000, in_len 10000
    // and out_len 20000. in_len must not exceed the bytes actually held.
    if (out_item == 0 || in_item == 0 || !array_size(b.DataDim, out_item, &n, &out_len) ||
        !array_size(b.DataDim, in_item, &n, &in_len) || in_len > b.DataLen) {
        *pErrorValue = DataConversionFailed;
        return -1;
    }
    // A caller buffer too small for the output is refused. So is data held in an earlier caller's
    // buffer that is too small, since that buffer cannot be enlarged here.
    if ((caller && buflen < out_len) ||
        (!caller && b.Flags.ExternalDataAlloc && b.DataBufferLen < out_len)) {
        std::fprintf(stderr, "%s allocated buffer < %zu | %lu bytes\n", E,
                     static_cast<std::size_t>(out_len), static_cast<unsigned long>(out_len));
        *pErrorValue = DataBufferTooSmall;
        return -1;
    }
    // The swap is done in place on the raw array, and the order is recorded at once so a retry
    // does not swap again.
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
        // The configuration is recorded as 1 only after a successful reordering, so a failure
        // leaves the recorded value matching the bytes.
        b.DataRasterConfiguration = 1;
    }
    std::unique_ptr<unsigned char[]> fresh;
    unsigned char* dest = caller;
    if (!dest) {
        // The block's buffer is reused for the output whenever it holds out_len bytes. Only
        // otherwise is a fresh buffer allocated.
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
    // DataValueOffset is passed with the raw data to the conversion of n elements from the stored
    // type to mtype.
    if (kov_machine2machine(dest, mtype, b.Data, b.DataValueOffset,
                            kov_datatype2machinetype(b.DataType),
                            static_cast<std::size_t>(n)) != 0) {
        *pErrorValue = DataConversionFailed;
        return -1;
    }
    // An internal block keeps the converted array, with its type and offset, so later reads find
    // it in memory.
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
    // A block that is not internal hands out the converted array but marks it external, so a later
    // read goes back to the file for the stored array.
    if (dest != b.Data) {
        // The old owned raw buffer is released, unless the data sat in a caller's buffer that the
        // block does not own.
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
    // DataType 0 and DataExternal true mark the memory as no longer the stored array. The next
    // read_data_array reads the file again.
    b.DataType = 0;
    b.Flags.DataExternal = true;
    *pout = b.Data;
    *poutlen = b.DataBufferLen;
    return 0;
}

// Common entry of the header readers: status pointers, result mapping.
int header_result(int r, int* pstatus)
{
    // Mapping: 1 is success and returns 1; -1 is an error and returns 1 with status_error; 0
    // (block or key absent) returns 0 with status_error.
    if (r == 1) {
        *pstatus = status_success;
        return 1;
    }
    *pstatus = status_error;
    return r < 0 ? 1 : 0;
}

} // namespace
} // namespace kovio_detail

int kov_read_header_string(int stream, long DataNumber, long DataChain, const char* keyword,
                           const char** String, int* pErrorValue, int* pstatus)
{
    // The same lookup serves every header reader: read_header_string opens the block, and
    // header_result turns its three-way result into the return value and status.
    check_status_pointers(pErrorValue, pstatus, "kov_read_header_string");
    SElement* s = nullptr;
    int r = read_header_string(stream, DataNumber, DataChain, keyword, &s, pErrorValue);
    // *String points at the header element's own string, not at a copy.
    if (r == 1 && String) *String = s->String.c_str();
    return header_result(r, pstatus);
}

int kov_read_header_line(int stream, long DataNumber, long DataChain, const char* keyword,
                         char* Value, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_read_header_line");
    SElement* s = nullptr;
    int r = read_header_string(stream, DataNumber, DataChain, keyword, &s, pErrorValue);
    if (r == 1 && Value) {
        // Value must hold KovMaxLinLen + 1 characters. Longer values are cut to KovMaxLinLen and
        // always terminated.
        std::size_t n = std::min<std::size_t>(s->String.size(), KovMaxLinLen);
        std::memcpy(Value, s->String.data(), n);
        Value[n] = '\0';
    }
    return header_result(r, pstatus);
}

namespace kovio_detail {
namespace {

// A header value evaluated as a number of type T and stored as Value's type.
template <typename T, typename V>
int read_header_number(int stream, long DataNumber, long DataChain, const char* keyword,
                       T (*evaluate)(const char*, const char**, int*), V* Value, int* pErrorValue,
                       int* pstatus)
{
    SElement* s = nullptr;
    int r = read_header_string(stream, DataNumber, DataChain, keyword, &s, pErrorValue);
    T v{};
    // A value that cannot be evaluated leaves *Value untouched and reports NumberConversionFailed
    // as an error (return 1, status_error).
    if (r == 1 && !eval_number(s->String, evaluate, &v)) {
        *pErrorValue = NumberConversionFailed;
        r = -1;
    } else if (r == 1 && Value) {
        *Value = static_cast<V>(v);
    }
    return header_result(r, pstatus);
}

} // namespace
} // namespace kovio_detail

int kov_read_header_long(int stream, long DataNumber, long DataChain, const char* keyword,
                         long* Value, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_read_header_long");
    return read_header_number(stream, DataNumber, DataChain, keyword, &num_str2long, Value,
                              pErrorValue, pstatus);
}

int kov_read_header_float(int stream, long DataNumber, long DataChain, const char* keyword,
                          float* Value, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_read_header_float");
    // The value is evaluated as a double and then narrowed to float by the static_cast in
    // read_header_number.
    return read_header_number(stream, DataNumber, DataChain, keyword, &num_str2double, Value,
                              pErrorValue, pstatus);
}

int kov_read_data_dimension(int stream, long DataNumber, long DataChain, long** pDim,
                            std::size_t* pDataArraySize, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_read_data_dimension");
    DBlock* block = nullptr;
    // An absent block returns 0. Every later failure returns 1 with an error status, as in the
    // other readers.
    int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r != 0) {
        *pstatus = status_error;
        return r == 1 ? 0 : 1;
    }
    DFile& file = kov.Files[static_cast<std::size_t>(stream)];
    std::vector<long> dim;
    // Non-verbose: a bad Dim_i value only sets CouldNotReadDimension, without a message.
    if (read_dimensions(file, *block, &dim, false) != 1) {
        set_result(pErrorValue, pstatus, CouldNotReadDimension);
        return 1;
    }
    long type = FloatValue;
    // Without a DataType key the size is computed for FloatValue, the same default
    // open_binary_source uses.
    if (SElement* s = lookup(file, *block, "DataType"))
        type = kov_string2datatype(s->String.c_str());
    std::uint64_t n = 0, bytes = 0;
    if (!array_size(dim, kov_data_sizeof(type), &n, &bytes)) {
        set_result(pErrorValue, pstatus, CouldNotReadDimension);
        return 1;
    }
    // A caller's array is filled through copydim. When *pDim is null it receives a pointer into
    // the block's DataDim instead, which belongs to the block.
    if (pDim && *pDim && !copydim(*pDim, dim)) {
        set_result(pErrorValue, pstatus, NotNdData);
        return 1;
    }
    block->DataDim = std::move(dim);
    if (pDim && !*pDim) *pDim = block->DataDim.data();
    // *pDataArraySize is the stored byte count: elements times the size of the stored type.
    if (pDataArraySize) *pDataArraySize = static_cast<std::size_t>(bytes);
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

int kov_test_data(int stream, long DataNumber, long DataChain, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_test_data");
    DBlock* block = nullptr;
    int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r != 0) {
        *pstatus = status_error;
        return 0;
    }
    // An array already in memory is there in full; an HDF5 frame was checked when the file was
    // opened.
    if (block->Flags.DataExternal && !block->H5Frame) {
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
    // The caller's buffer length is taken from *pDataArraySize, and only when a buffer is given.
    std::size_t buflen = buffer && pDataArraySize ? *pDataArraySize : 0;
    long* dim = pDim ? *pDim : nullptr;
    unsigned char* out = nullptr;
    std::size_t outlen = 0;
    // The raw read swaps into machine order while reading, because the conversion would swap
    // anyway. The buffer is not forced, so a too-small one is replaced by a block buffer.
    if (read_data_array(file, *block, buffer, buflen, false, true, dim, pErrorValue) != 0 ||
        renorm_data_array(*block, buffer, buflen, MachineType, &out, &outlen, pErrorValue) != 0) {
        *pstatus = status_error;
        return 1;
    }
    // *pData may differ from the buffer passed in, when the block's own memory holds the result.
    if (pData) *pData = out;
    if (pDataArraySize) *pDataArraySize = outlen;
    if (pDim && !*pDim) *pDim = block->DataDim.data();
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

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
    // The caller's buffer is forced when given, so its address is kept or the read fails. The
    // stored byte order is kept and reported through pByteOrder.
    if (read_data_array(file, *block, buffer, buflen, buffer != nullptr, false, dim, pErrorValue) !=
        0) {
        *pstatus = status_error;
        return 1;
    }
    // The raw array is handed out in its stored type, byte order, offset and raster configuration,
    // with no conversion.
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
    // The header list named header_key is created when it does not exist yet. A null key, or a
    // failed creation, sets CouldNotCreateHeader.
    if (!header_key || (!find_header_list(header_key) && !kov_new_header(header_key))) {
        set_result(pErrorValue, pstatus, CouldNotCreateHeader);
        return 1;
    }
    HList& h = *find_header_list(header_key);
    DFile& file = kov.Files[static_cast<std::size_t>(stream)];
    auto copy = [&](DBlock& b) {
        // update_string returns the next iterator, which is taken before the element is used. Keys
        // with the "KOV_" prefix are not copied into the list.
        for (auto it = b.Symbols.begin(); it != b.Symbols.end();) {
            auto next = update_string(b.Symbols, it);
            if (!has_kov_prefix(it->Key)) add_element(h, it->Key, it->String);
            it = next;
        }
    };
    try {
        // The general block's entries are added first and the block's own entries after them. A
        // failed allocation in each stage reports its own error value.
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

namespace {

// The chain number whose key names this chain (1, -1, 2, -2, ...), or 0.
long chain_number(DFile& file, DChain& chain)
{
    // Numbers are tried in the order 1, -1, 2, -2 and so on, up to KovMaxDataChains. The first
    // whose key resolves to this chain is returned.
    for (long n = 1; n <= KovMaxDataChains; ++n)
        for (long c : {n, -n}) {
            std::string key;
            if (chain_key(file, c, &key) && search_chain(file, key) == &chain) return c;
        }
    return 0;
}

KovBlockListing list_block(DFile& file, DChain& chain, long number, DBlock& b)
{
    KovBlockListing e;
    e.ChainKey = chain.ChainKey;
    e.DataChain = number;
    e.BlockKey = b.BlockKey;
    // A block key without leading digits gives DataNumber 0.
    e.DataNumber = static_cast<long>(std::strtoul(b.BlockKey.c_str(), nullptr, 10));
    e.HeaderPos = b.TextPos;
    e.HeaderLen = b.TextLen;
    // For a separate binary file, the position and length refer to that file, named in
    // BinaryFileName.
    if (b.HasBinaryFile) {
        e.BinaryFileName = b.BinaryFileName;
        e.BinaryPos = b.BinaryFilePos;
        e.BinaryLen = b.BinaryFileLen;
    } else {
        e.BinaryPos = b.BinaryPos;
        e.BinaryLen = b.BinaryLen;
    }
    int error = RoutineSucceeded;
    // A block that cannot be activated is listed with its positions only, and Readable false.
    if (activate(file, b, &error) != 0) {
        e.Readable = false;
        return e;
    }
    std::vector<long> dim;
    // Dim stays empty when the header has no Dim_1 or a bad size.
    if (read_dimensions(file, b, &dim, false) == 1) e.Dim = std::move(dim);
    stored_form(file, b, &e.DataType, &e.ByteOrder, &e.Compression);
    if (SElement* s = lookup(file, b, "DataRasterConfiguration")) {
        long v = 0;
        // An unparseable DataRasterConfiguration is listed as 0. An absent key leaves the
        // listing's default.
        e.RasterConfiguration = eval_long(s->String, &v) ? v : 0;
    }
    return e;
}

} // namespace

int kov_list_blocks(int stream, std::vector<KovBlockListing>* pList, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_list_blocks");
    if (!pList) {
        set_result(pErrorValue, pstatus, RoutineFailed);
        return 0;
    }
    // The list is cleared before the stream is checked, so a failed call never leaves stale
    // entries.
    pList->clear();
    int error = RoutineSucceeded;
    DFile* file = check_stream(stream, &error);
    if (!file) {
        set_result(pErrorValue, pstatus, error);
        return 0;
    }
    try {
        for (DChain& c : file->ChainList) {
            const long number = chain_number(*file, c);
            for (DBlock& b : c.BlockList)
                if (&b != file->GeneralBlock) pList->push_back(list_block(*file, c, number, b));
        }
    } catch (const std::bad_alloc&) {
        // After a failed allocation the partial list is dropped, so the list is either complete or
        // empty.
        pList->clear();
        set_result(pErrorValue, pstatus, CouldNotMallocMemory);
        return 0;
    }
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

int kov_dump(FILE* out, int stream, int format, const char* const* chainkey,
             const char* const* blockkey, const char* const* keyword)
{
    // Returns 0, writing nothing, for an unused or invalid stream or a null output. Otherwise it
    // returns 1.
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
    // Formats 0, 10000 and 10001 print the file name once. The other formats repeat it on each
    // line, or leave it out.
    if (format == 0 || format == 10000 || format == 10001)
        std::fprintf(out, "file = %s%s", file.Name.c_str(), eol);

    std::vector<DChain*> chains;
    // No chain keys means every chain. Keys that match no chain are skipped silently, and the same
    // goes for block keys below.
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
        // Format 1 without keywords prints one line per chain: the file, the chain key and every
        // block key except the general block's.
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
            // Blocks that cannot be activated are skipped without a message.
            if (activate(file, *b, &e) != 0) continue;
            switch (format) {
            case 0:
            case 10000:
            case 10001:
                std::fprintf(out, "chain = %s%s", c->ChainKey.c_str(), eol);
                std::fprintf(out, "  block = %s%s", b->BlockKey.c_str(), eol);
                // 10000 adds the header and binary positions of each block. 10001 also adds the
                // key and value positions of each printed keyword.
                if (format != 0) {
                    std::fprintf(out, "   HeaderBlockPos = %lu (%#lx), Length = %lu (%#lx)%s",
                                 static_cast<unsigned long>(b->TextPos),
                                 static_cast<unsigned long>(b->TextPos),
                                 static_cast<unsigned long>(b->TextLen),
                                 static_cast<unsigned long>(b->TextLen), eol);
                    // BinaryPos and BinaryLen are printed as stored on the block, even when the
                    // array lies in a separate binary file.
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
            // Formats 2 and 6 print only the values found, tab-separated. Format 2 ends the line
            // with CRLF and format 6 with a bare LF.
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
        // Formats above 9 separate chains with an empty line.
        if (format > 9) std::fprintf(out, "%s", eol);
    }
    return 1;
}
