// Private header of the KOV file library: the records of the in-memory model, the library's
// process-wide state and what the parts of the library (kovio_*.cpp) need of each other.
// Included by those parts only.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

using SymbolList = std::list<SElement>;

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
    DBFlags Flags;
    std::uint64_t SequenceNumber = 0;
    SymbolList Symbols;
    DChain* Chain = nullptr;
};

struct DChain {
    std::string ChainKey;
    std::uint16_t ChainKeyLen = 0;
    std::list<DBlock> BlockList; // numeric order of block keys
    DFile* File = nullptr;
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
};

struct HElement {
    std::string Key;
    std::string Value;
    bool Read = false;
};

struct HList {
    std::string Key;
    std::list<HElement> ElementRoot;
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
};

// The one state of the library, defined in kovio_settings.cpp.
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
// Small helpers (kovio_symbols.cpp)
// ---------------------------------------------------------------------------------------------

bool has_prefix_nocase(std::string_view key, std::string_view prefix);

inline bool has_kov_prefix(std::string_view key)
{
    return key.substr(0, 4) == KovPrefix;
}

void print_system_error(const char* text);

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

// ---------------------------------------------------------------------------------------------
// Key comparison (kovio_symbols.cpp)
// ---------------------------------------------------------------------------------------------

int compare_keys_view(std::string_view key1, std::string_view key2, int sortmode);

bool same_key(std::string_view a, std::string_view b);

void warn_long_key(std::string_view key, bool symbol_search);

// ---------------------------------------------------------------------------------------------
// Symbols and their values (kovio_symbols.cpp)
// ---------------------------------------------------------------------------------------------

SymbolList::iterator find_symbol(SymbolList& list, std::string_view key);

SElement& insert_symbol(DBlock& block, std::string_view key, std::string value);

void insert_symbol_root(DBlock& block, std::string_view key, std::string value);

SymbolList::iterator update_string(SymbolList& list, SymbolList::iterator sym);

SElement* search_string(DBlock& block, std::string_view key);

bool insert_string(DBlock& block, std::string_view BaseKey, std::string_view String);

bool remove_string(DBlock& block, std::string_view key);

// ---------------------------------------------------------------------------------------------
// Header tokenizer (kovio_syntax.cpp)
// ---------------------------------------------------------------------------------------------

// Character reader that knows its file offset and the previous character (a "#" starts a
// comment only right after a line feed).
struct Reader {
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
        int c = getc_unlocked(f);
        if (c != EOF) ++pos;
        last = c;
        return c;
    }
    bool seek(std::uint64_t p)
    {
        if (p > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
        if (fseeko(f, static_cast<off_t>(p), SEEK_SET) != 0) return false;
        pos = p;
        last = -1;
        return true;
    }
};

int check_start(Reader& r);

int get_symbol_list(Reader& r, DBlock& block, int level);

int search_end(Reader& r, std::uint64_t start, std::uint64_t block_boundary);

std::string block_id(const DBlock& block);

void print_file_error(std::FILE* out, const DFile& file, std::uint64_t position, const char* text);

void print_file_warning(std::FILE* out, const DFile& file, std::uint64_t position,
                        const char* text);

// ---------------------------------------------------------------------------------------------
// Chains, blocks, the file table and block activation (kovio_table.cpp)
// ---------------------------------------------------------------------------------------------

DChain* search_chain(DFile& file, std::string_view key);

DBlock* search_block(DChain& chain, std::string_view key);

DChain& insert_data_chain(DFile& file, std::string_view key);

DBlock& insert_data_block(DChain& chain, std::string_view key);

void remove_data_block(DBlock& block);

void release_data(DBlock& b);

bool chain_key(DFile& file, long DataChain, std::string* out);

std::string block_key(long DataNumber, long DataChain);

bool valid_stream(int stream);

bool release_file(DFile& f);

DFile* check_stream(int stream, int* pErrorValue);

int activate(DFile& file, DBlock& block, int* pErrorValue);

int open_read_block(int stream, long DataNumber, long DataChain, DBlock** pblock, int* pErrorValue);

int open_write_block(int stream, long DataNumber, long DataChain, DBlock** pblock,
                     int* pErrorValue);

void set_result(int* pErrorValue, int* pstatus, int error);

// ---------------------------------------------------------------------------------------------
// Reading the general header and locating blocks (kovio_locate.cpp)
// ---------------------------------------------------------------------------------------------

DBlock& create_general_block(DFile& file);

int read_general_block(DFile& file);

int locate_block(DFile& file, DBlock** pblock);

int get_data_header(DFile& file, DBlock& block);

// ---------------------------------------------------------------------------------------------
// Writing blocks (kovio_flush.cpp)
// ---------------------------------------------------------------------------------------------

bool keyorder_match(std::string_view key, std::string_view pattern);

// Write order: the leading run of "KOV_" keys, then each pattern of the key order table,
// then the rest, each group in list order.
template <typename List, typename KeyOf> auto ordered(List& list, KeyOf key_of, bool kov_first)
{
    std::vector<typename List::value_type*> out;
    out.reserve(list.size());
    for (auto& e : list) e.Read = false;
    auto it = list.begin();
    if (kov_first)
        for (; it != list.end() && has_kov_prefix(key_of(*it)); ++it) {
            it->Read = true;
            out.push_back(&*it);
        }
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

int disk_write_block(DFile& file, DBlock& block, int* pErrorValue);

int release_active_block(DFile& file, int* pErrorValue);

// ---------------------------------------------------------------------------------------------
// Reading headers and data (kovio_read.cpp)
// ---------------------------------------------------------------------------------------------

SElement* lookup(DFile& file, DBlock& block, std::string_view key);

bool array_size(const std::vector<long>& dim, std::size_t item, std::uint64_t* elements,
                std::uint64_t* bytes);

const char* compression_name(long n);

// ---------------------------------------------------------------------------------------------
// Named header lists (kovio_headers.cpp)
// ---------------------------------------------------------------------------------------------

HList* find_header_list(std::string_view key);

} // namespace kovio_detail
