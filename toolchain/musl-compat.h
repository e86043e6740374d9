/* Included first in every C++ file of a release build (musl-static.cmake).
 * Debian's libstdc++ headers are configured for glibc; each line below
 * answers one error they give over musl's headers, or one that musl's own
 * headers give the programs, and nothing more. */
#ifndef RECORDER_MUSL_COMPAT_H
#define RECORDER_MUSL_COMPAT_H

#include <locale.h>
#include <pthread.h>

/* bits/os_defines.h: "missing binary operator" on __GLIBC_PREREQ(2, 15). */
#define __GLIBC_PREREQ(major, minor) 0

/* bits/c++locale.h: "'__locale_t' does not name a type". */
typedef locale_t __locale_t;

/* bits/ctype_base.h: "'_ISupper' was not declared", and so on for each mask.
 * glibc's values on a little-endian machine; no code of the programs
 * classifies characters through std::ctype, so they are never read. */
#define _ISupper 0x100
#define _ISlower 0x200
#define _ISalpha 0x400
#define _ISdigit 0x800
#define _ISxdigit 0x1000
#define _ISspace 0x2000
#define _ISprint 0x4000
#define _ISblank 0x1
#define _IScntrl 0x2
#define _ISpunct 0x4

/* bits/std_mutex.h: "'pthread_cond_clockwait' was not declared". Declared
 * only: the programs never wait on a condition variable. */
extern "C" int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                                      const struct timespec*);

/* cgi/lib_queue.cpp: "'MSG_COPY' was not declared": musl 1.2.3's sys/msg.h
 * lacks it. The kernel's value (linux/msg.h). */
#define MSG_COPY 040000

#endif
