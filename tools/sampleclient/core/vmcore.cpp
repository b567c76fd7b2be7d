/*
 * Small helpers of the sample core library: version constants, two 32-bit checksums, hex
 * formatting, field splitting and trimming, a key=value settings parser, and size and duration
 * formatting. VM3_SAMPLE_VERSION switches behaviour at compile time. From 2 on, fnv1a remembers
 * its last input, hex is upper case, a repeated settings key replaces the earlier value, and
 * formatDuration and percentile take the place of legacyScore. describe strings these together
 * into one line derived from the version text.
 */
#include "vmcore.h"

#include <algorithm>
#include <cstdio>

namespace vmcore {

namespace {

// formatBytes stops at the last unit, so 2^50 bytes shows as 1024 TiB.
const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};

#if VM3_SAMPLE_VERSION >= 2
// Version 2 keeps a small cache of recently hashed texts.
struct HashCache {
    std::string text;
    uint32_t value = 0;
    bool valid = false;
};
// A single global entry, so only the most recent text is remembered.
HashCache g_LastHash;
#endif

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

int versionNumber()
{
    return VM3_SAMPLE_VERSION;
}

const char *versionText()
{
    return VM3_SAMPLE_VERSION_TEXT;
}

uint32_t fnv1a(const std::string &text)
{
#if VM3_SAMPLE_VERSION >= 2
    // A hit needs the whole text to match, and returns without hashing.
    if (g_LastHash.valid && g_LastHash.text == text)
        return g_LastHash.value;
#endif
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        // Bytes are read as unsigned char so values above 0x7f are not sign-extended, and the
        // 32-bit multiply wraps. Empty text returns the starting value.
        hash ^= c;
        hash *= 16777619u;
    }
#if VM3_SAMPLE_VERSION >= 2
    g_LastHash = {text, hash, true};
#endif
    return hash;
}

uint32_t adler32(const std::string &text)
{
    uint32_t a = 1;
    uint32_t b = 0;
    for (unsigned char c : text) {
        // Both sums stay below 65521 after every byte, and empty text gives 1. For "a" (97): a =
        // 98, b = 98, giving 0x00620062.
        a = (a + c) % 65521u;
        b = (b + a) % 65521u;
    }
    return (b << 16) | a;
}

std::string hexOf(uint32_t value)
{
    char buffer[16];
#if VM3_SAMPLE_VERSION >= 2
    // Pads to eight digits, e.g. 255 gives "000000FF" here and "000000ff" before version 2.
    std::snprintf(buffer, sizeof buffer, "%08X", value);
#else
    std::snprintf(buffer, sizeof buffer, "%08x", value);
#endif
    return buffer;
}

std::vector<std::string> splitFields(const std::string &line, char separator)
{
    std::vector<std::string> fields;
    std::string current;
    for (char c : line) {
        // Every separator ends a field, so "a,,b" gives three fields with an empty middle one, and
        // "" gives a single empty field.
        if (c == separator) {
            fields.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    fields.push_back(current);
    return fields;
}

std::string trimmed(const std::string &text)
{
    size_t begin = 0;
    size_t end = text.size();
    // Only space, tab, CR and LF count as space, and an all-space string becomes "".
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::vector<Setting> parseSettings(const std::string &text)
{
    std::vector<Setting> settings;
    for (const std::string &raw : splitFields(text, '\n')) {
        const std::string line = trimmed(raw);
        // The check runs after trimming, so an indented "# x" is still skipped as a comment.
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        // Splits at the first '=', so "k = a=b" gives key "k" and value "a=b". An empty key, as in
        // "=v", is kept.
        Setting setting{trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1))};
#if VM3_SAMPLE_VERSION >= 2
        // Version 2: a later line with the same key replaces the earlier one.
        auto same = std::find_if(settings.begin(), settings.end(),
                                 [&](const Setting &s) { return s.key == setting.key; });
        if (same != settings.end()) {
            same->value = setting.value;
            continue;
        }
#endif
        settings.push_back(setting);
    }
    return settings;
}

std::string formatBytes(uint64_t bytes)
{
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // Divides until the value is below 1024 or the last unit is reached. For example, 1536 gives
    // "1.50 KiB" in version 2 and "1.5 KiB" before it, and 512 gives "512 B" in version 2.
    while (value >= 1024.0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
        value /= 1024.0;
        ++unit;
    }
    char buffer[48];
#if VM3_SAMPLE_VERSION >= 2
    std::snprintf(buffer, sizeof buffer, unit == 0 ? "%.0f %s" : "%.2f %s", value, kUnits[unit]);
#else
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
#endif
    return buffer;
}

#if VM3_SAMPLE_VERSION >= 2
std::string formatDuration(uint64_t seconds)
{
    char buffer[48];
    // 3725 gives "1:02:05". Under an hour the minutes are not padded, so 125 gives "2:05".
    if (seconds >= 3600)
        std::snprintf(buffer, sizeof buffer, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    else
        std::snprintf(buffer, sizeof buffer, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    return buffer;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;
    // values is a copy, so sorting leaves the caller's vector alone. Interpolates between the
    // nearest ranks: for {1, 2, 3, 4} and 0.5, position is 1.5, giving 2 × 0.5 + 3 × 0.5 = 2.5.
    // fraction is clamped into [0, 1] first.
    std::sort(values.begin(), values.end());
    const double position = std::clamp(fraction, 0.0, 1.0) * static_cast<double>(values.size() - 1);
    const size_t below = static_cast<size_t>(position);
    // When position lands on the last index, above stays there, so fraction 1 gives the maximum.
    const size_t above = std::min(below + 1, values.size() - 1);
    const double weight = position - static_cast<double>(below);
    return values[below] * (1.0 - weight) + values[above] * weight;
}
#else
int legacyScore(const std::string &text)
{
    // Unsigned: the sum wraps by design.
    unsigned score = 0;
    for (unsigned char c : text)
        score = score * 31u + (c % 17u);
    // Clearing the top bit keeps the returned int non-negative.
    return static_cast<int>(score & 0x7fffffffu);
}
#endif

std::string describe()
{
    const std::string name = std::string("libvmcore ") + versionText();
    // XORs both checksums of "libvmcore <version>", so the check value changes with the version
    // text.
    std::string line = name + " check " + hexOf(fnv1a(name) ^ adler32(name));
#if VM3_SAMPLE_VERSION >= 2
    line += ", uptime format " + formatDuration(3725);
#else
    line += ", score " + std::to_string(legacyScore(name));
#endif
    return line;
}

} // namespace vmcore
