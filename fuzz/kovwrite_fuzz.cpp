// Writing through the file library: header keys, settings and an array chosen by the input are
// written, the file is read back, and what the writer accepted must come back. A refused read,
// a missing key, another value or other data is a finding.
//
// Input: byte 0 the settings, byte 1 the machine and output data type, byte 2 the dimensions
// and value offset, byte 3 image and chain; then lines "<op><key>=<value>" (op "f" a float,
// "l" a long, anything else a text) up to a line "." after which the bytes are the array
// (used in turn). Run with -close_fd_mask=2 to silence the library's messages.
#include "cmpr.h"
#include "fuzz_scratch.h"
#include "kovio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A directory of this process, removed at exit (a plain array: it must outlive the
// destructors of static objects, which run before the exit handler registered after them).
char scratch[256];

std::string scratch_file()
{
    static const bool made = [] {
        fuzz_scratch_name(scratch, "kovwrite_fuzz_XXXXXX");
        if (!mkdtemp(scratch)) std::abort();
        std::atexit([] {
            std::remove((std::string(scratch) + "/out.kov").c_str());
            rmdir(scratch);
        });
        return true;
    }();
    (void)made;
    return std::string(scratch) + "/out.kov";
}

constexpr std::array<long, 8> MachineTypes{MFloat,   MDouble, MShort,        MUnsignedShort,
                                           MInteger, MChar,   MUnsignedChar, MLong};
constexpr std::array<long, 16> OutputTypes{
    0,           UnsignedByte,    SignedByte,    UnsignedShort,
    SignedShort, UnsignedInteger, SignedInteger, Unsigned64,
    Signed64,    FloatValue,      DoubleValue,   11,
    FloatVAX32,  DoubleVAX64,     FloatConvex32, DoubleConvex64};
constexpr std::array<long, 4> Offsets{0, 100, -7, 1L << 20};
constexpr std::array<long, 4> LineWidths{0, 1, 20, 80};
constexpr std::array<unsigned long, 4> HeaderSizes{8192, 0, 512, 1};

// Keys name the same symbol when their printable non-blank characters of the first 64 are
// equal ignoring letter case.
std::string reduce(std::string_view key)
{
    std::string r;
    for (char c : key.substr(0, std::min<std::size_t>(key.size(), 64))) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isgraph(u)) r.push_back(static_cast<char>(std::toupper(u)));
    }
    return r;
}

// A key as the file holds it: longer keys are cut, and what follows the cut counts for nothing.
std::string stored(const std::string& key)
{
    return key.substr(0, std::min<std::size_t>(key.size(), 64));
}

// The reduced key of which `key` is a continuation piece ("Key~1", "Key~2", ...: the value of
// Key read back goes on with theirs), or empty if it is none.
std::string piece_base(const std::string& written)
{
    const std::string key = stored(written);
    const std::size_t t = key.find('~');
    if (t == std::string::npos || t + 1 == key.size()) return {};
    for (std::size_t i = t + 1; i < key.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(key[i]))) return {};
    if (std::strtol(key.c_str() + t + 1, nullptr, 10) <= 0) return {};
    return reduce(key.substr(0, t));
}

// Keys that the data writer sets itself, or that describe the file: values given for them
// by the caller are replaced, so they are not expected back.
bool owned_by_writer(const std::string& r)
{
    static const char* const fixed[] = {
        "DATATYPE",    "DATAVALUEOFFSET", "BYTEORDER",
        "COMPRESSION", "HEADERID",        "SIZE",
        "IMAGE",       "IMAGE.ERROR",     "DATARASTERCONFIGURATION"};
    for (const char* f : fixed)
        if (r == f) return true;
    return r.rfind("DIM_", 0) == 0 || r.rfind("KOV_", 0) == 0;
}

// What a decoded value gives back for a written text: line ends become LF.
std::string line_ends(const std::string& v)
{
    std::string r;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\r') {
            if (i + 1 < v.size() && v[i + 1] == '\n') ++i;
            r.push_back('\n');
        } else {
            r.push_back(v[i]);
        }
    }
    return r;
}

// A finding: what went wrong, on the fuzzer's own output (stderr may be closed).
[[noreturn]] void finding(const char* what, int err)
{
    std::printf("kovwrite_fuzz: %s%s\n", what, kov_report_data_error(err).c_str());
    std::fflush(stdout);
    std::abort();
}

struct Entry {
    std::string key;
    char op;
    std::string text; // the expected text ("s", "l")
    float value = 0;  // the written float ("f")
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    static const std::string name = scratch_file();
    const long compression = data[0] & 3;
    const bool general = data[0] & 4;
    const bool headersize = !(data[0] & 8);
    const long width = LineWidths[(data[0] >> 4) & 3];
    const unsigned long minsize = HeaderSizes[(data[0] >> 6) & 3];
    const long mtype = MachineTypes[data[1] & 7];
    const long otype = OutputTypes[(data[1] >> 3) & 15];
    const long chain = (data[1] & 128) ? -1 : 1;
    const long dim_1 = 1 + data[2] % 8, dim_2 = (data[2] >> 3) % 8;
    const long offset = Offsets[(data[2] >> 6) & 3];
    const long num = 1 + data[3] % 4;

