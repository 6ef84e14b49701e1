#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "delivery.h"
#include "minisign_format.h"
#include "trust_failure.h"

namespace quen {

// The accepted signature of the installed version file, beside it: it sets
// the oldest version the launcher accepts from now on.
inline constexpr const char* kKeptVersionSignature = "QuenVerInfo.ver.minisig";

// The signature checks of one run when a public key is set. Every file of
// the update is checked before it is used; a refused file is removed, and
// so is every other file this run fetched, so the installation is left as
// it was. The signatures fetched are removed when the run ends, except the
// version file's once it is kept.
class UpdateTrust {
public:
    explicit UpdateTrust(const trust::PublicKey& key) : key_(key) {}
    ~UpdateTrust();
    UpdateTrust(const UpdateTrust&) = delete;
    UpdateTrust& operator=(const UpdateTrust&) = delete;

    // After the server's version file (remote `remoteName`) arrived at
    // `versionFile`: fetches "<remoteName>.minisig" to `signatureFile`,
    // verifies the pair, and refuses a version file signed earlier than the
    // installed one's kept signature (rollback).
    bool AcceptVersionFile(Delivery& delivery, const std::filesystem::path& versionFile,
                           const std::string& remoteName,
                           const std::filesystem::path& signatureFile);

    // Before the archive `remoteName` is fetched: fetches its signature to
    // `signatureFile`, so that a missing one costs no archive download.
    bool FetchArchiveSignature(Delivery& delivery, const std::string& remoteName,
                               const std::filesystem::path& signatureFile);

    // After the archive arrived at `archive`: verifies it whole, before the
    // first entry is extracted.
    bool AcceptArchive(const std::filesystem::path& archive, const std::string& remoteName);

    // The version file's verified signature, handed over to be renamed to
    // kKeptVersionSignature in the same journaled commit as the version file
    // (and just before it); this object no longer removes it.
    std::string ReleaseVersionSignature();

    // Why the last check refused.
    std::optional<trust::TrustFailure> failure() const { return failure_; }

private:
    bool Fetch(Delivery& delivery, const std::string& remoteName,
               const std::filesystem::path& local);
    bool Refuse(trust::TrustFailure failure);

    trust::PublicKey key_;
    std::optional<trust::TrustFailure> failure_;
    std::filesystem::path versionFile_;
    std::filesystem::path versionSignature_;
    std::filesystem::path archive_;
    std::filesystem::path archiveSignature_;
};

}  // namespace quen
