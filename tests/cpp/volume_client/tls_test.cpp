// TLS trust roots: the transport trusts exactly what SSL_CERT_FILE / SSL_CERT_DIR (or the explicit
// options) name, against a real TLS server on loopback with a certificate made for the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../common/distribution_layouts.h"
#include "../common/scoped_env.h"
#include "../common/temp_directory.h"
#include "volume_client/http_client.h"

// Passed to posix_spawn so the Python server inherits this process's environment.
extern char** environ;

namespace vireo::volume_client {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServerScript = R"PY(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        self.send_response(200)
        self.send_header("content-length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// A self-signed certificate for 127.0.0.1 and a Python TLS server using it, both owned by the test.
class TlsPeer {
 public:
  // A failure at any step leaves port_ at 0, so ready() is false and the fixture skips instead of
  // failing.
  TlsPeer() {
    dir_ = fs::temp_directory_path() / ("volcore-tls-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key().string() + "' -out '" +
                          cert().string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;

    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and the child's copy of the read end is
    // closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string python = VIREO_PYTHON, cert_path = cert().string(), key_path = key().string();
    char* argv[] = {python.data(), const_cast<char*>("-c"), const_cast<char*>(kServerScript),
                    cert_path.data(), key_path.data(), nullptr};
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end. If the child exits before printing, fscanf then sees end of
    // file instead of blocking.
    close(out[1]);
    if (pid_ > 0) {
      FILE* stream = fdopen(out[0], "r");
      // Reads the port the script prints; a failed read leaves port_ at 0.
      if (stream != nullptr && std::fscanf(stream, "%d", &port_) != 1) port_ = 0;
      if (stream != nullptr) std::fclose(stream);
    } else {
      close(out[0]);
    }
  }
  // SIGTERM and waitpid end and reap the server before its certificate directory is removed.
  // Removal errors are ignored.
  ~TlsPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  bool ready() const { return port_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/M"; }
  fs::path cert() const { return dir_ / "cert.pem"; }
  fs::path key() const { return dir_ / "key.pem"; }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

using common::testing::ScopedEnv;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.ready()) GTEST_SKIP() << "openssl or the Python TLS peer is unavailable";
  }

  // Sends a one-byte POST body to the server's "/M" path with a fresh, uncancelled token.
  std::expected<HttpResponse, VolumeClientError> post(const HttpClient& client) {
    common::CancellationToken cancel;
    return client.send(HttpMethod::post, peer_.url(), {}, std::string_view("x"), cancel);
  }

  TlsPeer peer_;
};

TEST_F(TlsTest, UntrustedCertificateIsATransportError) {
  HttpClientOptions options;  // libcurl's default system roots do not know the test's certificate
  auto response = post(HttpClient(options));
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().is_transport());
}

TEST_F(TlsTest, CertFileFromTheEnvironmentIsTrusted) {
  ScopedEnv env("SSL_CERT_FILE", peer_.cert().string());
  // from_environment is expected to copy SSL_CERT_FILE into ca_file.
  HttpClientOptions options = HttpClientOptions::from_environment();
  EXPECT_EQ(options.ca_file, peer_.cert().string());
  auto response = post(HttpClient(options));
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
}

TEST_F(TlsTest, CertDirFromTheEnvironmentIsTrusted) {
  // A CA directory holds certificates under their subject-hash names.
  fs::path hashed = peer_.dir() / "certs";
  fs::create_directories(hashed);
  fs::copy_file(peer_.cert(), hashed / "test.pem");
  // openssl rehash creates the subject-hash names that OpenSSL's directory lookup searches, which
  // a file named test.pem alone would not match.
  std::string rehash = "openssl rehash '" + hashed.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(rehash.c_str()), 0);
  // SSL_CERT_FILE is cleared so trust can come only from the directory, and ca_file is expected to
  // be empty.
  ScopedEnv file_env("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir_env("SSL_CERT_DIR", hashed.string());
  HttpClientOptions options = HttpClientOptions::from_environment();
  EXPECT_EQ(options.ca_dir, hashed.string());
  EXPECT_EQ(options.ca_file, "");
  auto response = post(HttpClient(options));
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
}

// With nothing set, the roots come from the system's store wherever the distribution keeps it,
// rather than from libcurl's compiled-in path (a Debian one).
TEST_F(TlsTest, TheSystemStoreOfEachDistributionIsTrusted) {
  ScopedEnv file_env("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir_env("SSL_CERT_DIR", std::nullopt);
  std::ifstream in(peer_.cert());
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each layout gets a fresh temporary root with the test certificate placed where that
  // distribution keeps its store. from_environment(root) is expected to point ca_file and ca_dir
  // at the bundle and directory under that root, leaving each empty where the layout has none.
  for (const common::testing::DistributionLayout& layout : common::testing::kDistributionLayouts) {
    SCOPED_TRACE(layout.name);
    common::testing::TempDirectory root;
    common::testing::lay_out(root.path(), layout, pem);
    // A layout that has only a directory needs hashed names for its certificate to be found.
    if (layout.bundle.empty() && !layout.directory.empty()) {
      // OpenSSL finds a directory's certificates by their real subject hash.
      std::string rehash = "openssl rehash '" + root.path() + layout.directory + "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(rehash.c_str()), 0);
    }
    HttpClientOptions options = HttpClientOptions::from_environment(root.path());
    EXPECT_EQ(options.ca_file, layout.bundle.empty() ? "" : root.path() + layout.bundle);
    EXPECT_EQ(options.ca_dir, layout.directory.empty() ? "" : root.path() + layout.directory);
    auto response = post(HttpClient(options));
    if (layout.bundle.empty() && layout.directory.empty()) {
      // libcurl's own default: the machine's real store, which does not know the test's certificate.
      ASSERT_FALSE(response.has_value());
      EXPECT_TRUE(response.error().is_transport());
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->status, 200);
  }
}

}  // namespace
}  // namespace vireo::volume_client
