// The key check as a request meets it: key-file bytes and query bytes in,
// check_key's result, the parameter list and every lookup out, each compared
// with the reference model. Runs in a private /tmp (private_device.h).
//
// Input: flags byte; key-file length (2 bytes, little-endian; 0xffff: no
// file); the key-file bytes; the rest is QUERY_STRING (up to its first NUL).
//   flags bit 0   QUERY_STRING unset
//   flags bit 1   copy the query's key into the slot chosen by bits 2-3
//                 (3: every slot), so matches are reachable
//   flags bit 4   ... filling the slot's 256 bytes, without a NUL
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "lib_auth.h"
#include "lib_parser.h"
#include "lib_shell.h"
#include "private_device.h"
#include "query_env.h"
#include "query_model.h"

namespace {

using fuzz_support::Check;

using fuzz_support::ModelPair;

constexpr char kKeyFile[] = "/tmp/Info.bin";
constexpr char kRemoveKeyFile[] = "rm -rf /tmp/Info.bin";

int shell_calls = 0;

void PlantKey(std::string& record, const std::string& key, int slot, bool no_nul)
{
    for (int i = 0; i < 3; ++i) {
        if (slot != 3 && slot != i) {
            continue;
        }
        const std::size_t offset = fuzz_support::kSlotOffsets[i];
        if (record.size() < offset + fuzz_support::kSlotSize) {
            continue;
        }
        std::string text = key.substr(0, fuzz_support::kSlotSize);
        text.resize(fuzz_support::kSlotSize, no_nul ? 'x' : '\0');
        record.replace(offset, fuzz_support::kSlotSize, text);
    }
}

void WriteFile(const char* path, const std::string& bytes)
{
    std::FILE* file = std::fopen(path, "wb");
    Check(file != nullptr, "cannot write the key file");
    Check(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), "short write");
    std::fclose(file);
}

// The list between the sentinels, with its links checked both ways.
std::vector<const ParamNode*> ListNodes()
{
    std::vector<const ParamNode*> nodes;
    Check(pHead != nullptr && pTail != nullptr, "no list");
    Check(pHead->prev == nullptr && pTail->next == nullptr, "sentinel links");
    for (const ParamNode* node = pHead; node != pTail; node = node->next) {
        Check(node->next != nullptr && node->next->prev == node, "broken link");
        Check(std::memchr(node->name, '\0', sizeof node->name) != nullptr, "name without NUL");
        Check(std::memchr(node->value, '\0', sizeof node->value) != nullptr, "value without NUL");
        if (node != pHead) {
            nodes.push_back(node);
        }
    }
    return nodes;
}

// A lookup writes its 128 bytes and not one more.
void CheckLookups(const std::vector<ModelPair>& model, const std::string& name)
{
    constexpr std::size_t kGuard = 16;
    std::array<char, recorder::kParamFieldSize + kGuard> dest;
    dest.fill('\x5a');
    const std::optional<std::string> want = fuzz_support::ModelValue(model, name);
    const int found = SearchValue(name.c_str(), dest.data(), pHead);
    Check(found == (want ? 1 : 0), "SearchValue result");
    if (want) {
        Check(std::string(dest.data()) == *want, "SearchValue value");
        for (std::size_t i = want->size(); i < recorder::kParamFieldSize; ++i) {
            Check(dest[i] == '\0', "SearchValue left bytes uncleared");
        }
    }
    for (std::size_t i = want ? recorder::kParamFieldSize : 0; i < dest.size(); ++i) {
        Check(dest[i] == '\x5a', "SearchValue wrote outside its 128 bytes");
    }
    Check(CheckValue(name.c_str(), pHead) == (want && *want == "true" ? 1 : 0), "CheckValue");
}

}  // namespace

// The key check's one shell command, observed instead of run: a whole
// record's worth of bytes short, the key file is removed, and nothing else
// may ever reach the shell.
int recorder::RunShell(const char* command)
{
    Check(std::strcmp(command, kRemoveKeyFile) == 0, "unexpected shell command");
    ++shell_calls;
    return unlink(kKeyFile) == 0 ? 0 : 256;
}

FUZZ_INITIALIZE(fuzz_support::EnterPrivateDevice)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_support::InputReader input(data, size);
    const std::uint8_t flags = input.Byte();
    const std::uint16_t file_size = input.Word();
    std::optional<std::string> record;
    if (file_size != 0xffff) {
        record = input.Bytes(file_size);
    }
    std::optional<std::string> query = fuzz_support::UpToNul(input.Rest());
    if (flags & 1) {
        query.reset();
    }
    const std::vector<ModelPair> model = query ? fuzz_support::ModelParse(*query) : std::vector<ModelPair>{};
    if (record && (flags & 2)) {
        const ModelPair* key = fuzz_support::ModelFind(model, "key");
        PlantKey(*record, key != nullptr ? key->value : std::string(), (flags >> 2) & 3, (flags & 16) != 0);
    }

    unlink(kKeyFile);
    if (record) {
        WriteFile(kKeyFile, *record);
    }
    fuzz_support::SetQueryString(query);

    shell_calls = 0;
    InitList();
    const int result = check_key();
    Check(result == fuzz_support::ModelCheckKey(record, query), "check_key result differs from the model");

    struct stat info;
    const bool short_file = record && record->size() < fuzz_support::kRecordSize;
    Check(shell_calls == (short_file ? 1 : 0), "key file removal");
    Check((stat(kKeyFile, &info) == 0) == (record && !short_file), "key file kept or removed wrongly");

    const std::vector<const ParamNode*> nodes = ListNodes();
    if (result == 0 || result == 3) {
        Check(nodes.size() == model.size(), "pair count differs from the model");
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            Check(model[i].name == nodes[i]->name, "pair name");
            Check(model[i].value == nodes[i]->value, "pair value");
        }
        CheckLookups(model, "key");
        // The empty name is never looked up (it would find the head sentinel).
        for (std::size_t i = 0; i < model.size() && i < 4; ++i) {
            if (!model[i].name.empty()) {
                CheckLookups(model, model[i].name);
            }
        }
    } else {
        Check(nodes.empty(), "list filled although the query was not parsed");
    }

    ReleaseList(pHead);
    delete pTail;
    pHead = pTail = nullptr;
    return 0;
}
