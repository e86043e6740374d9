/*
 * Flushes standard output, then hands the command to system().
 */
#include "lib_shell.h"

#include <cstdio>
#include <cstdlib>

int recorder::RunShell(const char* command)
{
    std::fflush(stdout);
    return std::system(command);
}
