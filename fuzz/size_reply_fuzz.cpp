// The SIZE reply parser and the reply code reader: any text; a size is never
// negative and comes only from a 213 reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ftp_control.h"
#include "ftp_download.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const std::int64_t fileSize = quen::ParseSizeReply(reply);
    FUZZ_CHECK(fileSize >= 0);
    if (quen::ParseReplyCode(reply) != 213) FUZZ_CHECK(fileSize == 0);
    return 0;
}
