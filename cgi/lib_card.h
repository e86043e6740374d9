// The recordings on the SD card: listing by name family, and space figures.
// Names match a filter when they start with `prefix` and end with `suffix`
// (plain bytes, case-sensitive; an empty prefix or suffix imposes nothing; a
// name shorter than the suffix never matches; entry types are not examined).
// A name holding a control byte (below 0x20, or 0x7f) never matches either:
// it cannot be printed as one list line.
#pragma once

// Prints "<name>,<size>\n" for each entry of `directory` that matches, in
// descending name order (alphasort, visited last to first). The size is that
// of "<directory>/<name>", printed in full (64-bit, files of 2 GiB and more
// included); an entry that vanishes before its size is read is left out.
// Returns 0 (matches or not), or -1 when the folder cannot be scanned or
// memory for the matching names runs out (errno ENOMEM), having printed
// nothing and released what it took.
int PrintFileInFolder(const char* prefix, const char* suffix, const char* directory);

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
