#include "verified_download.h"

#include <cstdio>
#include <system_error>
#include <variant>

#include "launcher_files.h"
#include "signature_check.h"

namespace quen {
namespace {

using trust::TrustFailure;

void Remove(const std::filesystem::path& path) {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

UpdateTrust::~UpdateTrust() {
    Remove(versionSignature_);
    Remove(archiveSignature_);
}

bool UpdateTrust::Fetch(Delivery& delivery, const std::string& remoteName,
                        const std::filesystem::path& local) {
    // Any failure to bring the signature is a refusal: the update cannot be
    // verified without it.
    return !delivery.Fetch(local.string(), remoteName, false);
}

bool UpdateTrust::Refuse(TrustFailure failure) {
    failure_ = failure;
    // Nothing of a refused update stays: the installation is as it was.
    Remove(versionFile_);
    Remove(archive_);
    return false;
}

bool UpdateTrust::AcceptVersionFile(Delivery& delivery, const std::filesystem::path& versionFile,
                                    const std::string& remoteName,
                                    const std::filesystem::path& signatureFile) {
    versionFile_ = versionFile;
    versionSignature_ = signatureFile;
    if (!Fetch(delivery, remoteName + trust::kSignatureSuffix, signatureFile))
        return Refuse(TrustFailure::kSignatureMissing);
    const auto offered = trust::VerifySignedFile(key_, versionFile, signatureFile, remoteName);
    if (const auto* failure = std::get_if<TrustFailure>(&offered)) return Refuse(*failure);

    // The installed version's own signature, when it has one that this key
    // made, is the floor. One that does not verify (an installation from
    // before signing, or a key the operator has since replaced) sets none.
    const auto installed =
        trust::VerifySignedFile(key_, kLocalVersionFile, kKeptVersionSignature, kLocalVersionFile);
    if (const auto* floor = std::get_if<trust::Verified>(&installed);
        floor && std::get<trust::Verified>(offered).timestamp < floor->timestamp)
        return Refuse(TrustFailure::kRollback);
    return true;
}

bool UpdateTrust::FetchArchiveSignature(Delivery& delivery, const std::string& remoteName,
                                        const std::filesystem::path& signatureFile) {
    archiveSignature_ = signatureFile;
    if (!Fetch(delivery, remoteName + trust::kSignatureSuffix, signatureFile))
        return Refuse(TrustFailure::kSignatureMissing);
    return true;
}

bool UpdateTrust::AcceptArchive(const std::filesystem::path& archive,
                                const std::string& remoteName) {
    archive_ = archive;
    const auto verified = trust::VerifySignedFile(key_, archive, archiveSignature_, remoteName);
    if (const auto* failure = std::get_if<TrustFailure>(&verified)) return Refuse(*failure);
    return true;
}

std::string UpdateTrust::ReleaseVersionSignature() {
    std::string released = versionSignature_.string();
    versionSignature_.clear();
    return released;
}

}  // namespace quen
