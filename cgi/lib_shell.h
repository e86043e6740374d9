// The one place where the programs hand a command line to the shell.
#pragma once

namespace recorder {

// Flushes standard output, then runs `command` through /bin/sh with the
// program's own standard streams (system(3)). Flushing first keeps anything
// the command prints from reaching the web server ahead of what the program
// has already written (the response header above all). Returns system()'s
// status; callers of the device commands do not examine it.
int RunShell(const char* command);

}  // namespace recorder