    std::vector<Entry> entries;
    std::string bytes;
    {
        const std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line == ".") {
                bytes = text.substr(std::min(pos, text.size()));
                break;
            }
            const std::size_t eq = line.find('=');
            if (line.empty() || eq == std::string::npos || eq < 1) continue;
            if (line.find('\0') != std::string::npos) continue;
            Entry e{line.substr(1, eq - 1), line[0], line.substr(eq + 1)};
            if (e.op == 'f') e.value = std::strtof(e.text.c_str(), nullptr);
            if (e.op == 'l') e.text = std::to_string(std::strtol(e.text.c_str(), nullptr, 10));
            entries.push_back(std::move(e));
        }
    }

    kov_set_datacompression(compression);
    kov_general_block(general);
    kov_headersize(headersize);
    kov_set_max_line_width(width);
    kov_set_minimumheadersize(minsize);
    kov_set_datatype(otype);
    kov_set_datavalueoffset(offset);

    std::remove(name.c_str());
    int err = 0, status = 0;
    bool accepted = true;
    std::vector<const Entry*> written; // in write order
    const long dim[3] = {dim_2 ? 2L : 1L, dim_1, dim_2};
    const std::size_t count = static_cast<std::size_t>(dim_1 * (dim_2 ? dim_2 : 1));
    const std::size_t item = kov_machine_sizeof(mtype);
    std::vector<unsigned char> array(count * item);
    for (std::size_t i = 0; i < array.size(); ++i)
        array[i] = bytes.empty() ? static_cast<unsigned char>(i * 37)
                                 : static_cast<unsigned char>(bytes[i % bytes.size()]);

    const int stream = kov_open_data_file(name.c_str(), "new", &err, &status);
    if (stream < 0) std::abort();
    for (const Entry& e : entries) {
        int ok = 0;
        if (e.op == 'f')
            ok = kov_write_header_float(stream, num, chain, e.key.c_str(), e.value, &err, &status);
        else if (e.op == 'l')
            ok = kov_write_header_long(stream, num, chain, e.key.c_str(),
                                       std::strtol(e.text.c_str(), nullptr, 10), &err, &status);
        else
            ok = kov_write_header_string(stream, num, chain, e.key.c_str(), e.text.c_str(), &err,
                                         &status);
        if (ok) written.push_back(&e);
    }
    accepted = kov_write_data(stream, num, chain, dim, array.data(), mtype, &err, &status) != 0;
    kov_close_data_file(stream, &err, &status);
    accepted = accepted && status == status_success;

    kov_set_datacompression(0);
    kov_general_block(0);
    kov_headersize(1);
    kov_set_max_line_width(0);
    kov_set_minimumheadersize(8192);
    kov_set_datatype(0);
    kov_set_datavalueoffset(0);

    if (accepted) {
        const int in = kov_open_data_file(name.c_str(), "read", &err, &status);
        if (in < 0) finding("open refused", err);
        // The last write of a key is what the file holds.
        for (std::size_t i = 0; i < written.size(); ++i) {
            const Entry& e = *written[i];
            const std::string r = reduce(e.key);
            if (r.empty() || stored(e.key).find('~') != std::string::npos || owned_by_writer(r))
                continue;
            bool later = false, pieces = false;
            for (std::size_t j = i + 1; j < written.size() && !later; ++j)
                later = reduce(written[j]->key) == r;
            // Continuation pieces the caller wrote under its own names extend the value.
            for (const Entry* w : written) pieces = pieces || piece_base(w->key) == r;
            if (later || pieces) continue;
            if (e.op == 'f') {
                float v = 0;
                if (!kov_read_header_float(in, num, chain, e.key.c_str(), &v, &err, &status) ||
                    status != status_success)
                    finding(("float key refused: " + e.key).c_str(), err);
                // Seven significant digits.
                if (std::fabs(double(v) - double(e.value)) >
                    1e-6 * std::fabs(double(e.value)) + 1e-44)
                    finding(("float changed: " + e.key).c_str(), 0);
            } else {
                const char* s = nullptr;
                if (!kov_read_header_string(in, num, chain, e.key.c_str(), &s, &err, &status) ||
                    status != status_success || s == nullptr)
                    finding(("key refused: " + e.key).c_str(), err);
                if (line_ends(e.text) != s) finding(("value changed: " + e.key).c_str(), 0);
            }
        }
        // The array, converted back as the two conversions give it: into the caller's type
        // where the library converts to it, else into the stored type.
        const long stored = otype ? kov_datatype2machinetype(otype) : mtype;
        long rtype = mtype;
        std::vector<unsigned char> expect = array;
        if (stored != mtype || offset != 0) {
            std::vector<unsigned char> tmp(count * kov_machine_sizeof(stored));
            if (kov_machine2machine(tmp.data(), stored, array.data(), -offset, mtype, count) != 0)
                std::abort(); // the writer converted it
            if (kov_machine2machine(expect.data(), mtype, tmp.data(), offset, stored, count) != 0) {
                rtype = stored;
                expect = tmp;
                if (kov_machine2machine(expect.data(), stored, tmp.data(), offset, stored, count))
                    std::abort(); // a type converts to itself
            }
        }
        std::vector<unsigned char> back(expect.size());
        void* p = back.data();
        std::size_t len = back.size();
        long* pdim = nullptr;
        if (!kov_read_data(in, num, chain, &pdim, &len, &p, rtype, &err, &status) ||
            status != status_success || len < back.size())
            finding("array refused", err);
        if (!pdim || pdim[0] != dim[0] || pdim[1] != dim[1] || (dim_2 && pdim[2] != dim_2))
            finding("dimensions changed", 0);
        if (std::memcmp(p, expect.data(), expect.size()) != 0) finding("array changed", 0);
        kov_close_data_file(in, &err, &status);
    }
    kov_free_all();
    return 0;
}
