// The recordings on the SD card: listing by name family, and space figures.
// Names match a filter when they start with `prefix` and end with `suffix`
// (plain bytes, case-sensitive; an empty prefix or suffix imposes nothing; a
// name shorter than the suffix never matches; entry types are not examined).
// A name holding a control byte (below 0x20, or 0x7f), '<' or '>' never
// matches either: it cannot be printed as one list line, or would be markup
// in a text/html response.
#pragma once

// Prints "<name>,<size>\n" for each entry of `directory` that matches, in
// descending byte order of the names (sorted once, printed first to last).
// The size is that of "<directory>/<name>", printed in full (64-bit, files of
// 2 GiB and more included); an entry that vanishes before its size is read
// (ENOENT) is left out. Returns 0 (matches or not), or -1 with errno set:
// - the folder cannot be scanned, or memory for the matching names runs out
//   (ENOMEM): nothing printed, everything taken released;
// - the size of a matching entry cannot be read for another reason (EIO):
//   that entry is left out, every other one printed, errno the first cause.
int PrintFileInFolder(const char* prefix, const char* suffix, const char* directory);

namespace recorder {

// Whether `directory` is the bare folder of a card that is not mounted: it
// can be opened, holds no entry but "." and "..", and lies on the same device
// as its parent (no file system is mounted there). A folder holding anything
// is not absent, wherever it lies; nor is one that cannot be opened or
// examined (its scan reports that). Prints nothing.
bool CardFolderAbsent(const char* directory);

}  // namespace recorder

// Number of matching entries of `directory`; 0 also when it cannot be
// scanned.
int GetFileCount(const char* prefix, const char* suffix, const char* directory);

// Prints "TotalSpace = %.2lf\n", "UsedSpace = %.2lf\n", "FreeSpace = %.2lf\n"
// for the file system holding `path`, in units of 2^30 bytes (free counts
// every free block, the superuser's reserve included). 0, or -1 when statfs
// fails, having printed nothing.
int PrintDiskSpace(const char* path);

// Total space of the file system holding `path`, in units of 2^30 bytes;
// -1.0 when statfs fails.
double GetDiskSpace(const char* path);
