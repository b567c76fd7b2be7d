/*
 * Builds the client's text output from vmcore helpers: a banner between two rules, and a line
 * giving bytes done of bytes total. VM3_SAMPLE_VERSION picks the frame characters and the layout.
 * From version 2 the title and subtitle are left-aligned, a line with the hex fnv1a of both
 * follows them, and the status line gains a 20-cell bar. Earlier builds centre the title and
 * subtitle instead.
 */
#include "vmui.h"

#include "vmcore.h"

#include <algorithm>

namespace vmui {

namespace {

#if VM3_SAMPLE_VERSION >= 2
const char kCorner = '+';
const char kHorizontal = '=';
#else
const char kCorner = '*';
const char kHorizontal = '-';
#endif

// Pads to width + 5 characters and closes with '|', so each framed line is width + 6 long, the
// same as the rule: width 5 and "abc" give "| abc", then 5 blanks, then "|", 11 characters in all.
std::string framed(const std::string &text, size_t width)
{
    std::string line = "| " + text;
    line.append(width + 5 - line.size(), ' ');
    return line + "|";
}

#if VM3_SAMPLE_VERSION < 2
std::string centred(const std::string &text, size_t width)
{
    const size_t left = width > text.size() ? (width - text.size()) / 2 : 0;
    return std::string(left, ' ') + text;
}
#endif

} // namespace

std::vector<std::string> banner(const std::string &title, const std::string &subtitle)
{
    const size_t width = std::max(title.size(), subtitle.size());
    const std::string rule = kCorner + std::string(width + 4, kHorizontal) + kCorner;
    std::vector<std::string> lines;
    lines.push_back(rule);
#if VM3_SAMPLE_VERSION >= 2
    lines.push_back(framed(title, width));
    lines.push_back(framed(subtitle, width));
    lines.push_back(framed(vmcore::hexOf(vmcore::fnv1a(title + subtitle)), width));
#else
    lines.push_back(framed(centred(title, width), width));
    lines.push_back(framed(centred(subtitle, width), width));
#endif
    lines.push_back(rule);
    return lines;
}

std::string statusLine(uint64_t bytesDone, uint64_t bytesTotal)
{
    std::string line = vmcore::formatBytes(bytesDone) + " of " + vmcore::formatBytes(bytesTotal);
#if VM3_SAMPLE_VERSION >= 2
    const double fraction = bytesTotal ? static_cast<double>(bytesDone) / static_cast<double>(bytesTotal) : 1.0;
    line += " " + progressBar(fraction, 20);
#endif
    return line;
}

#if VM3_SAMPLE_VERSION >= 2
std::string progressBar(double fraction, int width)
{
    // Rounds to the nearest cell after clamping, so filled stays within 0 to width: 0.33 of 20
    // gives 7.
    const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * width + 0.5);
    return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.') +
           "]";
}
#endif

std::string describe()
{
    return std::string("libvmui ") + vmcore::versionText() + " (" + statusLine(3 << 20, 10 << 20) + ")";
}

} // namespace vmui
