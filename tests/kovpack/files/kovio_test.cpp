/*
 * Checks the kovio file library through its public calls: conversion between machine types and
 * byte swapping, key comparison, the stream table, the exact bytes of written headers and data,
 * rewriting blocks in place, round trips of stored types and byte orders, reading hand-written,
 * old and damaged files, header lists, temporary files and dumps. The library keeps global
 * settings between calls. These are the general block, header sizes, output type, compression,
 * value offset, line width and key order table. KovFiles therefore gives each test a scratch
 * directory and puts those settings back on both ends. Most tests write through the helpers, close
 * the file, and then read it back or compare its bytes with strings built from entry, pad and
 * encode. Fixture files come from MORV_TEST_DATA.
 */
#include "kovio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A scratch directory, and library settings back at their defaults before and after a test.
class KovFiles {
  public:
    // Resets the library before making the directory, so state left by an earlier test that
    // stopped half way cannot change this one.
    KovFiles()
    {
        defaults();
        char tmpl[] = "/tmp/kovio_test_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    // Resets again after the test and removes the directory. The error_code form of remove_all
    // reports a failure instead of throwing from a destructor.
    ~KovFiles()
    {
        defaults();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Frees the library's state with kov_free_all, then puts back each setting this file changes:
    // no general block, a minimum header size of 8192, default output type, compression and value
    // offset, line width 0 and no key order table. It is static because it uses no member.
    static void defaults()
    {
        kov_free_all();
        kov_general_block(0);
        kov_headersize(1);
        kov_set_minimumheadersize(8192);
        kov_set_datatype(0);
        kov_set_datacompression(0);
        kov_set_datavalueoffset(0);
        kov_set_max_line_width(0);
        kov_keyorder_set_table(nullptr);
    }

  private:
    std::string dir_;
};

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the bytes exactly as given, in binary mode and truncating any old file, so CR LF and NUL
// bytes reach the file unchanged.
void put(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// One header line in the written layout: for example, entry("Dim_1", "3") is Dim_1 = 3 ; followed
// by CR LF, which is 5 + 3 + 1 + 4 = 13 bytes.
std::string entry(const std::string& key, const std::string& value)
{
    return key + " = " + value + " ;\r\n";
}

// The in-memory bytes of v in the machine's byte order, for comparing with data stored in a file.
template <typename T> std::string bytes_of(const std::vector<T>& v)
{
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Both fields start at -99, which no check expects, so a call that leaves them unset shows up in a
// failed comparison.
struct Status {
    int err = -99;
    int status = -99;
};

int open_file(const std::string& name, const char* mode, Status& s)
{
    return kov_open_data_file(name.c_str(), mode, &s.err, &s.status);
}

// Closing reports through its own Status. ASSERT_EQ in a void helper ends only this helper: the
// test is marked failed but goes on.
void close_file(int stream)
{
    Status s;
    kov_close_data_file(stream, &s.err, &s.status);
    ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
}

// Writes a float image into a new file and closes it.
void write_floats(const std::string& name, long number, long chain, std::vector<long> dim,
                  const std::vector<float>& data)
{
    Status s;
    // Mode any opens an existing file or creates one. Calling this again on the same name
    // therefore appends another block, which the general header, rewrite and range tests rely on.
    int stream = open_file(name, "any", s);
    ASSERT_GE(stream, 0) << kov_report_data_error(s.err);
    ASSERT_EQ(
        kov_write_data(stream, number, chain, dim.data(), data.data(), MFloat, &s.err, &s.status),
        1)
        << kov_report_data_error(s.err);
    close_file(stream);
}

// Returns the pixels as floats, or an empty vector when the open or the read fails; s then holds
// that step's error.
std::vector<float> read_floats(const std::string& name, long number, long chain, Status& s)
{
    std::vector<float> out;
    int stream = open_file(name, "read", s);
    if (stream < 0) return out;
    // With dim and data null, the library supplies both arrays. The element count then comes from
    // kov_dim_product on the returned dim.
    long* dim = nullptr;
    std::size_t size = 0;
    void* data = nullptr;
    if (kov_read_data(stream, number, chain, &dim, &size, &data, MFloat, &s.err, &s.status) == 1 &&
        s.status == status_success) {
        const float* f = static_cast<const float*>(data);
        out.assign(f, f + kov_dim_product(dim));
    }
    // The close has its own Status, so s still reports the read when the caller checks it.
    Status c;
    kov_close_data_file(stream, &c.err, &c.status);
    return out;
}

// The padding of the layout: lines of 78 blanks and CR LF, then blanks up to len.
std::string pad(std::size_t len)
{
    // The loop stops with two or fewer bytes to go and blanks fill the rest, so the padding never
    // ends in a line break. For len 85 it builds 78 blanks, CR LF up to 80, three blanks up to 83,
    // then two more.
    std::string p;
    std::size_t col = 0;
    while (p.size() + 2 < len) {
        if (col < 78) {
            p += ' ';
            ++col;
        } else {
            p += "\r\n";
            col = 0;
        }
    }
    return p + std::string(len - p.size(), ' ');
}

// ---------------------------------------------------------------------------------------------
// Data types, byte order and conversion
// ---------------------------------------------------------------------------------------------

// Stores v as an element of a machine type (the library converts to no byte type).
void store(long type, double v, unsigned char* b)
{
    // memcpy puts the value into the byte buffer whatever its alignment, without reading it
    // through a pointer of another type.
    auto put_as = [&](auto x) { std::memcpy(b, &x, sizeof x); };
    // Only the types the cases use as sources are handled. MLong appears only as a destination, so
    // it has no case here.
    switch (type) {
    case MUnsignedChar:
        put_as(static_cast<unsigned char>(v));
        break;
    case MChar:
        put_as(static_cast<signed char>(v));
        break;
    case MUnsignedShort:
        put_as(static_cast<unsigned short>(v));
        break;
    case MShort:
        put_as(static_cast<short>(v));
        break;
    case MInteger:
        put_as(static_cast<int>(v));
        break;
    case MFloat:
        put_as(static_cast<float>(v));
        break;
    case MDouble:
        put_as(v);
        break;
    default:
        // FAIL returns from this void function. The test fails and the buffer keeps its zeros.
        FAIL() << "type " << type;
    }
}

TEST(Kovio, ConversionRoundsHalfUpClipsAndAddsOffset)
{
    struct Case {
        const char* what;
        long src_type;
        double in;
        long offset;
        long dest_type;
        double expect;
    };
    const Case cases[] = {
        {"2.5 to short", MFloat, 2.5, 0, MShort, 3},
        {"-2.5 to short", MFloat, -2.5, 0, MShort, -2},
        {"40000.7 to short", MFloat, 40000.7, 0, MShort, 32767},
        {"100.4-100 to ushort", MFloat, 100.4, -100, MUnsignedShort, 0},
        {"99.4-100 clipped", MFloat, 99.4, -100, MUnsignedShort, 0},
        {"ushort 65535+10", MUnsignedShort, 65535, 10, MUnsignedShort, 65535},
        {"ushort 5-10", MUnsignedShort, 5, -10, MUnsignedShort, 0},
        {"short -3+10 to ushort", MShort, -3, 10, MUnsignedShort, 7},
        {"int wraps to short", MInteger, 40000, 0, MShort, 40000 - 65536},
        {"double to int clipped", MDouble, 3e10, 0, MInteger, 2147483647},
        {"float to long with offset", MFloat, 1.5, 7, MLong, 9},
        {"uchar to double", MUnsignedChar, 200, -1, MDouble, 199},
        {"char to float", MChar, -5, 2, MFloat, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Eight bytes hold the widest type used, a double or a long.
        unsigned char src[8] = {}, dst[8] = {};
        store(c.src_type, c.in, src);
        // The case's offset is applied only in this first conversion; the conversion back to
        // double uses offset 0.
        ASSERT_EQ(kov_machine2machine(dst, c.dest_type, src, c.offset, c.src_type, 1), 0);
        double back = 0;
        ASSERT_EQ(kov_machine2machine(&back, MDouble, dst, 0, c.dest_type, 1), 0);
        EXPECT_DOUBLE_EQ(back, c.expect);
    }
    float f = 1.0f;
    unsigned char b = 0;
    // Converting into unsigned char returns -1, and so does an invalid source type.
    EXPECT_EQ(kov_machine2machine(&b, MUnsignedChar, &f, 0, MFloat, 1), -1);
    EXPECT_EQ(kov_machine2machine(&f, MFloat, &b, 0, MInvalid, 1), -1);
}

// Source and destination share one buffer. The five ints fill the first 20 bytes of a 40-byte
// double array and become five doubles with 1 added. Each 8-byte result covers ints not yet read,
// which the conversion must not overwrite first.
TEST(Kovio, ConversionWidensInPlace)
{
    std::vector<double> buf(5);
    std::vector<int> ints{1, -2, 3, 400000, -5};
    std::memcpy(buf.data(), ints.data(), ints.size() * sizeof(int));
    ASSERT_EQ(kov_machine2machine(buf.data(), MDouble, buf.data(), 1, MInteger, ints.size()), 0);
    EXPECT_EQ(buf, (std::vector<double>{2, -1, 4, 400001, -4}));

    std::vector<float> fl{0.5f, -1.25f, 3e6f};
    std::vector<double> wide(3);
    std::memcpy(wide.data(), fl.data(), fl.size() * sizeof(float));
    // Three 4-byte floats at the front widen into three 8-byte doubles in the same buffer, with
    // offset 0.
    ASSERT_EQ(kov_machine2machine(wide.data(), MDouble, wide.data(), 0, MFloat, 3), 0);
    EXPECT_EQ(wide, (std::vector<double>{0.5, -1.25, 3e6}));
}

// Type names match without regard to case or blanks and through aliases. Unsigned16 and Unsigned
// Short both give UnsignedShort, SignedLong gives SignedInteger and DoubleIEEE64 gives
// DoubleValue, while the bare word double is not a name.
TEST(Kovio, TypeNamesAliasesAndSizes)
{
    for (const char* text : {"unsigned16", "UNSIGNEDSHORT", "Unsigned Short", "unsigned short"})
        EXPECT_EQ(kov_string2datatype(text), UnsignedShort) << text;
    EXPECT_EQ(kov_string2datatype("float"), FloatValue);
    EXPECT_EQ(kov_string2datatype("double"), InvalidDType);
    EXPECT_EQ(kov_string2datatype("DoubleIEEE64"), DoubleValue);
    EXPECT_EQ(kov_string2datatype("SignedLong"), SignedInteger);
    EXPECT_STREQ(kov_datatype2string(SignedInteger), "SignedInteger");
    EXPECT_STREQ(kov_datatype2string(17), "Invalid");
    // FloatVAX32 has a stored size of 4 bytes but no machine type, so it can be described but not
    // converted, as the bad input test also expects.
    EXPECT_EQ(kov_data_sizeof(FloatVAX32), 4u);
    EXPECT_EQ(kov_datatype2machinetype(FloatVAX32), MInvalid);
    EXPECT_EQ(kov_datatype2machinetype(Unsigned64), MUnsignedLong);
    EXPECT_EQ(kov_machinetype2datatype(0), InvalidDType);
    EXPECT_EQ(kov_machinetype2datatype(11), InvalidDType);
    EXPECT_EQ(kov_machine_sizeof(MLong), 8u);
    // Byte order names match without regard to case. FixedByteOrder is read as a name, yet
    // kov_byteorder2string writes it as Invalid.
    EXPECT_EQ(kov_string2byteorder("highbytefirst"), HighByteFirst);
    EXPECT_EQ(kov_string2byteorder("FixedByteOrder"), FixedByteOrder);
    EXPECT_STREQ(kov_byteorder2string(FixedByteOrder), "Invalid");
    EXPECT_EQ(kov_byteorder(), LowByteFirst); // the machines this runs on
    const long dims[] = {3, 4, 5, 6};
    const long zero[] = {2, 4, 0};
    const long none[] = {0};
    // kov_dim_product multiplies the sizes after the count in the first element: 4 x 5 x 6 = 120.
    // A zero size gives 0, a count of zero gives the empty product 1, and a null array gives 0.
    EXPECT_EQ(kov_dim_product(dims), 120);
    EXPECT_EQ(kov_dim_product(zero), 0);
    EXPECT_EQ(kov_dim_product(none), 1);
    EXPECT_EQ(kov_dim_product(nullptr), 0);
}

// kov_bswap takes destination, source, item size and item count, and reverses the bytes inside
// each item, never across items. With 4-byte items, 1 2 3 4 becomes 4 3 2 1.
TEST(Kovio, BswapReversesEachItemAlsoInPlace)
{
    std::vector<unsigned char> b{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<unsigned char> out(12);
    kov_bswap(out.data(), b.data(), 4, 3);
    EXPECT_EQ(out, (std::vector<unsigned char>{4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9}));
    // Swapping in place with 3-byte items: the 12 bytes are four items, each reversed on its own.
    kov_bswap(b.data(), b.data(), 3, 4);
    EXPECT_EQ(b, (std::vector<unsigned char>{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
    std::uint64_t v = 0x0102030405060708ull;
    kov_bswap(&v, &v, 8, 1);
    EXPECT_EQ(v, 0x0807060504030201ull);

    // Long unaligned runs, whose bulk may be swapped many bytes at a time, and their tails.
    for (std::size_t item : {2u, 4u, 8u}) {
        // The odd count leaves a tail after any whole multi-byte chunks. For 4-byte items there
        // are 100 / 4 * 3 + 1 = 76 items, 304 bytes. The buffers are used from their second byte,
        // so the runs are not aligned.
        const std::size_t n = 100 / item * 3 + 1;
        std::vector<unsigned char> src(n * item + 1), want(n * item), got(n * item + 1);
        for (std::size_t k = 0; k < src.size(); ++k) src[k] = static_cast<unsigned char>(k * 7 + 1);
        // Expected byte k comes from the mirrored position in the same item. With 4-byte items, k
        // = 1 takes src[1 + 0 + 3 - 1] = src[3], where the leading 1 skips the unaligned first
        // byte.
        for (std::size_t k = 0; k < want.size(); ++k)
            want[k] = src[1 + k / item * item + item - 1 - k % item];
        kov_bswap(got.data() + 1, src.data() + 1, item, n);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 1)) << item;
        kov_bswap(src.data() + 1, src.data() + 1, item, n);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), src.begin() + 1)) << item << " in place";
    }
}

// ---------------------------------------------------------------------------------------------
// Keys, file table, error texts
// ---------------------------------------------------------------------------------------------

TEST(Kovio, CompareKeysOrdersAllLists)
{
    struct Case {
        const char* a;
        const char* b;
        int mode;
        int sign;
    };
    // Mode 1 ignores case and blanks, and puts KOV_ keys, in either case, before keys such as
    // Alpha. It sorts Title~n after Title in numeric order of n, with a suffix that is not a
    // number after the numbered ones. Mode 0 compares case, so Title sorts before title. Mode 2
    // compares as numbers, so leading zeros and a plus sign do not count and -3 sorts before -2.
    const Case cases[] = {
        {"Title", "title", 1, 0},
        {"Title", "Ti tle", 1, 0},
        {"Title", "title", 0, -1},
        {"KOV_Zeta", "Alpha", 1, -1},
        {"kov_x", "A", 1, -1},
        {"Title", "Title~1", 1, -1},
        {"Title~1", "Title~2", 1, -1},
        {"Title~2", "Title~10", 1, -1},
        {"Title~x", "Title~1", 1, 1},
        {"Title~x", "Title~0", 1, 1},
        {"007", "7", 2, 0},
        {"-3", "2", 2, -1},
        {"-3", "-2", 2, -1},
        {"9", "10", 2, -1},
        {"+10", "10", 2, 0},
        {"0", "000", 2, 0},
    };
    for (const Case& c : cases) {
        int r = compare_keys(c.a, c.b, c.mode);
        // Only the sign of the result counts, so it is reduced to -1, 0 or 1 with (r > 0) - (r <
        // 0). Swapping the arguments must flip it.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b << " mode " << c.mode;
        int back = compare_keys(c.b, c.a, c.mode);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(Kovio, ReportDataErrorTexts)
{
    // Each text is wrapped in newlines.
    EXPECT_EQ(kov_report_data_error(CouldNotFindHeader), "\nCouldNotFindHeader\n");
    EXPECT_EQ(kov_report_data_error(RoutineFailed), "\nRoutineFailed\n");
    EXPECT_EQ(kov_report_data_error(CouldNotReadHeader), "\nCouldNotReadHeader\n");
    // A code without a name, such as 10, 54 or -2, is reported with its number.
    EXPECT_EQ(kov_report_data_error(10), "\nUnknownErrorValue : 10\n");
    EXPECT_EQ(kov_report_data_error(NonFiniteNumber), "\nNonFiniteNumber\n");
    EXPECT_EQ(kov_report_data_error(CannotOpenAsHdf5File), "\nCannotOpenAsHdf5File\n");
    EXPECT_EQ(kov_report_data_error(54), "\nUnknownErrorValue : 54\n");
    EXPECT_EQ(kov_report_data_error(-2), "\nUnknownErrorValue : -2\n");
}

// Streams are handed out from 0 upward. Once KovMaxFiles are open, the next open returns -1 with
// NoMoreStreamsAvailable, and closing stream 7 makes 7 the next stream given.
TEST(Kovio, FileTableHasTwentyStreams)
{
    KovFiles files;
    std::vector<int> streams;
    Status s;
    for (int i = 0; i < KovMaxFiles; ++i) {
        int st = open_file(files.path("f" + std::to_string(i)), "new", s);
        ASSERT_EQ(st, i);
        streams.push_back(st);
    }
    EXPECT_EQ(open_file(files.path("f20"), "new", s), -1);
    EXPECT_EQ(s.status, status_error);
    EXPECT_EQ(s.err, NoMoreStreamsAvailable);
    close_file(streams[7]);
    EXPECT_EQ(open_file(files.path("again"), "new", s), 7);
    EXPECT_EQ(kov_maxfiles(), 20);
}

TEST(Kovio, OpenModes)
{
    KovFiles files;
    put(files.path("empty"), "");
    put(files.path("crlf"), "\r\n{\r\nKOV_DataBlockID = 1.Image.Psd ;\r\n\r\n}\n");
    put(files.path("text"), "1 2 3\nhello\n");
    struct Case {
        const char* what;
        std::string name;
        const char* mode;
        int err;
    };
    // An empty file is refused by old with CouldNotFindHeader but accepted by any and read. A mode
    // the library does not know fails as CouldNotOpenFile, like a missing file. CR LF before the
    // opening brace is accepted. Plain text fails with CannotOpenAsBslFile. Temp succeeds but
    // creates no file.
    const Case cases[] = {
        {"old on an empty file", "empty", "old", CouldNotFindHeader},
        {"any on an empty file", "empty", "any", RoutineSucceeded},
        {"read on an empty file", "empty", "read", RoutineSucceeded},
        {"unknown mode", "empty", "append", CouldNotOpenFile},
        {"missing file", "missing", "old", CouldNotOpenFile},
        {"missing file read", "missing", "read", CouldNotOpenFile},
        {"CR LF before {", "crlf", "old", RoutineSucceeded},
        {"other text, a BSL header without memories", "text", "read", CannotOpenAsBslFile},
        {"new", "created", "new", RoutineSucceeded},
        {"temp", "nothing", "temp", RoutineSucceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Status s;
        std::string name = files.path(c.name);
        int stream = open_file(name, c.mode, s);
        EXPECT_EQ(s.err, c.err) << kov_report_data_error(s.err);
        EXPECT_EQ(s.status, c.err ? status_error : status_success);
        // A stream index comes back exactly when the open succeeds.
        EXPECT_EQ(stream >= 0, c.err == RoutineSucceeded);
        if (stream >= 0) close_file(stream);
        // A failed open leaves no trace in the table.
        Status q;
        // kov_search_stream gives -1 because the name has no entry, whether the open failed or the
        // stream was closed above.
        EXPECT_EQ(kov_search_stream(name.c_str(), "read", &q.err, &q.status), -1);
    }
    EXPECT_FALSE(fs::exists(files.path("nothing")));
    EXPECT_TRUE(fs::exists(files.path("created")));
}

TEST(Kovio, SearchStreamChecksModes)
{
    KovFiles files;
    write_floats(files.path("a.kov"), 1, 1, {2, 1, 1}, {1});
    Status s;
    const std::string a = files.path("a.kov"), b = files.path("b.kov");
    int ra = open_file(a, "read", s);
    int nb = open_file(b, "new", s);
    ASSERT_GE(ra, 0);
    ASSERT_GE(nb, 0);
    struct Case {
        const std::string& name;
        const char* mode;
        int stream;
        int err;
    };
    // A stream opened with read is found only with read; one opened with new is found with new or
    // any. Any other mode, including an unknown one, gives IncompatibleOpeningModes yet still
    // returns the stream index.
    const Case cases[] = {
        {a, "read", ra, RoutineSucceeded},          {a, "old", ra, IncompatibleOpeningModes},
        {a, "any", ra, IncompatibleOpeningModes},   {b, "new", nb, RoutineSucceeded},
        {b, "any", nb, RoutineSucceeded},           {b, "old", nb, IncompatibleOpeningModes},
        {b, "bogus", nb, IncompatibleOpeningModes},
    };
    for (const Case& c : cases) {
        Status q;
        EXPECT_EQ(kov_search_stream(c.name.c_str(), c.mode, &q.err, &q.status), c.stream) << c.mode;
        EXPECT_EQ(q.err, c.err) << c.mode;
    }
    Status q;
    // A file with no stream is not an error: the result is -1 with status success.
    EXPECT_EQ(kov_search_stream(files.path("c.kov").c_str(), "read", &q.err, &q.status), -1);
    EXPECT_EQ(q.status, status_success);
}

// ---------------------------------------------------------------------------------------------
// Writing: byte-exact layout
// ---------------------------------------------------------------------------------------------

TEST(Kovio, WritesFloatImageByteExact)
{
    // The expected file is an 8192-byte header followed by the 24 data bytes padded with blanks to
    // one 512-byte section (24 + 488 = 512). That 512 is also the value of KOV_BinarySize and
    // Size.
    KovFiles files;
    const std::vector<float> data{1, 2, 3, 4, 5, 6};
    write_floats(files.path("img.kov"), 1, 1, {2, 3, 2}, data);
    // The eleven entries come to 248 bytes. Adding 3 for the opening line, 4 for the closing one
    // and 99 padding lines of 80 bytes plus 17 blanks (7937 bytes) gives exactly 248 + 3 + 4 +
    // 7937 = 8192.
    std::string entries = entry("KOV_DataBlockID", "1.Image.Psd") + entry("KOV_BinarySize", "512") +
                          entry("KOV_HeaderSize", "8192") + entry("ByteOrder", "LowByteFirst") +
                          entry("DataType", "FloatValue") + entry("Dim_1", "3") +
                          entry("Dim_2", "2") + entry("HeaderID", "VK:000001:000000:000000") +
                          entry("Compression", "None") + entry("Image", "1") + entry("Size", "512");
    std::string line(78, ' ');
    std::string padding;
    for (int i = 0; i < 99; ++i) padding += line + "\r\n";
    padding += std::string(17, ' ');
    const std::string expect =
        "{\r\n" + entries + padding + "\r\n}\n" + bytes_of(data) + std::string(488, ' ');
    ASSERT_EQ(expect.size(), 8192u + 512u);
    EXPECT_EQ(slurp(files.path("img.kov")), expect);
}

// With the general block on, the file starts with a general header padded to 8192 bytes. The data
// block's header and its 512 data bytes follow, 8192 * 2 + 512 bytes in all.
TEST(Kovio, GeneralHeaderCountsBlocksInPlace)
{
    KovFiles files;
    kov_general_block(1);
    const std::vector<float> data{1, 2, 3, 4, 5, 6};
    write_floats(files.path("gen.kov"), 1, 1, {2, 3, 2}, data);
    const std::string file = slurp(files.path("gen.kov"));
    // The block count is written as 1 and 11 blanks, so a larger count can replace it in place
    // without moving the rest of the file; the second write checks this.
    const std::string general =
        "{\r\n" + entry("KOV_DataFormatVersion", "2.40") + entry("KOV_DataBlocks", "1           ") +
        entry("KOV_BlockBoundary", "512") + entry("KOV_HeaderSize", "8192") +
        entry("KOV_DataKey-1", "Image.Psd") + entry("HeaderID", "VK:000001:000000:000000") +
        entry("Size", "0");
    // netto is the unpadded header: the opening line and entries plus 4 for the closing CR LF }
    // LF. pad fills the rest up to 8192.
    const std::size_t netto = general.size() + 4;
    ASSERT_EQ(file.size(), 8192u * 2 + 512u);
    EXPECT_EQ(file.substr(0, 8192), general + pad(8192 - netto) + "\r\n}\n");
    const std::string block = file.substr(8192, 8192);
    EXPECT_EQ(block.rfind("{\r\n" + entry("KOV_DataBlockID", "1.Image.Psd"), 0), 0u);
    // The general header takes the first HeaderID, so the data block's header carries the next
    // one.
    EXPECT_NE(block.find(entry("HeaderID", "VK:000002:000000:000000")), std::string::npos);
    EXPECT_EQ(file.substr(8192 * 2, 24), bytes_of(data));

    // A second image appended through a reopened file updates the count again.
    write_floats(files.path("gen.kov"), 2, 1, {2, 3, 2}, data);
    EXPECT_NE(slurp(files.path("gen.kov")).find(entry("KOV_DataBlocks", "2           ")),
              std::string::npos);
    Status s;
    EXPECT_EQ(read_floats(files.path("gen.kov"), 2, 1, s), data);
}

// The title is 20 nine-letter words joined by blanks, 199 characters. At width 80 the first line
// holds Title = (8 characters), seven words with their blanks (70) and a backslash before CR LF.
// The second line holds the next seven words, and the third the last 59 characters,
// title.substr(140). kov_read_header_line joins the pieces back into the title.
TEST(Kovio, BreaksLongValuesAtWidth)
{
    KovFiles files;
    kov_set_max_line_width(80);
    std::string title;
    for (int i = 0; i < 20; ++i) title += std::string(i ? " " : "") + "abcdefghi";
    Status s;
    int stream = open_file(files.path("t.kov"), "new", s);
    ASSERT_EQ(kov_write_header_string(stream, 1, 1, "Title", title.c_str(), &s.err, &s.status), 1);
    const float px = 1;
    const long dim[] = {2, 1, 1};
    ASSERT_EQ(kov_write_data(stream, 1, 1, dim, &px, MFloat, &s.err, &s.status), 1);
    close_file(stream);
    const std::string seven =
        "abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi abcdefghi ";
    const std::string expect =
        "Title = " + seven + "\\\r\n" + seven + "\\\r\n" + title.substr(140) + " ;\r\n";
    EXPECT_NE(slurp(files.path("t.kov")).find(expect), std::string::npos);
    int r = open_file(files.path("t.kov"), "read", s);
    char line[KovMaxLinLen + 1];
    ASSERT_EQ(kov_read_header_line(r, 1, 1, "Title", line, &s.err, &s.status), 1);
    EXPECT_EQ(std::string(line), title);
}

// A 600-character value is split into Note, Note~1 and Note~2, holding 253, 253 and 94 characters
// (253 + 253 + 94 = 600). Reading Note joins them again.
TEST(Kovio, LongValuesUseContinuationKeys)
{
    KovFiles files;
    const std::string value(600, 'x');
    Status s;
    int stream = open_file(files.path("c.kov"), "new", s);
    ASSERT_EQ(kov_write_header_string(stream, 1, 1, "Note", value.c_str(), &s.err, &s.status), 1);
    ASSERT_EQ(kov_write_header_string(stream, 1, 1, "Tricky", " a;{b}\\c\"", &s.err, &s.status), 1);
    ASSERT_EQ(kov_write_header_string(stream, 1, 1, "Empty", "", &s.err, &s.status), 1);
    const float px = 1;
    const long dim[] = {1, 1};
    ASSERT_EQ(kov_write_data(stream, 1, 1, dim, &px, MFloat, &s.err, &s.status), 1);
    close_file(stream);
    const std::string file = slurp(files.path("c.kov"));
    EXPECT_NE(file.find(entry("Note", std::string(253, 'x'))), std::string::npos);
    EXPECT_NE(file.find(entry("Note~1", std::string(253, 'x'))), std::string::npos);
    EXPECT_NE(file.find(entry("Note~2", std::string(94, 'x'))), std::string::npos);
    // Inside quotes, ; becomes \:, { and } become \( and \), a backslash is doubled and a double
    // quote is written twice. The quotes also keep the leading blank, and an empty value is
    // written as two quotes.
    EXPECT_NE(file.find(entry("Tricky", "\" a\\:\\(b\\)\\\\c\"\"")), std::string::npos);
    EXPECT_NE(file.find(entry("Empty", "\"\"")), std::string::npos);

    stream = open_file(files.path("c.kov"), "old", s);
    const char* text = nullptr;
    ASSERT_EQ(kov_read_header_string(stream, 1, 1, "Note", &text, &s.err, &s.status), 1);
    EXPECT_EQ(std::string(text), value);
    ASSERT_EQ(kov_read_header_string(stream, 1, 1, "Tricky", &text, &s.err, &s.status), 1);
    EXPECT_EQ(std::string(text), " a;{b}\\c\"");
    ASSERT_EQ(kov_read_header_string(stream, 1, 1, "Empty", &text, &s.err, &s.status), 1);
    EXPECT_EQ(std::string(text), "");
    // A shorter value drops the stale pieces; deleting removes all of them.
    ASSERT_EQ(kov_write_header_string(stream, 1, 1, "Note", "short", &s.err, &s.status), 1);
    // Writing the short value removed Note~1, so it is not found, with CouldNotFindSymbol. After
    // the long value is written again, deleting Note removes Note~2 as well.
    EXPECT_EQ(kov_read_header_string(stream, 1, 1, "Note~1", &text, &s.err, &s.status), 0);
    EXPECT_EQ(s.err, CouldNotFindSymbol);
    ASSERT_EQ(kov_write_header_string(stream, 1, 1, "Note", value.c_str(), &s.err, &s.status), 1);
    ASSERT_EQ(kov_delete_key(stream, 1, 1, "Note", &s.err, &s.status), 1);
    EXPECT_EQ(kov_read_header_string(stream, 1, 1, "Note~2", &text, &s.err, &s.status), 0);
    EXPECT_EQ(kov_read_header_string(stream, 1, 1, "Note", &text, &s.err, &s.status), 0);
    close_file(stream);
}

// KOV_BinarySize cannot be deleted and fails with CouldNotDeleteString. Deleting from block 9,
// which does not exist, or deleting a key the block lacks, still returns 1, and block 9 is not
// created. A key that was deleted is gone from the file after closing.
TEST(Kovio, DeleteKeyRules)
{
    KovFiles files;
    write_floats(files.path("d.kov"), 1, 1, {1, 1}, {1});
    Status s;
    int stream = open_file(files.path("d.kov"), "old", s);
    EXPECT_EQ(kov_delete_key(stream, 1, 1, "KOV_BinarySize", &s.err, &s.status), 0);
    EXPECT_EQ(s.err, CouldNotDeleteString);
    EXPECT_EQ(kov_delete_key(stream, 9, 1, "Title", &s.err, &s.status), 1);
    EXPECT_EQ(s.status, status_success);
    EXPECT_EQ(kov_test_header(stream, 9, 1, &s.err, &s.status), 0);
    EXPECT_EQ(kov_delete_key(stream, 1, 1, "Absent", &s.err, &s.status), 1);
    EXPECT_EQ(kov_delete_key(stream, 1, 1, "DataType", &s.err, &s.status), 1);
    close_file(stream);
    EXPECT_EQ(slurp(files.path("d.kov")).find("DataType"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Writing: blocks never grow, failures stay local
// ---------------------------------------------------------------------------------------------

TEST(Kovio, RewriteMustFitTheBlockOnDisk)
{
    // Two blocks of an 8192-byte header and 512 data bytes each. The rewrites below must keep the
    // file's size and leave other blocks' bytes alone.
    KovFiles files;
    const std::string name = files.path("r.kov");
    write_floats(name, 1, 1, {2, 2, 2}, {1, 2, 3, 4});
    write_floats(name, 2, 1, {2, 2, 2}, {5, 6, 7, 8});
    const std::string before = slurp(name);

    Status s;
    int stream = open_file(name, "old", s);
    // A short key fits into the padding of block 1's header, which is rewritten in place. The size
    // stays the same, and every byte after that header is as before.
    ASSERT_EQ(kov_write_header_string(stream, 1, 1, "Title", "fits", &s.err, &s.status), 1);
    close_file(stream);
    const std::string after = slurp(name);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(after.substr(0, 8192).find(entry("Title", "fits")), std::string::npos);
    EXPECT_EQ(after.substr(8192), before.substr(8192));

    // A header beyond its 8192 bytes cannot be written; the file keeps its old bytes.
    stream = open_file(name, "old", s);
    const std::string huge(9000, 'y');
    // The 9000-character value is accepted here with 1, but block 1's header no longer fits its
    // 8192 bytes. The next call, about block 2, returns 1 yet reports WriteDataError, and after
    // closing the file still holds its old bytes.
    ASSERT_EQ(kov_write_header_string(stream, 1, 1, "Big", huge.c_str(), &s.err, &s.status), 1);
    EXPECT_EQ(kov_test_header(stream, 2, 1, &s.err, &s.status), 1);
    long* dim = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(kov_read_data_dimension(stream, 2, 1, &dim, &size, &s.err, &s.status), 1);
    EXPECT_EQ(s.err, WriteDataError);
    close_file(stream);
    EXPECT_EQ(slurp(name), after);

    // Larger data than the binary section holds fails as well, and nothing else changes.
    stream = open_file(name, "old", s);
    std::vector<float> big(200, 1.0f);
    const long bigdim[] = {2, 20, 10};
    // 200 floats, 800 bytes, exceed the 512-byte binary section, so the write fails with
    // WriteDataError. A second try on the same block then fails with BadDataBlock.
    EXPECT_EQ(kov_write_data(stream, 1, 1, bigdim, big.data(), MFloat, &s.err, &s.status), 0);
    EXPECT_EQ(s.err, WriteDataError);
    EXPECT_EQ(kov_write_data(stream, 1, 1, bigdim, big.data(), MFloat, &s.err, &s.status), 0);
    EXPECT_EQ(s.err, BadDataBlock);
    std::vector<float> small{9, 9};
    const long smalldim[] = {2, 2, 1};
    // A new block 3 is still written, after all the existing bytes, and block 1 reads back its old
    // values.
    EXPECT_EQ(kov_write_data(stream, 3, 1, smalldim, small.data(), MFloat, &s.err, &s.status), 1);
    close_file(stream);
    const std::string last = slurp(name);
    EXPECT_EQ(last.substr(0, after.size()), after);
    EXPECT_EQ(read_floats(name, 1, 1, s), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(read_floats(name, 3, 1, s), small);

    // A smaller array fits: the block is rewritten in place.
    write_floats(name, 2, 1, {2, 3, 1}, {7, 7, 7});
    // Three floats, 12 bytes, fit block 2's 512-byte section, so the file keeps its size and block
    // 3 is untouched.
    EXPECT_EQ(slurp(name).size(), last.size());
    EXPECT_EQ(read_floats(name, 2, 1, s), (std::vector<float>{7, 7, 7}));
    EXPECT_EQ(read_floats(name, 3, 1, s), small);
}

TEST(Kovio, GeneralBlockMustComeFirst)
{
    KovFiles files;
    Status s;
    int stream = open_file(files.path("g.kov"), "new", s);
    // Block 0 of chain 0 is the general block. It can be written while no data block exists. Once
    // block 1 has a header, a further write to it fails with GeneralBlockNotFirst.
    ASSERT_EQ(kov_write_header_string(stream, 0, 0, "Title", "all", &s.err, &s.status), 1);
    ASSERT_EQ(kov_write_header_string(stream, 1, 1, "Title", "one", &s.err, &s.status), 1);
    EXPECT_EQ(kov_write_header_string(stream, 0, 0, "Title", "late", &s.err, &s.status), 0);
    EXPECT_EQ(s.err, GeneralBlockNotFirst);
    close_file(stream);
}

// ---------------------------------------------------------------------------------------------
// Round trips of data types and byte orders
// ---------------------------------------------------------------------------------------------

template <typename T> std::string encode(const std::vector<double>& values, bool big_endian)
{
    // Each value is cast to T and its bytes taken in machine order, which the type names test
    // expects to be low byte first. For big-endian the bytes are reversed item by item.
    std::string out;
    for (double v : values) {
        T t = static_cast<T>(v);
        unsigned char b[sizeof(T)];
        std::memcpy(b, &t, sizeof(T));
        if (big_endian) std::reverse(b, b + sizeof(T));
        out.append(reinterpret_cast<const char*>(b), sizeof(T));
    }
    return out;
}

// Twenty blocks are appended to one file by reopening it with any: the ten stored types in low
// byte order, then again in high byte order. Each is then read converted to double and read raw.
TEST(Kovio, EveryTypeAndByteOrderRoundTrips)
{
    KovFiles files;
    struct Case {
        long type;
        std::vector<double> values;
        std::string (*enc)(const std::vector<double>&, bool);
    };
    // The values include each integer type's limits. 4503599627370497 is 2^52 + 1, which a double
    // still holds exactly, so the 64-bit cases survive the conversion to double.
    const Case cases[] = {
        {UnsignedByte, {0, 7, 255}, encode<std::uint8_t>},
        {SignedByte, {-128, 0, 127}, encode<std::int8_t>},
        {UnsignedShort, {0, 513, 65535}, encode<std::uint16_t>},
        {SignedShort, {-32768, -2, 32767}, encode<std::int16_t>},
        {UnsignedInteger, {0, 70000, 4294967295.0}, encode<std::uint32_t>},
        {SignedInteger, {-2147483648.0, -3, 2147483647}, encode<std::int32_t>},
        {Unsigned64, {0, 1e15, 4503599627370497.0}, encode<std::uint64_t>},
        {Signed64, {-1e15, -1, 4503599627370497.0}, encode<std::int64_t>},
        {FloatValue, {-1.5, 0.25, 1048576.5}, encode<float>},
        {DoubleValue, {-1e300, 0.1, 123456789.125}, encode<double>},
    };
    const std::string name = files.path("types.kov");
    long number = 0;
    Status s;
    for (bool big : {false, true})
        for (const Case& c : cases) {
            ++number;
            std::string raw = c.enc(c.values, big);
            int stream = open_file(name, "any", s);
            const long dim[] = {1, 3};
            // The 0 before the byte order and the 1 after it come back from kov_read_data_raw
            // below as offset and raster.
            ASSERT_EQ(kov_write_data_raw(stream, number, 1, dim, raw.data(), c.type, 0,
                                         big ? HighByteFirst : LowByteFirst, 1, &s.err, &s.status),
                      1)
                << kov_report_data_error(s.err);
            close_file(stream);
        }
    int stream = open_file(name, "read", s);
    number = 0;
    for (bool big : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kov_datatype2string(c.type)) + (big ? " big" : " little"));
            ++number;
            std::vector<double> out(3);
            // The caller's buffer and its size are passed in, and the library fills that buffer,
            // so the data pointer is unchanged after the read.
            void* data = out.data();
            std::size_t size = out.size() * sizeof(double);
            long* dim = nullptr;
            ASSERT_EQ(
                kov_read_data(stream, number, 1, &dim, &size, &data, MDouble, &s.err, &s.status),
                1);
            ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
            EXPECT_EQ(data, out.data());
            EXPECT_EQ(out, c.values);
            // Raw reading gives the stored bytes and their description.
            std::string back(3 * kov_data_sizeof(c.type), '\0');
            void* rdata = back.data();
            std::size_t rsize = back.size();
            long type = 0, offset = -1, order = 0, raster = 0;
            ASSERT_EQ(kov_read_data_raw(stream, number, 1, &dim, &rsize, &rdata, &type, &offset,
                                        &order, &raster, &s.err, &s.status),
                      1);
            EXPECT_EQ(back, c.enc(c.values, big));
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(offset, 0);
            EXPECT_EQ(order, big ? HighByteFirst : LowByteFirst);
            EXPECT_EQ(raster, 1);
        }
    close_file(stream);
}

// With UnsignedShort output and offset 100, each value is stored as value - 100, rounded and
// clipped: 99.4 gives 0, 100.5 gives 1, 150.49 gives 50 and 70000 gives 65535. Reading adds the
// offset back, giving 100, 101, 150 and 65635.
TEST(Kovio, OutputTypeAndOffsetSettings)
{
    KovFiles files;
    kov_set_datatype(UnsignedShort);
    kov_set_datavalueoffset(100);
    const std::vector<float> in{99.4f, 100.5f, 150.49f, 70000.0f};
    write_floats(files.path("u.kov"), 1, 1, {1, 4}, in);
    const std::string file = slurp(files.path("u.kov"));
    EXPECT_NE(file.find(entry("DataType", "UnsignedShort")), std::string::npos);
    EXPECT_NE(file.find(entry("DataValueOffset", "100")), std::string::npos);
    EXPECT_EQ(file.substr(8192, 8), encode<std::uint16_t>({0, 1, 50, 65535}, false));
    Status s;
    EXPECT_EQ(read_floats(files.path("u.kov"), 1, 1, s),
              (std::vector<float>{100, 101, 150, 65635}));

    kov_set_datatype(UnsignedByte);
    Status w;
    int stream = open_file(files.path("b.kov"), "new", w);
    const long dim[] = {1, 4};
    // UnsignedByte output has no conversion, so the write fails with DataConversionFailed.
    EXPECT_EQ(kov_write_data(stream, 1, 1, dim, in.data(), MFloat, &w.err, &w.status), 0);
    EXPECT_EQ(w.err, DataConversionFailed);
    close_file(stream);
}

// ---------------------------------------------------------------------------------------------
// Reading files written elsewhere
// ---------------------------------------------------------------------------------------------

std::string ref(const char* name)
{
    // Fixture files lie under the directory named by MORV_TEST_DATA at build time.
    return std::string(MORV_TEST_DATA) + "/kovio/" + name;
}

// Returns the value as text, or the marker (absent) when the key is missing or the call fails, so
// an empty value and a missing key differ. The library's text is copied at once into the returned
// string.
std::string read_string(int stream, long number, long chain, const char* key, Status& s)
{
    const char* text = nullptr;
    if (kov_read_header_string(stream, number, chain, key, &text, &s.err, &s.status) != 1 ||
        s.status != status_success)
        return "(absent)";
    return text;
}

TEST(Kovio, ReadsHandWrittenHeaders)
{
    KovFiles files;
    Status s;
    int stream = open_file(ref("handwritten.kov"), "read", s);
    ASSERT_GE(stream, 0) << kov_report_data_error(s.err);
    // Block 4 of the fixture holds escaped characters, a leading blank, a # inside a key, a
    // doubled blank and keys in mixed case. A line without a separator gives no key.
    const std::pair<const char*, const char*> keys[] = {
        {"Title", "a;b{c}d\\e f"},     {"Lead", " x"}, {"A#B", "hash"},
        {"Multi", "one  two"},         {"dim_2", "2"}, {"Dim_1", "3"},
        {"ByteOrder", "LowByteFirst"},
    };
    for (const auto& [key, value] : keys)
        EXPECT_EQ(read_string(stream, 4, 1, key, s), value) << key;
    EXPECT_EQ(read_string(stream, 4, 1, "a line without separator", s), "(absent)");

    std::array<float, 6> px{};
    void* data = px.data();
    std::size_t size = sizeof px;
    // dim[0] = 2 hands the library a caller array with room for two dimensions. The library fills
    // it with the count and the sizes 3 and 2.
    std::array<long, 3> dim{2, 0, 0};
    long* pdim = dim.data();
    ASSERT_EQ(kov_read_data(stream, 4, 1, &pdim, &size, &data, MFloat, &s.err, &s.status), 1);
    ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
    EXPECT_EQ(px, (std::array<float, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(dim, (std::array<long, 3>{2, 3, 2}));

    // Big-endian unsigned 16-bit with a value offset, read twice from the file.
    for (int pass = 0; pass < 2; ++pass) {
        std::array<float, 2> v{};
        data = v.data();
        size = sizeof v;
        long* d = nullptr;
        ASSERT_EQ(kov_read_data(stream, 5, 1, &d, &size, &data, MFloat, &s.err, &s.status), 1);
        ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
        EXPECT_EQ(v, (std::array<float, 2>{500, 64535}));
        // Block 5 is one-dimensional, and both passes must give the same values.
        EXPECT_EQ(d[0], 1);
    }
    long lo = 0, hi = 0;
    // Numbers in chain 1 of this fixture run from 4 to 5.
    EXPECT_EQ(kov_search_minmax_number(stream, 1, &lo, &hi, &s.err, &s.status), 1);
    EXPECT_EQ(lo, 4);
    EXPECT_EQ(hi, 5);
    close_file(stream);
}

TEST(Kovio, ReadsVersionOneHeaders)
{
    KovFiles files;
    Status s;
    int stream = open_file(ref("version1.kov"), "read", s);
    ASSERT_GE(stream, 0) << kov_report_data_error(s.err);
    std::array<float, 2> v{};
    void* data = v.data();
    std::size_t size = sizeof v;
    long* dim = nullptr;
    ASSERT_EQ(kov_read_data(stream, 7, 1, &dim, &size, &data, MFloat, &s.err, &s.status), 1);
    ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
    EXPECT_EQ(v, (std::array<float, 2>{1, -2}));
    float f = 0;
    data = &f;
    size = sizeof f;
    dim = nullptr;
    ASSERT_EQ(kov_read_data(stream, 9, 1, &dim, &size, &data, MFloat, &s.err, &s.status), 1);
    EXPECT_EQ(f, 2.5f);
    // Blocks 7 and 9 exist in the version-one fixture, but 8 does not.
    EXPECT_EQ(kov_test_header(stream, 8, 1, &s.err, &s.status), 0);
    close_file(stream);
}

// A file whose general header supplies keys its data block lacks.
std::string general_file(const std::string& dims)
{
    // The general header holds DataType, ByteOrder and Title. The data block has only its id, size
    // 12 and the dims passed in. Six little-endian unsigned shorts, 12 bytes, follow it.
    return "{\r\n" + entry("KOV_DataFormatVersion", "2.40") + entry("KOV_Comment", "general") +
           entry("DataType", "UnsignedShort") + entry("ByteOrder", "LowByteFirst") +
           entry("Title", "common") + "}\n" + "{\r\n" + entry("KOV_DataBlockID", "1.Image.Psd") +
           entry("KOV_BinarySize", "12") + dims + "}\n" +
           encode<std::uint16_t>({3, 4, 5, 6, 7, 8}, false);
}

TEST(Kovio, GeneralHeaderSuppliesDataKeys)
{
    KovFiles files;
    const std::string name = files.path("general.kov");
    put(name, general_file(entry("Dim_1", "2*3")));
    Status s;
    int stream = open_file(name, "old", s);
    ASSERT_GE(stream, 0) << kov_report_data_error(s.err);
    // Title comes from the general header, but KOV_Comment does not reach block 1.
    EXPECT_EQ(read_string(stream, 1, 1, "Title", s), "common");
    EXPECT_EQ(read_string(stream, 1, 1, "KOV_Comment", s), "(absent)");
    EXPECT_EQ(s.err, CouldNotFindSymbol);
    long n = 0;
    // Dim_1 is written as 2*3, and reading it as a long gives 6.
    ASSERT_EQ(kov_read_header_long(stream, 1, 1, "Dim_1", &n, &s.err, &s.status), 1);
    EXPECT_EQ(n, 6);
    // Reading text as a long returns 1 but reports NumberConversionFailed.
    EXPECT_EQ(kov_read_header_long(stream, 1, 1, "Title", &n, &s.err, &s.status), 1);
    EXPECT_EQ(s.err, NumberConversionFailed);
    EXPECT_EQ(kov_read_header_long(stream, 2, 1, "Dim_1", &n, &s.err, &s.status), 0);
    EXPECT_EQ(s.err, CouldNotFindHeader);
    long* dim = nullptr;
    std::size_t bytes = 0;
    // The reported size is the stored byte count: 6 unsigned shorts, 12 bytes.
    ASSERT_EQ(kov_read_data_dimension(stream, 1, 1, &dim, &bytes, &s.err, &s.status), 1);
    EXPECT_EQ(bytes, 12u);
    void* data = nullptr; // the library supplies the buffer
    std::size_t size = 0;
    dim = nullptr;
    ASSERT_EQ(kov_read_data(stream, 1, 1, &dim, &size, &data, MFloat, &s.err, &s.status), 1);
    ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
    const float* f = static_cast<const float*>(data);
    EXPECT_EQ(std::vector<float>(f, f + 6), (std::vector<float>{3, 4, 5, 6, 7, 8}));
    // The library's buffer holds the six floats, 24 bytes, and may be larger.
    EXPECT_GE(size, 6 * sizeof(float));

    // The whole header travels to another file through a named list.
    ASSERT_EQ(kov_read_header(stream, 1, 1, "carry", &s.err, &s.status), 1);
    const char* value = nullptr;
    EXPECT_EQ(kov_search_header_element("carry", "Title", &value, &s.err, &s.status), 1);
    EXPECT_STREQ(value, "common");
    EXPECT_EQ(kov_search_header_element("carry", "KOV_DataBlockID", &value, &s.err, &s.status), 0);
    close_file(stream);
    int out = open_file(files.path("copy.kov"), "new", s);
    ASSERT_EQ(kov_write_header(out, 3, 1, "carry", &s.err, &s.status), 1);
    EXPECT_EQ(read_string(out, 3, 1, "Title", s), "common");
    close_file(out);
}

TEST(Kovio, FitsDimensionsIntoCallerArray)
{
    KovFiles files;
    struct Case {
        const char* what;
        std::string dims;
        int err;
    };
    // The caller's dim array has room for two dimensions. A third dimension of 1 fits. A third
    // dimension of 2 fails with NotNdData in both the dimension read and the data read. A single
    // dimension fits.
    const Case cases[] = {
        {"third dimension 1", entry("Dim_1", "3") + entry("Dim_2", "2") + entry("Dim_3", "1"),
         RoutineSucceeded},
        {"third dimension 2", entry("Dim_1", "3") + entry("Dim_2", "1") + entry("Dim_3", "2"),
         NotNdData},
        {"one dimension", entry("Dim_1", "6"), RoutineSucceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = files.path("fit.kov");
        put(name, general_file(c.dims));
        Status s;
        int stream = open_file(name, "read", s);
        std::array<long, 3> dim{2, 0, 0};
        long* pdim = dim.data();
        std::size_t bytes = 0;
        kov_read_data_dimension(stream, 1, 1, &pdim, &bytes, &s.err, &s.status);
        EXPECT_EQ(s.err, c.err);
        std::array<float, 6> px{};
        void* data = px.data();
        std::size_t size = sizeof px;
        kov_read_data(stream, 1, 1, &pdim, &size, &data, MFloat, &s.err, &s.status);
        EXPECT_EQ(s.err, c.err);
        if (c.err == RoutineSucceeded) {
            // However the sizes are placed, the two slots must multiply to the six pixels.
            EXPECT_EQ(dim[1] * dim[2], 6);
        }
        close_file(stream);
    }
}

TEST(Kovio, BadInputGivesErrorNumbers)
{
    KovFiles files;
    // A sound image 1 in front of each damaged image 2.
    const std::string good = "{\r\n" + entry("KOV_DataBlockID", "1.Image.Psd") +
                             entry("KOV_BinarySize", "4") + entry("Dim_1", "1") + "}\n" + "abcd";
    const std::string id = entry("KOV_DataBlockID", "2.Image.Psd");
    const std::string four = entry("KOV_BinarySize", "4");
    struct Case {
        const char* what;
        std::string bytes;
        int open_err;
        int read_err;
    };
    // Each case puts a damaged block 2 after the sound block 1 and names the error the open and
    // the read of block 2 must give. Damage in the first header fails the open itself with
    // ErrorReadingGeneralBlock, and those cases read nothing. In the overflow case, 2^32 x 2^32 =
    // 2^64 does not fit a 64-bit count.
    const Case cases[] = {
        {"truncated data",
         good + "{\r\n" + id + entry("Dim_1", "100") + "}\n" + std::string(40, 'x'),
         RoutineSucceeded, CouldNotGetBinaryArray},
        {"no end marker", good + "{\r\n" + id + four + entry("Dim_1", "1") + std::string(600, ' '),
         RoutineSucceeded, CouldNotFindHeader},
        {"NUL in a value",
         good + "{\r\n" + id + four + "Dim_1 = " + std::string(2, '\0') + " ;\r\n}\nabcd",
         RoutineSucceeded, ReadDataError},
        {"Dim_1 of 0", good + "{\r\n" + id + four + entry("Dim_1", "0") + "}\nabcd",
         RoutineSucceeded, CouldNotGetBinaryArray},
        {"negative Dim_1", good + "{\r\n" + id + four + entry("Dim_1", "-4") + "}\nabcd",
         RoutineSucceeded, CouldNotGetBinaryArray},
        {"Dim_1 of 10^12", good + "{\r\n" + id + four + entry("Dim_1", "1000000000000") + "}\nabcd",
         RoutineSucceeded, CouldNotGetBinaryArray},
        {"product overflows",
         good + "{\r\n" + id + four + entry("Dim_1", "4294967296") + entry("Dim_2", "4294967296") +
             "}\nabcd",
         RoutineSucceeded, CouldNotGetBinaryArray},
        {"binary size beyond the file",
         good + "{\r\n" + id + entry("KOV_BinarySize", "99999999") + entry("Dim_1", "1000") +
             entry("Dim_2", "1000") + "}\nabcd",
         RoutineSucceeded, CouldNotGetBinaryArray},
        {"unknown data type",
         good + "{\r\n" + id + four + entry("Dim_1", "1") + entry("DataType", "Nonsense") +
             "}\nabcd",
         RoutineSucceeded, CouldNotGetBinaryArray},
        {"unknown byte order",
         good + "{\r\n" + id + four + entry("Dim_1", "1") + entry("ByteOrder", "Sideways") +
             "}\nabcd",
         RoutineSucceeded, CouldNotGetBinaryArray},
        {"byte order Invalid",
         good + "{\r\n" + id + four + entry("Dim_1", "1") + entry("ByteOrder", "Invalid") +
             "}\nabcd",
         RoutineSucceeded, CouldNotGetBinaryArray},
        {"unknown compression",
         good + "{\r\n" + id + four + entry("Dim_1", "1") + entry("Compression", "Squeezed") +
             "}\nabcd",
         RoutineSucceeded, CouldNotGetBinaryArray},
        {"type without conversion",
         good + "{\r\n" + id + four + entry("Dim_1", "1") + entry("DataType", "FloatVAX32") +
             "}\nabcd",
         RoutineSucceeded, DataConversionFailed},
        {"end marker without line end", good + "{\r\n" + id + four + entry("Dim_1", "1") + "}xabcd",
         RoutineSucceeded, CouldNotFindHeader},
        {"garbage after a block", good + "garbage", RoutineSucceeded, CouldNotFindHeader},
        {"first header without end", "{\r\n" + id + four + std::string(600, ' '),
         ErrorReadingGeneralBlock, 0},
        {"not a KOV file", "{\r\n" + entry("Dim_1", "1") + "=", ErrorReadingGeneralBlock, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = files.path("bad.kov");
        put(name, c.bytes);
        Status s;
        int stream = open_file(name, "read", s);
        ASSERT_EQ(s.err, c.open_err) << kov_report_data_error(s.err);
        // A failed open gives no stream, so there is nothing to read.
        if (stream < 0) continue;
        std::array<float, 4> px{};
        void* data = px.data();
        std::size_t size = sizeof px;
        long* dim = nullptr;
        kov_read_data(stream, 2, 1, &dim, &size, &data, MFloat, &s.err, &s.status);
        EXPECT_EQ(s.status, status_error);
        EXPECT_EQ(s.err, c.read_err) << kov_report_data_error(s.err);
        // The sound image stays readable.
        dim = nullptr;
        size = sizeof px;
        data = px.data();
        // Block 1 must still read after the error, so one damaged block does not spoil the stream.
        EXPECT_EQ(
            kov_read_data(stream, 1, 1, &dim, &size, &data, MUnsignedShort, &s.err, &s.status), 1);
        EXPECT_EQ(s.status, status_success) << kov_report_data_error(s.err);
        close_file(stream);
    }
}

TEST(Kovio, OverlongKeysAndValuesAreCut)
{
    KovFiles files;
    const std::string key(100, 'K'), value(1000, 'v');
    const std::string name = files.path("long.kov");
    put(name, "{\r\n" + entry("KOV_DataBlockID", "1.Image.Psd") + entry(key, value) +
                  entry("Dim_1", "1") + "}\n" + "abcd");
    Status s;
    int stream = open_file(name, "read", s);
    ASSERT_GE(stream, 0);
    // A 100-character key is cut to its first 64 characters, and a 1000-character value is read
    // back as a string of 512.
    EXPECT_EQ(read_string(stream, 1, 1, key.substr(0, 64).c_str(), s), value.substr(0, 512));
    char line[KovMaxLinLen + 1];
    ASSERT_EQ(kov_read_header_line(stream, 1, 1, key.c_str(), line, &s.err, &s.status), 1);
    // kov_read_header_line gives at most KovMaxLinLen characters, and the full 100-character key
    // still finds the value.
    EXPECT_EQ(std::string(line), value.substr(0, KovMaxLinLen));
    close_file(stream);
}

// A key is what its first 64 characters make of it, whatever follows: a "~" past the cut must
// not make a key that is stored the same as another a different symbol (the file then held both,
// and the value read back was not the one last written).
TEST(Kovio, OverlongKeysNameTheSymbolOfTheirFirst64Characters)
{
    KovFiles files;
    const std::string stem(70, 'K');
    const std::string keys[] = {stem + "~x", stem + "~3", stem + "y", stem};
    Status s;
    const std::string name = files.path("long.kov");
    int stream = open_file(name, "new", s);
    for (const std::string& key : keys)
        ASSERT_EQ(
            kov_write_header_string(stream, 1, 1, key.c_str(), key.c_str(), &s.err, &s.status), 1);
    const float px = 1;
    const long dim[] = {1, 1};
    ASSERT_EQ(kov_write_data(stream, 1, 1, dim, &px, MFloat, &s.err, &s.status), 1);
    close_file(stream);
    const std::string file = slurp(name);
    const std::string cut = stem.substr(0, 64) + " = ";
    EXPECT_NE(file.find(cut), std::string::npos);
    // find and rfind agree only when the cut key is in the file just once.
    EXPECT_EQ(file.find(cut), file.rfind(cut)) << "the key is in the file twice";
    stream = open_file(name, "read", s);
    // All four spellings name one symbol, whose value is the last one written, the bare stem.
    for (const std::string& key : keys) EXPECT_EQ(read_string(stream, 1, 1, key.c_str(), s), stem);
    close_file(stream);
}

// ---------------------------------------------------------------------------------------------
// Chains, image ranges, header lists, temporary files
// ---------------------------------------------------------------------------------------------

TEST(Kovio, ImageRangeIsNumeric)
{
    KovFiles files;
    const std::string name = files.path("range.kov");
    // Blocks 10, 2 and 1 go into chain 1 and block 1 into chain -1, each appended by reopening the
    // file.
    for (long n : {10, 2, 1}) write_floats(name, n, 1, {1, 1}, {float(n)});
    write_floats(name, 1, -1, {1, 1}, {0.5f});
    Status s;
    int stream = open_file(name, "read", s);
    long lo = 0, hi = 0;
    // The range is numeric, 1 to 10. In text order 10 would sort before 2.
    EXPECT_EQ(kov_search_minmax_number(stream, 1, &lo, &hi, &s.err, &s.status), 1);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 10);
    EXPECT_EQ(kov_search_minmax_number(stream, 2, &lo, &hi, &s.err, &s.status), 0);
    EXPECT_EQ(s.err, CouldNotFindHeader);
    // With no block in chain 2 the call fails and sets lo to -1 and hi to -2.
    EXPECT_EQ(lo, -1);
    EXPECT_EQ(hi, -2);
    // Stream 33 lies past the table of 20 streams, so the call fails with InvalidStream.
    EXPECT_EQ(kov_search_minmax_number(33, 1, &lo, &hi, &s.err, &s.status), 0);
    EXPECT_EQ(s.err, InvalidStream);
    EXPECT_EQ(kov_test_header(stream, 1, -1, &s.err, &s.status), 1);
    EXPECT_EQ(kov_test_header(stream, 2, -1, &s.err, &s.status), 0);
    EXPECT_EQ(kov_test_header(stream, 7, 0, &s.err, &s.status), 1);
    close_file(stream);
    EXPECT_EQ(read_floats(name, 1, -1, s), std::vector<float>{0.5f});
    EXPECT_EQ(read_floats(name, 10, 1, s), std::vector<float>{10});
    // Chain -1 is stored under the key Image.Error, and a header in the file holds the entry
    // Image.Error = 1.
    EXPECT_NE(slurp(name).find(entry("KOV_DataBlockID", "1.Image.Error")), std::string::npos);
    EXPECT_NE(slurp(name).find(entry("Image.Error", "1")), std::string::npos);
}

TEST(Kovio, HeaderListsIterateInWriteOrder)
{
    KovFiles files;
    Status s;
    // Adding to a list that was never made fails with CouldNotFindHeaderKey.
    EXPECT_EQ(kov_add_header_element("none", "a", "b", &s.err, &s.status), 0);
    EXPECT_EQ(s.err, CouldNotFindHeaderKey);
    ASSERT_EQ(kov_new_header("h"), 1);
    for (const auto& [k, v] : {std::pair{"Zeta", "1"},
                               {"Dim_2", "4"},
                               {"Title", "t"},
                               {"Dim_1", "3"},
                               {"Alpha", "2"},
                               {"dim_1", "5"}})
        ASSERT_EQ(kov_add_header_element("h", k, v, &s.err, &s.status), 1);
    std::vector<std::string> order;
    const char *key = nullptr, *value = nullptr;
    kov_first_header_element("h", &key, &value, &s.err, &s.status);
    while (key) {
        order.push_back(std::string(key) + "=" + value);
        kov_next_header_element("h", &key, &value, &s.err, &s.status);
    }
    // The expected order is not the order of the adds: Dim_1 and Dim_2 come first, then Title,
    // Alpha and Zeta. The later dim_1 gives Dim_1 the value 5 while the first spelling stays.
    EXPECT_EQ(order,
              (std::vector<std::string>{"Dim_1=5", "Dim_2=4", "Title=t", "Alpha=2", "Zeta=1"}));
    // Deletion ignores case, so TITLE removes Title. A search that then finds nothing returns 0
    // with success status and sets value to null.
    EXPECT_EQ(kov_delete_header_element("h", "TITLE", &s.err, &s.status), 1);
    EXPECT_EQ(kov_search_header_element("h", "Title", &value, &s.err, &s.status), 0);
    EXPECT_EQ(s.status, status_success);
    EXPECT_EQ(value, nullptr);
    // kov_new_header on an existing name empties that list.
    ASSERT_EQ(kov_new_header("h"), 1);
    EXPECT_EQ(kov_search_header_element("h", "Zeta", &value, &s.err, &s.status), 0);
    EXPECT_EQ(kov_free_header("h"), 1);
    // After kov_free_header the list is gone, so a search fails with CouldNotFindHeaderKey.
    EXPECT_EQ(kov_search_header_element("h", "Zeta", &value, &s.err, &s.status), 0);
    EXPECT_EQ(s.err, CouldNotFindHeaderKey);
}

TEST(Kovio, TemporaryFilesKeepEverythingInMemory)
{
    KovFiles files;
    Status s;
    int stream = open_file(files.path("temp"), "temp", s);
    ASSERT_GE(stream, 0);
    const std::vector<short> in{1, -2, 3};
    const long dim[] = {1, 3};
    // A temp stream keeps its blocks without a file. Shorts are written and read back as floats
    // twice.
    ASSERT_EQ(kov_write_data(stream, 1, 1, dim, in.data(), MShort, &s.err, &s.status), 1);
    for (int pass = 0; pass < 2; ++pass) {
        std::array<float, 3> out{};
        void* data = out.data();
        std::size_t size = sizeof out;
        long* d = nullptr;
        ASSERT_EQ(kov_read_data(stream, 1, 1, &d, &size, &data, MFloat, &s.err, &s.status), 1);
        ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
        EXPECT_EQ(out, (std::array<float, 3>{1, -2, 3}));
    }
    close_file(stream);
    // Closing a temp stream leaves no file behind.
    EXPECT_FALSE(fs::exists(files.path("temp")));
}

TEST(Kovio, ReadOnlyFilesRefuseWrites)
{
    KovFiles files;
    write_floats(files.path("ro.kov"), 1, 1, {1, 1}, {1});
    const std::string before = slurp(files.path("ro.kov"));
    Status s;
    int stream = open_file(files.path("ro.kov"), "read", s);
    // A stream opened with read refuses header writes with FileIsNotWritable, and the file's bytes
    // stay the same.
    EXPECT_EQ(kov_write_header_string(stream, 1, 1, "Title", "x", &s.err, &s.status), 0);
    EXPECT_EQ(s.err, FileIsNotWritable);
    close_file(stream);
    EXPECT_EQ(slurp(files.path("ro.kov")), before);
}

TEST(Kovio, ReadsDataFromSeparateBinaryFile)
{
    KovFiles files;
    // The data file is named without an extension in the header and found with a "." added.
    put(files.path("frames."), "skip" + encode<float>({1.5, -2, 8}, true) + "tail");
    // Block 1 points into frames at byte 4, past the four bytes in front of three big-endian
    // floats. Block 2 names the same file but gives no position.
    const std::string header =
        "{\r\n" + entry("KOV_DataBlockID", "1.Image.Psd") + entry("KOV_BinarySize", "0") +
        entry("KOV_BinaryFileName", "frames") + entry("KOV_BinaryFilePosition", "4") +
        entry("Dim_1", "3") + "}\n" + "{\r\n" + entry("KOV_DataBlockID", "2.Image.Psd") +
        entry("KOV_BinaryFileName", "frames") + "}\n";
    put(files.path("hdr.kov"), header);
    Status s;
    EXPECT_EQ(read_floats(files.path("hdr.kov"), 1, 1, s), (std::vector<float>{1.5f, -2, 8}));
    EXPECT_EQ(s.status, status_success) << kov_report_data_error(s.err);
    int stream = open_file(files.path("hdr.kov"), "read", s);
    EXPECT_EQ(kov_test_header(stream, 2, 1, &s.err, &s.status), 0); // position required
    close_file(stream);
}

TEST(Kovio, FloatValuesRoundTripThroughText)
{
    KovFiles files;
    Status s;
    int stream = open_file(files.path("f.kov"), "new", s);
    // Floats are written with up to seven significant digits: 0.1 as 0.1 and 123456789 as
    // 1.234568e+08.
    ASSERT_EQ(kov_write_header_float(stream, 1, 1, "Dummy", 0.1f, &s.err, &s.status), 1);
    ASSERT_EQ(kov_write_header_float(stream, 1, 1, "Big", 123456789.0f, &s.err, &s.status), 1);
    ASSERT_EQ(kov_write_header_unit(stream, 1, 1, "Length", 0.0015f, "mm", &s.err, &s.status), 1);
    ASSERT_EQ(kov_write_header_long(stream, 1, 1, "Count", -42, &s.err, &s.status), 1);
    // A unit the library does not know fails with NumberConversionFailed.
    EXPECT_EQ(kov_write_header_unit(stream, 1, 1, "Bad", 1.0f, "nounit", &s.err, &s.status), 0);
    EXPECT_EQ(s.err, NumberConversionFailed);
    EXPECT_EQ(read_string(stream, 1, 1, "Dummy", s), "0.1");
    EXPECT_EQ(read_string(stream, 1, 1, "Big", s), "1.234568e+08");
    // A value with a unit is stored as number, underscore and unit: 0.0015 with mm becomes 1.5_mm,
    // and reading it as a float gives 0.0015 again.
    EXPECT_EQ(read_string(stream, 1, 1, "Length", s), "1.5_mm");
    float f = 0;
    ASSERT_EQ(kov_read_header_float(stream, 1, 1, "Length", &f, &s.err, &s.status), 1);
    EXPECT_FLOAT_EQ(f, 0.0015f);
    long n = 0;
    ASSERT_EQ(kov_read_header_long(stream, 1, 1, "Count", &n, &s.err, &s.status), 1);
    EXPECT_EQ(n, -42);
    close_file(stream);
}

TEST(Kovio, HeaderWritersRefuseNonFiniteValues)
{
    // "nan" or "inf" in a header cannot be read back as the number written, so such
    // values are refused and nothing is stored; the finite extremes still go through.
    KovFiles files;
    const std::string name = files.path("nonfinite.kov");
    Status s;
    int stream = open_file(name, "new", s);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // nan, -nan, inf and -inf each fail with NonFiniteNumber, with and without a unit.
    for (const float v : {nan, -nan, inf, -inf}) {
        SCOPED_TRACE(v);
        // s is cleared before each call, so the checked fields come from that call alone.
        s = {};
        EXPECT_EQ(kov_write_header_float(stream, 1, 1, "Bad", v, &s.err, &s.status), 0);
        EXPECT_EQ(s.status, status_error);
        EXPECT_EQ(s.err, NonFiniteNumber);
        s = {};
        EXPECT_EQ(kov_write_header_unit(stream, 1, 1, "BadDeg", v, "deg", &s.err, &s.status), 0);
        EXPECT_EQ(s.err, NonFiniteNumber);
    }
    const float max = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float denormal = 3.0e-39f;
    // Denormals have fewer significant bits than seven digits hold: they come back exactly.
    struct Case {
        const char* key;
        float v;
        const char* unit;
        bool exact;
    };
    const Case cases[] = {
        {"Max", max, nullptr, false},          {"MinusMax", -max, nullptr, false},
        {"MaxDeg", max, "deg", false},         {"MinusMaxDeg", -max, "deg", false},
        {"Tiny", tiny, nullptr, true},         {"MinusTiny", -tiny, nullptr, true},
        {"Denormal", denormal, nullptr, true},
    };
    for (const Case& c : cases)
        ASSERT_EQ(kov_write_header_unit(stream, 1, 1, c.key, c.v, c.unit, &s.err, &s.status), 1)
            << c.key;
    const float px = 1;
    const long dim[] = {1, 1};
    ASSERT_EQ(kov_write_data(stream, 1, 1, dim, &px, MFloat, &s.err, &s.status), 1);
    close_file(stream);

    stream = open_file(name, "read", s);
    EXPECT_EQ(read_string(stream, 1, 1, "Bad", s), "(absent)");
    EXPECT_EQ(read_string(stream, 1, 1, "BadDeg", s), "(absent)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        float back = 0;
        ASSERT_EQ(kov_read_header_float(stream, 1, 1, c.key, &back, &s.err, &s.status), 1);
        ASSERT_EQ(s.status, status_success);
        // Seven significant digits are kept: within half a unit of the seventh digit, and
        // never an infinity or a zero.
        ASSERT_TRUE(std::isfinite(back));
        EXPECT_NE(back, 0.0f);
        // 5e-7 is half a unit in the seventh significant digit, the rounding seven digits allow.
        EXPECT_NEAR(double(back) / double(c.v), 1.0, 5e-7);
        if (c.exact) {
            EXPECT_EQ(back, c.v);
        }
    }
    close_file(stream);
}

// Two blocks in chain 1 are dumped three ways into a memory stream. The expected text is
// everything the successful calls wrote, in order.
TEST(Kovio, DumpListsChainsBlocksAndKeys)
{
    KovFiles files;
    const std::string name = files.path("dump.kov");
    write_floats(name, 1, 1, {1, 1}, {1});
    write_floats(name, 2, 1, {1, 1}, {2});
    Status s;
    int stream = open_file(name, "read", s);
    char* text = nullptr;
    std::size_t len = 0;
    // open_memstream collects the output in memory. text and len are valid only after fclose, and
    // text is released with free.
    FILE* out = open_memstream(&text, &len);
    const char* chains[] = {"Image.Psd", ""};
    const char* keys[] = {"Dim_1", "Missing", nullptr};
    EXPECT_EQ(kov_dump(out, stream, 1, chains, nullptr, keys), 1);
    EXPECT_EQ(kov_dump(out, stream, 1, chains, nullptr, nullptr), 1);
    EXPECT_EQ(kov_dump(out, stream, 2, nullptr, nullptr, keys), 1);
    // Stream 19 is not open, so this call returns 0.
    EXPECT_EQ(kov_dump(out, 19, 0, nullptr, nullptr, nullptr), 0);
    std::fclose(out);
    const std::string got(text, len);
    std::free(text);
    EXPECT_EQ(got, name + "\tImage.Psd\t1\t1\r\n" + name + "\tImage.Psd\t2\t1\r\n" + name +
                       "\tImage.Psd\t1\t2\r\n" + "1\r\n1\r\n");
    close_file(stream);
}

TEST(Kovio, RefusesKeysThatWouldBreakTheHeader)
{
    KovFiles files;
    Status s;
    int stream = open_file(files.path("k.kov"), "new", s);
    // Keys holding =, ;, } or a line break, and the empty key, are refused with
    // CouldNotInsertSymbol.
    for (const char* key : {"a=b", "a;b", "a}b", "a\nb", ""}) {
        EXPECT_EQ(kov_write_header_string(stream, 1, 1, key, "v", &s.err, &s.status), 0) << key;
        EXPECT_EQ(s.err, CouldNotInsertSymbol) << key;
    }
    // A #, a blank and an opening brace are allowed inside a key, and such a key reads back after
    // the file is closed and reopened.
    ASSERT_EQ(kov_write_header_string(stream, 1, 1, "a#b {c", "v", &s.err, &s.status), 1);
    const float px = 1;
    const long dim[] = {1, 1};
    ASSERT_EQ(kov_write_data(stream, 1, 1, dim, &px, MFloat, &s.err, &s.status), 1);
    close_file(stream);
    stream = open_file(files.path("k.kov"), "read", s);
    EXPECT_EQ(read_string(stream, 1, 1, "a#b {c", s), "v");
    close_file(stream);
    EXPECT_EQ(open_file(files.path(""), "read", s), -1); // a directory
    EXPECT_EQ(s.err, CouldNotOpenFile);
}

} // namespace
