/*
 * Supplies the pieces a portable runtime test combines: certificates, a server process, download
 * options and archive bytes. A test builds a TestCa first and hands it to FakeServices, which
 * starts the server with that CA's server certificate; options() then routes the served host names
 * to the loopback port and names the CA to verify against. Archives go from a list of Entry values
 * through make_archive to a byte string, and artifact_for hashes such a string for the install to
 * check. A running server gets new answers through the routes file, and requests() reads back what
 * it recorded.
 */
#pragma once
// What the portable runtime tests share: a test CA with a server certificate for the
// allowlisted hosts (made with the openssl tool at test time), the loopback HTTPS fake of the
// download services, and runtime archives written with libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "digest/sha256.hpp"
#include "digest/sha512.hpp"
#include "ide_runtime/portable_allowlist.hpp"
#include "ide_runtime/portable_download.hpp"
#include "support/loopback_ports.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing::portable {

// The list feeds both the certificate names and the connection routes. evil.example is in it so
// that a refusal of that host comes from the allowlist and not from a failed connection or a
// certificate mismatch.
inline const std::vector<std::string> kServedHosts = {
    std::string(ide_runtime::kGithubWebHost),      std::string(ide_runtime::kGithubObjectHost),
    std::string(ide_runtime::kGithubReleaseAssetHost), std::string(ide_runtime::kAdoptiumApiHost),
    std::string(ide_runtime::kJetbrainsRuntimeHost), std::string(ide_runtime::kCloudFrontHost),
    "evil.example"};

// A CA and a server certificate signed by it for every served host and 127.0.0.1.
struct TestCa {
  // Comes first because members are initialised in declaration order and the three paths are built
  // from it.
  TempDir dir;
  std::filesystem::path ca_cert = dir / "ca.pem";
  std::filesystem::path server_cert = dir / "server.pem";
  std::filesystem::path server_key = dir / "server.key";

  TestCa() {
    std::string san = "IP:127.0.0.1";
    for (const auto& host : kServedHosts) san += ",DNS:" + host;
    write_file(dir / "ext.cnf", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
    const std::string d = dir.path().string();
    // Three openssl runs: a self-signed CA, a signing request for the server key, and the CA's
    // signature over that request with the names from ext.cnf. The && chain stops at the first
    // failing step, so one exit status covers all of them.
    const std::string script =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=velmora-test-ca 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout server.key "
        "-out server.csr -subj /CN=127.0.0.1 2>/dev/null && openssl x509 -req -in server.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf 2>/dev/null";
    // A constructor cannot use the fatal ASSERT macros, so this records the failure and
    // construction goes on.
    if (std::system(script.c_str()) != 0) ADD_FAILURE() << "openssl could not make the test certificates";
  }
};

// The fake on a free loopback port; ROUTES and RECORD live in its own directory.
struct FakeServices {
  TempDir dir;
  std::filesystem::path routes = dir / "routes";
  std::filesystem::path record = dir / "record";
  // Initialised before the constructor body runs, because the child's arguments and the probe
  // below both need the number.
  std::uint16_t port;
  // Declared last and so destroyed first, while the directory with the routes and record files
  // still exists.
  std::unique_ptr<ScopedChild> child;

  // `fixed_port` 443 serves the hosts as themselves (in a private network namespace).
  explicit FakeServices(const TestCa& ca, std::uint16_t fixed_port = 0)
      : port(fixed_port != 0 ? fixed_port : free_loopback_port()) {
    write_file(routes, "");
    write_file(record, "");
    child = std::make_unique<ScopedChild>(std::vector<std::string>{
        helper_path("fake_https_server").string(), ca.server_cert.string(), ca.server_key.string(), routes.string(),
        record.string(), std::to_string(port)});
    // Waits until a connection is accepted, so that the first download does not race the server's
    // start. Each try uses a fresh socket, and a failed socket() call just makes connect fail and
    // counts as not up yet.
    const bool up = eventually([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      return connected;
    });
    if (!up) ADD_FAILURE() << "the fake HTTPS server did not start";
  }

  // One route per line: the path, the status, then settings such as location= or body=. Tests call
  // this on a running server to change its answers.
  void serve(const std::string& lines) { write_file(routes, lines); }
  std::string requests() const { return read_file(record); }

  // The CA is a parameter so that a test can pass one that did not sign the server's certificate
  // and see the download refused.
  ide_runtime::RuntimeDownloadOptions options(const TestCa& ca) const {
    ide_runtime::RuntimeDownloadOptions out;
    out.ca_file = ca.ca_cert.string();
    for (const auto& host : kServedHosts) out.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(port));
    return out;
  }
};

struct Entry {
  std::string path;
  enum Kind { file, directory, symlink, hardlink, fifo } kind = file;
  std::string content{};  // a file's bytes, a link's target
  unsigned mode = 0644;
};

// A gzip-compressed tar (or a ZIP) of the entries, in memory.
inline std::string make_archive(const std::vector<Entry>& entries, bool zip = false) {
  // The writer holds a pointer to this string and appends through the callback, so the string has
  // to stay in place until the writer is closed.
  std::string out;
  archive* writer = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(writer);
  } else {
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
  }
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
        // Returning the full size tells libarchive that the whole block was taken.
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    switch (e.kind) {
      case Entry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size has to be known before the header is written, because a tar header precedes its
        // data.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case Entry::hardlink:
        // A hard link is written as a regular file that names a target. It gets no size and no
        // data of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case Entry::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    // The default 0644 would make a directory that cannot be entered, so it becomes 0755 there.
    // Any other directory mode is kept, such as the 0777 one test asks for.
    archive_entry_set_perm(entry, e.kind == Entry::directory && e.mode == 0644 ? 0755 : e.mode);
    archive_write_header(writer, entry);
    // For links the content is the target and is already in the header, so it must not be written
    // as data too.
    if (e.kind == Entry::file && !e.content.empty()) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and the end of the archive into the string, which is incomplete
  // before this call.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// jdk-21.0.5+11/{bin/java, release}, java a copy of the fake_process helper.
inline std::vector<Entry> jdk_entries(const std::string& top = "jdk-21.0.5+11") {
  // Order matters: folders come before their contents, and a test changes bin/java as entries[2].
  return {{top + "/", Entry::directory},
          {top + "/bin/", Entry::directory},
          {top + "/bin/java", Entry::file, read_file(helper_path("fake_process")), 0755},
          {top + "/release", Entry::file, "JAVA_VERSION=\"21.0.5\"\nIMPLEMENTOR=\"Eclipse Adoptium\"\n"}};
}

// Both digests come from the bytes passed in, which need not be the bytes served; a test passes
// the intact archive and serves a damaged one to provoke a mismatch. The architecture stays unset.
inline ide_runtime::PortableRuntimeArtifact artifact_for(const std::string& archive, const std::string& url,
                                                         const std::string& id = "temurin-21-test") {
  ide_runtime::PortableRuntimeArtifact artifact;
  artifact.id = id;
  artifact.name = "Temurin 21";
  artifact.url = url;
  artifact.sha256 = digest::sha256_hex(archive);
  artifact.sha512 = digest::sha512_hex(archive);
  artifact.version = "21";
  artifact.source = "adoptium_temurin";
  return artifact;
}

}  // namespace velmora::testing::portable
