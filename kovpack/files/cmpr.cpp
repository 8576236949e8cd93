/*
 * Compresses and decompresses byte buffers with zlib in gzip or zlib format, and converts
 * compression codes to and from their names. cmpr_deflate feeds the input to deflate in pieces of
 * at most CHUNK bytes and writes into the caller's span. cmpr_inflate and cmpr_frinflate share
 * inflate_from, which pulls its pieces from a memory or a file source. Every entry point ends
 * through finish, which stores the byte count and a zlib-style error code and returns 0 or -1. An
 * output buffer that is too small is reported as Z_ERRNO, with byte counts printed only while
 * cmpr_debug has set a nonzero level.
 */
#include "cmpr.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <zlib.h>

#include "keytext.h"

namespace {

// Module-wide state shared by all calls: the debug level set by cmpr_debug and the cached version
// text.
struct CmprState {
    int debug = 0;
    std::string version; // built on first use: it includes zlib's run-time version
};
CmprState cmpr;

// Indexed by the compression code, so kov_compression2string is a plain lookup; the static_assert
// below keeps the table one longer than the largest code.
constexpr std::array<const char*, 4> CompressionNames{"Invalid", "None", "GzipCompression",
                                                      "ZCompression"};
static_assert(CompressionNames.size() == ZCompression + 1);

struct Alias {
    const char* name;
    KovCompression value;
};
// Extra spellings accepted by kov_string2compression; they are tried only after the canonical
// names.
constexpr std::array<Alias, 4> CompressionAliases{{
    {"UnCompressed", UnCompressed},
    {"NoSpecificValue", UnCompressed},
    {"Gzip", GzipCompression},
    {"Z", ZCompression},
}};

// Key comparison of the file library, reduced to equality: a continuation suffix
// "~<depth>" is dropped, only printable non-blank characters of the first 64 count,
// and letter case is ignored.
std::string reduced_name(std::string_view key)
{
    // Returns the key's length without its "~<depth>" suffix, so a continued key compares like its
    // first part.
    std::size_t cut = 0;
    continuation_depth(key, &cut);
    char reduced[KeyTextMaxLen];
    return std::string(reduced, reduce_key(key.substr(0, cut), true, reduced));
}

void report_failure(const char* who, int errval)
{
    std::fprintf(stderr, "%s: %s (%s)\n", who, cmpr_errval2string(errval), cmpr_version());
}

void report_short_buffer(const char* who, std::size_t used, std::size_t outlen,
                         std::size_t unprocessed, std::size_t inplen)
{
    // Short-buffer details are printed only under debug; the caller still gets Z_ERRNO through
    // finish.
    if (!cmpr.debug) return;
    std::fprintf(stderr, " %s: output buffer too short (%lu of %lu bytes used)\n", who,
                 static_cast<unsigned long>(used), static_cast<unsigned long>(outlen));
    std::fprintf(stderr, "              %lu of %lu input bytes unprocessed.\n",
                 static_cast<unsigned long>(unprocessed), static_cast<unsigned long>(inplen));
}

// Ends the call: stores the results and prints the failure line if there is one.
int finish(const char* who, std::size_t converted, int errval, std::size_t* pconverted,
           int* perrval)
{
    // Results are stored even on failure, so a caller can see how many bytes were written before
    // the error.
    if (pconverted) *pconverted = converted;
    if (perrval) *perrval = errval;
    if (errval == 0) return 0;
    report_failure(who, errval);
    return -1;
}

// Hands out the compressed input piece by piece, at most CHUNK bytes each.
class MemorySource {
  public:
    // rest_ shrinks by each piece handed out; once it is empty, next returns an empty span, which
    // inflate_from takes as the end of input.
    explicit MemorySource(std::span<const char> inp) : rest_(inp) {}
    std::span<const char> next(bool& failed)
    {
        failed = false;
        const std::span<const char> piece = rest_.first(std::min(rest_.size(), CHUNK));
        rest_ = rest_.subspan(piece.size());
        return piece;
    }

  private:
    std::span<const char> rest_;
};

class FileSource {
  public:
    FileSource(std::FILE* inp, std::size_t inplen) : file_(inp), left_(inplen) {}
    std::span<const char> next(bool& failed)
    {
        failed = false;
        // At most inplen bytes are read in all, so bytes after the compressed data in the file are
        // left unread.
        const std::size_t want = std::min(left_, CHUNK);
        if (want == 0) return {};
        const std::size_t got = std::fread(buffer_.data(), 1, want, file_);
        // A short read without ferror is end of file, not a failure; the bytes that did arrive are
        // still returned.
        if (got < want && std::ferror(file_)) failed = true;
        left_ -= got;
        if (got < want) left_ = 0; // end of file: nothing more to come
        return {buffer_.data(), got};
    }

