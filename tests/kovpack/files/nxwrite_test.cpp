// NeXus outputs: a KOV series converted frame by frame and read back with the HDF5 library;
// series that cannot be one dataset, the opening modes of NeXus names, and outputs abandoned
// before they were closed.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kovio.h"
#include "kovio_scratch.h"
#include "nxwrite.h"

namespace {

using kovio_test::Scratch;
namespace fs = std::filesystem;

// One image of a KOV series: its number, pixels (Dim_1 = cols), optional variances and keys.
struct Frame {
    // number is the KOV data block number and becomes an entry of image_number; data holds cols *
    // rows floats with cols varying fastest, as the {3, 2, 3} shape and the i * 6 + p indexing
    // below rely on.
    long number;
    long cols, rows;
    std::vector<float> data;
    std::vector<float> variance; // empty: none
    std::map<std::string, float> keys;
};

// Writes the keys first, then the image, then the variances if there are any. The variances go
// under the same image number with -1 where the image uses 1. An ASSERT failure returns only from
// this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void write_frame(int s, const Frame& f)
{
    int e = 0, st = 0;
    for (const auto& [key, value] : f.keys) {
        ASSERT_EQ(kov_write_header_float(s, f.number, 1, key.c_str(), value, &e, &st), 1) << key;
    }
    // The first entry is the count of dimensions that follow: Dim_1 = cols, then Dim_2 = rows.
    const long dim[3] = {2, f.cols, f.rows};
    ASSERT_EQ(kov_write_data(s, f.number, 1, dim, f.data.data(), MFloat, &e, &st), 1);
    if (!f.variance.empty()) {
        ASSERT_EQ(kov_write_data(s, f.number, -1, dim, f.variance.data(), MFloat, &e, &st), 1);
    }
}

// Opens the KOV file as "new" and writes every frame. When history is given, the same History-1
// line goes into each frame's header before its keys. The status is checked only after the close,
// which also catches failures that come out when the file is flushed.
void write_kov(const std::string& path, const std::vector<Frame>& frames,
               const char* history = nullptr)
{
    int e = 0, st = 0;
    const int s = kov_open_data_file(path.c_str(), "new", &e, &st);
    ASSERT_GE(s, 0);
    for (const Frame& f : frames) {
        if (history) {
            ASSERT_EQ(kov_write_header_line(s, f.number, 1, "History-1", history, &e, &st), 1);
        }
        write_frame(s, f);
    }
    kov_close_data_file(s, &e, &st);
    ASSERT_EQ(st, status_success);
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Names are sorted so that tests can compare the directory with a vector literal whatever order
// the directory iteration gives. The tests use it to show that no temporary or partial file was
// left next to the target.
std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Reading back with the HDF5 library itself.
class H5File {
  public:
    // id_ stays negative when H5Fopen fails. The destructor and ok() test for that, so a missing
    // or non-HDF5 file gives ok() == false and no close.
    explicit H5File(const std::string& path)
        : id_(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT))
    {
    }
    ~H5File()
    {
        if (id_ >= 0) H5Fclose(id_);
    }
    bool ok() const { return id_ >= 0; }
    // H5Lexists returns a negative value on error, so an error reads as absent, like a missing
    // link.
    bool has(const char* path) const { return H5Lexists(id_, path, H5P_DEFAULT) > 0; }

    // Reads up to 8 dimensions. A scalar dataspace has rank 0 and gives an empty vector, which is
    // how the field checks below tell a scalar from a per-frame array. A negative rank on error is
    // clamped to 0 in the same way.
    std::vector<std::size_t> shape(const char* path) const
    {
        const hid_t d = H5Dopen2(id_, path, H5P_DEFAULT);
        const hid_t sp = H5Dget_space(d);
        hsize_t dims[8] = {};
        const int n = H5Sget_simple_extent_dims(sp, dims, nullptr);
        H5Sclose(sp);
        H5Dclose(d);
        return std::vector<std::size_t>(dims, dims + std::max(n, 0));
    }
    // The chunk shape of a dataset; empty when it is not chunked.
    std::vector<std::size_t> chunk(const char* path) const
    {
        const hid_t d = H5Dopen2(id_, path, H5P_DEFAULT);
        const hid_t plist = H5Dget_create_plist(d);
        hsize_t dims[8] = {};
        const int n = H5Pget_layout(plist) == H5D_CHUNKED ? H5Pget_chunk(plist, 8, dims) : 0;
        H5Pclose(plist);
        H5Dclose(d);
        return std::vector<std::size_t>(dims, dims + std::max(n, 0));
    }
    // The element count is the product of the shape, so a scalar (empty shape) reads as one value.
    // HDF5 converts the stored type to the given memory type, which is why a float field can be
    // read as double.
    template <class T> std::vector<T> values(const char* path, hid_t type) const
    {
        std::size_t n = 1;
        for (std::size_t d : shape(path)) n *= d;
        std::vector<T> v(n);
        const hid_t d = H5Dopen2(id_, path, H5P_DEFAULT);
        EXPECT_GE(H5Dread(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0) << path;
        H5Dclose(d);
        return v;
    }
    // With no attribute the dataset at path is read instead (a = obj). Either way the value is
    // read as one variable-length UTF-8 string, and the text "<unreadable>" comes back when the
    // read fails or yields null. H5free_memory releases the string that the library allocated.
    std::string text(const char* path, const char* attribute = nullptr) const
    {
        const hid_t obj = H5Oopen(id_, path, H5P_DEFAULT);
        const hid_t a = attribute ? H5Aopen(obj, attribute, H5P_DEFAULT) : obj;
        const hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, H5T_VARIABLE);
        H5Tset_cset(type, H5T_CSET_UTF8);
        char* s = nullptr;
        const herr_t r =
            attribute ? H5Aread(a, type, &s) : H5Dread(a, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &s);
        std::string out = r >= 0 && s ? s : "<unreadable>";
        H5free_memory(s);
        H5Tclose(type);
        if (attribute) H5Aclose(a);
        H5Oclose(obj);
        return out;
    }

  private:
    hid_t id_;
};

// Only Compression is set. The default 1 is what nx_string2compression returns for "None" in the
// CompressionNames test.
NxWriteOptions options(long compression = 1)
{
    NxWriteOptions o;
    o.Compression = compression;
    return o;
}

// Expected value of a per-frame field in a frame that lacks its header key.
const float Nan = std::numeric_limits<float>::quiet_NaN();

// The frames as in.kov, converted to out.h5 in the same directory.
void convert(const Scratch& t, const std::vector<Frame>& frames, const char* history = nullptr)
{
    // The conversion passes false as its fourth argument, where the failure test passes true. On
    // failure the error number is shown as text.
    ASSERT_NO_FATAL_FAILURE(write_kov(t.path("in.kov"), frames, history));
    int e = 0, st = 0;
    ASSERT_EQ(nx_write_kov_as_nexus(t.path("in.kov").c_str(), t.path("out.h5").c_str(), options(),
                                    false, &e, &st),
              1)
        << nx_report_error(e);
}

TEST(NxWrite, SeriesBecomesOneDatasetFrameByFrame)
{
    Scratch t("nxwrite_test");
    // Numbers with gaps; image 5 has no variances; the centre moves, the wavelength is missing
    // in one frame, the pixel size stays; no frame has a sample distance.
    const std::vector<Frame> frames = {
        {2,
         3,
         2,
         {1, 2, 3, 4, 5, -1},
         {4, 9, 0, 2.25f, 16, -1},
         {{"PSize_1", 1e-4f},
          {"Center_1", 5.5f},
          {"Offset_1", 2},
          {"WaveLength", 1e-10f},
          {"Dummy", -1},
          {"DDummy", 0.1f}}},
        {5,
         3,
         2,
         {6, 7, 8, 9, 10, 11},
         {},
         {{"PSize_1", 1e-4f}, {"Center_1", 6.5f}, {"Dummy", -1}, {"DDummy", 0.1f}}},
        {9,
         3,
         2,
         {-0.95f, 0.5f, 1e30f, 1e-30f, 0, 3},
         {1, 1, 1, 1, -0.95f, 25},
         {{"PSize_1", 1e-4f},
          {"Center_1", 7.5f},
          {"Offset_1", 1},
          {"WaveLength", 2e-10f},
          {"Dummy", -1},
          {"DDummy", 0.1f}}},
    };
    // Frame 2 carries Offset_1 2, frame 5 has none, and frame 9 has Offset_1 1. This is why
    // beam_center_x below is Center_1 minus Offset_1: 5.5 - 2 = 3.5, 6.5 - 0 = 6.5, 7.5 - 1 = 6.5.
    ASSERT_NO_FATAL_FAILURE(convert(t, frames, "prog -x in.kov out.h5"));

    H5File f(t.path("out.h5"));
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.text("/entry", "NX_class"), "NXentry");
    EXPECT_EQ(f.text("/entry/data", "signal"), "data");
    // Shape is frames, rows, cols: three frames of 2 rows by 3 columns.
    EXPECT_EQ(f.shape("/entry/data/data"), (std::vector<std::size_t>{3, 2, 3}));
    const auto data = f.values<float>("/entry/data/data", H5T_NATIVE_FLOAT);
    const auto errors = f.values<float>("/entry/data/errors", H5T_NATIVE_FLOAT);
    for (std::size_t i = 0; i < frames.size(); ++i)
        for (std::size_t p = 0; p < 6; ++p) {
            SCOPED_TRACE("frame " + std::to_string(i) + " pixel " + std::to_string(p));
            // Compared byte for byte, so the -1 dummy, 1e30, 1e-30 and the -0.95 pixel must arrive
            // with their exact bits.
            EXPECT_EQ(std::memcmp(&data[i * 6 + p], &frames[i].data[p], sizeof(float)), 0);
            // Standard deviations; unknown (negative) variances and missing arrays stay unknown.
            const float v = frames[i].variance.empty() ? -1.0f : frames[i].variance[p];
            // Frame 2 pixel 3 has variance 2.25 and so error 1.5. Frame 9 pixel 4 has -0.95, which
            // is kept as is. Frame 5 has no variances, so every pixel expects -1.
            EXPECT_EQ(errors[i * 6 + p], v < 0 ? v : std::sqrt(v));
        }
    EXPECT_EQ(f.values<std::int64_t>("/entry/data/image_number", H5T_NATIVE_INT64),
              (std::vector<std::int64_t>{2, 5, 9}));

