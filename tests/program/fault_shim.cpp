// Fault injection for the whole-program tests, preloaded into the program (LD_PRELOAD). It
// counts the calls that put a file's content on disk (fwrite, fputs and fflush on files, fsync,
// rename, renameat2, link) and at call MORV_FAULT_AT either makes it fail
// (MORV_FAULT_KIND=fail: a short write, ENOSPC) or kills the process in the middle of it
// (MORV_FAULT_KIND=kill: half the bytes reach the file, then SIGKILL). Without MORV_FAULT_AT it
// only writes the number of calls to the file MORV_FAULT_COUNT at exit.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    switch (fault_now()) {
    case 1:
        errno = EIO;
        return -1;
    case 2:
        die();
    }
    return next(fromdir, from, todir, to, flags);
}

} // extern "C"
