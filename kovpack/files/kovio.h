// The KOV file library: image files made of text headers and binary sections.
//
// Every open file is a stream 0..19. Images are addressed by stream, image number
// (DataNumber) and data chain (1 images, -1 their variances, 0 the general block).
// Public operations report a status (status_success or status_error) and an error
// number (KovError) through pointers passed last; nothing throws.
//
// Start reading at kovio_open.cpp (a file becomes a stream), then kovio_read.cpp and
// kovio_write.cpp (the operations on its images). The sources are layered: each calls only
// its own layer and those below, and includes only the private header of its layer.
//   kovio_history.cpp (and kov_free_all)   on this header alone
//   kovio_open, kovio_read, kovio_write    the public operations on streams
//   kovio_table.h    kovio_bsl.cpp          a BSL file as a stream (on the BSL reader)
//                    kovio_h5.cpp           an HDF5 detector file as a stream (on h5io)
//                    kovio_locate.cpp       general header, blocks found in a file
//                    kovio_table.cpp        streams, chains, blocks, the active block
//                    kovio_headers.cpp      named header lists
//   kovio_storage.h  kovio_storage.cpp      one block read from and written to the disk
//   kovio_syntax.h   kovio_types.cpp        data types and conversion
//                    kovio_syntax.cpp       key comparison, symbols, values, tokenizer
//   kovio_private.h  kovio_state.cpp        records, the state, settings, small helpers
// Within a layer a file may call those listed below it, never those above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Returned through pstatus by every public operation.
enum KovStatus : int { status_success = 0, status_error = 100 };

// Error numbers returned through pErrorValue; kov_report_data_error gives their texts.
enum KovError : int {
    RoutineFailed = -1,
    RoutineSucceeded = 0,
    CouldNotMallocMemory = 1,
    CouldNotFreeHeaders = 2,
    CouldNotGetBinaryArray = 3,
    NoMoreStreamsAvailable = 4,
    InvalidStream = 5,
    CouldNotOpenFile = 6,
    EndOfFileDetected = 7,
    CouldNotFindHeader = 8,
    CouldNotFindSymbol = 9,
    BadDataBlock = 11,
    CouldNotFindKeyword = 12,
    WriteDataError = 13,
    ReadDataError = 14,
    NoFileOpen = 15,
    NotTalnDataFile = 16,
    NoDataBlocksFound = 17,
    ExternalData = 18,
    FileIsNotWritable = 19,
    FileIsNotOpened = 20,
    IncompatibleOpeningModes = 21,
    CouldNotCloseFile = 22,
    CouldNotCloseBlock = 23,
    CouldNotInsertChain = 24,
    CouldNotInsertBlock = 25,
    CouldNotInsertSymbol = 26,
    MissingKeyDefinition = 27,
    GeneralBlockNotFirst = 28,
    ErrorCreatingGeneralBlock = 29,
    ErrorReadingGeneralBlock = 30,
    ErrorLocatingBlocks = 31,
    CouldNotSetBuffer = 32,
    NumberConversionFailed = 33,
    DataConversionFailed = 34,
    DataBufferTooSmall = 35,
    MissingArrayDimensions = 36,
    NotNdData = 37,
    Not2dData = 38,
    CouldNotWriteDimension = 39,
    CouldNotReadDimension = 40,
    CouldNotWriteBinary = 41,
    CannotReOpenGeneralBlock = 42,
    CannotOpenAsBslFile = 43,
    CouldNotInsertElement = 44,
    CouldNotDeleteString = 45,
    CouldNotFindHeaderKey = 46,
    CouldNotCreateHeader = 47,
    CouldNotReadGeneralHeader = 48,
    CouldNotReadHeader = 49,
    // NaN and infinities have no text that the expression reader gives back as the same
    // number, so the header writers refuse them instead of storing an unreadable value.
    NonFiniteNumber = 50,
    // Another process holds the output open for writing (flock); its images would interleave.
    FileIsLocked = 51,
    // The new version of a file could not replace the old one (or a file of that name appeared
    // while a new one was written); the old file is left as it was.
    CouldNotCommitFile = 52,
    // An HDF5 file without readable detector data, or one opened for writing.
    CannotOpenAsHdf5File = 53,
};

// Data types as named in headers ("DataType"); 11 and 12 are unassigned.
enum KovDataType : long {
    InvalidDType = 0,
    UnsignedByte = 1,
    SignedByte = 2,
    UnsignedShort = 3,
    SignedShort = 4,
    UnsignedInteger = 5,
    SignedInteger = 6,
    Unsigned64 = 7,
    Signed64 = 8,
    FloatValue = 9,
    DoubleValue = 10,
    FloatVAX32 = 13,
    DoubleVAX64 = 14,
    FloatConvex32 = 15,
    DoubleConvex64 = 16,
};

