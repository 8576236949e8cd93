#include "filename.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Every change of the working directory in this test program is counted: a name resolved by
// entering its directory moves the whole process for a moment, under the feet of anything
// running beside it. These definitions take the place of the C library's for the whole program.
namespace {
std::atomic<int> directory_changes{0};
}
extern "C" int chdir(const char* path) noexcept
{
    ++directory_changes;
    return static_cast<int>(syscall(SYS_chdir, path));
}
extern "C" int fchdir(int fd) noexcept
{
    ++directory_changes;
    return static_cast<int>(syscall(SYS_fchdir, fd));
}

namespace {

// Result of a buffer function as an optional text, so tables can say "fails".
template <class F, class... A> std::optional<std::string> call(F f, A... args)
{
    std::array<char, FilenameMaxLen + 1> buf{};
    const char* r = f(std::span<char>(buf), args...);
    if (!r) return std::nullopt;
    EXPECT_EQ(r, buf.data());
    return std::string(r);
}

const std::optional<std::string> fails = std::nullopt;

std::string cwd()
{
    std::array<char, 4096> buf{};
    return getcwd(buf.data(), buf.size()) ? buf.data() : "";
}

std::string home_of_uid()
{
    const passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_dir : "";
}

// A scratch directory, holding "sub/" and "f.kov", entered for the test;
// the previous working directory comes back afterwards.
class FilenameDir : public testing::Test {
  protected:
    void SetUp() override
    {
        before_ = cwd();
        std::string tmpl = testing::TempDir() + "/filenameXXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        std::array<char, PATH_MAX> real{};
        ASSERT_NE(realpath(tmpl.c_str(), real.data()), nullptr);
        dir_ = real.data();
        ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
        std::ofstream(dir_ + "/f.kov") << "x";
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(before_.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Beside "sub/" and "f.kov": "sub/deep/", the executable file "x.sh", "lnk" -> sub/deep,
    // "flnk" -> f.kov and "dangling" -> a name that does not exist.
    void AddLinks()
    {
        ASSERT_EQ(mkdir("sub/deep", 0700), 0);
        std::ofstream("x.sh") << "exit 0";
        ASSERT_EQ(chmod("x.sh", 0755), 0);
        ASSERT_EQ(symlink("sub/deep", "lnk"), 0);
        ASSERT_EQ(symlink("f.kov", "flnk"), 0);
        ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    }
    std::string before_, dir_;
};

} // namespace

TEST(Filename, ParameterPicksCommaSeparatedElements)
{
    struct Case {
        const char* pattern;
        int parno;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"img.kov,1,10", 0, "img.kov"}, {"img.kov,1,10", 2, "10"}, {"img.kov,1,10", 3, fails},
        {"img.kov,1,10", -1, fails},    {"a,,b", 1, ""},           {"", 0, ""},
        {"img.kov", 1, fails},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(filename_parameter, c.pattern, c.parno), c.want)
            << c.pattern << " #" << c.parno;
}

TEST(Filename, PatternFillsPlaceholdersFromTheRight)
{
    struct Case {
        const char* pattern;
        long number;
        const char* want;
    };
    const Case cases[] = {
        {"img%%%%.kov", 12, "img0012.kov"},
        {"img%%%%.kov", -12, "img-012.kov"},
        {"img%%%.kov", 12345, "img345.kov"},
        {"a%%b", 7, "a07b"},
        {"a%%b", 123, "a23b"},
        {"a%x%b", 12, "a1x2b"},
        {"plain.kov", 5, "plain.kov"},
        {"%%%", LONG_MIN, "-08"}, // ...808: no overflow on the most negative number
        {"%", 0, "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(filename_pattern, c.pattern, c.number), c.want)
            << c.pattern << " " << c.number;
    EXPECT_EQ(filename_has_pattern("a%b"), 1);
    EXPECT_EQ(filename_has_pattern("ab"), 0);
    EXPECT_EQ(filename_has_path("a/b"), 1);
    EXPECT_EQ(filename_has_path("ab"), 0);
}

TEST(Filename, EnvSubstReplacesVariablesGroupsAndHome)
{
    ASSERT_EQ(setenv("MORVTEST_A", "/data/run", 1), 0);
    ASSERT_EQ(unsetenv("MORVTEST_UNSET"), 0);
    const std::string home = home_of_uid();
    ASSERT_FALSE(home.empty());
    const passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    struct Case {
        const char* pattern;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"$MORVTEST_A/a.kov", "/data/run/a.kov"},
        {"${MORVTEST_A}x.kov", "/data/runx.kov"},
        {"${MORV{TEST}_A}", "/data/run"},
        {"$MORVTEST_A$MORVTEST_A", "/data/run/data/run"},
        {"a{b}c{{d}}", "abcd"},
        {"$/x", "$/x"},
        {"a$", "a$"},
        {"$$", "$$"},
        {"~/x", home + "/x"},
        {"~", home},
        {"~root/x", std::string(root->pw_dir) + "/x"},
        {"a~b", "a~b"},
        {"$MORVTEST_UNSET/x", fails},
        {"${MORVTEST_A", fails},
        {"${MORVTEST_A}}", fails},
        {"{a", fails},
        {"a}b", fails},
        {"${}", fails},
        {"~no_such_user_here_4711/x", fails},
    };
    for (const Case& c : cases) EXPECT_EQ(call(env_subst, c.pattern), c.want) << c.pattern;
}

TEST(Filename, OverlongTextsFailAndResultsAreCutToTheBuffer)
{
    const std::string longest(FilenameMaxLen, 'a');
    EXPECT_EQ(call(env_subst, longest.c_str()), longest);
    EXPECT_EQ(call(env_subst, (longest + "a").c_str()), fails);
    EXPECT_EQ(call(filename_pattern, (longest + "%").c_str(), 1L), fails);
    // Substitution growing past the limit fails instead of cutting the name.
    ASSERT_EQ(setenv("MORVTEST_LONG", std::string(3000, 'v').c_str(), 1), 0);
    EXPECT_EQ(call(env_subst, "$MORVTEST_LONG/$MORVTEST_LONG"), fails);
    EXPECT_EQ(call(filename_full, "/$MORVTEST_LONG/$MORVTEST_LONG"), fails);

    std::array<char, 4> small{};
    ASSERT_EQ(filename_parameter(small, "abcdef,1", 0), small.data());
    EXPECT_STREQ(small.data(), "abc");
    EXPECT_EQ(filename_pattern(std::span<char>(), "a", 1), nullptr);
    EXPECT_EQ(filename_unix(small, nullptr), nullptr);
}

TEST(Filename, UnixFormAndItsParts)
{
    ASSERT_EQ(setenv("MORVTEST_B", "d1,d2", 1), 0);
    struct Case {
        const char* pattern;
        const char *unix_, *name, *path;
    };
    const Case cases[] = {
        {"a\\b\\c.kov,3,4", "a/b/c.kov", "c.kov", "a/b/"},
        {"c.kov", "c.kov", "c.kov", "./"},
        {"/c.kov", "/c.kov", "c.kov", "/"},
        {"dir/", "dir/", "", "dir/"},
        {"$MORVTEST_B/x", "d1", "d1", "./"}, // parameters are split after substitution
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(call(filename_unix, c.pattern), c.unix_);
        EXPECT_EQ(call(filename_name, c.pattern), c.name);
        EXPECT_EQ(call(filename_path, c.pattern), c.path);
    }
    EXPECT_EQ(call(filename_name, "$MORVTEST_UNSET/x"), fails);
    EXPECT_EQ(call(filename_path, "{x"), fails);
}

TEST(Filename, BodyAndExtensionSplitAtTheLastDot)
{
    struct Case {
        const char* pattern;
        const char *body, *ext;
    };
    const Case cases[] = {
        {"dir.old/image", "dir", "old/image"},
        {"a/b.c.kov,1,2", "a/b.c", "kov"},
        {"image", "image", ""},
        {"$X.kov", "$X", "kov"}, // no substitution here
        {".kov", "", "kov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(call(filename_body, c.pattern), c.body);
        EXPECT_EQ(call(filename_extension, c.pattern), c.ext);
    }
}

TEST_F(FilenameDir, FullNameIsAbsoluteAndKeepsTheWorkingDirectory)
{
    struct Case {
        std::string pattern;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"a.kov", dir_ + "/a.kov"},
        {"sub/a.kov", dir_ + "/sub/a.kov"},
        {"./sub/../a.kov,1,2", dir_ + "/a.kov"},
        {"sub/", dir_ + "/sub/"},
        {dir_ + "/sub/x", dir_ + "/sub/x"},
        {"/x.kov", "/x.kov"},
        {"/dev/null", "/dev/null"},
        {"nosuchdir/a.kov", fails},
        {"f.kov/a", fails}, // a file is no directory
        {"$MORVTEST_UNSET/a", fails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(call(filename_full, c.pattern.c_str()), c.want);
        EXPECT_EQ(cwd(), dir_);
    }
}

TEST_F(FilenameDir, CompareUsesFullNames)
{
    EXPECT_EQ(filename_compare("a.kov", "./a.kov"), 0);
    EXPECT_EQ(filename_compare("sub/../a.kov", (dir_ + "/a.kov").c_str()), 0);
    EXPECT_NE(filename_compare("a.kov", "b.kov"), 0);
    EXPECT_LT(filename_compare("a.kov", "b.kov"), 0);
    // An unresolvable name counts as empty: not the same as a real one.
    EXPECT_NE(filename_compare("nosuchdir/a", "a"), 0);
    EXPECT_EQ(cwd(), dir_);
}

TEST_F(FilenameDir, ExistsLooksForAnExactEntry)
{
    struct Case {
        std::string name;
        int want;
    };
    const Case cases[] = {
        {"f.kov", 1}, {dir_ + "/f.kov", 1},   {"sub/../f.kov", 1}, {"F.kov", 0}, {"f.ko", 0},
        {"sub", 1},   {"nosuchdir/f.kov", 0}, {"f.kov,1,2", 1},    {"", 0},      {"{f.kov", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(filename_exists(c.name.c_str()), c.want) << c.name;
    EXPECT_EQ(filename_exists(nullptr), 0);
}

// Resolved by the system without entering the directory: the same names as entering it would
// give (links followed before "..", only directories that could be entered), and the working
// directory of the process is not touched at any moment.
TEST_F(FilenameDir, FullNameResolvesLikeEnteringWithoutMovingTheProcess)
{
    AddLinks();
    struct Case {
        std::string pattern;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"lnk/a.kov", dir_ + "/sub/deep/a.kov"},
        {"lnk/../a.kov", dir_ + "/sub/a.kov"}, // ".." of where the link leads
        {"lnk/", dir_ + "/sub/deep/"},
        {"/", "/"},
        {"//a", "/a"},
        {"flnk/a", fails},     // a link to a file is no directory
        {"x.sh/a", fails},     // even if it may be executed
        {"f.kov/../a", fails}, // nor is a file on the way
        {"dangling/a", fails},
        {"nosuchdir/../a", fails},
    };
    const int changes = directory_changes;
    for (const Case& c : cases)
        EXPECT_EQ(call(filename_full, c.pattern.c_str()), c.want) << c.pattern;
    EXPECT_EQ(filename_compare("lnk/x", "sub/deep/x"), 0);
    EXPECT_EQ(directory_changes, changes);
    EXPECT_EQ(cwd(), dir_);

    // Permissions are not checked for the super-user.
    if (geteuid() != 0) {
        ASSERT_EQ(mkdir("closed", 0600), 0); // readable, not searchable
        EXPECT_EQ(call(filename_full, "closed/a"), fails);
        chmod("closed", 0700);
    }
}

// Looked up by name instead of read from the listing, with the listing's answers.
TEST_F(FilenameDir, ExistsAnswersAsTheListingWould)
{
    AddLinks();
    struct Case {
        std::string name;
        int want;
    };
    const Case cases[] = {
        {"dangling", 1}, // an entry, even if it leads nowhere
        {"lnk", 1},      {"lnk/../deep", 1}, {"sub/deep", 1}, {".", 1},
        {"sub/..", 1},   {"sub/", 0}, // no entry has an empty name
        {"f.kov/", 0},   {"f.kov/x", 0},     {"flnk/x", 0},   {"dangling/x", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(filename_exists(c.name.c_str()), c.want) << c.name;

    // A directory that can be read but not searched still lists its entries; one that can be
    // searched but not read lists none. Permissions do not hold for the super-user.
    if (geteuid() != 0) {
        for (const char* d : {"noread", "nosearch"}) {
            ASSERT_EQ(mkdir(d, 0700), 0);
            std::ofstream(std::string(d) + "/x") << "x";
        }
        ASSERT_EQ(chmod("noread", 0300), 0);
        ASSERT_EQ(chmod("nosearch", 0600), 0);
        EXPECT_EQ(filename_exists("noread/x"), 0);
        EXPECT_EQ(filename_exists("nosearch/x"), 1);
        EXPECT_EQ(filename_exists("nosearch/y"), 0);
        chmod("noread", 0700);
        chmod("nosearch", 0700);
    }
}
