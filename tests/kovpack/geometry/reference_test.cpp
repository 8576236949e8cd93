/*
 * Tests the reference-system helpers. They check name and number conversions for systems,
 * protocols and axis types, and how reference_offps turns header values and their set flags into
 * an offset and pixel size per system. They also check the index, offset, user-system, binning,
 * axis-reversal and rounding macros. Most tests trace a small set of header values through both
 * the macros and reference_offps and expect the two to agree.
 */
#include "reference.h"

#include <gtest/gtest.h>

#include <string>

TEST(Reference, NamesAndNumbersRoundTrip)
{
    const char* refs[] = {"<unknown>", "Array",  "Image",   "Center", "Region",
                          "Real",      "Normal", "Tangens", "Morv",   "<unknown>"};
    // System numbers run 1 to 8; both 0 and 9, just outside that range, give "<unknown>".
    for (long n = 0; n <= 9; ++n) EXPECT_STREQ(reftostr(n), refs[n]) << n;
    EXPECT_STREQ(reftostr(-1), "<unknown>");

    const char* keywords[] = {"array", "image",  "center",  "region",
                              "real",  "normal", "tangens", "morv"};
    // strtoref takes only the lower-case keywords, unlike strtopro and strtoaxis, which ignore
    // case.
    for (long n = 1; n <= 8; ++n) EXPECT_EQ(strtoref(keywords[n - 1]), n);
    EXPECT_EQ(strtoref("Array"), 0); // the option scanner lower-cases first
    // A prefix is not accepted, and 0 is the not-found result.
    EXPECT_EQ(strtoref("arr"), 0);
    EXPECT_EQ(strtoref(""), 0);

    EXPECT_STREQ(protostr(IO_ProMorv), "Morv");
    EXPECT_STREQ(protostr(IO_ProWaxs), "Waxs");
    EXPECT_STREQ(protostr(3), "<unknown>");
    EXPECT_STREQ(protostr(0), "<unknown>");
    EXPECT_STREQ(axistostr(IO_AxisTypeDistance), "Distance");
    EXPECT_STREQ(axistostr(IO_AxisTypeAngle), "Angle");
    EXPECT_STREQ(axistostr(IO_AxisTypeNumerator), "Numerator");
    EXPECT_STREQ(axistostr(4), "<unknown>");

    // Protocol numbers 1 and 2 and axis numbers 1 to 3 survive a trip through their names.
    for (long n = 1; n <= 2; ++n) EXPECT_EQ(strtopro(protostr(n)), n);
    for (long n = 1; n <= 3; ++n) EXPECT_EQ(strtoaxis(axistostr(n)), n);
}

TEST(Reference, NameParsingIgnoresCaseButNotLength)
{
    struct Case {
        const char* text;
        long pro, axis;
    };
    // Only exact whole words match, so a trailing space, an extra letter, a prefix or the
    // "<unknown>" text itself all give 0.
    const Case cases[] = {
        {"WAXS", IO_ProWaxs, 0},
        {"mOrV", IO_ProMorv, 0},
        {"angle", 0, IO_AxisTypeAngle},
        {"NUMERATOR", 0, 3},
        {"Waxs ", 0, 0},
        {"Morvx", 0, 0},
        {"", 0, 0},
        {"<unknown>", 0, 0},
        {"Dist", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strtopro(c.text), c.pro);
        EXPECT_EQ(strtoaxis(c.text), c.axis);
    }
    // A long text sharing a prefix must not match.
    EXPECT_EQ(strtoaxis("Distance" + std::string(300, 'x')), 0);
}

namespace {
// Sets every value and every flag, so each system has what it needs; the cases below trace these
// numbers.
RefAxisValues all_set()
{
    RefAxisValues v;
    v.O = 10.0f;
    v.C = 4.0f;
    v.B = 2.0f;
    v.P = 1e-4f;
    v.S = 2.0f;
    v.W = 1e-10f;
    v.OI = v.CI = v.PI = v.SI = v.WI = true;
    return v;
}
} // namespace

