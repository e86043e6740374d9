// Text formatting for the shipped programs, in place of the C library's printf
// family, whose core (with the floating-point, wide-character and %m paths
// that the programs never use, and on 64-bit ARM the software routines of its
// 128-bit long double) would be a third of a program's size. Stateless; the
// caller owns every buffer and stream.
//
// The format strings are those of printf and are checked against the
// arguments by the compiler, but only this subset is understood:
//   flags '-' and '0', a width in digits, a precision in digits or '*';
//   %d %i (int, or long with 'l'), %u %x (unsigned, or unsigned long with
//   'l'), %c, %s (a precision limits the bytes taken; a null pointer prints
//   "(null)"), %%, and %f / %lf (double, precision 0 to 20, 6 if none is
//   given; the exact value of the double rounded half to even, as the C
//   library's printf rounds in its default mode; inf, nan and the sign of
//   negative zero as printf prints them).
// Anything else (another flag or conversion, '*' as a width, a precision on
// an integer, %f beyond 20 digits) is refused: the call returns -1, having
// produced the text before the refused conversion.
#pragma once

#include <cstddef>
#include <cstdio>

namespace recorder {

// As snprintf(3): writes the text into `out` (out), at most `size` - 1 bytes
// and a terminating NUL (nothing when `size` is 0), and returns the length of
// the whole text, which is `size` or more when it was cut; -1 when the format
// holds a refused conversion (`out` is then terminated too).
int FormatText(char* out, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// As fprintf(3): writes the text to `stream` (updated) and returns the number
// of bytes written, or -1 when the format holds a refused conversion or a
// write failed.
int PrintText(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace recorder
