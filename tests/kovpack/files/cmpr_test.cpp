/*
 * Exercises the cmpr compression module and the KOV file library's compressed data blocks with
 * GoogleTest. Streams made by cmpr_deflate are checked by the system gzip tool and by Python's
 * zlib, and streams made by those tools are fed back through cmpr_inflate and cmpr_frinflate, so
 * the module is held to the standard formats and not only to itself. Helpers in the anonymous
 * namespaces build repeatable test data, turn the out-parameter calls into values, and create
 * scratch files or directories that are removed on destruction. Failure cases capture stderr so
 * that return codes and printed messages are both checked. The KOV tests set a process-wide output
 * compression, which write_floats and KovScratch put back to 0.
 */
#include "cmpr.h"
#include "kovio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<char>;

// A scratch file that disappears with the test; the pid keeps parallel runs apart.
class TempFile {
  public:
    // The name depends only on the stem and the pid, so two live objects with the same stem would
    // share one file; each test here keeps its live stems distinct.
    explicit TempFile(const std::string& stem)
        : path_(fs::temp_directory_path() / (stem + "." + std::to_string(::getpid()) + ".cmprtest"))
    {
    }
    // Runs even when an assertion leaves the scope early, so failed tests leave no files behind.
    ~TempFile() { fs::remove(path_); }
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    fs::path path_;
};

// Truncates any existing file, so a TempFile can be rewritten in a loop.
void write_file(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads every byte up to end of file; in binary mode nothing is translated, so the result
    // compares byte for byte with written data.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command of the system's standard tools; true when it exits with 0.
bool run(const std::string& command)
{
    // std::system yields 0 only when the shell reports exit status 0, so a missing gzip or python3
    // also makes the calling ASSERT fail.
    return std::system(command.c_str()) == 0;
}

// Float-like ramp data: compressible, but with real structure across many CHUNKs.
Bytes image_bytes(std::size_t n)
{
    Bytes bytes(n);
    // For example, i = 100 gives 10000 / 7 = 1428 and 100 / 4096 = 0, and 1428 & 0xff = 148; the i
    // / 4096 term shifts the pattern every 4096 bytes so that successive blocks differ.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * i / 7 + i / 4096) & 0xff);
    return bytes;
}

Bytes random_bytes(std::size_t n, unsigned seed)
{
    // A fixed seed makes mt19937 produce the same bytes on every run, so failures can be
    // reproduced.
    std::mt19937 gen(seed);
    Bytes bytes(n);
    for (char& b : bytes) b = static_cast<char>(gen() & 0xff);
    return bytes;
}

// Compresses with the module into a buffer as large as the input plus slack.
Bytes deflate_all(const Bytes& data, int method)
{
    // The extra 1024 bytes give room for the format's header, trailer and block overhead when the
    // data barely shrinks.
    Bytes out(data.size() + 1024);
    std::size_t converted = 0;
    // Preset to a value the module never returns on success, so the check below proves errval was
    // written.
    int errval = 99;
    EXPECT_EQ(cmpr_deflate(out, data, method, &converted, &errval), 0);
    EXPECT_EQ(errval, 0);
    // Trims the buffer to the stream length so the result can be written to a file or compared
    // with another stream.
    out.resize(converted);
    return out;
}

// Holds the return value and both out-parameters of cmpr_inflate together so table cases can check
// them as one value.
struct Inflated {
    int result;
    std::size_t converted;
    int errval;
};

// The size of out is the capacity that cmpr_inflate may fill; callers size it to the expected
// output or deliberately smaller.
Inflated inflate_into(Bytes& out, const Bytes& stream, int method)
{
    Inflated r{};
    r.result = cmpr_inflate(out, stream, method, &r.converted, &r.errval);
    return r;
}

const char* const python_zlib_decompress =
    "python3 -c \"import sys, zlib; "
    "sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))\"";
// Level 6 matches the gzip -6 run beside it, so both tools produce comparable streams.
const char* const python_zlib_compress =
    "python3 -c \"import sys, zlib; "
    "sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 6))\"";

} // namespace

