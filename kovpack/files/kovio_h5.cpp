// An HDF5 detector file presented as a read-only stream of the file library: each series that
// the h5io module finds becomes a chain, each frame a block whose header lives in memory and
// whose data h5io reads when the block's data are asked for.
#include "kovio_table.h"

#include <algorithm>
#include <new>
#include <string>

using namespace kovio_detail;

namespace kovio_detail {
namespace {

// Chains 1, 2, ... for the series in the order h5io found them; block n is frame n - 1.
int present_h5_file(DFile& f)
{
    const std::vector<H5ioSeries>& all = h5io_series(*f.H5);
    const char* order = kov_byteorder2string(kov_byteorder());
    // Keys that every series shares go once into the general block, where every block finds
    // them: a series of many frames does not repeat them in each.
    bool shared = true;
    for (const H5ioSeries& series : all)
        shared = shared && std::equal(series.Keys.begin(), series.Keys.end(), all[0].Keys.begin(),
                                      all[0].Keys.end(), [](const H5ioKey& a, const H5ioKey& b) {
                                          return a.Key == b.Key && a.Value == b.Value;
                                      });
    if (shared)
        for (const H5ioKey& k : all[0].Keys)
            if (!insert_string(*f.GeneralBlock, k.Key, k.Value)) return -1;
    for (std::size_t s = 0; s < all.size(); ++s) {
        const H5ioSeries& series = all[s];
        std::string ckey;
        if (!chain_key(f, static_cast<long>(s + 1), &ckey)) return -1;
        DChain& chain = insert_data_chain(f, ckey);
        const std::string dim1 = format_u64(series.Columns), dim2 = format_u64(series.Rows);
        const char* type = kov_datatype2string(series.DataType);
        // Blocks are appended in frame order; the chain's numeric key order is the same.
        for (std::uint64_t n = 0; n < series.Frames; ++n) {
            DBlock& b = insert_data_block(chain, format_u64(n + 1));
            b.Flags.InternalHeader = true;
            b.Flags.DataExternal = true;
            b.H5Frame = true;
            b.H5Series = s;
            b.H5FrameNumber = n;
            if (!insert_string(b, "Dim_1", dim1) || !insert_string(b, "Dim_2", dim2) ||
                !insert_string(b, "DataType", type) || !insert_string(b, "ByteOrder", order) ||
                !insert_string(b, "Compression", "None"))
                return -1;
            if (!shared)
                for (const H5ioKey& k : series.Keys)
                    if (!insert_string(b, k.Key, k.Value)) return -1;
        }
    }
    return 0;
}

} // namespace

// An HDF5 file as a read-only stream; the handle stays on the file itself.
int open_as_h5_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus)
{
    const std::string_view m = mode;
    if (m != "old" && m != "read") {
        std::fprintf(stderr, "ERROR: %s is an HDF5 file, which is only read, never written\n",
                     fname);
        set_error_detail(CannotOpenAsHdf5File, fname, "an HDF5 file is only read");
        set_result(pErrorValue, pstatus, CannotOpenAsHdf5File);
        return -1;
    }
    H5ioHandle h5;
    if (h5io_open(fname, &h5) != H5ioSucceeded) {
        set_result(pErrorValue, pstatus, CannotOpenAsHdf5File);
        return -1;
    }
    const int stream = take_presented_stream(fname, pErrorValue, pstatus);
    if (stream < 0) return -1;
    DFile& f = kov.Files[static_cast<std::size_t>(stream)];
    f.H5 = std::move(h5);
    auto fail = [&](int error) {
        release_file(f);
        set_result(pErrorValue, pstatus, error);
        return -1;
    };
    try {
        if (present_h5_file(f) != 0) return fail(CannotOpenAsHdf5File);
    } catch (const std::bad_alloc&) {
        return fail(CouldNotMallocMemory);
    }
    if (int e = hold_presented_file(f, fname); e != RoutineSucceeded) return fail(e);
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return stream;
}

} // namespace kovio_detail
