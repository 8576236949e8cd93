/*
 * Checks the raster module, where an order is a vector holding the axis count at index 0 and then
 * one signed normal-axis number per stored axis, and an orientation number indexes such orders.
 * Tables and helpers build expected answers independently: Orientations2d and Products2d list the
 * 2-D numbers, inverses and products, while normal_index and check_normalization predict where
 * every stored element must land. Other cases cover conversion between numbers, orders, strings
 * and matrices, array normalization (out of place, in place and overlapping), error values and
 * messages, trace output, and a kov file written in orientation 5 and read back.
 */
#include "raster.h"

#include "kovio.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Order = std::vector<long>;

// The two-dimensional orientations: number, order, number of the inverse.
struct Ori2 {
    // Orientation number in 1..8, matching its position in the table.
    long number;
    // Signed normal axes for stored axes 1 and 2; a negative entry means that axis runs backwards.
    long o1, o2;
    // Number of the inverse orientation: only 6 and 7 are each other's inverses, every other
    // number inverts to itself.
    long inverse;
};
constexpr std::array<Ori2, 8> Orientations2d{{
    {1, 1, 2, 1},
    {2, -1, 2, 2},
    {3, 1, -2, 3},
    {4, -1, -2, 4},
    {5, 2, 1, 5},
    {6, 2, -1, 7},
    {7, -2, 1, 6},
    {8, -2, -1, 8},
}};

// Product table of 2-D numbers: row a, column x, entry the number of a . x.
constexpr long Products2d[8][8] = {
    {1, 2, 3, 4, 5, 6, 7, 8}, {2, 1, 4, 3, 7, 8, 5, 6}, {3, 4, 1, 2, 6, 5, 8, 7},
    {4, 3, 2, 1, 8, 7, 6, 5}, {5, 6, 7, 8, 1, 2, 3, 4}, {6, 5, 8, 7, 3, 4, 1, 2},
    {7, 8, 5, 6, 2, 1, 4, 3}, {8, 7, 6, 5, 4, 3, 2, 1},
};

// Where a stored element lands, computed straight from the meaning of an order: stored
// axis k runs along normal axis |order[k]|, backwards when negative.
std::size_t normal_index(const Order& order, const std::vector<long>& dim,
                         const std::vector<long>& stored_index)
{
    // Dimensions are 1-based: dim[0] is the axis count and dim[1] the fastest normal axis.
    const long n = dim[0];
    // Slot 0 stays unused so normal[axis] can be indexed by the order's axis numbers directly.
    std::vector<long> normal(n + 1, 0);
    for (long k = 1; k <= n; ++k) {
        const long axis = std::labs(order[k]);
        // A reversed axis maps index i to dim - 1 - i; e.g. order {2, 2, -1} with dim {2, 3, 2}
        // sends stored (1, 2) to normal axis 2 = 1 and axis 1 = 3 - 1 - 2 = 0.
        normal[axis] = order[k] > 0 ? stored_index[k] : dim[axis] - 1 - stored_index[k];
    }
    std::size_t linear = 0;
    // Horner form with axis 1 fastest: normal (0, 1) in a 3 x 2 array gives (0 * 2 + 1) * 3 + 0 =
    // 3.
    for (long j = n; j >= 1; --j) linear = linear * dim[j] + normal[j];
    return linear;
}

