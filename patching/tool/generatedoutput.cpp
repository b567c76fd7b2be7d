/*
 * Provides what the generating subcommands share: a throttled progress bar on standard error, an
 * atomic file write and a one-line result summary. ProgressBar hands out a callback that captures
 * the bar itself, so the bar must outlive every use of that callback. clear() must run before
 * anything else is printed to standard error, and the destructor also calls it. writeOutputFile
 * creates a private temporary file next to the target, then sets its mode, writes it, syncs it,
 * closes it and renames it over the target. On any failure the temporary is unlinked.
 */
#include "generatedoutput.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vm3patching {

namespace {

// This is the bar's width in characters; clear() also relies on it to blank the line.
constexpr int kBarWidth = 40;

// Examples: "a/b" gives "a", "b" gives "." and "/b" gives "/", so the temporary path "//.b.XXXXXX"
// is still valid.
std::string directoryOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Loops over partial writes and retries after EINTR. A write of 0 bytes counts as failure so the
// loop cannot spin forever.
bool writeAll(int fd, const uint8_t *bytes, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

// Always returns false so callers can write `return fail(...)`.
bool fail(const char *commandName, const std::string &path, const char *reason)
{
    std::fprintf(stderr, "vm3patch %s: %s: %s\n", commandName, path.c_str(), reason);
    return false;
}

} // namespace

// Whether standard error is a terminal is decided once, here. The last-draw time starts equal to
// the start time.
ProgressBar::ProgressBar(const char *label)
    : m_label(label), m_terminal(::isatty(STDERR_FILENO) == 1), m_start(std::chrono::steady_clock::now()),
      m_lastDraw(m_start)
{}

std::function<void(uint64_t, uint64_t)> ProgressBar::callback()
{
    // The lambda captures this, so calling it after the bar is destroyed would touch a dead
    // object.
    return [this](uint64_t done, uint64_t total) { draw(done, total); };
}

double ProgressBar::elapsedSeconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void ProgressBar::draw(uint64_t done, uint64_t total)
{
    // A total of 0 is skipped, which also avoids dividing by zero below.
    if (!m_terminal || total == 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Nothing is drawn during the first second. After the first draw, the bar is redrawn at most
    // once every 100 ms.
    if (now - m_start < std::chrono::seconds(1) || (m_drawn && now - m_lastDraw < std::chrono::milliseconds(100)))
        return;
    m_lastDraw = now;
    m_drawn = true;
    // Example: done 30 of total 120 gives 0.25 × 40 = 10 '#' characters and prints " 25%".
    const int filled = int(double(done) / double(total) * kBarWidth);
    // The leading carriage return makes each draw overwrite the previous one on the same line.
    std::fprintf(stderr, "\r%s [%-*s] %3d%%", m_label, kBarWidth, std::string(size_t(filled), '#').c_str(),
                 int(100.0 * double(done) / double(total)));
    std::fflush(stderr);
}

void ProgressBar::clear()
{
    if (!m_drawn)
        return;
    // Overwrites the bar with spaces. The 8 extra columns are " [", "]", the space and the
    // four-character percentage.
    std::fprintf(stderr, "\r%*s\r", int(std::strlen(m_label)) + kBarWidth + 8, "");
    std::fflush(stderr);
    m_drawn = false;
}

bool writeOutputFile(const char *commandName, const std::string &path, const Bytes &bytes)
{
    struct stat st;
    // A directory target is reported by name before any temporary file is created.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(commandName, path, "is a directory");
    // The temporary file sits in the same directory as the target, so rename stays within one
    // filesystem. mkstemp replaces the XXXXXX in the buffer in place.
    std::string temporary = directoryOf(path) + "/." + baseNameOf(path) + ".XXXXXX";
    const int fd = ::mkstemp(&temporary[0]);
    if (fd < 0)
        return fail(commandName, path, std::strerror(errno));
    // mkstemp makes the file private; give it the mode a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 the file gets mode 0644. fsync makes the contents durable before the
    // name can point to them.
    bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // errno is captured now, before close can overwrite it.
    const int error = ok ? 0 : errno;
    // close always runs, even after an earlier failure, and a failing close also fails the write.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    // The first recorded error takes precedence; otherwise the reason is the errno from close or
    // rename.
    const int reason = error ? error : errno;
    ::unlink(temporary.c_str());
    return fail(commandName, path, std::strerror(reason));
}

void printSummary(const char *commandName, uint64_t inputBytes, uint64_t outputBytes, double seconds,
                  const std::string &detail)
{
    // Example: 1000 bytes in and 250 bytes out gives 25.00%. An empty input shows 0% instead of
    // dividing by zero.
    const double ratio = inputBytes ? 100.0 * double(outputBytes) / double(inputBytes) : 0.0;
    // The ", " separator is printed only when there is a detail.
    std::printf("vm3patch %s: %llu bytes -> %llu bytes (%.2f%%) in %.2f s%s%s\n", commandName,
                static_cast<unsigned long long>(inputBytes), static_cast<unsigned long long>(outputBytes), ratio,
                seconds, detail.empty() ? "" : ", ", detail.c_str());
}

} // namespace vm3patching
