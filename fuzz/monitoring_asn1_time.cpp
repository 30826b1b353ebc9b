// The certificate expiry time: the first byte picks UTCTime or GeneralizedTime, the rest is the
// time's text, read directly and through an ASN1_TIME.
#include <openssl/asn1.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitoring/ssl_certificate_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int type = (data[0] & 1) ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::int64_t direct = asn1_text_to_time(text.data(), text.size(), type);
    ASN1_STRING* time = ASN1_STRING_type_new(type);
    if (!time)
        return 0;
    if (ASN1_STRING_set(time, text.data(), static_cast<int>(text.size())) == 1) {
        if (asn1_time_to_time(time) != direct)
            std::abort();
    }
    ASN1_STRING_free(time);
    (void)utc_time_text(direct);
    return 0;
}
