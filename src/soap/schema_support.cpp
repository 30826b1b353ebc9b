// The hand-written part of the SOAP layer: the global namespace table, the serializer of raw
// XML that is read but never written, the reading of ns1:Command names and the writing of
// xsd:dateTime values.
//
// This file must be linked whenever the generated code is: it defines `namespaces`, which the
// gSOAP runtime refers to (the library links it with --undefined=namespaces), and the
// serializers of ns1__InOnlyLiteral, which the generated code calls.

#include <cstdint>
#include <cstdio>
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

// xsd:dateTime. The runtime writes what gmtime and strftime give: a year below 1000 without its
// leading zeros ("1-01-01T00:00:00Z"), a negative or five-digit year, all of which a strict
// service refuses with the whole request. Every time_t the generated code writes goes through
// the runtime's soap_outdateTime; this definition takes its place in the program (the runtime
// is a shared library; a static one would make the double definition a link error). It clamps
// the time to the years 1 to 9999 and always writes four digits, on calendar arithmetic of its
// own, so also where time_t has 32 bits.

namespace {

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in Unix seconds.
constexpr std::int64_t kFirstDateTime = -62135596800;
constexpr std::int64_t kLastDateTime = 253402300799;

// The proleptic Gregorian date of a count of days since 1970-01-01.
void civilFromDays(std::int64_t days, std::int64_t &year, unsigned &month, unsigned &day)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

}  // namespace

int soap_outdateTime(struct soap *soap, const char *tag, int id, const time_t *p, const char *type, int n)
{
    std::int64_t seconds = static_cast<std::int64_t>(*p);
    if (seconds < kFirstDateTime)
        seconds = kFirstDateTime;
    if (seconds > kLastDateTime)
        seconds = kLastDateTime;
    const std::int64_t secondsOfDay = ((seconds % 86400) + 86400) % 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays((seconds - secondsOfDay) / 86400, year, month, day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(year), month, day,
                  static_cast<int>(secondsOfDay / 3600), static_cast<int>(secondsOfDay / 60 % 60),
                  static_cast<int>(secondsOfDay % 60));
    if (soap_element_begin_out(soap, tag, soap_embedded_id(soap, id, p, n), type) || soap_string_out(soap, text, 0))
        return soap->error;
    return soap_element_end_out(soap, tag);
}
