// msgq: pokes at the System V queues of the device from a shell, for tests
// and for looking around in the sandbox.
//
//   msgq count KEY               prints the number of messages waiting
//   msgq send KEY TYPE [SIZE]    queues one message of TYPE with SIZE zero
//                                body bytes (default 76)
//   msgq take KEY TYPE           removes the oldest message of TYPE (any
//                                size); exit status 1 when there is none
//   msgq fill KEY                sends 76-byte messages of type 1 until the
//                                queue is full; prints how many it took
//   msgq copy KEY POSITION       copies the message at POSITION (from 0) out
//                                with MSG_COPY, leaving it queued; prints
//                                "TYPE SIZE"; exit status 1 when there is
//                                none there, 2 with the kernel's reason when
//                                it cannot copy (ENOSYS without
//                                checkpoint/restore)
//
// Queues are created (0666) when missing. Exit status 2 for bad usage or a
// failing queue call.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "command_line.h"

namespace {

constexpr int kQueueFlags = IPC_CREAT | 0666;
constexpr std::size_t kDefaultBody = 76;
constexpr std::size_t kMaxBody = 65536;

int Usage()
{
    std::fputs("usage: msgq count KEY | send KEY TYPE [SIZE] | take KEY TYPE | fill KEY | copy KEY POSITION\n", stderr);
    return 2;
}

// A whole decimal number within what a long holds.
bool ParseLong(const char* text, long& value)
{
    long long number = 0;
    if (!emulation_common::ParseNumber(text, LONG_MIN, LONG_MAX, number)) {
        return false;
    }
    value = static_cast<long>(number);
    return true;
}

// A record with room for `size` body bytes behind the type word.
std::vector<long> Record(std::size_t size)
{
    return std::vector<long>(1 + (size + sizeof(long) - 1) / sizeof(long), 0);
}

int Count(int queue)
{
    msqid_ds info{};
    if (msgctl(queue, IPC_STAT, &info) != 0) {
        std::perror("msgctl");
        return 2;
    }
    std::printf("%lu\n", static_cast<unsigned long>(info.msg_qnum));
    return 0;
}

int Send(int queue, long type, std::size_t size)
{
    std::vector<long> record = Record(size);
    record[0] = type;
    if (msgsnd(queue, record.data(), size, IPC_NOWAIT) != 0) {
        std::perror("msgsnd");
        return 2;
    }
    return 0;
}

int Take(int queue, long type)
{
    std::vector<long> record = Record(kMaxBody);
    return msgrcv(queue, record.data(), kMaxBody, type, IPC_NOWAIT) >= 0 ? 0 : 1;
}

int Fill(int queue)
{
    std::vector<long> record = Record(kDefaultBody);
    record[0] = 1;
    long sent = 0;
    while (msgsnd(queue, record.data(), kDefaultBody, IPC_NOWAIT) == 0) {
        ++sent;
    }
    std::printf("%ld\n", sent);
    return 0;
}

int Copy(int queue, long position)
{
    std::vector<long> record = Record(kMaxBody);
    const ssize_t size = msgrcv(queue, record.data(), kMaxBody, position, IPC_NOWAIT | MSG_COPY);
    if (size < 0) {
        if (errno == ENOMSG) {
            return 1;
        }
        std::perror("msgrcv MSG_COPY");
        return 2;
    }
    std::printf("%ld %zd\n", record[0], size);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return Usage();
    }
    const std::string_view verb = argv[1];
    long key = 0;
    if (!ParseLong(argv[2], key)) {
        return Usage();
    }
    const int queue = msgget(static_cast<key_t>(key), kQueueFlags);
    if (queue < 0) {
        std::perror("msgget");
        return 2;
    }
    long type = 0;
    const bool typed = argc >= 4 && ParseLong(argv[3], type) && type > 0;
    long size = kDefaultBody;
    if (verb == "count" && argc == 3) {
        return Count(queue);
    }
    if (verb == "send" && (argc == 4 || argc == 5) && typed) {
        if (argc == 5 && (!ParseLong(argv[4], size) || size < 0 || static_cast<std::size_t>(size) > kMaxBody)) {
            return Usage();
        }
        return Send(queue, type, static_cast<std::size_t>(size));
    }
    if (verb == "take" && argc == 4 && typed) {
        return Take(queue, type);
    }
    if (verb == "fill" && argc == 3) {
        return Fill(queue);
    }
    long position = 0;
    if (verb == "copy" && argc == 4 && ParseLong(argv[3], position) && position >= 0) {
        return Copy(queue, position);
    }
    return Usage();
}
