// The BSL reader: header files naming binary files of raw float frames.
#include "bslio.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "filename.h"
#include "keytext.h"
#include "kovio.h"
#include "numio.h"

namespace {

struct BslState {
    std::array<BslFile, MaxBslFiles> Files;
};
BslState bsl;

constexpr std::size_t MemoryKeyCompareLen = 80;
constexpr int IndicatorMinIntegers = 10;
constexpr std::uint64_t FloatBytes = 4;

// A whole number: an optional sign and at least one digit, nothing else.
bool whole_number(const std::string& key, long long* value)
{
    if (key.empty()) return false;
    errno = 0;
    char* end = nullptr;
    *value = std::strtoll(key.c_str(), &end, 10);
    return end != key.c_str() && *end == '\0' && errno == 0 &&
           std::isdigit(static_cast<unsigned char>(key.back()));
}

// smode 0: memory keys, letter case ignored; 1: frame keys, numerically when both are whole
// numbers.
int compare(const std::string& key1, const std::string& key2, int smode)
{
    if (smode == 1) {
        long long a = 0, b = 0;
        if (whole_number(key1, &a) && whole_number(key2, &b)) return (a > b) - (a < b);
    } else if (smode != 0) {
        std::fprintf(stderr, "compare: Invalid smode\n");
        std::exit(EXIT_FAILURE);
    }
    return num_strncasecmp(key1.c_str(), key2.c_str(), MemoryKeyCompareLen);
}

BslFile* open_entry(int stream)
{
    if (stream < 0 || stream >= MaxBslFiles) return nullptr;
    BslFile& f = bsl.Files[static_cast<std::size_t>(stream)];
    return f.Channel ? &f : nullptr;
}

// Memories and frames are stored in key order 1 .. n, so the number is the place; the key
// confirms.
BslMemory* search_memory(BslFile& file, long memnum)
{
    if (memnum < 1 || static_cast<unsigned long>(memnum) > file.MemoryList.size()) return nullptr;
    BslMemory& m = file.MemoryList[static_cast<std::size_t>(memnum - 1)];
    return compare(m.MemoryKey, std::to_string(memnum), 0) == 0 ? &m : nullptr;
}

BslFrame* search_frame(BslMemory& memory, long franum)
{
    if (franum < 1 || static_cast<unsigned long>(franum) > memory.FrameList.size()) return nullptr;
    BslFrame& f = memory.FrameList[static_cast<std::size_t>(franum - 1)];
    return compare(f.FrameKey, std::to_string(franum), 1) == 0 ? &f : nullptr;
}

// One line of the header: 0, 1 at the end of the file, -1 on a read error or a line of more
// than BslMaxLineBytes bytes (*endless set). The text ends at the first CR (or NUL) and keeps
// at most BslMaxLineLen characters; the rest of a longer line is skipped up to its LF, so the
// next line is read where it starts.
int read_line(std::FILE* in, std::string& text, bool* cut, bool* endless)
{
    text.clear();
    *cut = false;
    *endless = false;
    bool any = false, ended = false;
    std::size_t bytes = 0;
    int c = 0;
    while ((c = std::getc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        // No header line is this long; the input is no header (or has no line ends at all).
        if (++bytes > BslMaxLineBytes) {
            *endless = true;
            return -1;
        }
        if (ended) continue;
        if (c == '\r' || c == '\0') {
            ended = true;
        } else if (text.size() < BslMaxLineLen) {
            text.push_back(static_cast<char>(c));
        } else {
            *cut = true;
            ended = true;
        }
    }
    if (std::ferror(in)) return -1;
    if (!any) return 1;
    std::size_t b = 0, e = text.size();
    while (b < e && is_white(text[b])) ++b;
    while (e > b && is_white(text[e - 1])) --e;
    text = text.substr(b, e - b);
    return 0;
}

// Reads header line number lineno; the same results as read_line, with messages.
int header_line(BslFile& file, long lineno, std::string& text)
{
    bool cut = false, endless = false;
    int r = read_line(file.Channel, text, &cut, &endless);
    if (endless)
        std::fprintf(stderr,
                     "ERROR: read_bsl_header: line %ld of %s is longer than %zu bytes, this is "
                     "no header\n",
                     lineno, file.Name.c_str(), BslMaxLineBytes);
    else if (r < 0)
        std::fprintf(stderr, "ERROR: read_bsl_header: cannot read line %ld of %s\n", lineno,
                     file.Name.c_str());
    if (cut)
        std::fprintf(stderr,
                     "WARNING: line %ld of %s is longer than %zu characters, the rest is "
                     "ignored\n",
                     lineno, file.Name.c_str(), BslMaxLineLen);
    return r;
}

// White-space separated integers; text that is not a number counts as 0.
std::vector<long> indicator_integers(const std::string& line)
{
    std::vector<long> v;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_white(line[i])) ++i;
        if (i == line.size()) break;
        std::size_t j = i;
        while (j < line.size() && !is_white(line[j])) ++j;
        const std::string word = line.substr(i, j - i);
        v.push_back(std::strtol(word.c_str(), nullptr, 10)); // LONG_MIN/MAX when out of range
        i = j;
    }
    return v;
}