TEST(Reference, OffsetAndPixelSizePerSystem)
{
    const RefAxisValues v = all_set();
    struct Case {
        long sys;
        float off, ps;
    };
    // Off adds 0.5 to O, and center systems also subtract C: 10 - 4 + 0.5 = 6.5. Ps is 1 pixel, B,
    // P, or P/S = 1e-4 / 2 = 5e-5.
    const Case cases[] = {
        {IO_Array, 0.5f, 1.0f},
        {IO_Image, 10.5f, 1.0f},
        {IO_Center, 6.5f, 1.0f},
        {IO_Region, 10.5f, 2.0f},
        {IO_Real, 10.5f, 1e-4f},
        {IO_Normal, 6.5f, 1e-4f},
        {IO_Tangens, 6.5f, 5e-5f},
        // (P / S) x (1 nm / W) = 5e-5 x 10
        {IO_Morv, 6.5f, 5e-4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(reftostr(c.sys));
        // The -7 sentinels show whether the call wrote the result.
        RefOffPs r{-7, -7};
        ASSERT_EQ(reference_offps(c.sys, v, &r), RefOk);
        EXPECT_FLOAT_EQ(r.Off, c.off);
        EXPECT_FLOAT_EQ(r.Ps, c.ps);
    }
}

TEST(Reference, MissingValuesAndUnknownSystemsLeaveResultUntouched)
{
    // Which flags each system needs: O C P S W.
    struct Case {
        long sys;
        bool needs[5];
    };
    // The flag order O C P S W matches the flags array below, so k indexes both. There is no flag
    // for B, so Region needs only O.
    const Case cases[] = {
        {IO_Array, {false, false, false, false, false}},
        {IO_Image, {true, false, false, false, false}},
        {IO_Center, {true, true, false, false, false}},
        {IO_Region, {true, false, false, false, false}},
        {IO_Real, {true, false, true, false, false}},
        {IO_Normal, {true, true, true, false, false}},
        {IO_Tangens, {true, true, true, true, false}},
        {IO_Morv, {true, true, true, true, true}},
    };
    for (const Case& c : cases) {
        for (int k = 0; k < 5; ++k) {
            SCOPED_TRACE(std::string(reftostr(c.sys)) + " without value " + std::to_string(k));
            RefAxisValues v = all_set();
            bool* flags[] = {&v.OI, &v.CI, &v.PI, &v.SI, &v.WI};
            *flags[k] = false;
            RefOffPs r{-7, -7};
            EXPECT_EQ(reference_offps(c.sys, v, &r), c.needs[k] ? RefMissingValues : RefOk);
            // On a missing value the result must stay at its sentinels; when the value isn't
            // needed, only the status is checked.
            if (c.needs[k]) {
                EXPECT_EQ(r.Off, -7);
                EXPECT_EQ(r.Ps, -7);
            }
        }
    }
    // An empty header still works in the array system.
    RefOffPs r{-7, -7};
    // A default header has no flags set, yet Array needs none, so it still gives 0.5 and 1.
    EXPECT_EQ(reference_offps(IO_Array, RefAxisValues{}, &r), RefOk);
    EXPECT_EQ(r.Off, 0.5f);
    EXPECT_EQ(r.Ps, 1.0f);

    // 0 and 9 sit on either side of the valid range 1 to 8.
    for (long sys : {0L, 9L, -1L, 1000L}) {
        RefOffPs u{-7, -7};
        EXPECT_EQ(reference_offps(sys, all_set(), &u), RefUnknownSystem) << sys;
        EXPECT_EQ(u.Off, -7);
    }
}

TEST(Reference, LowerBorderOfFirstPixelAtZeroWithoutOffset)
{
    // With O at 0, the first pixel's lower border lands at world 0 whatever pixel size B gives
    // Region.
    RefAxisValues v; // Offset 0, set
    v.OI = true;
    v.B = 3.0f;
    for (long sys : {IO_Array, IO_Image, IO_Region}) {
        RefOffPs r{};
        ASSERT_EQ(reference_offps(sys, v, &r), RefOk);
        EXPECT_EQ(WORLD(LOWERBORDER, r.Off, r.Ps), 0.0f) << reftostr(sys);
    }
}

TEST(Reference, IndexConversionsRoundTrip)
{
    // Conversions that multiply by the small P lose float precision, so those round trips get a
    // 1e-3 tolerance instead of FLOAT_EQ.
    const float O = 12.0f, P = 7.5e-5f, C = 300.25f, S = 1.5f, W = 1.2e-10f;
    for (float I : {-0.5f, 0.0f, 17.25f, 1023.5f}) {
        SCOPED_TRACE(I);
        EXPECT_FLOAT_EQ(A2INDEX(INDEX2A(I)), I);
        EXPECT_FLOAT_EQ(I2INDEX(INDEX2I(I, O), O), I);
        EXPECT_FLOAT_EQ(C2INDEX(INDEX2C(I, O, C), O, C), I);
        EXPECT_NEAR(R2INDEX(INDEX2R(I, O, P), O, P), I, 1e-3);
        EXPECT_NEAR(N2INDEX(INDEX2N(I, O, P, C), O, P, C), I, 1e-3);
        EXPECT_NEAR(T2INDEX(INDEX2T(I, O, P, C, S), O, P, C, S), I, 1e-3);
        EXPECT_NEAR(M2INDEX(INDEX2M(I, O, P, C, S, W), O, P, C, S, W), I, 1e-3);
    }
    // Each index conversion is the world coordinate of its reference system.
    RefAxisValues v = all_set();
    RefOffPs r{};
    ASSERT_EQ(reference_offps(IO_Morv, v, &r), RefOk);
    // WORLD with reference_offps results must equal the matching INDEX2 macro, so the two stay
    // consistent.
    EXPECT_FLOAT_EQ(WORLD(3.0f, r.Off, r.Ps), INDEX2M(3.0f, v.O, v.P, v.C, v.S, v.W));
    ASSERT_EQ(reference_offps(IO_Tangens, v, &r), RefOk);
    EXPECT_FLOAT_EQ(WORLD(3.0f, r.Off, r.Ps), INDEX2T(3.0f, v.O, v.P, v.C, v.S));
    ASSERT_EQ(reference_offps(IO_Center, v, &r), RefOk);
    EXPECT_FLOAT_EQ(WORLD(3.0f, r.Off, r.Ps), INDEX2C(3.0f, v.O, v.C));
}

TEST(Reference, OffsetOperationsPutFirstBorderAtTheWorldCoordinate)
{
    // Each OFFSET macro gives the offset that puts LOWERBORDER at world w. Morv gets a looser 1e-9
    // tolerance because it divides by the small W.
    const double P = 1e-4, C = 50.0, S = 2.0, W = 1.5e-10;
    for (double w : {0.0, 0.0125, -3.5}) {
        SCOPED_TRACE(w);
        EXPECT_NEAR(INDEX2I(double(LOWERBORDER), I2OFFSET(w)), w, 1e-12);
        EXPECT_NEAR(INDEX2C(double(LOWERBORDER), C2OFFSET(w, C), C), w, 1e-12);
        EXPECT_NEAR(INDEX2R(double(LOWERBORDER), R2OFFSET(w, P), P), w, 1e-12);
        EXPECT_NEAR(INDEX2N(double(LOWERBORDER), N2OFFSET(w, P, C), P, C), w, 1e-12);
        EXPECT_NEAR(INDEX2T(double(LOWERBORDER), T2OFFSET(w, P, C, S), P, C, S), w, 1e-12);
        EXPECT_NEAR(INDEX2M(double(LOWERBORDER), M2OFFSET(w, P, C, S, W), P, C, S, W), w, 1e-9);
    }
    // Pixel sizes expressed in a system convert back to metres.
    EXPECT_DOUBLE_EQ(R2PSIZE(PSIZE2R(P)), P);
    EXPECT_DOUBLE_EQ(N2PSIZE(PSIZE2N(P)), P);
    EXPECT_DOUBLE_EQ(T2PSIZE(PSIZE2T(P, S), S), P);
    EXPECT_DOUBLE_EQ(M2PSIZE(PSIZE2M(P, S, W), S, W), P);
    EXPECT_DOUBLE_EQ(M2N(N2M(0.25, S, W), S, W), 0.25);
    EXPECT_DOUBLE_EQ(CENTER2R(R2CENTER(0.03, P), P), 0.03);
    // 1e-10 gives 10, the reciprocal taken per nanometre.
    EXPECT_DOUBLE_EQ(WAVENUMBER(1e-10), 10.0);
}

TEST(Reference, UserSystemConversionsRoundTrip)
{
    const float ROff = 10.5f, RPs = 1.0f, UOff = -3.5f, UPs = 2e-4f;
    // Index 2 of the image in both systems.
    const float xr = WORLD(2.0f, ROff, RPs), xu = WORLD(2.0f, UOff, UPs);
    EXPECT_FLOAT_EQ(REF2USER(xr, ROff, RPs, UOff, UPs), xu);
    EXPECT_FLOAT_EQ(USER2REF(xu, ROff, RPs, UOff, UPs), xr);
    // A step of 5 reference units of size 1 equals 5 x 2e-4 = 1e-3 user units.
    EXPECT_FLOAT_EQ(DREF2DUSER(5.0f, RPs, UPs), 1e-3f);
    EXPECT_FLOAT_EQ(DUSER2DREF(1e-3f, RPs, UPs), 5.0f);
}

TEST(Reference, BinningKeepsWorldCoordinates)
{
    struct Case {
        long bin;
        long eff;
    };
    // A bin of 0 or below acts as 1.
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{0, 1}, Case{-4, 1}}) {
        SCOPED_TRACE(c.bin);
        RefAxisValues v = all_set();
        v.O = 12.0f; // multiples keep the binned values exact
        v.C = 30.0f;
        RefAxisValues b = v;
        // AREBIN divides O and C by the bin and multiplies B and P by it.
        AREBIN(b.O, b.B, b.P, b.C, c.bin);
        EXPECT_FLOAT_EQ(b.O, v.O / c.eff);
        EXPECT_FLOAT_EQ(b.B, v.B * c.eff);
        EXPECT_FLOAT_EQ(b.P, v.P * c.eff);
        EXPECT_FLOAT_EQ(b.C, v.C / c.eff);
        for (long sys = IO_Array + 1; sys <= IO_Morv; ++sys) {
            if (sys == IO_Image || sys == IO_Center) continue; // counted in image pixels
            SCOPED_TRACE(reftostr(sys));
            RefOffPs u{}, r{};
            ASSERT_EQ(reference_offps(sys, v, &u), RefOk);
            ASSERT_EQ(reference_offps(sys, b, &r), RefOk);
            // Upper border of binned pixel 4 = upper border of unbinned pixel 5 eff - 1.
            const float binned = WORLD(4.5f, r.Off, r.Ps);
            // For eff 3, binned pixel 4 covers raw pixels 12 to 14, whose upper border is 14.5.
            // The tolerance is relative because Ps ranges from 1e-4 to 2.
            const float unbinned = WORLD(5.0f * c.eff - 0.5f, u.Off, u.Ps);
            EXPECT_NEAR(binned, unbinned, 1e-5f * std::fabs(unbinned));
        }
    }
}

