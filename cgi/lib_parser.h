// The request's parameter list: name/value pairs of QUERY_STRING in query
// order, duplicates kept, nothing decoded (no percent escapes, no '+').
//
// The list is process-wide: InitList allocates the two sentinels pHead and
// pTail, ParserString fills the list once, lookups read it, and ReleaseList
// frees the pairs and the head sentinel before a normal exit. Sentinels carry
// an empty name, and no caller looks up the empty name, so no lookup ever
// matches them. Nodes are heap records owned by the list.
#pragma once

#include <cstddef>

namespace recorder {
inline constexpr std::size_t kParamFieldSize = 128;  // 127 characters + NUL
}  // namespace recorder

struct ParamNode {
    char name[recorder::kParamFieldSize];
    char value[recorder::kParamFieldSize];
    ParamNode* next;  // null only in the tail sentinel
    ParamNode* prev;  // null only in the head sentinel
    // Ours, not part of the fixed record (a member cannot take a namespace).
    // Set when the query's name or value was longer than 127 characters.
    // Nothing is truncated: such a pair keeps its place and its name when the
    // name fits (so a later pair of the same name stays hidden behind it),
    // holds an empty value and is never reported by a lookup, so a cut-down
    // key can never pass for a real one.
    bool overlong;
};

extern ParamNode* pHead;
extern ParamNode* pTail;

// Allocates the sentinels and links head -> tail. When memory is exhausted
// pHead and pTail stay null, and every function below treats a null node as
// the empty list.
void InitList();

// Inserts a new pair directly after `after` (before its old successor).
// `name` and `value` are in; either longer than 127 characters gives an
// over-long pair (see ParamNode). Does nothing when `after` is null, is the
// tail sentinel, or the node cannot be allocated.
void InsertNode(ParamNode* after, const char* name, const char* value);

// Splits `text` into pairs and inserts them, in text order, after `after`.
// Each segment splits at the LAST '=' before the first '&', so a name may hold
// '=' and a value never does. A segment without '=', an empty segment
// ("&&", a leading '&') or one whose only '=' is its first character gives a
// pair with an empty name and ends the parsing; its value is the rest of the
// segment after its first character, or (for an empty segment) the whole text
// after that '&'. A trailing '&' adds one pair with empty name and value.
// Parsing is iterative: any length and any number of pairs is safe, and it
// stops quietly when memory runs out.
void ParserString(const char* text, ParamNode* after);

// 1 when the first node named `name`, from `start` on, holds exactly "true";
// 0 otherwise (no such node, another value, or an over-long pair).
int CheckValue(const char* name, ParamNode* start);

// Finds the first node named `name` from `start` on. On a match clears the
// first 128 bytes of `dest` (out, at least 128 bytes), copies the value with
// its NUL and returns 1. Returns 0 and leaves `dest` untouched when no node
// has that name or the first one is an over-long pair.
int SearchValue(const char* name, char* dest, ParamNode* start);

namespace recorder {
// The first node named `name` from `start` on, over-long or not; null when
// there is none. Tells "given but unusable" apart from "not given".
const ParamNode* FindParam(const char* name, const ParamNode* start);
}  // namespace recorder

// Frees `start` and every later node except the tail sentinel, last to first.
// pHead and pTail are not reset; the list is not used afterwards.
void ReleaseList(ParamNode* start);
