// The recorder service commands of cardkeep. Each handler builds one
// RecorderMessage, puts it on the request queue, waits a fixed 100 ms, takes
// the reply addressed to this process and turns it into a result code that
// the entry prints as the response's last character:
//   0 done; 3 bad request; 4 request refused by the queue or no reply after
//   the pause; 5 listing refused by the service; 6 card unreadable (listing)
//   or clock not set; 7 no such file, or the service reports it already gone;
//   8 the service failed to carry the command out, or the card kept the
//   recording a deletion tried to remove.
// Handlers never retry and never wait longer than the one pause.
#pragma once

#include "recorder_message.h"

// Process-wide, set by the entry before any handler runs.
extern int nMessageQueue_Send;     // request queue (key 1100), -1 when not open
extern int nMessageQueue_Receive;  // reply queue (key 1200), -1 when not open
extern int g_pid;                  // this process's id: the type of every request and reply

namespace recorder {

// Takes back every message of type g_pid from both queues: a request the
// service has not read yet and a reply nobody took. Such a message is either
// this process's own or one left by an earlier process with the same id.
void WithdrawOwnMessages();

// Withdraws what type g_pid has queued (so a reply left for an earlier
// process with this id is never taken as this one's), sends `message`
// (updated: cleared by the caller, the reply lands over it), sleeps 100 ms
// and takes the reply of type g_pid. 0, or 4 on either failure.
int ExchangeWithRecorder(RecorderMessage& message);

}  // namespace recorder

// Command 2: prints "recording <state>\n" (state "null", "stop" or the name of
// the file being recorded), then the "rec", "pmr" and "evt" recordings of the
// card, each family in descending name order. 0 when the card was read whole;
// 4 or 5 with nothing printed; 6 after the state line when the card folder is
// the bare folder of a card that is not mounted (CardFolderAbsent) or the rec
// family cannot be read, and after every line that could be read when a
// family or an entry's size could not be (the answer is then partial).
int get_filelist();

// Command 1 for the `file` parameter. The name must be a plain card name
// (CheckFileName): anything else, or no `file`, gives 3 before anything is
// looked up, removed or sent. 7 when the card holds no such entry (stat, so a
// link to nothing is no entry). Otherwise removes the file, and 8, with
// nothing else removed and nothing sent, when it is still there afterwards (a
// read-only card, no write permission) or its removal cannot be confirmed.
// Then removes, for a name ending in '.' and three letters or digits, its
// companion "<base>.dat" (one that stays is told on standard error only),
// flushes the card and tells the service: 0, 4, 7 or 8; 8 also when the card
// could not be flushed.
int delete_file();

// Command 7: the service formats the card. 0, 4 or 8.
int format_sd();

// Command 8 with ResultFlag = the low 8 bits of `on` (1 start, 0 stop).
// 0, 4 or 8.
int recording_ctrl(int on);

// Command 5 with `time` (validated by the caller, at most 63 characters are
// sent). 0 when the service set the clock, 6 when it did not, 4 on transport
// failure.
int SendTime(const char* time);
