#include "MorvReplacekey.h"

#include "MorvError.h"
#include "MorvExpression.h"
#include "filename.h"
#include "kovio.h"
#include "numio.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace {

static_assert(ReplacekeyKeyLen >= KovMaxKeyLen);
// kov_read_header_line writes up to KovMaxLinLen characters and a terminator.
static_assert(ReplacekeyValueLen >= KovMaxLinLen);

constexpr std::string_view WhiteSpace = " \t\r\n\f\v";

// Text of fixed capacity: characters past it are dropped silently, while the
// input that produced them is still consumed, so a cut key or field never
// shifts where the reference ends.
struct Field {
    std::string text;
    std::size_t cap;
    explicit Field(std::size_t capacity) : cap(capacity) {}
    void put(char c)
    {
        if (text.size() < cap) text.push_back(c);
    }
    void put(std::string_view s) { text.append(s.substr(0, cap - text.size())); }
    bool full() const { return text.size() >= cap; }
};

// Word n >= 1 of value: after its (n-1)-th white-space character, up to the
// next one. Two separators in a row make an empty word.
std::string_view select_word(std::string_view value, long n)
{
    std::size_t start = 0;
    for (long i = 1; i < n; ++i) {
        const std::size_t sep = value.find_first_of(WhiteSpace, start);
        if (sep == std::string_view::npos) return {};
        start = sep + 1;
    }
    const std::size_t end = value.find_first_of(WhiteSpace, start);
    return value.substr(start,
                        end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Position just after the "]" that closes the reference whose "[" precedes
// pos, or the end of the input; found without recursion.
std::size_t end_of_reference(std::string_view in, std::size_t pos)
{
    for (long depth = 1; pos < in.size(); ++pos) {
        if (in[pos] == '[') ++depth;
        if (in[pos] == ']' && --depth == 0) return pos + 1;
    }
    return pos;
}

std::string number_text(long value)
{
    std::array<char, NumBUFLEN> buffer{};
    int errval = NumSuccess;
    const char* s = num_long2str(buffer, value, &errval);
    return s ? std::string(s) : std::string();
}

// Expansion of one text for one caller: the blocks, image numbers and
// defaults stay the same for every reference in it, nested ones included.
class Expander {
  public:
    Expander(const CommandBlock* pcb, std::span<const ImageBlock> ib, std::span<const long> Num,
             int blkno, long npar, std::string_view in)
        : pcb_(pcb), ib_(ib), Num_(Num), blkno_(blkno), npar_(npar), in_(in),
          nblocks_(static_cast<int>(std::min<std::size_t>(
              static_cast<std::size_t>(std::max(pcb->ImgBlkLen, 0)), ib.size()))),
          TestBit_(pcb->TestBit)
    {
    }

    void text(Field& out)
    {
        while (pos_ < in_.size() && !out.full()) {
            const char c = in_[pos_++];
            if (c == '[')
                reference(out, 1);
            else
                out.put(c);
        }
    }

  private:
    const CommandBlock* pcb_;
    std::span<const ImageBlock> ib_;
    std::span<const long> Num_;
    int blkno_;
    long npar_;
    std::string_view in_;
    std::size_t pos_ = 0;
    int nblocks_; // blocks that exist both in the command block and the array
    int TestBit_;

    std::string_view rest() const { return in_.substr(pos_); }

    // An integer field, or its default when it is absent or does not evaluate.
    static long field_value(const Field& f, bool given, long fallback)
    {
        if (!given) return fallback;
        int status = Success;
        const long v = longexpr(f.text, &status);
        return status == Success ? v : fallback;
    }

    long image_number(int blk) const
    {
        return static_cast<std::size_t>(blk) < Num_.size() ? Num_[static_cast<std::size_t>(blk)]
                                                           : 1;
    }

    // Value of a special key in block blk (-1: no block exists); none when key
    // is not special, or names a block value while there is no block.
    std::optional<std::string> special(const std::string& key, int blk, bool* is_special) const
    {
        *is_special = true;
        if (key.starts_with("CYCLES")) return number_text(pcb_->Cycles);
        const bool block_key = key.starts_with("FNUM") || key.starts_with("LNUM") ||
                               key.starts_with("INUM") || key.starts_with("MNUM") ||
                               key.starts_with("FNAME") || key.starts_with("FPATH");
        if (!block_key) {
            *is_special = false;
            return std::nullopt;
        }
        if (blk < 0) return std::nullopt;
        const ImageBlock& b = ib_[static_cast<std::size_t>(blk)];
        if (key.starts_with("FNUM")) return number_text(b.FileNumber);
        if (key.starts_with("LNUM")) return number_text(b.LoopNumber);
        if (key.starts_with("INUM")) return number_text(image_number(blk));
        if (key.starts_with("MNUM")) return number_text(b.Memory.V);
        if (key.starts_with("FNAME")) return b.FileName;
        std::array<char, ReplacekeyValueLen + 1> path{};
        const char* p = filename_path(path, b.FileName.c_str());
        return std::string(p ? p : "");
    }

    // The key's value in the current header of input block blk (-1: none).
    std::optional<std::string> header(const std::string& key, int blk) const
    {
        std::optional<std::string> value;
        int stream = -1;
        long DataNumber = 0, DataChain = 0;
        if (blk >= 1) {
            const ImageBlock& b = ib_[static_cast<std::size_t>(blk)];
            stream = b.Stream;
            DataNumber = image_number(blk);
            DataChain = b.Memory.V;
            if ((b.StreamOpenMode & (IO_DontReadWrite | IO_Dummy)) == 0) {
                std::array<char, ReplacekeyValueLen + 1> line{};
                int ErrorValue = RoutineSucceeded, status = status_success;
                kov_read_header_line(stream, DataNumber, DataChain, key.c_str(), line.data(),
                                     &ErrorValue, &status);
                if (status == status_success)
                    value = std::string(line.data());
                else
                    SetMorvErrorExternal(ErrorValue, nullptr);
            }
        }
        if (!value && TestBit_ > 1) {
            std::printf("    in spkey: key cannot be read from file (block=%ld)\n",
                        static_cast<long>(blk));
            std::printf("              stream=%d, DataNumber=%ld, DataChain=%d, key=%s\n", stream,
                        DataNumber, static_cast<int>(DataChain), key.c_str());
        }
        return value;
    }

    // Expands the reference whose "[" was just read into out.
    void reference(Field& out, int level)
    {
        const std::size_t start = pos_ - 1;
        if (level > ReplacekeyMaxLevel) {
            pos_ = end_of_reference(in_, pos_);
            out.put(in_.substr(start, pos_ - start));
            return;
        }
        if (TestBit_ > 1) std::printf(" -- spkey (level = %d)\n", level);
        if (TestBit_ > 2) std::printf("    in = \"%.*s\"\n", int(rest().size()), rest().data());

        Field key(ReplacekeyKeyLen), block(ReplacekeyFieldLen), parameter(ReplacekeyFieldLen),
            ignored(ReplacekeyFieldLen);
        Field* current = &key;
        int fields = 0; // "," read so far
        while (pos_ < in_.size()) {
            const char c = in_[pos_++];
            if (c == ']') break;
            if (c == '[') {
                reference(*current, level + 1);
            } else if (c == ',') {
                ++fields;
                current = fields == 1 ? &block : fields == 2 ? &parameter : &ignored;
                ignored.text.clear();
            } else {
                current->put(c);
            }
        }

        // Block numbers are 32-bit whatever the expression gives.
        const int blk = static_cast<std::int32_t>(field_value(block, fields >= 1, blkno_));
        const long ipar = field_value(parameter, fields >= 2, npar_);
        const int isblock = nblocks_ > 0 ? std::clamp(blk, 0, nblocks_ - 1) : -1;
        // The output header does not exist yet: header keys come from inputs.
        const int ihblock = nblocks_ > 1 ? std::max(isblock, 1) : -1;
        if (TestBit_ > 1)
            std::printf("    in spkey: key = %s, isblock = %ld, ihblock = %ld, ipar = %ld\n",
                        key.text.c_str(), static_cast<long>(isblock), static_cast<long>(ihblock),
                        ipar);

        bool is_special = false;
        std::optional<std::string> value = special(key.text, isblock, &is_special);
        if (!is_special) value = header(key.text, ihblock);

        if (!value) {
            out.put(in_.substr(start, pos_ - start));
        } else {
            std::string_view v = std::string_view(*value).substr(0, ReplacekeyValueLen);
            out.put(ipar >= 1 ? select_word(v, ipar) : v);
        }
        if (TestBit_ > 2) std::printf("    next = \"%.*s\"\n", int(rest().size()), rest().data());
    }
};

void deliver(std::span<char> buffer, std::string_view text)
{
    const std::size_t n = std::min(text.size(), buffer.size() - 1);
    std::copy_n(text.data(), n, buffer.data());
    buffer[n] = '\0';
}

// Expands string with npar 1 into a text of IO_len - 1 characters and
// evaluates it with expr; the expanded text explains a failure. format prints
// the diagnostic line with the text, the expansion and the value.
template <class Value, class Expr>
Value keyvalue(const char* format, const char* string, const CommandBlock* pcb,
               std::span<const ImageBlock> ib, std::span<const long> Num, int blkno, Expr expr,
               int* pstatus)
{
    std::array<char, IO_len> line{};
    replacekey(line, string, 1, pcb, ib, Num, blkno, pstatus);
    const Value value = expr(line.data(), pstatus);
    if (pcb && pcb->TestBit) std::printf(format, string ? string : "", line.data(), value);
    if (*pstatus != Success) SetMorvErrorMessage(line.data());
    return value;
}

} // namespace

char* replacekey(std::span<char> buffer, const char* string, long npar, const CommandBlock* pcb,
                 std::span<const ImageBlock> ib, std::span<const long> Num, int blkno, int* pstatus)
{
    *pstatus = Success;
    const int TestBit = pcb ? pcb->TestBit : 0;
    if (TestBit > 1) std::printf(" -- replacekey\n");
    if (buffer.empty()) return nullptr;
    const std::string_view in = string ? string : "";
    if (!pcb || ib.empty()) {
        deliver(buffer, in);
    } else {
        try {
            Field out(buffer.size() - 1);
            Expander(pcb, ib, Num, blkno, npar, in).text(out);
            deliver(buffer, out.text);
        } catch (const std::bad_alloc&) {
            // Expansion cannot fail; without memory the text stays as written.
            deliver(buffer, in);
        }
    }
    if (TestBit > 2) std::printf(" -- replacekey: value = %s\n", buffer.data());
    return buffer.data();
}

char* linekeyvalue(std::span<char> buffer, const char* string, long npar, const CommandBlock* pcb,
                   std::span<const ImageBlock> ib, std::span<const long> Num, int blkno,
                   int* pstatus)
{
    char* value = replacekey(buffer, string, npar, pcb, ib, Num, blkno, pstatus);
    if (pcb && pcb->TestBit)
        std::printf("linekeyvalue: string=%s, npar=%ld, value=%s\n", string ? string : "", npar,
                    value ? value : "");
    return value;
}

long longkeyvalue(const char* string, const CommandBlock* pcb, std::span<const ImageBlock> ib,
                  std::span<const long> Num, int blkno, int* pstatus)
{
    return keyvalue<long>("longkeyvalue: string=%s, line=%s, value=%ld\n", string, pcb, ib, Num,
                          blkno, longexpr, pstatus);
}

float floatkeyvalue(const char* string, const CommandBlock* pcb, std::span<const ImageBlock> ib,
                    std::span<const long> Num, int blkno, int* pstatus)
{
    return keyvalue<float>("floatkeyvalue: string=%s, line=%s, value=%g\n", string, pcb, ib, Num,
                           blkno, floatexpr, pstatus);
}

double doublekeyvalue(const char* string, const CommandBlock* pcb, std::span<const ImageBlock> ib,
                      std::span<const long> Num, int blkno, int* pstatus)
{
    return keyvalue<double>("doublekeyvalue: string=%s, line=%s, value=%g\n", string, pcb, ib, Num,
                            blkno, doubleexpr, pstatus);
}

const char* replacekey_version()
{
    return "MorvReplacekey : V1.00 2026-12-16";
}
