#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "file_writer.h"
#include "messages.h"

namespace quen {

// What a server says about a file before sending it.
struct RemoteFile {
    std::int64_t size = 0;  // 0 when the server does not say
    std::string modified;   // the server's modification time; empty when it does not say
};

// Why a download attempt ended early, and whether another attempt may help:
// a connection that broke or a server that said "try later" (4xx) may;
// a refused login, a missing file or a local file that cannot be written
// will not.
struct DownloadError {
    Failure failure;
    bool transient = false;
};
using DownloadEnd = std::optional<DownloadError>;

// One place files come from (an FTP server today). The delivery holds a list
// of them (the address, then the mirrors) and never asks which protocol it
// talks to.
class DownloadSource {
public:
    struct Request {
        std::string_view name;      // the file's name on the server
        bool wantModified = false;  // ask for the modification time too
        // Told what the server knows of the file, says where to start: 0 for
        // the beginning, or the length of a partial copy to continue.
        std::function<std::int64_t(const RemoteFile&)> chooseOffset;
    };
    using Progress = std::function<void(std::int64_t receivedThisTransfer)>;

    virtual ~DownloadSource() = default;

    // Makes the source ready (connects, logs in); nothing when it already is.
    virtual DownloadEnd Connect() = 0;
    // Asks for a file. On success `file` holds what the server said and
    // `offset` where the data will start (0 when a continuation was refused).
    virtual DownloadEnd Open(const Request& request, RemoteFile& file, std::int64_t& offset) = 0;
    // Receives the data opened last into `sink`, calling `progress` as bytes
    // arrive, and checks that the whole file came.
    virtual DownloadEnd Receive(FileWriter& sink, const Progress& progress) = 0;
};

}  // namespace quen
