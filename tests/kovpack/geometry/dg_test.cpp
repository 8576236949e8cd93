#include "dg.h"

#include "raster.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Used for the angles in the tilt and rotation tests and the 45 degree print check.
constexpr double Pi = std::numbers::pi;

// Everything a FILE* receives, as text.
template <class F> std::string printed(F&& print)
{
    // open_memstream collects everything written to the FILE*. buffer and size are valid only
    // after fclose, so the text is copied out only then and the buffer is freed.
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    print(out);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// A set as its text line, for whole-set comparisons with a readable difference.
std::string line_of(const dg_params& p)
{
    // The third argument 0 prints only the 27 values, with "-" for unset fields, and no DGPARAMS
    // header line.
    return printed([&](std::FILE* out) { dg_pr_params_line(out, &p, 0); });
}

// A detector image with geometry values from a header: orientation 1, 6 x 4 pixels.
dg_params header_set()
{
    // Start from the defaults so that every field not set here stays unset. Orientation and
    // projection therefore remain unset here.
    dg_params p;
    dg_init_params(&p);
    p.dim1 = {6, 1};
    p.dim2 = {4, 1};
    p.off1 = {10, 1};
    p.off2 = {-3, 1};
    p.bis1 = {2, 1};
    p.bis2 = {1, 1};
    p.pix1 = {1e-4, 1};
    p.pix2 = {2e-4, 1};
    p.cen1 = {12.5, 1};
    p.cen2 = {1.25, 1};
    p.dis = {0.5, 1};
    p.wvl = {1e-10, 1};
    // axis2 gets type 2 so that a swap of axes (orientation 5) visibly moves it into axis1.
    p.axis2 = {2, 1};
    return p;
}

// Compares values within tol and flags exactly.
void expect_same_set(const dg_params& a, const dg_params& b, double tol)
{
    // The six integer fields must match exactly; the 21 double fields within a relative tolerance.
    EXPECT_EQ(a.pro.V, b.pro.V);
    EXPECT_EQ(a.ori.V, b.ori.V);
    EXPECT_EQ(a.axis1.V, b.axis1.V);
    EXPECT_EQ(a.axis2.V, b.axis2.V);
    EXPECT_EQ(a.dim1.V, b.dim1.V);
    EXPECT_EQ(a.dim2.V, b.dim2.V);
    const std::array<std::pair<const dg_double*, const dg_double*>, 21> values{{
        {&a.off1, &b.off1},   {&a.off2, &b.off2}, {&a.bis1, &b.bis1},   {&a.bis2, &b.bis2},
        {&a.ras1, &b.ras1},   {&a.ras2, &b.ras2}, {&a.pix1, &b.pix1},   {&a.pix2, &b.pix2},
        {&a.cen1, &b.cen1},   {&a.cen2, &b.cen2}, {&a.dis, &b.dis},     {&a.rot1, &b.rot1},
        {&a.rot2, &b.rot2},   {&a.rot3, &b.rot3}, {&a.wvl, &b.wvl},     {&a.bcen1, &b.bcen1},
        {&a.bcen2, &b.bcen2}, {&a.bdis, &b.bdis}, {&a.tilt1, &b.tilt1}, {&a.tilt2, &b.tilt2},
        {&a.tilt3, &b.tilt3},
    }};
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The tolerance grows with the value: with tol 1e-9, a value of 2048 may differ by
        // 2.048e-6, and any value up to 1 by 1e-9.
        EXPECT_NEAR(values[i].first->V, values[i].second->V,
                    tol * std::max(1.0, std::fabs(values[i].second->V)))
            << "double field " << i;
    }
    // Flags: the "-" positions of the text lines agree.
    std::istringstream la(line_of(a)), lb(line_of(b));
    std::string ta, tb;
    // Compared only as set or unset, so a flag of 1 and a flag of -1 count as equal.
    for (int i = 0; i < 27; ++i) {
        la >> ta;
        lb >> tb;
        EXPECT_EQ(ta == "-", tb == "-") << "flag of field " << i;
    }
}

dg_params transformed(const dg_params& in, long ori, int rot = 1)
{
    dg_params out;
    // Starts at -1 so the check below proves that dg_tf_params wrote DG_SUCCESS.
    int err = -1;
    EXPECT_NE(dg_tf_params(&out, &in, ori, rot, &err), nullptr);
    EXPECT_EQ(err, DG_SUCCESS);
    return out;
}

// Restores the process-wide debug switches.
struct PinDebug {
    // The member initialiser runs before the constructor body, so the old switches are saved
    // before the new ones are set.
    int saved = dg_debug();
    explicit PinDebug(int debug) { dg_debug_set(debug); }
    ~PinDebug() { dg_debug_set(saved); }
};

} // namespace

