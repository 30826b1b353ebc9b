// The hand-written part of the SOAP layer: the global namespace table, the serializer of raw
// XML that is read but never written, and the reading of ns1:Command names.
//
// This file must be linked whenever the generated code is: it defines `namespaces`, which the
// gSOAP runtime refers to (the library links it with --undefined=namespaces), and the
// serializers of ns1__InOnlyLiteral, which the generated code calls.

#include <string>
#include <vector>

#include "soapH.h"

// The runtime's default table; the proxy installs the same one (HalvernSoapProxy_init). It
// binds SOAP-ENV to the SOAP 1.1 envelope only, so a SOAP 1.2 envelope is refused.
#include "HalvernSoap.nsmap"

// ns1__InOnlyLiteral: an element's content kept as raw XML text when read, never written.
// ns1:Value of ns1:AutomationScriptVariableOutput travels this way: the sender puts the value
// in the object's DOM part instead, so the member must not write a second ns1:Value.

void soap_default_ns1__InOnlyLiteral(struct soap *, char **a)
{
    *a = nullptr;
}

void soap_serialize_ns1__InOnlyLiteral(struct soap *, char *const *)
{
}

int soap_out_ns1__InOnlyLiteral(struct soap *, const char *, int, char *const *, const char *)
{
    return SOAP_OK;
}

char **soap_in_ns1__InOnlyLiteral(struct soap *soap, const char *tag, char **a, const char *)
{
    return soap_inliteral(soap, tag, a);
}

// ns1:Command names. The generated reader fails on a name it does not know, and with it the
// whole registration reply: one command added on the service side would stop every command
// from reaching this agent. This reader replaces the generated one (whose string converters
// are built weak, see CMakeLists.txt): a name or number outside the table reads as UNKNOWN,
// which the dispatcher ignores, and the other commands of the reply are kept. An empty text
// is still an error.

namespace {

// Names by code, taken once from the generated table. Converting the first code past the
// table writes its number into the context's scratch buffer.
const std::vector<const char *> &commandNames(struct soap *soap)
{
    static const std::vector<const char *> names = [soap] {
        std::vector<const char *> byCode;
        for (int code = 0; code < 4096; ++code) {
            const char *name = soap_ns1__Command2s(soap, static_cast<enum ns1__Command>(code));
            if (!name || name == soap->tmpbuf)
                break;  // past the table
            byCode.push_back(name);
        }
        return byCode;
    }();
    return names;
}

}  // namespace

int soap_s2ns1__Command(struct soap *soap, const char *s, enum ns1__Command *a)
{
    if (!s)
        return soap->error;
    const std::string text = s;  // s may lie in the scratch buffer that commandNames() uses
    const std::vector<const char *> &names = commandNames(soap);
    for (std::size_t code = 0; code < names.size(); ++code) {
        if (text == names[code]) {
            *a = static_cast<enum ns1__Command>(code);
            return SOAP_OK;
        }
    }
    if (text.empty())
        return soap->error = SOAP_EMPTY;
    int number = 0;
    if (soap_s2int(soap, text.c_str(), &number) == SOAP_OK && number >= 0 &&
        static_cast<std::size_t>(number) < names.size()) {
        *a = static_cast<enum ns1__Command>(number);
        return SOAP_OK;
    }
    soap->error = SOAP_OK;
    *a = static_cast<enum ns1__Command>(0);  // UNKNOWN
    return SOAP_OK;
}
