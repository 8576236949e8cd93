// Block storage layer of the file library, on the header syntax: one block read from or
// written to the disk, without the file table (kovio_storage.cpp).
#pragma once

#include "kovio_syntax.h"

namespace kovio_detail {

// ---------------------------------------------------------------------------------------------
// Loaded data, a block's header from disk, writing a block (kovio_storage.cpp)
// ---------------------------------------------------------------------------------------------

void release_data(DBlock& b);

int get_data_header(DFile& file, DBlock& block);

int disk_write_block(DFile& file, DBlock& block, int* pErrorValue);

} // namespace kovio_detail
