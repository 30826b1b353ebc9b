// A run's output, held once however many records refer to it: the kept execution, the queued
// result and the copy a sender or a request works on share the bytes, which never change.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace Actions {

class SharedOutput {
public:
    SharedOutput() = default;
    explicit SharedOutput(std::string text)
        : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text)))
    {
    }

    // Empty when there is none.
    const std::string& Text() const { return text_ ? *text_ : Empty(); }
    std::size_t Size() const { return text_ ? text_->size() : 0; }
    bool IsEmpty() const { return Size() == 0; }
    // This holder lets go; the others keep the bytes.
    void Reset() { text_.reset(); }

private:
    static const std::string& Empty()
    {
        static const std::string empty;
        return empty;
    }

    std::shared_ptr<const std::string> text_;
};

}  // namespace Actions
