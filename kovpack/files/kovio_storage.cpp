// Block storage of the file library: one block's header read from disk, a changed block written
// back (header layout, padding, binary section, compression). Knows no file table.
#include "kovio_storage.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include "cmpr.h"

using namespace kovio_detail;

// =============================================================================================
// Writing blocks
// =============================================================================================

namespace kovio_detail {

namespace {

// Counts the header text that flush_data_block writes, without padding: 3 for "{\r\n", 4 for the
// end marker, and for each symbol its indent, key, " = " (3), value and " ;\r\n" (4). For example,
// one unindented symbol "Size" with value "4096" gives 7 + 4 + 3 + 4 + 4 = 22.
std::uint64_t netto_length(const DBlock& block)
{
    std::uint64_t n = 3 + 4;
    for (const SElement& s : block.Symbols)
        n += key_indent(s.Key).size() + s.Key.size() + 3 + s.Value.size() + 4;
    return n;
}

// Header padding: lines of 78 blanks and CR LF, ending in blanks, exactly len characters.
std::string padding(std::uint64_t len)
{
    // The loop stops two characters short of len, so a CR LF pair is never cut off by the final
    // fill. For example, len 5 gives three blanks in the loop and then two more; a len below 2
    // skips the loop and gives len blanks.
    std::string pad;
    pad.reserve(len);
    std::uint64_t col = 0;
    while (len >= 2 && pad.size() < len - 2) {
        if (col < 78) {
            pad += ' ';
            ++col;
        } else {
            pad += "\r\n";
            col = 0;
        }
    }
    pad.append(len - pad.size(), ' ');
    return pad;
}

// Computes BinaryLen, the format keys, TextLen and PadLen: 0, or -1 if a block on disk would
// have to grow.
int sync_data_block(DFile& file, DBlock& block)
{
    const bool general = &block == file.GeneralBlock;
    // A nonzero RawLen means compressed bytes in Raw are what gets written, so the binary section
    // is sized from them rather than from DataLen.
    std::uint64_t bytes = block.RawLen ? block.RawLen : block.DataLen;
    std::uint64_t binary_len = 0;
    if (!round_up(bytes, file.BlockBoundary, &binary_len)) return -1;
    // A block already placed on disk cannot move. Its binary section may hold less data than
    // before but never more; a new block takes the freshly rounded length.
    if (block.Flags.DiskBlockFixed) {
        if (binary_len > block.BinaryLen) {
            std::fprintf(stderr,
                         "ERROR: sync_data_block: binary section of block %s would grow "
                         "from %lu to %lu bytes\n",
                         block_id(block).c_str(), static_cast<unsigned long>(block.BinaryLen),
                         static_cast<unsigned long>(binary_len));
            return -1;
        }
    } else {
        block.BinaryLen = binary_len;
    }
    if (general) {
        // The header size is only known once the symbols are counted, so a placeholder is stored
        // now and replaced after text_len is computed.
        if (kov.HeaderSize) insert_symbol_root(block, "KOV_HeaderSize", Undetermined);
        // A KOV_BlockBoundary already in the general block overrides the file's boundary. A zero
        // or unparsable value is refused, because it would break the rounding below.
        if (SElement* b = search_string(block, "KOV_BlockBoundary")) {
            std::uint64_t v = 0;
            if (!parse_unsigned(b->String, &v) || v == 0) {
                std::fprintf(stderr, "ERROR: sync_data_block: bad KOV_BlockBoundary %s\n",
                             b->String.c_str());
                return -1;
            }
            file.BlockBoundary = v;
        } else {
            insert_symbol_root(block, "KOV_BlockBoundary", format_u64(file.BlockBoundary));
        }
        // The placeholder's width is the room update_general later overwrites in place with the
        // block count.
        insert_symbol_root(block, "KOV_DataBlocks", Undetermined);
        insert_symbol_root(block, "KOV_DataFormatVersion", kov_dataformat_version());
    } else {
        if (kov.HeaderSize) insert_symbol_root(block, "KOV_HeaderSize", Undetermined);
        insert_symbol_root(block, "KOV_BinarySize", format_u64(block.BinaryLen));
        insert_symbol_root(block, "KOV_DataBlockID", block_id(block));
        // Version 1 readers know the block by the chain key without ".Psd".
        std::string compat = block.Chain->ChainKey;
        // The suffix is compared without regard to case. The remaining chain key becomes a key
        // whose value is the block key.
        if (compat.size() >= 4 && has_prefix_nocase(compat.substr(compat.size() - 4), ".PSD"))
            compat.resize(compat.size() - 4);
        if (!compat.empty()) insert_symbol(block, compat, block.BlockKey);
    }
    // A block never written takes the next sequence number. flush_data_block advances
    // NextSequenceNumber only for the block holding that number.
    if (!block.Flags.DiskBlockUsed) block.SequenceNumber = file.NextSequenceNumber;
    char id[64];
    // Blanks of the fixed-width fields become zeros, so sequence 12 gives
    // "VK:000012:000000:000000".
    std::snprintf(id, sizeof id, "VK:%6lu:%6u:%6u",
                  static_cast<unsigned long>(block.SequenceNumber), 0u, 0u);
    for (char* p = id; *p; ++p)
        if (*p == ' ') *p = '0';
    insert_symbol(block, "HeaderID", id);
    insert_symbol(block, "Size", format_u64(block.BinaryLen));

    // This is measured only after HeaderID, Size and the format keys are inserted, because all of
    // them are written into the header.
    const std::uint64_t netto = netto_length(block);
    std::uint64_t text_len = 0;
    // The header is at least MinimumHeaderSize and ends on a block boundary, so the binary section
    // that follows starts aligned.
    if (!round_up(std::max(netto, kov.MinimumHeaderSize), file.BlockBoundary, &text_len)) return -1;
    if (block.Flags.DiskBlockFixed) {
        if (text_len > block.TextLen) {
            std::fprintf(stderr,
                         "ERROR: sync_data_block: header of block %s would grow from %lu "
                         "to %lu bytes\n",
                         block_id(block).c_str(), static_cast<unsigned long>(block.TextLen),
                         static_cast<unsigned long>(text_len));
            return -1;
        }
        // A fixed header keeps its old length. A shorter text is padded out, so the binary section
        // does not move.
        text_len = block.TextLen;
    }
    block.TextLen = text_len;
    std::int64_t pad = static_cast<std::int64_t>(text_len - netto);
    if (kov.HeaderSize) {
        std::string v = format_u64(text_len);
        insert_symbol(block, "KOV_HeaderSize", v);
        // netto counted the placeholder, not the real number. The difference in length is taken
        // from or added to the padding, so the header length stays text_len.
        pad += static_cast<std::int64_t>(std::strlen(Undetermined)) -
               static_cast<std::int64_t>(v.size());
    }
    // A negative pad means the real header size is longer than its placeholder and the header has
    // no room left.
    if (pad < 0) return -1;
    block.PadLen = static_cast<std::uint64_t>(pad);
    return 0;
}

bool write_bytes(std::FILE* f, const void* p, std::size_t n, const char* step)
{
    // Zero bytes skip fwrite, so an empty value or empty data never reaches it. On failure the
    // step name is reported with the system error.
    if (n == 0 || std::fwrite(p, 1, n, f) == n) return true;
    print_system_error(step);
    return false;
}

bool write_text(std::FILE* f, std::string_view s, const char* step)
{
    return write_bytes(f, s.data(), s.size(), step);
}

bool write_blanks(std::FILE* f, std::uint64_t n, const char* step)
{
    // The tail of the binary section is written from one 4096-byte buffer in chunks, however large
    // the tail is.
    static constexpr std::size_t chunk = 4096;
    char blanks[chunk];
    std::memset(blanks, ' ', chunk);
    while (n > 0) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk));
        if (!write_bytes(f, blanks, k, step)) return false;
        n -= k;
    }
    return true;
}

