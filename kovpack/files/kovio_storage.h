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

// ---------------------------------------------------------------------------------------------
// Where the writes of a file go: in place, or to a shadow committed on close (kovio_commit.cpp)
// ---------------------------------------------------------------------------------------------

// Opens fname for writing in mode "new", "old" or "any" (locked, shadowed as needed) and sets
// file.Channel: RoutineSucceeded or the error number.
int open_for_writing(DFile& file, const char* fname, std::string_view mode);

// Called before anything is written at pos: a write below the size at open first moves the
// stream to a shadow copy, so the old file stays whole until commit. 0, or -1.
int before_overwrite(DFile& file, std::uint64_t pos);

// Makes what the stream wrote the file's content (flush, fsync, rename, directory fsync) and
// closes the stream: RoutineSucceeded or the error number.
int commit_file(DFile& file);

} // namespace kovio_detail