  private:
    std::FILE* file_;
    std::size_t left_;
    std::array<char, CHUNK> buffer_{};
};

// Decompresses from any source. When the output is full the stream is still driven
// with an empty output window: a buffer of exactly the right size must succeed even
// though zlib reads the stream's trailer only after the last output byte.
template <class Source>
int inflate_from(const char* who, std::span<char> out, Source& source, std::size_t inplen,
                 int cmpr_method, std::size_t* pconverted, int* perrval)
{
    // Compression codes other than Gzip and Z, including the uncompressed one, are refused here
    // with Z_ERRNO.
    if (cmpr_method != GzipCompression && cmpr_method != ZCompression)
        return finish(who, 0, Z_ERRNO, pconverted, perrval);

    z_stream strm{};
    // Window bits 31 (15 plus 16) make zlib expect a gzip header and trailer; inflateInit expects
    // the zlib wrapper.
    int ret = cmpr_method == GzipCompression ? inflateInit2(&strm, 31) : inflateInit(&strm);
    if (ret != Z_OK) return finish(who, 0, ret, pconverted, perrval);

    std::size_t outpos = 0;
    std::size_t taken = 0;
    char spare = 0; // zlib wants a valid pointer even for an empty window
    int errval = 0;
    bool ended = false;
    bool stuck = false; // zlib needs more output room to go on
    // Outer loop: fetch a piece whenever the previous one is used up. Inner loop: call inflate
    // until the stream ends, fails, or stops filling its output window.
    for (;;) {
        if (strm.avail_in == 0) {
            bool failed = false;
            const std::span<const char> piece = source.next(failed);
            if (failed) {
                errval = Z_ERRNO;
                break;
            }
            if (piece.empty()) break;
            taken += piece.size();
            // zlib's interface is not const-correct; it never writes the input.
            strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
            strm.avail_in = static_cast<uInt>(piece.size());
        }
        for (;;) {
            const std::size_t window = std::min(CHUNK, out.size() - outpos);
            // With a zero-length window inflate can still read the trailer; spare only gives it a
            // valid address and is never written.
            strm.next_out = reinterpret_cast<Bytef*>(window ? out.data() + outpos : &spare);
            strm.avail_out = static_cast<uInt>(window);
            ret = inflate(&strm, Z_NO_FLUSH);
            outpos += window - strm.avail_out;
            if (ret == Z_STREAM_END) {
                ended = true;
                break;
            }
            // No dictionary is ever supplied, so a stream that asks for one counts as bad data.
            if (ret == Z_NEED_DICT) ret = Z_DATA_ERROR;
            if (ret == Z_STREAM_ERROR || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR) {
                errval = ret;
                break;
            }
            if (ret == Z_BUF_ERROR) break;  // no progress: input or output exhausted
            if (strm.avail_out != 0) break; // window not filled: needs more input
        }
        if (ended || errval != 0) break;
        // No progress while input is still left means the output is full: for example, 100 output
        // bytes for data that inflate to 120.
        if (ret == Z_BUF_ERROR && strm.avail_in != 0) {
            stuck = true;
            break;
        }
    }
    // The bytes consumed are those handed to zlib minus those it has not yet read; for inplen 50,
    // taken 50 and avail_in 8, unprocessed is 8.
    const std::size_t unprocessed = inplen - (taken - strm.avail_in);
    inflateEnd(&strm);

    if (errval == 0 && !ended) {
        if (stuck) {
            report_short_buffer(who, outpos, out.size(), unprocessed, inplen);
            errval = Z_ERRNO;
        } else {
            // The input ran out before the end of the stream: the data are truncated, which is
            // reported as Z_DATA_ERROR.
            std::fprintf(stderr, "inflate should report Z_STREAM_END\n");
            errval = Z_DATA_ERROR;
        }
    }
    return finish(who, outpos, errval, pconverted, perrval);
}

} // namespace

const char* kov_compression2string(long compression)
{
    // Negative and too large codes both map to the "Invalid" entry instead of indexing outside the
    // table.
    if (compression < 0 || compression >= static_cast<long>(CompressionNames.size()))
        return CompressionNames[InvalidCompression];
    return CompressionNames[static_cast<std::size_t>(compression)];
}

long kov_string2compression(const char* text)
{
    // Order of matching: canonical names, then aliases, both in reduced form, then a decimal
    // number. For example, "3" matches no name and becomes 3, which is ZCompression because the
    // table has four entries.
    if (!text) return InvalidCompression;
    const std::string key = reduced_name(text);
    for (std::size_t n = 0; n < CompressionNames.size(); ++n)
        if (key == reduced_name(CompressionNames[n])) return static_cast<long>(n);
    for (const Alias& alias : CompressionAliases)
        if (key == reduced_name(alias.name)) return alias.value;

    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // strtol skips leading white space and trailing white space is skipped below, so " 3 " is
    // accepted while "3x" is invalid.
    if (end == text || errno != 0) return InvalidCompression;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0') return InvalidCompression;
    // Numbers outside UnCompressed .. ZCompression are rejected.
    return value >= UnCompressed && value <= ZCompression ? value : InvalidCompression;
}