TEST(Dg, InitParamsSetsDefaultsAndClearsFlags)
{
    dg_params p;
    // Junk values and flags beforehand show that init overwrites every field rather than relying
    // on zeroed memory.
    p.dim1 = {77, -1};
    p.tilt3 = {5, 1};
    ASSERT_EQ(dg_init_params(&p), &p);
    std::string unset;
    for (int i = 0; i < 27; ++i) unset += "- ";
    EXPECT_EQ(line_of(p), unset);
    EXPECT_EQ(p.pro.V, 1);
    EXPECT_EQ(p.ori.V, 1);
    EXPECT_EQ(p.axis1.V, 1);
    EXPECT_EQ(p.dim1.V, 0);
    // dim1 defaults to 0 but dim2 to 1.
    EXPECT_EQ(p.dim2.V, 1);
    EXPECT_EQ(p.tilt3.V, 0.0);
    for (double v : {p.bis1.V, p.bis2.V, p.pix1.V, p.pix2.V, p.dis.V, p.wvl.V, p.bdis.V})
        EXPECT_EQ(v, 1.0);
    for (double v : {p.off1.V, p.ras2.V, p.cen1.V, p.rot2.V, p.bcen2.V, p.tilt1.V})
        EXPECT_EQ(v, 0.0);
    // Every entry point returns null when given null.
    EXPECT_EQ(dg_init_params(nullptr), nullptr);
    EXPECT_EQ(dg_init(nullptr), nullptr);
    EXPECT_EQ(dg_new(nullptr), nullptr);
    std::unique_ptr<dg_params> fresh = dg_new();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(line_of(*fresh), line_of(p));
    // dg_free returns null once it has taken ownership.
    EXPECT_EQ(dg_free(std::move(fresh)), nullptr);
    dg_params copy;
    EXPECT_EQ(dg_cp_params(&copy, nullptr), nullptr);
    EXPECT_EQ(dg_cp_params(nullptr, &p), nullptr);
}

TEST(Dg, ErrvalTextsAreCutToTheBuffer)
{
    struct Case {
        int errval;
        const char* text;
    };
    // Values past the last known error (16) and negative values both give the generic text.
    const Case cases[] = {{0, "success"},
                          {1, "NULL pointer"},
                          {2, "invalid projection"},
                          {9, "beam center calculation error"},
                          {14, "array size too small"},
                          {15, "raster error"},
                          {16, "error value"},
                          {-1, "error value"}};
    for (const Case& c : cases) {
        std::array<char, 64> buffer{};
        EXPECT_STREQ(dg_errval2str(buffer, c.errval), c.text);
        EXPECT_EQ(dg_errval2str(c.errval), c.text);
    }
    std::array<char, 5> small{'x', 'x', 'x', 'x', 'x'};
    // A 5-byte buffer holds four characters and the terminator, so "invalid projection" is cut to
    // "inva".
    EXPECT_STREQ(dg_errval2str(small, 2), "inva");
    EXPECT_EQ(dg_errval2str(std::span<char>{}, 2), nullptr);
}

TEST(Dg, PrParamsPrintsOneMarkedLinePerField)
{
    dg_params p;
    dg_init_params(&p);
    // A flag of -1 is also shown as set, with an X.
    p.pro = {2, -1};
    p.dim1 = {100, 1};
    p.pix2 = {5e-5, 1};
    p.tilt2 = {Pi / 4, 1};
    const std::string text = printed([&](std::FILE* out) { dg_pr_params(out, &p); });
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 27u);
    // Each line has the set marker, the name, the value right-aligned to ten characters and a
    // description. Angles also show degrees, e.g. tilt2 π/4 prints 45 deg.
    EXPECT_EQ(lines[0], "  X pro       =          2 : projection type (1,2)");
    EXPECT_EQ(lines[1], "    ori       =          1 : orientation number (1-16)");
    EXPECT_EQ(lines[3], "    axis2     =          1 : type of axis 2 (1,2,3)");
    EXPECT_EQ(lines[4], "  X dim1      =        100 : dimension 1 of 2d array");
    EXPECT_EQ(lines[13], "  X pix2      =      5e-05 : pixel size 2 [m]");
    EXPECT_EQ(lines[15], "    cen2      =          0 : PONI 2 (point of normal incidence)");
    EXPECT_EQ(lines[17], "    rot1      =          0 : detector rotation 1 [rad] (         0 deg)");
    EXPECT_EQ(lines[23], "    bdis      =          1 : distance sample-bcen [m]");
    EXPECT_EQ(lines[25], "  X tilt2      =   0.785398 : detector tilt 2 [rad] (        45 deg)");
}

TEST(Dg, TextFormReadsBackToTheSameSet)
{
    dg_params p = header_set();
    p.ori = {6, 1};
    p.rot1 = {0.125, 1};
    p.ras2 = {2048, -1};
    p.bcen2 = {-7.5, 1};
    // With 1 the DGPARAMS header line comes first and is split off below.
    const std::string text = printed([&](std::FILE* out) { dg_pr_params_line(out, &p, 1); });
    ASSERT_EQ(text.rfind(std::string(DGPARAMS) + "\n", 0), 0u);
    const std::string line = text.substr(std::string(DGPARAMS).size() + 1);
    // pro and axis1 are unset in header_set and print as "-". ori, axis2, the dimensions, off1,
    // off2 and bis1 follow in field order.
    EXPECT_EQ(line.substr(0, 20), "- 6 - 2 6 4 10 -3 2 ");
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    ASSERT_EQ(words.size(), 27u);
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    int err = -1;
    dg_params back;
    // The null that ends argv is passed along as part of the span; the span length is the 28
    // entries.
    ASSERT_EQ(dg_rd_params(&back, argv, &err), &back);
    EXPECT_EQ(err, 0);
    p.ras2.I = 1; // read values are flagged 1
    EXPECT_EQ(line_of(back), line_of(p));
}