// Normalises a stored array filled with distinct values and checks every element.
void check_normalization(const std::vector<long>& dim, const Order& order, std::size_t item)
{
    const long n = dim[0];
    // Number of elements; item is the byte size of one element.
    std::size_t count = 1;
    for (long k = 1; k <= n; ++k) count *= dim[k];
    // dest starts as 0xee bytes, so an element the normalization never writes is likely to show up
    // as a mismatch.
    std::vector<unsigned char> src(count * item), dest(count * item, 0xee);
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<unsigned char>(i * 7 + i / 251);
    int errval = -1;
    ASSERT_EQ(raster_order_normalization(dest.data(), src.data(), dim, order, item, &errval), 0);
    ASSERT_EQ(errval, 0);
    std::vector<long> stored_dim(n + 1), idx(n + 1, 0);
    // Stored axis k has the extent of the normal axis it runs along, |order[k]|.
    for (long k = 1; k <= n; ++k) stored_dim[k] = dim[std::labs(order[k])];
    for (std::size_t s = 0; s < count; ++s) {
        // Splits the linear stored position into per-axis indices, stored axis 1 fastest.
        std::size_t rest = s;
        for (long k = 1; k <= n; ++k) {
            idx[k] = static_cast<long>(rest % stored_dim[k]);
            rest /= stored_dim[k];
        }
        // Expected destination element, computed without the library.
        const std::size_t d = normal_index(order, dim, idx);
        for (std::size_t b = 0; b < item; ++b)
            ASSERT_EQ(dest[d * item + b], src[s * item + b]) << "stored element " << s;
    }
}

} // namespace

TEST(Raster, NumbersCountOrientations)
{
    // Each value equals 2^n n!, the number of signed axis permutations; for n = 3 that is 8 * 6 =
    // 48.
    const long expected[] = {1, 2, 8, 48, 384, 3840, 46080, 645120, 10321920, 185794560};
    for (long n = 0; n <= 9; ++n) EXPECT_EQ(raster_numbers(n), expected[n]) << n;
    // Axis counts outside 0..9 have no numbers and give 0.
    EXPECT_EQ(raster_numbers(-1), 0);
    EXPECT_EQ(raster_numbers(10), 0);
}

TEST(Raster, TwoDimensionalOrdersAndInverses)
{
    for (const Ori2& o : Orientations2d) {
        SCOPED_TRACE(o.number);
        // The order vector carries the axis count 2 in front of the two signed axes.
        const Order order{2, o.o1, o.o2};
        EXPECT_EQ(raster_order2number(order), o.number);
        EXPECT_EQ(raster_number2order(2, o.number), order);
        EXPECT_EQ(raster_inversion(o.number), o.inverse);
        // Inverting the order must reach the same number as inverting the number.
        EXPECT_EQ(raster_order2number(raster_order_inversion(order)), o.inverse);
        // A negative number stands for the inverse of the orientation with that magnitude.
        EXPECT_EQ(raster_number2order(2, -o.number), raster_number2order(2, o.inverse));
        // Three axes: 9 .. 16 append the reversed third axis; padding keeps the number.
        EXPECT_EQ(raster_number2order(3, o.number + 8), (Order{3, o.o1, o.o2, -3}));
        // A trailing third axis in place and forward leaves the 2-D number unchanged.
        EXPECT_EQ(raster_order2number(Order{3, o.o1, o.o2, 3}), o.number);
    }
}

TEST(Raster, NumbersAndOrdersRoundTripInEveryDimension)
{
    for (long n = 0; n <= 5; ++n) {
        // Every number of every dimension up to 5 must survive number to order to number.
        for (long D = 1; D <= raster_numbers(n); ++D) {
            const Order order = raster_number2order(n, D);
            ASSERT_EQ(order.size(), static_cast<std::size_t>(n + 1));
            ASSERT_EQ(raster_order2number(order), D) << "n=" << n;
            // Negating the number and inverting the order give the same order.
            ASSERT_EQ(raster_number2order(n, -D), raster_order_inversion(order));
        }
        // Numbers beyond the count and zero give an empty order.
        EXPECT_TRUE(raster_number2order(n, raster_numbers(n) + 1).empty());
        EXPECT_TRUE(raster_number2order(n, 0).empty());
    }
    // Fixed seed keeps the sampled nine-axis numbers the same on every run.
    std::mt19937 gen(5);
    // With 185794560 orientations for nine axes, only random samples are checked.
    std::uniform_int_distribution<long> any9(1, raster_numbers(9));
    for (int i = 0; i < 200; ++i) {
        const long D = any9(gen);
        ASSERT_EQ(raster_order2number(raster_number2order(9, D)), D);
        // A number times its inverse gives 1, the identity orientation.
        ASSERT_EQ(raster_multiplication(D, raster_inversion(D)), 1);
    }
}

