#pragma once

// A test certificate authority and a server certificate it signed, made at run time with OpenSSL.

#include <string>

namespace quorvex::test {

/// A CA and a server certificate it signed for "localhost" and 127.0.0.1, all PEM.
struct TlsIdentity {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
};

/// A fresh CA and server certificate (EC P-256, valid from an hour ago for a day), made once.
const TlsIdentity& test_identity();

/// Another CA and certificate of its own, which nothing trusts.
TlsIdentity make_identity();

}  // namespace quorvex::test
