// Access to the configuration file's XML: loading with comments kept, finding elements,
// reading attributes with fixed error texts, walking lists, and writing a document back.
// Every error is thrown as a std::exception whose text says what is wrong.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidxml/rapidxml.hpp>

namespace Core {

using XmlDocument = rapidxml::xml_document<char>;
using XmlNode = rapidxml::xml_node<char>;
using XmlAttribute = rapidxml::xml_attribute<char>;

// A parsed configuration file: the text the DOM points into, the DOM and its root "config".
class ConfigDocument {
public:
    // Throws "cannot open file <path>", the parser's error, or "No 'config' node found".
    explicit ConfigDocument(const std::string& path);

    XmlDocument& Document() { return *document_; }
    XmlNode* Root() { return root_; }

    // Changes that copy the texts into the document.
    void SetAttributeValue(XmlAttribute* attribute, const std::string& value);
    XmlAttribute* AppendAttribute(XmlNode* node, const char* name, const std::string& value);
    // Replaces the element's text (keeping its other children).
    void SetNodeText(XmlNode* node, const std::string& text);
    void AppendComment(XmlNode* parent, const std::string& text);
    XmlNode* AppendElement(XmlNode* parent, const char* name);

private:
    char* Copy(const std::string& text);

    std::vector<char> text_;
    std::unique_ptr<XmlDocument> document_;
    XmlNode* root_ = nullptr;
};

// The first child element of parent with exactly this name; none when parent is none.
XmlNode* GetOptionalNode(const XmlNode* parent, std::string_view name);
// As GetOptionalNode; throws "No '<name>' node found".
XmlNode* GetRequiredNode(const XmlNode* parent, std::string_view name);

// The element's text in any letter case: "true" or "false" sets out, anything else leaves it.
void ReadNodeTextBool(const XmlNode* node, bool& out);
void ReadChildTextBool(const XmlNode* parent, std::string_view name, bool& out);

// The attribute's value, possibly empty; none when the element has no such attribute.
std::optional<std::string> GetOptionalAttribute(const XmlNode* node, std::string_view name);
// Missing or empty attributes throw.
std::string GetRequiredAttribute(const XmlNode* node, std::string_view name, std::string_view elementName);
// "true" or "false" in any letter case; other text throws.
bool GetRequiredBoolAttribute(const XmlNode* node, std::string_view name, std::string_view elementName);
// Exactly "true" or "false"; anything else, or no attribute, gives none.
std::optional<bool> GetOptionalBoolAttribute(const XmlNode* node, std::string_view name);
// A number from low to high; anything else throws.
int GetRequiredIntAttribute(const XmlNode* node, std::string_view name, std::string_view elementName, int low,
                            int high);
// As GetRequiredIntAttribute, but false (out untouched) instead of an error.
bool TryGetIntAttribute(std::uint16_t& out, const XmlNode* node, std::string_view name,
                        std::string_view elementName, int low, int high);
bool TryGetIntAttribute(int& out, const XmlNode* node, std::string_view name, std::string_view elementName,
                        int low, int high);

// The child element, or none; its attribute in any letter case sets out when it reads "true"
// or "false", anything else leaves out unchanged.
XmlNode* ReadChildOptionalBoolAttribute(const XmlNode* parent, std::string_view childName, std::string_view name,
                                        std::optional<bool>& out);
XmlNode* ReadChildBoolAttribute(const XmlNode* parent, std::string_view childName, std::string_view name,
                                bool& out);

// Entries of a list: the first child element named entryName and every node after it,
// whatever its name or kind, up to the first comment.
std::vector<XmlNode*> GetListEntries(const XmlNode* parent, std::string_view entryName);

// The file's text: the XML declaration, then the document, one tab per level.
std::string FormatConfigDocument(const XmlDocument& document);

// Replaces the file at path with the document, atomically: a temporary file in the same
// folder, written and synced, renamed over the original. An existing file keeps its owner
// and mode; a new one gets mode 0600. False (logged) when anything fails; the file is then
// untouched. debug: log the success line.
bool WriteConfigDocument(const XmlDocument& document, const std::string& path, bool debug);

}  // namespace Core
