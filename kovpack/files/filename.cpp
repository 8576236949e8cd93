#include "filename.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A text that may have failed to come about.
using Text = std::optional<std::string>;

// The caller's text, unless absent or beyond the module's length limit.
Text input(const char* s)
{
    if (!s) return std::nullopt;
    const std::size_t n = strnlen(s, FilenameMaxLen + 1);
    if (n > FilenameMaxLen) return std::nullopt;
    return std::string(s, n);
}

Text checked(std::string s)
{
    if (s.size() > FilenameMaxLen) return std::nullopt;
    return s;
}

// Copies t into the caller's buffer, cut to fit.
char* deliver(std::span<char> buffer, const Text& t)
{
    if (!t || t->size() > FilenameMaxLen || buffer.empty()) return nullptr;
    const std::size_t n = std::min(t->size(), buffer.size() - 1);
    std::memcpy(buffer.data(), t->data(), n);
    buffer[n] = '\0';
    return buffer.data();
}

Text parameter(const std::string& s, int parno)
{
    if (parno < 0) return std::nullopt;
    std::size_t start = 0;
    for (int k = 0; k < parno; ++k) {
        const std::size_t comma = s.find(',', start);
        if (comma == std::string::npos) return std::nullopt;
        start = comma + 1;
    }
    const std::size_t end = s.find(',', start);
    return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Home directory from the user database; the current user for an empty name.
Text home_of(const std::string& user)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? std::size_t(hint) : 16384;
    // The record's strings live in buf; grow it while the system asks for more,
    // up to a bound that no real entry reaches.
    for (; size <= (std::size_t(1) << 20); size *= 2) {
        std::vector<char> buf(size);
        passwd pw{};
        passwd* found = nullptr;
        const int rc = user.empty() ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)
                                    : getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE) continue;
        if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

Text subst(const std::string& in)
{
    std::string out;
    std::size_t i = 0;
    if (!in.empty() && in[0] == '~') {
        const std::size_t end = std::min(in.find_first_of("/$", 1), in.size());
        const Text home = home_of(in.substr(1, end - 1));
        if (!home) return std::nullopt;
        out = *home;
        i = end;
    }
    int depth = 0; // open brace groups
    while (i < in.size()) {
        const char c = in[i];
        if (c == '$') {
            const char next = i + 1 < in.size() ? in[i + 1] : '\0';
            if (next == '\0' || next == '/' || next == '$') {
                out += '$';
                ++i;
                continue;
            }
            std::string name;
            if (next == '{') {
                // Up to the matching brace; inner braces are dropped from the name.
                int level = 0;
                std::size_t j = i + 1;
                for (; j < in.size(); ++j) {
                    if (in[j] == '{') {
                        ++level;
                    } else if (in[j] == '}') {
                        if (--level == 0) break;
                    } else {
                        name += in[j];
                    }
                }
                if (j == in.size()) return std::nullopt;
                i = j + 1;
            } else {
                const std::size_t end = std::min(in.find_first_of("/$", i + 1), in.size());
                name = in.substr(i + 1, end - i - 1);
                i = end;
            }
            const char* value = std::getenv(name.c_str());
            if (!value) return std::nullopt;
            out += value;
        } else if (c == '{') {
            ++depth;
            ++i;
        } else if (c == '}') {
            if (depth == 0) return std::nullopt;
            --depth;
            ++i;
        } else {
            out += c;
            ++i;
        }
        if (out.size() > FilenameMaxLen) return std::nullopt;
    }
    if (depth != 0) return std::nullopt;
    return out;
}

Text unix_form(const char* pattern)
{
    const Text in = input(pattern);
    if (!in) return std::nullopt;
    Text t = subst(*in);
    if (!t) return std::nullopt;
    t = parameter(*t, 0);
    for (char& c : *t)
        if (c == '\\') c = '/';
    return t;
}

Text working_directory()
{
    std::array<char, FilenameMaxLen + 1> buf{};
    if (!getcwd(buf.data(), buf.size())) return std::nullopt;
    return std::string(buf.data());
}

// The absolute form of directory dir, resolved by the system ("..", "." and symbolic links
// gone), as entering it and asking for the working directory would give, but without
// entering it: the working directory belongs to the whole process, and anything running
// beside a call would see it change. Like entering, it must be a directory the caller may
// search.
Text resolve_directory(const std::string& dir)
{
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr),
                                                           &std::free);
    if (!real) return std::nullopt;
    struct stat st {};
    if (stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (faccessat(AT_FDCWD, real.get(), X_OK, AT_EACCESS) != 0) return std::nullopt;
    return std::string(real.get());
}

Text full(const char* pattern)
{
    const Text u = unix_form(pattern);
    if (!u) return std::nullopt;
    if (*u == "/dev/null") return u;
    Text dir;
    std::string file;
    const std::size_t slash = u->rfind('/');
    if (slash != std::string::npos) {
        const std::string part = slash == 0 ? std::string("/") : u->substr(0, slash);
        dir = resolve_directory(part);
        file = u->substr(slash + 1);
    } else {
        dir = working_directory();
        file = *u;
    }
    if (!dir) return std::nullopt;
    if (!dir->empty() && dir->back() == '/') dir->pop_back();
    return checked(*dir + "/" + file);
}

