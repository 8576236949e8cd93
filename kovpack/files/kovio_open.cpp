// Opening and closing: the public entry points to the file table, which open a KOV file (or
// present a BSL or HDF5 file) as a stream and write the active block back when it is closed.
#include "kovio_table.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "filename.h"

using namespace kovio_detail;

// =============================================================================================
// Opening
// =============================================================================================

namespace kovio_detail {
namespace {

// The file behind the stream; for a file written beside its target, the target.
void record_identity(DFile& f)
{
    if (!f.Channel || (f.Write.Writable && f.Write.LockFd < 0)) return; // no such file yet
    struct stat st {};
    const int fd = f.Write.LockFd >= 0 ? f.Write.LockFd : fileno(f.Channel);
    if (fstat(fd, &st) != 0) return;
    f.HasId = true;
    f.Dev = st.st_dev;
    f.Ino = st.st_ino;
}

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
    if (m == "old" || m == "new" || m == "any") {
        if (int e = open_for_writing(f, fname, m); e != RoutineSucceeded) return fail(e);
    } else if (m == "read") {
        // An existing file is read only if it is a regular file (see fopen_regular).
        bool not_regular = false;
        f.Channel = fopen_regular(fname, "rb", &not_regular);
        if (!f.Channel)
            set_error_detail(CouldNotOpenFile, fname, not_regular ? "not a regular file" : nullptr);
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

// Whether an open file starts as a KOV file: empty, or "{" after at most one CR and one LF.
bool starts_as_kov(std::FILE* probe)
{
    int c = std::getc(probe);
    const bool empty = c == EOF;
    if (c == '\r') c = std::getc(probe);
    if (c == '\n') c = std::getc(probe);
    return empty || c == '{';
}

// The same for a file name: false for anything but a readable regular file.
bool starts_as_kov(const char* fname)
{
    bool not_regular = false;
    std::FILE* probe = fopen_regular(fname, "rb", &not_regular);
    if (!probe) return false;
    const bool kov_start = starts_as_kov(probe);
    std::fclose(probe);
    return kov_start;
}

// Runs one of the openers (KOV, BSL, HDF5) and records the identity of the file it opened.
int open_with(int (*opener)(const char*, const char*, int*, int*), const char* fname,
              const char* mode, int* pErrorValue, int* pstatus)
{
    int stream = -1;
    try {
        stream = opener(fname, mode, pErrorValue, pstatus);
    } catch (const std::bad_alloc&) {
        set_result(pErrorValue, pstatus, CouldNotMallocMemory);
        return -1;
    }
    if (stream >= 0) record_identity(kov.Files[static_cast<std::size_t>(stream)]);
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
    // An HDF5 file is read as a stream of its detector series, and never written: a writing
    // mode is refused before anything touches it. A file that starts as a KOV file is one,
    // whatever its later bytes hold: HDF5 also looks for its signature at 512, 1024, 2048, ...
    // bytes, where a KOV file has header text or pixels.
    if (m != "temp" && !starts_as_kov(fname) && h5io_is_hdf5(fname))
        return open_with(open_as_h5_file, fname, mode, pErrorValue, pstatus);
    if (m == "old" || m == "read") {
        // Only a regular file is read: a FIFO would block the probe, a device such as
        // /dev/zero would feed the readers without end, a directory holds no data.
        bool not_regular = false;
        std::FILE* probe = fopen_regular(fname, "rb", &not_regular);
        if (!probe) {
            if (errno == 0) errno = EISDIR;
            set_error_detail(CouldNotOpenFile, fname, not_regular ? "not a regular file" : nullptr);
            set_result(pErrorValue, pstatus, CouldNotOpenFile);
            return -1;
        }
        const bool kov_start = starts_as_kov(probe);
        std::fclose(probe);
        if (!kov_start) return open_with(open_as_bsl_file, fname, mode, pErrorValue, pstatus);
    }
    return open_with(open_as_kov_file, fname, mode, pErrorValue, pstatus);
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
    // Only a file whose every write succeeded becomes the result; otherwise the old one stays.
    if (error == RoutineSucceeded) error = commit_file(f);
    if (!release_file(f) && error == RoutineSucceeded) error = CouldNotCloseFile;
    set_result(pErrorValue, pstatus, error);
}

void kov_set_scratch(int stream, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_set_scratch");
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    DFile* file = check_stream(stream, pErrorValue);
    if (!file) {
        *pstatus = status_error;
        return;
    }
    file->Write.Scratch = true;
}

int kov_search_stream(const char* fname, const char* mode, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_search_stream");
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    if (!fname) return -1;
    // A link to an open file is that file: the stream is shared, with the same mode check as
    // for the same name given twice.
    struct stat st {};
    const bool has_id = stat(fname, &st) == 0;
    for (int i = 0; i < KovMaxFiles; ++i) {
        const DFile& f = kov.Files[static_cast<std::size_t>(i)];
        if (!f.Used) continue;
        const bool same =
            f.Name == fname || (has_id && f.HasId && f.Dev == st.st_dev && f.Ino == st.st_ino);
        if (!same) continue;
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

namespace {

// The chain DataChain of an open stream, non-empty; nullptr with the error set.
DChain* filled_chain(int stream, long DataChain, int* pErrorValue, int* pstatus)
{
    DFile* file = check_stream(stream, pErrorValue);
    if (!file) {
        *pstatus = status_error;
        return nullptr;
    }
    std::string ckey;
    if (!chain_key(*file, DataChain, &ckey)) {
        set_result(pErrorValue, pstatus, MissingKeyDefinition);
        return nullptr;
    }
    DChain* chain = search_chain(*file, ckey);
    if (!chain) {
        set_result(pErrorValue, pstatus, CouldNotFindHeader);
        return nullptr;
    }
    if (chain->BlockList.empty()) {
        set_result(pErrorValue, pstatus, NoDataBlocksFound);
        return nullptr;
    }
    return chain;
}

// The image number of a block key, read as the numeric key order reads it.
long block_number(const DBlock& b)
{
    return static_cast<long>(std::strtoul(b.BlockKey.c_str(), nullptr, 10));
}

} // namespace

int kov_search_minmax_number(int stream, long DataChain, long* pMinNumber, long* pMaxNumber,
                             int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_search_minmax_number");
    if (pMinNumber) *pMinNumber = -1;
    if (pMaxNumber) *pMaxNumber = -2;
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    DChain* chain = filled_chain(stream, DataChain, pErrorValue, pstatus);
    if (!chain) return 0;
    if (pMinNumber) *pMinNumber = block_number(chain->BlockList.front());
    if (pMaxNumber) *pMaxNumber = block_number(chain->BlockList.back());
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
    DChain* chain = filled_chain(stream, DataChain, pErrorValue, pstatus);
    if (!chain) return 0;
    try {
        pNumbers->reserve(chain->BlockList.size());
        // The list is in numeric key order.
        for (const DBlock& b : chain->BlockList) pNumbers->push_back(block_number(b));
    } catch (const std::bad_alloc&) {
        pNumbers->clear();
        set_result(pErrorValue, pstatus, CouldNotMallocMemory);
        return 0;
    }
    return 1;
}