// Size of a regular file, false if there is none under this name.
bool regular_file_size(const std::string& name, std::uint64_t* size)
{
    struct stat st {};
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Creates the frames of a memory from its indicator, at most `allowed` of them: 0, or -1
// after a message.
int create_frames(BslFile& file, BslMemory& memory, long lineno, long allowed)
{
    static const char* const E = "ERROR: read_bsl_header:";
    const std::vector<long> v = indicator_integers(memory.Indicator);
    if (v.size() < static_cast<std::size_t>(IndicatorMinIntegers)) {
        std::fprintf(stderr, "%s indicator line %ld of %s holds %zu integers, %d are needed\n", E,
                     lineno, file.Name.c_str(), v.size(), IndicatorMinIntegers);
        return -1;
    }
    const long dim1 = v[0], dim2 = v[1], frames = v[2];
    if (dim1 < 1 || dim2 < 1 || frames < 1) {
        std::fprintf(stderr, "%s indicator line %ld of %s: %ld x %ld pixels, %ld frames\n", E,
                     lineno, file.Name.c_str(), dim1, dim2, frames);
        return -1;
    }
    if (frames > allowed) {
        std::fprintf(stderr, "%s %s declares more than %ld frames in all\n", E, file.Name.c_str(),
                     BslMaxFrames);
        return -1;
    }
    const std::string binary = file.Path + memory.FileName;
    std::uint64_t available = 0;
    if (!regular_file_size(binary, &available)) {
        std::fprintf(stderr, "%s binary file %s of memory %s is missing or not a regular file\n", E,
                     binary.c_str(), memory.MemoryKey.c_str());
        return -1;
    }
    // Every frame must lie in the file: this bounds the records a header can ask for.
    std::uint64_t frame_len = 0, total = 0;
    const bool overflow =
        __builtin_mul_overflow(static_cast<std::uint64_t>(dim1), static_cast<std::uint64_t>(dim2),
                               &frame_len) ||
        __builtin_mul_overflow(frame_len, FloatBytes, &frame_len) ||
        frame_len > static_cast<std::uint64_t>(LONG_MAX) ||
        __builtin_mul_overflow(frame_len, static_cast<std::uint64_t>(frames), &total);
    if (overflow || total > available) {
        std::fprintf(stderr,
                     "%s %ld frames of %ld x %ld floats do not fit into the %" PRIu64
                     " bytes of %s\n",
                     E, frames, dim1, dim2, available, binary.c_str());
        return -1;
    }
    memory.FrameList.reserve(static_cast<std::size_t>(frames));
    BslDataSpec frame_data;
    frame_data.BinaryFileName = binary;
    frame_data.BinaryFileLen = frame_len;
    frame_data.Dim = {2, dim1, dim2};
    frame_data.DataType = FloatValue;
    frame_data.ByteOrder = kov_byteorder();
    for (long f = 1; f <= frames; ++f) {
        BslFrame& frame = memory.FrameList.emplace_back();
        frame.FrameKey = std::to_string(f);
        frame.DataSpec = frame_data;
        frame.DataSpec.BinaryFilePos = static_cast<std::uint64_t>(f - 1) * frame_len;
        frame.Memory = &memory;
    }
    return 0;
}

void release_entry(BslFile& f)
{
    if (f.Channel) std::fclose(f.Channel);
    f = BslFile{};
}

} // namespace