TEST(Cmpr, CompressionNamesAndAliases)
{
    struct Case {
        const char* text;
        long number;
    };
    // Matching is case-insensitive, accepts the long names, short names and digits, and tolerates
    // blanks around a number, while trailing junk such as "2x", numbers outside 1 to 3 and a null
    // pointer all give 0.
    const Case cases[] = {
        {"gzip", 2},
        {"GZIP", 2},
        {"2", 2},
        {"GzipCompression", 2},
        {"gzip compression", 2},
        {"z", 3},
        {"ZCompression", 3},
        {" 3 ", 3},
        {"None", 1},
        {"uncompressed", 1},
        {"NoSpecificValue", 1},
        {"1", 1},
        {"Invalid", 0},
        {"4", 0},
        {"0", 0},
        {"-2", 0},
        {"", 0},
        {"2x", 0},
        {"bzip", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(kov_string2compression(c.text), c.number);
    }
    EXPECT_STREQ(kov_compression2string(1), "None");
    EXPECT_STREQ(kov_compression2string(2), "GzipCompression");
    EXPECT_STREQ(kov_compression2string(3), "ZCompression");
    EXPECT_STREQ(kov_compression2string(4), "Invalid");
    EXPECT_STREQ(kov_compression2string(-1), "Invalid");
    // Round trip: each valid number's name parses back to the same number.
    for (long n = 1; n <= 3; ++n) EXPECT_EQ(kov_string2compression(kov_compression2string(n)), n);
}

TEST(Cmpr, ErrorTextsAndVersion)
{
    EXPECT_STREQ(cmpr_errval2string(-1), "error reading or writing data buffer");
    EXPECT_STREQ(cmpr_errval2string(-2), "invalid compression level");
    EXPECT_STREQ(cmpr_errval2string(-3), "invalid or incomplete deflate data");
    EXPECT_STREQ(cmpr_errval2string(-4), "out of memory");
    EXPECT_STREQ(cmpr_errval2string(-6), "zlib version mismatch!");
    // Codes without their own text, including 0, map to an empty string and never to a null
    // pointer.
    EXPECT_STREQ(cmpr_errval2string(-5), "");
    EXPECT_STREQ(cmpr_errval2string(0), "");
    EXPECT_NE(std::string(cmpr_version()).find("cmpr"), std::string::npos);
    // The version text carries the module's name together with the zlib library version.
    EXPECT_NE(std::string(cmpr_version()).find("1."), std::string::npos); // zlib's version
}

TEST(Cmpr, GzipStreamIsReadBySystemGzip)
{
    struct Case {
        const char* what;
        Bytes data;
    };
    const Case cases[] = {
        {"1 MB of zeros", Bytes(1 << 20, 0)},
        {"structured, many pieces", image_bytes(300000)},
        {"one byte", Bytes(1, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes stream = deflate_all(c.data, GzipCompression);
        // 18 bytes is the smallest gzip member: a 10-byte header and an 8-byte CRC and length
        // trailer.
        ASSERT_GE(stream.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x1f); // gzip magic
        EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0x8b);
        TempFile gz("gzip.gz"), plain("gzip.out");
        write_file(gz.path(), stream);
        ASSERT_TRUE(run("gzip -dc " + gz.str() + " > " + plain.str()));
        EXPECT_EQ(read_file(plain.path()), c.data);

        // Sized exactly to the original so that inflating needs every byte of capacity, and
        // converted must then equal that size.
        Bytes back(c.data.size());
        const Inflated r = inflate_into(back, stream, GzipCompression);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.errval, 0);
        EXPECT_EQ(r.converted, c.data.size());
        EXPECT_EQ(back, c.data);
    }
}

TEST(Cmpr, ZlibStreamIsReadByPythonZlib)
{
    const Bytes data = image_bytes(100000);
    const Bytes stream = deflate_all(data, ZCompression);
    // A zlib stream has at least a 2-byte header and a 4-byte Adler-32 trailer.
    ASSERT_GE(stream.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78); // deflate, 32 KiB window
    // The zlib format requires the two header bytes, read as one big-endian number, to be a
    // multiple of 31; for example 0x78, 0x9c gives 30876 = 31 × 996.
    EXPECT_EQ(
        ((static_cast<unsigned char>(stream[0]) << 8) | static_cast<unsigned char>(stream[1])) % 31,
        0);
    TempFile z("zlib.z"), plain("zlib.out");
    write_file(z.path(), stream);
    ASSERT_TRUE(run(std::string(python_zlib_decompress) + " < " + z.str() + " > " + plain.str()));
    EXPECT_EQ(read_file(plain.path()), data);
}

TEST(Cmpr, StreamsOfStandardToolsAreReadBack)
{
    const Bytes data = image_bytes(200000);
    TempFile plain("tools.in"), gz("tools.gz"), z("tools.z");
    write_file(plain.path(), data);
    // Both external streams are made from the same input file so that one expected result serves
    // both cases.
    ASSERT_TRUE(run("gzip -6 -c " + plain.str() + " > " + gz.str()));
    ASSERT_TRUE(run(std::string(python_zlib_compress) + " < " + plain.str() + " > " + z.str()));
    struct Case {
        const char* what;
        const TempFile& file;
        int method;
    };
    const Case cases[] = {{"gzip tool", gz, GzipCompression}, {"python zlib", z, ZCompression}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes stream = read_file(c.file.path());
        Bytes back(data.size());
        const Inflated r = inflate_into(back, stream, c.method);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.converted, data.size());
        EXPECT_EQ(back, data);

        // From the file, starting after a prefix and with junk behind the section.
        TempFile packed("tools.packed");
        // 123 'P' bytes before the stream and 5000 'J' bytes after it: cmpr_frinflate must start
        // at the current file position and stop after inplen bytes without reading the junk as
        // stream data.
        Bytes file_bytes(123 + stream.size() + 5000, 'J');
        std::fill_n(file_bytes.begin(), 123, 'P');
        std::copy(stream.begin(), stream.end(), file_bytes.begin() + 123);
        write_file(packed.path(), file_bytes);
        std::FILE* f = std::fopen(packed.str().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // The stream begins at offset 123, so the file position is moved there before the call.
        ASSERT_EQ(std::fseek(f, 123, SEEK_SET), 0);
        Bytes fromfile(data.size());
        std::size_t converted = 0;
        int errval = 99;
        EXPECT_EQ(cmpr_frinflate(fromfile, f, stream.size(), c.method, &converted, &errval), 0);
        std::fclose(f);
        EXPECT_EQ(errval, 0);
        EXPECT_EQ(converted, data.size());
        EXPECT_EQ(fromfile, data);
    }
}

TEST(Cmpr, InflateNeedsRoomForEveryByte)
{
    // 3 × CHUNK makes the last output byte fall exactly at the end of an internal window, where a
    // buffer that is one byte short is easiest to miss.
    const Bytes data = image_bytes(3 * CHUNK); // output ends exactly on a window boundary
    for (int method : {GzipCompression, ZCompression}) {
        SCOPED_TRACE(method);
        const Bytes stream = deflate_all(data, method);
        Bytes exact(data.size());
        EXPECT_EQ(inflate_into(exact, stream, method).result, 0);
        EXPECT_EQ(exact, data);

        Bytes short_by_one(data.size() - 1);
        const Inflated r = inflate_into(short_by_one, stream, method);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.errval, -1);
        // On a short buffer the module fills it completely before reporting failure, so converted
        // equals the buffer size.
        EXPECT_EQ(r.converted, short_by_one.size());
    }
}

