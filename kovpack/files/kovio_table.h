// File table layer of the file library, on block storage: streams, chains, blocks and their
// activation, the blocks found in a file, BSL files and named header lists.
#pragma once

#include "kovio_storage.h"

namespace kovio_detail {

// ---------------------------------------------------------------------------------------------
// Chains, blocks, the file table and block activation (kovio_table.cpp)
// ---------------------------------------------------------------------------------------------

DChain* search_chain(DFile& file, std::string_view key);

DBlock* search_block(DChain& chain, std::string_view key);

DChain& insert_data_chain(DFile& file, std::string_view key);

DBlock& insert_data_block(DChain& chain, std::string_view key);

void remove_data_block(DBlock& block);

bool chain_key(DFile& file, long DataChain, std::string* out);

std::string block_key(long DataNumber, long DataChain);

bool valid_stream(int stream);

bool release_file(DFile& f);

int take_stream(const char* fname);

int install_buffer(DFile& f);

int take_presented_stream(const char* fname, int* pErrorValue, int* pstatus);

int hold_presented_file(DFile& f, const char* fname);

DFile* check_stream(int stream, int* pErrorValue);

int release_active_block(DFile& file, int* pErrorValue);

int activate(DFile& file, DBlock& block, int* pErrorValue);

int open_read_block(int stream, long DataNumber, long DataChain, DBlock** pblock, int* pErrorValue);

int open_write_block(int stream, long DataNumber, long DataChain, DBlock** pblock,
                     int* pErrorValue);

// ---------------------------------------------------------------------------------------------
// Reading the general header and locating blocks (kovio_locate.cpp)
// ---------------------------------------------------------------------------------------------

DBlock& create_general_block(DFile& file);

int read_general_block(DFile& file);

int locate_block(DFile& file, DBlock** pblock);

// ---------------------------------------------------------------------------------------------
// A BSL header file as a stream (kovio_bsl.cpp)
// ---------------------------------------------------------------------------------------------

int open_as_bsl_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus);

// ---------------------------------------------------------------------------------------------
// An HDF5 detector file as a stream (kovio_h5.cpp)
// ---------------------------------------------------------------------------------------------

int open_as_h5_file(const char* fname, const char* mode, int* pErrorValue, int* pstatus);

// ---------------------------------------------------------------------------------------------
// Named header lists (kovio_headers.cpp)
// ---------------------------------------------------------------------------------------------

HList* find_header_list(std::string_view key);

HElement& add_element(HList& list, std::string_view key, std::string_view value);

} // namespace kovio_detail