const char* cmpr_errval2string(int errval)
{
    switch (errval) {
    case Z_ERRNO:
        return "error reading or writing data buffer";
    case Z_STREAM_ERROR:
        return "invalid compression level";
    case Z_DATA_ERROR:
        return "invalid or incomplete deflate data";
    case Z_MEM_ERROR:
        return "out of memory";
    case Z_VERSION_ERROR:
        return "zlib version mismatch!";
    default:
        return "";
    }
}

std::size_t cmpr_max_inflated(std::size_t inplen)
{
    // The bound saturates instead of wrapping: an inplen above most / CMPR_MAX_EXPANSION gives the
    // largest size_t.
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    if (inplen > most / CMPR_MAX_EXPANSION) return most;
    return inplen * CMPR_MAX_EXPANSION;
}

int cmpr_deflate(std::span<char> out, std::span<const char> inp, int cmpr_method,
                 std::size_t* pconverted, int* perrval)
{
    const char* who = "cmpr_deflate";
    // Empty input succeeds with no output at all, not even an empty gzip or zlib stream.
    if (inp.empty()) return finish(who, 0, 0, pconverted, perrval);
    if (cmpr_method != GzipCompression && cmpr_method != ZCompression)
        return finish(who, 0, Z_ERRNO, pconverted, perrval);

    z_stream strm{};
    // Window bits 31 select the gzip wrapper; deflateInit writes the zlib wrapper.
    int ret = cmpr_method == GzipCompression
                  ? deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, CMPR_DEF_MEM_LEVEL,
                                 Z_DEFAULT_STRATEGY)
                  : deflateInit(&strm, Z_DEFAULT_COMPRESSION);
    if (ret != Z_OK) return finish(who, 0, ret, pconverted, perrval);

    std::size_t inpos = 0;
    std::size_t outpos = 0;
    int errval = 0;
    bool ended = false;
    bool finishing = false;
    // Each pass hands zlib the next piece. The last piece is compressed with Z_FINISH, so the
    // trailer is written only after all the input has been given.
    while (!finishing && outpos < out.size()) {
        const std::size_t piece = std::min(CHUNK, inp.size() - inpos);
        finishing = inpos + piece == inp.size();
        // zlib's interface is not const-correct; it never writes the input.
        strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(inp.data() + inpos));
        strm.avail_in = static_cast<uInt>(piece);
        do {
            const std::size_t window = std::min(CHUNK, out.size() - outpos);
            strm.next_out = reinterpret_cast<Bytef*>(out.data() + outpos);
            strm.avail_out = static_cast<uInt>(window);
            ret = deflate(&strm, finishing ? Z_FINISH : Z_NO_FLUSH);
            outpos += window - strm.avail_out;
            // Z_BUF_ERROR only says that this call could make no progress, which
            // happens when a window was filled exactly; it is not a failure.
            if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) errval = ret;
            if (ret == Z_STREAM_END) ended = true;
        } while (errval == 0 && !ended && ret != Z_BUF_ERROR && strm.avail_out == 0 &&
                 outpos < out.size());
        // Only the consumed part of the piece counts. Input left over means the output is full,
        // and the loop stops.
        inpos += piece - strm.avail_in;
        if (errval != 0 || strm.avail_in != 0) break;
    }
    deflateEnd(&strm);

    if (errval == 0 && !ended) {
        // A stream that ran out of room counts as a short buffer; any other unfinished stream
        // counts as a data error.
        if (outpos == out.size()) {
            // Output room used up before the stream was complete: the data do not fit.
            report_short_buffer(who, outpos, out.size(), inp.size() - inpos, inp.size());
            errval = Z_ERRNO;
        } else {
            std::fprintf(stderr, "deflate should report Z_STREAM_END\n");
            errval = Z_DATA_ERROR;
        }
    }
    return finish(who, outpos, errval, pconverted, perrval);
}

int cmpr_inflate(std::span<char> out, std::span<const char> inp, int cmpr_method,
                 std::size_t* pconverted, int* perrval)
{
    if (inp.empty()) return finish("cmpr_inflate", 0, 0, pconverted, perrval);
    MemorySource source(inp);
    return inflate_from("cmpr_inflate", out, source, inp.size(), cmpr_method, pconverted, perrval);
}

int cmpr_frinflate(std::span<char> out, std::FILE* inp, std::size_t inplen, int cmpr_method,
                   std::size_t* pconverted, int* perrval)
{
    // A null file or zero length succeeds with nothing written, without reading the file.
    if (!inp || inplen == 0) return finish("cmpr_frinflate", 0, 0, pconverted, perrval);
    FileSource source(inp, inplen);
    return inflate_from("cmpr_frinflate", out, source, inplen, cmpr_method, pconverted, perrval);
}

void cmpr_debug(int debug)
{
    cmpr.debug = debug;
}

const char* cmpr_version()
{
    // Built on the first call and kept, so the returned pointer stays valid for later calls as
    // well.
    if (cmpr.version.empty())
        cmpr.version = std::string("cmpr : V1.00 2026-12-16, zlib V") + zlibVersion();
    return cmpr.version.c_str();
}