// Writes header and (changed) data at the block's place in the file: 0, or -1.
// Every written file is synced when it is closed. Starting the disk writes of a large block as
// soon as it is in the page cache lets them run while the next images are computed, instead of
// all at once in that final sync. Only a hint: its failure shows in the sync.
void start_writeback(std::FILE* f, std::uint64_t pos, std::uint64_t len)
{
#ifdef SYNC_FILE_RANGE_WRITE
    // Ranges below 1 MiB are left to the final sync.
    constexpr std::uint64_t WorthStarting = 1 << 20;
    // The values are cast to off64_t, so both must fit its signed range.
    if (len >= WorthStarting && pos <= INT64_MAX && len <= INT64_MAX)
        (void)::sync_file_range(fileno(f), static_cast<off64_t>(pos), static_cast<off64_t>(len),
                                SYNC_FILE_RANGE_WRITE);
#else
    (void)f, (void)pos, (void)len;
#endif
}

int flush_data_block(DFile& file, DBlock& block)
{
    // Blocks with an internal header are never written here and still count as success.
    if (!(block.Flags.HeaderChanged || block.Flags.DataChanged) || block.Flags.InternalHeader)
        return 0;
    std::FILE* f = file.Channel;
    if (!f) return -1;
    std::uint64_t pos = 0;
    // A fixed block is rewritten where it was. A new block goes right after the last one's header
    // and binary section, or at 0 if no block has been written yet.
    if (block.Flags.DiskBlockFixed) {
        pos = block.TextPos;
    } else if (const DBlock* last = file.LastBlockInFile) {
        if (add_overflow(last->TextPos, last->TextLen, &pos) ||
            add_overflow(pos, last->BinaryLen, &pos)) {
            errno = EOVERFLOW;
            print_system_error("flush_data_block->get_block_pos");
            return -1;
        }
    }
    // before_overwrite may redirect the stream, which is why f is reloaded right after.
    if (before_overwrite(file, pos) != 0) return -1;
    f = file.Channel; // a rewrite moves the stream to the shadow copy
    if (pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0) {
        print_system_error("flush_data_block->fseek");
        return -1;
    }
    block.TextPos = pos;
    if (!write_text(f, "{\r\n", "flush_data_block->header_begin")) return -1;
    // cur follows the file offset, so KeyPos and ValPos record where each key and value start.
    // update_general uses ValPos to rewrite KOV_DataBlocks in place.
    std::uint64_t cur = pos + 3;
    std::vector<SElement*> order;
    try {
        // Ordering can fail only by allocation here; the block stays unwritten and -1 is returned.
        order = ordered(
            block.Symbols, [](const SElement& s) -> const std::string& { return s.Key; }, true);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "flush_data_block ordersymbols\n");
        return -1;
    }
    for (SElement* s : order) {
        const std::string_view indent = key_indent(s->Key);
        if (!indent.empty() && !write_text(f, indent, "flush_data_block->Key")) return -1;
        // These additions mirror netto_length, so the header plus PadLen padding ends exactly at
        // TextPos + TextLen.
        cur += indent.size();
        s->KeyPos = cur;
        if (!write_text(f, s->Key, "flush_data_block->Key") ||
            !write_text(f, " = ", "flush_data_block->symbol_separator"))
            return -1;
        cur += s->Key.size() + 3;
        s->ValPos = cur;
        if (!write_text(f, s->Value, "flush_data_block->Value") ||
            !write_text(f, " ;\r\n", "flush_data_block->symbol_terminator"))
            return -1;
        cur += s->Value.size() + 4;
    }
    if (!write_text(f, padding(block.PadLen), "flush_data_block->pad_spaces") ||
        !write_text(f, EndMarker, "flush_data_block->header_end"))
        return -1;
    block.Flags.HeaderChanged = false;
    // The binary section follows its header directly. Afterwards the block's data lives in this
    // file, with no separate binary file.
    if (block.Flags.DataChanged && !block.Flags.InternalData) {
        block.BinaryPos = block.TextPos + block.TextLen;
        block.BinaryFileName.clear();
        block.HasBinaryFile = false;
        block.BinaryFilePos = block.BinaryPos;
        block.BinaryFileLen = block.BinaryLen;
        const bool raw = block.RawLen > 0;
        const std::size_t n = raw ? block.RawLen : block.DataLen;
        // BinaryLen is at least n, since it was rounded up from n or kept larger for a fixed
        // block. The rest is filled with blanks.
        if (!write_bytes(f, raw ? block.Raw.data() : block.Data, n, "flush_data_block->fwrite") ||
            !write_blanks(f, block.BinaryLen - n, "flush_data_block->fwrite"))
            return -1;
        block.Flags.DataChanged = false;
    }
    // The flush puts the bytes into the page cache before start_writeback asks for them to go to
    // disk.
    if (std::fflush(f) != 0) {
        print_system_error("flush_data_block->fflush");
        return -1;
    }
    if (!file.Write.Scratch) start_writeback(f, block.TextPos, block.TextLen + block.BinaryLen);
    // Only the block that took the next sequence number becomes the append point. Rewriting an
    // older block leaves LastBlockInFile alone.
    if (block.SequenceNumber == file.NextSequenceNumber) {
        file.LastBlockInFile = &block;
        ++file.NextSequenceNumber;
    }
    block.Flags.DiskBlockUsed = true;
    block.Flags.DiskBlockFixed = true;
    return 0;
}

