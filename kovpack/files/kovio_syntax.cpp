// Header syntax of the file library: key comparison, the symbols of a block and the codec of
// their values (continuation keys, line breaking), and the tokenizer of header text on disk.
#include "kovio_syntax.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace kovio_detail;

namespace kovio_detail {

// ---------------------------------------------------------------------------------------------
// Key comparison
// ---------------------------------------------------------------------------------------------

namespace {

int compare_bytes(std::string_view a, std::string_view b)
{
    int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int compare_numeric(std::string_view a, std::string_view b)
{
    auto split = [](std::string_view s, bool* negative) {
        *negative = false;
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            *negative = s[0] == '-';
            s.remove_prefix(1);
        }
        std::size_t z = 0;
        while (z < s.size() && s[z] == '0') ++z;
        s.remove_prefix(z);
        return s.empty() ? std::string_view("0") : s;
    };
    bool na = false, nb = false;
    std::string_view da = split(a, &na), db = split(b, &nb);
    if (na != nb) return na ? -1 : 1;
    int r = 0;
    if (da.size() != db.size()) {
        // Padding the shorter with "0" on the left compares "0" against the longer's digits;
        // the padded texts are compared byte by byte without being made.
        const std::size_t len = std::max(da.size(), db.size());
        const std::size_t pa = len - da.size(), pb = len - db.size();
        for (std::size_t i = 0; i < len && r == 0; ++i) {
            const auto ca = static_cast<unsigned char>(i < pa ? '0' : da[i - pa]);
            const auto cb = static_cast<unsigned char>(i < pb ? '0' : db[i - pb]);
            r = ca < cb ? -1 : (ca > cb ? 1 : 0);
        }
    } else {
        r = compare_bytes(da, db);
    }
    return na ? -r : r;
}

} // namespace

BlockRank block_rank(std::string_view key)
{
    key = key.substr(0, KovMaxKeyLen); // as stored, like key_rank
    BlockRank rank;
    rank.Kov = has_prefix_nocase(key, KovPrefix);
    std::size_t cut = 0;
    rank.Depth = continuation_depth(key, &cut);
    char reduced[KovMaxKeyLen];
    rank.Reduced.assign(reduced, reduce_key(key.substr(0, cut), true, reduced));
    return rank;
}

bool BlockKeyLess::operator()(const BlockRank& a, const BlockRank& b) const
{
    // compare_keys_view in mode 2 on the parts made by block_rank.
    if (a.Kov != b.Kov) return a.Kov;
    const int r = compare_numeric(a.Reduced, b.Reduced);
    if (r != 0) return r < 0;
    if (a.Depth == b.Depth) return false;
    if (a.Depth < 0) return false;
    if (b.Depth < 0) return true;
    return a.Depth < b.Depth;
}

int compare_keys_view(std::string_view key1, std::string_view key2, int sortmode)
{
    // Keys compare as they are stored, cut to the key limit (see key_rank).
    key1 = key1.substr(0, KovMaxKeyLen);
    key2 = key2.substr(0, KovMaxKeyLen);
    bool p1 = has_prefix_nocase(key1, KovPrefix), p2 = has_prefix_nocase(key2, KovPrefix);
    if (p1 != p2) return p1 ? -1 : 1;
    std::size_t cut1 = 0, cut2 = 0;
    long d1 = continuation_depth(key1, &cut1);
    long d2 = continuation_depth(key2, &cut2);
    char r1[KovMaxKeyLen], r2[KovMaxKeyLen];
    int r;
    switch (sortmode) {
    case 0:
    case 1: {
        std::size_t n1 = reduce_key(key1.substr(0, cut1), sortmode == 1, r1);
        std::size_t n2 = reduce_key(key2.substr(0, cut2), sortmode == 1, r2);
        r = compare_bytes({r1, n1}, {r2, n2});
        break;
    }
    case 2: {
        std::size_t n1 = reduce_key(key1.substr(0, cut1), true, r1);
        std::size_t n2 = reduce_key(key2.substr(0, cut2), true, r2);
        r = compare_numeric({r1, n1}, {r2, n2});
        break;
    }
    default:
        std::fprintf(stderr, "ERROR: Unknown sortmode\n");
        std::exit(EXIT_FAILURE);
    }
    if (r != 0) return r;
    if (d1 == d2) return 0;
    if (d1 < 0) return 1;
    if (d2 < 0) return -1;
    return d1 < d2 ? -1 : 1;
}

bool same_key(std::string_view a, std::string_view b)
{
    return compare_keys_view(a, b, 1) == 0;
}

void warn_long_key(std::string_view key, bool symbol_search)
{
    if (key.size() <= KovMaxKeyLen) return;
    std::string k(key);
    std::fprintf(stderr,
                 symbol_search ? "\nWARNING (search_symbol): The length %zu | %lu of %10s... "
                                 "exceeds %d\n"
                               : "\nWARNING: The length %zu | %lu of %10s... exceeds %d\n",
                 key.size(), static_cast<unsigned long>(key.size()), k.c_str(), KovMaxKeyLen);
}

// Pattern match of the key order table: printable non-blank characters, upper case; a "*"
// skips up to the first character equal to the one after it.
bool keyorder_match(std::string_view key, std::string_view pattern)
{
    char kb[KovMaxKeyLen], pb[KovMaxKeyLen];
    std::size_t kn = reduce_key(key, true, kb), pn = reduce_key(pattern, true, pb);
    return keyorder_match_reduced({kb, kn}, {pb, pn});
}

bool keyorder_match_reduced(std::string_view key, std::string_view pattern)
{
    const char* kb = key.data();
    const char* pb = pattern.data();
    const std::size_t kn = key.size(), pn = pattern.size();
    std::size_t k = 0, p = 0;
    while (p < pn) {
        if (pb[p] == '*') {
            while (p < pn && pb[p] == '*') ++p;
            if (p == pn) return true;
            while (k < kn && kb[k] != pb[p]) ++k;
            if (k == kn) return false;
            continue;
        }
        if (k == kn || kb[k] != pb[p]) return false;
        ++k;
        ++p;
    }
    return k == kn;
}

// ---------------------------------------------------------------------------------------------
// Symbols
// ---------------------------------------------------------------------------------------------

SymbolList::iterator find_symbol(SymbolList& list, std::string_view key)
{
    // Keys are unique in a list, so the index finds the one equal key wherever it is linked.
    auto found = list.Index.find(key_rank(key));
    return found == list.Index.end() ? list.end() : found->second;
}

SymbolList::iterator erase_symbol(SymbolList& list, SymbolList::iterator sym)
{
    std::size_t i = 0;
    for (auto it = list.begin(); i < list.Head; ++it, ++i)
        if (it == sym) {
            --list.Head;
            break;
        }
    auto indexed = list.Index.find(key_rank(sym->Key));
    if (indexed != list.Index.end() && indexed->second == sym) list.Index.erase(indexed);
    return list.Items.erase(sym);
}

namespace {

SElement new_symbol(std::string_view key, std::string value)
{
    SElement e;
    e.Key = std::string(key.substr(0, KovMaxKeyLen));
    e.KeyLen = static_cast<std::uint16_t>(e.Key.size());
    e.Value = std::move(value);
    e.ValLen = static_cast<std::uint16_t>(std::min<std::size_t>(e.Value.size(), 0xFFFF));
    return e;
}

} // namespace

namespace {

// insert_symbol, giving the place of the symbol in the list.
SymbolList::iterator insert_symbol_at(DBlock& block, std::string_view key, std::string value)
{
    SymbolList& list = block.Symbols;
    // Keys are unique in a list: the first index entry not below the key is the key itself
    // wherever it is linked, or else the place of the key in the sorted rest.
    KeyRank rank = key_rank(key);
    auto above = list.Index.lower_bound(rank);
    if (above != list.Index.end() && above->first == rank) {
        auto found = above->second;
        found->Value = std::move(value);
        found->ValLen =
            static_cast<std::uint16_t>(std::min<std::size_t>(found->Value.size(), 0xFFFF));
        found->HasString = false;
        found->String.clear();
        return found;
    }
    warn_long_key(key, false);
    // Before the first symbol in list order that is not below the key: in the run at the head
    // if one there is not, else at its place in the sorted rest, which the index gives.
    auto pos = list.begin();
    std::size_t i = 0;
    while (i < list.Head && compare_keys_view(pos->Key, key, 1) < 0) {
        ++pos;
        ++i;
    }
    const bool in_head = i < list.Head;
    if (!in_head) pos = above == list.Index.end() ? list.end() : above->second;
    auto inserted = list.Items.insert(pos, new_symbol(key, std::move(value)));
    list.Index.emplace_hint(above, rank, inserted);
    if (in_head) ++list.Head;
    return inserted;
}

} // namespace

SElement& insert_symbol(DBlock& block, std::string_view key, std::string value)
{
    return *insert_symbol_at(block, key, std::move(value));
}

// Format keys are written first: linked at the head, replacing an equal key.
void insert_symbol_root(DBlock& block, std::string_view key, std::string value)
{
    SymbolList& list = block.Symbols;
    auto found = find_symbol(list, key);
    if (found != list.end()) erase_symbol(list, found);
    list.Items.push_front(new_symbol(key, std::move(value)));
    list.Index.emplace(key_rank(list.Items.front().Key), list.Items.begin());
    ++list.Head;
}

// ---------------------------------------------------------------------------------------------
// Value encoding, decoding, continuation keys and line breaking
// ---------------------------------------------------------------------------------------------

namespace {

constexpr std::size_t PieceLimit = 253;  // encoded characters per continuation piece
constexpr std::size_t PieceNoCrLf = 249; // from here a "\l" is not followed by CR LF

// Encodes characters of value from pos into one piece; *next receives the first character
// not encoded. The piece is quoted when white space or quotes at its ends would be lost.
std::string str2val(std::string_view value, std::size_t pos, std::size_t* next)
{
    std::string out;
    while (pos < value.size() && out.size() < PieceLimit) {
        char c = value[pos++];
        switch (c) {
        case '{':
            out += "\\(";
            break;
        case '}':
            out += "\\)";
            break;
        case ';':
            out += "\\:";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\r':
        case '\n':
            if (c == '\r' && pos < value.size() && value[pos] == '\n') ++pos;
            out += "\\l";
            if (out.size() < PieceNoCrLf) out += "\r\n";
            break;
        default:
            out += c;
        }
    }
    *next = pos;
    if (out.empty() || is_white(static_cast<unsigned char>(out.front())) ||
        is_white(static_cast<unsigned char>(out.back())) || out.front() == '"' || out.back() == '"')
        out = '"' + out + '"';
    return out;
}

// Decodes the file form of one value (one piece).
std::string val2str(std::string_view raw)
{
    std::size_t i = 0;
    while (i < raw.size() && is_white(static_cast<unsigned char>(raw[i]))) ++i;
    if (i < raw.size() && raw[i] == '"') ++i;
    std::string out;
    std::size_t kept = 0; // characters up to here came from escapes and are not trimmed
    while (i < raw.size()) {
        char c = raw[i++];
        if (c == '\r' || c == '\n') continue;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i == raw.size()) break;
        char e = raw[i++];
        switch (e) {
        case '\r':
            if (i < raw.size() && raw[i] == '\n') ++i;
            continue;
        case '\n':
            continue;
        case ':':
            out += ';';
            break;
        case ')':
            out += '}';
            break;
        case '(':
            out += '{';
            break;
        case 's':
            out += ' ';
            break;
        case 't':
            out += '\t';
            break;
        case 'f':
            out += '\f';
            break;
        case 'v':
            out += '\v';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 'l':
            out += '\n';
            break;
        default:
            out += e;
        }
        kept = out.size();
    }
    while (out.size() > kept && is_white(static_cast<unsigned char>(out.back()))) out.pop_back();
    if (out.size() > kept && out.back() == '"') out.pop_back();
    return out;
}

// Breaks an encoded piece into lines of at most width characters (first line after
// "key = "), each but the last ended by a backslash and CR LF.
std::string breakval(std::string_view piece, std::size_t keylen, long width)
{
    if (width <= 0) return std::string(piece);
    // Raw line ends and existing backslash line ends go first.
    std::string s;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (c == '\r' || c == '\n') continue;
        if (c == '\\' && i + 1 < piece.size()) {
            char e = piece[i + 1];
            if (e == '\r' || e == '\n') {
                ++i;
                continue;
            }
            s += c;
            s += e;
            ++i;
            continue;
        }
        s += c;
    }
    const std::size_t W = static_cast<std::size_t>(width);
    if (W < keylen + 3) return s;
    std::size_t first = W >= keylen + 3 + 1 + 1 ? W - 3 - keylen - 1 : 1;
    first = std::max<std::size_t>(first, 1);
    const std::size_t further = W > 1 ? W - 1 : std::numeric_limits<std::size_t>::max();
    // Which characters start an escape pair.
    std::vector<bool> pair_start(s.size(), false);
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == '\\') {
            pair_start[i] = true;
            ++i;
        }
    std::string out;
    std::size_t pos = 0;
    std::size_t limit = first;
    while (s.size() - pos > limit + 1) {
        std::size_t end = pos + limit; // exclusive
        if (pair_start[end - 1]) --end;
        // After the last blank within the limit, unless that leaves nothing on the line.
        for (std::size_t j = end; j > pos + 1; --j)
            if (s[j - 1] == ' ' && !(j >= 2 && pair_start[j - 2])) {
                end = j;
                break;
            }
        if (end == pos) end = pos + std::min<std::size_t>(2, s.size() - pos); // lone pair
        out.append(s, pos, end - pos);
        out += "\\\r\n";
        pos = end;
        limit = further;
    }
    out.append(s, pos, std::string::npos);
    return out;
}

