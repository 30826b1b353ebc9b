#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <rapidxml/rapidxml_print.hpp>

#include "platform/file_system.h"
#include "platform/strings.h"

namespace Core {

using Util::ReplaceFile;

namespace {

std::string Quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

bool NameIs(const XmlNode* node, std::string_view name)
{
    return std::string_view(node->name(), node->name_size()) == name;
}

// The file a path ends at, following symbolic links (at most 40, as the kernel does), so that
// a rewrite replaces the target in its own folder and the link stays. The path itself when it
// is no link; nothing when a link cannot be read or the chain is too long.
std::optional<std::string> FollowLinks(std::string path)
{
    for (int hop = 0; hop < 40; ++hop) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            return errno == ENOENT ? std::optional<std::string>(path) : std::nullopt;
        if (!S_ISLNK(status.st_mode))
            return path;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
            return std::nullopt;
        const std::string next(target, static_cast<std::size_t>(length));
        const std::size_t slash = path.rfind('/');
        path = next[0] == '/' || slash == std::string::npos ? next : path.substr(0, slash + 1) + next;
    }
    return std::nullopt;
}

}  // namespace

ConfigDocument::ConfigDocument(const std::string& path) : document_(std::make_unique<XmlDocument>())
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        throw std::runtime_error("cannot open file " + path);
    text_.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    if (stream.bad())
        throw std::runtime_error("error reading stream");
    text_.push_back('\0');

    document_->parse<rapidxml::parse_comment_nodes>(text_.data());
    root_ = GetOptionalNode(document_.get(), "config");
    if (!root_)
        throw std::runtime_error("No 'config' node found");
}

char* ConfigDocument::Copy(const std::string& text)
{
    return document_->allocate_string(text.c_str(), text.size() + 1);
}

void ConfigDocument::SetAttributeValue(XmlAttribute* attribute, const std::string& value)
{
    attribute->value(Copy(value), value.size());
}

XmlAttribute* ConfigDocument::AppendAttribute(XmlNode* node, const char* name, const std::string& value)
{
    XmlAttribute* attribute = document_->allocate_attribute(name, Copy(value), 0, value.size());
    node->append_attribute(attribute);
    return attribute;
}

void ConfigDocument::SetNodeText(XmlNode* node, const std::string& text)
{
    for (XmlNode* child = node->first_node(); child;) {
        XmlNode* next = child->next_sibling();
        if (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata)
            node->remove_node(child);
        child = next;
    }
    char* copy = Copy(text);
    node->value(copy, text.size());
    // The printer writes an element's own value only when it has no children.
    if (node->first_node())
        node->prepend_node(document_->allocate_node(rapidxml::node_data, nullptr, copy, 0, text.size()));
}

void ConfigDocument::AppendComment(XmlNode* parent, const std::string& text)
{
    parent->append_node(document_->allocate_node(rapidxml::node_comment, nullptr, Copy(text), 0, text.size()));
}

XmlNode* ConfigDocument::AppendElement(XmlNode* parent, const char* name)
{
    XmlNode* element = document_->allocate_node(rapidxml::node_element, name);
    parent->append_node(element);
    return element;
}

XmlNode* GetOptionalNode(const XmlNode* parent, std::string_view name)
{
    if (!parent)
        return nullptr;
    for (XmlNode* child = parent->first_node(); child; child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element && NameIs(child, name))
            return child;
    }
    return nullptr;
}

XmlNode* GetRequiredNode(const XmlNode* parent, std::string_view name)
{
    XmlNode* node = GetOptionalNode(parent, name);
    if (!node)
        throw std::runtime_error("No " + Quoted(name) + " node found");
    return node;
}

void ReadNodeTextBool(const XmlNode* node, bool& out)
{
    const std::string text = Util::ToLower(std::string(node->value(), node->value_size()));
    if (text == "true")
        out = true;
    else if (text == "false")
        out = false;
}

void ReadChildTextBool(const XmlNode* parent, std::string_view name, bool& out)
{
    if (const XmlNode* child = GetOptionalNode(parent, name))
        ReadNodeTextBool(child, out);
}

std::optional<std::string> GetOptionalAttribute(const XmlNode* node, std::string_view name)
{
    if (!node)
        return std::nullopt;
    for (const XmlAttribute* attribute = node->first_attribute(); attribute;
         attribute = attribute->next_attribute()) {
        if (std::string_view(attribute->name(), attribute->name_size()) == name)
            return std::string(attribute->value(), attribute->value_size());
    }
    return std::nullopt;
}

