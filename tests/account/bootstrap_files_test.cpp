// Reading a bootstrap from files: the b.json/b.sig folder of -verify-bootstrap
// and the import, the stored envelope, and the one-shot mode as a process.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "helper/account/bootstrap.h"
#include "tests/account/bootstrap_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/paths.h"
#include "tests/support/service_harness.h"

namespace velor {
namespace {

using test::BootstrapTest;
using test::SignedBootstrapFiles;

// The tests match these texts literally. kDamaged is expected where a file has a wrong size, and
// kUnsigned where both sizes pass but the signature does not fit the body. A reworded message in
// the helper needs the same change here.
const std::string kDamaged = "повреждён начальный список серверов";
const std::string kUnsigned = "подпись начального списка не подтверждена";

// A file of size bytes without writing them (a hole), to show the reader stops early.
void sparseFile(const std::string& path, off_t size) {
    // truncate does not create a file, so the stream makes it first. Opening it this way also
    // empties a file already there, which StoredEnvelope relies on when it reuses its path.
    std::ofstream(path, std::ios::binary).close();
    // ASSERT needs a void function and leaves just this helper. On failure the calling test is
    // marked failed but runs on.
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);
}

// Rows differ in what the folder holds before verifyBootstrapDirectory reads it. The expected text
// shows how far the read got: an open or read error, a refused size, or a signature that does not
// match.
TEST_F(BootstrapTest, FolderOutcomes) {
    using Prepare = std::function<void(const std::string& dir)>;
    // The local variable hides the fixture's method of the same name, even inside its own
    // initializer, so the method needs this->.
    const SignedBootstrapFiles good = test::makeBootstrap(this->good());
    struct Case {
        const char* name;
        Prepare prepare;
        std::string error;  // "DIR" stands for the folder; empty: verifies
    };
    // The pair is captured by value, so a row keeps its own copy and can be built from a
    // temporary.
    auto files = [](SignedBootstrapFiles f) { return [f](const std::string& d) { test::writeBootstrapFiles(d, f); }; };
    // Writes a good b.sig and leaves b.json to the row, so the outcome depends on b.json alone.
    auto withBody = [&](std::function<void(const std::string& path)> body) {
        // Copying is needed here: body is a parameter and is gone once withBody has returned,
        // while the row calls this lambda later.
        return [=](const std::string& d) {
            test::writeFile(d + "/b.sig", good.signature);
            body(d + "/b.json");
        };
    };
    SignedBootstrapFiles atLimit = good;
    // Trailing newlines are white space to JSON, so the body grows to exactly kMaxBootstrapBody
    // bytes and still decodes the same. The signature covers the exact bytes, hence the new
    // signing on the next line.
    atLimit.body.append(kMaxBootstrapBody - atLimit.body.size(), '\n');
    atLimit = test::signBootstrap(atLimit.body);
    SignedBootstrapFiles longSig = good;
    // One more byte makes 65. The first 64 are still a good signature, so a reader that cut the
    // file to size would wrongly accept this row.
    longSig.signature += '\0';
    // The limits are tested from both sides: a body of kMaxBootstrapBody bytes verifies and one
    // more byte is refused as damaged. The gigabyte files and the endless device expect that same
    // refusal, so the reader must stop at its bound and not trust the file to end.
    const std::vector<Case> cases = {
        {"good", files(good), ""},
        {"body at the limit", files(atLimit), ""},
        {"signed by the second key", files(test::makeBootstrap(this->good(), 2)), ""},
        {"no folder", [](const std::string& d) { std::filesystem::remove(d); }, "open DIR/b.json: no such file or directory"},
        {"no b.sig", [&](const std::string& d) { test::writeFile(d + "/b.json", good.body); },
         "open DIR/b.sig: no such file or directory"},
        {"b.json is a folder", withBody([](const std::string& p) { std::filesystem::create_directory(p); }),
         "read DIR/b.json: is a directory"},
        {"b.json one byte past the limit",
         withBody([&](const std::string& p) { test::writeFile(p, good.body + std::string(kMaxBootstrapBody + 1 - good.body.size(), ' ')); }),
         kDamaged},
        {"b.json of a gigabyte", withBody([](const std::string& p) { sparseFile(p, off_t(1) << 30); }), kDamaged},
        {"b.json links to an endless device",
         withBody([](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }), kDamaged},
        {"b.sig of 65 bytes", files(longSig), kDamaged},
        {"b.sig of a gigabyte",
         [&](const std::string& d) {
             // The body is the signed one, so the size of b.sig alone decides this row.
             test::writeFile(d + "/b.json", good.body);
             sparseFile(d + "/b.sig", off_t(1) << 30);
         },
         kDamaged},
        // A FIFO nobody writes to reads as empty at once instead of holding the reader.
        {"b.json is a FIFO", withBody([](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }),
         kUnsigned},
        {"b.json changed", files({good.body + " ", good.signature}), kUnsigned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        // The folder under test sits inside the temporary one, so the row that removes it leaves
        // the TempDir itself alone. A new TempDir for each row keeps files from leaking into the
        // next.
        const std::string dir = tmp / "list";
        std::filesystem::create_directory(dir);
        c.prepare(dir);
        std::string want = c.error;
        // The path is known just at run time, so the table carries a three-letter marker. It is
        // replaced once, which is enough because no expected text names the folder twice.
        if (auto at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir);
        test::expectOutcome(verifyBootstrapDirectory(dir), want, c.name);
    }
}

// Reads without verifying. Reading must return the exact bytes, since the signature is over them
// and a trimmed newline or changed encoding would break it.
TEST_F(BootstrapTest, FilesReadBackExactly) {
    test::TempDir tmp;
    const SignedBootstrapFiles f = test::makeBootstrap(good());
    test::writeBootstrapFiles(tmp.path(), f);
    auto env = readBootstrapFiles(tmp.path());
    ASSERT_TRUE(env) << env.error().message;
    EXPECT_EQ(*env, envelope(f));
}

// One path goes through several contents in turn: a signed envelope, the largest one, a gigabyte
// hole and cut-off JSON. Each write replaces the content before it.
TEST_F(BootstrapTest, StoredEnvelope) {
    test::TempDir tmp;
    const std::string path = tmp / "bootstrap.json";
    const SignedBootstrapFiles f = test::makeBootstrap(good());
    test::writeBootstrapEnvelope(path, f);
    auto env = readSignedBootstrap(path);
    ASSERT_TRUE(env) << env.error().message;
    EXPECT_EQ(*env, envelope(f));
    // With a minimum of 0 the serial just has to be positive, so this checks that the stored form
    // still verifies.
    EXPECT_TRUE(verifyBootstrap(*env, 0, bootstrapKeys()));

    // The largest body and signature fit through the bound; more cannot be an envelope.
    SignedBootstrapFiles biggest{std::string(kMaxBootstrapBody, ' '), std::string(kBootstrapSignatureSize, 's')};
    // Neither part is really signed, because this step tests reading alone. The envelope carries
    // both as Base64, which turns 3 bytes into 4 characters, so the reader's bound on the file has
    // to be larger than kMaxBootstrapBody.
    test::writeBootstrapEnvelope(path, biggest);
    auto big = readSignedBootstrap(path);
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ(big->Body.size(), kMaxBootstrapBody);
    sparseFile(path, off_t(1) << 30);
    EXPECT_EQ(readSignedBootstrap(path).error().message, kDamaged);

    // The object breaks off after its first key. The message comes from parsing, so the test asks
    // for a failure and not for a text.
    test::writeFile(path, "{\"body\":");
    EXPECT_FALSE(readSignedBootstrap(path));
    EXPECT_EQ(readSignedBootstrap(tmp / "missing.json").error().message,
              "open " + tmp.path() + "/missing.json: no such file or directory");
}

// The one-shot mode as a process: silent success, the error and status 1
// otherwise; run in a network namespace with nothing but loopback, so success
// owes nothing to a network. The shipped build trusts other keys.
TEST(VerifyBootstrapMode, AnswersForGoodAndBadFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    VELOR_REQUIRE_NETNS();
    EXPECT_EQ(test::runInNetns([] {
                  test::ServiceHarness::Options o;
                  // The harness is used just for runHelper; the service itself is not started.
                  o.start = false;
                  test::ServiceHarness svc(o);
                  test::TestCA ca;  // valid now on the real clock
                  test::TempDir tmp;
                  // This is a plain TEST without the fixture's manual clock, and the helper is a
                  // separate process. So issuedAt keeps its default here and is not taken from
                  // kNow.
                  test::TestBootstrap b;
                  b.channelCA = ca.certPEM();
                  auto folder = [&](const std::string& name, const SignedBootstrapFiles& f) {
                      std::string d = tmp / name;
                      std::filesystem::create_directory(d);
                      test::writeBootstrapFiles(d, f);
                      return d;
                  };
                  const std::string good = folder("good", test::makeBootstrap(b));
                  const std::string second = folder("second", test::makeBootstrap(b, 2));
                  SignedBootstrapFiles changed = test::makeBootstrap(b);
                  // A newline after the JSON leaves it readable, so what fails is the signature
                  // over the old bytes.
                  changed.body += "\n";
                  const std::string tampered = folder("tampered", changed);
                  test::TestBootstrap stale = b;
                  // Changed before signing, so the signature is good and the refusal comes from
                  // the later check of the serial.
                  stale.serial = 0;
                  const std::string old = folder("stale", test::makeBootstrap(stale));
                  struct Case {
                      const char* name;
                      std::string binary, dir;
                      int status;
                      std::string error;
                  };
                  // The last row uses the same folder as the first and changes the binary alone,
                  // so its refusal shows that the shipped helper does not accept the test keys.
                  const std::vector<Case> cases = {
                      {"good", "helper-test", good, 0, ""},
                      {"second key", "helper-test", second, 0, ""},
                      {"changed after signing", "helper-test", tampered, 1, kUnsigned},
                      {"serial 0", "helper-test", old, 1, "начальный список устарел или повреждён"},
                      {"missing folder", "helper-test", tmp / "none", 1,
                       "open " + tmp.path() + "/none/b.json: no such file or directory"},
                      {"shipped helper and test keys", "helper", good, 1, kUnsigned},
                  };
                  for (const auto& c : cases) {
                      auto r = svc.runHelper({"-verify-bootstrap", c.dir}, 0, c.binary);
                      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
                      if (c.error.empty()) {
                          // Joining both streams checks in one step that neither holds any text.
                          EXPECT_EQ(r.out + r.err, "") << c.name;
                      } else {
                          // The text is searched for within stderr, so the helper may print
                          // something around it. Stdout must stay empty even on an error.
                          EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
                          EXPECT_EQ(r.out, "") << c.name;
                      }
                  }
              }),
              0);
}

}  // namespace
}  // namespace velor