// The key of continuation piece depth, or false if it cannot be formed.
bool continuation_key(std::string_view key, long depth, std::string* out)
{
    if (depth == 0) {
        *out = std::string(key);
        return true;
    }
    if (key.find('~') != std::string_view::npos) return false;
    std::string k = std::string(key) + "~" + format_long(depth);
    if (k.size() > KovMaxKeyLen) return false;
    *out = std::move(k);
    return true;
}

bool same_base(std::string_view key, std::string_view base)
{
    std::size_t cut = 0;
    continuation_depth(key, &cut);
    return compare_keys_view(key.substr(0, cut), base, 1) == 0;
}

} // namespace

// Rebuilds the decoded String of a key from its pieces; returns the symbol after the last.
SymbolList::iterator update_string(SymbolList& list, SymbolList::iterator sym)
{
    std::string text = val2str(sym->Value);
    std::size_t cut = 0;
    long base_depth = continuation_depth(sym->Key, &cut);
    std::string_view base = std::string_view(sym->Key).substr(0, cut);
    auto next = std::next(sym);
    long depth = base_depth > 0 ? base_depth : 0;
    while (next != list.end()) {
        if (continuation_depth(next->Key) != depth + 1 || !same_base(next->Key, base)) break;
        text += val2str(next->Value);
        ++depth;
        ++next;
    }
    sym->String = std::move(text);
    sym->HasString = true;
    return next;
}

