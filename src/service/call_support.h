// Shared by the operation methods of Connection.
#pragma once

#include <string>

namespace Core {

// A request points at the caller's text for the length of one call. The generated
// serializers only read what a request points at, so the text is never changed.
inline std::string* Borrow(const std::string& text)
{
    return const_cast<std::string*>(&text);
}

}  // namespace Core
