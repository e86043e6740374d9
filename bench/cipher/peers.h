// One measured workload, run by this library or by a peer library through
// its public interface, so the benchmark and the instruction counter drive
// the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cipher_bench {

enum class Impl { Ours, MbedTls, OpenSsl };
enum class Op { BlockEnc, BlockDec, CbcEnc, CbcDec, CfbEnc, CfbDec, OfbEnc, OfbDec };

const char* impl_name(Impl impl);
const char* op_name(Op op);
bool parse_impl(const std::string& s, Impl& impl);
bool parse_op(const std::string& s, Op& op);

// Keyed once; run() then processes len bytes (a multiple of 16). Block
// operations transform `out` in place, one single-block call per block
// (OpenSSL: one ECB call over the buffer, which loops over its block
// function); `in` is unused. Modes encrypt or decrypt `in` into `out` as one
// message from a fresh vector, without padding.
class Workload {
public:
    Workload(Impl impl, Op op, int keyBits);
    ~Workload();
    Workload(const Workload&) = delete;
    Workload& operator=(const Workload&) = delete;

    void run(const std::uint8_t* in, std::uint8_t* out, std::size_t len);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace cipher_bench
