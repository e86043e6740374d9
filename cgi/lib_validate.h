// Validators for the strings that a request hands on to the recorder service.
#pragma once

// Time string of a format request: exactly 15 characters, YYYYMMDD, one
// separator (position 9, never examined), hhmmss. Each field is read with
// atoi on the field alone; year, month and day must not be 0, and hour,
// minute and second must not be 0 unless written exactly "00". There are no
// range checks: month 13 or hour 99 pass. Returns 0 when valid, -1 when not.
int CheckTime(const char* text);

// 0 when every character is an ASCII letter or digit (the empty string
// passes), -1 otherwise.
int CheckString(const char* text);

namespace recorder {

// A recording's file name as the card holds it: 1 to 63 characters, only
// ASCII letters, digits, '.', '_' and '-', not starting with '.'. Such a name
// cannot leave the card's folder and carries nothing the shell interprets.
// Returns 0 when plain, -1 when not.
int CheckFileName(const char* text);

}  // namespace recorder