    struct Field {
        const char* path;
        std::vector<float> want; // one value: a scalar
        const char* units;
    };
    // A value that is the same in every frame (pixel size, Dummy) is expected as a scalar. One
    // that changes or is missing somewhere (centre, wavelength) is expected as one value per
    // frame.
    const Field fields[] = {
        {"/entry/instrument/detector/x_pixel_size", {1e-4f}, "m"},
        {"/entry/instrument/detector/beam_center_x", {3.5f, 6.5f, 6.5f}, "pixel"},
        {"/entry/instrument/detector/incident_wavelength", {1e-10f, Nan, 2e-10f}, "m"},
        {"/entry/instrument/detector/Dummy", {-1}, nullptr},
    };
    for (const Field& c : fields) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(f.has(c.path));
        // A scalar has rank 0 and a per-frame field has rank 1.
        EXPECT_EQ(f.shape(c.path).size(), c.want.size() == 1 ? 0u : 1u);
        const auto got = f.values<double>(c.path, H5T_NATIVE_DOUBLE);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            if (std::isnan(c.want[i])) {
                EXPECT_TRUE(std::isnan(got[i]));
            } else {
                EXPECT_EQ(got[i], static_cast<double>(c.want[i]));
            }
        if (c.units) {
            EXPECT_EQ(f.text(c.path, "units"), c.units);
        }
    }
    // No frame has SampleDistance, so no distance field is written at all.
    EXPECT_FALSE(f.has("/entry/instrument/detector/distance"));
    EXPECT_EQ(f.text("/entry/process", "NX_class"), "NXprocess");
    // program is expected to be the first word of the History-1 line, and notes/data the whole
    // line with a newline.
    EXPECT_EQ(f.text("/entry/process/program"), "prog");
    EXPECT_EQ(f.text("/entry/process/notes/data"), "prog -x in.kov out.h5\n");
}

