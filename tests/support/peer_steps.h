#pragma once

#include <string>

#include "fake_ftp_peer.h"

// Steps of a scripted peer's session that many scripts share: a well-behaved
// server up to the reply of one command, after which the script does what
// its case is about.
namespace quen::testing {

inline void Greet(FakeFtpSession& s) { s.Send("220 Ready\r\n"); }
// Greeting, USER -> 331, PASS -> 230.
inline void GreetAndLogin(FakeFtpSession& s) {
    Greet(s);
    s.Login();
}
// Logged in, PASV received.
inline void UpToPasv(FakeFtpSession& s) {
    GreetAndLogin(s);
    s.Expect();
}
// PASV answered, TYPE received.
inline void UpToType(FakeFtpSession& s) {
    UpToPasv(s);
    s.Send(s.PassiveReply());
    s.Expect();
}
// TYPE answered, SIZE received.
inline void UpToSize(FakeFtpSession& s) {
    UpToType(s);
    s.Send("200 ok\r\n");
    s.Expect();
}
// SIZE answered with `sizeReply`, RETR received.
inline void UpToRetr(FakeFtpSession& s, const std::string& sizeReply = "213 6\r\n") {
    UpToSize(s);
    s.Send(sizeReply);
    s.Expect();
}
// Says nothing more until the client gives up.
inline void Stall(FakeFtpSession& s) { s.WaitForClientClose(); }
inline void Hangup(FakeFtpSession& s) { s.Close(); }

}  // namespace quen::testing
