// Instruction-count driver: keys one workload, then runs it once over a
// message in measured_run(), the only function callgrind is told to count
// (see callgrind.sh); under qemu-arm the counter takes the instructions from
// the entry of measured_run() to the entry of measured_run_done() (see
// bench/arm/cipher.sh). Also checks that the workload produces
// the same bytes as this library, so a peer that silently failed to set up
// cannot report a flattering count.
//
//   cipher_icount <ours|mbedtls|openssl> <block-enc|...|ofb-dec> <128|192|256> [bytes]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peers.h"

using cipher_bench::Impl;
using cipher_bench::Op;
using cipher_bench::Workload;

extern "C" [[gnu::noinline]] void measured_run(Workload& w, const std::uint8_t* in, std::uint8_t* out, std::size_t len)
{
    w.run(in, out, len);
    asm volatile("" ::: "memory");
}

extern "C" [[gnu::noinline]] void measured_run_done()
{
    asm volatile("" ::: "memory");
}

int main(int argc, char** argv)
{
    Impl impl;
    Op op;
    if (argc < 4 || !cipher_bench::parse_impl(argv[1], impl) || !cipher_bench::parse_op(argv[2], op)) {
        std::fprintf(stderr, "usage: %s <ours|mbedtls|openssl> <block-enc|block-dec|cbc-enc|cbc-dec|cfb-enc|cfb-dec|ofb-enc|ofb-dec> <128|192|256> [bytes]\n", argv[0]);
        return 2;
    }
    const int bits = std::atoi(argv[3]);
    const std::size_t len = argc > 4 ? std::strtoul(argv[4], nullptr, 10) & ~std::size_t{15} : std::size_t{1} << 20;

    std::vector<std::uint8_t> in(len);
    for (std::size_t i = 0; i < len; ++i) {
        in[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    std::vector<std::uint8_t> out = in;
    std::vector<std::uint8_t> expect = in;

    Workload work(impl, op, bits);
    measured_run(work, in.data(), out.data(), len);
    measured_run_done();

    Workload reference(Impl::Ours, op, bits);
    reference.run(in.data(), expect.data(), len);
    if (out != expect) {
        std::fprintf(stderr, "%s %s %d: output differs from this library's\n", argv[1], argv[2], bits);
        return 1;
    }
    std::printf("%s %s %d: %zu bytes\n", argv[1], argv[2], bits, len);
    return 0;
}