// Rewrites the block count of the general header in place: 0, or -1.
int update_general(DFile& file)
{
    DBlock& g = *file.GeneralBlock;
    // The count is clamped at zero.
    std::uint64_t count = file.NextSequenceNumber >= 2 ? file.NextSequenceNumber - 2 : 0;
    auto it = find_symbol(g.Symbols, "KOV_DataBlocks");
    if (it != g.Symbols.end()) {
        std::string v = format_u64(count);
        // The value keeps the stored width, so rewriting it in place does not shift any later
        // byte. For width 10 and count 3, the value is "3" followed by nine blanks.
        const std::size_t width = it->Value.size();
        if (v.size() < width) v.append(width - v.size(), ' ');
        v.resize(width);
        it->Value = v;
        // The decoded String no longer matches and is rebuilt on the next search_string.
        it->HasString = false;
        // The value is rewritten on disk only when the general header is already written there.
        if (g.Flags.DiskBlockUsed && !g.Flags.InternalHeader && file.Channel) {
            if (before_overwrite(file, it->ValPos) != 0) return -1;
            if (fseeko(file.Channel, static_cast<off_t>(it->ValPos), SEEK_SET) != 0) {
                print_system_error("rewrite_symbol->fseek");
                return -1;
            }
            if (std::fputs(v.c_str(), file.Channel) < 0) {
                print_system_error("rewrite_symbol->fputs");
                return -1;
            }
        }
    }
    // The stream is moved back to the end after the in-place rewrite, for files that are not
    // temporary.
    if (!file.Flags.TemporaryFile && file.Channel && fseeko(file.Channel, 0, SEEK_END) != 0) {
        print_system_error("update_general->fseek");
        return -1;
    }
    return 0;
}