// Readers fetch one frame at a time: a chunk is one frame, of the data and of its errors. The
// sample distance is a field in metres.
TEST(NxWrite, ChunksHoldOneFrameAndTheDistanceIsInMetres)
{
    Scratch t("nxwrite_test");
    const std::map<std::string, float> keys{{"SampleDistance", 2.5f}, {"Dummy", -1}};
    const std::vector<Frame> frames = {
        {1, 5, 3, std::vector<float>(15, 2.0f), std::vector<float>(15, 1.0f), keys},
        {2, 5, 3, std::vector<float>(15, 3.0f), std::vector<float>(15, 4.0f), keys},
    };
    ASSERT_NO_FATAL_FAILURE(convert(t, frames));
    H5File f(t.path("out.h5"));
    ASSERT_TRUE(f.ok());
    for (const char* path : {"/entry/data/data", "/entry/data/errors"}) {
        SCOPED_TRACE(path);
        // Five columns by three rows in two frames give {2, 3, 5}. The chunk {1, 3, 5} is exactly
        // one frame.
        EXPECT_EQ(f.shape(path), (std::vector<std::size_t>{2, 3, 5}));
        EXPECT_EQ(f.chunk(path), (std::vector<std::size_t>{1, 3, 5}));
    }
    const char* distance = "/entry/instrument/detector/distance";
    ASSERT_TRUE(f.has(distance));
    // SampleDistance 2.5 is expected unchanged, with units "m".
    EXPECT_EQ(f.values<double>(distance, H5T_NATIVE_DOUBLE), (std::vector<double>{2.5}));
    EXPECT_EQ(f.text(distance, "units"), "m");
}

