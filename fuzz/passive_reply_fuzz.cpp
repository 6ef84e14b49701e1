// The PASV reply parser: any text, and a port from 1 to 65535 when it reads one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ftp_download.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const auto passive = quen::ParsePassiveReply(reply);
    if (!passive) return 0;
    FUZZ_CHECK(passive->port >= 1);
    // The six numbers are in the text: the port's two halves among them.
    const std::string high = std::to_string(passive->port / 256);
    const std::string low = std::to_string(passive->port % 256);
    FUZZ_CHECK(reply.find(low) != std::string_view::npos);
    FUZZ_CHECK(reply.find(high) != std::string_view::npos);
    return 0;
}
