// Reading the general header of a KOV file and locating its blocks: the file table filled from
// a file on disk when it is opened.
#include "kovio_table.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "filename.h"

using namespace kovio_detail;

// =============================================================================================
// Reading the general header and locating blocks
// =============================================================================================

namespace kovio_detail {
namespace {

// True when v is strictly older than major.minor: {1,5} is below 2.0, and {2,0} and {2,40} are
// not.
bool version_below(const DFVersion& v, unsigned major, unsigned minor)
{
    return v.Major < major || (v.Major == major && v.Minor < minor);
}

// Binary file keys of a header; false (with a message) if the position is missing or bad.
bool take_binary_file_keys(DFile& file, DBlock& src, DBlock& dst)
{
    SElement* name = search_string(src, "KOV_BinaryFileName");
    // Without a binary file name the header names no separate binary file: dst is left as it is
    // and this is a success.
    if (!name) return true;
    SElement* pos = search_string(src, "KOV_BinaryFilePosition");
    if (!pos) {
        std::fprintf(stderr, "ERROR: The key \"%s\" requires the key \"%s\"\n",
                     "KOV_BinaryFileName", "KOV_BinaryFilePosition");
        return false;
    }
    // len stays 0 when KOV_BinaryFileSize is absent, so only the position is required.
    std::uint64_t p = 0, len = 0;
    if (!parse_unsigned(pos->String, &p)) return false;
    if (SElement* size = search_string(src, "KOV_BinaryFileSize"))
        if (!parse_unsigned(size->String, &len)) return false;
    // The binary file name is taken relative to the directory of the KOV file's own name.
    dst.BinaryFileName = directory_of(file.Name) + name->String;
    dst.HasBinaryFile = true;
    dst.BinaryFilePos = p;
    dst.BinaryFileLen = len;
    return true;
}

// Product of the "Dim_" values of a header times the size of its data type (0 when it has
// no dimensions); false on unreadable values or overflow.
bool header_array_bytes(DBlock& src, std::uint64_t* bytes)
{
    // The product starts at 1, and a dimension of 0 makes it 0; negative values are refused.
    std::uint64_t n = 1;
    long count = 0;
    // Keys are read as Dim_1, Dim_2, … and the loop stops at the first missing one, so anything
    // after a gap is ignored. For example, Dim_1=100 and Dim_2=200 give n=20000 before the type
    // size is applied.
    for (long i = 1; i <= KovMaxDimensions; ++i) {
        SElement* d = search_string(src, "Dim_" + format_long(i));
        if (!d) break;
        long v = 0;
        if (!eval_long(d->String, &v) || v < 0) return false;
        if (mul_overflow(n, static_cast<std::uint64_t>(v), &n)) return false;
        ++count;
    }
    // When the header has no DataType key, the array is sized as FloatValue.
    long type = FloatValue;
    if (SElement* t = search_string(src, "DataType")) type = kov_string2datatype(t->String.c_str());
    // With no Dim_ key at all the header claims no binary bytes, instead of the single element
    // that n=1 would give.
    if (count == 0) n = 0;
    return !mul_overflow(n, kov_data_sizeof(type), bytes);
}

// The binary section must start at a multiple of the block boundary, else the file is read
// with boundary 1.
void check_alignment(DFile& file, std::uint64_t binary_pos, std::uint64_t binary_len, bool general)
{
    // With boundary 512, a section at 1024 returns here, while one at 1030 (1030 % 512 = 6) falls
    // through.
    if (file.BlockBoundary <= 1 || binary_pos % file.BlockBoundary == 0) return;
    // The warning is printed only when the section actually holds bytes, but the boundary drops to
    // 1 either way.
    if (binary_len != 0) {
        std::fprintf(stderr, "WARNING: The binary section of this block starts at position %lu.\n",
                     static_cast<unsigned long>(binary_pos));
        std::fprintf(stderr,
                     general ? "         This is not a multiple of the block boundary %lu.\n"
                             : "         This is not a multiple of the block boundary %lu\n",
                     static_cast<unsigned long>(file.BlockBoundary));
    }
    std::fprintf(stderr, "\nINFO: Reading the file %s with block boundary 1.\n\n",
                 file.Name.c_str());
    // This change is file-wide: later alignment checks return at once, and later boundary searches
    // use step 1.
    file.BlockBoundary = 1;
}

} // namespace

DBlock& create_general_block(DFile& file)
{
    // The general block is the "All" block of the ClassWords[1] chain, and its address is kept in
    // file.GeneralBlock.
    DChain& chain = insert_data_chain(file, ClassWords[1]);
    DBlock& g = insert_data_block(chain, "All");
    insert_symbol(g, "KOV_DataKey-1", "Image.Psd");
    file.GeneralBlock = &g;
    // A temporary file, or one without a general header, has no general header on disk, so its
    // header and data are kept in memory.
    if (file.Flags.TemporaryFile || file.Flags.NoGeneralHeader) {
        g.Flags.InternalHeader = true;
        g.Flags.InternalData = true;
    }
    return g;
}

namespace {

// Positions r just after the end of the header that starts at start; false if there is none.
// A failed search on the block boundary tries every boundary up to the end of the file, so a
// file whose headers end otherwise (another program's padding and line ends) would cost that
// for each of its blocks: after the first failure the ends are searched byte by byte from
// where each block starts.
bool find_header_end(DFile& file, Reader& r, std::uint64_t start)
{
    if (!file.Flags.UnalignedEnds) {
        // The search returns 0 when it finds the end, which leaves r positioned just after it.
        if (search_end(r, start, file.BlockBoundary) == 0) return true;
        // The flag stays set for the rest of the file, so later headers skip the costly search on
        // the boundary.
        file.Flags.UnalignedEnds = true;
    }
    return search_end(r, start, 1) == 0;
}

} // namespace

// 0, or -1 when the file cannot be read as a KOV file.
int read_general_block(DFile& file)
{
    Reader r(file.Channel);
    if (!r.seek(0)) return -1;
    DBlock& g = *file.GeneralBlock;
    // check_start returning -1 while still at position 0 means the file holds nothing, and it is
    // accepted as empty.
    int start = check_start(r);
    bool empty = start == -1 && r.pos == 0;
    if (!empty && start != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "This file is not a %s file", "KOV");
        print_file_error(stderr, file, r.pos, text);
        return -1;
    }
    // The general header is parsed in mode 1, the same mode locate_block uses for files below
    // version 2.0.
    if (!empty && get_symbol_list(r, g, 1) != 0) {
        print_file_error(stderr, file, r.pos, "Error reading header values");
        return -1;
    }
    // Without KOV_DataFormatVersion, the first header is not a general header. An empty file or
    // one with KOV_DataBlockID is taken as version 2.0; anything else is taken as 1.0 with
    // boundary 1.
    if (empty || !search_string(g, "KOV_DataFormatVersion")) {
        file.Flags.NoGeneralHeader = true;
        if (empty || search_string(g, "KOV_DataBlockID")) {
            file.Version = {2, 0};
        } else {
            file.Version = {1, 0};
            file.BlockBoundary = 1;
        }
        // The first header is a data block: locate it again.
        g.Symbols.clear();
        insert_symbol(g, "KOV_DataKey-1", "Image.Psd");
        g.Flags.InternalHeader = true;
        g.Flags.InternalData = true;
        if (!r.seek(0)) return -1;
        return 0;
    }
    if (SElement* b = search_string(g, "KOV_BlockBoundary")) {
        std::uint64_t v = 0;
        // A boundary of 0 is refused because the boundary is later used as a modulus in
        // check_alignment.
        if (!parse_unsigned(b->String, &v) || v == 0) {
            print_file_error(stderr, file, b->ValPos, "Error reading header values");
            return -1;
        }
        file.BlockBoundary = v;
    }
    std::uint64_t binary_len = 0;
    if (SElement* s = search_string(g, "KOV_BinarySize"))
        if (!parse_unsigned(s->String, &binary_len)) {
            print_file_error(stderr, file, s->ValPos, "Error reading header values");
            return -1;
        }
    if (search_string(g, "KOV_BinaryFileName") && !search_string(g, "KOV_BinaryFilePosition")) {
        std::fprintf(stderr, "ERROR: %s requires %s\n", "KOV_BinaryFileName",
                     "KOV_BinaryFilePosition");
        return -1;
    }
    if (!take_binary_file_keys(file, g, g)) return -1;
    // The general header starts at offset 0, so the end position found here is also its text
    // length.
    if (!find_header_end(file, r, 0)) {
        print_file_error(stderr, file, r.pos, "Header end marker not found");
        return -1;
    }
    // For example, with the end found at 512 and KOV_BinarySize 0, the text covers 0–512 and the
    // binary section is empty at 512.
    g.TextPos = 0;
    g.TextLen = r.pos;
    g.BinaryPos = r.pos;
    g.BinaryLen = binary_len;
    check_alignment(file, g.BinaryPos, binary_len, true);
    g.Flags.DiskBlockUsed = true;
    g.Flags.DiskBlockFixed = true;
    g.Flags.HeaderExternal = false;
    file.LastBlockInFile = &g;
    std::uint64_t end = 0;
    // The overflow check stops a huge size from wrapping around into a small seek target. After
    // the seek, r sits where the first data block's header begins.
    if (add_overflow(g.BinaryPos, g.BinaryLen, &end) || !r.seek(end)) {
        print_system_error("read_general_block->fseek");
        return -1;
    }
    return 0;
}

