/*
 * Turns errno values and signal numbers into text and builds the Error values that carry them.
 * sysError() joins the errnoText() wording with the numeric code, and wrap() lengthens the text
 * while passing code and detail on, so outer layers can still test the kind by number.
 * describeError() starts from that code and picks the Russian text without parsing the English
 * one.
 */
#include "common/errors.h"

#include <csignal>
#include <cstring>

namespace velor {

std::string errnoText(int err) {
    switch (err) {
        case 0: return "success";
        case EPERM: return "operation not permitted";
        case ENOENT: return "no such file or directory";
        case ESRCH: return "no such process";
        case EINTR: return "interrupted system call";
        case EIO: return "input/output error";
        case EBADF: return "bad file descriptor";
        case ECHILD: return "no child processes";
        case EAGAIN: return "resource temporarily unavailable";
        case ENOMEM: return "cannot allocate memory";
        case EACCES: return "permission denied";
        case EEXIST: return "file exists";
        case EXDEV: return "invalid cross-device link";
        case ENOTDIR: return "not a directory";
        case EISDIR: return "is a directory";
        case EINVAL: return "invalid argument";
        case EMFILE: return "too many open files";
        case ENOSPC: return "no space left on device";
        case EROFS: return "read-only file system";
        case EPIPE: return "broken pipe";
        case ENAMETOOLONG: return "file name too long";
        case ENOTEMPTY: return "directory not empty";
        case ELOOP: return "too many levels of symbolic links";
        case ENOTSOCK: return "socket operation on non-socket";
        case EADDRINUSE: return "address already in use";
        case EADDRNOTAVAIL: return "can't assign requested address";
        case ENETDOWN: return "network is down";
        case ENETUNREACH: return "network is unreachable";
        case ECONNABORTED: return "software caused connection abort";
        case ECONNRESET: return "connection reset by peer";
        case ENOTCONN: return "socket is not connected";
        // Shares the constant so that a timeout reported by the system reads the same as the
        // phrase other code compares against.
        case ETIMEDOUT: return kIOTimeout;
        case ECONNREFUSED: return "connection refused";
        case EHOSTDOWN: return "host is down";
        case EHOSTUNREACH: return "no route to host";
        case EALREADY: return "operation already in progress";
        case EINPROGRESS: return "operation now in progress";
        case EPROTO: return "protocol error";
        case EMSGSIZE: return "message too long";
        // On Linux EOPNOTSUPP has the same value, so a separate case for it would not compile.
        case ENOTSUP: return "operation not supported";
        default: {
            // Fall back to the C library's text, lowercased, for anything rare.
            std::string s = std::strerror(err);
            // tolower() is undefined for negative values other than EOF, and a plain char can be
            // negative for non-ASCII bytes, hence the cast.
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        }
    }
}

// The two tables are independent: EDQUOT, for one, is listed here but not in errnoText(). A value
// outside this table keeps the C library's capitalisation.
std::string errnoDescription(int err) {
    switch (err) {
        case ENOENT: return "нет такого файла или папки";
        case EACCES: return "нет прав доступа";
        case EPERM: return "операция не разрешена";
        case ELOOP: return "слишком много уровней символических ссылок";
        case ENOTDIR: return "часть пути не является папкой";
        case EISDIR: return "это папка, а не файл";
        case ENOSPC: return "на диске не осталось места";
        case EDQUOT: return "превышена дисковая квота";
        case EROFS: return "диск доступен только для чтения";
        case EEXIST: return "файл уже существует";
        case ENAMETOOLONG: return "слишком длинное имя файла";
        case EMFILE: return "открыто слишком много файлов";
        case ENFILE: return "в системе открыто слишком много файлов";
        case EIO: return "ошибка ввода-вывода";
        case EAGAIN: return "ресурс временно недоступен";
        case ENXIO: return "нет такого устройства или адреса";
        case EINVAL: return "недопустимый аргумент";
        case EBUSY: return "ресурс занят";
        case ENOMEM: return "недостаточно памяти";
        case ETXTBSY: return "файл занят";
        default: return std::strerror(err);
    }
}

// A positive code wins over the message, so operation, path and wrap() context are dropped: "open
// /x: permission denied" with EACCES reads "нет прав доступа". With code 0 or below the message is
// shown as it is.
std::string describeError(const Error& e) { return e.code > 0 ? errnoDescription(e.code) : e.message; }

Error sysError(const std::string& op, const std::string& subject, int err) {
    std::string m = op;
    if (!subject.empty()) m += " " + subject;
    m += ": " + errnoText(err);
    return Error(std::move(m), err);
}

Error sysError(const std::string& op, int err) { return Error(op + ": " + errnoText(err), err); }

// Wrapping "open /x: file exists" in "load" gives "load: open /x: file exists" with the code still
// EEXIST, so describeError() returns the same text before and after.
Error wrap(const std::string& context, const Error& e) { return Error(context + ": " + e.message, e.code, e.detail); }

Error timeoutError(std::string message) { return Error(std::move(message), ETIMEDOUT); }
Error canceledError(std::string message) { return Error(std::move(message), ECANCELED); }

std::string signalName(int sig) {
    switch (sig) {
        case SIGINT: return "interrupt";
        case SIGTERM: return "terminated";
        case SIGHUP: return "hangup";
        case SIGQUIT: return "quit";
        case SIGKILL: return "killed";
        case SIGPIPE: return "broken pipe";
        case SIGUSR1: return "user defined signal 1";
        case SIGUSR2: return "user defined signal 2";
        // SIGSEGV, for one, has no entry and gives "signal 11" on Linux.
        default: return "signal " + std::to_string(sig);
    }
}

}  // namespace velor
