// The streaming layer with fuzzed mode, padding, key, vector, data and split
// points. Every output area is exactly the room the contract asks for. Checks:
// any split gives the same bytes and result as one call; what encrypts
// decrypts back; both directions agree with OpenSSL, the black-box oracle; an
// Update with the same input and output address that would write is refused
// and leaves the context as it was; an unknown mode touches nothing.
//
// Input: mode byte (low 3 bits: 1-4 valid, else unknown); padding byte (low 2
// bits: 1-2 valid, else unknown); key-length byte (0: 16, 1: 24, 2: 32,
// 3: 20, invalid); 32 key bytes; vector flag byte (bit 0: a vector, bit 1:
// also try the same-address Update); 16 vector bytes; split count byte (low
// 3 bits); one 2-byte split point each; the rest is the data.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aes.h"
#include "aes_modes.h"
#include "fuzz_input.h"
#include "openssl_oracle.h"

namespace {

using fuzz_support::Check;

using Bytes = std::vector<std::uint8_t>;

struct Setup {
    std::uint32_t mode;
    std::uint32_t padding;
    Bytes key;
    bool has_iv;
    std::array<std::uint8_t, 16> iv;
};

struct Outcome {
    std::int32_t status = 0;  // first failing call's result
    Bytes out;
};

bool ValidMode(std::uint32_t mode)
{
    return mode >= MODE_ECB && mode <= MODE_CFB;
}

bool BlockMode(std::uint32_t mode)
{
    return mode == MODE_ECB || mode == MODE_CBC;
}

// Runs one message through the layer, the input cut at `cuts` (sorted
// offsets), each call writing into a fresh area of exactly its room.
Outcome Run(const Setup& setup, bool encrypt, const Bytes& data, const std::vector<std::size_t>& cuts)
{
    AesAlgInfo info;
    std::memset(&info, 0xa5, sizeof info);  // nothing may depend on blank memory
    AES_SetAlgInfo(setup.mode, setup.padding, setup.has_iv ? setup.iv.data() : nullptr, &info);
    const bool forward = encrypt || !BlockMode(setup.mode);
    const std::int32_t keyed = forward
                                   ? AES_EncKeySchedule(setup.key.data(), static_cast<std::uint32_t>(setup.key.size()), &info)
                                   : AES_DecKeySchedule(setup.key.data(), static_cast<std::uint32_t>(setup.key.size()), &info);
    Outcome outcome;
    if (keyed != 0) {
        outcome.status = keyed;
        return outcome;
    }
    Check((encrypt ? AES_EncInit(&info) : AES_DecInit(&info)) == 0, "Init failed");

    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(data.size());
    for (const std::size_t end : ends) {
        const std::size_t total = info.PendingLen + (end - from);
        std::size_t room = 0;
        if (encrypt) {
            room = total / 16 * 16;
        } else if (total > 16) {
            room = total - (total % 16 == 0 ? 16 : total % 16);
        }
        // A fresh copy of the piece: a read past it is caught too.
        const std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[end - from + 1]);
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(end),
                  piece.get());
        const std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[room + 1]);
        std::uint32_t written = 0xdeadbeef;
        const std::int32_t status = encrypt
                                        ? AES_EncUpdate(&info, piece.get(), static_cast<std::uint32_t>(end - from), area.get(), &written)
                                        : AES_DecUpdate(&info, piece.get(), static_cast<std::uint32_t>(end - from), area.get(), &written);
        if (status != 0) {
            Check(written == 0xdeadbeef || status != CTR_FATAL_ERROR || ValidMode(setup.mode),
                  "an unknown mode set the output length");
            outcome.status = status;
            return outcome;
        }
        Check(written == room, "Update wrote other than its room");
        outcome.out.insert(outcome.out.end(), area.get(), area.get() + written);
        from = end;
    }

    const std::size_t final_room = BlockMode(setup.mode) ? 16 : info.PendingLen;
    const std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[final_room + 1]);
    std::uint32_t written = 0xdeadbeef;
    const std::int32_t status = encrypt ? AES_EncFinal(&info, area.get(), &written)
                                        : AES_DecFinal(&info, area.get(), &written);
    if (status != 0) {
        outcome.status = status;
        return outcome;
    }
    Check(written <= final_room, "Final wrote past its room");
    outcome.out.insert(outcome.out.end(), area.get(), area.get() + written);
    return outcome;
}

// OpenSSL's answer, or nullopt when it refuses the message.
std::optional<Bytes> OpenSsl(const Setup& setup, bool encrypt, const Bytes& data)
{
    std::array<std::uint8_t, 16> iv{};
    if (setup.has_iv) {
        iv = setup.iv;
    }
    return openssl_oracle::Run(encrypt, setup.mode, setup.padding, setup.key, iv.data(), data);
}