SElement* search_string(DBlock& block, std::string_view key)
{
    warn_long_key(key, true);
    auto it = find_symbol(block.Symbols, key);
    if (it == block.Symbols.end()) return nullptr;
    if (!it->HasString) update_string(block.Symbols, it);
    return &*it;
}

namespace {

// Keys are written as they are: characters the reader takes for syntax would break the header.
// A key that starts with "#" is written after a blank (see key_indent), so it does not start a
// line and is not taken for a comment.
bool writable_key(std::string_view key)
{
    if (key.empty()) return false;
    return key.find_first_of(std::string_view("=;}\r\n\0", 6)) == std::string_view::npos;
}

} // namespace

namespace {

// The keys and file forms of the pieces of a value; false if the key cannot be written or the
// value needs more continuation keys than can be formed.
bool string_pieces(std::string_view BaseKey, std::string_view String,
                   std::vector<std::pair<std::string, std::string>>* pieces)
{
    if (!writable_key(BaseKey)) return false;
    std::size_t pos = 0;
    long depth = 0;
    do {
        std::string key;
        if (!continuation_key(BaseKey, depth, &key)) return false;
        std::size_t next = 0;
        std::string piece = str2val(String, pos, &next);
        if (kov.MaxLineWidth > 0) piece = breakval(piece, key.size(), kov.MaxLineWidth);
        if (pieces) pieces->emplace_back(std::move(key), std::move(piece));
        pos = next;
        ++depth;
    } while (pos < String.size());
    return true;
}

} // namespace