TEST(Dg, RdParamsReadsKeywordsAndExpressions)
{
    {
        // "-" leaves ori unset, and "angle" sets axis1 to 2. axis2 is left unset because it
        // follows no given word.
        const char* argv[] = {"waxs", "-", "angle", nullptr};
        int err = -1;
        std::unique_ptr<dg_params> p = dg_rd_params(argv, &err);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(p->pro.V, 2);
        EXPECT_EQ(p->pro.I, 1);
        EXPECT_EQ(p->ori.V, 1);
        EXPECT_EQ(p->ori.I, 0);
        EXPECT_EQ(p->axis1.V, 2);
        EXPECT_EQ(p->axis1.I, 1);
        EXPECT_EQ(p->axis2.I, 0);
    }
    struct Case {
        const char* pro;
        int v;
    };
    // Keywords and expressions both select a projection: "1+1" evaluates to 2.
    for (const Case& c : {Case{"MORV", 1}, Case{"m", 1}, Case{"No", 1}, Case{"SP", 2},
                          Case{"ewa", 2}, Case{"1+1", 2}}) {
        const char* argv[] = {c.pro};
        int err = -1;
        dg_params p;
        ASSERT_NE(dg_rd_params(&p, argv, &err), nullptr) << c.pro;
        EXPECT_EQ(p.pro.V, c.v) << c.pro;
    }
    // Orientation as a list of axes, dimensions and values as expressions; the list may end
    // with the span instead of an absent entry.
    const char* argv[] = {".", "2,-1,3", "Numerator", "...", "2*3", "7", "-1.5", "0.5*4"};
    int err = -1;
    dg_params p;
    ASSERT_NE(dg_rd_params(&p, argv, &err), nullptr);
    EXPECT_EQ(p.pro.I, 0);
    EXPECT_EQ(p.ori.V, 6);
    EXPECT_EQ(p.axis1.V, 3);
    EXPECT_EQ(p.axis2.I, 0);
    EXPECT_EQ(p.dim1.V, 6);
    EXPECT_EQ(p.dim2.V, 7);
    EXPECT_DOUBLE_EQ(p.off1.V, -1.5);
    EXPECT_DOUBLE_EQ(p.off2.V, 2.0);
    EXPECT_EQ(p.bis1.I, 0);
}

TEST(Dg, RdParamsFailsOnUnreadableText)
{
    const char* bad_dim[] = {"1", "1", "1", "1", "six", nullptr};
    const char* bad_ori[] = {"1", "1,1,2", nullptr};
    const char* bad_pro[] = {"saxophone", nullptr};
    // The unary + turns each array into a pointer so all three share one element type. n counts up
    // to the null, which is then left out of the span.
    for (const auto* argv : {+bad_dim, +bad_ori, +bad_pro}) {
        std::size_t n = 0;
        while (argv[n]) ++n;
        dg_params p = header_set();
        const std::string before = line_of(p);
        int err = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dg_rd_params(&p, std::span<const char* const>(argv, n), &err), nullptr);
        testing::internal::GetCapturedStderr();
        EXPECT_NE(err, 0);
        // Every case starts from header_set, so an unchanged line proves that a failed read did
        // not keep any partial result.
        EXPECT_EQ(line_of(p), before); // nothing of a failed read is kept
    }
    int err = 0;
    const char* argv[] = {"1"};
    EXPECT_EQ(dg_rd_params(nullptr, argv, &err), nullptr);
    EXPECT_EQ(err, DG_NULL_POINTER);
}

TEST(Dg, DebugSwitchesAndTheirTexts)
{
    {
        // 0x68 = 0x40 + 0x20 + 0x08, which by the usage text below means dgraster, dgdebug and
        // showdata. The level bits 0x6 are clear, so the level is 0.
        PinDebug pin(0x68);
        EXPECT_EQ(dg_debug(), 0x68);
        EXPECT_EQ(dg_level(), 0);
        const std::string text = printed([](std::FILE* out) { fprint_debug(out); });
        EXPECT_EQ(text, "debug      = 0x68\nverbose    = 0\nlevel      = 0\nshowdata   = 1\n"
                        "showtemp   = 0\ndgdebug    = 1\ndgraster   = 1\n");
    }
    {
        PinDebug pin(0x7);
        // 0x7 sets verbose (0x1) and both level bits: (0x7 & 0x6) >> 1 = 3.
        EXPECT_EQ(dg_level(), 3);
    }
    EXPECT_STREQ(dg_usage2str(), "verbose:0x1,level:0x6,showdata:0x8,showtemp:0x10,dgdebug:0x20,"
                                 "dgraster:0x40");
    EXPECT_NE(std::string(dg_version()).find("dg"), std::string::npos);
}

TEST(Dg, TfParamsCompletesAnUntiltedDetector)
{
    const dg_params in = header_set();
    // Output orientation 0 keeps the input orientation, which is unset in header_set and comes out
    // as 1 with its flag set.
    const dg_params out = transformed(in, 0);
    EXPECT_EQ(out.ori.V, 1);
    EXPECT_EQ(out.ori.I, 1);
    // With no rotation the beam distance and centre are the PONI values (dis 0.5, cen 12.5, 1.25).
    // tilt1 comes out as -π/2 with the other tilts 0.
    EXPECT_DOUBLE_EQ(out.bdis.V, 0.5);
    EXPECT_DOUBLE_EQ(out.bcen1.V, 12.5);
    EXPECT_DOUBLE_EQ(out.bcen2.V, 1.25);
    EXPECT_NEAR(out.tilt1.V, -Pi / 2, 1e-15);
    EXPECT_EQ(out.tilt2.V, 0.0);
    EXPECT_EQ(out.tilt3.V, 0.0);
    for (const dg_double* v : {&out.rot1, &out.rot2, &out.rot3, &out.tilt1, &out.tilt2, &out.tilt3,
                               &out.bdis, &out.bcen1, &out.bcen2}) {
        // The derived angles and beam values keep flag 0, because nothing about the rotation was
        // given.
        EXPECT_EQ(v->I, 0);
        if (v == &out.rot1 || v == &out.rot2 || v == &out.rot3) {
            EXPECT_EQ(v->V, 0.0);
        }
    }
    // Nothing else moves.
    EXPECT_EQ(out.cen1.I, 1);
    EXPECT_DOUBLE_EQ(out.off1.V, 10.0);
    EXPECT_EQ(out.dim1.V, 6);
}