// Parameter 0 of pattern split at its last ".": body and extension.
std::optional<std::pair<std::string, std::string>> split_dot(const char* pattern)
{
    const Text in = input(pattern);
    if (!in) return std::nullopt;
    const std::string name = *parameter(*in, 0);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::pair{name, std::string()};
    return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

} // namespace

char* filename_parameter(std::span<char> buffer, const char* pattern, int parno)
{
    const Text in = input(pattern);
    return in ? deliver(buffer, parameter(*in, parno)) : nullptr;
}

char* filename_pattern(std::span<char> buffer, const char* pattern, long number)
{
    Text t = input(pattern);
    if (!t) return nullptr;
    std::string& s = *t;
    const std::size_t first = s.find('%');
    if (first != std::string::npos) {
        const std::size_t last = s.rfind('%');
        // Magnitude in unsigned arithmetic: the most negative long has no
        // positive counterpart.
        const unsigned long magnitude = number < 0 ? 0UL - static_cast<unsigned long>(number)
                                                   : static_cast<unsigned long>(number);
        const std::string digits = std::to_string(magnitude);
        std::size_t left = digits.size();
        for (std::size_t p = last + 1; p-- > first;)
            if (s[p] == '%') s[p] = left > 0 ? digits[--left] : '0';
        if (number < 0) s[first] = '-';
    }
    return deliver(buffer, t);
}

int filename_has_pattern(const char* filename)
{
    return filename && std::strchr(filename, '%') ? 1 : 0;
}

int filename_has_path(const char* filename)
{
    return filename && std::strchr(filename, '/') ? 1 : 0;
}

char* env_subst(std::span<char> buffer, const char* filepattern)
{
    const Text in = input(filepattern);
    return in ? deliver(buffer, subst(*in)) : nullptr;
}

char* filename_unix(std::span<char> buffer, const char* pattern)
{
    return deliver(buffer, unix_form(pattern));
}

char* filename_full(std::span<char> buffer, const char* pattern)
{
    return deliver(buffer, full(pattern));
}

int filename_compare(const char* filename1, const char* filename2)
{
    const std::string a = full(filename1).value_or(std::string());
    const std::string b = full(filename2).value_or(std::string());
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

char* filename_name(std::span<char> buffer, const char* pattern)
{
    Text u = unix_form(pattern);
    if (u) {
        const std::size_t slash = u->rfind('/');
        if (slash != std::string::npos) u = u->substr(slash + 1);
    }
    return deliver(buffer, u);
}

std::string directory_of(const std::string& name)
{
    std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return "./";
    return name.substr(0, slash + 1);
}

char* filename_path(std::span<char> buffer, const char* pattern)
{
    Text u = unix_form(pattern);
    if (u) u = directory_of(*u);
    return deliver(buffer, u);
}

char* filename_body(std::span<char> buffer, const char* pattern)
{
    const auto parts = split_dot(pattern);
    return parts ? deliver(buffer, parts->first) : nullptr;
}

char* filename_extension(std::span<char> buffer, const char* pattern)
{
    const auto parts = split_dot(pattern);
    return parts ? deliver(buffer, parts->second) : nullptr;
}

namespace {

// Whether the listing of dir holds an entry named name: the slow way, for a directory that
// may be read but not searched.
int listed(const std::string& dir, const std::string& name)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    int found = 0;
    while (const dirent* e = readdir(d)) {
        if (name == e->d_name) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

// Asked of the entry itself, not of the listing, so that the cost does not grow with the
// directory. The answers stay those of the listing: an empty file part names no entry, a
// symbolic link is an entry whether or not it leads anywhere, and a directory that cannot be
// read lists nothing.
int filename_exists(const char* filename)
{
    const Text u = unix_form(filename);
    if (!u) return 0;
    const std::size_t slash = u->rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : u->substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? *u : u->substr(slash + 1);
    if (name.empty()) return 0;
    struct stat st {};
    if (lstat((slash == std::string::npos ? name : *u).c_str(), &st) != 0)
        return errno == EACCES ? listed(dir, name) : 0;
    return faccessat(AT_FDCWD, dir.c_str(), R_OK, AT_EACCESS) == 0 ? 1 : 0;
}

std::FILE* fopen_regular(const char* name, const char* mode, bool* not_regular)
{
    *not_regular = false;
    if (!name || !mode) return nullptr;
    const std::string m = mode;
    int flags = 0;
    if (m == "rb" || m == "r")
        flags = O_RDONLY;
    else if (m == "r+b" || m == "r+" || m == "rb+")
        flags = O_RDWR;
    else
        return nullptr;
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
    const int fd = open(name, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *not_regular = true;
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

const char* filename_version()
{
    return "filename : V1.00 2026-12-16";
}