bool can_insert_string(std::string_view BaseKey, std::string_view String)
{
    return string_pieces(BaseKey, String, nullptr);
}

// Stores a value with continuation keys and line breaking; false, with the block unchanged, if
// the key cannot be written or the value needs more continuation keys than can be formed.
bool insert_string(DBlock& block, std::string_view BaseKey, std::string_view String)
{
    // All pieces are formed before the first is stored: a refused value leaves no part of
    // itself behind.
    std::vector<std::pair<std::string, std::string>> pieces;
    if (!string_pieces(BaseKey, String, &pieces)) return false;
    SElement* base = nullptr;
    SymbolList::iterator last;
    for (auto& [key, piece] : pieces) {
        last = insert_symbol_at(block, key, std::move(piece));
        if (!base) base = &*last;
    }
    base->String = std::string(String);
    base->HasString = true;
    // A key cut to the key limit is found as stored, which may be another key's place.
    if (pieces.back().first.size() > KovMaxKeyLen) last = find_symbol(block.Symbols, last->Key);
    // Pieces of an earlier, longer value.
    auto it = std::next(last);
    std::size_t cut = 0;
    continuation_depth(BaseKey, &cut);
    while (it != block.Symbols.end() && continuation_depth(it->Key) > 0 &&
           same_base(it->Key, BaseKey.substr(0, cut)))
        it = erase_symbol(block.Symbols, it);
    return true;
}

