#include "bundle/secrets.h"

#include <string>

#include "gtest/gtest.h"
#include "support/test_support.h"

namespace kpa::bundle {
namespace {

TEST(Secrets, PrivateKeyBlocksAreFoundAndCertificatesAreNot) {
    struct Case {
        std::string bytes;
        bool secret;
    };
    for (const Case& c : {
             Case{"-----BEGIN PRIVATE KEY-----\nMIIE", true},
             Case{"x = '''\n-----BEGIN RSA PRIVATE KEY-----\n'''", true},
             Case{"-----BEGIN ENCRYPTED PRIVATE KEY-----", true},
             Case{"-----BEGIN OPENSSH PRIVATE KEY-----", true},
             Case{"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", false},
             Case{"-----BEGIN PUBLIC KEY-----", false},
             // The label is on one line: a key named in prose is no block.
             Case{"-----BEGIN something\nabout a PRIVATE KEY-----", false},
             Case{"-----END PRIVATE KEY-----", false},
         }) {
        EXPECT_EQ(holds_private_key(c.bytes), c.secret) << c.bytes;
    }
}

// The file is read in pieces: a block across two of them is still found, and so is one at the
// end of a large file.
TEST(Secrets, BlockAcrossTheFilesPiecesIsFound) {
    const test::TempDir temp;
    const std::string block = "-----BEGIN EC PRIVATE KEY-----\n";
    for (const std::size_t at : {std::size_t{0}, std::size_t{64 * 1024 - 10},
                                 std::size_t{64 * 1024}, std::size_t{3 * 64 * 1024 + 7}}) {
        const auto path = temp / ("f" + std::to_string(at));
        test::write_file(path, std::string(at, 'a') + block + std::string(100, 'b'));
        EXPECT_TRUE(file_holds_private_key(path)) << at;
    }
    test::write_file(temp / "plain", std::string(200 * 1024, 'a'));
    EXPECT_FALSE(file_holds_private_key(temp / "plain"));
    EXPECT_FALSE(file_holds_private_key(temp / "missing"));
}

TEST(Secrets, NamesOfLikelySecrets) {
    for (const char* name : {".env", ".env.production", "id_rsa", "id_ed25519", ".netrc",
                             "wifi.p12", "store.pfx", "device.key"}) {
        EXPECT_TRUE(secret_by_name(name).has_value()) << name;
    }
    for (const char* name : {"env.py", ".envrc", "id_rsa.pub", "device.pem", ".key", "keys.py"}) {
        EXPECT_FALSE(secret_by_name(name).has_value()) << name;
    }
}

}  // namespace
}  // namespace kpa::bundle
