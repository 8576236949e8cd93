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
#include <vector>

#include "bslio.h"
#include "kovio.h"

namespace {

namespace fs = std::filesystem;

class Scratch {
  public:
    Scratch()
    {
        kov_free_all();
        char tmpl[] = "/tmp/kovio_hostile_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~Scratch()
    {
        kov_free_all();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The names that are no regular files: a device with endless data, a FIFO without a
    // writer, a directory.
    std::vector<std::string> irregular_files() const
    {
        fs::create_symlink("/dev/zero", path("zero"));
        EXPECT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        fs::create_directory(path("dir"));
        return {"zero", "fifo", "dir"};
    }

  private:
    std::string dir_;
};

void put(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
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

} // namespace
