// Private base of the file library (kovio_*.cpp only): the records of the in-memory model, the
// process-wide state and the small helpers that every layer uses, all defined in kovio_state.cpp.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "h5io.h"
#include "keytext.h"
#include "kovio.h"
#include "numio.h"

namespace kovio_detail {

// Key reduction (keytext.h) and the key limit of the interface are one limit.
static_assert(KeyTextMaxLen == KovMaxKeyLen);

// ---------------------------------------------------------------------------------------------
// Records of the in-memory model. Lists are std::list so that pointers to chains, blocks and
// symbols (ActiveBlock, LastBlockInFile, texts handed to callers) stay valid while others are
// inserted or removed.
// ---------------------------------------------------------------------------------------------

struct DFVersion {
    std::uint16_t Major = 2;
    std::uint16_t Minor = 40;
};

struct DFFlags {
    bool ExistingFile = false;
    bool ReadOnlyFile = false;
    bool TemporaryFile = false;
    bool NoGeneralHeader = true;
    // A header end was not found on the block boundary: the file comes from a program that
    // pads otherwise, so the ends of its later headers are searched byte by byte at once.
    bool UnalignedEnds = false;
};

struct DBFlags {
    bool InternalHeader = false;
    bool InternalData = false;
    bool DiskBlockUsed = false;
    bool DiskBlockFixed = false;
    bool HeaderExternal = false;
    bool HeaderChanged = false;
    bool DataExternal = true;
    bool DataChanged = false;
    bool ExternalDimAlloc = false;
    bool ExternalDataAlloc = false;
    bool BadBlock = false;
};

struct SElement {
    std::string Key;
    std::string Value; // file form: escaped, maybe quoted and broken into lines
    std::uint64_t KeyPos = 0;
    std::uint64_t ValPos = 0;
    std::uint16_t KeyLen = 0;
    std::uint16_t ValLen = 0;
    std::string String; // decoded value with its continuation pieces joined
    bool HasString = false;
    bool Read = false; // taken by the write-order iterator
};

// Sort form of a key: two keys compare as bytes in their sort forms exactly as
// compare_keys_view orders them in mode 1, so that sorted indexes of keys compare without
// reducing the keys again. Held in place (prefix class, reduced key, NUL, depth in 8 bytes):
// a header of very many keys makes one per key, and a heap block for each would cost more
// than the comparisons.
struct KeyRank {
    std::array<char, 1 + KovMaxKeyLen + 1 + 8> Bytes;
    std::uint8_t Len = 0;

    std::string_view view() const { return {Bytes.data(), Len}; }
    friend bool operator==(const KeyRank& a, const KeyRank& b) { return a.view() == b.view(); }
    friend bool operator<(const KeyRank& a, const KeyRank& b) { return a.view() < b.view(); }
};

KeyRank key_rank(std::string_view key);

// The symbols of a block in list order, with an index by sort form that finds a key and its
// place in logarithmic time. The list is sorted but for a short run at its head: format keys
// linked there out of order (the header syntax layer keeps list, index and run together).
struct SymbolList {
    using value_type = SElement;
    using iterator = std::list<SElement>::iterator;
    using const_iterator = std::list<SElement>::const_iterator;

    std::list<SElement> Items;
    std::map<KeyRank, iterator> Index; // key_rank of each key
    std::size_t Head = 0;              // leading items out of sort order

    SymbolList() = default;
    SymbolList(const SymbolList&) = delete; // the index would point into the other list
    SymbolList& operator=(const SymbolList&) = delete;
    SymbolList(SymbolList&&) = default;
    SymbolList& operator=(SymbolList&&) = default;