// Element types of this machine, the vocabulary of data in memory.
enum KovMachineType : long {
    MInvalid = 0,
    MUnsignedChar = 1,
    MChar = 2,
    MUnsignedShort = 3,
    MShort = 4,
    MUnsignedInteger = 5,
    MInteger = 6,
    MUnsignedLong = 7,
    MLong = 8,
    MFloat = 9,
    MDouble = 10,
};

// Byte orders as named in headers ("ByteOrder").
enum KovByteOrder : long {
    InvalidBOrder = 0,
    LowByteFirst = 1,
    HighByteFirst = 2,
    FixedByteOrder = 3,
};

// Limits of the library; each has a query below.
inline constexpr int KovMaxFiles = 20;
inline constexpr int KovMaxKeyLen = 64;
inline constexpr int KovMaxValLen = 512;
inline constexpr int KovMaxLinLen = 255;
inline constexpr int KovMaxDataChains = 20;
inline constexpr int KovBufferSize = 512;
inline constexpr int KovMaxDimensions = KovBufferSize;
inline constexpr int KovNDigitsFloat = 7; // significant digits of floats written to headers
// Largest minimum header size (bytes). Every header of a file is padded to
// it, so the bound keeps a setting from filling the disk with padding.
inline constexpr unsigned long KovMaxMinimumHeaderSize = 4UL << 20;

long kov_maxfiles();
long kov_maxkeylen();
long kov_maxvallen();
long kov_maxlinlen();
long kov_maxdatachains();
long kov_buffersize();
long kov_maxdimensions();

// ---- files and streams ----

// Opens fname in mode "old", "new", "any", "read" or "temp"; returns the stream or -1.
int kov_open_data_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus);
// Writes the active block, then releases the file; streams outside the table are ignored.
void kov_close_data_file(int stream, int* pErrorValue, int* pstatus);
// Stream of an open file with exactly this name (mode checked), or -1 with success.
int kov_search_stream(const char* fname, const char* mode, int* pErrorValue, int* pstatus);
// Releases every file without writing anything.
void kov_free_data_file();
// Releases the history blocks, the named header lists and all files.
void kov_free_all();

// 1 if the image exists in memory or on disk, else 0.
int kov_test_header(int stream, long DataNumber, long DataChain, int* pErrorValue, int* pstatus);
// Smallest and largest image number of a chain (numeric order); 1 if found.
int kov_search_minmax_number(int stream, long DataChain, long* pMinNumber, long* pMaxNumber,
                             int* pErrorValue, int* pstatus);
// Every image number of a chain, ascending; 1 if found. Loops over a file's
// images take their numbers from here instead of trying every number in a range.
int kov_chain_numbers(int stream, long DataChain, std::vector<long>* pNumbers, int* pErrorValue,
                      int* pstatus);

// ---- settings (each returns 0) ----
int kov_general_block(int writetodisk); // write a general header into new files
int kov_headersize(int writetodisk);    // write "KOV_HeaderSize"
// Bytes, default 8192; -1 leaves the setting unchanged above KovMaxMinimumHeaderSize.
int kov_set_minimumheadersize(unsigned long n);
int kov_set_datatype(long datatype_out); // 0: the caller's type
int kov_set_datacompression(long n);     // 0: "None"; -1 refuses an unknown number
int kov_set_datavalueoffset(long n);
int kov_set_bsl_input_byteorder(long byteorder); // 0: machine order
long kov_get_bsl_input_byteorder();
int kov_set_max_line_width(long width); // 0: values are not broken into lines
// The file of a stream opened for writing is scratch (deleted after use, a hidden stage of
// another output): closing it does not sync it to disk. Whatever it replaces is still replaced
// only when it is closed successfully.
void kov_set_scratch(int stream, int* pErrorValue, int* pstatus);

// ---- queries ----
const char* kovio_version();
const char* kov_dataformat_version(); // "2.40"
long kov_byteorder();                 // this machine's byte order
int kovio_debug(int debug);
// The message for an error number, framed by line ends.
std::string kov_report_data_error(int ErrorValue);
void kov_print_filetable(FILE* out, int level, int verbose);

// Orders keys of every list: "KOV_" keys first, blanks and control characters ignored,
// continuation keys after their base key. sortmode 0 exact, 1 ignoring case, 2 numeric.
int compare_keys(const char* key1, const char* key2, int sortmode);

// ---- named header lists (a header carried between files) ----
int kov_new_header(const char* header_key);  // creates or empties; 1, or 0 without memory
int kov_free_header(const char* header_key); // nullptr releases all lists
int kov_add_header_element(const char* header_key, const char* key, const char* value,
                           int* pErrorValue, int* pstatus);
int kov_delete_header_element(const char* header_key, const char* key, int* pErrorValue,
                              int* pstatus);