TEST(NxWrite, SeriesThatIsNotOneDatasetLeavesTheTargetAlone)
{
    // raw, when set, is written as the input file in place of frames. Every case must fail with
    // WriteDataError and a report containing reason.
    struct Case {
        const char* what;
        std::vector<Frame> frames;
        const char* raw; // the file's text instead of frames
        const char* reason;
    };
    const Case cases[] = {
        {"frames of two sizes",
         {{1, 2, 2, {1, 2, 3, 4}, {}, {}}, {2, 4, 1, {1, 2, 3, 4}, {}, {}}},
         nullptr,
         "the frames of one NeXus dataset have one size"},
        {"no images", {}, nullptr, "it holds no images"},
        // 40 GB of floats claimed, none there: refused before any memory is taken for them.
        {"a header that claims more than the file holds",
         {},
         "{\r\nKOV_DataBlockID = 1.Image.Psd ;\r\nKOV_BinarySize = 0 ;\r\n"
         "Dim_1 = 100000 ;\r\nDim_2 = 100000 ;\r\n}\n",
         "more than the file holds"},
    };
    // Each case gets its own scratch directory, so the file list check at the end sees only that
    // case's files.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch t("nxwrite_test");
        if (c.raw) {
            std::ofstream(t.path("in.kov"), std::ios::binary) << c.raw;
        } else {
            write_kov(t.path("in.kov"), c.frames);
        }
        // The target exists beforehand so the test can show that a refused conversion neither
        // truncates nor replaces it.
        std::ofstream(t.path("out.nxs")) << "old content";
        int e = 0, st = 0;
        EXPECT_EQ(nx_write_kov_as_nexus(t.path("in.kov").c_str(), t.path("out.nxs").c_str(),
                                        options(), true, &e, &st),
                  0);
        EXPECT_EQ(st, status_error);
        EXPECT_EQ(e, WriteDataError);
        EXPECT_NE(nx_report_error(e).find(c.reason), std::string::npos) << nx_report_error(e);
        EXPECT_EQ(slurp(t.path("out.nxs")), "old content");
        // Exactly the two files that were written beforehand: no temporary output survives the
        // failure.
        EXPECT_EQ(files_in(t.path("")), (std::vector<std::string>{"in.kov", "out.nxs"}));
    }
}

