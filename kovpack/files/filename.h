// kovpack/files/filename.h: file name arguments as users type them. A name may hold
// environment variables ("$HOME", "${HOME}"), brace groups, a leading "~" or
// "~user", number placeholders "%" for the image or file number, and after the
// name comma-separated parameters ("img%%%.kov,1,10"). These functions turn
// such an argument into a concrete, a full, or a partial file name.
//
// Every function that yields a text writes it into the caller's buffer, cut to
// buffer.size() - 1 characters and NUL-terminated, and returns buffer.data();
// on failure it returns nullptr and the buffer content is undefined. An absent
// text (nullptr) fails, and so does any text, given or intermediate, longer
// than FilenameMaxLen characters: a name cut short silently could name another
// file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>

// Longest text the module works on (internal buffers of 4096 bytes).
inline constexpr std::size_t FilenameMaxLen = 4095;

// Element parno (0 = the name itself) of the comma-separated list pattern;
// nullptr for a negative parno or a list with fewer elements.
char* filename_parameter(std::span<char> buffer, const char* pattern, int parno);

// pattern with its "%" placeholders filled with number, units at the last
// "%", zeros where the digits run out, "-" at the first "%" for a negative
// number; surplus leading digits are dropped. Without "%" a plain copy.
char* filename_pattern(std::span<char> buffer, const char* pattern, long number);

// 1 if filename holds a number placeholder "%", else 0.
int filename_has_pattern(const char* filename);

// 1 if filename holds a "/", else 0.
int filename_has_path(const char* filename);

// filepattern with "$name" / "${name}" replaced by environment values, brace
// groups unwrapped and a leading "~" or "~user" replaced by the home
// directory. nullptr for an unset variable, an unknown user or unbalanced
// braces.
char* env_subst(std::span<char> buffer, const char* filepattern);

// env_subst, then the name without its parameters, with every backslash made
// a "/".
char* filename_unix(std::span<char> buffer, const char* pattern);

// Absolute name of the Unix form: the directory resolved by the system (so
// "..", "." and symbolic links of directories vanish), then "/" and the file
// part. "/dev/null" stays as it is. The directory must be one that could be
// entered (else nullptr), but it is not entered: the working directory of the
// process never changes, not even during the call.
char* filename_full(std::span<char> buffer, const char* pattern);

// Byte comparison of the two full names (negative, 0, positive); a name that
// cannot be made full counts as the empty text. 0 means the same file.
int filename_compare(const char* filename1, const char* filename2);

// Unix form after its last "/" (all of it without "/").
char* filename_name(std::span<char> buffer, const char* pattern);

// Unix form up to and including its last "/"; "./" without "/".
char* filename_path(std::span<char> buffer, const char* pattern);

// Directory of name as it is (no substitution), up to and including its last "/"; "./"
// without "/". The directory that names inside a file are relative to.
std::string directory_of(const std::string& name);

// Name (parameter 0, no substitution) before its last "." anywhere in the
// text, directories included; all of it without ".".
char* filename_body(std::span<char> buffer, const char* pattern);

// Name (parameter 0, no substitution) after its last "."; empty without ".".
char* filename_extension(std::span<char> buffer, const char* pattern);

// 1 if the directory of the Unix form ("." without "/") lists an entry named
// exactly like its file part; 0 otherwise, also for an unreadable directory.
// The entry is looked up by name: the time taken does not grow with the
// directory.
int filename_exists(const char* filename);

// Opens an existing file for reading ("rb") or updating ("r+b") only if it is a regular file,
// decided on the opened descriptor without waiting: a FIFO, a device or a directory would hang
// a reader or hand it endless data. nullptr with *not_regular false if the file cannot be
// opened, with *not_regular true if it is not a regular file (then errno is EINVAL).
std::FILE* fopen_regular(const char* name, const char* mode, bool* not_regular);

// Module name, version and date.
const char* filename_version();