// value stays valid until the element or its list changes.
int kov_search_header_element(const char* header_key, const char* key, const char** value,
                              int* pErrorValue, int* pstatus);
// Iterate in write order (key order table, then the rest); both outputs nullptr at the end.
int kov_first_header_element(const char* header_key, const char** key, const char** value,
                             int* pErrorValue, int* pstatus);
int kov_next_header_element(const char* header_key, const char** key, const char** value,
                            int* pErrorValue, int* pstatus);
void kov_print_header(FILE* out, const char* header_key, int level, int verbose);

// ---- reading (1 found or hard failure, 0 absent; status tells which) ----

// String stays valid until the block stops being active or the key changes.
int kov_read_header_string(int stream, long DataNumber, long DataChain, const char* keyword,
                           const char** String, int* pErrorValue, int* pstatus);
// Value must hold KovMaxLinLen + 1 characters; always terminated.
int kov_read_header_line(int stream, long DataNumber, long DataChain, const char* keyword,
                         char* Value, int* pErrorValue, int* pstatus);
int kov_read_header_long(int stream, long DataNumber, long DataChain, const char* keyword,
                         long* Value, int* pErrorValue, int* pstatus);
int kov_read_header_float(int stream, long DataNumber, long DataChain, const char* keyword,
                          float* Value, int* pErrorValue, int* pstatus);
// Adds the general and block keys (not "KOV_" ones) to the named list header_key.
int kov_read_header(int stream, long DataNumber, long DataChain, const char* header_key,
                    int* pErrorValue, int* pstatus);
// *pDim: caller array with its capacity in element 0, or nullptr to get the block's array.
// *pDataArraySize: bytes of the stored array.
int kov_read_data_dimension(int stream, long DataNumber, long DataChain, long** pDim,
                            std::size_t* pDataArraySize, int* pErrorValue, int* pstatus);
// 1 when the stored array of the block can be read in full (the file holds enough bytes for
// it, or enough compressed bytes to possibly fill it), else 0 with CouldNotGetBinaryArray.
// Lets a caller check the file before it allocates memory for the array.
int kov_test_data(int stream, long DataNumber, long DataChain, int* pErrorValue, int* pstatus);
// *pData may be a caller buffer of *pDataArraySize bytes; on return it points to the
// converted array (the caller's buffer when it was large enough, else the library's, valid
// until another block of the file is activated) and *pDataArraySize is that capacity.
int kov_read_data(int stream, long DataNumber, long DataChain, long** pDim,
                  std::size_t* pDataArraySize, void** pData, long MachineType, int* pErrorValue,
                  int* pstatus);
// The stored bytes without conversion, with their description from the header.
int kov_read_data_raw(int stream, long DataNumber, long DataChain, long** pDim,
                      std::size_t* pDataArraySize, void** pData, long* pDataType,
                      long* pDataValueOffset, long* pByteOrder, long* pRasterConfiguration,
                      int* pErrorValue, int* pstatus);
// Listing for inspection tools; the key lists end with nullptr or an empty text.
int kov_dump(FILE* out, int stream, int format, const char* const* chainkey,
             const char* const* blockkey, const char* const* keyword);

// One block of an open file: where it lies and how its array is stored, as its header says.
struct KovBlockListing {
    std::string ChainKey; // as in the file ("Image.Psd", "Image.Error", ...)
    long DataChain = 0;   // chain number with this key; 0 when no number names it
    std::string BlockKey; // the image number as the file writes it
    long DataNumber = 0;
    std::vector<long> Dim; // [N, d1 .. dN]; empty when absent or unreadable
    // Absent keys take the defaults the array readers take; an unknown name gives
    // InvalidDType, InvalidBOrder or compression 0.
    long DataType = FloatValue;
    long ByteOrder = HighByteFirst;
    long Compression = 1; // compression number: 1 none, 2 gzip, 3 z
    long RasterConfiguration = 1;
    std::uint64_t HeaderPos = 0, HeaderLen = 0; // the text header in the file
    std::uint64_t BinaryPos = 0, BinaryLen = 0; // the binary section (in BinaryFileName if set)
    std::string BinaryFileName;                 // data in a file of their own (BSL frames)
    bool Readable = true;                       // false: the header could not be read
};
// Every block but the general one, chain by chain in the order of their keys, the blocks of a
// chain in numeric order.
// Loads each header in turn (the active block changes); a header that cannot be read is
// listed with Readable false. 1 listed, 0 for a stream that is not open or without memory.
int kov_list_blocks(int stream, std::vector<KovBlockListing>* pList, int* pErrorValue,
                    int* pstatus);

// ---- writing (1 success, 0 failure) ----
int kov_write_header_string(int stream, long DataNumber, long DataChain, const char* keyword,
                            const char* Value, int* pErrorValue, int* pstatus);
