// Writing headers and data arrays to a KOV file and the key order of headers: the writing
// interface on top of the file table.
#include "kovio_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "cmpr.h"

using namespace kovio_detail;

// =============================================================================================
// Writing headers and data
// =============================================================================================

namespace kovio_detail {
namespace {

// Gives the text stored as the Compression key of a data block.
const char* compression_name(long n)
{
    return kov_compression2string(n);
}

// Activates the block for writing and stores one text value: 1, or 0 with the error.
int write_header_text(int stream, long DataNumber, long DataChain, const char* keyword,
                      std::string_view value, int* pErrorValue, int* pstatus)
{
    // Checked before the block is opened: a refused value must not create an empty image.
    if (!keyword || !can_insert_string(keyword, value)) {
        set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
        return 0;
    }
    DBlock* block = nullptr;
    // open_write_block has already stored its error number in pErrorValue on failure, so only the
    // status is set here.
    if (open_write_block(stream, DataNumber, DataChain, &block, pErrorValue) != 0) {
        *pstatus = status_error;
        return 0;
    }
    try {
        // A false return and a bad_alloc from insert_string both give CouldNotInsertSymbol.
        if (!insert_string(*block, keyword, value)) {
            set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
            return 0;
        }
    } catch (const std::bad_alloc&) {
        set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
        return 0;
    }
    // Only the flag is set here; nothing is written to the file by this call.
    block->Flags.HeaderChanged = true;
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

} // namespace
} // namespace kovio_detail

int kov_write_header_string(int stream, long DataNumber, long DataChain, const char* keyword,
                            const char* Value, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_header_string");
    // A null Value is stored as an empty string rather than refused.
    return write_header_text(stream, DataNumber, DataChain, keyword, Value ? Value : "",
                             pErrorValue, pstatus);
}

int kov_write_header_line(int stream, long DataNumber, long DataChain, const char* keyword,
                          const char* Value, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_header_line");
    return write_header_text(stream, DataNumber, DataChain, keyword, Value ? Value : "",
                             pErrorValue, pstatus);
}

int kov_write_header_long(int stream, long DataNumber, long DataChain, const char* keyword,
                          long Value, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_header_long");
    // The number is formatted as text and stored like any other header value.
    return write_header_text(stream, DataNumber, DataChain, keyword, format_long(Value),
                             pErrorValue, pstatus);
}

int kov_write_header_unit(int stream, long DataNumber, long DataChain, const char* keyword,
                          float Value, const char* unit, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_header_unit");
    // NaN and infinities are refused before any block is opened.
    if (!std::isfinite(Value)) {
        set_result(pErrorValue, pstatus, NonFiniteNumber);
        return 0;
    }
    char buf[KovMaxKeyLen + 1];
    int err = NumSuccess;
    // Failure is taken from either the return value or err, so a call that returns true but sets
    // an error code is still refused.
    if (!num_double2str(buf, static_cast<double>(Value), unit, KovNDigitsFloat, &err) ||
        err != NumSuccess) {
        set_result(pErrorValue, pstatus, NumberConversionFailed);
        return 0;
    }
    return write_header_text(stream, DataNumber, DataChain, keyword, buf, pErrorValue, pstatus);
}

int kov_write_header_float(int stream, long DataNumber, long DataChain, const char* keyword,
                           float Value, int* pErrorValue, int* pstatus)
{
    // The float form is the unit form with no unit.
    return kov_write_header_unit(stream, DataNumber, DataChain, keyword, Value, nullptr,
                                 pErrorValue, pstatus);
}

int kov_write_header(int stream, long DataNumber, long DataChain, const char* header_key,
                     int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_header");
    // A null key is treated like a key with no list.
    HList* list = header_key ? find_header_list(header_key) : nullptr;
    if (!list) {
        set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
        return 0;
    }
    // The whole list or nothing: checked before the block is opened or changed.
    for (const HElement& e : list->ElementRoot)
        if (!can_insert_string(e.Key, e.Value)) {
            set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
            return 0;
        }
    DBlock* block = nullptr;
    if (open_write_block(stream, DataNumber, DataChain, &block, pErrorValue) != 0) {
        *pstatus = status_error;
        return 0;
    }
    try {
        for (const HElement& e : list->ElementRoot) {
            if (!insert_string(*block, e.Key, e.Value)) {
                // Earlier elements may already be in the block when a later insert fails, so
                // HeaderChanged is set on failure as well as on success.
                block->Flags.HeaderChanged = true;
                set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
                return 0;
            }
        }
    } catch (const std::bad_alloc&) {
        block->Flags.HeaderChanged = true;
        set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
        return 0;
    }
    block->Flags.HeaderChanged = true;
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

int kov_delete_key(int stream, long DataNumber, long DataChain, const char* keyword,
                   int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_delete_key");
    // Keys for which has_kov_prefix holds are refused before any block is touched.
    if (!keyword || has_kov_prefix(keyword)) {
        set_result(pErrorValue, pstatus, CouldNotDeleteString);
        return 0;
    }
    DBlock* block = nullptr;
    // A result of 1 from open_read_block returns success with nothing removed and no block opened
    // for writing. Any other nonzero result is an error.
    int r = open_read_block(stream, DataNumber, DataChain, &block, pErrorValue);
    if (r == 1) {
        set_result(pErrorValue, pstatus, RoutineSucceeded);
        return 1;
    }
    if (r != 0 || open_write_block(stream, DataNumber, DataChain, &block, pErrorValue) != 0) {
        *pstatus = status_error;
        return 0;
    }
    // A key that is not there still gives success, and HeaderChanged is left as it was.
    if (remove_string(*block, keyword)) block->Flags.HeaderChanged = true;
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

int kov_write_data_raw(int stream, long DataNumber, long DataChain, const long* Dim,
                       const void* pData, long DataType, long DataValueOffset, long ByteOrder,
                       long RasterConfiguration, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_data_raw");
    // The reader takes no array without dimensions or with an empty one: such an array is not
    // written either.
    if (!Dim || Dim[0] < 1 || Dim[0] > KovMaxDimensions) {
        set_result(pErrorValue, pstatus, CouldNotWriteDimension);
        return 0;
    }
    // The copy keeps the same layout as Dim: the count in element 0, followed by the extents.
    std::vector<long> dim(Dim, Dim + Dim[0] + 1);
    for (std::size_t i = 1; i < dim.size(); ++i)
        if (dim[i] < 1) {
            set_result(pErrorValue, pstatus, CouldNotWriteDimension);
            return 0;
        }
    const std::size_t item = kov_data_sizeof(DataType);
    std::uint64_t n = 0, bytes = 0;
    // item == 0 refuses Invalid and the placeholder types. The machine type check also refuses VAX
    // and Convex, which do have a size.
    if (item == 0 || kov_datatype2machinetype(DataType) == MInvalid) {
        set_result(pErrorValue, pstatus, DataConversionFailed);
        return 0;
    }
    // A size that array_size refuses, or a null pData with bytes to take, counts as a dimension
    // error.
    if (!array_size(dim, item, &n, &bytes) || (bytes > 0 && !pData)) {
        set_result(pErrorValue, pstatus, CouldNotWriteDimension);
        return 0;
    }
    DBlock* block = nullptr;
    if (open_write_block(stream, DataNumber, DataChain, &block, pErrorValue) != 0) {
        *pstatus = status_error;
        return 0;
    }
    DFile& file = kov.Files[static_cast<std::size_t>(stream)];
    // The block's own buffer is dropped here only when the block is not borrowing its data.
    if (!block->Flags.ExternalDataAlloc) block->DataOwned.reset();
    if (block->Flags.InternalData) {
        // Nothing reaches a disk: the block must keep its own copy.
        try {
            // At least one byte is allocated, so a buffer exists even when bytes is 0.
            block->DataOwned = std::make_unique_for_overwrite<unsigned char[]>(
                std::max<std::size_t>(static_cast<std::size_t>(bytes), 1));
        } catch (const std::bad_alloc&) {
            set_result(pErrorValue, pstatus, CouldNotMallocMemory);
            return 0;
        }
        if (bytes) std::memcpy(block->DataOwned.get(), pData, static_cast<std::size_t>(bytes));
        block->Data = block->DataOwned.get();
        block->Flags.ExternalDataAlloc = false;
    } else {
        // Otherwise the block points at the caller's buffer without copying it, and
        // ExternalDataAlloc records that the block does not own it.
        block->Data = static_cast<unsigned char*>(const_cast<void*>(pData));
        block->Flags.ExternalDataAlloc = true;
    }
    block->DataLen = block->DataBufferLen = static_cast<std::size_t>(bytes);
    block->DataType = DataType;
    block->DataValueOffset = DataValueOffset;
    block->DataByteOrder = ByteOrder;
    block->DataRasterConfiguration = RasterConfiguration;
    // A library compression setting of 0 means no compression.
    block->DataCompression = kov.DataCompression ? kov.DataCompression : CompressionNone;
    block->DataDim = dim;
    block->Flags.DataExternal = false;

    int error = RoutineSucceeded;
    try {
        // For dimensions {2, 100, 50}, Dim_1 = 100 and Dim_2 = 50 are written. Removal then starts
        // at Dim_3 and stops at the first key that is absent: after an earlier 3-D array it
        // removes Dim_3 and then finds no Dim_4.
        for (std::size_t i = 1; i < dim.size() && !error; ++i)
            if (!insert_string(*block, "Dim_" + format_long(static_cast<long>(i)),
                               format_long(dim[i])))
                error = CouldNotWriteDimension;
        // Dimensions of an earlier, larger array would describe data that is not there.
        for (long i = static_cast<long>(dim.size()); !error; ++i)
            if (!remove_string(*block, "Dim_" + format_long(i))) break;
        if (!error) {
            insert_string(*block, "DataType", kov_datatype2string(DataType));
            // DataValueOffset and DataRasterConfiguration are written only when they differ from 0
            // and 1, and are removed otherwise, so an earlier value does not remain.
            if (DataValueOffset != 0)
                insert_string(*block, "DataValueOffset", format_long(DataValueOffset));
            else
                remove_string(*block, "DataValueOffset");
            insert_string(*block, "ByteOrder", kov_byteorder2string(ByteOrder));
            if (RasterConfiguration != 1)
                insert_string(*block, "DataRasterConfiguration", format_long(RasterConfiguration));
            else
                remove_string(*block, "DataRasterConfiguration");
            insert_string(*block, "Compression", compression_name(block->DataCompression));
            // When the data is not kept internally, the binary file keys of an earlier write are
            // removed.
            if (!block->Flags.InternalData)
                for (const char* k :
                     {"KOV_BinaryFileName", "KOV_BinaryFilePosition", "KOV_BinaryFileSize"})
                    remove_string(*block, k);
        }
    } catch (const std::bad_alloc&) {
        error = CouldNotWriteBinary;
    }
    // Both flags are set even after a failed header update, so the partial changes are marked as
    // well.
    block->Flags.HeaderChanged = true;
    block->Flags.DataChanged = true;
    // The block is released only if no error has occurred yet. A nonzero return that leaves error
    // at RoutineSucceeded still becomes WriteDataError.
    if (!error && release_active_block(file, &error) != 0 && error == RoutineSucceeded)
        error = WriteDataError;
    // The caller keeps its buffer: the block must not point to it after this call.
    if (file.ActiveBlock == block && block->Flags.ExternalDataAlloc) {
        block->Data = nullptr;
        block->DataBufferLen = block->DataLen = 0;
        block->Flags.ExternalDataAlloc = false;
        // After the detach, the block holds its header but no data, and DataExternal is set in
        // place of the data.
        block->Flags.DataExternal = true;
        block->Flags.DataChanged = false;
    }
    set_result(pErrorValue, pstatus, error);
    return error == RoutineSucceeded ? 1 : 0;
}

int kov_write_data(int stream, long DataNumber, long DataChain, const long* Dim, const void* pData,
                   long MachineType, int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_write_data");
    // A nonzero kov.DataTypeOut chooses the stored type. Otherwise the data type of the caller's
    // machine type is used.
    const long out_type = kov.DataTypeOut ? kov.DataTypeOut : kov_machinetype2datatype(MachineType);
    const long out_mtype = kov_datatype2machinetype(out_type);
    const long offset = kov.DataValueOffset;
    // Both the stored type and the caller's type must map to a valid machine type.
    if (out_mtype == MInvalid || kov_machinetype2datatype(MachineType) == InvalidDType) {
        set_result(pErrorValue, pstatus, DataConversionFailed);
        return 0;
    }
    // With nothing to convert, the caller's buffer goes straight to kov_write_data_raw, in native
    // byte order and with raster configuration 1.
    if (out_mtype == MachineType && offset == 0)
        return kov_write_data_raw(stream, DataNumber, DataChain, Dim, pData, out_type, offset,
                                  kov_byteorder(), 1, pErrorValue, pstatus);
    // The product is 0 for a null Dim or a non-positive extent. The conversion is then skipped,
    // and kov_write_data_raw refuses the dimensions.
    long n = kov_dim_product(Dim);
    std::uint64_t bytes = 0;
    if (!Dim || !pData ||
        mul_overflow(static_cast<std::uint64_t>(n), kov_machine_sizeof(out_mtype), &bytes)) {
        set_result(pErrorValue, pstatus, CouldNotWriteDimension);
        return 0;
    }
    std::unique_ptr<unsigned char[]> tmp;
    try {
        tmp = std::make_unique_for_overwrite<unsigned char[]>(
            std::max<std::size_t>(static_cast<std::size_t>(bytes), 1));
    } catch (const std::bad_alloc&) {
        set_result(pErrorValue, pstatus, CouldNotMallocMemory);
        return 0;
    }
    // The offset is subtracted here and recorded in the header by kov_write_data_raw: with offset
    // 100, a value of 150 is stored as 50.
    if (n > 0 && kov_machine2machine(tmp.get(), out_mtype, pData, -offset, MachineType,
                                     static_cast<std::size_t>(n)) != 0) {
        set_result(pErrorValue, pstatus, DataConversionFailed);
        return 0;
    }
    // tmp stays alive until kov_write_data_raw returns, and that call may borrow the buffer while
    // it runs.
    return kov_write_data_raw(stream, DataNumber, DataChain, Dim, tmp.get(), out_type, offset,
                              kov_byteorder(), 1, pErrorValue, pstatus);
}

int kov_keyorder_set_table(const char* const* table)
{
    // The old order is cleared first, so a given table replaces it entirely, and a null table
    // brings back the default.
    kov.KeyOrder.clear();
    if (!table) {
        kov.KeyOrder.assign(DefaultKeyOrder.begin(), DefaultKeyOrder.end());
        return 0;
    }
    // The table ends at a null pointer or an empty string, whichever comes first, so an empty
    // first entry leaves the order empty. The result is 0 in every case.
    for (; *table && **table; ++table) kov.KeyOrder.emplace_back(*table);
    return 0;
}

void kov_keyorder_print_table(FILE* out)
{
    // Prints one line per entry with its index, in the order the keys are held.
    for (std::size_t i = 0; i < kov.KeyOrder.size(); ++i)
        std::fprintf(out, "keyorder_DefaultTable[%u] = %s\n", static_cast<unsigned>(i),
                     kov.KeyOrder[i].c_str());
}
