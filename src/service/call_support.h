// Shared by the operation methods of Connection.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Core {

// A request points at the caller's text for the length of one call. The generated
// serializers only read what a request points at, so the text is never changed.
inline std::string* Borrow(const std::string& text)
{
    return const_cast<std::string*>(&text);
}

// Wire records made from plain ones for one call, in their order: fill(record, plain) points
// the record into the plain one. The storage holds the records until the call returned.
template <typename Record, typename List, typename Fill>
std::vector<Record*> WireRecords(std::vector<Record>& storage, List& plain, Fill fill)
{
    storage.resize(plain.size());
    std::vector<Record*> pointers;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        fill(storage[i], plain[i]);
        pointers.push_back(&storage[i]);
    }
    return pointers;
}

}  // namespace Core