TEST(Cmpr, TruncatedOrWrongStreamsFail)
{
    const Bytes data = image_bytes(50000);
    const Bytes gz = deflate_all(data, GzipCompression);
    const Bytes z = deflate_all(data, ZCompression);
    Bytes corrupt = gz;
    // Inverts bytes 20 to 59, past the 10-byte gzip header, so the header still parses and the
    // damage lands in the compressed data.
    for (std::size_t i = 20; i < 60; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
    struct Case {
        const char* what;
        Bytes stream;
        int method;
        const char* message;
    };
    // Every case must end with errval -3, the truncated ones with the extra note that the end of
    // stream was never reached.
    const Case cases[] = {
        {"truncated gzip", Bytes(gz.begin(), gz.end() - 10), GzipCompression,
         "inflate should report Z_STREAM_END\n"},
        {"truncated zlib", Bytes(z.begin(), z.begin() + z.size() / 2), ZCompression,
         "inflate should report Z_STREAM_END\n"},
        {"gzip read as zlib", gz, ZCompression, "invalid or incomplete deflate data"},
        {"zlib read as gzip", z, GzipCompression, "invalid or incomplete deflate data"},
        {"corrupted gzip", corrupt, GzipCompression, "invalid or incomplete deflate data"},
        {"random bytes", random_bytes(4000, 7), GzipCompression,
         "invalid or incomplete deflate data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(data.size());
        // The module prints its diagnostics to stderr, so they are captured here and searched for
        // both the specific and the general message.
        testing::internal::CaptureStderr();
        const Inflated r = inflate_into(out, c.stream, c.method);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.errval, -3);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("cmpr_inflate: invalid or incomplete deflate data ("), std::string::npos)
            << err;
    }
}