TEST(Dg, TfParamsExpressesGivenRotationsAsTilts)
{
    struct Case {
        const char* what;
        std::array<double, 3> rot, tilt;
    };
    // Each rotation given alone maps to its tilt triple: rot2 needs no tilt1, while rot1 and rot3
    // come with tilt1 = -π/2.
    const Case cases[] = {
        {"rot1", {0.1, 0, 0}, {-Pi / 2, 0.1, 0}},
        {"rot2", {0, 0.1, 0}, {0, 0.1, 0}},
        {"rot3", {0, 0, 0.1}, {-Pi / 2, 0, 0.1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dg_params in = header_set();
        dg_double* rots[] = {&in.rot1, &in.rot2, &in.rot3};
        for (int i = 0; i < 3; ++i)
            if (c.rot[i] != 0) *rots[i] = {c.rot[i], -1};
        const dg_params out = transformed(in, 0);
        const std::array<const dg_double*, 6> angles{&out.rot1,  &out.rot2,  &out.rot3,
                                                     &out.tilt1, &out.tilt2, &out.tilt3};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(angles[i]->V, c.rot[i], 1e-12);
            EXPECT_NEAR(angles[i + 3]->V, c.tilt[i], 1e-12);
        }
        for (const dg_double* a : angles) EXPECT_EQ(a->I, 1);
    }
    // rot1 turns the detector about axis 1: the beam centre moves along axis 2.
    dg_params in = header_set();
    in.rot1 = {0.1, 1};
    const dg_params out = transformed(in, 0);
    // The beam distance is 0.5 / cos 0.1 ≈ 0.5025. The centre shifts by 0.5 * tan 0.1 / 2e-4 ≈
    // 250.8 pixels of axis 2, giving ≈ -249.6, while bcen1 stays at 12.5.
    EXPECT_NEAR(out.bdis.V, 0.5 / std::cos(0.1), 1e-12);
    EXPECT_NEAR(out.bcen2.V, 1.25 - 0.5 * std::tan(0.1) / 2e-4, 1e-9);
    EXPECT_NEAR(out.bcen1.V, 12.5, 1e-9);
    EXPECT_EQ(out.bdis.I, 1);
    EXPECT_EQ(out.bcen2.I, 1);
    // Tilts given alone set the orientation, rotations win over tilts.
    dg_params tilted = header_set();
    tilted.tilt2 = {0.1, 1};
    // tilt1 0 with tilt2 0.1 gives rot2 0.1. Once rot2 0.3 is also given, it overrides the tilts.
    tilted.tilt1 = {0, 1};
    EXPECT_NEAR(transformed(tilted, 0).rot2.V, 0.1, 1e-12);
    tilted.rot2 = {0.3, 1};
    EXPECT_NEAR(transformed(tilted, 0).rot2.V, 0.3, 1e-12);
}

TEST(Dg, TfParamsCompletesThePoniFromGivenBeamValues)
{
    dg_params in = header_set();
    // The distance and cen2 are unset, so they must be derived backwards from bdis, bcen2 and
    // rot1.
    in.dis.I = 0;
    in.cen2.I = 0;
    in.rot1 = {0.2, 1};
    in.bdis = {0.6, 1};
    in.bcen2 = {40.0, 1};
    const dg_params out = transformed(in, 0);
    // dis = 0.6 * cos 0.2 ≈ 0.5880. cen2 = 40 + sin 0.2 * 0.6 / 2e-4 ≈ 40 + 596.0 = 636.0.
    EXPECT_NEAR(out.dis.V, 0.6 * std::cos(0.2), 1e-12);
    EXPECT_EQ(out.dis.I, 1);
    EXPECT_NEAR(out.cen2.V, 40.0 + std::sin(0.2) * 0.6 / 2e-4, 1e-8);
    EXPECT_EQ(out.cen2.I, 1);
    // Back again: the beam values recomputed from the completed PONI are the given ones.
    EXPECT_NEAR(out.bdis.V, 0.6, 1e-12);
    EXPECT_NEAR(out.bcen2.V, 40.0, 1e-8);

    // Given beam values mark an unrotated detector as known only with rot.
    dg_params plain = header_set();
    plain.dis.I = 0;
    plain.bdis = {0.7, 1};
    // The last argument (rot) decides whether a detector without a given rotation counts as known.
    // With 1, dis and rot1 get their flags; with 0 they stay unset, although dis still takes the
    // value 0.7 from bdis.
    EXPECT_EQ(transformed(plain, 0, 1).dis.I, 1);
    EXPECT_EQ(transformed(plain, 0, 1).rot1.I, 1);
    EXPECT_EQ(transformed(plain, 0, 0).dis.I, 0);
    EXPECT_EQ(transformed(plain, 0, 0).rot1.I, 0);
    EXPECT_DOUBLE_EQ(transformed(plain, 0, 0).dis.V, 0.7);
    // So does a given beam centre with its pixel size when the PONI is missing.
    dg_params centred = header_set();
    centred.cen1.I = 0;
    // Same rule for axis 1: cen1 is unset, so it is taken from bcen1 8.0, and rot3 is flagged only
    // with rot 1.
    centred.bcen1 = {8.0, 1};
    EXPECT_EQ(transformed(centred, 0, 1).rot3.I, 1);
    EXPECT_EQ(transformed(centred, 0, 0).rot3.I, 0);
    EXPECT_DOUBLE_EQ(transformed(centred, 0, 0).cen1.V, 8.0);
}

TEST(Dg, TfParamsOfTheWideAngleProjectionCopiesBeamValues)
{
    dg_params in = header_set();
    // Projection 2: the beam values are plain copies of the PONI and the reverse, and the rotation
    // is not used. So cen2 takes bcen2 33 and bdis equals dis 0.5.
    in.pro = {2, 1};
    in.rot1 = {0.4, 1}; // has no bearing on the projected image
    in.cen2.I = 0;
    in.bcen2 = {33.0, 1};
    const dg_params out = transformed(in, 0);
    EXPECT_DOUBLE_EQ(out.bdis.V, 0.5);
    EXPECT_DOUBLE_EQ(out.bcen1.V, 12.5);
    EXPECT_DOUBLE_EQ(out.cen2.V, 33.0);
    EXPECT_DOUBLE_EQ(out.bcen2.V, 33.0);
    EXPECT_EQ(out.cen2.I, 1);
}

TEST(Dg, TfParamsLeavesADetectorParallelToTheBeamIncomplete)
{
    dg_params in = header_set();
    // At rot1 = π/2 the cosine is 0 and no beam distance or centre can be derived. The given bcen1
    // is kept, and bdis and bcen2 keep their defaults with no flag.
    in.rot1 = {Pi / 2, 1};
    in.bcen1 = {3.0, 1};
    const dg_params out = transformed(in, 0);
    EXPECT_DOUBLE_EQ(out.bdis.V, 1.0); // default, not computed
    EXPECT_EQ(out.bdis.I, 0);
    EXPECT_DOUBLE_EQ(out.bcen1.V, 3.0);
    EXPECT_DOUBLE_EQ(out.bcen2.V, 0.0);
    EXPECT_DOUBLE_EQ(out.dis.V, 0.5);
}

TEST(Dg, TfParamsMirrorsOffsetsAndCentres)
{
    struct Case {
        const char* what;
        long ori;
        double ras1, bis1, off1, dim1, cen1;
        double off1_out, cen1_out;
    };
    // Orientation 2 reverses axis 1. Without a raster region the mirror is about the array: 2 * 0
    // + 100 - 30 = 70. With ras1 200 and bis1 2 the region is 100 binned pixels, so off1 becomes
    // 100 - 50 - 10 = 40 and cen1 becomes 100 - 30 = 70. Orientation 3 reverses only axis 2, so
    // axis 1 is unchanged.
    const Case cases[] = {
        {"no raster region", 2, 0, 1, 0, 100, 30, 0, 70},
        {"raster region", 2, 200, 2, 10, 50, 30, 40, 70},
        {"unchanged", 0, 200, 2, 10, 50, 30, 10, 30},
        {"axis 2 only", 3, 200, 2, 10, 50, 30, 10, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dg_params in;
        dg_init_params(&in);
        in.dim1 = {static_cast<long>(c.dim1), 1};
        in.off1 = {c.off1, 1};
        in.bis1 = {c.bis1, 1};
        in.cen1 = {c.cen1, 1};
        // ras1 is set only in the raster cases; otherwise it stays unset at its default of 0.
        if (c.ras1 > 0) in.ras1 = {c.ras1, 1};
        const dg_params out = transformed(in, c.ori);
        EXPECT_DOUBLE_EQ(out.off1.V, c.off1_out);
        EXPECT_DOUBLE_EQ(out.cen1.V, c.cen1_out);
        EXPECT_EQ(out.cen1.I, 1);
    }
}

TEST(Dg, TfParamsExchangesAxesWithTheirFlags)
{
    dg_params in = header_set();
    in.ras1 = {120, -1};
    // Orientation 5 swaps the axes. Every per-axis pair (dimension, offset, binning, pixel size,
    // centre, raster, axis type) changes places together with its flag, including ras1's -1.
    // Distance and wavelength are not per-axis and stay as they are.
    const dg_params out = transformed(in, 5);
    EXPECT_EQ(out.ori.V, 5);
    EXPECT_EQ(out.dim1.V, 4);
    EXPECT_EQ(out.dim2.V, 6);
    EXPECT_EQ(out.axis1.V, 2);
    EXPECT_EQ(out.axis1.I, 1);
    EXPECT_EQ(out.axis2.I, 0);
    EXPECT_DOUBLE_EQ(out.off1.V, -3);
    EXPECT_DOUBLE_EQ(out.off2.V, 10);
    EXPECT_DOUBLE_EQ(out.bis1.V, 1);
    EXPECT_DOUBLE_EQ(out.pix1.V, 2e-4);
    EXPECT_DOUBLE_EQ(out.cen1.V, 1.25);
    EXPECT_DOUBLE_EQ(out.ras2.V, 120);
    EXPECT_EQ(out.ras2.I, -1);
    EXPECT_EQ(out.ras1.I, 0);
    EXPECT_DOUBLE_EQ(out.dis.V, in.dis.V);
    EXPECT_DOUBLE_EQ(out.wvl.V, in.wvl.V);
}

// In every orientation the beam centre is a point of the image like any other: it moves with
// the pixels. This checks the rotation in the new axes against the plain index mirror.
TEST(Dg, TfParamsMovesTheBeamCentreWithThePixels)
{
    dg_params in = header_set();
    in.rot1 = {0.15, 1};
    in.rot2 = {-0.05, 1};
    in.rot3 = {0.3, 1};
    // Completed once in orientation 1. Each orientation is then compared with a mirror of these
    // beam centres done by indices.
    const dg_params base = transformed(in, 0);
    for (long t = 1; t <= 8; ++t) {
        SCOPED_TRACE(t);
        const dg_params out = transformed(in, t);
        const std::vector<long> order = raster_number2order(2, t);
        // Output axis k runs along input axis |order[k]|, backwards when negative.
        const std::array<double, 3> bcen{0, base.bcen1.V, base.bcen2.V};
        const std::array<double, 3> off{0, base.off1.V, base.off2.V};
        const std::array<double, 3> dim{0, 6, 4};
        const std::array<double, 3> got{0, out.bcen1.V, out.bcen2.V};
        for (int k = 1; k <= 2; ++k) {
            const long j = std::labs(order[k]);
            // A reversed axis maps a position x to 2 * off + dim - x. For axis 1: 2 * 10 + 6 -
            // bcen1.
            const double expected = order[k] > 0 ? bcen[j] : 2 * off[j] + dim[j] - bcen[j];
            EXPECT_NEAR(got[k], expected, 1e-8) << "axis " << k;
        }
        EXPECT_NEAR(out.bdis.V, base.bdis.V, 1e-12);
        // The beam distance and the PONI distance do not depend on orientation.
        EXPECT_NEAR(out.dis.V, base.dis.V, 1e-15);
    }
}

TEST(Dg, TfParamsRoundTripGivesBackTheCompletedSet)
{
    dg_params in = header_set();
    in.rot1 = {0.15, 1};
    in.rot3 = {-2.0, 1};
    // Raster values on both axes, so the round trip also exercises the mirroring about a raster
    // region.
    in.ras1 = {64, 1};
    in.ras2 = {9, 1};
    const dg_params completed = transformed(in, 0);
    // All 16 orientation numbers, not only the eight of the 2-D table.
    for (long t = 1; t <= 16; ++t) {
        SCOPED_TRACE(t);
        const dg_params there = transformed(completed, t);
        EXPECT_EQ(there.ori.V, t);
        // Going back to orientation 1 must give back the completed set: values within 1e-9, flags
        // set or unset alike.
        const dg_params back = transformed(there, 1);
        expect_same_set(back, completed, 1e-9);
        // The negative number is the inverse: from t the result is orientation 1 again.
        const dg_params inverse = transformed(there, -t);
        EXPECT_EQ(inverse.ori.V, raster_inversion(t));
    }
}

TEST(Dg, TfParamsRefusesBadSets)
{
    struct Case {
        const char* what;
        void (*change)(dg_params&);
        long ori;
        int errval;
    };
    const Case cases[] = {
        {"projection 3", [](dg_params& p) { p.pro.V = 3; }, 0, DG_INVALID_PROJECTION},
        {"orientation 17", [](dg_params& p) { p.ori.V = 17; }, 0, DG_INVALID_ORIENTATION},
        {"orientation -49", [](dg_params& p) { p.ori.V = -49; }, 0, DG_INVALID_ORIENTATION},
        {"orientation LONG_MIN", [](dg_params& p) { p.ori.V = LONG_MIN; }, 0,
         DG_INVALID_ORIENTATION},
        {"output orientation 17", [](dg_params&) {}, 17, DG_INVALID_ORIENTATION},
        {"output orientation -100", [](dg_params&) {}, -100, DG_INVALID_ORIENTATION},
        {"axis type 4", [](dg_params& p) { p.axis1.V = 4; }, 0, DG_INVALID_AXISTYPE},
        {"axis type -1", [](dg_params& p) { p.axis2.V = -1; }, 0, DG_INVALID_AXISTYPE},
        {"rotation NaN",
         [](dg_params& p) {
             p.rot2 = {std::nan(""), 1};
         },
         0, DG_ANGLE_CALCULATION_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dg_params in = header_set();
        // Each case breaks one value of the input set. out starts as header_set so an unchanged
        // text line shows that a refused transform writes nothing.
        c.change(in);
        dg_params out = header_set();
        const std::string before = line_of(out);
        int err = 0;
        // Stderr is captured so that the diagnostics of the refused sets stay out of the test
        // output.
        testing::internal::CaptureStderr();
        EXPECT_EQ(dg_tf_params(&out, &in, c.ori, 1, &err), nullptr);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.errval);
        EXPECT_EQ(line_of(out), before);
    }
    const dg_params in = header_set();
    int err = -1;
    // With both pointers null the call fails but leaves err at 0; with only the output null it
    // reports DG_NULL_POINTER.
    EXPECT_EQ(dg_tf_params(nullptr, nullptr, 0, 1, &err), nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(dg_tf_params(nullptr, &in, 0, 1, &err), nullptr);
    EXPECT_EQ(err, DG_NULL_POINTER);
    // The allocating form returns null for a null input, again with err 0, and otherwise a new set
    // in the requested orientation.
    EXPECT_EQ(dg_tf_params(nullptr, 0, 1, &err), nullptr);
    EXPECT_EQ(err, 0);
    std::unique_ptr<dg_params> fresh = dg_tf_params(&in, 4, 1, &err);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->ori.V, 4);
    // Normalised input values: projection, orientation and axis types 0 read as 1.
    dg_params zeros = header_set();
    zeros.pro.V = 0;
    zeros.ori.V = 0;
    zeros.axis1.V = 0;
    const dg_params out = transformed(zeros, 0);
    EXPECT_EQ(out.pro.V, 1);
    EXPECT_EQ(out.ori.V, 1);
    EXPECT_EQ(out.axis1.V, 1);
}

TEST(Dg, TfParamsMayWriteIntoItsInput)
{
    dg_params p = header_set();
    // Computed first into a separate set, to compare with the result when out and in are the same
    // object.
    const dg_params expected = transformed(p, 6);
    int err = -1;
    ASSERT_EQ(dg_tf_params(&p, &p, 6, 1, &err), &p);
    EXPECT_EQ(line_of(p), line_of(expected));
}

namespace {

// The 6 x 4 test image: value = 100 * i2 + i1, variance = value + 0.5.
std::vector<float> test_image(float shift)
{
    // The value encodes both indices, e.g. i1 = 3, i2 = 2 gives 203. Every pixel is distinct, so
    // any misplaced pixel shows. With shift 0.5 the same image serves as variances, checking that
    // variance moves with its pixel.
    std::vector<float> v(24);
    for (int i2 = 0; i2 < 4; ++i2)
        for (int i1 = 0; i1 < 6; ++i1) v[i1 + 6 * i2] = 100.0f * i2 + i1 + shift;
    return v;
}

} // namespace

// Every 2-D orientation against an index computation from the orientation table alone: output
// axis k runs along input axis |o_k|, backwards when o_k is negative.
TEST(Dg, TfImgReordersDataLikeTheOrientationTable)
{
    struct Ori2 {
        long number, o1, o2;
    };
    const Ori2 table[] = {{1, 1, 2}, {2, -1, 2}, {3, 1, -2}, {4, -1, -2},
                          {5, 2, 1}, {6, 2, -1}, {7, -2, 1}, {8, -2, -1}};
    const std::array<long, 3> din{0, 6, 4};
    for (const Ori2& o : table) {
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(testing::Message() << o.number << (in_place ? " in place" : ""));
            const dg_params in = header_set();
            const std::vector<float> data = test_image(0), var = test_image(0.5f);
            std::vector<float> out_data = data, out_var = var;
            if (!in_place) {
                // Filling the separate outputs with -1 shows any pixel the reorder leaves
                // unwritten.
                std::fill(out_data.begin(), out_data.end(), -1.0f);
                std::fill(out_var.begin(), out_var.end(), -1.0f);
            }
            dg_params out;
            int err = -1;
            ASSERT_EQ(dg_tf_img(&out, out_data.data(), out_var.data(), 24, &in,
                                in_place ? out_data.data() : data.data(),
                                in_place ? out_var.data() : var.data(), sizeof(float), o.number, 1,
                                &err),
                      0);
            EXPECT_EQ(err, 0);
            const std::array<long, 3> ord{0, o.o1, o.o2};
            // The output dimensions come from the input axes they run along: orientation 5 turns 6
            // x 4 into 4 x 6.
            const long dout1 = din[std::labs(o.o1)], dout2 = din[std::labs(o.o2)];
            ASSERT_EQ(out.dim1.V, dout1);
            ASSERT_EQ(out.dim2.V, dout2);
            for (long j2 = 0; j2 < dout2; ++j2)
                for (long j1 = 0; j1 < dout1; ++j1) {
                    std::array<long, 3> i{};
                    const std::array<long, 3> j{0, j1, j2};
                    for (int k = 1; k <= 2; ++k) {
                        const long axis = std::labs(ord[k]);
                        // A reversed axis counts from its far end: for orientation 2, output j1 =
                        // 0 reads input i1 = 5.
                        i[axis] = ord[k] > 0 ? j[k] : din[axis] - 1 - j[k];
                    }
                    const float expected = data[i[1] + 6 * i[2]];
                    ASSERT_EQ(out_data[j1 + dout1 * j2], expected) << j1 << "," << j2;
                    ASSERT_EQ(out_var[j1 + dout1 * j2], expected + 0.5f);
                }
        }
    }
}

TEST(Dg, TfImgRoundTripRestoresDataAndSet)
{
    const dg_params in = header_set();
    const dg_params completed = transformed(in, 0);
    const std::vector<float> original = test_image(0);
    for (long from = 1; from <= 8; ++from)
        for (long to = 1; to <= 8; ++to) {
            SCOPED_TRACE(testing::Message() << from << " -> " << to);
            std::vector<float> data = original;
            int err = -1;
            dg_params a, b, c;
            // Bring the image into orientation "from", then "to", then back to 1.
            ASSERT_EQ(dg_tf_img(&a, data.data(), nullptr, 24, &completed, data.data(), nullptr, 4,
                                from, 1, &err),
                      0);
            ASSERT_EQ(
                dg_tf_img(&b, data.data(), nullptr, 24, &a, data.data(), nullptr, 4, to, 1, &err),
                0);
            std::vector<float> direct = original;
            dg_params d;
            ASSERT_EQ(dg_tf_img(&d, direct.data(), nullptr, 24, &completed, direct.data(), nullptr,
                                4, to, 1, &err),
                      0);
            // Two steps from orientation 1 through "from" to "to" must give the same pixels and
            // set as one direct step to "to".
            EXPECT_EQ(data, direct); // the path does not matter
            expect_same_set(b, d, 1e-9);
            ASSERT_EQ(
                dg_tf_img(&c, data.data(), nullptr, 24, &b, data.data(), nullptr, 4, 1, 1, &err),
                0);
            EXPECT_EQ(data, original);
            expect_same_set(c, completed, 1e-9);
        }
}

TEST(Dg, TfImgChecksArraysAndDimensions)
{
    struct Case {
        const char* what;
        long dim1, dim2, item_number;
        int errval;
    };
    // item_number is the element count of the arrays. 6 * 4 = 24 fits, and 23 is one short.
    // LONG_MAX / 2 * 3 overflows, which is reported as too small rather than wrapping. Negative
    // dimensions are a raster error: DG_RASTER_ERROR plus the raster code. 0 x 4 with 0 items is
    // an empty image and succeeds.
    const Case cases[] = {
        {"fits", 6, 4, 24, DG_SUCCESS},
        {"one short", 6, 4, 23, DG_ARRAY_TOOSMALL},
        {"product overflows", LONG_MAX / 2, 3, 24, DG_ARRAY_TOOSMALL},
        {"both negative", -6, -4, 24, DG_RASTER_ERROR + int{RasterNormNoDimension}},
        {"one negative", -6, 4, 24, DG_RASTER_ERROR + int{RasterNormNoDimension}},
        {"negative item number", 6, 4, -1, DG_ARRAY_TOOSMALL},
        {"empty", 0, 4, 0, DG_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dg_params in = header_set();
        in.dim1.V = c.dim1;
        in.dim2.V = c.dim2;
        std::vector<float> data = test_image(0);
        const std::vector<float> before = data;
        dg_params out;
        int err = -1;
        testing::internal::CaptureStderr();
        const int rc = dg_tf_img(&out, data.data(), nullptr, c.item_number, &in, data.data(),
                                 nullptr, 4, 2, 1, &err);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.errval);
        EXPECT_EQ(rc, c.errval == DG_SUCCESS ? 0 : -1);
        if (c.errval != DG_SUCCESS) {
            // A refused call must not have touched the data.
            EXPECT_EQ(data, before);
        }
    }
    const dg_params in = header_set();
    std::vector<float> data = test_image(0);
    dg_params out;
    int err = -1;
    EXPECT_EQ(
        dg_tf_img(nullptr, data.data(), nullptr, 24, &in, data.data(), nullptr, 4, 2, 1, &err), -1);
    EXPECT_EQ(err, DG_NULL_POINTER);
    EXPECT_EQ(
        dg_tf_img(&out, data.data(), nullptr, 24, nullptr, data.data(), nullptr, 4, 2, 1, &err),
        -1);
    // A null input set is reported as DG_COPY_ERROR, not as a null pointer.
    EXPECT_EQ(err, DG_COPY_ERROR);
    dg_params bad = header_set();
    bad.pro.V = 5;
    EXPECT_EQ(dg_tf_img(&out, data.data(), nullptr, 24, &bad, data.data(), nullptr, 4, 2, 1, &err),
              -1);
    EXPECT_EQ(err, DG_INVALID_PROJECTION);
    // Without a complete pair only the set is transformed.
    const std::vector<float> before = data;
    // With no output data, only the set is transformed (orientation 2), and the input arrays are
    // left as they were.
    ASSERT_EQ(dg_tf_img(&out, nullptr, nullptr, 0, &in, data.data(), data.data(), 4, 2, 1, &err),
              0);
    EXPECT_EQ(out.ori.V, 2);
    EXPECT_EQ(data, before);
}

TEST(Dg, TfImgReadsAnUnsetOrientationAsNormal)
{
    dg_params in = header_set();
    // Orientation 0 with no flag is read as orientation 1. Going to 2 then reverses axis 1, so the
    // first pixel becomes input pixel 5 of row 0, value 5.
    in.ori = {0, 0};
    std::vector<float> data = test_image(0);
    dg_params out;
    int err = -1;
    ASSERT_EQ(dg_tf_img(&out, data.data(), nullptr, 24, &in, data.data(), nullptr, 4, 2, 1, &err),
              0);
    EXPECT_EQ(data[0], 5.0f); // axis 1 reversed
    in.ori = {1, 1};
    std::vector<float> same = test_image(0);
    // Output orientation 0 keeps orientation 1, so the data must come out unchanged.
    ASSERT_EQ(dg_tf_img(&out, same.data(), nullptr, 24, &in, same.data(), nullptr, 4, 0, 1, &err),
              0);
    EXPECT_EQ(same, test_image(0));
}

TEST(Dg, DebugSwitchesTraceTheTransformation)
{
    const dg_params in = header_set();
    std::vector<float> data = test_image(0);
    dg_params out;
    int err = -1;
    std::string trace;
    {
        PinDebug pin(DG_SHOWDATA | DG_SHOWTEMP | DG_DEBUG);
        testing::internal::CaptureStdout();
        dg_tf_img(&out, data.data(), nullptr, 24, &in, data.data(), nullptr, 4, 6, 1, &err);
        // The second call has only 3 items for a 6 x 4 image, so the trace ends with error 14, the
        // "array size too small" code from the errval table.
        dg_tf_img(&out, data.data(), nullptr, 3, &in, data.data(), nullptr, 4, 6, 1, &err);
        trace = testing::internal::GetCapturedStdout();
    }
    for (const char* line :
         {"  Input parameters\n", "  Output orientation = 6\n", "  invert first coordinate\n",
          "  swap first and second coordinates\n", "TRT[3][3]", "inp->bcen1.V = 12.5 (updated)\n",
          "  Output parameters\n", "dg_tf_params END\n", "  reorder arrays: orientation 1 -> 6\n",
          "    order_tf=7\n", "dg_tf_img END (error=14)\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    testing::internal::CaptureStdout();
    // Outside the PinDebug scope the switches are back to what they were before the test, and the
    // same call is expected to print nothing.
    dg_tf_img(&out, data.data(), nullptr, 24, &in, data.data(), nullptr, 4, 6, 1, &err);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
