// Where the writes of a file go. A new file, or an existing one as soon as something below its
// size at open is rewritten, is written to a shadow beside it and renamed over it only when the
// file is closed successfully; appending past the old end stays in place (a cut-short block at
// the end never reads as valid). The existing target is locked while it is open for writing.
#include "kovio_storage.h"

#include "filename.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kovio_detail;

namespace kovio_detail {
namespace {

std::string base_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What fopen would give a new file.
mode_t default_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// A symbolic link is written through, as fopen did: the file it names gets the new version.
std::string resolve_target(const char* fname)
{
    struct stat st {};
    if (::lstat(fname, &st) == 0 && S_ISLNK(st.st_mode)) {
        char real[PATH_MAX];
        if (::realpath(fname, real)) return real;
    }
    return fname;
}

// Locks the existing target; 1 when it does not exist, 0 when locked, else the error number.
// The lock is taken on what the name denotes after locking, so a writer that replaced the file
// meanwhile is not missed.
int lock_target(DFile& f)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        // O_NONBLOCK: a FIFO without a reader must not hold the run; it is refused below.
        const int fd = ::open(f.Write.Target.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            if (errno == ENOENT) return 1;
            set_error_detail(CouldNotOpenFile, f.Name);
            return CouldNotOpenFile;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool busy = errno == EWOULDBLOCK;
            const int error = busy ? FileIsLocked : CouldNotOpenFile;
            set_error_detail(error, f.Name,
                             busy ? "File is being written by another process" : nullptr);
            ::close(fd);
            std::fprintf(stderr, "ERROR: %s\n", kov.Detail.c_str());
            return error;
        }
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && ::stat(f.Write.Target.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            const int fl = ::fcntl(fd, F_GETFL);
            if (!S_ISREG(held.st_mode) || fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
                const bool regular = S_ISREG(held.st_mode);
                ::close(fd);
                set_error_detail(CouldNotOpenFile, f.Name,
                                 regular ? nullptr : "not a regular file");
                return CouldNotOpenFile;
            }
            f.Write.LockFd = fd;
            f.Write.TargetExisted = true;
            f.Write.SizeAtOpen = static_cast<std::uint64_t>(held.st_size);
            f.Write.Mode = held.st_mode & 07777;
            return 0;
        }
        ::close(fd);
    }
    errno = EAGAIN;
    set_error_detail(CouldNotOpenFile, f.Name);
    return CouldNotOpenFile;
}

// A new temporary file ".<name>.XXXXXX" beside the target with the target's permissions: its
// descriptor, or -1.
int create_shadow(DFile& f)
{
    std::string templ = directory_of(f.Write.Target) + "." + base_of(f.Write.Target) + ".XXXXXX";
    const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fchmod(fd, f.Write.Mode) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(templ.c_str());
        errno = e;
        return -1;
    }
    f.Write.Shadow = templ;
    return fd;
}

// Copies all of `from` to `to` (both at offset 0): true on success.
bool copy_all(int from, int to)
{
    struct stat st {};
    if (::fstat(from, &st) != 0) return false;
    off_t in = 0, out = 0;
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    bool plain = false;
    while (left > 0) {
        ssize_t n = -1;
        if (!plain) {
            n = ::copy_file_range(from, &in, to, &out, left, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                plain = true;
                continue;
            }
        } else {
            char buf[65536];
            n = ::pread(from, buf, std::min<std::uint64_t>(left, sizeof buf), in);
            if (n > 0) {
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w =
                        ::pwrite(to, buf + done, static_cast<std::size_t>(n - done), out + done);
                    if (w <= 0) return false;
                    done += w;
                }
                in += n;
                out += n;
            }
        }
        if (n < 0) return false;
        if (n == 0) break; // shrunk meanwhile: only its writer's lock could allow that
        left -= static_cast<std::uint64_t>(n);
    }
    return true;
}

int fail_open(DFile& f, int error)
{
    abandon_file(f);
    return error;
}

} // namespace