    iterator begin() { return Items.begin(); }
    iterator end() { return Items.end(); }
    const_iterator begin() const { return Items.begin(); }
    const_iterator end() const { return Items.end(); }
    std::size_t size() const { return Items.size(); }
    bool empty() const { return Items.empty(); }
    void clear()
    {
        Items.clear();
        Index.clear();
        Head = 0;
    }
};

// A block key as compare_keys_view compares it in mode 2 (prefix class, the reduced key before
// a continuation suffix, the depth), made once per key: a file of very many blocks compares
// each key many times while its index is built.
struct BlockRank {
    bool Kov = false;
    long Depth = 0;
    std::string Reduced;
};

BlockRank block_rank(std::string_view key);

// Numeric order of block keys (compare_keys_view in mode 2), for the index of a chain.
struct BlockKeyLess {
    bool operator()(const BlockRank& a, const BlockRank& b) const;
};

struct DChain;
struct DFile;

struct DBlock {
    std::string BlockKey;
    std::uint16_t BlockKeyLen = 0;
    std::uint64_t TextPos = 0;
    std::uint64_t BinaryPos = 0;
    std::uint64_t TextLen = 0;
    std::uint64_t BinaryLen = 0;
    std::uint64_t PadLen = 0;
    std::string BinaryFileName;
    bool HasBinaryFile = false;
    std::uint64_t BinaryFilePos = 0;
    std::uint64_t BinaryFileLen = 0;
    unsigned char* Data = nullptr;              // DataOwned, or the caller's buffer
    std::unique_ptr<unsigned char[]> DataOwned; // empty while Data is the caller's
    std::size_t DataBufferLen = 0;
    std::size_t DataLen = 0;
    long DataByteOrder = 0;
    long DataRasterConfiguration = 0;
    long DataCompression = 0;
    long DataType = 0;
    long DataValueOffset = 0;
    std::vector<long> DataDim; // [N, d1 .. dN]; empty: no dimensions
    std::vector<unsigned char> Raw;
    std::size_t RawLen = 0;
    // A frame of an HDF5 series (kovio_h5.cpp): its data come from h5io_read_frame, not from
    // a binary section.
    bool H5Frame = false;
    std::size_t H5Series = 0;
    std::uint64_t H5FrameNumber = 0;
    DBFlags Flags;
    std::uint64_t SequenceNumber = 0;
    SymbolList Symbols;
    DChain* Chain = nullptr;
};

struct DChain {
    std::string ChainKey;
    std::uint16_t ChainKeyLen = 0;
    std::list<DBlock> BlockList; // numeric order of block keys
    std::map<BlockRank, std::list<DBlock>::iterator, BlockKeyLess> BlockIndex;
    DFile* File = nullptr;
};

// How a file opened for writing reaches its name (kovio_commit.cpp). The stream writes in place
// only while it appends past SizeAtOpen; anything else goes to Shadow, a copy beside Target that
// replaces it only when the file is closed successfully. LockFd holds flock(LOCK_EX) on the
// existing target for as long as the file is open, so two writers never interleave.
struct DFWrite {
    bool Writable = false; // opened as "new", "old" or "any"
    std::string Target;    // the name the result gets (symbolic links followed)
    std::string Shadow;    // temporary file beside Target; empty while writing in place
    bool TargetExisted = false;
    std::uint64_t SizeAtOpen = 0;
    mode_t Mode = 0; // permissions of the committed file
    int LockFd = -1;
    bool Scratch = false; // kov_set_scratch: never synced to disk
};

struct DFile {
    int Used = 0;
    std::string Name;
    std::FILE* Channel = nullptr;
    std::unique_ptr<char[]> Buffer;
    DFVersion Version;
    std::uint64_t BlockBoundary = 512;
    DFFlags Flags;
    DBlock* GeneralBlock = nullptr;
    DBlock* ActiveBlock = nullptr;
    std::uint64_t NextSequenceNumber = 1;
    DBlock* LastBlockInFile = nullptr;
    std::list<DChain> ChainList;
    std::map<KeyRank, std::list<DChain>::iterator> ChainIndex; // key_rank of each chain key
    DFWrite Write;
    // An HDF5 file presented as a stream (kovio_h5.cpp): the reader of its frames.
    H5ioHandle H5;
    // The file itself (device, inode), so that a link to an open file finds its stream.
    bool HasId = false;
    dev_t Dev = 0;
    ino_t Ino = 0;
};

struct HElement {
    std::string Key;
    std::string Value;
    bool Read = false;
};

struct HList {
    std::string Key;
    std::list<HElement> ElementRoot;
    std::map<KeyRank, std::list<HElement>::iterator> Index; // key_rank of each key
    std::vector<HElement*> Order; // write order, built by kov_first_header_element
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

struct KovState {
    std::array<DFile, KovMaxFiles> Files;
    // settings
    bool GeneralBlock = false;
    bool HeaderSize = true;
    std::uint64_t MinimumHeaderSize = 8192;
    long DataTypeOut = 0;
    long DataCompression = 0;
    long DataValueOffset = 0;
    long BslInputByteOrder = 0;
    long MaxLineWidth = 0;
    int Debug = 0;
    std::list<HList> Headers;
    std::vector<std::string> KeyOrder{DefaultKeyOrder.begin(), DefaultKeyOrder.end()};
    // Why the last open or commit failed ("name: system error text"), for the error report.
    int DetailError = RoutineSucceeded;
    std::string Detail;
    // What is being written ("file, image n") while a block goes to disk, for its error messages.
    std::string Writing;
    // Files still open at exit are abandoned, and closed while their buffers still exist: the
    // C library flushes what is left open only after this state is gone.
    KovState() = default;
    KovState(const KovState&) = delete;
    KovState& operator=(const KovState&) = delete;
    ~KovState();
};

// The one state of the library, defined in kovio_state.cpp.
extern KovState kov;

constexpr const char* KovPrefix = "KOV_";
constexpr const char* Undetermined = "Undetermined";
constexpr const char* EndMarker = "\r\n}\n";

// Compression numbers of the "Compression" key; the compression module owns their names and
// the codecs.
constexpr long CompressionNone = 1;
constexpr long CompressionGzip = 2;
constexpr long CompressionZ = 3;

constexpr std::array<const char*, 3> ClassWords = {"Invalid", "General", "Image"};

// ---------------------------------------------------------------------------------------------
// Small helpers (kovio_state.cpp)
// ---------------------------------------------------------------------------------------------

bool has_prefix_nocase(std::string_view key, std::string_view prefix);

inline bool has_kov_prefix(std::string_view key)
{
    return key.substr(0, 4) == KovPrefix;
}

void print_system_error(const char* text);

// Closes the stream of a file without making anything it wrote its result: the shadow is
// removed, appends in place are cut back to the size at open, the lock is released. The buffer
// stays until the caller resets the entry. False if closing failed.
bool abandon_file(DFile& f);

// Remembers why error `error` happened: "name: reason", by default strerror(errno).
void set_error_detail(int error, const std::string& name, const char* reason = nullptr);

void check_status_pointers(const int* pErrorValue, const int* pstatus, const char* routine);

// Overflow-checked arithmetic for every size taken from a file or a caller.
inline bool mul_overflow(std::uint64_t a, std::uint64_t b, std::uint64_t* r)
{
    return __builtin_mul_overflow(a, b, r);
}

inline bool add_overflow(std::uint64_t a, std::uint64_t b, std::uint64_t* r)
{
    return __builtin_add_overflow(a, b, r);
}

bool round_up(std::uint64_t n, std::uint64_t boundary, std::uint64_t* r);

bool parse_unsigned(const std::string& text, std::uint64_t* value);

// Header values are numeric expressions (num_str2long, num_str2double); only white space may
// follow the expression.
template <typename T>
bool eval_number(const std::string& text, T (*evaluate)(const char*, const char**, int*), T* value)
{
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

bool eval_long(const std::string& text, long* value);

std::string format_long(long v);

std::string format_u64(std::uint64_t v);

void set_result(int* pErrorValue, int* pstatus, int error);

bool array_size(const std::vector<long>& dim, std::size_t item, std::uint64_t* elements,
                std::uint64_t* bytes);

} // namespace kovio_detail