TEST(Cmpr, FrinflateTakesAtMostTheGivenLength)
{
    const Bytes data = image_bytes(40000);
    const Bytes stream = deflate_all(data, GzipCompression);
    TempFile gz("limit.gz");
    write_file(gz.path(), stream);
    struct Case {
        const char* what;
        std::size_t inplen;
        int result;
    };
    // An inplen longer than the file still succeeds because reading stops at end of file, while
    // one byte fewer than the stream leaves it incomplete and gives -3.
    const Case cases[] = {
        {"whole stream", stream.size(), 0},
        {"more than the file holds", stream.size() + 100000, 0},
        {"one byte short", stream.size() - 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::FILE* f = std::fopen(gz.str().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        Bytes out(data.size());
        std::size_t converted = 0;
        int errval = 99;
        testing::internal::CaptureStderr();
        const int result = cmpr_frinflate(out, f, c.inplen, GzipCompression, &converted, &errval);
        // Captured only to keep the expected diagnostics out of the test log.
        testing::internal::GetCapturedStderr();
        std::fclose(f);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(errval, c.result == 0 ? 0 : -3);
        if (c.result == 0) {
            EXPECT_EQ(out, data);
        }
    }
}

TEST(Cmpr, MethodOneAndEmptyInput)
{
    const Bytes data = image_bytes(1000);
    Bytes out(2000);
    std::size_t converted = 99;
    int errval = 0;
    testing::internal::CaptureStderr();
    // UnCompressed is not a method the module handles: it returns -1, sets errval to -1 and
    // reports converted as 0.
    EXPECT_EQ(cmpr_deflate(out, data, UnCompressed, &converted, &errval), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errval, -1);
    EXPECT_EQ(converted, 0u);
    EXPECT_NE(err.find("cmpr_deflate: error reading or writing data buffer ("), std::string::npos);

    testing::internal::CaptureStderr();
    EXPECT_EQ(cmpr_inflate(out, data, UnCompressed, &converted, &errval), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errval, -1);
    EXPECT_NE(err.find("cmpr_inflate: error reading or writing data buffer ("), std::string::npos);

    for (int method : {GzipCompression, ZCompression}) {
        converted = 99;
        errval = 99;
        // Empty input counts as success in every entry point, with nothing converted and no stream
        // produced.
        EXPECT_EQ(cmpr_deflate(out, {}, method, &converted, &errval), 0);
        EXPECT_EQ(converted, 0u);
        EXPECT_EQ(errval, 0);
        converted = 99;
        EXPECT_EQ(cmpr_inflate(out, {}, method, &converted, &errval), 0);
        EXPECT_EQ(converted, 0u);
        converted = 99;
        EXPECT_EQ(cmpr_frinflate(out, nullptr, 10, method, &converted, &errval), 0);
        EXPECT_EQ(converted, 0u);
    }
}

TEST(Cmpr, DataThatDoNotShrinkCannotBeDeflatedIntoTheirOwnSize)
{
    // Random bytes from a fixed seed do not compress, so the output needs more room than the input
    // has.
    const Bytes noise = random_bytes(100000, 3);
    for (int method : {GzipCompression, ZCompression}) {
        Bytes out(noise.size());
        std::size_t converted = 0;
        int errval = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(cmpr_deflate(out, noise, method, &converted, &errval), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(errval, -1);
        // Even when failing, converted never exceeds the capacity of the output buffer.
        EXPECT_LE(converted, out.size());
    }
    // Missing output buffer: no room at all.
    std::size_t converted = 99;
    int errval = 0;
    testing::internal::CaptureStderr();
    // An empty output span has no room at all, so deflating fails at once and converts nothing.
    EXPECT_EQ(cmpr_deflate({}, noise, GzipCompression, &converted, &errval), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(errval, -1);
    EXPECT_EQ(converted, 0u);
}

TEST(Cmpr, DeflateFitsExactlySizedOutput)
{
    // Output buffers of exactly the stream's size, and of sizes on window boundaries,
    // must not be mistaken for buffers that are too short.
    const Bytes data = image_bytes(5 * CHUNK + 17);
    for (int method : {GzipCompression, ZCompression}) {
        SCOPED_TRACE(method);
        const Bytes stream = deflate_all(data, method);
        Bytes exact(stream.size());
        std::size_t converted = 0;
        int errval = 0;
        EXPECT_EQ(cmpr_deflate(exact, data, method, &converted, &errval), 0);
        EXPECT_EQ(converted, stream.size());
        // Deflating is repeatable for a given input and method, so the exact-sized buffer must
        // receive the same bytes as the roomy one.
        EXPECT_EQ(exact, stream);
        Bytes short_by_one(stream.size() - 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cmpr_deflate(short_by_one, data, method, &converted, &errval), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(errval, -1);
    }
}

TEST(Cmpr, ExpansionBoundHoldsForTheMostCompressibleData)
{
    // 8 MiB of zeros is about as compressible as data gets, so it tests the tightest ratio the
    // bound must allow.
    const Bytes zeros(8 << 20, 0);
    const Bytes stream = deflate_all(zeros, ZCompression);
    EXPECT_GE(cmpr_max_inflated(stream.size()), zeros.size());
    // Half the stream length must give a bound below the real size, showing the bound is close and
    // not merely large.
    EXPECT_LT(cmpr_max_inflated(stream.size() / 2), zeros.size()); // and is not loose
    // The bound saturates at the largest size_t instead of overflowing.
    EXPECT_EQ(cmpr_max_inflated(static_cast<std::size_t>(-1)), static_cast<std::size_t>(-1));
}

// ---- compressed data blocks in KOV files ----

namespace {

// A scratch directory with the file library's output compression put back afterwards.
class KovScratch {
  public:
    KovScratch()
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/cmpr_kov_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~KovScratch()
    {
        // Frees the library's open state and puts back the default output compression before
        // removing the directory, so later tests start unaffected.
        kov_free_all();
        kov_set_datacompression(0);
        fs::remove_all(dir_);
    }
    // Builds a path inside the scratch directory; nothing is created until a file is written.
    std::string path(const char* name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// ok is the return value of the library call; err and status are the codes the library writes
// through its out-parameters.
struct KovResult {
    int ok;
    int err;
    int status;
};

KovResult write_floats(const std::string& name, long compression, const std::vector<float>& v,
                       long dim1, long dim2)
{
    KovResult r{};
    const int stream = kov_open_data_file(name.c_str(), "new", &r.err, &r.status);
    // If the open fails, ok stays 0 and err and status hold whatever the open reported.
    if (stream < 0) return r;
    // The compression setting is process-wide, so it is set only around this one write and put
    // back to 0 right after.
    kov_set_datacompression(compression);
    // The first element gives the number of dimensions, followed by the two sizes.
    const long dim[] = {2, dim1, dim2};
    r.ok = kov_write_data(stream, 1, 1, dim, v.data(), MFloat, &r.err, &r.status);
    kov_set_datacompression(0);
    int err = 0, status = 0;
    // Errors on closing are not folded into the result; only the open and the write are reported.
    kov_close_data_file(stream, &err, &status);
    return r;
}

// Reads image 1 as floats into a buffer of n values; stderr of the library is swallowed.
KovResult read_floats(const std::string& name, std::vector<float>& v, std::string* messages)
{
    KovResult r{};
    testing::internal::CaptureStderr();
    const int stream = kov_open_data_file(name.c_str(), "old", &r.err, &r.status);
    if (stream >= 0) {
        long dim[] = {2, 0, 0};
        long* pdim = dim;
        // The size is given in bytes, not in floats.
        std::size_t size = v.size() * sizeof(float);
        void* data = v.data();
        r.ok = kov_read_data(stream, 1, 1, &pdim, &size, &data, MFloat, &r.err, &r.status);
        // When the given buffer is too small, the library replaces data with its own buffer; its
        // first v.size() values are then copied back into v.
        if (r.ok && data != v.data())
            v.assign(static_cast<float*>(data), static_cast<float*>(data) + v.size());
        int err = 0, status = 0;
        kov_close_data_file(stream, &err, &status);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The captured stderr is handed out only when asked for; otherwise it is dropped to keep the
    // test log quiet.
    if (messages) *messages = err;
    return r;
}

// Changes one header value of image 1 in place, leaving its binary section as it is.
void set_header_long(const std::string& name, const char* key, long value)
{
    int err = 0, status = 0;
    const int stream = kov_open_data_file(name.c_str(), "old", &err, &status);
    // ASSERT in a void helper only returns from the helper, so the calling test continues
    // afterwards.
    ASSERT_GE(stream, 0);
    ASSERT_EQ(kov_write_header_long(stream, 1, 1, key, value, &err, &status), 1);
    kov_close_data_file(stream, &err, &status);
    ASSERT_EQ(status, 0);
}

} // namespace

TEST(Cmpr, KovFilesWrittenCompressedReadBackExactly)
{
    KovScratch scratch;
    std::vector<float> image(200 * 150);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = float(i % 200) * 0.5f + float(i / 200);
    for (long compression : {long(GzipCompression), long(ZCompression)}) {
        SCOPED_TRACE(kov_compression2string(compression));
        const std::string name = scratch.path("packed.kov");
        const KovResult w = write_floats(name, compression, image, 200, 150);
        ASSERT_EQ(w.ok, 1) << w.err;
        ASSERT_EQ(w.status, 0);
        const Bytes file = read_file(name);
        const std::string text(file.begin(), file.end());
        // The header text names the compression method used for the binary section.
        EXPECT_NE(text.find(std::string("Compression = ") + kov_compression2string(compression)),
                  std::string::npos);
        // The whole file, header included, is smaller than the raw floats, so the section must
        // have been compressed.
        EXPECT_LT(file.size(), image.size() * sizeof(float)); // the section did shrink

        std::vector<float> back(image.size(), -1.0f);
        const KovResult r = read_floats(name, back, nullptr);
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(back, image);
        fs::remove(name);
    }
}

TEST(Cmpr, KovDataThatDoNotShrinkAreNotWritten)
{
    KovScratch scratch;
    const Bytes noise = random_bytes(64 * 64 * sizeof(float), 11);
    std::vector<float> image(64 * 64);
    // Copies the noise into the float array bit for bit so that its bytes stay incompressible
    // whatever floats they form.
    std::memcpy(image.data(), noise.data(), noise.size());
    testing::internal::CaptureStderr();
    const KovResult w = write_floats(scratch.path("noise.kov"), GzipCompression, image, 64, 64);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.ok, 0);
    // A block that does not shrink is refused with status 100 and WriteDataError instead of being
    // stored uncompressed.
    EXPECT_EQ(w.status, 100);
    EXPECT_EQ(w.err, WriteDataError);
    EXPECT_NE(err.find("ERROR: put_compressed_block cmpr_deflate (errval=-1)"), std::string::npos)
        << err;
}

TEST(Cmpr, KovCompressedSectionsMustFillTheArrayExactly)
{
    KovScratch scratch;
    const std::string name = scratch.path("zeros.kov");
    // 64 × 48 zero floats are 12288 bytes, which compress to a short stream.
    const std::vector<float> zeros(64 * 48, 0.0f); // a tiny stream in a 512-byte section
    ASSERT_EQ(write_floats(name, GzipCompression, zeros, 64, 48).ok, 1);
    struct Case {
        const char* what;
        long dim2;
        const char* message;
    };
    // Changing Dim_2 alone makes the declared array disagree with the unchanged stream: 64 × 96
    // floats need more than the stream yields, while 64 × 24 floats, 6144 bytes, are fewer than
    // the 12288 it holds, so the output buffer overflows with errval -1.
    const Case cases[] = {
        // No stream of this section's length could fill 64 x 100000 floats: it fails before
        // the array is allocated.
        {"declared far beyond the section", 100000, "compressed bytes cannot fill array size"},
        {"declared larger than the stream", 96, "less than array size"},
        {"declared smaller than the stream", 24, "cmpr_frinflate errval=-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_header_long(name, "Dim_2", c.dim2);
        // 64 × 16 floats is smaller than each declared size, so the library supplies its own
        // buffer.
        std::vector<float> back(64 * 16, -1.0f); // too small: the library allocates
        std::string messages;
        const KovResult r = read_floats(name, back, &messages);
        // ok stays 1 because the block exists; the failure shows in status and err.
        EXPECT_EQ(r.ok, 1); // a hard failure, not an absent block
        EXPECT_EQ(r.status, 100);
        EXPECT_EQ(r.err, CouldNotGetBinaryArray);
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    }
    // Putting back the true size shows that the section itself was never changed by the failed
    // reads.
    set_header_long(name, "Dim_2", 48);
    std::vector<float> back(zeros.size(), -1.0f);
    EXPECT_EQ(read_floats(name, back, nullptr).status, 0);
    EXPECT_EQ(back, zeros);
}
