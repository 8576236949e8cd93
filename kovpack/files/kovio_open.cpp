// Opening and closing: the public entry points to the file table, which open a KOV file (or
// present a BSL file) as a stream and write the active block back when it is closed.
#include "kovio_table.h"

#include <sys/stat.h>

#include <cstdlib>
#include <new>

using namespace kovio_detail;

// =============================================================================================
// Opening
// =============================================================================================

namespace kovio_detail {
namespace {

int open_as_kov_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus)
{
    int stream = take_stream(fname);
    if (stream < 0) {
        set_result(pErrorValue, pstatus, NoMoreStreamsAvailable);
        return -1;
    }
    DFile& f = kov.Files[static_cast<std::size_t>(stream)];
    f.Flags.NoGeneralHeader = !kov.GeneralBlock;
    auto fail = [&](int error) {
        if (!release_file(f) && error == ErrorReadingGeneralBlock) error = CouldNotCloseFile;
        set_result(pErrorValue, pstatus, error);
        return -1;
    };
    const std::string_view m = mode;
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
        if (!f.Flags.NoGeneralHeader) {
            f.LastBlockInFile = f.GeneralBlock;
            f.GeneralBlock->SequenceNumber = 1;
            f.NextSequenceNumber = 2;
        }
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
    if (m == "old" && located == 0) return fail(CouldNotFindHeader);
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return stream;
}

} // namespace
} // namespace kovio_detail

int kov_open_data_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus)
{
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
        bool ok = m == "read" || (m == "old" && f.Flags.ExistingFile && writable) ||
                  (m == "new" && !f.Flags.ExistingFile && writable) || (m == "any" && writable);
        if (!ok) set_result(pErrorValue, pstatus, IncompatibleOpeningModes);
        return i;
    }
    return -1;
}

void kov_free_data_file()
{
    for (DFile& f : kov.Files)
        if (f.Used) release_file(f);
}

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

int kov_chain_numbers(int stream, long DataChain, std::vector<long>* pNumbers, int* pErrorValue,
                      int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_chain_numbers");
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    if (!pNumbers) {
        set_result(pErrorValue, pstatus, NoDataBlocksFound);
        return 0;
    }
    pNumbers->clear();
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
    try {
        pNumbers->reserve(chain->BlockList.size());
        // The list is in numeric key order; the numbers are read as
        // kov_search_minmax_number reads its ends.
        for (const DBlock& b : chain->BlockList)
            pNumbers->push_back(static_cast<long>(std::strtoul(b.BlockKey.c_str(), nullptr, 10)));
    } catch (const std::bad_alloc&) {
        pNumbers->clear();
        set_result(pErrorValue, pstatus, CouldNotMallocMemory);
        return 0;
    }
    return 1;
}