int open_for_writing(DFile& f, const char* fname, std::string_view mode)
{
    f.Write.Writable = true;
    f.Write.Target = resolve_target(fname);
    const int locked = lock_target(f);
    if (locked > 1 || locked < 0) return fail_open(f, locked);
    const bool exists = locked == 0;
    if (mode == "old" && !exists) {
        errno = ENOENT;
        set_error_detail(CouldNotOpenFile, f.Name);
        return fail_open(f, CouldNotOpenFile);
    }
    if (mode == "new" || !exists) {
        if (!exists) f.Write.Mode = default_mode();
        const int fd = create_shadow(f);
        if (fd < 0) {
            set_error_detail(CouldNotOpenFile, f.Name);
            return fail_open(f, CouldNotOpenFile);
        }
        f.Channel = ::fdopen(fd, "w+b");
        if (!f.Channel) ::close(fd);
    } else {
        f.Flags.ExistingFile = true;
        const int fd = ::dup(f.Write.LockFd);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            f.Channel = ::fdopen(fd, "r+b");
            if (!f.Channel) ::close(fd);
        }
    }
    if (!f.Channel) {
        set_error_detail(CouldNotOpenFile, f.Name);
        return fail_open(f, CouldNotOpenFile);
    }
    return RoutineSucceeded;
}

int before_overwrite(DFile& f, std::uint64_t pos)
{
    if (!f.Write.Writable || !f.Write.Shadow.empty() || pos >= f.Write.SizeAtOpen) return 0;
    if (std::fflush(f.Channel) != 0) {
        print_system_error("before_overwrite->fflush");
        return -1;
    }
    const int fd = create_shadow(f);
    if (fd < 0) {
        print_system_error("before_overwrite->mkstemp");
        return -1;
    }
    if (!copy_all(fileno(f.Channel), fd)) {
        print_system_error("before_overwrite->copy_file_range");
        ::close(fd);
        ::unlink(f.Write.Shadow.c_str());
        f.Write.Shadow.clear();
        return -1;
    }
    std::FILE* shadow = ::fdopen(fd, "r+b");
    if (!shadow) {
        print_system_error("before_overwrite->fdopen");
        ::close(fd);
        ::unlink(f.Write.Shadow.c_str());
        f.Write.Shadow.clear();
        return -1;
    }
    // The old stream is empty (flushed) and gives its buffer to the shadow's stream.
    std::fclose(f.Channel);
    f.Channel = shadow;
    if (f.Buffer && std::setvbuf(f.Channel, f.Buffer.get(), _IOFBF, KovBufferSize) != 0) {
        print_system_error("before_overwrite->setvbuf");
        return -1;
    }
    return 0;
}

int commit_file(DFile& f)
{
    if (!f.Write.Writable || !f.Channel) return RoutineSucceeded;
    auto fail = [&](const char* step) {
        set_error_detail(CouldNotCommitFile, f.Name);
        std::fprintf(stderr, "ERROR: %s: %s: %s\n", f.Name.c_str(), step, std::strerror(errno));
        return CouldNotCommitFile;
    };
    if (std::fflush(f.Channel) != 0) return fail("fflush");
    if (!f.Write.Scratch && ::fsync(fileno(f.Channel)) != 0) return fail("fsync");
    if (f.Write.Shadow.empty()) { // appended in place
        f.Write.Writable = false;
        return RoutineSucceeded;
    }
    const int closed = std::fclose(f.Channel);
    f.Channel = nullptr;
    if (closed != 0) return fail("fclose");
    const char* from = f.Write.Shadow.c_str();
    const char* to = f.Write.Target.c_str();
    if (f.Write.TargetExisted) {
        if (::rename(from, to) != 0) return fail("rename");
    } else if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
        // A file that did not exist at open must still not exist: never replace what another
        // process created meanwhile.
        if (errno != EINVAL && errno != ENOSYS) return fail("rename (the file appeared meanwhile)");
        if (::link(from, to) != 0) return fail("link (the file appeared meanwhile)");
        ::unlink(from);
    }
    f.Write.Shadow.clear();
    f.Write.Writable = false;
    if (f.Write.Scratch) return RoutineSucceeded;
    const int dir =
        ::open(directory_of(f.Write.Target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        const int synced = ::fsync(dir);
        ::close(dir);
        // The new version is complete and in place; only its name may not yet be on disk.
        if (synced != 0)
            std::fprintf(stderr, "WARNING: %s: fsync of the directory: %s\n", f.Name.c_str(),
                         std::strerror(errno));
    }
    return RoutineSucceeded;
}

} // namespace kovio_detail