TEST(Raster, WorkedExamples)
{
    EXPECT_EQ(raster_order2number(Order{2, 2, -1}), 6);
    EXPECT_EQ(raster_order2number(Order{2, -2, 1}), 7);
    // 6 = {2, -1} and 7 = {-2, 1} undo each other, as the previous two lines show.
    EXPECT_EQ(raster_inversion(6), 7);
    testing::internal::CaptureStderr();
    // An out-of-range number returns an empty order without writing to stderr.
    EXPECT_TRUE(raster_number2order(2, 9).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // In three axes 9 is valid: the 2-D order 1 followed by a reversed third axis.
    EXPECT_EQ(raster_number2order(3, 9), (Order{3, 1, 2, -3}));
    EXPECT_EQ(raster_number2order(2, -6), (Order{2, -2, 1}));
    std::array<long, 3> buffer{};
    // The buffer overload fills n + 1 entries and returns the buffer itself.
    ASSERT_EQ(raster_number2order(buffer, 2, -6), buffer.data());
    EXPECT_EQ((Order{buffer.begin(), buffer.end()}), (Order{2, -2, 1}));

    // Twelve axes: 10 .. 12 in place keep the number of the first nine.
    Order twelve{12, 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Only the first nine axes carry the number here; axes 10 to 12 are in place.
    EXPECT_EQ(raster_order2number(twelve), 5);
    Order big = raster_number2order(12, 5);
    EXPECT_EQ(big, twelve);
    twelve[11] = -11;
    // An axis beyond the ninth that is reversed leaves the order without a number.
    EXPECT_EQ(raster_order2number(twelve), 0);
    twelve[11] = 12;
    twelve[12] = 11;
    // Swapping axes 11 and 12 also gives 0, so those axes must stay in place and forward.
    EXPECT_EQ(raster_order2number(twelve), 0);
}

TEST(Raster, InvalidOrdersHaveNoNumber)
{
    // Duplicate axis, axis 0, axis beyond the count, repeated negative axis, negative count, too
    // few entries, and empty order.
    const Order cases[] = {{2, 1, 1}, {2, 0, 2}, {2, 3, 1}, {2, -2, -2}, {-1}, {3, 1, 2}, {}};
    for (const Order& o : cases) EXPECT_EQ(raster_order2number(o), 0);
    // The empty permutation of zero axes is orientation 1.
    EXPECT_EQ(raster_order2number(Order{0}), 1);
    EXPECT_EQ(raster_inversion(0), 0);
    EXPECT_EQ(raster_inversion(raster_numbers(9) + 1), 0);
    // Multiplying by the invalid number 0 gives 0.
    EXPECT_EQ(raster_multiplication(3, 0), 0);
}

TEST(Raster, MultiplicationTable)
{
    // All 64 products of 2-D numbers, checked both through numbers and through orders.
    for (long a = 1; a <= 8; ++a)
        for (long x = 1; x <= 8; ++x) {
            SCOPED_TRACE(testing::Message() << a << " . " << x);
            EXPECT_EQ(raster_multiplication(a, x), Products2d[a - 1][x - 1]);
            const Order product =
                raster_order_multiplication(raster_number2order(2, a), raster_number2order(2, x));
            EXPECT_EQ(raster_order2number(product), Products2d[a - 1][x - 1]);
        }
    // First a, then x: in three dimensions the order matters as well.
    EXPECT_EQ(raster_order_multiplication(Order{3, 2, 3, -1}, Order{3, -1, 3, 2}),
              (Order{3, 3, 2, 1}));
    // An entry beyond the other order's axes gives 0; fewer axes in x is a mismatch.
    EXPECT_EQ(raster_order_multiplication(Order{2, 3, 1}, Order{3, 1, 2, 3})[1], 3);
    testing::internal::CaptureStderr();
    // x with fewer axes than a yields an empty order and a dimension-mismatch message.
    EXPECT_TRUE(raster_order_multiplication(Order{3, 1, 2, 3}, Order{2, 1, 2}).empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "ERROR: raster_order_multiplication: dimension mismatch"),
              std::string::npos);
}

TEST(Raster, MatricesFollowComposition)
{
    // Matrices are stored column by column: {0, 1, -1, 0} has first row 0, -1 and second row 1, 0,
    // as the printed form shows.
    EXPECT_EQ(raster_order2matrix(Order{2, 2, -1}), (std::vector<double>{0, 1, -1, 0}));
    // M(a . x) = M(x) M(a) for all 3-D orientations a, x, and the determinant agrees.
    for (long a = 1; a <= 48; ++a) {
        const std::vector<double> Ma = raster_order2matrix(raster_number2order(3, a));
        // Cofactor expansion of a column-major 3 x 3 matrix, where Ma[r + 3c] is row r, column c.
        const double det = Ma[0] * (Ma[4] * Ma[8] - Ma[7] * Ma[5]) -
                           Ma[3] * (Ma[1] * Ma[8] - Ma[7] * Ma[2]) +
                           Ma[6] * (Ma[1] * Ma[5] - Ma[4] * Ma[2]);
        ASSERT_EQ(raster_order_determinante(raster_number2order(3, a)), det) << a;
        for (long x = 1; x <= 48; ++x) {
            const std::vector<double> Mx = raster_order2matrix(raster_number2order(3, x));
            const std::vector<double> My =
                raster_order2matrix(raster_number2order(3, raster_multiplication(a, x)));
            // The product of M(x) and M(a) must equal the matrix of a . x.
            ASSERT_EQ(raster_matrix_product(Mx, Ma, 3, 3, 3), My) << a << " . " << x;
        }
    }
    // An order that repeats an axis is singular, so its determinant is 0.
    EXPECT_EQ(raster_order_determinante(Order{2, 1, 1}), 0);
}

TEST(Raster, MatrixProductOfRectangles)
{
    // A is 2 x 3, B is 3 x 1, column by column.
    const std::vector<double> A{1, 4, 2, 5, 3, 6};
    // A holds columns (1, 4), (2, 5), (3, 6), so A B is the first column minus the third: (1 - 3,
    // 4 - 6) = (-2, -2).
    const std::vector<double> B{1, 0, -1};
    EXPECT_EQ(raster_matrix_product(A, B, 1, 3, 2), (std::vector<double>{-2, -2}));
    std::array<double, 1> small{};
    testing::internal::CaptureStderr();
    // A one-element output buffer cannot hold the two results, so the buffer overload returns
    // nullptr.
    EXPECT_EQ(raster_matrix_product(small, A, B, 1, 3, 2), nullptr);
    // Cutting A to five values no longer fits 2 x 3 and gives an empty result.
    EXPECT_EQ(raster_matrix_product(std::span<const double>(A).first(5), B, 1, 3, 2).size(), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "ERROR: raster_matrix_product: dimension mismatch"),
              std::string::npos);
}