// Removes a key and its continuation keys; false if the key is absent.
bool remove_string(DBlock& block, std::string_view key)
{
    auto it = find_symbol(block.Symbols, key);
    if (it == block.Symbols.end()) return false;
    it = erase_symbol(block.Symbols, it);
    while (it != block.Symbols.end() && continuation_depth(it->Key) > 0 && same_base(it->Key, key))
        it = erase_symbol(block.Symbols, it);
    return true;
}

} // namespace kovio_detail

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

// Adds entries read from a file to the symbols of a block as insert_symbol would one by one
// (the first spelling of a key stays, the last value wins), but sorting once, so that a header
// of very many keys costs n log n rather than n squared.
void merge_symbols(DBlock& block, std::list<SElement>& read)
{
    // The nodes read are linked into the list in sorted order, not copied; only their ranks
    // (small, in place) are sorted.
    SymbolList& list = block.Symbols;
    std::list<SElement> items;
    items.splice(items.end(), list.Items);
    items.splice(items.end(), read);
    list.clear();
    struct Ranked {
        KeyRank rank;
        std::list<SElement>::iterator e;
    };
    std::vector<Ranked> all;
    all.reserve(items.size());
    for (auto it = items.begin(); it != items.end(); ++it) all.push_back({key_rank(it->Key), it});
    std::stable_sort(all.begin(), all.end(),
                     [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
    for (Ranked& r : all) {
        if (!list.empty() && list.Index.rbegin()->first == r.rank) {
            SElement& kept = list.Items.back();
            kept.Value = std::move(r.e->Value);
            kept.KeyPos = r.e->KeyPos;
            kept.ValPos = r.e->ValPos;
            kept.KeyLen = r.e->KeyLen;
            kept.ValLen = r.e->ValLen;
            kept.HasString = false;
            kept.String.clear();
        } else {
            list.Items.splice(list.Items.end(), items, r.e);
            list.Index.emplace_hint(list.Index.end(), r.rank, r.e);
        }
    }
}

} // namespace

// Reads entries into block; level 0 stops before the first key without the "KOV_" prefix,
// level 1 reads to the header end. 0, or -1 on a syntax error.
int get_symbol_list(Reader& r, DBlock& block, int level)
{
    std::string key, val;
    std::list<SElement> read;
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
        SElement& e = read.emplace_back();
        e.Key = key;
        e.Value = val;
        e.KeyPos = key_pos;
        e.ValPos = val_pos;
        e.KeyLen = static_cast<std::uint16_t>(std::min<std::size_t>(key_len, 0xFFFF));
        e.ValLen = static_cast<std::uint16_t>(std::min<std::size_t>(val_len, 0xFFFF));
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
    // A failed search reads up to the end of the file; with small boundaries the candidates are
    // read in pieces of many boundaries, not with a seek and a read each. Most headers end within
    // a few boundaries: the pieces start small and double, so that locating many blocks does not
    // read a whole piece of image data for each.
    constexpr std::uint64_t Piece = 1 << 16, FirstPiece = 1 << 12;
    const std::uint64_t per_read = block_boundary <= Piece / 2 ? Piece / block_boundary : 1;
    std::uint64_t count = std::clamp<std::uint64_t>(FirstPiece / block_boundary, 1, per_read);
    std::vector<char> buf;
    std::uint64_t p = 0;
    if (add_overflow(start, block_boundary, &p) || p < 4) return -1;
    p -= 4;
    for (;;) {
        const std::size_t span = static_cast<std::size_t>((count - 1) * block_boundary + 4);
        if (buf.size() < span) buf.resize(span);
        if (!r.seek(p)) return -1;
        const std::size_t n = std::fread(buf.data(), 1, span, r.f);
        for (std::size_t o = 0; o + 4 <= n; o += static_cast<std::size_t>(block_boundary))
            if (std::memcmp(buf.data() + o, EndMarker, 4) == 0) return r.seek(p + o + 4) ? 0 : -1;
        if (n < span) return -1;
        if (add_overflow(p, count * block_boundary, &p)) return -1;
        count = std::min(count * 2, per_read);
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

int compare_keys(const char* key1, const char* key2, int sortmode)
{
    return compare_keys_view(key1 ? key1 : "", key2 ? key2 : "", sortmode);
}
