/*
 * Hashes memory in one call and files in blocks of 64 KiB, so that a large file is never held
 * whole; both ways end in the same hexadecimal conversion.
 */
#include "common/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/errors.h"
#include "common/text.h"

namespace velor {

namespace {

std::string hexOf(const unsigned char* md, unsigned int len) {
    return toHex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SHA-256 of an in-memory buffer cannot fail short of memory exhaustion.
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return hexOf(md, len);
}

Result<std::string> fileSHA256Hex(const std::string& path, uint64_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lastSysError("open", path);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    char buf[65536];
    uint64_t total = 0;
    // Failures inside the loop are kept here, so that each way out of it passes the one close
    // before returning.
    Status st;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            st = sysError("read", path, errno);
            break;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        // Checked before the block is hashed: with limit 10, a file of 10 bytes passes and one of
        // 11 fails.
        if (total > limit) {
            st = fail(path + ": file too large", EFBIG);
            break;
        }
        EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!st) return st.error();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Sets len to 32 for SHA-256, which hexOf doubles to 64 characters.
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hexOf(md, len);
}

}  // namespace velor