int kov_write_header_line(int stream, long DataNumber, long DataChain, const char* keyword,
                          const char* Value, int* pErrorValue, int* pstatus);
int kov_write_header_long(int stream, long DataNumber, long DataChain, const char* keyword,
                          long Value, int* pErrorValue, int* pstatus);
int kov_write_header_float(int stream, long DataNumber, long DataChain, const char* keyword,
                           float Value, int* pErrorValue, int* pstatus);
int kov_write_header_unit(int stream, long DataNumber, long DataChain, const char* keyword,
                          float Value, const char* unit, int* pErrorValue, int* pstatus);
// Writes every element of the named list into the block.
int kov_write_header(int stream, long DataNumber, long DataChain, const char* header_key,
                     int* pErrorValue, int* pstatus);
int kov_delete_key(int stream, long DataNumber, long DataChain, const char* keyword,
                   int* pErrorValue, int* pstatus);
// Writes Dim (element 0 the count) elements of MachineType from pData; the block ends on
// disk and the caller keeps its buffer.
int kov_write_data(int stream, long DataNumber, long DataChain, const long* Dim, const void* pData,
                   long MachineType, int* pErrorValue, int* pstatus);
int kov_write_data_raw(int stream, long DataNumber, long DataChain, const long* Dim,
                       const void* pData, long DataType, long DataValueOffset, long ByteOrder,
                       long RasterConfiguration, int* pErrorValue, int* pstatus);
// Replaces the key order table (nullptr-terminated; nullptr restores the default).
int kov_keyorder_set_table(const char* const* table);
void kov_keyorder_print_table(FILE* out);

// ---- data types, byte order, conversion ----
const char* kov_datatype2string(long n);
long kov_string2datatype(const char* text);
std::size_t kov_data_sizeof(long datatype);
std::size_t kov_machine_sizeof(long mtype);
long kov_datatype2machinetype(long datatype);
long kov_machinetype2datatype(long mtype);
const char* kov_machinetype2string(long mtype);
const char* kov_byteorder2string(long n);
long kov_string2byteorder(const char* text);
// Reverses the item bytes of n elements; dest may equal src.
void kov_bswap(void* dest, const void* src, std::size_t item, std::size_t n);
// Converts n elements adding value_offset; dest may equal src. 0, or -1 for a pair
// without conversion.
int kov_machine2machine(void* dest, long mtype_dest, const void* src, long value_offset,
                        long mtype_src, std::size_t n);
// Product of dim[1..dim[0]]; 1 for no dimensions, 0 for a missing array or a size <= 0.
long kov_dim_product(const long* dim);
void kov_showdatatypes(int full);
void kov_showmachinetypes(int full);

// ---- header history: named blocks with a command line and collected "History-<n>" lines ----
inline constexpr std::size_t MaxHistoryLineSize = 2049; // a line holds 2048 characters
inline constexpr std::size_t MaxHistoryKeySize = 65;
inline constexpr std::size_t HistoryKeyBufferSize = 1024;

// Creates or empties a block with an empty command line; current key "History-1". 1 or 0.
int kov_history_new(const char* history_key);
// Appends an argument, quoted when it is empty or holds blanks or one of ()[]{}*.
int kov_history_argv(const char* history_key, const char* argument);
// The next argument is required (take) or optional (skip): optional ones at the end of the
// line are not written.
int kov_history_take(const char* history_key);
int kov_history_skip(const char* history_key);
// Collects "History-1", "History-2", ... of an image (general block included), each cut to
// 2048 characters; the first absent key becomes the key of the command line.
int kov_read_header_history(int stream, long DataNumber, long DataChain, const char* history_key,
                            int* pErrorValue, int* pstatus);
// The same from a named header list, without the cut.
int kov_history_read_header(const char* header_key, const char* history_key, int* pErrorValue,
                            int* pstatus);
// Writes the command line under its key and the collected lines under theirs.
int kov_write_header_history(int stream, long DataNumber, long DataChain, const char* history_key,
                             int* pErrorValue, int* pstatus);
int kov_history_write_header(const char* header_key, const char* history_key, int* pErrorValue,
                             int* pstatus);
int kov_history_copy(const char* history_key_copy, const char* history_key);
// nullptr releases every block.
int kov_history_free(const char* history_key);
void kov_history_print(FILE* out, const char* history_key, int level, int verbose);
// The collected lines of a block as (key, line) pairs, oldest first. 1, or 0 for no block.
int kov_history_lines(const char* history_key,
                      std::vector<std::pair<std::string, std::string>>* pLines);

// ---- raster orientation, passed through to the raster module ----
int kov_raster_normalization(void* dest, const void* src, std::span<const long> data_dim,
                             long raster_configuration, std::size_t item);
long kov_raster_order2number(std::span<const long> order);
long kov_raster_inversion(long x);
long kov_raster_multiplication(long a, long x);
