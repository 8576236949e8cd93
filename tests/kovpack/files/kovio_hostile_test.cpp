// Inputs that are no files of this library, or headers and settings that ask for the impossible:
// each must end quickly with an error status, not hang, allocate what a header claims, or leave
// a half-written file behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bslio.h"
#include "kovio.h"
#include "kovpack/files/kovio_scratch.h"

namespace {

namespace fs = std::filesystem;

class Scratch : public kovio_test::Scratch {
  public:
    Scratch() : kovio_test::Scratch("kovio_hostile") {}

    // The names that are no regular files: a device with endless data, a FIFO without a
    // writer, a directory.
    std::vector<std::string> irregular_files() const
    {
        fs::create_symlink("/dev/zero", path("zero"));
        EXPECT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        fs::create_directory(path("dir"));
        return {"zero", "fifo", "dir"};
    }
};

void put(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string entry(const std::string& key, const std::string& value)
{
    return key + " = " + value + " ;\r\n";
}

struct Status {
    int err = -99;
    int status = -99;
};

// Runs body in a child process that is killed after a few seconds: the exit code of body, or
// -1 if the child hung or died. A regression to a hang fails the test instead of the suite.
int in_child(const std::function<int()>& body, unsigned seconds = 10)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        _exit(body());
    }
    int ws = 0;
    if (pid < 0 || waitpid(pid, &ws, 0) != pid) return -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// Exit codes of the child bodies.
constexpr int Refused = 0;
constexpr int Accepted = 1;
constexpr int OtherError = 2;

// ---------------------------------------------------------------------------------------------
// Files that are no regular files
// ---------------------------------------------------------------------------------------------

TEST(KovioHostile, SeparateBinaryFileMustBeRegular)
{
    Scratch files;
    for (const std::string& name : files.irregular_files()) {
        SCOPED_TRACE(name);
        // 4096 x 4096 floats: /dev/zero would supply all 64 MB of them.
        put(files.path("hdr.kov"),
            "{\r\n" + entry("KOV_DataBlockID", "1.Image.Psd") + entry("KOV_BinarySize", "0") +
                entry("KOV_BinaryFileName", name) + entry("KOV_BinaryFilePosition", "0") +
                entry("Dim_1", "4096") + entry("Dim_2", "4096") + "}\n");
        const int r = in_child([&] {
            Status s;
            const int stream =
                kov_open_data_file(files.path("hdr.kov").c_str(), "read", &s.err, &s.status);
            if (stream < 0) return OtherError;
            long* dim = nullptr;
            std::size_t size = 0;
            void* data = nullptr;
            kov_read_data(stream, 1, 1, &dim, &size, &data, MFloat, &s.err, &s.status);
            if (s.status == status_success) return Accepted;
            return s.err == CouldNotGetBinaryArray ? Refused : OtherError;
        });
        EXPECT_EQ(r, Refused);
    }
}

TEST(KovioHostile, InputMustBeRegular)
{
    Scratch files;
    for (const std::string& name : files.irregular_files())
        for (const char* mode : {"read", "old", "any"}) {
            SCOPED_TRACE(name + " " + mode);
            const int r = in_child([&] {
                Status s;
                const int stream =
                    kov_open_data_file(files.path(name).c_str(), mode, &s.err, &s.status);
                if (stream >= 0) return Accepted;
                return s.err == CouldNotOpenFile && s.status == status_error ? Refused : OtherError;
            });
            EXPECT_EQ(r, Refused);
            const int b = in_child([&] {
                return open_bsl_file(files.path(name).c_str(), "read") < 0 ? Refused : Accepted;
            });
            EXPECT_EQ(b, Refused);
        }
}

// The line reader itself ends on a source without line ends.
TEST(KovioHostile, BslLineReadIsBounded)
{
    const int r = in_child([] {
        BslFile file;
        file.Name = "/dev/zero";
        file.Path = "/dev/";
        file.Channel = std::fopen("/dev/zero", "rb");
        if (!file.Channel) return OtherError;
        const int result = read_bsl_header(file);
        std::fclose(file.Channel);
        return result < 0 ? Refused : Accepted;
    });
    EXPECT_EQ(r, Refused);
}

// ---------------------------------------------------------------------------------------------
// Writes that are refused leave no trace; writes that are taken come back whole
// ---------------------------------------------------------------------------------------------

// Writes image 1 (one pixel and a title) into a new file; before closing, extra runs on the
// open stream.
void write_image(const std::string& name, const std::function<void(int)>& extra)
{
    Status s;
    const int stream = kov_open_data_file(name.c_str(), "new", &s.err, &s.status);
    ASSERT_GE(stream, 0);
    ASSERT_EQ(kov_write_header_string(stream, 1, 1, "Title", "x", &s.err, &s.status), 1);
    const float px = 2.5f;
    const long dim[] = {2, 1, 1};
    ASSERT_EQ(kov_write_data(stream, 1, 1, dim, &px, MFloat, &s.err, &s.status), 1);
    extra(stream);
    kov_close_data_file(stream, &s.err, &s.status);
    ASSERT_EQ(s.status, status_success);
}

TEST(KovioHostile, RefusedHeaderWritesLeaveTheFileAsItWas)
{
    Scratch files;
    // A later write to image 1 puts its header on disk again, with what a refusal left in it.
    auto later = [](int stream) {
        Status s;
        EXPECT_EQ(kov_write_header_string(stream, 1, 1, "Later", "y", &s.err, &s.status), 1);
    };
    write_image(files.path("ref.kov"), later);
    const std::string reference = slurp(files.path("ref.kov"));
    const std::string longest_key(KovMaxKeyLen, 'k');
    struct Case {
        const char* what;
        std::string key;
        std::string value;
    };
    const Case cases[] = {
        {"empty key", "", "v"},
        {"syntax in the key", "a=b", "v"},
        {"long value, key without room for continuation keys", longest_key, std::string(600, 'v')},
        {"long value, key with a tilde", "a~b", std::string(600, 'v')},
    };
    for (const Case& c : cases)
        for (long image : {1L, 2L}) {
            SCOPED_TRACE(std::string(c.what) + ", image " + std::to_string(image));
            write_image(files.path("t.kov"), [&](int stream) {
                Status s;
                EXPECT_EQ(kov_write_header_string(stream, image, 1, c.key.c_str(), c.value.c_str(),
                                                  &s.err, &s.status),
                          0);
                EXPECT_EQ(s.status, status_error);
                EXPECT_EQ(kov_test_header(stream, 2, 1, &s.err, &s.status), 0);
                later(stream);
            });
            EXPECT_EQ(slurp(files.path("t.kov")), reference);
        }
}

// Every value written at every line width reads back as it was.
TEST(KovioHostile, NarrowLineWidthsKeepEveryCharacter)
{
    Scratch files;
    const std::string values[] = {
        "hello world", "a;b{c}d\\e", "  x  y ", "12345678901234", std::string(300, 'z') + " tail",
        "#a #b#c # d"};
    for (long width = 1; width <= 12; ++width)
        for (const char* key : {"a", "ab", "Title"}) {
            SCOPED_TRACE("width " + std::to_string(width) + " key " + key);
            kov_set_max_line_width(width);
            Status s;
            int stream = kov_open_data_file(files.path("w.kov").c_str(), "new", &s.err, &s.status);
            ASSERT_GE(stream, 0);
            std::vector<bool> taken;
            for (std::size_t i = 0; i < std::size(values); ++i) {
                const std::string k = key + std::string(i, 'q');
                taken.push_back(kov_write_header_string(stream, 1, 1, k.c_str(), values[i].c_str(),
                                                        &s.err, &s.status) == 1);
            }
            const float px = 1;
            const long dim[] = {2, 1, 1};
            ASSERT_EQ(kov_write_data(stream, 1, 1, dim, &px, MFloat, &s.err, &s.status), 1);
            kov_close_data_file(stream, &s.err, &s.status);
            kov_set_max_line_width(0);
            ASSERT_EQ(s.status, status_success);
            stream = kov_open_data_file(files.path("w.kov").c_str(), "read", &s.err, &s.status);
            ASSERT_GE(stream, 0);
            for (std::size_t i = 0; i < std::size(values); ++i) {
                if (!taken[i]) continue;
                const std::string k = key + std::string(i, 'q');
                const char* text = nullptr;
                EXPECT_EQ(kov_read_header_string(stream, 1, 1, k.c_str(), &text, &s.err, &s.status),
                          1);
                EXPECT_EQ(std::string(text ? text : "<absent>"), values[i]) << k;
            }
            kov_close_data_file(stream, &s.err, &s.status);
        }
}

// A key that starts with "#" is read from the middle of a line; it is carried into a new file
// and read back from there, not lost as a comment.
TEST(KovioHostile, KeysStartingWithHashAreCarriedThrough)
{
    Scratch files;
    put(files.path("in.kov"), "{\r\n" + entry("KOV_DataBlockID", "1.Image.Psd") +
                                  entry("KOV_BinarySize", "4") + entry("Dim_1", "1") +
                                  "Title = x ; #Key = v ;\r\n#real comment\r\n}\nabcd");
    Status s;
    int in = kov_open_data_file(files.path("in.kov").c_str(), "read", &s.err, &s.status);
    ASSERT_GE(in, 0);
    ASSERT_EQ(kov_read_header(in, 1, 1, "copy", &s.err, &s.status), 1);
    kov_close_data_file(in, &s.err, &s.status);
    int out = kov_open_data_file(files.path("out.kov").c_str(), "new", &s.err, &s.status);
    ASSERT_GE(out, 0);
    EXPECT_EQ(kov_write_header(out, 1, 1, "copy", &s.err, &s.status), 1);
    EXPECT_EQ(kov_write_header_string(out, 1, 1, "#Second", "w", &s.err, &s.status), 1);
    const float px = 1;
    const long dim[] = {1, 1};
    ASSERT_EQ(kov_write_data(out, 1, 1, dim, &px, MFloat, &s.err, &s.status), 1);
    kov_close_data_file(out, &s.err, &s.status);
    ASSERT_EQ(s.status, status_success);
    out = kov_open_data_file(files.path("out.kov").c_str(), "read", &s.err, &s.status);
    ASSERT_GE(out, 0);
    for (auto [key, value] : {std::pair{"#Key", "v"}, {"#Second", "w"}, {"Title", "x"}}) {
        const char* text = nullptr;
        EXPECT_EQ(kov_read_header_string(out, 1, 1, key, &text, &s.err, &s.status), 1) << key;
        EXPECT_EQ(std::string(text ? text : "<absent>"), value);
    }
    const char* text = nullptr;
    EXPECT_EQ(kov_read_header_string(out, 1, 1, "#real comment", &text, &s.err, &s.status), 0);
    kov_close_data_file(out, &s.err, &s.status);
    kov_free_header("copy");
}

TEST(KovioHostile, UnknownCompressionIsRefused)
{
    Scratch files;
    for (long n : {-1L, 4L, 99L}) EXPECT_NE(kov_set_datacompression(n), 0) << n;
    // The refused number is not used: the array is written as before and reads back.
    Status s;
    const std::string name = files.path("c.kov");
    int stream = kov_open_data_file(name.c_str(), "new", &s.err, &s.status);
    const float px[2] = {1.5f, -3};
    const long dim[] = {2, 2, 1};
    EXPECT_EQ(kov_write_data(stream, 1, 1, dim, px, MFloat, &s.err, &s.status), 1);
    kov_close_data_file(stream, &s.err, &s.status);
    stream = kov_open_data_file(name.c_str(), "read", &s.err, &s.status);
    long* d = nullptr;
    std::size_t size = 0;
    void* data = nullptr;
    ASSERT_EQ(kov_read_data(stream, 1, 1, &d, &size, &data, MFloat, &s.err, &s.status), 1);
    EXPECT_EQ(static_cast<const float*>(data)[1], -3.0f);
    kov_close_data_file(stream, &s.err, &s.status);
    for (long n : {0L, 1L, 2L, 3L}) EXPECT_EQ(kov_set_datacompression(n), 0) << n;
    kov_set_datacompression(0);
}

// An array that could not be read back is not written.
TEST(KovioHostile, EmptyArraysAreRefused)
{
    Scratch files;
    write_image(files.path("ref.kov"), [](int) {});
    const std::string reference = slurp(files.path("ref.kov"));
    const std::vector<std::vector<long>> dims = {{2, 0, 5}, {2, 5, 0}, {1, 0}, {0}};
    for (const auto& dim : dims) {
        SCOPED_TRACE(dim.size());
        write_image(files.path("t.kov"), [&](int stream) {
            Status s;
            const float px = 1;
            EXPECT_EQ(kov_write_data(stream, 2, 1, dim.data(), &px, MFloat, &s.err, &s.status), 0);
            EXPECT_EQ(s.status, status_error);
            EXPECT_EQ(kov_test_header(stream, 2, 1, &s.err, &s.status), 0);
        });
        EXPECT_EQ(slurp(files.path("t.kov")), reference);
    }
}

// The hidden files ".<name>.*" in dir, where writers of name work.
int hidden_beside(const std::string& dir, const std::string& name)
{
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        n += e.path().filename().string().rfind("." + name + ".", 0) == 0 ? 1 : 0;
    return n;
}

// Two processes writing one new file at the same time: each works in a hidden file of its own,
// the first to close gets the name, and the second is told instead of replacing that file.
TEST(KovioHostile, TwoWritersOfOneNewFileKeepApart)
{
    Scratch files;
    const std::string dir = files.path("");
    const std::string name = files.path("new.kov");
    const long dim[] = {2, 1, 1};
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::fflush(nullptr);
    // The other writer waits until this one holds the file open. Its exit code: 10 times the
    // hidden files it saw while writing, plus 1 if it could not close.
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        char c = 0;
        if (read(go[0], &c, 1) != 1) _exit(99);
        Status s;
        const int stream = kov_open_data_file(name.c_str(), "new", &s.err, &s.status);
        const float px = 7;
        kov_write_data(stream, 1, 1, dim, &px, MFloat, &s.err, &s.status);
        const int seen = hidden_beside(dir, "new.kov");
        kov_close_data_file(stream, &s.err, &s.status);
        _exit(10 * seen + (s.status == status_success ? 0 : 1));
    }
    ASSERT_GT(pid, 0);
    Status s;
    const int stream = kov_open_data_file(name.c_str(), "new", &s.err, &s.status);
    const float px = 1;
    kov_write_data(stream, 1, 1, dim, &px, MFloat, &s.err, &s.status);
    EXPECT_EQ(s.status, status_success);
    EXPECT_EQ(write(go[1], "x", 1), 1);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    close(go[0]);
    close(go[1]);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 20); // both hidden files there, the other one closed cleanly

    kov_close_data_file(stream, &s.err, &s.status);
    EXPECT_EQ(s.status, status_error);
    EXPECT_EQ(s.err, CouldNotCommitFile);
    EXPECT_EQ(hidden_beside(dir, "new.kov"), 0);
    const int in = kov_open_data_file(name.c_str(), "read", &s.err, &s.status);
    long* d = nullptr;
    std::size_t size = 0;
    void* data = nullptr;
    ASSERT_EQ(kov_read_data(in, 1, 1, &d, &size, &data, MFloat, &s.err, &s.status), 1);
    EXPECT_EQ(static_cast<const float*>(data)[0], 7.0f); // the other one's, whole
    kov_close_data_file(in, &s.err, &s.status);
}

} // namespace
