// This library's modes against OpenSSL's, a test-only oracle.
#include "aes_modes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "aes_test_support.h"
#include "openssl_oracle.h"

namespace {

using aes_test::Bytes;
using aes_test::forward_only;
using aes_test::kModes;
using aes_test::ModeName;
using aes_test::StreamResult;
using aes_test::stream;
using test_support::Hex;

// Random pieces that add up to len, empty pieces included.
std::vector<std::size_t> random_pieces(std::mt19937& rng, std::size_t len)
{
    std::vector<std::size_t> cuts = {0, len};
    const int extra = std::uniform_int_distribution<int>(0, 5)(rng);
    for (int i = 0; i < extra; ++i) {
        cuts.push_back(std::uniform_int_distribution<std::size_t>(0, len)(rng));
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::size_t> pieces;
    for (std::size_t i = 1; i < cuts.size(); ++i) {
        pieces.push_back(cuts[i] - cuts[i - 1]);
    }
    return pieces;
}

Bytes random_bytes(std::mt19937& rng, std::size_t n)
{
    Bytes b(n);
    for (auto& x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    return b;
}

// Random keys, vectors, lengths 0-300 and divisions into Update calls, in
// every mode, padding and direction: the same bytes as OpenSSL, and success
// exactly where OpenSSL succeeds. Half of the ciphertexts are OpenSSL's own,
// half random bytes (mostly bad padding or bad length).
TEST(AesModesOracle, MatchesOpenSslOnRandomMessages)
{
    std::mt19937 rng(20261212);
    int compared = 0;
    for (const ModeName& m : kModes) {
        for (const std::size_t keyLen : {16u, 24u, 32u}) {
            for (const std::uint32_t padding : {PAD_NONE, PAD_PKCS7}) {
                for (const bool encrypt : {true, false}) {
                    for (int round = 0; round < 30; ++round) {
                        const Bytes key = random_bytes(rng, keyLen);
                        const Bytes iv = random_bytes(rng, 16);
                        Bytes input = random_bytes(rng, std::uniform_int_distribution<std::size_t>(0, 300)(rng));
                        // Stream modes take no padding; OpenSSL gets none there.
                        const std::uint32_t oraclePadding = forward_only(m.mode) ? PAD_NONE : padding;
                        if (!encrypt && round % 2 == 0) {
                            const std::optional<Bytes> made = openssl_oracle::Run(true, m.mode, oraclePadding, key, iv.data(), input);
                            if (made) {
                                input = *made;
                            }
                        }
                        SCOPED_TRACE(testing::Message() << m.name << " key " << keyLen << " padding " << padding
                                                        << (encrypt ? " encrypt " : " decrypt ") << input.size() << " bytes");
                        const StreamResult ours = stream(encrypt, m.mode, padding, key, iv, input, random_pieces(rng, input.size()));
                        if (!encrypt && input.empty() && !forward_only(m.mode)) {
                            // Deliberate difference: an empty ciphertext decrypts
                            // to an empty message here, whatever the padding.
                            EXPECT_EQ(ours.status, 0);
                            EXPECT_TRUE(ours.out.empty());
                            continue;
                        }
                        const std::optional<Bytes> oracle = openssl_oracle::Run(encrypt, m.mode, oraclePadding, key, iv.data(), input);
                        ASSERT_EQ(ours.status == 0, oracle.has_value()) << "status " << ours.status;
                        if (oracle) {
                            EXPECT_EQ(Hex(ours.out), Hex(*oracle));
                        }
                        ++compared;
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 1000);
}

}  // namespace
