// Opening and closing the files of the library, KOV files and BSL header files.
#include "kovio_private.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <utility>

#include "bslio.h"
#include "cmpr.h"

using namespace kovio_detail;

// =============================================================================================
// Opening
// =============================================================================================

namespace kovio_detail {
namespace {

// The first unused entry, reset, marked used and named; -1 if none is free.
int take_stream(const char* fname)
{
    for (int i = 0; i < KovMaxFiles; ++i) {
        DFile& f = kov.Files[static_cast<std::size_t>(i)];
        if (f.Used) continue;
        // Reassigning a default DFile clears the flags, channel, buffer and blocks left by an
        // earlier stream in this entry before reuse.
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
        // The buffer is held in f.Buffer, so it lives as long as the table entry, as setvbuf
        // requires of a buffer the stream keeps using.
        f.Buffer = std::make_unique<char[]>(KovBufferSize);
    } catch (const std::bad_alloc&) {
        return CouldNotMallocMemory;
    }
    // setvbuf is called straight after fopen, before any read or write, since the C library allows
    // it only then.
    if (std::setvbuf(f.Channel, f.Buffer.get(), _IOFBF, KovBufferSize) != 0)
        return CouldNotSetBuffer;
    return RoutineSucceeded;
}

// Claims a table entry, opens the file by mode, builds its general block and, for an existing
// file, reads that block and then every data block. Returns the stream index, or -1 with the error
// stored through set_result.
int open_as_kov_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus)
{
    int stream = take_stream(fname);
    if (stream < 0) {
        set_result(pErrorValue, pstatus, NoMoreStreamsAvailable);
        return -1;
    }
    DFile& f = kov.Files[static_cast<std::size_t>(stream)];
    // Whether a general header is expected comes from the library-wide kov.GeneralBlock setting,
    // not from the file.
    f.Flags.NoGeneralHeader = !kov.GeneralBlock;
    // Releases the claimed entry on every failure. A failed close overrides only
    // ErrorReadingGeneralBlock; any other error code is kept as it is.
    auto fail = [&](int error) {
        if (!release_file(f) && error == ErrorReadingGeneralBlock) error = CouldNotCloseFile;
        set_result(pErrorValue, pstatus, error);
        return -1;
    };
    // "old" and "read" need the file, "new" truncates, "any" opens an existing file or else
    // creates it, and "temp" opens no file at all.
    const std::string_view m = mode;
    if (m == "old") {
        f.Channel = std::fopen(fname, "r+b");
        f.Flags.ExistingFile = true;
    } else if (m == "new") {
        f.Channel = std::fopen(fname, "w+b");
    } else if (m == "any") {
        f.Channel = std::fopen(fname, "r+b");
        // ExistingFile records whether "r+b" worked: a missing file gives false here and is then
        // created by "w+b".
        f.Flags.ExistingFile = f.Channel != nullptr;
        if (!f.Channel) f.Channel = std::fopen(fname, "w+b");
    } else if (m == "read") {
        f.Channel = std::fopen(fname, "rb");
        f.Flags.ExistingFile = true;
        f.Flags.ReadOnlyFile = true;
    } else if (m == "temp") {
        f.Flags.TemporaryFile = true;
    } else {
        // The entry was already claimed by take_stream, so even an unknown mode goes through fail
        // to free it.
        return fail(CouldNotOpenFile);
    }
    // Temporary streams have no channel, so the open check and the buffer are skipped for them.
    if (!f.Flags.TemporaryFile) {
        if (!f.Channel) return fail(CouldNotOpenFile);
        if (int e = install_buffer(f); e != RoutineSucceeded) return fail(e);
    }
    try {
        // The general block must exist before read_general_block, which fills it in, and it starts
        // out as the active block.
        f.ActiveBlock = &create_general_block(f);
    } catch (const std::bad_alloc&) {
        return fail(ErrorCreatingGeneralBlock);
    }
    std::size_t located = 0;
    if (f.Flags.ExistingFile) {
        if (read_general_block(f) != 0) return fail(ErrorReadingGeneralBlock);
        // With a general header it is the first block in sequence, so the next block found gets
        // number 2.
        if (!f.Flags.NoGeneralHeader) {
            f.LastBlockInFile = f.GeneralBlock;
            f.GeneralBlock->SequenceNumber = 1;
            f.NextSequenceNumber = 2;
        }
        // locate_block returns 0 for each block it finds, a negative value on error and a positive
        // value at the end of the file.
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
        // Nothing was read from disk, so a new or temporary file starts with its general block
        // marked changed.
        f.GeneralBlock->Flags.HeaderChanged = true;
    }
    // Only "old" demands at least one located data block. "read", and "any" on an existing file,
    // accept a file with none.
    if (m == "old" && located == 0) return fail(CouldNotFindHeader);
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return stream;
}

// Chains and blocks of an open BSL stream: chain m holds the frames of memory m, block f the
// frame f, its header in memory and its data in the memory's binary file. 0, or -1.
int present_bsl_file(DFile& f, int bsl)
{
    const char *title = nullptr, *subtitle = nullptr;
    if (read_bsl_file_headers(bsl, &title, &subtitle) != 0) return -1;
    if (!insert_string(*f.GeneralBlock, "Title", title) ||
        !insert_string(*f.GeneralBlock, "SubTitle", subtitle))
        return -1;
    // A nonzero kov.BslInputByteOrder overrides the host byte order from kov_byteorder for every
    // frame block.
    const char* order =
        kov_byteorder2string(kov.BslInputByteOrder ? kov.BslInputByteOrder : kov_byteorder());
    long minmem = 0, maxmem = 0;
    if (bsl_memory_range(bsl, &minmem, &maxmem) != 0) return -1;
    // Chains are created in key order, so that a header with many memories does not walk the
    // chain list for each of them.
    std::vector<std::pair<std::string, long>> chains;
    // Builds one entry per memory, bounds included. chain_key writes into the pair's key, so
    // minmem 1 and maxmem 3 give three entries.
    for (long m = minmem; m <= maxmem; ++m)
        if (!chain_key(f, m, &chains.emplace_back(std::string(), m).first)) return -1;
    std::sort(chains.begin(), chains.end(), [](const auto& a, const auto& b) {
        return compare_keys_view(a.first, b.first, 1) < 0;
    });
    for (const auto& [ckey, m] : chains) {
        long minfra = 0, maxfra = 0;
        if (bsl_frame_range(bsl, m, &minfra, &maxfra) != 0) return -1;
        DChain& chain = insert_data_chain(f, ckey);
        // Each frame becomes a block keyed by its decimal number, so frame 7 of memory m gets the
        // key "7" in m's chain.
        for (long n = minfra; n <= maxfra; ++n) {
            const BslDataSpec* frame_data = read_bsl_data_spec(bsl, m, n);
            if (!frame_data) return -1;
            DBlock& b = insert_data_block(chain, format_long(n));
            // The header lives only in memory. The data is read from BinaryFileName, BinaryFileLen
            // bytes from BinaryFilePos.
            b.Flags.InternalHeader = true;
            b.Flags.DataExternal = true;
            b.BinaryFileName = frame_data->BinaryFileName;
            b.HasBinaryFile = true;
            b.BinaryFilePos = frame_data->BinaryFilePos;
            b.BinaryFileLen = frame_data->BinaryFileLen;
            // Dims are taken from indices 1 and 2 of frame_data->Dim.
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
    // A BSL stream is never writable, so only the two reading modes are accepted.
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
    // Prints a message only when the file is neither format, closes the BSL handle if it is still
    // open, then frees the entry.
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
    // The general block already exists at this point, so present_bsl_file can store Title and
    // SubTitle in it.
    bsl = open_bsl_file(fname, "read");
    if (bsl < 0) return fail(CannotOpenAsBslFile);
    try {
        if (present_bsl_file(f, bsl) != 0) return fail(CannotOpenAsBslFile);
    } catch (const std::bad_alloc&) {
        return fail(CouldNotMallocMemory);
    }
    // Resetting bsl to -1 after the close keeps a later fail from closing the handle a second
    // time.
    close_bsl_file(bsl);
    bsl = -1;
    // The channel is the header file itself, opened read-only, after the BSL reader has finished
    // with it.
    f.Channel = std::fopen(fname, "rb");
    if (!f.Channel) return fail(CouldNotOpenFile);
    if (int e = install_buffer(f); e != RoutineSucceeded) return fail(e);
    f.Flags.ExistingFile = true;
    f.Flags.ReadOnlyFile = true;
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
    // Only reading modes probe the content. "new", "any" and "temp" always take the KOV path.
    if (m == "old" || m == "read") {
        std::FILE* probe = std::fopen(fname, "rb");
        struct stat st {};
        // A directory may open with fopen on some systems, so fstat rejects one as if the file
        // could not be opened.
        if (probe && (fstat(fileno(probe), &st) != 0 || S_ISDIR(st.st_mode))) {
            std::fclose(probe);
            probe = nullptr;
        }
        if (!probe) {
            set_result(pErrorValue, pstatus, CouldNotOpenFile);
            return -1;
        }
        // One optional CR and then one optional LF are skipped before the first character is
        // tested. "\r\n{" opens as KOV, "\n\n{" and "#x" as BSL, and an empty file goes down the
        // KOV path.
        int c = std::getc(probe);
        const bool empty = c == EOF;
        if (c == '\r') c = std::getc(probe);
        if (c == '\n') c = std::getc(probe);
        std::fclose(probe);
        if (!empty && c != '{') return open_as_bsl_file(fname, mode, pErrorValue, pstatus);
    }
    try {
        // Allocations inside open_as_kov_file, such as copying the name in take_stream, can throw,
        // so bad_alloc is caught here.
        return open_as_kov_file(fname, mode, pErrorValue, pstatus);
    } catch (const std::bad_alloc&) {
        set_result(pErrorValue, pstatus, CouldNotMallocMemory);
        return -1;
    }
}

void kov_close_data_file(int stream, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_close_data_file");
    // Success is set first, so an out-of-range stream returns quietly with RoutineSucceeded.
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
        // The active block is written before release. A write error takes priority over a later
        // close failure, and e is used only when the write fails.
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
        // Names are compared exactly, and the first used entry with that name is the one returned.
        if (!f.Used || f.Name != fname) continue;
        const std::string_view m = mode ? mode : "";
        const bool writable = !f.Flags.ReadOnlyFile;
        // "read" always fits, while "temp" or a null mode never does. An incompatible match still
        // returns its index, with only the error set.
        bool ok = m == "read" || (m == "old" && f.Flags.ExistingFile && writable) ||
                  (m == "new" && !f.Flags.ExistingFile && writable) || (m == "any" && writable);
        if (!ok) set_result(pErrorValue, pstatus, IncompatibleOpeningModes);
        return i;
    }
    return -1;
}

void kov_free_data_file()
{
    // Every used entry is released, and close failures are ignored here.
    for (DFile& f : kov.Files)
        if (f.Used) release_file(f);
}

void kov_free_all()
{
    // History and header state are freed before the data files.
    kov_history_free(nullptr);
    kov_free_header(nullptr);
    kov_free_data_file();
}

int kov_test_header(int stream, long DataNumber, long DataChain, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_test_header");
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    // check_stream leaves its own error value, so only the status is set here.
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
    // The block key combines DataNumber and DataChain. A missing chain or block gives 0, with the
    // result still RoutineSucceeded.
    return chain && search_block(*chain, block_key(DataNumber, DataChain)) ? 1 : 0;
}

int kov_search_minmax_number(int stream, long DataChain, long* pMinNumber, long* pMaxNumber,
                             int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_search_minmax_number");
    // The sentinels -1 and -2 make min greater than max, which marks that nothing was found.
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
        // The key is parsed as base 10, so "12" gives 12 and a key with no leading digits gives 0.
        return static_cast<long>(std::strtoul(key.c_str(), nullptr, 10));
    };
    // The first and last entries of BlockList are reported as the minimum and maximum.
    if (pMinNumber) *pMinNumber = number(chain->BlockList.front().BlockKey);
    if (pMaxNumber) *pMaxNumber = number(chain->BlockList.back().BlockKey);
    return 1;
}