TEST(NxWrite, NexusNamesOpenOnlyAsNewFilesWhenTheyExist)
{
    struct Case {
        const char* mode;
        bool exists;
        bool opens;
    };
    // "new" opens whether or not the name exists, "any" only when it is missing, and "old" never
    // opens a NeXus name.
    const Case cases[] = {
        {"new", true, true},  {"new", false, true}, {"any", false, true},
        {"any", true, false}, {"old", true, false}, {"old", false, false},
    };
    const Frame frame{1, 2, 1, {10, 20}, {}, {}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.exists ? " existing" : " missing"));
        Scratch t("nxwrite_test");
        const std::string target = t.path("out.H5");
        if (c.exists) std::ofstream(target) << "old content";
        int e = 0, st = 0;
        // The target's extension is upper case, so this also relies on NeXus names being
        // recognised in any case (see b.NXS below).
        const int s = nx_open_data_file(target.c_str(), c.mode, &e, &st);
        if (!c.opens) {
            EXPECT_LT(s, 0);
            EXPECT_EQ(e, CouldNotOpenFile);
            if (c.exists) {
                EXPECT_NE(nx_report_error(e).find("only replaced as a whole"), std::string::npos);
            }
            // A refused open leaves the existing file alone and creates nothing in an empty
            // directory.
            EXPECT_EQ(files_in(t.path("")).size(), c.exists ? 1u : 0u);
            continue;
        }
        ASSERT_GE(s, 0);
        EXPECT_EQ(nx_nexus_stream(s), 1);
        // The stream can be found again by the target's name before the file is closed.
        EXPECT_EQ(nx_search_stream(target.c_str(), "read", &e, &st), s);
        write_frame(s, frame);
        // Until it is closed the target is what it was.
        EXPECT_EQ(c.exists, fs::exists(target));
        nx_close_data_file(s, &e, &st);
        ASSERT_EQ(st, status_success) << nx_report_error(e);
        // After the close only the target is left, with no working file beside it.
        EXPECT_EQ(files_in(t.path("")), std::vector<std::string>{"out.H5"});
        H5File f(target);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f.values<float>("/entry/data/data", H5T_NATIVE_FLOAT), frame.data);
    }
}

TEST(NxWrite, AbandonedOutputLeavesNothingAndFreesItsStream)
{
    Scratch t("nxwrite_test");
    const std::string target = t.path("out.h5");
    std::ofstream(target) << "old content";
    int e = 0, st = 0;
    const int s = nx_open_data_file(target.c_str(), "new", &e, &st);
    ASSERT_GE(s, 0);
    write_frame(s, {1, 2, 1, {10, 20}, {}, {}});
    // What happens to a run that fails: the library is released without closing.
    kov_free_all();
    EXPECT_EQ(files_in(t.path("")), std::vector<std::string>{"out.h5"});
    EXPECT_EQ(slurp(target), "old content");
    // The stream number, taken again by a plain KOV file, is that file's alone.
    const int k = nx_open_data_file(t.path("plain.kov").c_str(), "new", &e, &st);
    // The freed stream number is expected to be handed out again to the next open.
    ASSERT_EQ(k, s);
    // 0: the number no longer carries the NeXus marking of the abandoned output, so the plain KOV
    // file is written as KOV.
    EXPECT_EQ(nx_nexus_stream(k), 0);
    write_frame(k, {1, 2, 1, {10, 20}, {}, {}});
    nx_close_data_file(k, &e, &st);
    EXPECT_EQ(st, status_success);
    EXPECT_EQ(files_in(t.path("")), (std::vector<std::string>{"out.h5", "plain.kov"}));
}

TEST(NxWrite, CompressionNames)
{
    struct Case {
        const char* name;
        long number;
    };
    // Names seem to be matched ignoring case and spaces ("bslz4", " Bit Shuffle "); unknown names
    // and numbers give 0. Note that "gzip" yields 2 and "None" 1.
    const Case cases[] = {
        {"BitshuffleLZ4", NxBitshuffleLZ4},
        {"bslz4", NxBitshuffleLZ4},
        {" Bit Shuffle ", NxBitshuffleLZ4},
        {"gzip", 2},
        {"None", 1},
        {"lz4", 0},
        {"5", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nx_string2compression(c.name), c.number);
        // Every known number must survive a round trip through its name.
        if (c.number) {
            EXPECT_EQ(nx_string2compression(nx_compression2string(c.number)), c.number);
        }
    }
    // Compression 5 is refused with -1; the known numbers are accepted with 0.
    EXPECT_EQ(nx_set_write_options(options(5)), -1);
    EXPECT_EQ(nx_set_write_options(options(NxBitshuffleLZ4)), 0);
    EXPECT_EQ(nx_set_write_options(options()), 0);
    // A name is NeXus when it ends in .h5 or .nxs in any case, even under a directory named like
    // one.
    for (const char* name : {"a.h5", "b.NXS", "dir.h5/c.nxs"}) EXPECT_TRUE(nx_is_nexus_name(name));
    // No match for a directory-like ending (.h5.kov), for a bare "h5" without a dot, or for .hdf5.
    for (const char* name : {"a.kov", "a.h5.kov", "h5", "a.hdf5"})
        EXPECT_FALSE(nx_is_nexus_name(name));
}

} // namespace
