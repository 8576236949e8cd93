// The report on standard error after a failed run must describe the first
// failure (module, routine, detail, the file library's explanation), not the
// clean-up that followed it.
#include "kovio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string templ = (fs::temp_directory_path() / "morv_log_report_XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path = templ;
    }
    ~TempDir() { fs::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

using Keys = std::vector<std::pair<const char*, const char*>>;

// One image of 4 x 3 values (or of the dimensions given) with the given header values.
void write_input(const fs::path& file, const Keys& keys, std::vector<long> dim = {2, 4, 3})
{
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "new", &err, &status);
    ASSERT_EQ(status, 0) << file;
    for (const auto& [key, value] : keys) {
        kov_write_header_line(s, 1, 1, key, value, &err, &status);
        ASSERT_EQ(status, 0) << key;
    }
    long n = 1;
    for (std::size_t k = 1; k < dim.size(); ++k) n *= dim[k];
    const std::vector<float> data(std::size_t(n), 10.0f);
    kov_write_data(s, 1, 1, dim.data(), data.data(), MFloat, &err, &status);
    ASSERT_EQ(status, 0);
    kov_close_data_file(s, &err, &status);
    ASSERT_EQ(status, 0);
}

std::string slurp(const fs::path& file)
{
    std::ifstream f(file);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the program in `dir` with `answers` as standard input.
Outcome run_in(const fs::path& dir, const std::string& args, const std::string& answers)
{
    std::ofstream(dir / "answers.txt") << answers;
    const std::string cmd = "cd '" + dir.string() + "' && " + MORV_LOG_BINARY + " " + args +
                            " < answers.txt > stdout.txt 2> stderr.txt";
    const int rc = std::system(cmd.c_str());
    Outcome r;
    if (WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
    r.out = slurp(dir / "stdout.txt");
    r.err = slurp(dir / "stderr.txt");
    return r;
}

TEST(Report, NamesTheFirstFailureNotTheCleanUp)
{
    TempDir tmp;
    const Keys geometry{{"Dummy", "-1"}, {"PSize_1", "1e-4"}, {"PSize_2", "1e-4"}};
    write_input(tmp.path / "in.kov", geometry);
    write_input(tmp.path / "badps.kov", {{"Dummy", "-1"}, {"PSize_1", "xyz"}, {"PSize_2", "1e-4"}});
    write_input(tmp.path / "nops.kov", {{"Dummy", "-1"}});
    write_input(tmp.path / "cube.kov", geometry, {3, 4, 3, 2});
    write_input(tmp.path / "tilted.kov", {{"Dummy", "-1"},
                                          {"Center_1", "2"},
                                          {"Center_2", "1"},
                                          {"PSize_1", "1e-4"},
                                          {"PSize_2", "1e-4"},
                                          {"SampleDistance", "1"},
                                          {"DetectorRotation_1", "90_deg"}});

    struct Case {
        const char* what;
        std::string args, answers;
        int status;
        std::vector<std::string> lines; // each must appear on standard error
    };
    const Case cases[] = {
        {"unreadable header value",
         "-rsys real badps.kov o1.kov",
         "",
         100,
         {"ROUTINE  : ReadImageHeader\n", "PSize_1\n", "NumberConversionFailed\n"}},
        {"word that is no number, more words behind it",
         "in.kov o2.kov abc 3 1",
         "",
         3,
         {"ROUTINE  : argv_long\n", "abc\n", "Status = 3 -- ScanError"}},
        {"image not in the file",
         "in.kov o3.kov 7",
         "",
         100,
         {"ROUTINE  : ReadImageHeader\n", "CouldNotFindHeader\n"}},
        {"output dummy naming an absent key",
         "-odum '[NoSuch]' in.kov o4.kov",
         "",
         7,
         {"ROUTINE  : NewImageHeader\n", "[NoSuch]\n"}},
        {"three-dimensional input", "cube.kov o5.kov", "", 100, {"NotNdData\n"}},
        {"abort at the second prompt",
         "",
         "in.kov\n$exi\n",
         1,
         {"ROUTINE  : argv_filename\n", "Status = 1 -- Abort"}},
        {"reference system the header cannot serve",
         "-rsys real nops.kov o7.kov",
         "",
         255,
         {"ROUTINE  : GetReference\n",
          "Missing parameters for the chosen reference system (Real)\n"}},
        {"geometry that cannot be reoriented",
         "-oori 2 tilted.kov o8.kov",
         "",
         255,
         {"ROUTINE  : morv_tf_all_images\n", "Status = -1 -- Failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run_in(tmp.path, c.args, c.answers);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& line : c.lines)
            EXPECT_NE(r.err.find(line), std::string::npos) << "missing " << line << "in\n" << r.err;
        for (const char* never : {"StreamCanBeClosed", "CloseImageFile", "RoutineSucceeded"})
            EXPECT_EQ(r.err.find(never), std::string::npos) << r.err;
        // The words after a failure were left unread, not too many.
        EXPECT_EQ(r.out.find("Too many arguments"), std::string::npos) << r.out;
    }
}

} // namespace
