// A BSL header file presented as a read-only stream of the file library: its memories become
// chains, its frames blocks whose data lie in the binary files that the BSL reader names.
#include "kovio_table.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bslio.h"
#include "cmpr.h"

using namespace kovio_detail;

namespace kovio_detail {
namespace {

// Chains and blocks of an open BSL stream: chain m holds the frames of memory m, block f the
// frame f, its header in memory and its data in the memory's binary file. 0, or -1.
int present_bsl_file(DFile& f, int bsl)
{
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
    for (long m = minmem; m <= maxmem; ++m)
        if (!chain_key(f, m, &chains.emplace_back(std::string(), m).first)) return -1;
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
            DBlock& b = insert_data_block(chain, format_long(n));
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

} // namespace

// A BSL header file as a read-only stream; the handle stays on the header file.
int open_as_bsl_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus)
{
    const std::string_view m = mode;
    if (m != "old" && m != "read") {
        set_result(pErrorValue, pstatus, CannotOpenAsBslFile);
        return -1;
    }
    const int stream = take_presented_stream(fname, pErrorValue, pstatus);
    if (stream < 0) return -1;
    DFile& f = kov.Files[static_cast<std::size_t>(stream)];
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
    bsl = open_bsl_file(fname, "read");
    if (bsl < 0) return fail(CannotOpenAsBslFile);
    try {
        if (present_bsl_file(f, bsl) != 0) return fail(CannotOpenAsBslFile);
    } catch (const std::bad_alloc&) {
        return fail(CouldNotMallocMemory);
    }
    close_bsl_file(bsl);
    bsl = -1;
    if (int e = hold_presented_file(f, fname); e != RoutineSucceeded) return fail(e);
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return stream;
}

} // namespace kovio_detail