TEST(Raster, MatrixBufferAndIndexErrors)
{
    std::array<double, 3> small{};
    std::array<double, 4> fits{9, 9, 9, 9};
    struct Case {
        Order order;
        std::span<double> buffer;
        const char* message;
    };
    // Each case has one fault: a buffer of 3 for a 2 x 2 matrix, axis 3 or 0 in a 2-axis order, or
    // an empty order, which is reported as a NULL pointer.
    const Case cases[] = {
        {{2, 2, 1}, small, "ERROR: raster_order2matrix: dimension mismatch\n"},
        {{2, 3, 1}, fits, "ERROR: raster_order2matrix: order index out of bounds\n"},
        {{2, 0, 1}, fits, "ERROR: raster_order2matrix: order index out of bounds\n"},
        {{}, fits, "ERROR: raster_order2matrix: order is NULL pointer:\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(raster_order2matrix(c.buffer, c.order), nullptr);
        // Comparing the whole capture shows each error writes exactly one line.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    std::array<long, 2> tiny{};
    testing::internal::CaptureStderr();
    // An order of two axes needs three entries; two are too few.
    EXPECT_EQ(raster_number2order(tiny, 2, 5), nullptr);
    EXPECT_EQ(raster_order_inversion(tiny, Order{2, 2, 1}), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: raster_number2order: dimension mismatch\n"), std::string::npos);
    EXPECT_NE(err.find("ERROR: raster_order_inversion: dimension mismatch\n"), std::string::npos);
}

TEST(Raster, PrintedMatrix)
{
    // An anonymous temporary file collects the printed matrix so it can be read back.
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    raster_fprint_matrix(f, 2, 2, raster_order2matrix(Order{2, 2, -1}), "M");
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(f);
    // Title line, then one line per row with right-aligned fields and a trailing space, then an
    // empty line.
    EXPECT_EQ(text, "             M \n"
                    "             0             -1 \n"
                    "             1              0 \n"
                    "\n");
}

TEST(Raster, OrderText)
{
    int errval = -1;
    // The text leaves out the leading axis count.
    EXPECT_EQ(raster_order2str(Order{2, 2, -1}, &errval), "2,-1");
    EXPECT_EQ(errval, 0);
    EXPECT_EQ(raster_order2str(Order{3, -3, 1, 2}, &errval), "-3,1,2");
    std::array<char, 4> buffer{};
    ASSERT_NE(raster_order2str(buffer, Order{3, -3, 1, 2}, &errval), nullptr);
    // Output is cut to three characters plus the terminating NUL.
    EXPECT_STREQ(buffer.data(), "-3,"); // cut to the buffer
    // An empty buffer yields nullptr and error value 2.
    EXPECT_EQ(raster_order2str(std::span<char>{}, Order{2, 1, 2}, &errval), nullptr);
    EXPECT_EQ(errval, 2);
}

TEST(Raster, ReadingOrders)
{
    // Sentinel for expression errors whose exact value is not pinned down.
    constexpr int Unreadable = -1;
    struct Case {
        long n;
        const char* text;
        int errval;
        long number; // expected number when the order is read (also with error 7)
    };
    // A single value is read as an orientation number ("5" gives 5, "-6" the inverse 7); a list is
    // read as an order; items may be expressions such as "1+1".
    const Case cases[] = {
        {2, "2,1", 0, 5},
        {2, "2", 0, 2},
        {2, "5", 0, 5},
        {2, " 2 , -1 ", 0, 6},
        {2, "-6", 0, 7},
        {2, "1+1,1", 0, 5},
        {1, "-1", 0, 2},
        {1, "2", 0, 2},
        {3, "9", 0, 9},
        {3, "-3,1,2", 0, 0},
        {2, "1,1", 3, 0},
        {2, "1,2,3", 7, 1},
        {3, "1,", 0, 1},
        {2, "5 x", 7, 5},
        {2, "", 6, 0},
        {2, "   ", 6, 0},
        {3, "1,2", 6, 0},
        {3, "2,3", 5, 0},
        {3, "1,2,", 6, 0},
        {2, "0", 4, 0},
        {2, "1,5", 4, 0},
        {2, "9", 8, 0},
        {1, "-2", 4, 0},
        {2, "1;2", 1002, 0},
        {2, "1/0,2", 1010, 0},
        // Items the expression reader rejects: 1000 + its error value.
        {2, "x", Unreadable, 0},
        {2, "1,,2", Unreadable, 0},
        {2, "(1,2", Unreadable, 0},
    };
    // Unreadable accepts any value above 1000; every other expected value must match exactly.
    auto expect_errval = [](int errval, int expected) {
        if (expected == Unreadable) {
            EXPECT_GT(errval, 1000);
        } else {
            EXPECT_EQ(errval, expected);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " text '" << c.text << "'");
        int errval = -1;
        const char* tail = nullptr;
        const Order order = raster_str2order(c.n, c.text, &tail, &errval);
        expect_errval(errval, c.errval);
        // With error 0 or 7 an order is still returned; otherwise it is empty and tail is set back
        // to the start of the text.
        if (c.errval == 0 || c.errval == 7) {
            ASSERT_EQ(order.size(), static_cast<std::size_t>(c.n + 1));
            if (c.number) {
                EXPECT_EQ(raster_order2number(order), c.number);
            }
        } else {
            EXPECT_TRUE(order.empty());
            EXPECT_EQ(tail, c.text);
        }
        if (c.errval == 0) {
            // Success means the whole text was read.
            EXPECT_EQ(*tail, '\0');
        }
        // The number reader reports the same error values and gives 0 on any error.
        const long number = raster_str2number(c.n, c.text, &tail, &errval);
        expect_errval(errval, c.errval);
        if (c.errval != 0) {
            EXPECT_EQ(number, 0);
        }
    }
    // The tail and error-value pointers may be null.
    EXPECT_EQ(raster_str2order(3, "-3,1,2", nullptr, nullptr), (Order{3, -3, 1, 2}));
    const char* text = "1,2,3";
    const char* tail = nullptr;
    int errval = 0;
    raster_str2order(2, text, &tail, &errval);
    // Reading two axes from "1,2,3" stops at the unused rest ",3".
    EXPECT_STREQ(tail, ",3");
    std::array<long, 2> small{};
    EXPECT_EQ(raster_str2order(small, 2, "2,1", &tail, &errval), nullptr);
    // A buffer of two entries cannot hold an order with three entries: error value 9.
    EXPECT_EQ(errval, 9);
}

TEST(Raster, NormalizationOfTheWorkedExample)
{
    // Normal array 3 x 2, stored in orientation 5: 2 elements on the fast stored axis.
    const std::vector<long> dim{2, 3, 2};
    // Stored element (k1, k2) belongs at normal[k2 + 3 k1]; e.g. stored[3], with k1 = 1 and k2 =
    // 1, goes to normal[4].
    const std::array<float, 6> stored{0, 1, 2, 3, 4, 5}; // element (k1, k2) = k1 + 2 k2
    std::array<float, 6> normal{};
    int errval = -1;
    ASSERT_EQ(raster_normalization(normal.data(), stored.data(), dim, 5, sizeof(float), &errval),
              0);
    EXPECT_EQ(errval, 0);
    for (int k1 = 0; k1 < 2; ++k1)
        for (int k2 = 0; k2 < 3; ++k2) EXPECT_EQ(normal[k2 + 3 * k1], stored[k1 + 2 * k2]);
}

TEST(Raster, NormalizationOfEveryOrientation)
{
    // 2-D with floats, and sizes that cross the copy's tile boundaries.
    for (const std::vector<long>& dim :
         {std::vector<long>{2, 5, 3}, std::vector<long>{2, 70, 130}}) {
        // 70 x 130 makes both extents cross the copy's tile size, and 5 x 3 stays inside it.
        for (long number = 1; number <= 8; ++number) {
            SCOPED_TRACE(testing::Message()
                         << dim[1] << "x" << dim[2] << " orientation " << number);
            check_normalization(dim, raster_number2order(2, number), 4);
        }
    }
    // Large enough for the copy to bypass the cache.
    for (long number : {5, 6, 7, 8}) {
        SCOPED_TRACE(testing::Message() << "1030x1100 orientation " << number);
        check_normalization({2, 1030, 1100}, raster_number2order(2, number), 4);
    }
    // 3-D with every element size path (1, 2, 8 and an odd size).
    for (long number = 1; number <= 48; ++number) {
        SCOPED_TRACE(testing::Message() << "3-D orientation " << number);
        // Element sizes 1, 2 and 8 each take their own copy path; 3 takes the general one.
        for (std::size_t item : {1u, 2u, 3u, 8u})
            check_normalization({3, 4, 3, 5}, raster_number2order(3, number), item);
    }
}

TEST(Raster, NormalizationInPlaceAndOverlapping)
{
    const std::vector<long> dim{2, 4, 3};
    std::vector<float> stored(12);
    std::iota(stored.begin(), stored.end(), 0.0f);
    std::vector<float> expected(12);
    int errval = -1;
    // The out-of-place result serves as the reference for the in-place runs.
    ASSERT_EQ(raster_normalization(expected.data(), stored.data(), dim, 6, 4, &errval), 0);

    std::vector<float> same = stored;
    // Orientation 1 is the identity, so normalizing in place leaves the data untouched.
    ASSERT_EQ(raster_normalization(same.data(), same.data(), dim, 1, 4, &errval), 0);
    EXPECT_EQ(same, stored);
    ASSERT_EQ(raster_normalization(same.data(), same.data(), dim, 6, 4, &errval), 0);
    EXPECT_EQ(same, expected);

    // Destination shifted by one element against the source.
    std::vector<float> shifted(13, -1.0f);
    std::copy(stored.begin(), stored.end(), shifted.begin());
    // Destination one element past the source: the overlap must not corrupt the result.
    ASSERT_EQ(raster_normalization(shifted.data() + 1, shifted.data(), dim, 6, 4, &errval), 0);
    EXPECT_EQ(std::vector<float>(shifted.begin() + 1, shifted.end()), expected);
}

TEST(Raster, NormalizationErrors)
{
    std::array<float, 8> a{}, b{};
    struct Case {
        const char* what;
        std::vector<long> dim;
        long number;
        int errval;
        const char* message;
    };
    // Error value 1 marks bad data dimensions; 2 marks a number or order that fits no
    // configuration.
    const Case cases[] = {
        {"no dimension", {0}, 1, 1, "ERROR: raster_normalization: data_dim no or zero dimension\n"},
        {"dimension count beyond the array", {3, 2, 2}, 1, 1, "no or zero dimension"},
        {"negative size", {2, -2, 4}, 1, 1, "ERROR: raster_order_normalization: data_dim"},
        {"size overflow", {2, 1L << 40, 1L << 40}, 5, 1, "data_dim"},
        {"number without order",
         {2, 2, 4},
         9,
         2,
         "ERROR: raster_normalization: raster_number=9 bad raster configuration\n"},
        {"zero number", {2, 2, 4}, 0, 2, "raster_number=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int errval = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(raster_normalization(b.data(), a.data(), c.dim, c.number, 4, &errval), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errval, c.errval);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // An order that is no permutation of the data's axes would write out of bounds.
    const std::vector<long> dim{2, 2, 4};
    // Repeated axis, axis beyond the data, too few axes, and too many axes.
    for (const Order& bad : {Order{2, 1, 1}, Order{2, 3, 1}, Order{1, 1}, Order{3, 1, 2, 3}}) {
        int errval = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(raster_order_normalization(b.data(), a.data(), dim, bad, 4, &errval), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(errval, 2);
    }
}

TEST(RasterDeathTest, MissingArgumentsEndTheProcess)
{
    std::array<float, 4> a{}, b{};
    const std::vector<long> dim{2, 2, 2};
    const Order order{2, 2, 1};
    // Missing pointers end the process with exit code 255 instead of returning an error.
    EXPECT_EXIT(raster_order_normalization(nullptr, a.data(), dim, order, 4, nullptr),
                testing::ExitedWithCode(255),
                "SEVERE ERROR: raster_order_normalization: Destination pointer missing!");
    EXPECT_EXIT(raster_order_normalization(b.data(), nullptr, dim, order, 4, nullptr),
                testing::ExitedWithCode(255), "Source pointer missing!");
    EXPECT_EXIT(raster_order_normalization(b.data(), a.data(), dim, {}, 4, nullptr),
                testing::ExitedWithCode(255), "Order array  pointer missing!");
    EXPECT_EXIT(raster_normalization(b.data(), a.data(), {}, 5, 4, nullptr),
                testing::ExitedWithCode(255),
                "SEVERE ERROR: raster_normalization: Data dimension pointer missing!");
}

TEST(Raster, TraceLines)
{
    // raster_debug(1) turns on trace lines to stdout; raster_debug(0) turns them off again.
    raster_debug(1);
    const std::vector<long> dim{2, 2, 2};
    std::array<float, 4> a{}, b{};
    testing::internal::CaptureStdout();
    raster_normalization(b.data(), a.data(), dim, 5, 4, nullptr);
    raster_debug(0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The output must begin with the BEGIN line, since rfind at position 0 only matches a prefix.
    EXPECT_EQ(out.rfind(" raster_order_normalization BEGIN\n", 0), 0u) << out;
    EXPECT_NE(out.find(" raster_order_normalization END\n"), std::string::npos) << out;
    testing::internal::CaptureStdout();
    raster_normalization(b.data(), a.data(), dim, 5, 4, nullptr);
    // With tracing off, the same call prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Raster, KovFileInConfigurationFiveReadsNormal)
{
    char tmpl[] = "/tmp/raster_kov_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string name = dir + "/ori5.kov";
    // Normal image 4 x 3 with value x + 10 y; stored in orientation 5 its fast axis runs
    // along normal axis 2 (3 elements): stored (k1, k2) is normal (k2, k1).
    std::array<float, 12> stored{};
    for (int k2 = 0; k2 < 4; ++k2)
        for (int k1 = 0; k1 < 3; ++k1) stored[k1 + 3 * k2] = float(k2 + 10 * k1);
    const long dim[] = {2, 4, 3};
    int err = 0, status = 0;
    int stream = kov_open_data_file(name.c_str(), "new", &err, &status);
    ASSERT_GE(stream, 0);
    // The argument 5 writes the data in raster configuration 5, which the header then records.
    ASSERT_EQ(kov_write_data_raw(stream, 1, 1, dim, stored.data(), FloatValue, 0, kov_byteorder(),
                                 5, &err, &status),
              1);
    kov_close_data_file(stream, &err, &status);

    stream = kov_open_data_file(name.c_str(), "old", &err, &status);
    ASSERT_GE(stream, 0);
    long configuration = 0;
    ASSERT_EQ(kov_read_header_long(stream, 1, 1, "DataRasterConfiguration", &configuration, &err,
                                   &status),
              1);
    EXPECT_EQ(configuration, 5);
    std::array<float, 12> normal{};
    // Zero extents and a caller buffer with its size go in; the read fills the dimensions and, as
    // asserted below, uses the given buffer.
    long rdim[] = {2, 0, 0};
    long* pdim = rdim;
    std::size_t size = sizeof(normal);
    void* data = normal.data();
    ASSERT_EQ(kov_read_data(stream, 1, 1, &pdim, &size, &data, MFloat, &err, &status), 1);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(data, normal.data());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(normal[x + 4 * y], float(x + 10 * y));
    kov_close_data_file(stream, &err, &status);
    // Library state is released before the temporary directory is removed.
    kov_free_all();
    std::filesystem::remove_all(dir);

    // The library's own name for the reordering gives the same.
    std::array<float, 12> again{};
    // kov_raster_normalization takes a plain dimension array and must give the same normal image
    // as reading the file.
    EXPECT_EQ(kov_raster_normalization(again.data(), stored.data(), dim, 5, sizeof(float)), 0);
    EXPECT_EQ(again, normal);
    // The kov_-prefixed multiplication and inversion follow the same rule: 6 times its inverse 7
    // is 1.
    EXPECT_EQ(kov_raster_multiplication(6, kov_raster_inversion(6)), 1);
}
