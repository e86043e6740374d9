// The few pieces of the C++ runtime that the shipped programs use, over the C
// library alone, so that a program carries neither libstdc++.so nor the
// exception machinery that the archive's versions of these functions drag in
// (unwinder, personality routine, terminate handler, demangler: about 45 KiB
// of a 10 KiB program on ARM).
//
// Linked into each program ahead of the static libstdc++, so the linker takes
// these definitions and never pulls the archive members that define them. The
// programs and their libraries are compiled without exceptions: a failure
// that the standard library would report by throwing ends the process with a
// line on standard error and abort(), as an uncaught exception would. That
// abort also throws away the response buffered so far, so the programs do not
// use the throwing forms of operator new at all (a build test checks that
// none is linked): what they must allocate, they allocate where a failure is
// answered with a result digit.
// Not linked into tests, which keep the toolchain's runtime.

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void ReportAndAbort(const char* what)
{
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

void* Allocate(std::size_t size) noexcept
{
    // A zero-byte request must still give a unique pointer.
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// The tag of the nothrow forms. libstdc++ defines it beside the new-handler,
// whose archive member would otherwise be linked for this one object.
namespace std {
const nothrow_t nothrow{};
}  // namespace std

// Replaceable global allocation functions: the plain forms abort instead of
// throwing std::bad_alloc, the nothrow forms return null.
void* operator new(std::size_t size)
{
    void* block = Allocate(size);
    if (block == nullptr) {
        ReportAndAbort("out of memory");
    }
    return block;
}

void* operator new[](std::size_t size)
{
    return ::operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete[](void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete(void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}

// The out-of-line throw helpers that the standard containers call on a
// length, range or allocation error (libstdc++'s bits/functexcept.h). All of
// that archive member's functions are defined here, so it is never linked;
// should a new one be needed, the link fails with a duplicate definition
// instead of silently bringing the exception machinery back.
namespace std {

void __throw_bad_exception()
{
    ReportAndAbort("bad exception");
}

void __throw_bad_alloc()
{
    ReportAndAbort("out of memory");
}

void __throw_bad_array_new_length()
{
    ReportAndAbort("bad array new length");
}

void __throw_bad_cast()
{
    ReportAndAbort("bad cast");
}

void __throw_bad_typeid()
{
    ReportAndAbort("bad typeid");
}

void __throw_logic_error(const char* what)
{
    ReportAndAbort(what);
}

void __throw_domain_error(const char* what)
{
    ReportAndAbort(what);
}

void __throw_invalid_argument(const char* what)
{
    ReportAndAbort(what);
}

void __throw_length_error(const char* what)
{
    ReportAndAbort(what);
}

void __throw_out_of_range(const char* what)
{
    ReportAndAbort(what);
}

// The format's arguments are deliberately not expanded: the message names the
// failing operation, which is what matters before the abort.
void __throw_out_of_range_fmt(const char* what, ...)
{
    ReportAndAbort(what);
}

void __throw_runtime_error(const char* what)
{
    ReportAndAbort(what);
}

void __throw_range_error(const char* what)
{
    ReportAndAbort(what);
}

void __throw_overflow_error(const char* what)
{
    ReportAndAbort(what);
}

void __throw_underflow_error(const char* what)
{
    ReportAndAbort(what);
}

}  // namespace std