// Sync, write and count a changed block; a failure marks it bad: 0, or -1.
int put_data_block(DFile& file, DBlock& block)
{
    // Blocks already marked bad are skipped on every later call.
    if (block.Flags.BadBlock || !(block.Flags.HeaderChanged || block.Flags.DataChanged)) return 0;
    if (&block == file.GeneralBlock && file.Flags.NoGeneralHeader) return 0;
    // Write errors name the file and the image they hit.
    struct Writing {
        // kov.Writing is set for error messages and cleared by the destructor on every return
        // path.
        Writing(const DFile& f, const DBlock& b, bool general)
        {
            kov.Writing = f.Name + (general ? ", general block" : ", image " + b.BlockKey);
        }
        ~Writing() { kov.Writing.clear(); }
    } writing(file, block, &block == file.GeneralBlock);
    // The order matters: lengths and format keys, then the write, then the block count, which
    // needs the advanced NextSequenceNumber.
    int r = sync_data_block(file, block);
    if (r == 0) r = flush_data_block(file, block);
    if (r == 0 && !file.Flags.NoGeneralHeader) r = update_general(file);
    if (r != 0) {
        block.Flags.BadBlock = true;
        return -1;
    }
    return 0;
}

// Compresses the changed data into Raw, which has room for DataLen bytes only: data that do
// not shrink cannot be written compressed.
int put_compressed_block(DBlock& block)
{
    static const char* const E = "ERROR: put_compressed_block";
    try {
        // The output buffer is exactly DataLen bytes, so any output that is not smaller cannot
        // fit.
        block.Raw.resize(block.DataLen);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s malloc\n", E);
        return -1;
    }
    std::size_t converted = 0;
    int errval = 0;
    const std::span<char> out(reinterpret_cast<char*>(block.Raw.data()), block.DataLen);
    const std::span<const char> inp(reinterpret_cast<const char*>(block.Data), block.DataLen);
    if (cmpr_deflate(out, inp, static_cast<int>(block.DataCompression), &converted, &errval) != 0) {
        std::fprintf(stderr, "%s cmpr_deflate (errval=%d)\n", E, errval);
        block.Raw.clear();
        return -1;
    }
    // A nonzero RawLen makes sync_data_block and flush_data_block use Raw instead of Data.
    block.RawLen = converted;
    return 0;
}

} // namespace

