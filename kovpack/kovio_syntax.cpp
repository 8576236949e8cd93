// Byte-level syntax of the headers of a KOV file.
#include "kovio_private.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace kovio_detail;

// =============================================================================================
// Header tokenizer (byte level)
// =============================================================================================

namespace kovio_detail {
namespace {

int shown(int c)
{
    return c == EOF ? ' ' : c;
}

// 0 after "}" followed by LF or CR LF, 1 for another character, -1 at end of file.
int check_end(Reader& r)
{
    int c = r.get();
    if (c == '\n') return 0;
    if (c == EOF) return -1;
    if (c != '\r') return 1;
    c = r.get();
    if (c == '\n') return 0;
    return c == EOF ? -1 : 1;
}

} // namespace

// 0 if "{" follows (after at most one CR and one LF), -1 end of file, -2 NUL, 1 otherwise.
int check_start(Reader& r)
{
    int c = r.get();
    if (c == '\r') c = r.get();
    if (c == '\n') c = r.get();
    if (c == '{') return 0;
    if (c == EOF) return -1;
    if (c == 0) return -2;
    return 1;
}

namespace {

// Reads the next key: 0 key read, 1 header end, -1 syntax error.
int get_key(Reader& r, std::string& key, std::uint64_t* key_pos, std::size_t* key_len)
{
    for (;;) {
        int c;
        for (;;) {
            int prev = r.last;
            c = r.get();
            if (c == '#' && prev == '\n') {
                do c = r.get();
                while (c != '\n' && c != EOF);
                if (c == EOF) break;
                continue;
            }
            if (c == EOF || !(is_white(c) || c == ';')) break;
        }
        if (c == '}') {
            if (check_end(r) != 0) {
                std::fprintf(stderr,
                             "\nERROR: position %ld, end marker \xB4%c\xB4 not followed by eol\n",
                             static_cast<long>(r.pos - 1), '}');
                return -1;
            }
            return 1;
        }
        *key_pos = r.pos - 1;
        key.clear();
        std::size_t n = 0;
        bool last_white = false;
        bool restart = false;
        for (;;) {
            if (c == '=') break;
            if (c == '\r' || c == '\n' || c == ';') {
                restart = true; // a line without "=" is ignored
                break;
            }
            if (c == '}' || c == EOF || c == 0) {
                std::fprintf(stderr, "\nERROR: position %ld, '%c' read, separator '%c' not found\n",
                             static_cast<long>(r.pos - (c == EOF ? 0 : 1)), shown(c), '=');
                return -1;
            }
            last_white = is_white(c);
            if (n < KovMaxKeyLen) key.push_back(last_white ? ' ' : static_cast<char>(c));
            ++n;
            c = r.get();
        }
        if (restart) continue;
        if (last_white && n <= KovMaxKeyLen) {
            key.pop_back();
            --n;
        }
        *key_len = n;
        return 0;
    }
}

// Reads the value after "=": 0, or -1 on a syntax error.
int get_val(Reader& r, std::string& val, std::uint64_t* val_pos, std::size_t* val_len)
{
    int c;
    do c = r.get();
    while (c != EOF && is_white(c));
    *val_pos = r.pos - (c == EOF ? 0 : 1);
    val.clear();
    std::size_t n = 0;
    bool last_white = false;
    for (;;) {
        if (c == ';') break;
        if (c == EOF || c == 0) {
            std::fprintf(stderr, "\nERROR: position %ld,'%c' read, terminator '%c' not found\n",
                         static_cast<long>(r.pos - (c == EOF ? 0 : 1)), shown(c), ';');
            return -1;
        }
        last_white = is_white(c);
        if (n < KovMaxValLen) val.push_back(static_cast<char>(c));
        ++n;
        c = r.get();
    }
    if (last_white && n <= KovMaxValLen) {
        val.pop_back();
        --n;
    }
    *val_len = n;
    return 0;
}

// Reads entries into block; level 0 stops before the first key without the "KOV_" prefix,
// level 1 reads to the header end. 0, or -1 on a syntax error.
// Adds entries read from a file to the symbols of a block as insert_symbol would one by one
// (the first spelling of a key stays, the last value wins), but sorting once, so that a header
// of very many keys costs n log n rather than n squared.
void merge_symbols(DBlock& block, std::vector<SElement>& read)
{
    std::vector<SElement> all;
    all.reserve(block.Symbols.size() + read.size());
    for (SElement& e : block.Symbols) all.push_back(std::move(e));
    for (SElement& e : read) all.push_back(std::move(e));
    std::stable_sort(all.begin(), all.end(), [](const SElement& a, const SElement& b) {
        return compare_keys_view(a.Key, b.Key, 1) < 0;
    });
    block.Symbols.clear();
    for (SElement& e : all) {
        if (!block.Symbols.empty() && same_key(block.Symbols.back().Key, e.Key)) {
            SElement& kept = block.Symbols.back();
            kept.Value = std::move(e.Value);
            kept.KeyPos = e.KeyPos;
            kept.ValPos = e.ValPos;
            kept.KeyLen = e.KeyLen;
            kept.ValLen = e.ValLen;
            kept.HasString = false;
            kept.String.clear();
        } else {
            block.Symbols.push_back(std::move(e));
        }
    }
}

} // namespace

int get_symbol_list(Reader& r, DBlock& block, int level)
{
    std::string key, val;
    std::vector<SElement> read;
    for (;;) {
        std::uint64_t key_pos = 0, val_pos = 0;
        std::size_t key_len = 0, val_len = 0;
        int k = get_key(r, key, &key_pos, &key_len);
        if (k < 0) return -1;
        if (k == 1) break;
        if (level == 0 && !has_prefix_nocase(key, KovPrefix)) {
            if (!r.seek(key_pos)) return -1;
            break;
        }
        if (get_val(r, val, &val_pos, &val_len) < 0) return -1;
        SElement e;
        e.Key = key;
        e.Value = val;
        e.KeyPos = key_pos;
        e.ValPos = val_pos;
        e.KeyLen = static_cast<std::uint16_t>(std::min<std::size_t>(key_len, 0xFFFF));
        e.ValLen = static_cast<std::uint16_t>(std::min<std::size_t>(val_len, 0xFFFF));
        read.push_back(std::move(e));
    }
    merge_symbols(block, read);
    return 0;
}

// Positions the file just after the header end: 0, -1 not found, -2 seek error.
int search_end(Reader& r, std::uint64_t start, std::uint64_t block_boundary)
{
    if (block_boundary < 4) {
        if (!r.seek(start)) {
            print_system_error("search_end->fseek");
            return -2;
        }
        for (;;) {
            int c = r.get();
            if (c == EOF) return -1;
            if (c == '}') {
                int e = check_end(r);
                if (e == 0) return 0;
                if (e < 0) return -1;
            }
        }
    }
    for (std::uint64_t k = 1;; ++k) {
        std::uint64_t p = 0;
        if (mul_overflow(k, block_boundary, &p) || add_overflow(p, start, &p) || p < 4) return -1;
        p -= 4;
        if (!r.seek(p)) return -1;
        char buf[4];
        if (std::fread(buf, 1, 4, r.f) != 4) return -1;
        r.pos = p + 4;
        if (std::memcmp(buf, EndMarker, 4) == 0) return 0;
    }
}

std::string block_id(const DBlock& block)
{
    return block.BlockKey + "." + (block.Chain ? block.Chain->ChainKey : std::string());
}

namespace {

std::string last_block_id(const DFile& file)
{
    return file.LastBlockInFile ? block_id(*file.LastBlockInFile) : std::string();
}

void print_file_message(std::FILE* out, const DFile& file, std::uint64_t position, const char* text,
                        const char* kind)
{
    std::fprintf(out, "\n   %s FILE %s\n", "KOV", kind);
    std::fprintf(out, "   %s\n", text);
    std::fprintf(out, "   File name    : %s\n", file.Name.c_str());
    std::fprintf(out, "   File position: %lu (%#lx)\n", static_cast<unsigned long>(position),
                 static_cast<unsigned long>(position));
    if (file.LastBlockInFile)
        std::fprintf(out, "   Last block ID: %s\n", last_block_id(file).c_str());
    else
        std::fprintf(out, "   Last block ID: (no block read)\n");
    std::fprintf(out, "\n");
}

} // namespace

void print_file_error(std::FILE* out, const DFile& file, std::uint64_t position, const char* text)
{
    print_file_message(out, file, position, text, "ERROR");
}

void print_file_warning(std::FILE* out, const DFile& file, std::uint64_t position, const char* text)
{
    print_file_message(out, file, position, text, "WARNING");
}

} // namespace kovio_detail
