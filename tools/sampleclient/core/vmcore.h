#pragma once
// libvmcore: the sample client's core library (settings, checksums, figures).
// Built once per sample version; VM3_SAMPLE_VERSION selects the variant, so
// the two builds differ the way two releases of a real library do.
#include <cstdint>
#include <string>
#include <vector>

namespace vmcore {

int versionNumber();
const char *versionText();

uint32_t fnv1a(const std::string &text);
uint32_t adler32(const std::string &text);
std::string hexOf(uint32_t value);

std::vector<std::string> splitFields(const std::string &line, char separator);
std::string trimmed(const std::string &text);

struct Setting {
    std::string key;
    std::string value;
};
// "key = value" lines; '#' and ';' start comments.
std::vector<Setting> parseSettings(const std::string &text);

std::string formatBytes(uint64_t bytes);

#if VM3_SAMPLE_VERSION >= 2
std::string formatDuration(uint64_t seconds);
double percentile(std::vector<double> values, double fraction);
#else
int legacyScore(const std::string &text);
#endif

// One line that names the library, its version and a self-check.
std::string describe();

} // namespace vmcore