int read_bsl_header(BslFile& file)
{
    std::string indicator, name;
    if (header_line(file, 1, file.FirstHeader) != 0 ||
        header_line(file, 2, file.SecondHeader) != 0) {
        std::fprintf(stderr, "ERROR: read_bsl_header: %s lacks its two header lines\n",
                     file.Name.c_str());
        return -1;
    }
    long lineno = 3, frames = 0;
    for (long n = 1;; ++n, lineno += 2) {
        int r = header_line(file, lineno, indicator);
        if (r == 1) break;
        if (r == 0) r = header_line(file, lineno + 1, name);
        if (r == 1) break; // an indicator without a file name is ignored
        if (r < 0) return -1;
        BslMemory& memory = file.MemoryList.emplace_back();
        memory.MemoryKey = std::to_string(n);
        memory.FileName = name;
        memory.Indicator = indicator;
        memory.File = &file;
        if (create_frames(file, memory, lineno, BslMaxFrames - frames) != 0) return -1;
        frames += static_cast<long>(memory.FrameList.size());
    }
    return 0;
}

int open_bsl_file(const char* FileName, const char* mode)
{
    if (!FileName || !mode) return -1;
    int stream = -1;
    for (int i = 0; i < MaxBslFiles && stream < 0; ++i)
        if (!bsl.Files[static_cast<std::size_t>(i)].Channel) stream = i;
    if (stream < 0) {
        std::fprintf(stderr, "ERROR: open_bsl_file: no free BSL stream for %s\n", FileName);
        return -1;
    }
    const std::string_view m = mode;
    if (m != "old" && m != "read" && m != "any") {
        std::fprintf(stderr, "ERROR: open_bsl_file: %s cannot be opened in mode \"%s\"\n", FileName,
                     mode);
        return -1;
    }
    BslFile& f = bsl.Files[static_cast<std::size_t>(stream)];
    f = BslFile{};
    bool not_regular = false;
    f.Channel = fopen_regular(FileName, "rb", &not_regular);
    if (!f.Channel) {
        std::fprintf(stderr, "ERROR: open_bsl_file: %s %s\n", FileName,
                     not_regular ? "is not a regular file" : "cannot be opened");
        return -1;
    }
    try {
        f.Buffer = std::make_unique<char[]>(BslBufferSize);
        if (std::setvbuf(f.Channel, f.Buffer.get(), _IOFBF, BslBufferSize) != 0) {
            release_entry(f);
            return -1;
        }
        f.Name = FileName;
        f.Path = directory_of(f.Name);
        if (read_bsl_header(f) != 0) {
            release_entry(f);
            return -1;
        }
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "ERROR: open_bsl_file: not enough memory for %s\n", FileName);
        release_entry(f);
        return -1;
    }
    return stream;
}

int read_bsl_file_headers(int stream, const char** first_header, const char** second_header)
{
    BslFile* f = open_entry(stream);
    if (!f) return -1;
    if (first_header) *first_header = f->FirstHeader.c_str();
    if (second_header) *second_header = f->SecondHeader.c_str();
    return 0;
}

int bsl_memory_range(int stream, long* minmem, long* maxmem)
{
    BslFile* f = open_entry(stream);
    if (!f || f->MemoryList.empty()) return -1;
    // In key order: the first and the last memory bound the range.
    const long lo = std::strtol(f->MemoryList.front().MemoryKey.c_str(), nullptr, 10);
    const long hi = std::strtol(f->MemoryList.back().MemoryKey.c_str(), nullptr, 10);
    if (minmem) *minmem = lo;
    if (maxmem) *maxmem = hi;
    return 0;
}

int bsl_frame_range(int stream, long memnum, long* minfra, long* maxfra)
{
    BslFile* f = open_entry(stream);
    BslMemory* m = f ? search_memory(*f, memnum) : nullptr;
    if (!m || m->FrameList.empty()) return -1;
    // In key order: the first and the last frame bound the range.
    if (minfra) *minfra = std::strtol(m->FrameList.front().FrameKey.c_str(), nullptr, 10);
    if (maxfra) *maxfra = std::strtol(m->FrameList.back().FrameKey.c_str(), nullptr, 10);
    return 0;
}

const BslDataSpec* read_bsl_data_spec(int stream, long memnum, long franum)
{
    BslFile* f = open_entry(stream);
    BslMemory* m = f ? search_memory(*f, memnum) : nullptr;
    BslFrame* frame = m ? search_frame(*m, franum) : nullptr;
    return frame ? &frame->DataSpec : nullptr;
}

int close_bsl_file(int stream)
{
    BslFile* f = open_entry(stream);
    if (!f) return -1;
    const bool ok = std::fclose(f->Channel) == 0;
    f->Channel = nullptr;
    release_entry(*f);
    return ok ? 0 : -1;
}

const char* bslio_version()
{
    return "bslio : V1.00 2026-12-16";
}
