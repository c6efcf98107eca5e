/*
 * Tests platform_trust_locations, which picks the CA file and folder for WebSocket TLS:
 * SSL_CERT_FILE and SSL_CERT_DIR when either is set and non-empty, otherwise the first path in a
 * bundle list that is a regular file. ScopedEnv fixes both variables per case, and the fixture
 * builds a per-process scratch folder so the probe can be shown to skip missing paths and
 * directories. Two more tests check the shipped bundle list and OpenSSL's built-in default paths
 * on the test machine.
 */
#include "websocket/platform_trust.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quorvex::websocket {
namespace {

namespace fs = std::filesystem;

/// Sets or clears an environment variable for the life of the object, then puts it back.
class ScopedEnv {
public:
    // Saves any old value before setting or unsetting. The name is kept as a pointer, so it must
    // outlive the object.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Objects are destroyed in reverse order, so nested ones on the same name unwind back to the
    // first saved value.
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

/// A scratch folder with two bundle files and a folder standing where a bundle could be.
class PlatformTrust : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart. folder.pem is a directory, to check
        // that the probe wants a regular file.
        root_ = fs::temp_directory_path() / ("quorvex-trust-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "folder.pem");
        std::ofstream(root_ / "first.pem") << "roots";
        std::ofstream(root_ / "second.pem") << "roots";
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string path(const char* name) const { return (root_ / name).string(); }

    fs::path root_;
};

TEST_F(PlatformTrust, EnvironmentVariablesWinOverTheProbe) {
    const std::string first = path("first.pem");
    const std::array<std::string_view, 1> bundles = {first};
    struct Case {
        std::optional<std::string> file, dir;
    };
    // File only, dir only, both. When either variable is set the probe is not used, so with only
    // SSL_CERT_DIR set, file stays empty even though first.pem exists.
    for (const Case& c : {Case{"/custom/roots.pem", std::nullopt}, Case{std::nullopt, "/custom/certs"},
                          Case{"/custom/roots.pem", "/custom/certs"}}) {
        ScopedEnv file("SSL_CERT_FILE", c.file);
        ScopedEnv dir("SSL_CERT_DIR", c.dir);
        const TrustLocations found = platform_trust_locations(bundles);
        EXPECT_EQ(found.file, c.file.value_or(""));
        EXPECT_EQ(found.dir, c.dir.value_or(""));
    }
}

TEST_F(PlatformTrust, ProbeTakesTheFirstBundleThatIsAFile) {
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    const std::string missing = path("missing.pem"), folder = path("folder.pem");
    const std::string first = path("first.pem"), second = path("second.pem");

    // missing is absent and folder.pem is a directory, so first.pem is taken and second.pem is
    // never reached; the probe leaves dir empty.
    const std::array<std::string_view, 4> bundles = {missing, folder, first, second};
    const TrustLocations found = platform_trust_locations(bundles);
    EXPECT_EQ(found.file, first);
    EXPECT_EQ(found.dir, "");

    const std::array<std::string_view, 2> none = {missing, folder};
    const TrustLocations nothing = platform_trust_locations(none);
    EXPECT_EQ(nothing.file, "");
    EXPECT_EQ(nothing.dir, "");
}

TEST_F(PlatformTrust, EmptyVariablesCountAsUnset) {
    // Set but empty counts as unset, so the probe runs.
    ScopedEnv file("SSL_CERT_FILE", "");
    ScopedEnv dir("SSL_CERT_DIR", "");
    const std::string first = path("first.pem");
    const std::array<std::string_view, 1> bundles = {first};
    EXPECT_EQ(platform_trust_locations(bundles).file, first);
}

TEST(PlatformTrustDefaults, TheProbeListNamesTheDistributionBundles) {
    // This machine's own bundle is among them, so WebSocket TLS trusts what its curl would.
    bool any = false;
    // Passes only if the machine running the tests has at least one listed bundle.
    for (std::string_view bundle : kDistributionCaBundles) any = any || fs::is_regular_file(std::string(bundle));
    EXPECT_TRUE(any);
}

TEST(PlatformTrustDefaults, OpenSslFallsBackToADistributionFolder) {
    // The last resort (SSL_CTX_set_default_verify_paths) must look where distributions keep their
    // roots, never in the folder OpenSSL was built or installed in.
    const std::string file = X509_get_default_cert_file();
    const std::string dir = X509_get_default_cert_dir();
    const auto in_distribution_folder = [](const std::string& path) {
        for (const char* folder : {"/etc/ssl/", "/usr/lib/ssl/", "/etc/pki/tls/"}) {
            if (path.starts_with(folder)) return true;
        }
        return false;
    };
    EXPECT_TRUE(in_distribution_folder(file)) << file;
    EXPECT_TRUE(in_distribution_folder(dir)) << dir;
}

}  // namespace
}  // namespace quorvex::websocket
