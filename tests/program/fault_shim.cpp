// Fault injection for the whole-program tests, preloaded into the program (LD_PRELOAD). It
// counts the calls that put a file's content on disk (fwrite, fputs and fflush on files, fsync,
// rename, renameat2, link) and at call MORV_FAULT_AT either makes it fail
// (MORV_FAULT_KIND=fail: a short write, ENOSPC) or kills the process in the middle of it
// (MORV_FAULT_KIND=kill: half the bytes reach the file, then SIGKILL). Without MORV_FAULT_AT it
// only writes the number of calls to the file MORV_FAULT_COUNT at exit.
//
// Beside the faults:
// - MORV_FAULT_LOG=file appends a line per fsync ("fsync PATH"), rename, renameat2 and link
//   ("rename FROM TO", "renameat2 FROM TO FLAGS"), so that a test sees the order in which a
//   file is made durable;
// - MORV_FAULT_FCLOSE=fail makes every fclose of a file report EIO (the file is closed);
// - MORV_FAULT_SWAP=file with MORV_FAULT_SWAP_TARGET=target: at the first flock of the target,
//   another writer takes its lock on `file` and renames it over the target, just before the
//   program's flock is taken.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long calls = 0;

template <class F> F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// 0: go on; 1: fail this call; 2: write half, then die.
int fault_now()
{
    ++calls;
    const char* at = std::getenv("MORV_FAULT_AT");
    if (!at || std::atol(at) != calls) return 0;
    const char* kind = std::getenv("MORV_FAULT_KIND");
    return kind && std::strcmp(kind, "kill") == 0 ? 2 : 1;
}

bool is_file(std::FILE* f)
{
    return f && f != stdout && f != stderr;
}

[[noreturn]] void die()
{
    ::kill(::getpid(), SIGKILL);
    std::abort();
}

// The name behind a descriptor.
std::string fd_path(int fd)
{
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, std::size_t(n)) : "?";
}

// Absolute, so that the log compares with the names the test knows.
std::string absolute(const char* name)
{
    if (name[0] == '/') return name;
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + name : name;
}

void log_call(const std::string& line)
{
    const char* path = std::getenv("MORV_FAULT_LOG");
    if (!path) return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

struct Count {
    ~Count()
    {
        const char* path = std::getenv("MORV_FAULT_COUNT");
        if (!path) return;
        if (std::FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "%ld\n", calls);
            std::fclose(f);
        }
    }
} count;

} // namespace

extern "C" {

size_t fwrite(const void* p, size_t size, size_t n, std::FILE* f)
{
    static auto next = real<size_t (*)(const void*, size_t, size_t, std::FILE*)>("fwrite");
    static auto flush = real<int (*)(std::FILE*)>("fflush");
    if (!is_file(f)) return next(p, size, n, f);
    switch (fault_now()) {
    case 1:
        next(p, size, n / 2, f);
        errno = ENOSPC;
        return n / 2;
    case 2:
        next(p, size, n / 2, f);
        flush(f);
        die();
    }
    return next(p, size, n, f);
}

int fputs(const char* s, std::FILE* f)
{
    static auto next = real<int (*)(const char*, std::FILE*)>("fputs");
    if (!is_file(f)) return next(s, f);
    switch (fault_now()) {
    case 1:
        errno = ENOSPC;
        return EOF;
    case 2:
        die();
    }
    return next(s, f);
}

int fflush(std::FILE* f)
{
    static auto next = real<int (*)(std::FILE*)>("fflush");
    if (!is_file(f)) return next(f);
    switch (fault_now()) {
    case 1:
        errno = ENOSPC;
        return EOF;
    case 2:
        die();
    }
    return next(f);
}

int fsync(int fd)
{
    static auto next = real<int (*)(int)>("fsync");
    log_call("fsync " + fd_path(fd));
    switch (fault_now()) {
    case 1:
        errno = EIO;
        return -1;
    case 2:
        die();
    }
    return next(fd);
}

int rename(const char* from, const char* to)
{
    static auto next = real<int (*)(const char*, const char*)>("rename");
    log_call("rename " + absolute(from) + " " + absolute(to));
    switch (fault_now()) {
    case 1:
        errno = EIO;
        return -1;
    case 2:
        die();
    }
    return next(from, to);
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned flags)
{
    static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    log_call("renameat2 " + absolute(from) + " " + absolute(to) + " " + std::to_string(flags));
    switch (fault_now()) {
    case 1:
        errno = EIO;
        return -1;
    case 2:
        die();
    }
    return next(fromdir, from, todir, to, flags);
}

int link(const char* from, const char* to)
{
    static auto next = real<int (*)(const char*, const char*)>("link");
    log_call("link " + absolute(from) + " " + absolute(to));
    return next(from, to);
}

int fclose(std::FILE* f)
{
    static auto next = real<int (*)(std::FILE*)>("fclose");
    const char* mode = std::getenv("MORV_FAULT_FCLOSE");
    if (!is_file(f) || !mode || std::strcmp(mode, "fail") != 0) return next(f);
    next(f);
    errno = EIO;
    return EOF;
}

int flock(int fd, int op)
{
    static auto next = real<int (*)(int, int)>("flock");
    static auto rename_file = real<int (*)(const char*, const char*)>("rename");
    static bool swapped = false;
    const char* file = std::getenv("MORV_FAULT_SWAP");
    const char* target = std::getenv("MORV_FAULT_SWAP_TARGET");
    if (file && target && !swapped && fd_path(fd) == absolute(target)) {
        swapped = true;
        // The other writer's descriptor stays open, and with it its lock, for the whole run.
        const int other = ::open(file, O_RDWR | O_CLOEXEC);
        if (other < 0 || next(other, LOCK_EX | LOCK_NB) != 0 || rename_file(file, target) != 0)
            std::abort();
    }
    return next(fd, op);
}

} // extern "C"