std::string GetRequiredAttribute(const XmlNode* node, std::string_view name, std::string_view elementName)
{
    std::optional<std::string> value = GetOptionalAttribute(node, name);
    if (!value)
        throw std::runtime_error("No " + Quoted(name) + " attribute found for " + Quoted(elementName) + " node");
    if (value->empty())
        throw std::runtime_error("Attribute " + Quoted(name) + " for " + Quoted(elementName) + " node is invalid");
    return std::move(*value);
}

bool GetRequiredBoolAttribute(const XmlNode* node, std::string_view name, std::string_view elementName)
{
    const std::optional<bool> value = Util::ParseBool(GetRequiredAttribute(node, name, elementName));
    if (!value)
        throw std::runtime_error("Value for " + Quoted(name) + " attribute " + Quoted(elementName) +
                                 " node is invalid");
    return *value;
}

std::optional<bool> GetOptionalBoolAttribute(const XmlNode* node, std::string_view name)
{
    const std::optional<std::string> value = GetOptionalAttribute(node, name);
    if (value == "true")
        return true;
    if (value == "false")
        return false;
    return std::nullopt;
}

int GetRequiredIntAttribute(const XmlNode* node, std::string_view name, std::string_view elementName, int low,
                            int high)
{
    const std::optional<int> value = Util::ToInt(GetRequiredAttribute(node, name, elementName));
    if (!value)
        throw std::runtime_error("Value for " + Quoted(name) + " attribute " + Quoted(elementName) +
                                 " node is not a valid number");
    if (*value < low || *value > high)
        throw std::runtime_error("Values for " + Quoted(name) + " attribute " + Quoted(elementName) +
                                 " node should be between " + std::to_string(low) + " and " + std::to_string(high));
    return *value;
}

bool TryGetIntAttribute(int& out, const XmlNode* node, std::string_view name, std::string_view elementName,
                        int low, int high)
{
    try {
        out = GetRequiredIntAttribute(node, name, elementName, low, high);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TryGetIntAttribute(std::uint16_t& out, const XmlNode* node, std::string_view name,
                        std::string_view elementName, int low, int high)
{
    int value = 0;
    if (!TryGetIntAttribute(value, node, name, elementName, low, high) || value < 0 || value > 0xFFFF)
        return false;
    out = static_cast<std::uint16_t>(value);
    return true;
}

namespace {

// The attribute of the child in any letter case: "true" or "false", else none.
std::optional<bool> ChildBoolAttribute(const XmlNode* child, std::string_view name)
{
    const std::optional<std::string> value = GetOptionalAttribute(child, name);
    if (!value)
        return std::nullopt;
    const std::string lower = Util::ToLower(*value);
    if (lower == "true")
        return true;
    if (lower == "false")
        return false;
    return std::nullopt;
}

}  // namespace

XmlNode* ReadChildOptionalBoolAttribute(const XmlNode* parent, std::string_view childName, std::string_view name,
                                        std::optional<bool>& out)
{
    XmlNode* child = GetOptionalNode(parent, childName);
    if (const std::optional<bool> value = ChildBoolAttribute(child, name))
        out = *value;
    return child;
}

XmlNode* ReadChildBoolAttribute(const XmlNode* parent, std::string_view childName, std::string_view name,
                                bool& out)
{
    XmlNode* child = GetOptionalNode(parent, childName);
    if (const std::optional<bool> value = ChildBoolAttribute(child, name))
        out = *value;
    return child;
}

std::vector<XmlNode*> GetListEntries(const XmlNode* parent, std::string_view entryName)
{
    std::vector<XmlNode*> entries;
    for (XmlNode* node = GetOptionalNode(parent, entryName); node && node->type() != rapidxml::node_comment;
         node = node->next_sibling())
        entries.push_back(node);
    return entries;
}

std::string FormatConfigDocument(const XmlDocument& document)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    rapidxml::print(std::back_inserter(text), document);
    while (text.size() > 1 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n')
        text.pop_back();
    return text;
}

bool WriteConfigDocument(const XmlDocument& document, const std::string& path, bool debug)
{
    bool written = false;
    try {
        const std::optional<std::string> target = FollowLinks(path);
        written = target && ReplaceFile(*target, FormatConfigDocument(document));
    } catch (const std::exception&) {
        written = false;
    }
    if (!written) {
        syslog(LOG_ERR, "Could not write to configuration file");
        return false;
    }
    if (debug)
        syslog(LOG_DEBUG, "Configuration file successfully updated.");
    return true;
}

}  // namespace Core
