#include "lib_parser.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

ParamNode* pHead = nullptr;
ParamNode* pTail = nullptr;

namespace {

ParamNode* NewNode()
{
    return new (std::nothrow) ParamNode{};
}

void CopyField(char (&field)[recorder::kParamFieldSize], std::string_view text)
{
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
}

// Links a new pair after `after` and returns it, or null when nothing was
// inserted. Fields that do not fit are never cut down: the pair is marked
// over-long and its value left empty; a name that fits is kept, so that the
// pair still hides later pairs of the same name.
ParamNode* InsertPair(ParamNode* after, std::string_view name, std::string_view value)
{
    if (after == nullptr || after->next == nullptr) {
        return nullptr;
    }
    ParamNode* node = NewNode();
    if (node == nullptr) {
        return nullptr;
    }
    if (name.size() < recorder::kParamFieldSize) {
        CopyField(node->name, name);
    } else {
        node->overlong = true;
    }
    if (value.size() < recorder::kParamFieldSize && !node->overlong) {
        CopyField(node->value, value);
    } else {
        node->overlong = true;
    }
    node->prev = after;
    node->next = after->next;
    after->next->prev = node;
    after->next = node;
    return node;
}

}  // namespace

void InitList()
{
    ParamNode* head = NewNode();
    ParamNode* tail = NewNode();
    if (head == nullptr || tail == nullptr) {
        delete head;
        delete tail;
        pHead = nullptr;
        pTail = nullptr;
        return;
    }
    head->next = tail;
    tail->prev = head;
    pHead = head;
    pTail = tail;
}

void InsertNode(ParamNode* after, const char* name, const char* value)
{
    InsertPair(after, name, value);
}

void ParserString(const char* text, ParamNode* after)
{
    if (text == nullptr) {
        return;
    }
    std::string_view rest(text);
    ParamNode* at = after;
    for (;;) {
        // e: the last '=' before the first '&'; a: that '&'. Index 0 doubles
        // as "none found", which is what gives a segment starting with '=' or
        // '&' its odd pair below.
        std::size_t e = 0;
        std::size_t a = 0;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '=') {
                e = i;
            } else if (rest[i] == '&') {
                a = i;
                break;
            }
        }
        const std::string_view name = rest.substr(0, e);
        const std::string_view value = a == 0 ? rest.substr(std::min(e + 1, rest.size()))
                                              : rest.substr(e + 1, a - (e + 1));
        at = InsertPair(at, name, value);
        if (at == nullptr || e == 0 || a == 0) {
            return;
        }
        rest.remove_prefix(a + 1);
    }
}

const ParamNode* recorder::FindParam(const char* name, const ParamNode* start)
{
    for (const ParamNode* node = start; node != nullptr && node->next != nullptr; node = node->next) {
        if (std::strcmp(node->name, name) == 0) {
            return node;
        }
    }
    return nullptr;
}

int CheckValue(const char* name, ParamNode* start)
{
    const ParamNode* node = recorder::FindParam(name, start);
    if (node == nullptr || node->overlong) {
        return 0;
    }
    return std::strcmp(node->value, "true") == 0 ? 1 : 0;
}

int SearchValue(const char* name, char* dest, ParamNode* start)
{
    const ParamNode* node = recorder::FindParam(name, start);
    if (node == nullptr || node->overlong) {
        return 0;
    }
    std::memset(dest, 0, recorder::kParamFieldSize);
    std::memcpy(dest, node->value, std::strlen(node->value) + 1);
    return 1;
}

void ReleaseList(ParamNode* start)
{
    if (start == nullptr || start->next == nullptr) {
        return;
    }
    // Last to first, as the list was built; iterative, so a query of any
    // number of pairs cannot exhaust the stack.
    ParamNode* node = start;
    while (node->next->next != nullptr) {
        node = node->next;
    }
    for (;;) {
        ParamNode* before = node->prev;
        const bool done = node == start;
        delete node;
        if (done) {
            return;
        }
        node = before;
    }
}
