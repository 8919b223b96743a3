// Random bytes through every text decoder; the first byte picks the environment flags and the language.
#include "ts/text/TSARIBText.h"
#include "ts/text/TSDecodeText.h"
#include "ts/text/TSISO6937.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t control = data[0];
    // An exact-size copy of the rest, so that any read past it is caught.
    const std::vector<uint8_t> bytes(data + 1, data + size);
    const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
    const uint32_t n = uint32_t(bytes.size());

    TSSectionEnvironmentRef environment;
    if (control & 1) {
        environment.reset(new TSSectionEnvironment);
        environment->flags = control & 0x0C;
    }
    static const uint32_t kLanguages[] = {0, 0x206373, 0x20736B, 0x206875, 0x20206465};
    const uint32_t language = kLanguages[(control >> 4) % 5];

    TCFString text("x");
    TSDecodeText(environment, p, text, n, language);
    TSDecodeLengthPrefixedText(environment, p, int32_t(n), text, language);
    const TCFString iso(DecodeISO6937Text(p, n));
    DecodeARIBText(p, text, n, (control & 2) != 0);
    return 0;
}
