#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ftp_server.h"

namespace quen::testing {

// A test that runs once for each kind of real FTP server.
class EachFtpServer : public ::testing::TestWithParam<FtpServerKind> {
protected:
    // Starts this test's server with one account, or skips the test when this
    // kind of server cannot run on this machine. The caller's SetUp goes on
    // only when ServerReady().
    void StartServer(const std::string& user, const std::string& password) {
        const std::string unavailable = FtpServerUnavailable(GetParam());
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        server_ = std::make_unique<FtpServer>(GetParam(), user, password);
        std::string error;
        ASSERT_TRUE(server_->Start(error)) << error;
    }
    bool ServerReady() const { return server_ && !IsSkipped() && !HasFatalFailure(); }

    std::unique_ptr<FtpServer> server_;
};

}  // namespace quen::testing
