// The file table of the library: streams, chains and blocks, and the one active block of a file
// (activating a block writes the previous one through block storage).
#include "kovio_table.h"

#include "filename.h"

#include <algorithm>
#include <memory>
#include <new>

using namespace kovio_detail;

// =============================================================================================
// Chains, blocks and the file table
// =============================================================================================

namespace kovio_detail {

DChain* search_chain(DFile& file, std::string_view key)
{
    warn_long_key(key, false);
    auto found = file.ChainIndex.find(key_rank(key));
    return found == file.ChainIndex.end() ? nullptr : &*found->second;
}

DBlock* search_block(DChain& chain, std::string_view key)
{
    warn_long_key(key, false);
    auto found = chain.BlockIndex.find(block_rank(key));
    return found == chain.BlockIndex.end() ? nullptr : &*found->second;
}

// Chains and blocks are found through sorted indexes beside their lists, so that a file of
// very many blocks in any order is located in n log n.
DChain& insert_data_chain(DFile& file, std::string_view key)
{
    if (DChain* c = search_chain(file, key)) return *c;
    auto above = file.ChainIndex.lower_bound(key_rank(key));
    auto pos = above == file.ChainIndex.end() ? file.ChainList.end() : above->second;
    DChain c;
    c.ChainKey = std::string(key.substr(0, KovMaxKeyLen));
    c.ChainKeyLen = static_cast<std::uint16_t>(std::min<std::size_t>(key.size(), 0xFFFF));
    c.File = &file;
    auto inserted = file.ChainList.insert(pos, std::move(c));
    file.ChainIndex.emplace(key_rank(inserted->ChainKey), inserted);
    return *inserted;
}

DBlock& insert_data_block(DChain& chain, std::string_view key)
{
    if (DBlock* b = search_block(chain, key)) return *b;
    BlockRank rank = block_rank(key);
    auto above = chain.BlockIndex.lower_bound(rank);
    auto pos = above == chain.BlockIndex.end() ? chain.BlockList.end() : above->second;
    DBlock b;
    b.BlockKey = std::string(key.substr(0, KovMaxKeyLen));
    b.BlockKeyLen = static_cast<std::uint16_t>(std::min<std::size_t>(key.size(), 0xFFFF));
    b.Chain = &chain;
    auto inserted = chain.BlockList.insert(pos, std::move(b));
    chain.BlockIndex.emplace(std::move(rank), inserted);
    return *inserted;
}

void remove_data_block(DBlock& block)
{
    DChain& chain = *block.Chain;
    auto found = chain.BlockIndex.find(block_rank(block.BlockKey));
    if (found == chain.BlockIndex.end() || &*found->second != &block) return;
    chain.BlockList.erase(found->second);
    chain.BlockIndex.erase(found);
}

namespace {

constexpr std::array<const char*, 3> InstanceWords = {"Invalid", "Psd", "Error"};

} // namespace

// Chain key of a chain number: the general block's "KOV_DataKey-<n>" or the default.
bool chain_key(DFile& file, long DataChain, std::string* out)
{
    if (DataChain == 0) {
        *out = ClassWords[1];
        return true;
    }
    if (!file.GeneralBlock) return false;
    char key[40];
    std::snprintf(key, sizeof key, "KOV_DataKey-%u", static_cast<unsigned>(DataChain));
    if (SElement* s = search_string(*file.GeneralBlock, key)) {
        *out = s->String.substr(0, KovMaxKeyLen);
        return true;
    }
    unsigned long n = DataChain > 0 ? static_cast<unsigned long>(DataChain)
                                    : 0UL - static_cast<unsigned long>(DataChain);
    std::string k = std::string(ClassWords[2]) + "." + InstanceWords[DataChain > 0 ? 1 : 2];
    if (n > 1) k += "." + format_u64(n);
    *out = k;
    return true;
}

std::string block_key(long DataNumber, long DataChain)
{
    return DataChain == 0 ? std::string("All") : format_long(DataNumber);
}

bool valid_stream(int stream)
{
    return stream >= 0 && stream < KovMaxFiles;
}

// Closes the handle and drops everything of a table entry.
bool release_file(DFile& f)
{
    const bool ok = abandon_file(f);
    f = DFile{};
    return ok;
}

// The first unused entry, reset, marked used and named; -1 if none is free.
int take_stream(const char* fname)
{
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
    try {
        f.Buffer = std::make_unique<char[]>(KovBufferSize);
    } catch (const std::bad_alloc&) {
        return CouldNotMallocMemory;
    }
    if (std::setvbuf(f.Channel, f.Buffer.get(), _IOFBF, KovBufferSize) != 0)
        return CouldNotSetBuffer;
    return RoutineSucceeded;
}

// A stream whose chains and blocks were made in memory from another kind of file keeps a
// read-only handle on that file: RoutineSucceeded or the error number.
int hold_presented_file(DFile& f, const char* fname)
{
    bool not_regular = false;
    f.Channel = fopen_regular(fname, "rb", &not_regular);
    if (!f.Channel) return CouldNotOpenFile;
    if (int e = install_buffer(f); e != RoutineSucceeded) return e;
    f.Flags.ExistingFile = true;
    f.Flags.ReadOnlyFile = true;
    return RoutineSucceeded;
}

// Takes a stream for a file whose chains and blocks are made in memory from another kind of
// file: no general header on disk, the general block in memory and active. The stream, or -1
// with the error set.
int take_presented_stream(const char* fname, int* pErrorValue, int* pstatus)
{
    const int stream = take_stream(fname);
    if (stream < 0) {
        set_result(pErrorValue, pstatus, NoMoreStreamsAvailable);
        return -1;
    }
    DFile& f = kov.Files[static_cast<std::size_t>(stream)];
    f.Flags.NoGeneralHeader = true;
    try {
        f.ActiveBlock = &create_general_block(f);
    } catch (const std::bad_alloc&) {
        release_file(f);
        set_result(pErrorValue, pstatus, ErrorCreatingGeneralBlock);
        return -1;
    }
    return stream;
}

// =============================================================================================
// Block activation
// =============================================================================================

DFile* check_stream(int stream, int* pErrorValue)
{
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

// Deactivates the active block; a block that never reached the disk because its write failed
// is dropped, so that it is not taken for an image of the file.
int release_active_block(DFile& file, int* pErrorValue)
{
    DBlock* active = file.ActiveBlock;
    if (!active) return 0;
    if (disk_write_block(file, *active, pErrorValue) != 0) return -1;
    file.ActiveBlock = nullptr;
    if (active->Flags.BadBlock && !active->Flags.DiskBlockUsed && active != file.GeneralBlock)
        remove_data_block(*active);
    return 0;
}

int activate(DFile& file, DBlock& block, int* pErrorValue)
{
    if (file.Flags.TemporaryFile) {
        block.Flags.InternalHeader = true;
        block.Flags.InternalData = true;
        block.Flags.HeaderExternal = false;
    }
    if (file.ActiveBlock == &block) return 0;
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
    if (block->Flags.BadBlock) {
        *pErrorValue = BadDataBlock;
        return -1;
    }
    if (activate(*file, *block, pErrorValue) != 0) return -1;
    *pblock = block;
    return 0;
}

} // namespace kovio_detail