// An Update whose input and output share an address must refuse when it
// would write, and leave the context exactly as it was.
void CheckSameAddress(const Setup& setup, const Bytes& data)
{
    AesAlgInfo info{};
    AES_SetAlgInfo(setup.mode, setup.padding, setup.has_iv ? setup.iv.data() : nullptr, &info);
    Check(AES_EncKeySchedule(setup.key.data(), static_cast<std::uint32_t>(setup.key.size()), &info) == 0, "schedule");
    AES_EncInit(&info);
    Bytes buffer = data;
    buffer.resize(std::max<std::size_t>(buffer.size(), 1));
    AesAlgInfo before;
    std::memcpy(&before, &info, sizeof info);
    std::uint32_t written = 0;
    const std::int32_t status = AES_EncUpdate(&info, buffer.data(), static_cast<std::uint32_t>(data.size()), buffer.data(), &written);
    if (data.size() >= 16) {
        Check(status == CTR_FATAL_ERROR, "same-address Update that writes was not refused");
        Check(std::memcmp(&before, &info, sizeof info) == 0, "refused Update changed the context");
        Check(std::equal(data.begin(), data.end(), buffer.begin()), "refused Update changed the data");
    } else {
        Check(status == 0 && written == 0, "same-address Update that only holds bytes failed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size)
{
    fuzz_support::InputReader input(raw, size);
    Setup setup;
    setup.mode = input.Byte() & 7;
    setup.padding = input.Byte() & 3;
    static constexpr std::size_t kKeyLengths[] = {16, 24, 32, 20};
    const std::size_t key_length = kKeyLengths[input.Byte() & 3];
    const std::string key = input.Bytes(32);
    setup.key.assign(key.begin(), key.end());
    setup.key.resize(key_length, 0);
    const std::uint8_t vector_flags = input.Byte();
    setup.has_iv = (vector_flags & 1) != 0;
    const std::string iv = input.Bytes(16);
    setup.iv.fill(0);
    std::copy(iv.begin(), iv.end(), setup.iv.begin());
    const int split_count = input.Byte() & 7;
    std::vector<std::size_t> split_points;
    for (int i = 0; i < split_count; ++i) {
        split_points.push_back(input.Word());
    }
    const std::string rest = input.Rest();
    const Bytes data(rest.begin(), rest.end());
    std::vector<std::size_t> cuts;
    for (const std::size_t point : split_points) {
        cuts.push_back(data.empty() ? 0 : point % (data.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());

    const Outcome whole = Run(setup, true, data, {});
    const Outcome split = Run(setup, true, data, cuts);
    Check(whole.status == split.status && whole.out == split.out, "encryption: split differs from one call");

    if (key_length == 20) {
        Check(whole.status == CTR_INVALID_USERKEYLEN, "a 20-byte key was accepted");
        return 0;
    }
    if (!ValidMode(setup.mode)) {
        Check(whole.status == CTR_FATAL_ERROR, "an unknown mode was accepted");
        return 0;
    }
    if (BlockMode(setup.mode) && setup.padding != PAD_NONE && setup.padding != PAD_PKCS7) {
        Check(whole.status == CTR_FATAL_ERROR, "an unknown padding was accepted");
    } else {
        const std::optional<Bytes> expected = OpenSsl(setup, true, data);
        Check(expected.has_value() == (whole.status == 0), "encryption: acceptance differs from OpenSSL");
        Check(!expected || whole.out == *expected, "encryption: bytes differ from OpenSSL");
        if (expected) {
            // Back again, cut at other places.
            std::vector<std::size_t> back;
            for (const std::size_t cut : cuts) {
                back.push_back(whole.out.size() - std::min(cut, whole.out.size()));
            }
            std::sort(back.begin(), back.end());
            const Outcome decrypted = Run(setup, false, whole.out, back);
            Check(decrypted.status == 0 && decrypted.out == data, "decrypt(encrypt(x)) != x");
        }
    }

    // The data as a ciphertext: foreign bytes, bad lengths, bad padding.
    const Outcome plain_whole = Run(setup, false, data, {});
    const Outcome plain_split = Run(setup, false, data, cuts);
    Check(plain_whole.status == plain_split.status, "decryption: split changes the result");
    if (plain_whole.status == 0) {
        Check(plain_whole.out == plain_split.out, "decryption: split differs from one call");
    }
    // OpenSSL refuses an empty padded ciphertext; the layer deliberately
    // accepts it as an empty message.
    const bool empty_padded = BlockMode(setup.mode) && setup.padding == PAD_PKCS7 && data.empty();
    if ((!BlockMode(setup.mode) || setup.padding == PAD_NONE || setup.padding == PAD_PKCS7) && !empty_padded) {
        const std::optional<Bytes> expected = OpenSsl(setup, false, data);
        Check(expected.has_value() == (plain_whole.status == 0), "decryption: acceptance differs from OpenSSL");
        Check(!expected || plain_whole.out == *expected, "decryption: bytes differ from OpenSSL");
    }

    if (vector_flags & 2) {
        CheckSameAddress(setup, data);
    }
    return 0;
}