// 0 block located, 1 end of file, 2 stopped at a warning, -1 internal failure.
int locate_block(DFile& file, DBlock** pblock)
{
    Reader r(file.Channel);
    // text_pos is wherever the previous block's binary section ended, which is the start of this
    // header.
    const std::uint64_t text_pos = r.pos;
    int start = check_start(r);
    // -1 from check_start means end of file, reported as 1 so the caller stops locating.
    if (start == -1) return 1;
    if (start != 0) {
        print_file_warning(stderr, file, text_pos, "Expecting EOF or header start");
        return 2;
    }
    // The header is parsed into a scratch block, so a failed parse or a refused ID leaves the
    // table's blocks untouched.
    DBlock scratch;
    const bool v1 = version_below(file.Version, 2, 0);
    if (get_symbol_list(r, scratch, v1 ? 1 : 0) != 0) {
        print_file_warning(stderr, file, r.pos,
                           v1 ? "Error reading header values V1.xx"
                              : "Error reading header values");
        return 2;
    }
    // The ID comes from KOV_DataBlockID, then from "Image" plus ".Image.Psd", then from the number
    // after the colon of HeaderID, and finally from the sequence number.
    std::string id;
    if (SElement* s = search_string(scratch, "KOV_DataBlockID")) {
        id = s->String;
    } else if (SElement* s = search_string(scratch, "Image")) {
        id = s->String + ".Image.Psd";
    } else if (SElement* s = search_string(scratch, "HeaderID")) {
        std::size_t colon = s->String.find(':');
        const char* p = colon == std::string::npos ? nullptr : s->String.c_str() + colon + 1;
        // HeaderID "X:0012" gives p at "0012" and the ID "12.Image.Psd"; a missing colon or a
        // non-digit after it is refused.
        if (!p || !std::isdigit(static_cast<unsigned char>(*p))) {
            print_file_warning(stderr, file, text_pos, "Error reading V1.xx header id");
            return 2;
        }
        errno = 0;
        unsigned long n = std::strtoul(p, nullptr, 10);
        if (errno == ERANGE) {
            print_file_warning(stderr, file, text_pos, "Error reading V1.xx header id");
            return 2;
        }
        id = format_u64(n) + ".Image.Psd";
    } else {
        std::fprintf(stderr, "WARNING: Missing block ID, using sequence number\n");
        // NextSequenceNumber - 1 is the number the last located block got, or that the general
        // header got, or 0.
        id = format_u64(file.NextSequenceNumber - 1) + ".Image.Psd";
    }
    // The ID is split at its first dot: "12.Image.Psd" gives block key "12" and chain key
    // "Image.Psd"; an ID without a dot gives an empty chain key.
    std::size_t dot = id.find('.');
    std::string bkey = id.substr(0, dot);
    std::string ckey = dot == std::string::npos ? std::string() : id.substr(dot + 1);

    std::uint64_t binary_len = 0;
    bool have_len = false;
    // KOV_BinarySize wins over Size; only when both are absent is the size computed from Dim_ and
    // DataType.
    for (const char* k : {"KOV_BinarySize", "Size"})
        if (SElement* s = search_string(scratch, k)) {
            if (!parse_unsigned(s->String, &binary_len)) {
                print_file_warning(stderr, file, s->ValPos, "Error reading header values");
                return 2;
            }
            have_len = true;
            break;
        }
    if (!have_len && !header_array_bytes(scratch, &binary_len)) {
        print_file_warning(stderr, file, text_pos, "Error reading header values");
        return 2;
    }
    // located only collects the separate binary-file keys, which are copied into the real block
    // once it is found.
    DBlock located;
    if (search_string(scratch, "KOV_BinaryFileName") &&
        !search_string(scratch, "KOV_BinaryFilePosition")) {
        std::fprintf(stderr, "ERROR: The key \"%s\" requires the key \"%s\"\n",
                     "KOV_BinaryFileName", "KOV_BinaryFilePosition");
        print_file_warning(stderr, file, text_pos, "Missing binary file position");
        return 2;
    }
    if (!take_binary_file_keys(file, scratch, located)) {
        print_file_warning(stderr, file, text_pos, "Error reading header values");
        return 2;
    }
    if (!find_header_end(file, r, text_pos)) {
        print_file_warning(stderr, file, r.pos, "Header end marker not found");
        return 2;
    }
    const std::uint64_t binary_pos = r.pos;
    // A misaligned section here lowers the boundary for every block located after this one.
    check_alignment(file, binary_pos, binary_len, false);

    DBlock* block = nullptr;
    try {
        DChain& chain = insert_data_chain(file, ckey);
        block = &insert_data_block(chain, bkey);
    } catch (const std::bad_alloc&) {
        // Running out of memory is the only failure reported as -1; every other problem returns
        // the warning code 2.
        return -1;
    }
    // The ID may name a block already in the table; the general or active block is refused instead
    // of being overwritten.
    if (block == file.GeneralBlock || block == file.ActiveBlock) {
        print_file_warning(stderr, file, text_pos, "Error reading block id");
        return 2;
    }
    // An existing block with this key loses its symbols, data and dimensions, so only the on-disk
    // location located here remains.
    block->Symbols.clear();
    release_data(*block);
    block->DataDim.clear();
    block->TextPos = text_pos;
    block->TextLen = binary_pos - text_pos;
    block->BinaryPos = binary_pos;
    block->BinaryLen = binary_len;
    block->BinaryFileName = located.BinaryFileName;
    block->HasBinaryFile = located.HasBinaryFile;
    // Without a separate binary file, the binary-file position and length repeat the section in
    // this file.
    block->BinaryFilePos = located.HasBinaryFile ? located.BinaryFilePos : binary_pos;
    block->BinaryFileLen = located.HasBinaryFile ? located.BinaryFileLen : binary_len;
    block->Flags = DBFlags{};
    block->Flags.DiskBlockUsed = true;
    block->Flags.DiskBlockFixed = true;
    block->Flags.HeaderExternal = true;
    block->Flags.DataExternal = true;
    // Sequence numbers are handed out in the order the blocks are located.
    block->SequenceNumber = file.NextSequenceNumber++;
    file.LastBlockInFile = block;
    *pblock = block;
    std::uint64_t end = 0;
    // On a failed seek the block stays recorded and returned through pblock, but 2 ends the scan,
    // since the next header cannot be found.
    if (add_overflow(binary_pos, binary_len, &end) || !r.seek(end)) {
        print_file_warning(stderr, file, binary_pos, "Cannot find start of next block");
        return 2;
    }
    return 0;
}

} // namespace kovio_detail