// Releases the loaded data of a block (the caller's buffer is only forgotten).
void release_data(DBlock& b)
{
    // An owned buffer is freed; a caller's buffer is only unlinked through Data.
    b.DataOwned.reset();
    b.Data = nullptr;
    b.DataBufferLen = 0;
    b.DataLen = 0;
    b.Flags.ExternalDataAlloc = false;
    b.DataByteOrder = 0;
    b.DataRasterConfiguration = 0;
    b.DataCompression = 0;
    b.DataType = 0;
    b.DataValueOffset = 0;
    // The block is marked as having no data in memory.
    b.Flags.DataExternal = true;
}

// Loads the header of a located block: 0, or -1.
int get_data_header(DFile& file, DBlock& block)
{
    // A header already in memory is kept as it is, with any changes.
    if (!block.Flags.HeaderExternal) return 0;
    if (!file.Channel) return -1;
    Reader r(file.Channel);
    if (!r.seek(block.TextPos)) {
        print_system_error("get_data_header->fseek");
        return -1;
    }
    // The header must begin with "{" at TextPos, after at most one CR and one LF.
    if (check_start(r) != 0) {
        print_system_error("get_data_header->check_start");
        return -1;
    }
    // The list is cleared first, so merge_symbols does not mix old keys into those read from disk.
    block.Symbols.clear();
    if (get_symbol_list(r, block, 1) != 0) {
        print_system_error("get_data_header->get_symbol_list");
        block.Symbols.clear();
        return -1;
    }
    // The loaded header now matches the disk, so nothing needs writing.
    block.Flags.DiskBlockUsed = true;
    block.Flags.DiskBlockFixed = true;
    block.Flags.HeaderExternal = false;
    block.Flags.HeaderChanged = false;
    return 0;
}

// Writes a block if it changed, then releases its symbols and data unless they stay in
// memory (internal blocks, the general block): 0, or -1 with *pErrorValue.
int disk_write_block(DFile& file, DBlock& block, int* pErrorValue)
{
    const bool general = &block == file.GeneralBlock;
    // Only changed, external data that is not bad and uses Gzip or Z compression goes through
    // put_compressed_block. Other data is written as it is.
    if (block.Flags.DataChanged && !block.Flags.InternalData && !block.Flags.BadBlock &&
        (block.DataCompression == CompressionGzip || block.DataCompression == CompressionZ)) {
        if (put_compressed_block(block) != 0) {
            block.Flags.BadBlock = true;
            *pErrorValue = WriteDataError;
            return -1;
        }
    }
    int r = put_data_block(file, block);
    // Raw is freed whether the write succeeded or failed, and RawLen is reset for the next write.
    block.Raw.clear();
    block.Raw.shrink_to_fit();
    block.RawLen = 0;
    if (r != 0) {
        *pErrorValue = WriteDataError;
        return -1;
    }
    // The symbols are dropped and the header marked external, so get_data_header reloads them from
    // disk when they are needed.
    if (!block.Flags.InternalHeader && !general) {
        block.Symbols.clear();
        block.Flags.HeaderExternal = true;
    }
    // External data of a block other than the general block is released once it is written.
    if (!block.Flags.InternalData && !general) {
        release_data(block);
        block.DataDim.clear();
    }
    return 0;
}

} // namespace kovio_detail