TEST(Reference, AxisReversalHelpers)
{
    // SETCTRDEF gives half the size.
    EXPECT_EQ(SETCTRDEF(4.0f), 2.0f); // middle of [0, 4]
    EXPECT_EQ(SETCTRDEF(1.0f), 0.5f);
    // RASREG multiplies the bin by the size.
    EXPECT_EQ(RASREG(2.0f, 512.0f), 1024.0f);
    // 100 pixels at offset 10 inside a region of 240 raw pixels binned by 2:
    // 120 pixels wide, so the reversed axis starts at 120 - 110.
    EXPECT_EQ(OSWAP2(240.0f, 2.0f, 10.0f, 100.0f), 10.0f);
    EXPECT_EQ(CSWAP(30.0f, 10.0f, 100.0f), 90.0f);
    // Applying CSWAP twice gives back the first value.
    EXPECT_EQ(CSWAP(CSWAP(30.0f, 10.0f, 100.0f), 10.0f, 100.0f), 30.0f);
    EXPECT_EQ(CSWAP2(0.0f, 30.0f, 10.0f, 100.0f), 80.0f);
}

TEST(Reference, RoundingExcludesTouchingPixels)
{
    struct Case {
        double lo, hi;
        double fmin, fmax;
    };
    // Pixel n spans n - 0.5 to n + 0.5. ROUND1 gives the first pixel reaching past lo and ROUND3
    // the last reaching below hi, so a pixel that only touches a bound is left out.
    const Case cases[] = {
        {19.8, 29.5, 20, 29}, // pixel 30 only touches 29.5
        {19.5, 29.8, 20, 30}, // pixel 19 only touches 19.5
        {-0.5, 99.5, 0, 99},
        {3.2, 3.4, 3, 3}, // inside one pixel
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ROUND1(c.lo), c.fmin) << c.lo;
        EXPECT_EQ(ROUND3(c.hi), c.fmax) << c.hi;
    }
}
