// Small file-system services: a deep mkdir (the crash-report directory), a
// same-file-system test (the file-partition request), whole-file reads and
// writes (camera downloads and firmware images) and a grey-scale BMP writer
// for looking at motion grids.
#ifndef QRVN_NVR_FS_HELPERS_H
#define QRVN_NVR_FS_HELPERS_H

#include <stdint.h>

#include <string>
#include <vector>

// Longest path mkdirDeep accepts, in characters.
constexpr size_t kMkdirDeepMaxPath = 255;

// Mode of the folders mkdirDeep makes: the daemon's log and crash-report
// folders, readable by its group, never by all.
constexpr unsigned kMkdirDeepMode = 0750;

// Creates every missing directory of path, each with exactly
// kMkdirDeepMode whatever the umask; existing ones are not changed.
// Both "/" and "\" separate levels; each run of separators becomes one, the
// separator being "\" when backslash is set and "/" otherwise, and a final
// separator is dropped; normalised receives that text. The directories are
// always created along the "/" form, the only separator Linux knows.
// 0 (also when a directory could not be made), or -1 ("Path too long",
// normalised untouched) for a path longer than kMkdirDeepMaxPath.
int mkdirDeep(const std::string& path, std::string& normalised, bool backslash);

// same becomes true when both paths (symbolic links followed) lie on one
// file system. same is preset to true; 0, or -1 (logged) when a path cannot
// be examined.
int isSameFilesystem(const std::string& path1, const std::string& path2, bool& same);

// Replaces data with the whole regular file at path, of at most maxBytes
// bytes. The open never waits (a FIFO or a device is refused, not read), and
// the size is checked before the read and again while reading, so neither a
// pipe nor an endless device can hold or fill the caller. 0, or -1 with data
// empty and reason saying why ("not a regular file", "larger than N bytes",
// or the system's error text); opened tells whether the open succeeded.
// Logs nothing.
int readRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& data, bool& opened,
                    std::string& reason);

// Writes size bytes of data as the whole content of the regular file at path:
// a new file (created with exactly mode, whatever the umask) or an existing
// one (emptied; its permissions narrowed to mode, never widened). Symbolic
// links are followed. The open never waits, and anything but a regular file
// is refused before a byte is written: a FIFO, with or without a reader, a
// device (/dev/null included) or a directory. The write itself may still
// wait on a file system that does not answer. Success only once every byte
// was written and the close reported no error, so a full or failing disk is
// never taken for a stored file. 0, or -1 with reason saying why ("not a
// regular file" or the system's error text) and opened telling whether the
// open itself succeeded. No directory is created. Logs nothing.
int writeWholeFile(const std::string& path, const void* data, size_t size, int mode, bool& opened,
                   std::string& reason);

// Writes as writeWholeFile does, with the permissions of an ordinary create
// or truncate: a new file gets 0666 less the process's file-creation mask,
// an existing one keeps its owner and permissions. For files another user
// asked for at a path of their choosing. 0, or -1 with opened and reason as
// writeWholeFile gives them. Logs nothing.
int writeWholeFileUmasked(const std::string& path, const void* data, size_t size, bool& opened,
                          std::string& reason);

// Writes a 24-bit uncompressed BMP of width x height grey pixels (pixels row
// by row from the top, one byte each), creating or truncating path.
// 0, or -1 (logged) when the file cannot be opened or written, or when the
// sizes are negative or pixels holds fewer than width x height bytes.
int writeGreyBmp(const char* path, const std::vector<uint8_t>& pixels, int width, int height);

#endif  // QRVN_NVR_FS_HELPERS_H
